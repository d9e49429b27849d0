// The console's scheduled update end to end, on the demo's installation
// (made by nvxdemo --sample in a temporary folder), through the main window
// on the object-model library, its real dialogs and the task scheduler of
// the installation, on Qt's offscreen platform. Schedule Index Update on
// the demo's findex lists the task under Tasks; Run Task runs it through
// nvxtaskrun and nvxExecute to "Completed"; and the line that the first
// save put into the crontab, run as cron runs it (sh, an empty
// environment) with the runner's clock set ahead, starts the update, which
// indexes a row added meanwhile. The crontab is a program of the test's
// own that keeps its table beside itself: never the user's crontab.
#include "console/shell/HalmoraObjectModel.h"
#include "console/shell/MainWindow.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/HalmoraInstallation.h"
#include "console/tests/support/WindowProbe.h"
#include "console/tools/ScheduleDialog.h"
#include "console/tools/ToolDialogs.h"
#include "core/connection/ProgramStart.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace console;
using namespace console_test;

namespace {

// The console as nvxconsole puts it together (the programs beside it), with
// the test's crontab.
struct CConsole : CWindowProbe {
  explicit CConsole(const std::string& crontab) : programs(Programs(crontab)) {
    // The window wires the schedule commands when the factory has the
    // dialog: the scheduler comes first.
    dialogs.SetScheduler(&access);
    window.emplace(context, ui, dialogs, access);
    dialogs.SetParent(&*window);
    window->Start();
    QCoreApplication::processEvents();
    Attach(*window);
  }
  // The programs beside nvxconsole, as it finds them.
  static CTaskPrograms Programs(const std::string& crontab) {
    CTaskPrograms programs = CTaskPrograms::BesideProgram(NVX_CONSOLE_DIR);
    programs.crontab_program = QString::fromStdString(crontab);
    return programs;
  }
  void Run(const char* command) { window->findChild<QAction*>(command)->trigger(); }
  // A command on the list's first row.
  void RunOnRow(const char* command) {
    list->setCurrentItem(list->topLevelItem(0));
    Run(command);
  }
  // A command that shows the schedule dialog: `act` works the dialog, which
  // is cancelled if it is still open then. False when no dialog showed.
  bool RunWithSchedule(const char* command, const std::function<void(CScheduleDialog&)>& act) {
    bool shown = false;
    QObject guard;  // no dialog, no late call
    QTimer::singleShot(0, &guard, [&] {
      auto* dialog = qobject_cast<CScheduleDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      shown = true;
      act(*dialog);
      if (dialog->isVisible()) dialog->reject();
    });
    RunOnRow(command);
    return shown;
  }
  // The task list read again, as its Refresh command does.
  QStringList TaskRow() {
    Run("mnuTaskGroup_Refresh");
    return Row(0);
  }
  QString Messages() const {
    QStringList texts;
    for (const CShownMessage& message : ui.messages) texts << message.text;
    return texts.join('\n');
  }

  CTaskPrograms programs;
  std::unique_ptr<IObjectModel> model = OpenHalmoraObjectModel();
  CNoConfig config;
  CConsoleContext context{*model, &config};
  CRecordingUi ui;
  CToolDialogs dialogs{context, ui};
  CTaskSchedulerAccess access{context, ui, programs};
  std::optional<CMainWindow> window;
};

}  // namespace

class ConsoleTaskTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    demo_ = std::make_unique<nvx_test::DemoFolder>();
    const nvx_test::ProgramRun run = RunDemoSample(*demo_, NVX_DEMO);
    QVERIFY2(run.status == 0, run.out.c_str());
    demo_output_ = run.out;
  }
  void cleanupTestCase() { demo_.reset(); }

  // The demo's closing lines name the script runner by its path.
  void demoNamesTheScriptRunnerBesideIt() {
    const std::string runner =
        (std::filesystem::path(NVX_DEMO).parent_path() / "nvxExecute").string();
    QVERIFY2(demo_output_.find("  then, for example, " + runner + " -c SCRIPT\n") !=
                 std::string::npos,
             demo_output_.c_str());
  }
  // ... and the console of its build tree, not a script of the sources.
  void demoNamesTheConsoleOfItsBuildTree() {
    const std::string console =
        (std::filesystem::path(NVX_CONSOLE_DIR) / "nvxconsole").string();
    QVERIFY2(demo_output_.find("\nThe console on this installation: " + console +
                               "\n  (of the build tree; for scheduled tasks start the "
                               "installed one, <prefix>/bin/nvxconsole)\n") != std::string::npos,
             demo_output_.c_str());
  }
  void scheduledUpdateRunsToCompleted();
  void templatesRunUnderTheRunner();

 private:
  std::unique_ptr<nvx_test::DemoFolder> demo_;
  std::string demo_output_;
};

namespace {

// The lines of a log, cut at CR LF.
QStringList LogLines(const std::string& path) {
  return QString::fromStdString(nvx_test::DemoFolder::Read(path)).split("\r\n");
}

// The crontab's one line as cron runs it: by sh, in an environment that
// holds only PATH and HOME (and the sanitizers' options of this run), with
// the runner's clock set to `now`.
nvx_test::ProgramRun RunAsCron(const std::string& table, const QDateTime& now,
                               const std::string& home) {
  const std::string schedule = "* * * * * ";
  const size_t end = table.find(" >/dev/null");
  if (table.rfind(schedule, 0) != 0 || end == std::string::npos) return {};
  const std::string command = table.substr(schedule.size(), end - schedule.size()) + " --now '" +
                              now.toString("yyyy-MM-dd HH:mm:ss").toStdString() + "'";
  std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin", "HOME=" + home};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
  }
  args.insert(args.end(), {"/bin/sh", "-c", command});
  return nvx_test::RunProgram("/usr/bin/env", args);
}

}  // namespace

void ConsoleTaskTest::scheduledUpdateRunsToCompleted() {
  const std::string crontab = demo_->Root() + "/crontab";
  std::ofstream(crontab) << "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "  -l) cat \"$0.table\" 2>/dev/null && exit 0\n"
                            "      echo \"no crontab for $USER\" >&2; exit 1 ;;\n"
                            "  -) exec cat >\"$0.table\" ;;\n"
                            "esac\n"
                            "exit 2\n";
  ::chmod(crontab.c_str(), 0700);
  const std::string script = demo_->Layout().home + "Tasks/PACKAGES_Update";
  CConsole console(crontab);
  console.context.Connection().SetConnectionString(QString::fromStdString(DemoConnectionString()));

  // Schedule Index Update on the demo's findex, every minute from midnight.
  console.ClickNode({"Local Host", "PUBLIC", "Indexes"});
  QCOMPARE(console.Row(0).value(0), QString("Packages"));
  bool scheduled = false;
  QVERIFY(console.RunWithSchedule("mnuIndexes_ScheduleUpdate", [&](CScheduleDialog& dialog) {
    dialog.cboIntervalType->setCurrentIndex(kUnitMinutes);
    dialog.txtInterval->setText("1");
    dialog.dtpDate->setDate(QDate::currentDate());
    dialog.dtpTime->setTime(QTime(0, 0));
    dialog.cmdOk->click();
    scheduled = dialog.result() == QDialog::Accepted;
  }));
  QVERIFY2(scheduled && console.ui.messages.empty(), qPrintable(console.Messages()));

  // Listed under Tasks, enabled and not run yet; the script is the
  // installation's as the record is (the tasks folder's group, nobody
  // else), and the crontab holds one line.
  console.ClickNode({"Local Host", "Tasks"});
  QCOMPARE(console.Row(0).mid(0, 5),
           QStringList({"Packages Update", "Yes", "Task Not Started", "Update", "Packages"}));
  struct stat file {};
  QCOMPARE(::stat(script.c_str(), &file), 0);
  QCOMPARE(file.st_mode & 07777, 0660u);
  struct stat folder {};
  QCOMPARE(::stat((demo_->Layout().home + "Tasks").c_str(), &folder), 0);
  QCOMPARE(folder.st_mode & 07777, 02770u);
  QCOMPARE(file.st_gid, folder.st_gid);
  const std::string table = nvx_test::DemoFolder::Read(crontab + ".table");
  QCOMPARE(std::count(table.begin(), table.end(), '\n'), 1);

  // Run Task: the runner starts nvxExecute on the script at once.
  // The list shows the run's status by itself, without a refresh.
  console.RunOnRow("mnuTasks_RunTask");
  QTRY_VERIFY_WITH_TIMEOUT(console.Row(0).value(2) != "Task Not Started", 60000);
  QVERIFY2(console.Row(0).value(2) == "Completed",
           qPrintable(console.Row(0).join(" | ") + "\n" + LogLines(script + ".log").join("\n")));
  // Every column shows its caption and its texts whole.
  for (int column = 1; column < console.list->columnCount(); ++column) {
    const int text = console.list->fontMetrics().horizontalAdvance(console.Row(0).value(column));
    QVERIFY2(console.list->columnWidth(column) > text &&
                 console.list->columnWidth(column) >=
                     console.list->header()->sectionSizeHint(column),
             qPrintable(console.Headers().value(column)));
  }
  // The runner has recorded the exit status: the task runs no more.
  CTaskSchedulerSettings settings;
  settings.tasks_folder = demo_->Layout().home + "Tasks";
  CTaskScheduler scheduler(settings);
  const auto record = [&] {
    scheduler.Refresh();
    return scheduler.Item("Packages Update")->Record();
  };
  QTRY_VERIFY_WITH_TIMEOUT(record().last_run_time != 0 && record().running_pid == 0, 60000);
  QCOMPARE(record().last_result, 0);

  // A row added to the table, and cron's look three minutes on: the update
  // starts by the runner's clock and indexes the row.
  COdbcSession(DemoConnectionString())
      .Run("insert into PACKAGES (ID, NAME, SECTION, DESCRIPTION) "
           "values (900001, 'quixotrel', 'tests', 'a package added after the build')");
  std::filesystem::remove(script + ".log");
  const QDateTime now = QDateTime::currentDateTime().addSecs(180);
  const nvx_test::ProgramRun cron = RunAsCron(table, now, demo_->Root());
  QVERIFY2(cron.status == 0, (table + cron.err).c_str());
  const QStringList log = LogLines(script + ".log");
  QVERIFY2(log.value(1) == "COMPLETED" && log.join('\n').contains("UPDATE FINDEX PACKAGES"),
           qPrintable(log.join('\n')));
  QCOMPARE(record().last_run_time, std::time_t(now.toSecsSinceEpoch()));
  QCOMPARE(record().last_result, 0);
  QString search = "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'quixotrel']";
  const std::shared_ptr<IRecordset> found = console.context.Connection().Execute(search, true);
  QVERIFY(found);
  QCOMPARE(found->TotalRecordCount(), 1);
  QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));

  // Disabled from its row; its properties show the runs, and OK there
  // enables it again (a disabled task has no next run); removed after the
  // question.
  console.TaskRow();
  console.RunOnRow("mnuTasks_EnableTask");
  QCOMPARE(console.Row(0).value(1), QString("No"));
  QString info;
  QVERIFY(console.RunWithSchedule("mnuTasks_Properties", [&](CScheduleDialog& dialog) {
    info = dialog.lblSheduleInfo->text();
    dialog.cmdOk->click();
  }));
  QVERIFY2(info.contains("Task Purpose:  Updating PACKAGES") &&
               !info.contains("Last Run Time:  Never"),
           qPrintable(info + console.Messages()));
  QCOMPARE(console.Row(0).value(1), QString("Yes"));
  console.ui.answers = {MessageAnswer::Yes};
  console.RunOnRow("mnuTasks_RemoveTask");
  QCOMPARE(console.list->topLevelItemCount(), 0);
  QCOMPARE(console.ui.messages.size(), size_t(1));
}

// Each script template of the script editor, with an update of the demo's
// findex added, saved as the console saves a task's script, runs under
// nvxExecute with the switch of its kind.
void ConsoleTaskTest::templatesRunUnderTheRunner() {
  CConsole console(demo_->Root() + "/crontab");
  console.context.Connection().SetConnectionString(QString::fromStdString(DemoConnectionString()));
  const QString update = "UPDATE FINDEX PACKAGES";
  struct Case {
    const char* name;
    int kind;
    const char* option;
    QString script;
  } cases[] = {
      {"VB Template", 0, "-s",
       console.access.VBScriptTemplate().replace(
           "End Sub", "  objCmd.Execute \"" + update + "\", True\r\nEnd Sub")},
      {"Command Template", 1, "-c", console.access.CommandScriptTemplate() + update + "\r\n"},
  };
  for (const Case& c : cases) {
    CTaskInfo record;
    record.mstrName = c.name;
    record.mintScriptType = c.kind;
    record.mstrScript = c.script;
    record.SaveScript(*console.context.Connection().APISystem());
    const QString path = TaskScriptPath(*console.context.Connection().APISystem(), c.name);
    const nvx_test::ProgramRun run = nvx_test::RunProgram(
        console.programs.execute_program.toStdString(), {c.option, path.toStdString()});
    const QStringList log = LogLines(path.toStdString() + ".log");
    QVERIFY2(run.status == 0 && log.value(1) == "COMPLETED" && log.join('\n').contains(update),
             qPrintable(c.script + "\n" + log.join('\n') + QString::fromStdString(run.err)));
  }
}

int main(int argc, char** argv) {
  StartProgram();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ConsoleTaskTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "ConsoleTaskTest.moc"
