// End to end on SQLite: the console's schedule dialog schedules an update of
// the demo's findex with the command-script template; nvxtaskrun starts it
// under nvxExecute; the console reads the log as
// "Completed". The scripted object model stands in for the object model;
// its system object keeps files in memory, so the test carries the script
// to disk and the log back, as the system services would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <fstream>
#include <sstream>

#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tools/ScheduleDialog.h"
#include "tools/Corpus.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"

using namespace console;
using namespace console_test;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The runner on the real clock: the console compares the log's time with
// the task's last run, and nvxExecute writes the log on the real clock.
int RunRunner(const std::string& tasks) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::string program = NVX_TASKRUN, t = "--tasks", folder = tasks;
    char* argv[] = {program.data(), t.data(), folder.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConsoleTask, ScheduledUpdateRunsToCompleted) {
  nvx_test::DemoFolder demo;
  PrepareDemoInstall(demo.Layout(), FindSqliteDriver());
  {
    std::istringstream sample{std::string(SamplePackageList())};
    COdbcSession database(DemoConnectionString());
    LoadPackages(database, ParsePackageList(sample));
  }
  const std::string tasks = demo.Layout().home + "Tasks";
  const std::string crontab = demo.Root() + "/crontab";
  std::ofstream(crontab) << "#!/bin/sh\ncat >/dev/null\nexit 0\n";
  ::chmod(crontab.c_str(), 0700);

  CFakeObjectModel model;
  model.AddSampleInstallation();
  model.SetPathRoot(QString::fromStdString(tasks));
  CConsoleContext context(model, nullptr);
  context.Connection().SetConnectionString(QString::fromStdString(DemoConnectionString()));
  CRecordingUi ui;
  CTaskPrograms programs;
  programs.execute_program = NVX_EXECUTE;
  programs.runner_program = NVX_TASKRUN;
  programs.crontab_program = QString::fromStdString(crontab);
  CTaskSchedulerAccess access(context, ui, programs);

  CTaskInfo record;
  record.mstrName = "Packages Update";
  record.mstrCreator = "Norvex;Update;PACKAGES";
  record.mintScriptType = 1;
  record.mstrScript = access.CommandScriptTemplate() +
                      "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\r\n"
                      "UPDATE FINDEX PACKAGES\r\n";
  CScheduleDialog dialog(access, record, nullptr);
  ASSERT_TRUE(dialog.Load());
  dialog.cboIntervalType->setCurrentIndex(kUnitMinutes);
  dialog.txtInterval->setText("1");
  dialog.dtpDate->setDate(QDate::currentDate());
  dialog.dtpTime->setTime(QTime(0, 0));
  dialog.cmdOk->click();
  ASSERT_EQ(dialog.result(), QDialog::Accepted) << ui.messages.size();

  ISystemObject& system = *context.Connection().APISystem();
  const std::string script = tasks + "/Packages_Update";
  std::ofstream(script, std::ios::binary) << system.LoadText(QString::fromStdString(script)).toStdString();

  // The runner last looked two minutes ago: a start of every minute is due.
  CTaskSchedulerSettings settings;
  settings.tasks_folder = tasks;
  CTaskScheduler scheduler(settings);
  scheduler.UpdateRecord("Packages Update", [](CTaskRecord& stored) { stored.last_look -= 120; });
  EXPECT_EQ(RunRunner(tasks), 0);
  const std::string log = ReadAll(script + ".log");
  EXPECT_NE(log.find("\r\nCOMPLETED\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("3: UPDATE FINDEX PACKAGES\r\n3: COMPLETED"), std::string::npos) << log;

  system.SaveText(QString::fromStdString(script + ".log"), QString::fromStdString(log));
  const std::optional<std::vector<CScheduledTaskView>> listed = access.GetScheduler();
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(access.TaskLogStatus("Packages Update", listed->front().last_run_time), "Completed");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
