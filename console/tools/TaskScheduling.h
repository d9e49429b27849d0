#pragma once
// The console's road to the task scheduler of its installation and to the
// logs of task runs: the scheduler access (CTaskSchedulerAccess: the
// scheduler, the task commands' view of it, the log readers, the two script
// templates).
//
// Tasks live in the scheduler of the machine that runs the console
// (platform/TaskScheduler.h); the tasks of a remote server cannot be
// reached from this console, and GetScheduler says so in its box. Tasks run
// as the user whose crontab starts the runner, so no account is asked for.
// The log readers read a task's log (8-bit text, written by nvxExecute
// beside the script: tools/doc/execute_log_format.md) from that folder.
// Window thread only. The templates throw CConsoleError for a connection
// string that a script cannot hold (a line break, or a character that no
// login carries unaltered: LoginTextRefusal); the log readers never throw.
#include "console/shell/ConsoleContext.h"
#include "console/shell/ConsoleServices.h"
#include "console/shell/TaskInfo.h"
#include "platform/TaskScheduler.h"

#include <QDateTime>
#include <QString>
#include <memory>

namespace console {

// A scheduler time (seconds since 1970) as a date-time; 0 gives an invalid
// one, which the console reads as "never".
QDateTime SchedulerTime(std::time_t time);

// The programs a task and the crontab line name. By default the ones beside
// the console's own program and the crontab of the PATH.
struct CTaskPrograms {
  QString execute_program;  // nvxExecute
  QString runner_program;   // nvxtaskrun
  QString crontab_program = QStringLiteral("crontab");
  static CTaskPrograms BesideProgram(const QString& program_folder);
};

class CTaskSchedulerAccess : public ITaskSchedulerAccess {
 public:
  // Requires: context and ui outlive the access.
  CTaskSchedulerAccess(CConsoleContext& context, IConsoleUi& ui, CTaskPrograms programs);

  // The scheduler of the current server, refreshed; null when it cannot be
  // reached (a remote server, an unreadable tasks folder), after one box
  // that says why.
  std::shared_ptr<CTaskScheduler> OpenScheduler();
  // ITaskSchedulerAccess: the tasks for the item list.
  std::optional<std::vector<CScheduledTaskView>> GetScheduler() override;
  // ITaskSchedulerAccess: the scheduler for the task commands.
  std::shared_ptr<ITaskScheduler> GetTaskScheduler() override;
  QString TaskLogStatus(const QString& task_name, const QDateTime& last_run_time) override;
  QString TaskLogError(const QString& task_name) override;
  QString VBScriptTemplate();
  QString CommandScriptTemplate();
  // Tasks get no account here: always false.
  static bool IsWindowsNT() { return false; }
  const CTaskPrograms& Programs() const { return programs_; }
  CConsoleContext& Context() { return context_; }
  IConsoleUi& Ui() { return ui_; }

 private:
  std::optional<QStringList> LogLines(const QString& task_name, QString* text);

  CConsoleContext& context_;
  IConsoleUi& ui_;
  CTaskPrograms programs_;
};

}  // namespace console
