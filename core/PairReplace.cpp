#include "core/PairReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "platform/File.h"

namespace pair_replace {
namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Flushes the folder of path, so that a name made or removed there stays.
void SyncFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the file its second name (replacing a stale one); false when it
// fails.
bool LinkAside(const CAsideFile& file) {
  ::unlink(file.aside.c_str());
  return ::link(file.path.c_str(), file.aside.c_str()) == 0;
}

// Puts the old file back. A rename between two names of one file does
// nothing, so the second name is removed after the rename.
void Restore(const CAsideFile& file) {
  ::rename(file.aside.c_str(), file.path.c_str());
  ::unlink(file.aside.c_str());
}

// "tmp" followed by six letters and digits, for a new file of folder.
std::string ScratchName(std::mt19937& generator) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string name = "tmp";
  for (int index = 0; index < 6; ++index) name += kChars[pick(generator)];
  return name;
}

// Gives source a second name "tmpXXXXXX" in folder that named no file
// before (link(2) refuses an existing name, so no other writer's file is
// taken over). Returns the new path, or nullopt with errno set.
std::optional<std::string> LinkUnique(const std::string& source, const std::string& folder) {
  std::random_device seed;
  std::mt19937 generator(seed());
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = folder + ScratchName(generator);
    if (::link(source.c_str(), path.c_str()) == 0) return path;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

std::vector<CAsideFile> PairOf(const std::string& tree, const std::string& records) {
  return {WithAside(tree), WithAside(records)};
}

}  // namespace

std::string AsideOf(const std::string& path) { return path + ".old"; }

CAsideFile WithAside(const std::string& path) { return {path, AsideOf(path)}; }

bool Pending(const std::string& tree) { return Exists(AsideOf(tree)); }

void Recover(const std::string& tree, const std::string& records) {
  Recover(PairOf(tree, records));
}

void Begin(const std::string& tree, const std::string& records) { Begin(PairOf(tree, records)); }

void End(const std::string& tree, const std::string& records) noexcept {
  End(PairOf(tree, records));
}

void PublishPair(const std::string& folder, const std::string& temp_tree,
                 const std::string& temp_records, const std::string& tree,
                 const std::string& records) {
  // A publish cut off by a killed process is undone before this one.
  Recover(tree, records);
  Begin(tree, records);
  struct CPairEnder {
    const std::string& tree;
    const std::string& records;
    ~CPairEnder() { End(tree, records); }
  } pair_ender{tree, records};

  // A second name of the old tree, to restore the old pair.
  std::optional<std::string> old_tree;
  if (Exists(tree)) {
    old_tree = LinkUnique(tree, folder);
    if (!old_tree) throw std::system_error(errno, std::generic_category(), "cannot link " + tree);
  }
  struct CLinkRemover {
    std::optional<std::string>& path;
    ~CLinkRemover() {
      if (path) ::unlink(path->c_str());
    }
  } link_remover{old_tree};

  PublishFile(temp_tree, tree);
  try {
    PublishFile(temp_records, records);
  } catch (const std::system_error&) {
    if (old_tree && ::rename(old_tree->c_str(), tree.c_str()) == 0) {
      old_tree.reset();
    } else if (!old_tree) {
      ::unlink(tree.c_str());
    }
    throw;
  }
}

bool Pending(const std::vector<CAsideFile>& files) {
  assert(!files.empty());  // a set always has its marker
  return Exists(files.front().aside);
}

void Recover(const std::vector<CAsideFile>& files) {
  assert(!files.empty());  // a set always has its marker
  if (Pending(files)) {
    // Invariant 2: the marker's aside goes last, so a recovery cut off here
    // is finished by the next one.
    for (size_t index = 1; index < files.size(); ++index) {
      if (files[index].fresh) {
        ::unlink(files[index].path.c_str());
      } else if (Exists(files[index].aside)) {
        Restore(files[index]);
      }
    }
    SyncFolder(files.front().path);
    Restore(files.front());
    SyncFolder(files.front().path);
  } else {
    for (size_t index = 1; index < files.size(); ++index) ::unlink(files[index].aside.c_str());
  }
}

void Begin(const std::vector<CAsideFile>& files) {
  assert(!files.empty());  // a set always has its marker
  // Invariant 2: the rest's asides come first, so the marker's always has
  // them beside it (for each file that existed).
  size_t linked = 1;
  auto remove_rest = [&] {
    for (size_t index = 1; index < linked; ++index) ::unlink(files[index].aside.c_str());
  };
  for (; linked < files.size(); ++linked) {
    const CAsideFile& file = files[linked];
    if (!file.fresh && Exists(file.path) && !LinkAside(file)) {
      const std::string reason = std::strerror(errno);
      remove_rest();
      throw CPairReplaceException("Cannot link %S: %S", "Begin", nullptr, file.path, reason);
    }
  }
  for (size_t index = 1; index < files.size(); ++index) SyncFolder(files[index].path);
  const CAsideFile& marker = files.front();
  if (Exists(marker.path) && !LinkAside(marker)) {
    const std::string reason = std::strerror(errno);
    remove_rest();
    throw CPairReplaceException("Cannot link %S: %S", "Begin", nullptr, marker.path, reason);
  }
  SyncFolder(marker.path);
}

void End(const std::vector<CAsideFile>& files) noexcept {
  assert(!files.empty());  // a set always has its marker
  // Invariant 3: the publish is complete once the marker's aside is gone.
  ::unlink(files.front().aside.c_str());
  SyncFolder(files.front().path);
  for (size_t index = 1; index < files.size(); ++index) ::unlink(files[index].aside.c_str());
  SyncFolder(files.front().path);
}

}  // namespace pair_replace
