#include "core/sharing/PairReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/StepPoints.h"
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

std::vector<CAsideFile> PairOf(const std::string& tree, const std::string& records) {
  return {WithAside(tree), WithAside(records)};
}

}  // namespace

std::string AsideOf(const std::string& path) { return path + ".old"; }

CAsideFile WithAside(const std::string& path) { return {path, AsideOf(path)}; }

bool Pending(const std::string& tree) { return Exists(AsideOf(tree)); }

void Recover(const std::string& group, const std::string& tree, const std::string& records) {
  // A publish under way (by a writer that may have lost its lock) is waited
  // for, not undone under it.
  const publish_lock::CRecovery publish_lock(
      publish_lock::FindexItem(group, std::filesystem::path(tree).stem().string()));
  Recover(PairOf(tree, records));
}

void Begin(const std::string& tree, const std::string& records) { Begin(PairOf(tree, records)); }

void End(const std::string& tree, const std::string& records) noexcept {
  End(PairOf(tree, records));
}

void PublishPair(const std::string& temp_tree, const std::string& temp_records,
                 const std::string& tree, const std::string& records,
                 const publish_lock::CPublish& publish) {
  // A publish cut off by a killed process is undone before this one.
  Recover(publish.Item().group, tree, records);
  Begin(tree, records);
  struct CPairEnder {
    const std::string& tree;
    const std::string& records;
    ~CPairEnder() { End(tree, records); }
  } pair_ender{tree, records};

  // The asides of Begin are the old pair: a second rename that fails puts
  // it back (without an old findex, the new tree goes).
  const bool had_tree = Exists(tree);
  step_points::Reach("PairReplace.Step.1");
  PublishFile(temp_tree, tree);
  try {
    step_points::Reach("PairReplace.Step.2");
    PublishFile(temp_records, records);
  } catch (const std::system_error&) {
    if (had_tree) {
      Recover(publish.Item().group, tree, records);
    } else {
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
  for (size_t index = 1; index < files.size(); ++index) {
    step_points::Reach("PairReplace.End." + std::to_string(index));
    ::unlink(files[index].aside.c_str());
  }
  SyncFolder(files.front().path);
}

}  // namespace pair_replace
