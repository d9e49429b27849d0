// The main window's task commands, from the findex and order popups, the
// Tasks node's popup and a task row's popup: scheduling an update or a
// rebuild, adding a custom task, running, enabling or disabling, removing
// and opening a task, its error message, and the opening of the rule-file
// editor and the options dialog.
//
// Commands take the task's name from the row's item data (the scheduler's
// own name), so names with runs of blanks work. The commands that create
// or open a task fill the context's task record and show the schedule
// dialog; the others act on the scheduler of ITaskSchedulerAccess, which
// has told the user when it cannot be reached (the command then ends).
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/shell/MainWindow.h"
#include "console/shell/WaitCursor.h"

#include <QTimer>
#include <QTreeWidget>
#include <memory>
#include <optional>

namespace console {

void CMainWindow::ConnectTaskCommands() {
  if (dialogs_.Has(DialogKind::Schedule)) {
    const struct {
      const char* action;
      RowKind kind;
      bool rebuild;
    } schedules[] = {{"mnuIndexes_ScheduleUpdate", RowKind::Index, false},
                     {"mnuIndexes_ScheduleRebuild", RowKind::Index, true},
                     {"mnuOrders_ScheduleUpdate", RowKind::Order, false},
                     {"mnuOrders_ScheduleRebuild", RowKind::Order, true}};
    for (const auto& schedule : schedules) {
      ConnectCommand(QLatin1String(schedule.action), [this, kind = schedule.kind,
                                                      rebuild = schedule.rebuild] {
        ScheduleItemTask(kind, rebuild);
      });
    }
    ConnectCommand(QStringLiteral("mnuTaskGroup_AddTask"), [this] { AddCustomTask(true); });
    ConnectCommand(QStringLiteral("mnuTasks_AddTask"), [this] { AddCustomTask(false); });
    ConnectCommand(QStringLiteral("mnuTasks_Properties"), [this] {
      const QString name = SelectedRowName(RowKind::Task);
      if (name.isEmpty()) return;
      OpenTask(name);
      RepopulateTasks();
    });
  }
  ConnectCommand(QStringLiteral("mnuTasks_RunTask"), [this] {
    const QString name = SelectedRowName(RowKind::Task);
    const std::shared_ptr<ITaskScheduler> scheduler = TaskSchedulerFor(name);
    if (!scheduler) return;
    scheduler->Item(name)->Run();
    RepopulateTasks();
    WatchTaskRun(name);
  });
  // One command both ways: the caption only says which way it goes.
  ConnectCommand(QStringLiteral("mnuTasks_EnableTask"), [this] {
    const QString name = SelectedRowName(RowKind::Task);
    const std::shared_ptr<ITaskScheduler> scheduler = TaskSchedulerFor(name);
    if (!scheduler) return;
    scheduler->Item(name)->SetFlags(scheduler->Item(name)->Flags() ^ kTaskFlagDisabled);
    scheduler->Item(name)->Save();
    RepopulateTasks();
  });
  ConnectCommand(QStringLiteral("mnuTasks_RemoveTask"), [this] {
    const QString name = SelectedRowName(RowKind::Task);
    if (name.isEmpty()) return;
    if (ui_.ShowMessage(QStringLiteral("Are you sure you want to delete the task ") +
                            list_->currentItem()->text(0),
                        MessageButtons::YesNoCancel, MessageIcon::None,
                        kMessageTitle) != MessageAnswer::Yes) {
      return;
    }
    const std::shared_ptr<ITaskScheduler> scheduler = TaskSchedulerFor(name);
    if (!scheduler) return;
    scheduler->Delete(name);
    PopulateTasks();
  });
  ConnectCommand(QStringLiteral("mnuTasks_TaskErrorMessage"), [this] {
    const QString name = SelectedRowName(RowKind::Task);
    if (name.isEmpty()) return;
    ui_.ShowMessage(scheduler_.TaskLogError(name), MessageButtons::Ok, MessageIcon::None,
                    QStringLiteral("Script Error Message"));
  });

  // The rule-file editor and the options dialog, from the Tools menu and
  // from the group and root popups.
  const struct {
    const char* action;
    DialogKind kind;
  } dialogs[] = {{"mnuTools_EditSoundRules", DialogKind::EditSoundRules},
                 {"mnuGroups_EditSoundRules", DialogKind::EditSoundRules},
                 {"mnuTools_EditStopWords", DialogKind::EditStopWords},
                 {"mnuGroups_EditStopWords", DialogKind::EditStopWords},
                 {"mnuTools_CharacterTranslation", DialogKind::EditCharacterTranslation},
                 {"mnuGroups_CharacterTranslation", DialogKind::EditCharacterTranslation},
                 {"mnuTools_Options", DialogKind::Options},
                 {"mnuNorvex_Options", DialogKind::Options}};
  for (const auto& dialog : dialogs) {
    if (!dialogs_.Has(dialog.kind)) continue;
    ConnectCommand(QLatin1String(dialog.action),
                   [this, kind = dialog.kind] { ShowModalDialog(kind); });
  }
}

std::shared_ptr<ITaskScheduler> CMainWindow::TaskSchedulerFor(const QString& task_name) {
  if (task_name.isEmpty()) return nullptr;
  return scheduler_.GetTaskScheduler();
}

void CMainWindow::ShowModalDialog(DialogKind kind) {
  context_.dialog_result = kDialogAccepted;
  const std::unique_ptr<IConsoleDialog> dialog = dialogs_.Create(kind);
  if (!dialog) throw CConsoleError(QStringLiteral("This dialog is not available"));
  dialog->Load();
  if (context_.dialog_result != kDialogCancelled) dialog->ShowModal();
}

// The record of a new update or rebuild task of the selected findex or
// order, shown in the schedule dialog; the list keeps showing the items.
void CMainWindow::ScheduleItemTask(RowKind kind, bool rebuild) {
  const QString name = SelectedRowName(kind);
  if (name.isEmpty()) return;
  {
    const CWaitCursor wait;
    if (!routines_.UseItemConnection(name, kind == RowKind::Index ? kItemIndex : kItemOrder)) {
      return;
    }
    CTaskInfo& record = context_.task_info;
    record.Clear();
    IConnection& connection = context_.Connection();
    const std::shared_ptr<IGroup> group = connection.Groups()->Item(connection.GroupName());
    record.mstrScript = kind == RowKind::Index
                            ? group->Indexes()->Item(name)->ScriptIndexUpdate(rebuild, true)
                            : group->Orders()->Item(name)->ScriptOrderUpdate(rebuild, true);
    const QString type = rebuild ? QStringLiteral("Rebuild") : QStringLiteral("Update");
    record.mstrName = name + u' ' + type;
    record.mstrCreator = kConsoleTaskSource + u';' + type + u';' + name;
  }
  // The dialog reports its own failures; nothing follows it here.
  try {
    ShowModalDialog(DialogKind::Schedule);
  } catch (...) {
  }
}

// A new custom task. From the Tasks node a missing data source is asked
// for first, and a failure of the dialog ends the command silently.
void CMainWindow::AddCustomTask(bool from_task_group) {
  std::optional<CWaitCursor> wait;
  if (from_task_group) {
    wait.emplace();
    if (!context_.Connection().APISystem()->TestDBConnection()) {
      wait.reset();
      routines_.SelectDataSource();
    }
  }
  CTaskInfo& record = context_.task_info;
  record.Clear();
  record.mbolIsCustom = true;
  record.mstrName = QStringLiteral("Custom Task");
  record.mstrCreator = kConsoleTaskSource + QStringLiteral(";Custom;N/A");
  wait.reset();
  try {
    ShowModalDialog(DialogKind::Schedule);
  } catch (...) {
    if (from_task_group) return;
    throw;
  }
  PopulateTasks();
}

// The schedule dialog on an existing task; a task without a readable
// script file fails with 7111 before the dialog opens.
void CMainWindow::OpenTask(const QString& name) {
  CTaskInfo& record = context_.task_info;
  record.Clear();
  record.mbolIsExisting = true;
  record.mstrName = name;
  record.LoadScript(*context_.Connection().APISystem());
  ShowModalDialog(DialogKind::Schedule);
}

// The runner writes the task's log when the run ends; until then the row
// says "Task Not Started". The list is read again every second (for ten
// minutes at most, and only while it shows the tasks) until the row shows
// another status; the selected row stays selected.
void CMainWindow::WatchTaskRun(const QString& name) {
  constexpr int kMaxTicks = 600;
  auto* timer = new QTimer(this);
  timer->setInterval(1000);
  auto ticks = std::make_shared<int>(0);
  connect(timer, &QTimer::timeout, this, [this, timer, name, ticks] {
    bool done = ++*ticks >= kMaxTicks || list_mode_ != kListTasks;
    if (!done) {
      Trap(ui_, [this] { RepopulateTasks(); });
      for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = list_->topLevelItem(row);
        const QString row_name = item->data(0, kNodeDataRole).value<CRowData>().name;
        if (row_name == name && item->text(2) != QStringLiteral("Task Not Started")) done = true;
      }
    }
    if (done) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

void CMainWindow::RepopulateTasks() {
  const QTreeWidgetItem* current = list_->currentItem();
  const QString selected =
      current ? current->data(0, kNodeDataRole).value<CRowData>().name : QString();
  PopulateTasks();
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item->data(0, kNodeDataRole).value<CRowData>().name == selected) {
      list_->setCurrentItem(item);
    }
  }
}

}  // namespace console
