// nvxtaskrun on its own clock: due tasks start once, a running task is left
// alone, exit statuses and failed starts are recorded, parameters reach the
// program as words; and end to end, a scheduled update runs under nvxExecute.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/TaskScheduler.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

pid_t StartRunner(const std::string& tasks, const std::string& now,
                  const std::string& working_folder = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(126);
    std::string program = NVX_TASKRUN, t = "--tasks", folder = tasks, n = "--now", at = now;
    char* argv[] = {program.data(), t.data(), folder.data(), n.data(), at.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  return child;
}

// The runner's exit status; -1 when it had not ended after a minute (it is
// killed then, so that a looping runner fails the test instead of hanging it).
int Wait(pid_t child) {
  int status = 0;
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == 6000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunRunner(const std::string& tasks, const std::string& now) {
  return Wait(StartRunner(tasks, now));
}

std::time_t At(const char* text) {
  std::tm local{};
  ::strptime(text, "%Y-%m-%d %H:%M:%S", &local);
  local.tm_isdst = -1;
  return ::mktime(&local);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TaskRunTest : public testing::Test {
 protected:
  void SetUp() override {
    tasks_ = demo_.Root() + "/my tasks";
    std::filesystem::create_directory(tasks_);
    std::ofstream(demo_.Root() + "/crontab") << "#!/bin/sh\ncat >/dev/null; exit 0\n";
    ::chmod((demo_.Root() + "/crontab").c_str(), 0700);
  }

  // A task saved at `saved` that runs `body` (a shell script file whose
  // path holds a blank) every minute from 10:00 on 2026-12-15.
  std::shared_ptr<CScheduledTask> Schedule(const std::string& name, const std::string& body,
                                           const char* saved = "2026-12-15 09:59:00") {
    const std::string script = tasks_ + "/" + name + ".sh";
    std::ofstream(script) << body;
    CTaskSchedulerSettings settings;
    settings.tasks_folder = tasks_;
    settings.runner_program = NVX_TASKRUN;
    settings.crontab_program = demo_.Root() + "/crontab";
    const std::time_t at = At(saved);
    settings.clock = [at] { return at; };
    scheduler_ = std::make_unique<CTaskScheduler>(settings);
    auto task = scheduler_->NewTask(name);
    task->SetApplicationName("/bin/sh");
    task->SetParameters("\"" + script + "\" \"two words\" " + demo_.Root() + "/" + name + ".out");
    CTaskTrigger trigger;
    trigger.begin_year = 2026, trigger.begin_month = 12, trigger.begin_day = 15;
    trigger.start_hour = 10;
    trigger.minutes_interval = 1;
    trigger.minutes_duration = 1440;
    task->Triggers().push_back(trigger);
    task->Save();
    return task;
  }

  CTaskRecord Record(const std::string& name) {
    scheduler_->Refresh();
    return scheduler_->Item(name)->Record();
  }

  nvx_test::DemoFolder demo_;
  std::string tasks_;
  std::unique_ptr<CTaskScheduler> scheduler_;
};

// --help describes the runner on standard output and ends well; a wrong
// command line gets the usage line on standard error.
TEST(TaskRunHelpTest, HelpDescribesTheRunnerAndItsCrontabLine) {
  const nvx_test::ProgramRun help = nvx_test::RunProgram(NVX_TASKRUN, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: nvxtaskrun --tasks FOLDER", 0), 0u) << help.out;
  for (const char* part : {"* * * * * 'BIN/nvxtaskrun' --tasks 'HOME/Tasks'", "--run NAME",
                           "--registry FILE", "--odbcsysini DIR", "--odbcini FILE", "--now TIME",
                           "nvxExecute -c SCRIPT", "-s SCRIPT", "Exit status: 0"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const nvx_test::ProgramRun wrong = nvx_test::RunProgram(NVX_TASKRUN, {"--helps"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err.rfind("usage: nvxtaskrun", 0), 0u) << wrong.err;
}

TEST_F(TaskRunTest, DueTaskStartsOnceWithItsWordsAndExitStatus) {
  Schedule("Echo", "echo \"[$1]\" >> \"$2\"\nexit 3\n");
  const std::string out = demo_.Root() + "/Echo.out";
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 09:59:30"), 0);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:10"), 0);
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:50"), 0);  // a second look in that minute
  EXPECT_EQ(ReadAll(out), "[two words]\n");
  CTaskRecord record = Record("Echo");
  EXPECT_EQ(record.last_result, 3);
  EXPECT_EQ(record.last_run_time, At("2026-12-15 10:00:10"));
  EXPECT_EQ(record.running_pid, 0);
  // Missed runs are not repeated: one start after an hour without a look.
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 11:00:05"), 0);
  EXPECT_EQ(ReadAll(out), "[two words]\n[two words]\n");
}

// Run Task: the runner starts the task at once, in the background.
TEST_F(TaskRunTest, RunStartsTheTaskNow) {
  auto task = Schedule("Now", "echo now >> \"$2\"\n");
  task->SetFlags(kTaskDisabled);
  task->Save();
  task->Run();
  const std::string out = demo_.Root() + "/Now.out";
  for (int i = 0; i < 500 && ReadAll(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadAll(out), "now\n");
}

// --run waits for the task and ends as it ended: a failed task, one that
// cannot start and an unknown name exit 1 with the reason. A name beyond
// ASCII is found typed in UTF-8 (a UTF-8 shell) or in 1252, in any case.
TEST_F(TaskRunTest, RunFindsNamesOfAnyLettersAndEndsAsTheTaskDid) {
  const std::string name = "\xC4PFEL2 Update";  // Windows-1252, as records hold it
  const std::string script = tasks_ + "/" + name + ".sh";
  Schedule(name, "exit 3\n");
  const auto run = [&](const std::string& typed) {
    return nvx_test::RunProgram(NVX_TASKRUN, {"--tasks", tasks_, "--run", typed, "--now",
                                              "2026-12-15 10:00:10"});
  };
  nvx_test::ProgramRun failed = run("ÄPFEL2 Update");
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(failed.err, "nvxtaskrun: the task ÄPFEL2 Update failed with exit status 3\n");
  EXPECT_EQ(Record(name).last_result, 3);

  std::ofstream(script) << "exit 0\n";
  for (const std::string& typed : {std::string("äpfel2 update"), std::string("\xE4pfel2 UPDATE")}) {
    const nvx_test::ProgramRun completed = run(typed);
    EXPECT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(completed.err, "");
  }
  EXPECT_EQ(Record(name).last_result, 0);

  // An unknown name is shown as typed, letters beyond 1252 included.
  const std::pair<std::string, std::string> unknown_names[] = {
      {"Birne Update", "nvxtaskrun: there is no task named \"Birne Update\"\n"},
      {"Обновление статей",
       "nvxtaskrun: there is no task named \"Обновление статей\" (task names hold only "
       "characters of Windows-1252)\n"},
  };
  for (const auto& [typed, message] : unknown_names) {
    const nvx_test::ProgramRun unknown = run(typed);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, message);
  }

  auto task = scheduler_->Item(name);
  task->SetApplicationName(demo_.Root() + "/no such program");
  task->Save();
  const nvx_test::ProgramRun unstarted = run("ÄPFEL2 Update");
  EXPECT_EQ(unstarted.status, 1);
  EXPECT_EQ(unstarted.err.rfind("nvxtaskrun: the task ÄPFEL2 Update did not start: cannot run ", 0),
            0u)
      << unstarted.err;
}

TEST_F(TaskRunTest, FailedStartMakesLastResultFail) {
  auto task = Schedule("Broken", "exit 0\n");
  task->SetApplicationName(demo_.Root() + "/no such program");
  task->Save();
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:10"), 0);
  scheduler_->Refresh();
  EXPECT_THROW(scheduler_->Item("broken")->LastResult(), std::runtime_error);
}

TEST_F(TaskRunTest, RunningTaskIsLeftAlone) {
  const std::string started = demo_.Root() + "/Slow.out";
  Schedule("Slow", "echo run >> \"$2\"\nsleep 2\n");
  const pid_t first = StartRunner(tasks_, "2026-12-15 10:00:10");
  for (int i = 0; i < 200 && Record("Slow").running_pid == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(Record("Slow").running_pid, 0);
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:01:10"), 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(ReadAll(started), "run\n");
  EXPECT_EQ(Record("Slow").running_pid, 0);
}

// A scheduled update of the demo's findex runs under nvxExecute -c: the
// task's parameters name the script in a folder with a blank.
TEST_F(TaskRunTest, ScheduledUpdateCompletes) {
  PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
  nvx_test::LoadSamplePackages();
  auto task = Schedule("Packages Update", "");
  const std::string script = tasks_ + "/Packages_Update";
  std::ofstream(script, std::ios::binary)
      << "SET CONNECTIONSTRING \"" << DemoConnectionString() << "\";\r\n"
      << "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\r\n"
      << "UPDATE FINDEX PACKAGES\r\n";
  task->SetApplicationName(NVX_EXECUTE);
  task->SetParameters("-c \"" + script + "\"");
  task->Save();
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:10"), 0);
  const std::string log = ReadAll(script + ".log");
  EXPECT_NE(log.find("\r\nCOMPLETED\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("3: UPDATE FINDEX PACKAGES\r\n3: COMPLETED"), std::string::npos) << log;
  EXPECT_EQ(Record("Packages Update").last_result, 0);
}

// A start refused for the installation's way is written in the runner's
// log only where the way to that log is sound: beside a relative tasks
// folder, in the working folder, which is judged as every other (here it
// is one that every account writes, so the system log has the refusal).
TEST_F(TaskRunTest, ARefusedStartIsNotLoggedInAWorkingFolderThatEveryAccountWrites) {
  const std::string open = demo_.Root() + "/open";
  std::filesystem::create_directories(open + "/Tasks");
  ::chmod(open.c_str(), 0777);
  const std::string settings = demo_.Root() + "/registry.conf";
  std::ofstream(settings) << "home=" << open << "/home\n";
  ::setenv("NORVEX_REGISTRY", settings.c_str(), 1);
  EXPECT_EQ(Wait(StartRunner("Tasks", "2026-12-15 10:00:10", open)), 1);
  EXPECT_FALSE(std::filesystem::exists(open + "/nvxtaskrun.log"));
}

// A task whose script cannot be read fails its run, and its log shows
// that run rather than the earlier one that completed.
TEST_F(TaskRunTest, AScriptThatCannotBeReadFailsTheRunInItsLog) {
  auto task = Schedule("Gone", "");
  const std::string script = tasks_ + "/Gone";
  std::ofstream(script + ".log", std::ios::binary) << "2026-12-14 10:00:00\r\nCOMPLETED\r\n";
  task->SetApplicationName(NVX_EXECUTE);
  task->SetParameters("-c \"" + script + "\"");
  task->Save();
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:10"), 0);
  const std::string log = ReadAll(script + ".log");
  EXPECT_NE(log.find("\r\nERROR\r\n0: ERROR cannot read the script " + script +
                     ": No such file or directory\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Record("Gone").last_result, 1);
}

// A task's statements carrying passwords in the shapes that once cut
// wrongly (a quote inside a braced password, a bracket inside a search's
// SQL literal, a quote left open in a condition) run under nvxExecute -c;
// no file that the run leaves (the task's log, the runner's log) shows a
// password.
TEST_F(TaskRunTest, TaskLogsShowNoPassword) {
  auto task = Schedule("Quotes", "");
  const std::string script = tasks_ + "/Quotes";
  std::ofstream(script, std::ios::binary)
      << "SET CONNECTIONSTRING DSN=NOSUCHDSN;PWD={ab\"s3cret1};CONNECT NOSUCHDSN sa "
         "\"Quo;s3cret2\"\r\n"
      << "SELECT ID FROM T WHERE [T = 'vim'] AND NAME <> 'a[b'; CONNECT NOSUCHDSN sa s3cret3\r\n"
      << "SELECT ID FROM T WHERE [T = 'x] ; CONNECT NOSUCHDSN sa s3cret4\r\n";
  task->SetApplicationName(NVX_EXECUTE);
  task->SetParameters("-c \"" + script + "\"");
  task->Save();
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:10"), 0);
  const std::string log = ReadAll(script + ".log");
  EXPECT_NE(log.find("\r\n3: CONNECT NOSUCHDSN sa ***\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\n5: CONNECT NOSUCHDSN sa ***\r\n"), std::string::npos) << log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(demo_.Root())) {
    if (!entry.is_regular_file() || entry.path() == script) continue;
    EXPECT_EQ(ReadAll(entry.path().string()).find("s3cret"), std::string::npos) << entry.path();
  }
}

// A damaged record, a 200 MB one and one whose weeks interval is beyond any
// reach are skipped and named in the runner's log; the good task runs.
TEST_F(TaskRunTest, DamagedRecordsAreSkippedAndReported) {
  Schedule("Echo", "echo \"[$1]\" >> \"$2\"\n");
  std::ofstream(tasks_ + "/Broken.job") << "NorvexTask 1\nName=Broken\nFlags=x\n";
  {
    std::ofstream(tasks_ + "/Huge.job") << "NorvexTask 1\nName=Huge\n";
  }
  std::filesystem::resize_file(tasks_ + "/Huge.job", 200u << 20);
  std::ofstream(tasks_ + "/Forever.job")
      << "NorvexTask 1\nName=Forever\nApplication=/bin/true\n"
         "Trigger=2 1 2147483647 8 1 4095 2026 12 15 10 0 0 0\nLastLook=0\n";
  EXPECT_EQ(RunRunner(tasks_, "2026-12-15 10:00:10"), 1);
  EXPECT_EQ(ReadAll(demo_.Root() + "/Echo.out"), "[two words]\n");
  const std::string log = ReadAll(demo_.Root() + "/nvxtaskrun.log");
  for (const char* file : {"/Broken.job", "/Huge.job", "/Forever.job"})
    EXPECT_NE(log.find(tasks_ + file), std::string::npos) << file << " not in " << log;
  EXPECT_NE(log.find("larger than 65536 bytes"), std::string::npos) << log;
}

// Runners started together in one minute start a due task once: the look
// is recorded under the folder's lock before the task is started.
TEST_F(TaskRunTest, RunnersInOneMinuteStartATaskOnce) {
  Schedule("Once", "echo \"$1\" >> \"$2\"\n");
  const char* const minutes[] = {"2026-12-15 10:00:10", "2026-12-15 10:01:10",
                                 "2026-12-15 10:02:10", "2026-12-15 10:03:10",
                                 "2026-12-15 10:04:10"};
  std::string expected;
  for (const char* now : minutes) {
    std::vector<pid_t> runners;
    for (int runner = 0; runner < 3; ++runner) runners.push_back(StartRunner(tasks_, now));
    for (pid_t runner : runners) EXPECT_EQ(Wait(runner), 0) << now;
    expected += "two words\n";
    EXPECT_EQ(ReadAll(demo_.Root() + "/Once.out"), expected) << now;
  }
}

// Two accounts of one installation (each with a group of its own and the
// installation's), under umasks 022 and 077, run the task runner in turn on
// a tasks folder that the first account used before the installation was
// shared: the folder 0755, its lock, records and the runner's log 0600. The
// runner made the lock, the records and its log 0600 again, and every run
// of the other account exited 1 with "cannot lock the tasks folder ...:
// Permission denied". Now the first account's run makes the folder, the
// lock, its records and the log the installation's, and each account runs
// the tasks, reads the other's records and writes the log.
TEST_F(TaskRunTest, EveryAccountOfTheInstallationRunsTasks) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the runner as two accounts";
  }
  constexpr gid_t kInstallation = 4280;
  constexpr uid_t kFirst = 4281;
  constexpr uid_t kSecond = 4282;
  namespace fs = std::filesystem;
  ASSERT_EQ(::chmod(demo_.Root().c_str(), 0755), 0);
  const std::string root = demo_.Root() + "/installation/";
  const std::string home = root + "home/";
  const std::string tasks = home + "Tasks";
  const std::string registry = root + "registry.conf";
  const auto make = [](const std::string& path, uid_t owner, gid_t group, mode_t mode,
                       const char* text = nullptr) {
    if (text != nullptr) {
      std::ofstream(path) << text;
    } else {
      fs::create_directories(path);
    }
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const auto status_of = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return std::make_pair(status.st_mode & 07777, status.st_gid);
  };
  const auto run_as = [&](uid_t account, const char* umask, std::vector<std::string> words) {
    const std::string id = std::to_string(account);
    std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id,
                                     "--groups=" + std::to_string(kInstallation), "/bin/sh", "-c",
                                     std::string("umask ") + umask + "; exec \"$0\" \"$@\"",
                                     NVX_TASKRUN, "--tasks", tasks, "--registry", registry};
    args.insert(args.end(), words.begin(), words.end());
    return nvx_test::RunProgram("/usr/bin/setpriv", args);
  };
  for (const char* umask : {"022", "077"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    fs::remove_all(root);
    make(root, 0, 0, 0755);
    make(root + "data", kFirst, kInstallation, 02770);
    make(registry, 0, 0, 0644, ("home=" + home + "\npath=" + root + "data/\n").c_str());
    make(home, kFirst, kInstallation, 0750);
    // As the first account left it before the installation was shared.
    make(tasks, kFirst, kFirst, 0755);
    make(tasks + "/.lock", kFirst, kFirst, 0600, "");
    make(home + "nvxtaskrun.log", kFirst, kFirst, 0600, "");
    make(tasks + "/Echo.job", kFirst, kFirst, 0600,
         "NorvexTask 1\nName=Echo\nApplication=/bin/sh\nParameters=-c \"exit 0\"\nFlags=0\n"
         "Trigger=1 1 1 0 1 0 2026 12 15 10 0 1440 1\nLastLook=0\n");
    make(tasks + "/Other.job", kFirst, kFirst, 0600,
         "NorvexTask 1\nName=Other\nApplication=/bin/true\nFlags=4\n");
    make(tasks + "/Broken.job", kFirst, kFirst, 0644, "NorvexTask 1\nName=Broken\nFlags=x\n");

    const std::vector<std::string> run_now = {"--run", "Echo", "--now", "2026-12-15 09:59:00"};
    for (const uid_t account : {kFirst, kSecond, kFirst}) {
      const nvx_test::ProgramRun run = run_as(account, umask, run_now);
      EXPECT_EQ(run.status, 0) << account << ": " << run.err;
    }
    // A look of each: the due task runs; the damaged record is named, by
    // both, in the one log, and is all that either says.
    for (const auto& [account, now] : {std::pair{kFirst, "2026-12-15 10:00:10"},
                                       std::pair{kSecond, "2026-12-15 10:01:10"}}) {
      const nvx_test::ProgramRun look = run_as(account, umask, {"--now", now});
      EXPECT_EQ(look.status, 1) << account;
      EXPECT_EQ(look.err, "nvxtaskrun: skipped the task file " + tasks +
                              "/Broken.job, which is damaged: the value of Flags is no number: "
                              "x\n")
          << account;
    }
    const std::string log = ReadAll(home + "nvxtaskrun.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(status_of(tasks), std::make_pair(02770u, kInstallation));
    for (const char* file : {"/.lock", "/Echo.job", "/Other.job", "/../nvxtaskrun.log"}) {
      EXPECT_EQ(status_of(tasks + file), std::make_pair(0660u, kInstallation)) << file;
    }
    const CTaskRecord echo = ParseTaskRecord(ReadAll(tasks + "/Echo.job"));
    EXPECT_EQ(echo.last_run_time, At("2026-12-15 10:01:10"));
    EXPECT_EQ(echo.last_result, 0);
  }
}

}  // namespace
