#pragma once
// The console's object model over the object-model library on a throw-away
// installation: the settings file, home, data and lock folders of
// nvx_test::InstallFolder (pointed at by NORVEX_REGISTRY while the object
// lives) with the home folder's Config folder and the group PUBLIC, and
// nothing else. The installation ends with
// the object; connections made by it must end first. Header-only; not
// copyable; one thread.
//
// RunDemoSample makes the demo's installation in a DemoFolder instead.
#include "console/shell/HalmoraObjectModel.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/Registry.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

#include <filesystem>
#include <memory>

namespace console_test {

class CHalmoraInstallation : public console::IObjectModel {
 public:
  CHalmoraInstallation() {
    install_.MakeGroup("PUBLIC");
    std::filesystem::create_directories(install_.Home() + "Config");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
  }
  const nvx_test::InstallFolder& Install() const { return install_; }

  std::shared_ptr<console::IConnection> NewConnection() override {
    return model_->NewConnection();
  }
  std::shared_ptr<console::IServer> NewServer() override { return model_->NewServer(); }
  bool SQLReturnsRecords(const QString& statement) override {
    return model_->SQLReturnsRecords(statement);
  }
  std::optional<console::CSettingStatement> ReadSettingStatement(
      const QString& statement) override {
    return model_->ReadSettingStatement(statement);
  }

 private:
  nvx_test::InstallFolder install_;
  std::unique_ptr<console::IObjectModel> model_ = console::OpenHalmoraObjectModel();
};

// Runs the demo program (nvxdemo) with --sample on the folder and, when it
// ends well, points this process at the installation it made
// (PrepareDemoInstall). Call it before the process's first ODBC call; the
// run's status and output tell how the demo ended.
inline nvx_test::ProgramRun RunDemoSample(const nvx_test::DemoFolder& demo,
                                          const std::string& program) {
  ::setenv("NORVEX_DEMO_DIR", demo.Layout().root.c_str(), 1);
  nvx_test::ProgramRun run = nvx_test::RunProgram(program, {"--sample"});
  ::unsetenv("NORVEX_DEMO_DIR");
  if (run.status == 0) PrepareDemoInstall(demo.Layout(), FindSqliteDriver());
  return run;
}

}  // namespace console_test
