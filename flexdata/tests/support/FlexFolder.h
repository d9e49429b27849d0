// Helpers of the flex-data file tests: an installation in a fresh temporary
// folder with the group PUBLIC and a lock folder of its own, settings on it,
// the files of the Indexes folder, and little-endian int32 files.
// Header-only; one thread.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/Registry.h"

namespace nvx_test {

class FlexFolder {
 public:
  FlexFolder() {
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
  }
  FlexFolder(const FlexFolder&) = delete;
  FlexFolder& operator=(const FlexFolder&) = delete;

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

  std::string Read(const std::string& file) const { return InstallFolder::ReadFile(Path(file)); }
  void Write(const std::string& file, const std::string& bytes) const {
    std::ofstream(Path(file), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteInts(const std::string& file, const std::vector<int32_t>& values) const {
    std::string bytes(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    Write(file, bytes);
  }
  std::vector<int32_t> ReadInts(const std::string& file) const {
    const std::string bytes = Read(file);
    std::vector<int32_t> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

 private:
  InstallFolder install_;
  CGlobalDefs settings_;
};

}  // namespace nvx_test
