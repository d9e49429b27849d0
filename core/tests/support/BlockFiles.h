// Helpers of the file tests of every room: a fresh temporary folder,
// files written from hex, file bytes as hex, and the catalogue number and
// text of what a call throws. Header-only; one thread.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/Exception.h"
#include "platform/CodePage.h"

namespace nvx_test {

// The number and first-level text of a thrown CException; number -1 when
// nothing was thrown.
struct Thrown {
  int number = -1;
  std::string text;
};

inline Thrown CatchThrown(const std::function<void()>& call) {
  try {
    call();
  } catch (CException& caught) {
    return {caught.GetNumber(), WideToAnsi(caught.GetErrorString(100))};
  }
  return {};
}

// "04 00 ab" (blanks ignored) to bytes.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (size_t pos = 0; pos + 1 < digits.size(); pos += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(pos, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t index = 0; index < n; ++index) {
    if (index > 0) hex += ' ';
    hex += kDigits[bytes[index] >> 4];
    hex += kDigits[bytes[index] & 15];
  }
  return hex;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

// A fresh temporary folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = testing::TempDir() + "nvx-blocks-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern + "/";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string Path(const std::string& name) const { return root_ + name; }

  // Writes the bytes, zero-padded to pad_to bytes when that is larger.
  void WriteBytes(const std::string& name, std::vector<uint8_t> bytes, size_t pad_to = 0) const {
    if (bytes.size() < pad_to) bytes.resize(pad_to, 0);
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<uint8_t> ReadBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }

 private:
  std::string root_;
};

}  // namespace nvx_test
