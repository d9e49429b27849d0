// console_tools_shot: shows one of the console's tool dialogs on the sample
// installation of the scripted object model, with a tasks folder of its own
// in a fresh temporary folder, until it is closed or killed;
// scripts/screenshots.sh takes its picture. Without an option the schedule
// dialog of a new task; --info the information view of a saved task;
// --page the scheduler's own schedule page; --rules the sound-rule editor
// with the default rules loaded; --options the options dialog; --script
// the script editor's question on a line that the script runner refuses;
// --edit-script the script editor on a connection with a password, which
// it shows masked.
// The crontab program is /bin/true: no crontab is touched.
#include "console/shell/QtConsoleServices.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tools/OptionsDialog.h"
#include "console/tools/RuleEditor.h"
#include "console/tools/ScheduleDialog.h"
#include "core/connection/ProgramStart.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

using namespace console;
using namespace console_test;

int main(int argc, char** argv) {
  StartProgram();
  QApplication app(argc, argv);
  const QString mode = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();
  QTemporaryDir folder;
  CFakeObjectModel model;
  model.AddSampleInstallation();
  model.SetPathRoot(folder.path());
  CConsoleContext context(model, nullptr);
  CRecordingUi ui;
  CTaskPrograms programs = CTaskPrograms::BesideProgram(QStringLiteral("/opt/norvex/bin"));
  programs.crontab_program = QStringLiteral("/bin/true");
  CTaskSchedulerAccess access(context, ui, programs);

  if (mode == "--rules") {
    ISystemObject& local = *context.Connection().APISystemLocal();
    local.SaveText(local.GetPath(patFullPathNorvexConfig) + "sound.txt",
                   "PH = F\nCK = K\nDT - T\nY = I\nOU = U\nZ = S\n");
    ui.answers = {MessageAnswer::Yes};
    CFakeDialogs dialogs(context);
    CEditRulesDialog editor(context, ui, dialogs, "sound.txt", nullptr);
    editor.Load();
    editor.show();
    return QApplication::exec();
  }
  if (mode == "--options" || mode == "--options-remote") {
    if (mode == "--options-remote") {
      context.Connection().SetServer(context.Connection().Servers()->Item("Build Server"));
    }
    ISystemObject& system = *context.Connection().APISystem();
    system.setskmkey("client_keport", "7001");
    system.setskmkey("client_saport", "7010");
    COptionsDialog options(context, ui, nullptr);
    options.Load();
    options.show();
    return QApplication::exec();
  }

  if (mode == "--edit-script") {
    context.Connection().SetConnectionString(
        QStringLiteral("DSN=SHOP;UID=shop;PWD={S3cr;et{pw}}};"));
    CTaskInfo custom;
    CEditScriptDialog editor(access, custom, nullptr);
    editor.show();
    return QApplication::exec();
  }
  if (mode == "--script") {
    CQtConsoleUi real_ui(nullptr);
    CTaskSchedulerAccess editor_access(context, real_ui, programs);
    CTaskInfo custom;
    custom.mstrScript = QStringLiteral(
        "Sub Main\n  Set objCmd = CreateObject(\"Sarnic.db\")\n"
        "  objCmd.SetDBConnectionString(\"DSN=demo;\")\n  objCmd.Exeucte \"UPDATE FINDEX "
        "PACKAGES\"\nEnd Sub");
    CEditScriptDialog editor(editor_access, custom, nullptr);
    real_ui.SetParent(&editor);
    editor.show();
    QTimer::singleShot(200, [&] { editor.cmdOk->click(); });
    return QApplication::exec();
  }

  CTaskInfo record;
  record.mstrName = QStringLiteral("PACKAGES Update");
  record.mstrCreator = QStringLiteral("Norvex;Update;PACKAGES");
  record.mintScriptType = 1;
  if (mode == "--info" || mode == "--page") {
    CScheduleDialog first(access, record, nullptr);
    first.Load();
    first.cboIntervalType->setCurrentIndex(kUnitMinutes);
    first.txtInterval->setText(QStringLiteral("30"));
    first.Confirm();
    record.mbolIsExisting = true;
  }
  if (mode == "--page") {
    std::shared_ptr<CTaskScheduler> scheduler = access.OpenScheduler();
    CEditScheduleDialog page(*scheduler->Item(SchedulerText(record.mstrName)), ui, nullptr);
    page.show();
    return QApplication::exec();
  }
  CScheduleDialog dialog(access, record, nullptr);
  if (!dialog.Load()) return 1;
  dialog.show();
  return QApplication::exec();
}
