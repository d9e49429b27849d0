// A place for one demo installation in the tools tests: a fresh temporary
// folder and the layout below its "demo" folder, written only when the
// test prepares the installation (LoadSamplePackages then fills its
// table). PrepareDemoInstall sets NORVEX_REGISTRY,
// ODBCSYSINI and ODBCINI; when the object goes they get their old values
// back (or are unset again) and the folder is removed with its content.
// Header-only; not copyable; one thread.
#pragma once

#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/support/InstallFolder.h"
#include "platform/tests/support/TempFolder.h"
#include "tools/Corpus.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"

namespace nvx_test {

class DemoFolder {
 public:
  DemoFolder() : layout_(DemoLayout(Root() + "/demo")) {
    for (const char* name : {"NORVEX_REGISTRY", "ODBCSYSINI", "ODBCINI"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~DemoFolder() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  DemoFolder(const DemoFolder&) = delete;
  DemoFolder& operator=(const DemoFolder&) = delete;

  // The temporary folder, without a trailing "/".
  const std::string& Root() const { return folder_.Path(); }
  const CDemoLayout& Layout() const { return layout_; }

  static std::string Read(const std::string& path) { return InstallFolder::ReadFile(path); }

 private:
  TempFolder folder_;
  CDemoLayout layout_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Loads the demo's built-in package list (SamplePackageList) into the
// table PACKAGES of the demo database that PrepareDemoInstall pointed this
// process at. Raises as LoadPackages does.
inline void LoadSamplePackages() {
  std::istringstream sample{std::string(SamplePackageList())};
  COdbcSession database(DemoConnectionString());
  LoadPackages(database, ParsePackageList(sample));
}

}  // namespace nvx_test
