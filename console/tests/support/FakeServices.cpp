/*
 * Implements the recording services that tests hand to the console. CRecordingUi keeps every
 * message box and answers from its queue. CFakeDialogs::Create builds a CScriptedDialog for each
 * scripted kind; the dialog writes "Load", "Show" and "Unload" lines under the kind's name and
 * runs the script's steps on the shared context. The scheduler side hands out CFakeTaskScheduler
 * objects over the owner's task list, and their tasks write flags back only at Save.
 */
#include "console/tests/support/FakeServices.h"

#include "console/shell/ConsoleRoutines.h"

namespace console_test {
namespace {

// Gives the name used in dialog log lines; CommandWindow breaks out of the switch and gets the
// final return.
QString KindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::SelectDataSource:
      return "SelectDataSource";
    case DialogKind::CreateFindex:
      return "CreateFindex";
    case DialogKind::CreateKey:
      return "CreateKey";
    case DialogKind::CreateOrder:
      return "CreateOrder";
    case DialogKind::SelectServer:
      return "SelectServer";
    case DialogKind::SelectGroup:
      return "SelectGroup";
    case DialogKind::SelectDirectory:
      return "SelectDirectory";
    case DialogKind::Schedule:
      return "Schedule";
    case DialogKind::EditSoundRules:
      return "EditSoundRules";
    case DialogKind::EditStopWords:
      return "EditStopWords";
    case DialogKind::EditCharacterTranslation:
      return "EditCharacterTranslation";
    case DialogKind::Options:
      return "Options";
    case DialogKind::CommandWindow:
      break;
  }
  return "CommandWindow";
}

class CScriptedDialog : public IConsoleDialog {
 public:
  // Script and log are references into the factory, so the factory must outlive every dialog it
  // created.
  CScriptedDialog(CConsoleContext& context, const CDialogScript& script, QStringList& log,
                  QString name)
      : context_(context), script_(script), log_(log), name_(std::move(name)) {}
  // Unload is logged at destruction, so the log shows when the console releases the dialog.
  ~CScriptedDialog() override { log_ << "Unload " + name_; }
  void Load() override {
    log_ << "Load " + name_;
    if (script_.load) script_.load(context_);
  }
  void ShowModal() override {
    log_ << "Show " + name_;
    if (script_.show) script_.show(context_);
  }

 private:
  CConsoleContext& context_;
  const CDialogScript& script_;
  QStringList& log_;
  QString name_;
};

}  // namespace

MessageAnswer CRecordingUi::ShowMessage(const QString& text, MessageButtons buttons,
                                        MessageIcon icon, const QString& title) {
  messages.push_back({text, buttons, icon, title});
  if (!answers.empty()) {
    const MessageAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // With no queued answer, an Ok-only box answers Ok and any other buttons answer No; a Yes/No
  // box, for example, gets No.
  return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::No;
}

std::unique_ptr<IConsoleDialog> CFakeDialogs::Create(DialogKind kind) {
  const auto script = scripts_.find(kind);
  // Unscripted kinds give null, matching Has.
  if (script == scripts_.end()) return nullptr;
  return std::make_unique<CScriptedDialog>(context_, script->second, log, KindName(kind));
}

bool CFakeDialogs::ShowCommandWindow() {
  // The command window needs a CommandWindow script to count as present, but its steps are never
  // run.
  if (!Has(DialogKind::CommandWindow)) return false;
  log << "Show CommandWindow";
  return true;
}

bool CFakeDialogs::BrowseIndex(const std::shared_ptr<IIndex>& findex) {
  log << "BrowseIndex " + findex->IndexName();
  return true;
}

bool CFakeDialogs::ShowItemProperties(const std::shared_ptr<IIndex>& findex) {
  log << "Properties index " + findex->IndexName();
  return true;
}

bool CFakeDialogs::ShowItemProperties(const std::shared_ptr<IOrder>& order) {
  log << "Properties order " + order->OrderName();
  return true;
}

void CFakeDialogs::DisplayTip(const QString& text, bool modal) {
  // Logs "Tip modal text" for a modal tip and "Tip text" otherwise.
  log << QStringLiteral("Tip%1 ").arg(modal ? " modal" : "") + text;
}

std::optional<std::vector<CScheduledTaskView>> CFakeScheduler::GetScheduler() {
  // Returns a copy of the task list, so later edits to tasks do not reach it.
  if (!reachable) return std::nullopt;
  return tasks;
}

namespace {

class CFakeTask : public IScheduledTask {
 public:
  CFakeTask(CFakeScheduler& owner, QString name)
      : owner_(owner), name_(std::move(name)), flags_(owner.Task(name_).flags) {}
  int Flags() override { return flags_; }
  void SetFlags(int flags) override { flags_ = flags; }
  void Save() override {
    owner_.Task(name_).flags = flags_;
    owner_.calls << QStringLiteral("Save %1 %2").arg(name_).arg(flags_);
  }
  void Run() override {
    // The lookup only makes Run throw when the task has been removed.
    owner_.Task(name_);
    owner_.calls << "Run " + name_;
  }

 private:
  CFakeScheduler& owner_;
  QString name_;
  int flags_;
};

class CFakeTaskScheduler : public ITaskScheduler {
 public:
  explicit CFakeTaskScheduler(CFakeScheduler& owner) : owner_(owner) {}
  std::shared_ptr<IScheduledTask> Item(const QString& name) override {
    const QString real = owner_.Task(name).name;
    // The key is the upper-cased stored name, so "nightly" and "NIGHTLY" share one object for as
    // long as this scheduler lives.
    std::shared_ptr<IScheduledTask>& task = items_[real.toUpper()];
    if (!task) task = std::make_shared<CFakeTask>(owner_, real);
    return task;
  }
  void Delete(const QString& name) override {
    const QString real = owner_.Task(name).name;
    // The cached object in items_ stays after the delete, but its Save and Run then throw.
    std::erase_if(owner_.tasks, [&](const CScheduledTaskView& task) { return task.name == real; });
    owner_.calls << "Delete " + real;
  }

 private:
  CFakeScheduler& owner_;
  std::map<QString, std::shared_ptr<IScheduledTask>> items_;
};

}  // namespace

CScheduledTaskView& CFakeScheduler::Task(const QString& name) {
  for (CScheduledTaskView& task : tasks) {
    if (task.name.compare(name, Qt::CaseInsensitive) == 0) return task;
  }
  throw CConsoleError("there is no task named \"" + name + "\"");
}

std::shared_ptr<ITaskScheduler> CFakeScheduler::GetTaskScheduler() {
  if (!reachable) return nullptr;
  // Each call builds a new scheduler with an empty cache.
  return std::make_shared<CFakeTaskScheduler>(*this);
}

QString CFakeScheduler::TaskLogError(const QString& task_name) {
  const auto error = log_error.find(task_name);
  // The lookup respects letter case, unlike Task; a missing name reads "".
  return error == log_error.end() ? QString() : error->second;
}

QString CFakeScheduler::TaskLogStatus(const QString& task_name, const QDateTime&) {
  const auto status = log_status.find(task_name);
  return status == log_status.end() ? QString() : status->second;
}

}  // namespace console_test
