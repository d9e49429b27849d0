#pragma once
// What the console asks of its surroundings, injected so that the logic and
// the widgets run the same under tests: message boxes, file dialogs, help,
// starting programs, the task scheduler and the console's settings.
// The program passes the Qt implementations (QtConsoleServices.h); tests
// pass recording ones. All are used on the window thread only; the caller
// owns the implementations, which must outlive the windows that use them.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace console {

enum class MessageButtons { Ok, YesNo, YesNoCancel, RetryCancel, OkCancel };
enum class MessageIcon { None, Critical, Exclamation, Information, Question };
enum class MessageAnswer { Ok, Yes, No, Cancel, Retry };

// The console's own title, carried by the common error trap's box.
inline const QString kProgramTitle = QStringLiteral("Tolvaren");
// The title of the boxes that the console words itself.
inline const QString kMessageTitle = QStringLiteral("Norvex");

class IConsoleUi {
 public:
  virtual ~IConsoleUi() = default;
  // A modal message box; returns the button chosen.
  virtual MessageAnswer ShowMessage(const QString& text, MessageButtons buttons,
                                    MessageIcon icon, const QString& title) = 0;
  // The common open and save dialogs, preset to `file_name` when given;
  // empty text when cancelled.
  virtual QString GetOpenFileName(const QString& caption, const QString& filter,
                                  const QString& file_name = {}) = 0;
  virtual QString GetSaveFileName(const QString& caption, const QString& filter,
                                  const QString& file_name = {}) = 0;
  // Opens the help at a numeric context id.
  virtual void ShowHelp(int context_id) = 0;
  // Starts a program with an argument vector (no shell); false when it
  // could not be started.
  virtual bool StartProcess(const QString& program, const QStringList& arguments) = 0;
};

// One task of the task scheduler as the item list shows it.
struct CScheduledTaskView {
  QString name;
  QString creator;             // the mark "source;type;item"
  int flags = 0;               // bit 4: disabled
  bool last_result_readable = true;
  QDateTime last_run_time;
  QDateTime next_run_time;
  // Set for a record file that could not be read (name: the file's name):
  // why it is damaged. Such a task is listed but never run.
  QString damage;
};

inline constexpr int kTaskFlagDisabled = 4;

// One task of the scheduler as the task commands change it: settings stay
// in the object until Save stores them.
class IScheduledTask {
 public:
  virtual ~IScheduledTask() = default;
  virtual int Flags() = 0;
  virtual void SetFlags(int flags) = 0;
  virtual void Save() = 0;
  // Starts the task now in the scheduler; the console does not wait.
  virtual void Run() = 0;
};

// The scheduler of the connection's current server for the task commands.
// Names match without regard to letter case; Item gives the same object on
// every call and throws for a task that does not exist (any more).
class ITaskScheduler {
 public:
  virtual ~ITaskScheduler() = default;
  virtual std::shared_ptr<IScheduledTask> Item(const QString& name) = 0;
  // Removes the task; its script and log files stay.
  virtual void Delete(const QString& name) = 0;
};

// The task scheduler of the connection's current server.
class ITaskSchedulerAccess {
 public:
  virtual ~ITaskSchedulerAccess() = default;
  // The scheduler's tasks in its order; nothing when it cannot be reached
  // (the access has told the user why).
  virtual std::optional<std::vector<CScheduledTaskView>> GetScheduler() = 0;
  // The scheduler for the task commands, refreshed; null when it cannot be
  // reached (the access has told the user why).
  virtual std::shared_ptr<ITaskScheduler> GetTaskScheduler() = 0;
  // The status of a task's latest run from its log.
  virtual QString TaskLogStatus(const QString& task_name, const QDateTime& last_run_time) = 0;
  // The error text of a task's latest run, or a fixed sentence.
  virtual QString TaskLogError(const QString& task_name) = 0;
};

// The console's settings object: read when the main window starts, written
// when it closes. A failed load is silent; a failed save tells the user.
class IConsoleConfig {
 public:
  virtual ~IConsoleConfig() = default;
  virtual void LoadConfig() = 0;
  virtual void SaveConfig() = 0;
};

}  // namespace console
