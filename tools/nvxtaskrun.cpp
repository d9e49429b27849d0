// nvxtaskrun: the due-task runner. One line of the user's crontab starts it
// every minute for one installation:
//
//   nvxtaskrun --tasks FOLDER [--registry FILE] [--odbcsysini DIR] [--odbcini FILE]
//
// It starts every enabled task of FOLDER that is due since its last look,
// once (runs missed while nothing looked are not repeated; a task that is
// still running is left alone), waits for them and records each exit status
// as the task's last result. The program gets the words of the task's
// parameters as its arguments, without a shell. --registry, --odbcsysini
// and --odbcini set NORVEX_REGISTRY, ODBCSYSINI and ODBCINI for the tasks,
// so that they run on the installation the line names.
//
//   nvxtaskrun --tasks FOLDER --run NAME     starts task NAME now (Run Task),
//                                            waits for it and exits 1 when
//                                            it failed or could not start
//   --now "YYYY-MM-DD hh:mm:ss"              looks at that local time instead
//                                            of the clock (for tests)
//   nvxtaskrun --help                        describes all this on standard
//                                            output
//
// A damaged task record (doc/task_record_format.md) is skipped, the other
// tasks run, and the record is named in the runner's log nvxtaskrun.log
// beside the tasks folder and on standard error. The tasks folder, its
// lock, the records and that log belong to the installation's group, so
// that the runner of every account of the installation runs its tasks.
//
// Replication by retry: once a look has started its due tasks (or failed
// to read the tasks folder), and while the tasks run, it sends what the
// installation's replication notes say a replica still lacks
// (core/sharing/ReplicaLag.h, tools/ReplicaRetry.h), with the installation's
// settings (NORVEX_REGISTRY), so that a replica that was down catches up
// within a minute of its return even when no statement follows. With no
// note this is a look at the notes folder, no connection. A replica that
// still lags after the send is named, with the reason, in the runner's log
// and on standard error (items, the synchronization server's address and
// the system's reason; never a password). --run sends nothing itself: its
// task's statements send their own changes.
//
// Before it uses anything of the installation it judges the ways to its
// home, data folder and lock folder (CheckInstallationWays); a start it
// refuses so is said on standard error and in the runner's log where the
// way to that log is sound, else in the system log (LOG_USER, LOG_ERR,
// under the name nvxtaskrun), since the crontab line throws the output
// away.
//
// Task names are Windows-1252 text in the records; a NAME given in UTF-8
// (as a UTF-8 shell passes it) is read as UTF-8, any other as 1252; one
// holding a letter that 1252 lacks names no task, and the message shows it
// as typed. The messages on standard error show 1252 names in UTF-8.
//
// Exit status of a look: 0 when the look succeeded (whatever the tasks'
// results, and whether or not a replica still lags: the status speaks of
// the tasks; a lag is in the log), 1 when the tasks folder or a record
// could not be read or written, or a record was skipped as damaged, 2 for
// a wrong command line.
// With --run: 0 when the task ran and exited 0, 1 when it failed, could
// not start or is unknown, 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/GlobalDefs.h"
#include "core/connection/ProgramStart.h"
#include "core/connection/ShownLine.h"
#include "platform/CodePage.h"
#include "platform/LockFile.h"
#include "platform/SystemLog.h"
#include "platform/TaskScheduler.h"
#include "tools/ReplicaRetry.h"

namespace {

constexpr char kUsage[] =
    "usage: nvxtaskrun --tasks FOLDER [--run NAME] [--registry FILE] "
    "[--odbcsysini DIR] [--odbcini FILE] [--now \"YYYY-MM-DD hh:mm:ss\"]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "       nvxtaskrun --help\n"
      "\n"
      "Starts the scheduled tasks of one installation that are due. One line of\n"
      "the user's crontab starts it every minute (the console adds the line when\n"
      "it saves the first task):\n"
      "\n"
      "  * * * * * 'BIN/nvxtaskrun' --tasks 'HOME/Tasks' --registry 'SETTINGS'\n"
      "      --odbcsysini 'ODBCDIR' --odbcini 'ODBCDIR/odbc.ini' >/dev/null 2>&1\n"
      "      # nvxtaskrun HOME/Tasks\n"
      "\n"
      "(one line; the comment at its end marks it as the runner's line of that\n"
      "tasks folder).\n"
      "\n"
      "  --tasks FOLDER    the installation's tasks folder (HOME/Tasks): a record\n"
      "                    NAME.job per task (program, parameters, schedule, last\n"
      "                    run; NAME is the task's name with blanks as _), beside\n"
      "                    the task's script NAME and its log NAME.log\n"
      "  --run NAME        start the task NAME now, whether it is due or not,\n"
      "                    and wait for it (NAME in UTF-8 or Windows-1252)\n"
      "  --registry FILE   the settings file of the tasks (NORVEX_REGISTRY)\n"
      "  --odbcsysini DIR  the folder of odbcinst.ini for the tasks (ODBCSYSINI)\n"
      "  --odbcini FILE    the odbc.ini of the tasks (ODBCINI)\n"
      "  --now TIME        look at that local time, \"YYYY-MM-DD hh:mm:ss\",\n"
      "                    instead of the clock\n"
      "  --help            show this text\n"
      "\n"
      "Each enabled task that is due since the last look starts once, as the\n"
      "crontab's user, without a shell: its program (usually nvxExecute -c SCRIPT\n"
      "for statements, or -s SCRIPT for the VB scripts the console writes) with\n"
      "the words of its parameters. A task still running is left alone; runs\n"
      "missed while nothing looked are not made up. The runner waits for the\n"
      "tasks and records each exit status in the task's record. A damaged record\n"
      "is skipped and named on standard error and in nvxtaskrun.log beside the\n"
      "tasks folder.\n"
      "\n"
      "While the tasks run, the look sends what a replica of the installation\n"
      "still lacks (a replication that failed earlier); a replica that still lags\n"
      "is named on standard error and in nvxtaskrun.log.\n"
      "\n"
      "Exit status: 0 when the look succeeded, whatever the tasks' results and\n"
      "whether a replica lags; 1 when the tasks folder or a record could not be\n"
      "read or written, or a record was damaged; 2 for a wrong command line.\n"
      "With --run: 0 when the task ran and exited 0; 1 when it failed (its exit\n"
      "status is named on standard error), could not start or does not exist; 2\n"
      "for a wrong command line. --run sends nothing to replicas itself.\n",
      stdout);
  return 0;
}

bool ParseLocalTime(const std::string& text, std::time_t& out) {
  std::tm local{};
  char rest = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &rest) != 6)
    return false;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  out = std::mktime(&local);
  return out != std::time_t(-1);
}

// Text for standard error as ShownLine shows it (core/connection/ShownLine.h): task
// names are 1252 bytes, paths as given.
std::string Shown(const std::string& text) {
  const std::string shown = ShownLine(text);
  return IsValidUtf8(shown) ? shown : AnsiToUtf8(shown);
}

// Runs the task `name` (UTF-8, else 1252) now and waits for it: 0 when it
// exited 0, else 1 with the reason on standard error. Throws what the
// scheduler throws (no such task, a damaged record, one running already).
int RunOne(CTaskScheduler& scheduler, const std::string& name, std::time_t now) {
  const std::string task_name = IsValidUtf8(name) ? Utf8ToAnsi(name) : name;
  // A letter that 1252 lacks would become "?" and name another task, or
  // show as "?": no task can hold it, and the message shows it as typed.
  if (IsValidUtf8(name) && AnsiToUtf8(task_name) != name) {
    throw std::runtime_error("there is no task named \"" + name +
                             "\" (task names hold only characters of Windows-1252)");
  }
  const CStartedTask started = StartTask(scheduler, task_name, now);
  WaitForTasks(scheduler, {started});
  scheduler.Refresh();
  const CTaskRecord& record = scheduler.Item(started.name)->Record();
  const std::string shown = Shown(record.name);
  if (started.pid == 0) {
    std::fprintf(stderr, "nvxtaskrun: the task %s did not start: %s\n", shown.c_str(),
                 Shown(record.start_error).c_str());
    return 1;
  }
  if (record.last_result != 0) {
    std::fprintf(stderr, "nvxtaskrun: the task %s failed with exit status %d\n", shown.c_str(),
                 record.last_result);
    return 1;
  }
  return 0;
}

// A start refused before anything of the installation was used (the way
// to a folder of it): said on standard error, which the scheduler's line
// may throw away, and where an administrator looks for a scheduled run's
// failures: the runner's log where the way to it is sound, else the system
// log (platform/SystemLog.h). Returns the exit status, 1.
namespace fs = std::filesystem;

int RefusedStart(const CTaskSchedulerSettings& settings, const std::string& reason,
                 std::time_t now) {
  std::fprintf(stderr, "nvxtaskrun: %s\n", reason.c_str());
  const std::string line = "nvxtaskrun refused to start: " + reason;
  bool logged = false;
  try {
    const CTaskScheduler scheduler(settings);
    // A log beside a relative tasks folder of one level lies in the working
    // folder, whose way is judged as every other.
    const fs::path folder = fs::path(scheduler.RunnerLogPath()).parent_path();
    CheckInstallationWay(folder.empty() ? "." : folder.string(), "folder of the runner's log",
                         "");
    logged = AppendRunnerLog(scheduler, {line}, now);
  } catch (const std::exception&) {
    // Its way is refused too: the system log has it.
  }
  if (!logged) WriteSystemLog("nvxtaskrun", line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  CTaskSchedulerSettings settings;
  std::string run_name;
  std::time_t now = std::time(nullptr);
  if (argc == 2 && std::string(argv[1]) == "--help") return Help();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--tasks") {
      settings.tasks_folder = value;
    } else if (option == "--run") {
      run_name = value;
    } else if (option == "--registry") {
      ::setenv("NORVEX_REGISTRY", value.c_str(), 1);
    } else if (option == "--odbcsysini") {
      ::setenv("ODBCSYSINI", value.c_str(), 1);
    } else if (option == "--odbcini") {
      ::setenv("ODBCINI", value.c_str(), 1);
    } else if (option == "--now") {
      if (!ParseLocalTime(value, now)) return Usage();
    } else {
      return Usage();
    }
  }
  if (settings.tasks_folder.empty()) return Usage();
  settings.clock = [now] { return now; };
  // The zone is read here once; the look converts local times with
  // localtime_r, which does not read it again.
  ::tzset();
  try {
    // Before anything of the installation is used or made.
    CheckInstallationWays();
  } catch (const std::exception& refusal) {
    return RefusedStart(settings, Shown(refusal.what()), now);
  }
  try {
    CTaskScheduler scheduler(settings);
    if (!run_name.empty()) return RunOne(scheduler, run_name, now);
    CLookResult look;
    int status = 0;
    try {
      look = StartDueTasks(scheduler, now);
      for (const CDamagedTaskRecord& damaged : look.damaged)
        std::fprintf(stderr, "nvxtaskrun: skipped the task file %s, which is damaged: %s\n",
                     Shown(damaged.path).c_str(), Shown(damaged.reason).c_str());
      status = look.damaged.empty() ? 0 : 1;
    } catch (const std::exception& e) {
      // Replicas are sent to all the same: a builder may have the runner's
      // line for them alone, without a tasks folder.
      std::fprintf(stderr, "nvxtaskrun: %s\n", Shown(e.what()).c_str());
      status = 1;
    }
    if (const std::string lag = RetryReplication(); !lag.empty()) {
      AppendRunnerLog(scheduler, {ShownLine(lag)}, now);
      std::fprintf(stderr, "nvxtaskrun: %s\n", Shown(lag).c_str());
    }
    WaitForTasks(scheduler, look.started);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nvxtaskrun: %s\n", Shown(e.what()).c_str());
    return 1;
  }
}
