// A throw-away installation for tests of folders, temporary names, keys and
// trace files: a fresh temporary folder holding a settings file (pointed at
// by NORVEX_REGISTRY for the object's life) whose "home" and "path" name the
// folders home/ and data/ inside it. MakeGroup creates the folders of a
// group that the tests write into. Removed with its content at the end;
// NORVEX_REGISTRY gets its old value back. Not copyable; one thread.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/Registry.h"

namespace nvx_test {

class InstallFolder {
 public:
  InstallFolder() {
    std::string pattern = testing::TempDir() + "nvx-base-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const char* old = ::getenv("NORVEX_REGISTRY");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("NORVEX_REGISTRY", (root_ + "/registry.conf").c_str(), 1);
    std::filesystem::create_directories(Home() + "log");
    std::filesystem::create_directories(Data());
    RegistryWrite("home", Home());
    RegistryWrite("path", Data());
  }
  ~InstallFolder() {
    if (had_old_) {
      ::setenv("NORVEX_REGISTRY", old_.c_str(), 1);
    } else {
      ::unsetenv("NORVEX_REGISTRY");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;

  const std::string& Root() const { return root_; }
  std::string Home() const { return root_ + "/home/"; }
  std::string Data() const { return root_ + "/data/"; }
  // The trace file of a library word written by this test program.
  std::string TraceFile(const std::string& word) const {
    return Home() + "log/trace_" + word + "." + program_invocation_short_name + ".log";
  }

  void MakeGroup(const std::string& group) const {
    for (const char* sub : {"Config", "WorkData", "DataStore", "Indexes"}) {
      std::filesystem::create_directories(Data() + group + "/" + sub);
    }
  }

  // Writes a rule file (stops.txt, lang.txt, ...) into the Config folder of
  // a group made by MakeGroup, as UTF-16LE with the byte-order mark.
  void WriteRules(const std::string& group, const std::string& name,
                  std::u16string_view text) const {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream(Data() + group + "/Config/" + name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string root_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace nvx_test
