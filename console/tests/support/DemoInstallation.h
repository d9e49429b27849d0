#pragma once
// The demo's installation for the console's tests on the object-model
// library: nvxdemo --sample run in a fresh nvx_test::DemoFolder, which this
// process is then pointed at (call it before the process's first ODBC
// call); and a settings object that reads and writes nothing. Header-only;
// one thread.
#include "console/shell/ConsoleServices.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

#include <stdlib.h>

#include <memory>
#include <string>

namespace console_test {

// The installation made by the nvxdemo at that path; null when nvxdemo
// failed, with its output in `output`.
inline std::unique_ptr<nvx_test::DemoFolder> MakeDemoInstallation(const char* nvxdemo,
                                                                   std::string& output) {
  auto demo = std::make_unique<nvx_test::DemoFolder>();
  ::setenv("NORVEX_DEMO_DIR", demo->Layout().root.c_str(), 1);
  const nvx_test::ProgramRun run = nvx_test::RunProgram(nvxdemo, {"--sample"});
  ::unsetenv("NORVEX_DEMO_DIR");
  output = run.out;
  if (run.status != 0) return nullptr;
  PrepareDemoInstall(demo->Layout(), FindSqliteDriver());
  return demo;
}

class CNoConfig : public console::IConsoleConfig {
 public:
  void LoadConfig() override {}
  void SaveConfig() override {}
};

}  // namespace console_test
