#include "core/PairReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace pair_replace {
namespace {

std::string Aside(const std::string& path) { return path + ".old"; }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Flushes the folder of path, so that a name made or removed there stays.
void SyncFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives path its second name (replacing a stale one); false when it fails.
bool LinkAside(const std::string& path) {
  const std::string aside = Aside(path);
  ::unlink(aside.c_str());
  return ::link(path.c_str(), aside.c_str()) == 0;
}

}  // namespace

bool Pending(const std::string& tree) { return Exists(Aside(tree)); }

void Recover(const std::string& tree, const std::string& records) {
  if (Pending(tree)) {
    // A rename between two names of one file does nothing, so each second
    // name is removed after its rename.
    if (Exists(Aside(records))) {
      ::rename(Aside(records).c_str(), records.c_str());
      ::unlink(Aside(records).c_str());
    }
    ::rename(Aside(tree).c_str(), tree.c_str());
    ::unlink(Aside(tree).c_str());
    SyncFolder(tree);
  } else {
    ::unlink(Aside(records).c_str());
  }
}

void Begin(const std::string& tree, const std::string& records) {
  // The records' second name comes first: a tree's second name always has
  // the records' beside it (when the records existed).
  if (Exists(records) && !LinkAside(records)) {
    throw CPairReplaceException("Cannot link %S: %S", "Begin", nullptr, records,
                                std::string(std::strerror(errno)));
  }
  SyncFolder(records);
  if (Exists(tree) && !LinkAside(tree)) {
    const std::string reason = std::strerror(errno);
    ::unlink(Aside(records).c_str());
    throw CPairReplaceException("Cannot link %S: %S", "Begin", nullptr, tree, reason);
  }
  SyncFolder(tree);
}

void End(const std::string& tree, const std::string& records) noexcept {
  ::unlink(Aside(tree).c_str());
  ::unlink(Aside(records).c_str());
  SyncFolder(tree);
}

}  // namespace pair_replace
