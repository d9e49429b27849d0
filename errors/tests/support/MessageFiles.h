// Helpers of the nvxerrs tests: message files written as UTF-16LE, a
// temporary folder that removes itself, settings files pointed at through
// NORVEX_REGISTRY, and the message file of the process-wide catalogue.
//
// Every test program that links MessageFiles.cpp gets a process-wide
// catalogue loaded, before the first test, from a message file whose lines
// are kProcessMessageLines: only numbers 42 (level 150) and 500 come from
// it, every other number from the built-in table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nvx_test {

inline constexpr std::u16string_view kProcessMessageLines =
    u"13,100,Ignored: this line stands before the section line\r\n"
    u"[ERROR MESSAGES]\r\n"
    u"42,150,Time out while waiting for write access to index (Module:%MODULE, Method:%METHOD)\r\n"
    u"500,100,File text %s|%S|%i|%d|%x|%n|%p|%%|%1 (Module:%MODULE, Method:%METHOD)\r\n"
    u"[END]\r\n";

// The byte-order mark and the UTF-16LE bytes of text.
std::string Utf16LeFile(std::u16string_view text, bool with_bom = true);

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as a settings value: its path followed by "/".
  std::string AsFolderValue() const { return path_.string() + "/"; }
  void WriteFile(const std::string& name, const std::string& bytes) const;
  std::string ReadFile(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Sets NORVEX_REGISTRY for its lifetime and restores the old value.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(const std::filesystem::path& file);
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
  std::optional<std::string> old_;
};

// Changes the current folder for its lifetime.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder);
  ~ScopedCurrentFolder();
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace nvx_test
