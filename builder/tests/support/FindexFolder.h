// Helpers of the findex and deleted-key tests: an installation in a fresh
// temporary folder with the group PUBLIC and a lock folder of its own,
// settings on it, and the names of the files in the Indexes folder.
// Header-only; one thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/Registry.h"

namespace nvx_test {

class FindexFolder {
 public:
  FindexFolder() {
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
  }
  FindexFolder(const FindexFolder&) = delete;
  FindexFolder& operator=(const FindexFolder&) = delete;

  CGlobalDefs& Settings() { return settings_; }
  std::string Indexes() const { return install_.Data() + "PUBLIC/Indexes/"; }
  std::string Path(const std::string& file) const { return Indexes() + file; }
  std::string Work(const std::string& file) const {
    return install_.Data() + "PUBLIC/WorkData/" + file;
  }

  // The file names of the Indexes folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Indexes())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const std::string& path) { return InstallFolder::ReadFile(path); }

 private:
  InstallFolder install_;
  CGlobalDefs settings_;
};

}  // namespace nvx_test
