// Helpers of the flex-data file tests: an installation with its Indexes
// folder (core/storage/tests/support/IndexesFolder.h), and files of little-endian
// int32 values there.
// Header-only; one thread.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/storage/tests/support/IndexesFolder.h"
#include "core/tests/support/InstallFolder.h"

namespace nvx_test {

class FlexFolder : public IndexesFolder {
 public:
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

};

}  // namespace nvx_test
