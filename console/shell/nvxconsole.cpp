// nvxconsole: the console of a Norvex installation. It opens the main
// window on the installation named by NORVEX_REGISTRY (and the ODBC
// settings of ODBCSYSINI and ODBCINI), through the object-model library.
#include "console/shell/ConsoleConfig.h"
#include "console/shell/ConsoleContext.h"
#include "console/shell/HalmoraObjectModel.h"
#include "console/shell/MainWindow.h"
#include "console/shell/QtConsoleServices.h"
#include "console/tools/TaskScheduling.h"
#include "console/tools/ToolDialogs.h"
#include "core/connection/ProgramStart.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace console;

bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "nvxconsole: there is no display (set DISPLAY, or run it under xvfb-run)\n");
    return 2;
  }
  QApplication app(argc, argv);
  const std::unique_ptr<IObjectModel> model = OpenHalmoraObjectModel();
  QApplication::setApplicationName(kProgramTitle);
  CQtConsoleUi ui(nullptr);
  CConsoleContext* shared = nullptr;
  CConsoleConfig config(ui, [&shared] { return ConfigFilePath(shared->Connection()); });
  CConsoleContext context(*model, &config);
  shared = &context;
  CToolDialogs dialogs(context, ui);
  dialogs.SetConfig(&config);
  // Tasks run the nvxExecute beside this program; nvxtaskrun beside it
  // starts them.
  CTaskSchedulerAccess scheduler(context, ui,
                                 CTaskPrograms::BesideProgram(QCoreApplication::applicationDirPath()));
  dialogs.SetScheduler(&scheduler);
  CMainWindow window(context, ui, dialogs, scheduler);
  ui.SetParent(&window);
  dialogs.SetParent(&window);
  window.Start();
  return QApplication::exec();
}
