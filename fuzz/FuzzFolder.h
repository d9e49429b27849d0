// A throw-away installation for the fuzz targets: a fresh temporary folder
// holding a settings file (NORVEX_REGISTRY points at it for the life of
// the process) whose "home" and "path" name home/ and data/ inside it,
// with the folders of group PUBLIC. One object per process, made on first
// use by Instance() and removed with its content at a normal exit; a
// crashing input leaves it in the temporary folder. One thread.
//
// Also the small helpers the targets share to turn fuzz bytes into files
// and texts.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace nvx_fuzz {

class FuzzFolder {
 public:
  static FuzzFolder& Instance() {
    static FuzzFolder folder;
    return folder;
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  std::string Root() const { return root_ + "/"; }
  std::string Home() const { return root_ + "/home/"; }
  std::string Data() const { return root_ + "/data/"; }
  std::string Group() const { return Data() + "PUBLIC/"; }
  std::string Config() const { return Group() + "Config/"; }
  std::string Indexes() const { return Group() + "Indexes/"; }
  std::string Repositories() const { return Group() + "Repositories/"; }
  std::string Definitions() const { return Group() + "Definitions/"; }

 private:
  FuzzFolder() {
    const char* temp = ::getenv("TMPDIR");
    std::string pattern = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") +
                          "/nvx-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("NORVEX_REGISTRY", (root_ + "/registry.conf").c_str(), 1);
    std::filesystem::create_directories(Home() + "log");
    for (const char* sub : {"Config", "WorkData", "DataStore", "Indexes", "Repositories",
                            "Definitions"}) {
      std::filesystem::create_directories(Group() + sub);
    }
    RegistryWrite("home", Home());
    RegistryWrite("path", Data());
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string root_;
};

// Writes bytes as the whole content of path.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes as UTF-16 code units, two bytes a unit, little-endian; an odd
// last byte is dropped.
inline std::u16string Utf16Of(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t index = 0; index < text.size(); ++index) {
    text[index] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * index]) |
                                        static_cast<uint8_t>(bytes[2 * index + 1]) << 8);
  }
  return text;
}

// The bytes cut at every occurrence of separator: a fuzz input that holds
// several files or texts keeps them apart with a marker that real inputs
// do not contain.
inline std::vector<std::string_view> SplitParts(std::string_view bytes,
                                                std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t found = bytes.find(separator); found != std::string_view::npos;
       found = bytes.find(separator, start)) {
    parts.push_back(bytes.substr(start, found - start));
    start = found + separator.size();
  }
  parts.push_back(bytes.substr(start));
  return parts;
}

// The separator of SplitParts for every target that takes several parts.
inline constexpr std::string_view kPartSeparator = "\n--NVXPART--\n";

}  // namespace nvx_fuzz
