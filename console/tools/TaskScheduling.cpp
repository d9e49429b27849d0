/*
 * Connects the console to the local task scheduler and to the logs of task runs. OpenScheduler is
 * the one gate: it refuses a remote server, builds the scheduler's settings from the connection's
 * tasks folder, the configured programs and three environment variables, refreshes it, and on any
 * failure shows one box and returns null. GetScheduler flattens the scheduler's tasks and damaged
 * records into views for the list, while GetTaskScheduler wraps it in adapters for the task
 * commands. The two log readers share LogLines and never throw. The two script templates embed the
 * connection string and throw CConsoleError when it cannot be written.
 */
#include "console/tools/TaskScheduling.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/shell/ObjectModelError.h"
#include "core/connection/ConnectionRules.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>

namespace console {

namespace {

// Used both to join the lines of message text and to split log files into lines.
const QString kCrLf = QStringLiteral("\r\n");

// An unset variable gives an empty string, which reaches the settings as an empty path.
QString Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? QString::fromLocal8Bit(value) : QString();
}

}  // namespace

// For example, 86400 gives the moment one day after the epoch, shown in local time.
QDateTime SchedulerTime(std::time_t time) {
  return time == 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(qint64(time));
}

// --- CTaskSchedulerAccess ---

CTaskPrograms CTaskPrograms::BesideProgram(const QString& program_folder) {
  // crontab_program keeps its default, the crontab found on the PATH.
  CTaskPrograms programs;
  programs.execute_program = program_folder + QStringLiteral("/nvxExecute");
  programs.runner_program = program_folder + QStringLiteral("/nvxtaskrun");
  return programs;
}

CTaskSchedulerAccess::CTaskSchedulerAccess(CConsoleContext& context, IConsoleUi& ui,
                                           CTaskPrograms programs)
    : context_(context), ui_(ui), programs_(std::move(programs)) {}

std::shared_ptr<CTaskScheduler> CTaskSchedulerAccess::OpenScheduler() {
  // Declared outside the try so the catch can name the server. It stays empty if the failure comes
  // before Alias().
  QString alias;
  try {
    IConnection& connection = context_.Connection();
    const std::shared_ptr<IServer> server = connection.Server();
    alias = server->Alias();
    // The remote refusal is thrown into the same catch, so the user sees the usual box with the
    // refusal as its underlying error.
    if (!server->IsLocalMachine())
      throw CConsoleError(
          QStringLiteral("tasks of a remote server cannot be reached from this console"));
    CTaskSchedulerSettings settings;
    settings.tasks_folder = SchedulerText(connection.APISystem()->GetPath(patFullPathTasks));
    settings.runner_program = programs_.runner_program.toStdString();
    settings.crontab_program = programs_.crontab_program.toStdString();
    settings.registry_file = Env("NORVEX_REGISTRY").toStdString();
    settings.odbc_sys_ini = Env("ODBCSYSINI").toStdString();
    settings.odbc_ini = Env("ODBCINI").toStdString();
    auto scheduler = std::make_shared<CTaskScheduler>(settings);
    // Refresh runs inside the try, so a tasks folder that cannot be read also ends in the box and
    // a null result.
    scheduler->Refresh();
    return scheduler;
  } catch (...) {
    const QString name = QStringLiteral("the Norvex task scheduler");
    ui_.ShowMessage(
        QStringLiteral("Norvex could not connect to ") + name +
            QStringLiteral(" on the target computer: ") + alias + kCrLf + kCrLf +
            QStringLiteral("The Norvex task scheduler may not have been installed on this "
                           "computer or there is no network access to this computer.") +
            kCrLf + kCrLf + QStringLiteral("Please read the topic \"Installing ") + name +
            QStringLiteral("\" in Norvex Help for information on how to install ") + name +
            QStringLiteral(".") + kCrLf + kCrLf + QStringLiteral("UNDERLYING ERROR: ") + kCrLf +
            ErrorDescription(std::current_exception()),
        MessageButtons::Ok, MessageIcon::Critical, QStringLiteral("Norvex Task Scheduler"));
    return nullptr;
  }
}

// nullopt means the scheduler could not be opened and its box was already shown. An empty vector
// means no tasks.
std::optional<std::vector<CScheduledTaskView>> CTaskSchedulerAccess::GetScheduler() {
  const std::shared_ptr<CTaskScheduler> scheduler = OpenScheduler();
  if (!scheduler) return std::nullopt;
  std::vector<CScheduledTaskView> views;
  for (const std::shared_ptr<CScheduledTask>& task : scheduler->Tasks()) {
    CScheduledTaskView view;
    view.name = ConsoleText(task->Name());
    view.creator = ConsoleText(task->Creator());
    view.flags = int(task->Flags());
    // The last result counts as readable when the task's record holds no start error.
    view.last_result_readable = task->Record().start_error.empty();
    view.last_run_time = SchedulerTime(task->LastRunTime());
    view.next_run_time = SchedulerTime(task->NextRunTime());
    views.push_back(view);
  }
  // Damaged records come after the good tasks. They carry only the file name, for example
  // "abc.job" from "/x/tasks/abc.job", and a reason; their other fields keep their defaults.
  for (const CDamagedTaskRecord& damaged : scheduler->DamagedRecords()) {
    CScheduledTaskView view;
    view.name = ConsoleText(std::filesystem::path(damaged.path).filename().string());
    view.damage = ConsoleText(damaged.reason);
    views.push_back(view);
  }
  return views;
}

namespace {

// The task commands' view of one platform task and of the scheduler.
class CTaskCommandsTask : public IScheduledTask {
 public:
  // Each call is forwarded to the scheduler's task, with flags converted between int and uint32_t.
  explicit CTaskCommandsTask(std::shared_ptr<CScheduledTask> task) : task_(std::move(task)) {}
  int Flags() override { return int(task_->Flags()); }
  void SetFlags(int flags) override { task_->SetFlags(uint32_t(flags)); }
  void Save() override { task_->Save(); }
  void Run() override { task_->Run(); }

 private:
  std::shared_ptr<CScheduledTask> task_;
};

class CTaskCommandsScheduler : public ITaskScheduler {
 public:
  explicit CTaskCommandsScheduler(std::shared_ptr<CTaskScheduler> scheduler)
      : scheduler_(std::move(scheduler)) {}
  // Repeated lookups of the same task return the same adapter object, from the views_ cache.
  std::shared_ptr<IScheduledTask> Item(const QString& name) override {
    const std::shared_ptr<CScheduledTask> task = scheduler_->Item(SchedulerText(name));
    std::shared_ptr<IScheduledTask>& view = views_[task.get()];
    if (!view) view = std::make_shared<CTaskCommandsTask>(task);
    return view;
  }
  void Delete(const QString& name) override { scheduler_->Delete(SchedulerText(name)); }

 private:
  std::shared_ptr<CTaskScheduler> scheduler_;
  // The keys are raw task addresses. Each cached adapter holds its task's shared_ptr, so a task
  // outlives its entry and its address cannot be reused by another task.
  std::map<const CScheduledTask*, std::shared_ptr<IScheduledTask>> views_;
};

}  // namespace

// Each call opens and refreshes the scheduler afresh, so the commands see the current tasks.
std::shared_ptr<ITaskScheduler> CTaskSchedulerAccess::GetTaskScheduler() {
  std::shared_ptr<CTaskScheduler> scheduler = OpenScheduler();
  if (!scheduler) return nullptr;
  return std::make_shared<CTaskCommandsScheduler>(std::move(scheduler));
}

// The runner's log is 8-bit text (tools/doc/execute_log_format.md), which
// the system object's LoadText, a reader of its own UTF-16 files, cannot
// read; tasks and their logs live on this machine, so the file is read here,
// under the name that the script runner gives it: the script's path, which
// the system object and the task's parameters spell in the scheduler's code
// page, and ".log".
std::optional<QStringList> CTaskSchedulerAccess::LogLines(const QString& task_name,
                                                          QString* text) {
  // Binary mode keeps the bytes unchanged, so the CRLF pairs survive for the split at the end.
  try {
    std::ifstream log(SchedulerText(TaskScriptPath(*context_.Connection().APISystem(), task_name) +
                                    QStringLiteral(".log")),
                      std::ios::binary);
    // A log that is missing or cannot be opened gives nullopt, which the callers read as "not
    // started" or "no information".
    if (!log) return std::nullopt;
    std::ostringstream bytes;
    bytes << log.rdbuf();
    // A read failure after opening also gives nullopt, rather than a partial text.
    if (log.bad()) return std::nullopt;
    *text = ConsoleText(bytes.str());
  } catch (...) {
    // Any exception, from the script path lookup or from the conversion, becomes nullopt, so the
    // log readers never throw.
    return std::nullopt;
  }
  // An empty file gives an empty list, not one empty line. "A\r\nB\r\n" gives "A", "B" and a
  // trailing empty item.
  return text->isEmpty() ? QStringList() : text->split(kCrLf);
}

QString CTaskSchedulerAccess::TaskLogStatus(const QString& task_name,
                                            const QDateTime& last_run_time) {
  QString text;
  const std::optional<QStringList> lines = LogLines(task_name, &text);
  if (!lines) return QStringLiteral("Task Not Started");
  // A log with fewer than two lines has no status line.
  if (lines->size() < 2) return QStringLiteral("Unknown");
  const QDateTime run = QDateTime::fromString((*lines)[0], QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  // A log whose time cannot be parsed, or that started before the task's last run time, belongs to
  // no current run. A last run time that is invalid, as from a time of 0, skips that comparison.
  if (!run.isValid() || (last_run_time.isValid() && run < last_run_time))
    return QStringLiteral("Task Not Started");
  return ProperCase((*lines)[1]);
}

QString CTaskSchedulerAccess::TaskLogError(const QString& task_name) {
  QString text;
  const std::optional<QStringList> lines = LogLines(task_name, &text);
  if (!lines) return QStringLiteral("No error information available.");
  if (lines->size() < 2)
    return QStringLiteral("Cannot get error message because of unknown log format");
  // The status is compared without regard to case, and the whole log text follows the heading.
  if ((*lines)[1].toUpper() == QStringLiteral("ERROR"))
    return QStringLiteral(
               "The following error occured while executing the scheduled Norvex "
               "script/commands") +
           kCrLf + kCrLf + text;
  return QStringLiteral("No error information available.");
}

namespace {

// The connection's string for a task's script: one holding a character
// that no login can carry unaltered (LoginTextRefusal) is refused here,
// before a script that could only fail is written.
QString ScriptConnection(IConnection& connection) {
  // LoginTextRefusal returns a message when the string holds a character that a login cannot
  // carry. That message is thrown as the error.
  const QString text = connection.ConnectionString();
  if (const auto refused = LoginTextRefusal(text.toStdU16String(),
                                            LoginValue::kConnectionString, "a task's script")) {
    throw CConsoleError(QString::fromStdU16String(*refused));
  }
  return text;
}

}  // namespace

// Line breaks are refused because a string literal in the script cannot span lines. Each double
// quote is doubled to escape it, so a"b is written as a""b.
QString CTaskSchedulerAccess::VBScriptTemplate() {
  QString connection = ScriptConnection(context_.Connection());
  if (connection.contains(u'\r') || connection.contains(u'\n'))
    throw CConsoleError(
        QStringLiteral("The connection string holds a line break and cannot be written into a "
                       "script"));
  connection.replace(u'"', QStringLiteral("\"\""));
  return QStringLiteral("Sub Main") + kCrLf + kCrLf +
         QStringLiteral("  Set objCmd = CreateObject(\"Sarnic.db\")") + kCrLf + kCrLf +
         QStringLiteral("  objCmd.SetDBConnectionString(\"") + connection +
         QStringLiteral("\")") + kCrLf + kCrLf + QStringLiteral("End Sub");
}

// This script form has no escape for a double quote, so a string holding one is refused outright
// instead of being doubled.
QString CTaskSchedulerAccess::CommandScriptTemplate() {
  const QString connection = ScriptConnection(context_.Connection());
  if (connection.contains(u'\r') || connection.contains(u'\n') || connection.contains(u'"'))
    throw CConsoleError(
        QStringLiteral("The connection string holds a line break or a double quote and cannot "
                       "be written into a command script"));
  return QStringLiteral("SET CONNECTIONSTRING \"") + connection + QStringLiteral("\";") + kCrLf;
}

}  // namespace console
