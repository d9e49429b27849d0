#pragma once
// The console's object model over the object-model library on a throw-away
// installation: the settings file, home, data and lock folders of
// nvx_test::InstallFolder (pointed at by NORVEX_REGISTRY while the object
// lives) with the home folder's Config folder and the group PUBLIC, and
// nothing else. The installation ends with
// the object; connections made by it must end first. Header-only; not
// copyable; one thread.
#include "console/shell/HalmoraObjectModel.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/Registry.h"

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

 private:
  nvx_test::InstallFolder install_;
  std::unique_ptr<console::IObjectModel> model_ = console::OpenHalmoraObjectModel();
};

}  // namespace console_test
