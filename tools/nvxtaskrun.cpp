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
//   nvxtaskrun --tasks FOLDER --run NAME     starts task NAME now (Run Task)
//   --now "YYYY-MM-DD hh:mm:ss"              looks at that local time instead
//                                            of the clock (for tests)
//   nvxtaskrun --help                        describes all this on standard
//                                            output
//
// A damaged task record (doc/task_record_format.md) is skipped, the other
// tasks run, and the record is named in the runner's log nvxtaskrun.log
// beside the tasks folder and on standard error.
//
// Exit status: 0 when the look succeeded (whatever the tasks' results),
// 1 when the tasks folder or a record could not be read or written, or a
// record was skipped as damaged, 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "platform/TaskScheduler.h"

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
      "  --run NAME        start the task NAME now, whether it is due or not\n"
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
      "Exit status: 0 when the look succeeded, whatever the tasks' results; 1 when\n"
      "the tasks folder or a record could not be read or written, or a record\n"
      "was damaged; 2 for a wrong command line.\n",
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

}  // namespace

int main(int argc, char** argv) {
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
    CTaskScheduler scheduler(settings);
    CLookResult look;
    if (run_name.empty())
      look = StartDueTasks(scheduler, now);
    else
      look.started.push_back(StartTask(scheduler, run_name, now));
    for (const CDamagedTaskRecord& damaged : look.damaged)
      std::fprintf(stderr, "nvxtaskrun: skipped the task file %s, which is damaged: %s\n",
                   damaged.path.c_str(), damaged.reason.c_str());
    WaitForTasks(scheduler, look.started);
    return look.damaged.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nvxtaskrun: %s\n", e.what());
    return 1;
  }
}
