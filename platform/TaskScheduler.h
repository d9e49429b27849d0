// The task scheduler of an installation: one record file per task in the
// tasks folder (format: doc/task_record_format.md), next run times computed
// from the triggers by a pure function, and one line in the user's crontab
// that starts the due-task runner (nvxtaskrun) every minute. Cron only wakes
// the runner; the triggers are ours, because cron cannot say "every 3 days
// from a begin date" or "every 20 minutes for 2 hours".
//
// What callers may rely on:
// - Task names match ignoring letter case. A name that is empty, holds "/",
//   "\", "..", a double quote (it would cut the parameters that name the
//   script), a NUL or another control character, or whose script name
//   (blanks as "_") another task has, is refused before anything is
//   touched.
// - The tasks folder belongs to the installation as the lock folder does,
//   so that every account of the installation runs and writes tasks:
//   before anything is written in it, a folder that this account made
//   before is adopted with the data folder's group, setgid and
//   group-writable, and any other is checked as a shared folder
//   (PrepareSharedFolder); a missing one is an error (the installation's
//   set-up makes it). Its lock file, its records and the runner's
//   log are then mode 0660 with that group whatever the umask (so a record
//   holding a password is readable by the installation's group and no
//   one else); in a tasks folder that is not the installation's they stay
//   0600. A look gives this account's records, and every write gives the
//   lock file and the log, that group and mode when an older runner made
//   them 0600.
// - A record file is written whole under a temporary name and renamed over
//   the old one, so a reader sees the old record or the new one. Every
//   read-modify-write of a record runs under the tasks folder's lock file,
//   so the console and runners never lose each other's fields: Save keeps
//   the run fields the runner wrote, the runner keeps the settings the
//   console wrote.
// - A record file that is damaged, larger than kMaxTaskRecordBytes or
//   holds a trigger that the schedule dialog cannot make is skipped, not
//   trusted: Refresh lists it in DamagedRecords, the runner names it in its
//   log (RunnerLogPath) and starts the other tasks. A record is never read
//   whole before its size is checked.
// - Item returns the same object on every call until the next Refresh.
// - Times are local wall-clock times: a start that a clock change skips
//   runs at the first minute after the gap, a start in a doubled hour runs
//   once (at its first occurrence).
// - Failures throw std::runtime_error with a sentence that names the task
//   or the file; std::invalid_argument for a refused name or value.
// One thread per object; different processes may share the folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum TaskTriggerType { kTriggerDaily = 1, kTriggerWeekly = 2, kTriggerMonthly = 3 };
inline constexpr uint32_t kTaskDisabled = 4;

// One trigger. The begin date and the start time are local wall-clock
// values; a weekly trigger's weeks count from the week (Sunday to Saturday)
// of its begin date.
struct CTaskTrigger {
  int trigger_type = kTriggerDaily;
  int days_interval = 1;   // daily: every N days from the begin date
  int weeks_interval = 1;  // weekly: every N weeks
  int days_of_week = 0;    // weekly: Sunday 1, Monday 2, ... Saturday 64
  int day_of_month = 1;    // monthly: 1 to 31; months without it are skipped
  int months = 4095;       // monthly: bit 0 January
  int begin_year = 2000, begin_month = 1, begin_day = 1;
  int start_hour = 0, start_minute = 0;
  int minutes_duration = 0;  // after each start repeat every interval
  int minutes_interval = 0;  // minutes for duration minutes (end excluded)

  bool operator==(const CTaskTrigger&) const = default;
};

// A trigger's fault against the bounds of the schedule dialog (types 1 to
// 3; days and weeks intervals 1 to 32767; weekday bits 1 to 127 for a
// weekly trigger; month bits 1 to 4095 for a monthly one; day of month 1 to
// 31; a repetition of 1 to 1439 minutes for 1 to 1440 minutes, or none; a
// begin date from 1752 to 9999 and a start time of the day); empty when
// there is none.
std::string TriggerFault(const CTaskTrigger& trigger);

// Our wording of a trigger, for example "At 01:00 every 3 days, starting
// 2026-12-15".
std::string TriggerText(const CTaskTrigger& trigger);

// The first start of any trigger strictly after `after`; nothing when the
// task is disabled, has no trigger, or its triggers never fire again.
std::optional<std::time_t> NextRunTime(const std::vector<CTaskTrigger>& triggers,
                                       uint32_t flags, std::time_t after);

// The words of a task's parameters: cut at blanks outside double quotes,
// the quotes removed ("a b" c gives two words).
std::vector<std::string> SplitParameters(const std::string& parameters);

// The file-name form of a task name: every blank becomes "_".
std::string TaskScriptName(const std::string& task_name);

// Everything a task record file holds.
struct CTaskRecord {
  std::string name;
  std::string application;
  std::string parameters;
  std::string creator;
  uint32_t flags = 0;
  std::vector<CTaskTrigger> triggers;
  // Written by the runner.
  std::time_t last_run_time = 0;  // 0: never
  std::time_t last_look = 0;      // due runs are looked for after it
  int last_result = 0;            // exit status of the last run
  std::string start_error;        // why the last start failed; empty when it did not
  long running_pid = 0;           // the process of the running task; 0 none
};

// Where a scheduler finds its files and programs, and its clock. The
// crontab program has no default, so that nothing touches a crontab that
// its caller did not name (tests name a program of their own).
struct CTaskSchedulerSettings {
  std::string tasks_folder;      // ends with or without "/"
  std::string runner_program;    // nvxtaskrun, written into the crontab line
  std::string crontab_program;   // "crontab" for the user's real one
  // What the crontab line passes to the runner so that it runs on the same
  // installation: the settings file, ODBCSYSINI and ODBCINI (empty: left out).
  std::string registry_file, odbc_sys_ini, odbc_ini;
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };
};

// A record file that could not be used, and why.
struct CDamagedTaskRecord {
  std::string path;
  std::string reason;
};

// Larger record files are damaged: a record of a few triggers takes well
// under a kilobyte.
inline constexpr size_t kMaxTaskRecordBytes = 64 * 1024;

class CTaskScheduler;

// One task as the console holds it: settings are kept in the object until
// Save, which stores them (and keeps the run fields that a runner wrote).
class CScheduledTask {
 public:
  CScheduledTask(CTaskScheduler& scheduler, CTaskRecord record);

  const std::string& Name() const { return record_.name; }
  std::string ApplicationName() const { return record_.application; }
  void SetApplicationName(const std::string& value);
  std::string Parameters() const { return record_.parameters; }
  void SetParameters(const std::string& value);
  std::string Creator() const { return record_.creator; }
  void SetCreator(const std::string& value);
  uint32_t Flags() const { return record_.flags; }
  void SetFlags(uint32_t flags) { record_.flags = flags; }
  std::vector<CTaskTrigger>& Triggers() { return record_.triggers; }
  // The exit status of the last run; throws when the last start failed.
  int LastResult() const;
  std::time_t LastRunTime() const { return record_.last_run_time; }
  // 0 when the task never runs again.
  std::time_t NextRunTime() const;
  // The user whose crontab starts the runner: tasks run as that user.
  std::string AccountName() const;
  // Refused: a task runs as the user whose crontab starts it.
  void SetAccount(const std::string& user, const std::string& password);
  // Stores the settings; the first task saved adds the crontab line.
  void Save();
  // Starts the task now as the runner would, in the background.
  void Run();
  const CTaskRecord& Record() const { return record_; }

 private:
  CTaskScheduler& scheduler_;
  CTaskRecord record_;
};

class CTaskScheduler {
 public:
  explicit CTaskScheduler(CTaskSchedulerSettings settings);
  const CTaskSchedulerSettings& Settings() const { return settings_; }

  // Reads the task list again; the objects that Item gave are dropped.
  void Refresh();
  // The record files that the last Refresh skipped, in file-name order.
  const std::vector<CDamagedTaskRecord>& DamagedRecords() const { return damaged_; }
  // Creates and stores a task with no trigger (it never runs).
  std::shared_ptr<CScheduledTask> NewTask(const std::string& name);
  std::shared_ptr<CScheduledTask> Item(const std::string& name);
  void Delete(const std::string& name);
  // The tasks as of the last Refresh, in name order.
  std::vector<std::shared_ptr<CScheduledTask>> Tasks();

  // Record files: the file of a task, reading and writing one whole record.
  std::string RecordPath(const std::string& name) const;
  // Runs update on the stored record of `name` under the folder's lock and
  // stores the result; returns it. Throws when the task does not exist or
  // its record is damaged. Reads that one record only.
  CTaskRecord UpdateRecord(const std::string& name,
                           const std::function<void(CTaskRecord&)>& update);
  // Under the folder's lock: reads every record once, lets `look` change
  // any of them (it returns the names of those it changed), and stores the
  // changed ones. Damaged records are passed to `look` and left untouched.
  void LookAtAll(const std::function<std::vector<std::string>(
                     std::vector<CTaskRecord>&, const std::vector<CDamagedTaskRecord>&)>& look);
  // The runner's log, beside the tasks folder: one line per problem that a
  // look met (a damaged record, a replica that still lags).
  std::string RunnerLogPath() const;
  // The crontab line that wakes the runner, and whether it is installed;
  // EnsureCrontabLine adds it when missing. It throws when the crontab
  // program cannot be run or cannot list the crontab for another reason
  // than the user having none: a crontab that was not read is never
  // written.
  std::string CrontabLine() const;
  void EnsureCrontabLine();

 private:
  struct CFolderRecords {
    std::vector<CTaskRecord> records;  // in name order
    std::vector<CDamagedTaskRecord> damaged;
  };
  CFolderRecords ReadAll() const;
  // The stored record of `name`, found by its file name; nothing when there
  // is none. Throws when it is damaged.
  std::optional<CTaskRecord> ReadOne(const std::string& name) const;

  CTaskSchedulerSettings settings_;
  std::vector<CDamagedTaskRecord> damaged_;
  std::map<std::string, std::shared_ptr<CScheduledTask>> items_;  // by upper-case name
};

// Makes a file that the console wrote into the tasks folder `folder` (a
// task's script, which may hold a connection string with its password) the
// installation's as the records are: the folder is adopted or checked as
// above first, then the file, when it is this account's, gets the
// folder's group and mode 0660, or 0600 where the folder is not the
// installation's. A missing file is left and nothing is made; a failure
// throws std::runtime_error naming the file or the folder.
void ShareTaskFile(const std::string& folder, const std::string& path);

// Checks a task name; throws std::invalid_argument naming the fault.
void CheckTaskName(const std::string& name);
std::string SerializeTaskRecord(const CTaskRecord& record);
// Throws std::runtime_error for a damaged record.
CTaskRecord ParseTaskRecord(const std::string& text);

// The due-task runner's work for one look at `now`: every enabled task
// with a start after its last look and at or before now is started once
// (unless it still runs). The look is decided and recorded for every task
// under the folder's lock, from one reading of the folder, before any task
// starts, so that runners looking at the same time start a task once.
// Damaged records are skipped and written to the runner's log. Returns the
// started tasks' processes, whose exit WaitForTasks records.
struct CStartedTask {
  std::string name;
  long pid = 0;
};
struct CLookResult {
  std::vector<CStartedTask> started;
  std::vector<CDamagedTaskRecord> damaged;
};
CLookResult StartDueTasks(CTaskScheduler& scheduler, std::time_t now);
// Starts one task now (Run Task); a failed start is recorded and returned
// as a task with pid 0.
CStartedTask StartTask(CTaskScheduler& scheduler, const std::string& name, std::time_t now);
void WaitForTasks(CTaskScheduler& scheduler, const std::vector<CStartedTask>& started);
// Appends lines to the runner's log (RunnerLogPath), each as one line
// after the local time `now` ("YYYY-MM-DD hh:mm:ss "), line breaks in a
// line made blanks. A log that cannot be written is left: the look goes on.
// Returns whether every line was written.
bool AppendRunnerLog(const CTaskScheduler& scheduler, const std::vector<std::string>& lines,
                     std::time_t now);
