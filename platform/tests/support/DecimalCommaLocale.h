// DecimalCommaLocale puts German formats (de_DE.UTF-8: "," as the decimal
// point, "." between groups of thousands) in force for the whole process
// while it lives, as a program of a user has them after
// std::locale::global(std::locale("")) or setlocale(LC_ALL, "") in a German
// environment: the global C++ locale and every category of the C library.
// The destructor restores both as they were.
//
// A system without that locale gets one compiled by localedef (its
// sources come with the "locales" package, scripts/packages.txt) into a
// temporary folder, once per process, and loaded through LOCPATH, which is
// set only while the locale loads. Failure() says why the locale could not
// be put in force (empty when it is). Not copyable; one thread, since the
// locale belongs to the process.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <clocale>
#include <filesystem>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/tests/support/TempFolder.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

class DecimalCommaLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  DecimalCommaLocale() : saved_c_(std::setlocale(LC_ALL, nullptr)) {
    if (TryLoad(std::nullopt)) return;
    const std::string& folder = CompiledFolder();
    if (folder.empty()) {
      failure_ = std::string("localedef could not compile ") + kName +
                 " (is the package \"locales\" installed?)";
      return;
    }
    if (!TryLoad(folder)) failure_ = std::string("the compiled ") + kName + " does not load";
  }
  ~DecimalCommaLocale() {
    std::locale::global(saved_cpp_);  // sets the C library's locale too
    std::setlocale(LC_ALL, saved_c_.c_str());
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  const std::string& Failure() const { return failure_; }

 private:
  // The C library keeps the list of folders that it makes of LOCPATH for
  // each locale it loads from there; the leak checker looks away meanwhile.
  class LeaksOfLocpathIgnored {
   public:
    explicit LeaksOfLocpathIgnored(bool ignore) : ignore_(ignore) {
#if defined(__SANITIZE_ADDRESS__)
      if (ignore_) __lsan_disable();
#endif
    }
    ~LeaksOfLocpathIgnored() {
#if defined(__SANITIZE_ADDRESS__)
      if (ignore_) __lsan_enable();
#endif
    }
    LeaksOfLocpathIgnored(const LeaksOfLocpathIgnored&) = delete;
    LeaksOfLocpathIgnored& operator=(const LeaksOfLocpathIgnored&) = delete;

   private:
    [[maybe_unused]] const bool ignore_;  // read only under the address sanitizer
  };

  // Makes kName the global locale, with LOCPATH set to folder while it
  // loads when one is given; whether it is in force with a decimal comma.
  bool TryLoad(const std::optional<std::string>& folder) {
    const char* before = ::getenv("LOCPATH");
    const std::optional<std::string> saved_path =
        before ? std::optional<std::string>(before) : std::nullopt;
    if (folder) ::setenv("LOCPATH", folder->c_str(), 1);
    bool loaded = false;
    {
      const LeaksOfLocpathIgnored ignored(folder.has_value());
      try {
        std::locale::global(std::locale(kName));
        loaded = std::localeconv()->decimal_point == std::string(",");
      } catch (const std::runtime_error&) {
        // Not installed there.
      }
    }
    if (saved_path) {
      ::setenv("LOCPATH", saved_path->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
    return loaded;
  }

  // The folder that holds kName compiled by localedef; empty when it
  // could not be compiled.
  static const std::string& CompiledFolder() {
    static const TempFolder folder;
    static const std::string compiled = [] {
      const std::string target = folder / kName;
      const char* args[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
      pid_t child = 0;
      if (::posix_spawnp(&child, "localedef", nullptr, nullptr, const_cast<char**>(args),
                         environ) != 0) {
        return std::string();
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      // localedef may end with 1 for warnings and still write the locale.
      return std::filesystem::exists(target + "/LC_NUMERIC") ? folder.Path() : std::string();
    }();
    return compiled;
  }

  const std::string saved_c_;
  const std::locale saved_cpp_;
  std::string failure_;
};
