#pragma once
// Recording stand-ins for the console's injected services: a user
// interface that logs every message box and answers from a script, a dialog
// factory whose dialogs run scripted steps on the context, and a task
// scheduler holding a list of tasks. Window thread only.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"

#include <deque>
#include <functional>
#include <map>
#include <set>

namespace console_test {

using namespace console;

struct CShownMessage {
  QString text;
  MessageButtons buttons;
  MessageIcon icon;
  QString title;
};

class CRecordingUi : public IConsoleUi {
 public:
  std::vector<CShownMessage> messages;
  std::deque<MessageAnswer> answers;  // the default answer is Ok, else No
  QStringList help_shown;
  // File dialogs: each answers the next entry ("" cancels; none left
  // cancels) and logs "Open <preset>" or "Save <preset>".
  std::deque<QString> file_answers;
  QStringList file_dialogs;
  // Programs started: "<program>" then one line per argument.
  std::vector<QStringList> started;
  bool start_works = true;

  MessageAnswer ShowMessage(const QString& text, MessageButtons buttons, MessageIcon icon,
                            const QString& title) override;
  QString GetOpenFileName(const QString&, const QString&, const QString& file_name) override {
    return FileAnswer("Open " + file_name);
  }
  QString GetSaveFileName(const QString&, const QString&, const QString& file_name) override {
    return FileAnswer("Save " + file_name);
  }
  void ShowHelp(int context_id) override { help_shown << QString::number(context_id); }
  bool StartProcess(const QString& program, const QStringList& arguments) override {
    started.push_back(QStringList{program} + arguments);
    return start_works;
  }

 private:
  QString FileAnswer(const QString& dialog) {
    file_dialogs << dialog;
    if (file_answers.empty()) return {};
    QString answer = file_answers.front();
    file_answers.pop_front();
    return answer;
  }
};

// A dialog's scripted steps; each may change the context (say, write the
// statement or set dialog_result to kDialogCancelled).
struct CDialogScript {
  std::function<void(CConsoleContext&)> load;
  std::function<void(CConsoleContext&)> show;
};

class CFakeDialogs : public IDialogFactory {
 public:
  explicit CFakeDialogs(CConsoleContext& context) : context_(context) {}
  // Makes the factory offer that kind with those steps.
  void Script(DialogKind kind, CDialogScript script) { scripts_[kind] = std::move(script); }

  QStringList log;  // "Load <kind>", "Show <kind>", "Unload <kind>", "Tip <text>", ...

  bool Has(DialogKind kind) const override { return scripts_.count(kind) != 0; }
  std::unique_ptr<IConsoleDialog> Create(DialogKind kind) override;
  bool ShowCommandWindow() override;
  bool BrowseIndex(const std::shared_ptr<IIndex>& findex) override;
  bool ShowItemProperties(const std::shared_ptr<IIndex>& findex) override;
  bool ShowItemProperties(const std::shared_ptr<IOrder>& order) override;
  void DisplayTip(const QString& text, bool modal) override;

 private:
  CConsoleContext& context_;
  std::map<DialogKind, CDialogScript> scripts_;
};

// Tasks are found by name ignoring letter case; Item keeps one object per
// task for each scheduler handed out; a task's flags change only at Save.
class CFakeScheduler : public ITaskSchedulerAccess {
 public:
  bool reachable = true;
  std::vector<CScheduledTaskView> tasks;
  std::map<QString, QString> log_status;  // by task name; "" when missing
  std::map<QString, QString> log_error;   // by task name; "" when missing
  QStringList calls;  // "Run <name>", "Save <name> <flags>", "Delete <name>"

  std::optional<std::vector<CScheduledTaskView>> GetScheduler() override;
  std::shared_ptr<ITaskScheduler> GetTaskScheduler() override;
  QString TaskLogStatus(const QString& task_name, const QDateTime&) override;
  QString TaskLogError(const QString& task_name) override;
  // The task of that name; throws CConsoleError when there is none.
  CScheduledTaskView& Task(const QString& name);
};

// Settings that are neither read nor written.
class CNoConfig : public IConsoleConfig {
 public:
  void LoadConfig() override {}
  void SaveConfig() override {}
};

}  // namespace console_test
