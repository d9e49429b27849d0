// The main window's commands on findexes, orders, groups and servers and
// the task list's Refresh, from the popup menus of the tree and the list,
// and the Tools menu's Set Data Path. Each runs through the error trap of
// ConnectCommand; a question answered No calls nothing of the engine.
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/MainWindow.h"

#include <QTreeWidget>

namespace console {

void CMainWindow::ConnectItemCommands() {
  ConnectCommand(QStringLiteral("mnuIndexes_UpdateIndex"),
                 [this] { RunItemStatement(RowKind::Index, &UpdateIndexStatement); });
  ConnectCommand(QStringLiteral("mnuIndexes_RebuildIndex"),
                 [this] { RunItemStatement(RowKind::Index, &RebuildIndexStatement); });
  ConnectCommand(QStringLiteral("mnuOrders_UpdateOrder"),
                 [this] { RunItemStatement(RowKind::Order, &UpdateOrderStatement); });
  ConnectCommand(QStringLiteral("mnuOrders_RebuildOrder"),
                 [this] { RunItemStatement(RowKind::Order, &RebuildOrderStatement); });
  ConnectCommand(QStringLiteral("mnuIndexes_DeleteIndex"),
                 [this] { DeleteSelectedItem(RowKind::Index); });
  ConnectCommand(QStringLiteral("mnuOrders_DeleteOrder"),
                 [this] { DeleteSelectedItem(RowKind::Order); });
  ConnectCommand(QStringLiteral("mnuIndexes_Properties"), [this] { ListDoubleClick(); });
  ConnectCommand(QStringLiteral("mnuIndexes_BrowseIndex"), [this] {
    const QString name = SelectedRowName(RowKind::Index);
    if (name.isEmpty()) return;
    IConnection& connection = context_.Connection();
    dialogs_.BrowseIndex(connection.Groups()->Item(connection.GroupName())->Indexes()->Item(name));
  });
  ConnectCommand(QStringLiteral("mnuOrders_Properties"), [this] { ListDoubleClick(); });
  ConnectCommand(QStringLiteral("mnuIndexGroup_Refresh"), [this] { RefreshItems(RowKind::Index); });
  ConnectCommand(QStringLiteral("mnuOrderGroup_Refresh"), [this] { RefreshItems(RowKind::Order); });
  ConnectCommand(QStringLiteral("mnuTaskGroup_Refresh"), [this] {
    PopulateTasks();
    list_mode_ = kListTasks;
  });
  ConnectCommand(QStringLiteral("mnuGroups_RemoveGroup"), [this] { RemoveGroup(); });
  ConnectCommand(QStringLiteral("mnuServers_RemoveServer"), [this] { RemoveServer(); });
  ConnectCommand(QStringLiteral("mnuServers_Refresh"), [this] {
    PopulateServer(context_.Connection().Server()->Alias(), true, true);
  });
  Wire("mnuNorvex_AddServer", &CMainWindow::SelectServer, DialogKind::SelectServer);
  Wire("mnuServers_AddServer", &CMainWindow::SelectServer, DialogKind::SelectServer);
  Wire("mnuServers_AddNewGroup", &CMainWindow::SelectGroup, DialogKind::SelectGroup);
  Wire("mnuGroups_AddNewGroup", &CMainWindow::SelectGroup, DialogKind::SelectGroup);
  Wire("mnuToolsSetDataPath", &CMainWindow::SetDataPath, DialogKind::SelectDirectory);
  ConnectTaskCommands();
}

// The engine's name of the selected row of that kind; empty without one.
QString CMainWindow::SelectedRowName(RowKind kind) const {
  const QTreeWidgetItem* row = list_->currentItem();
  if (!row) return {};
  const CRowData data = row->data(0, kNodeDataRole).value<CRowData>();
  return data.kind == kind ? data.name : QString();
}

bool CMainWindow::Confirm(const QString& text) {
  return ui_.ShowMessage(text, MessageButtons::YesNo, MessageIcon::None, kMessageTitle) ==
         MessageAnswer::Yes;
}

void CMainWindow::RunItemStatement(RowKind kind, QString (*statement)(const QString&)) {
  const QString name = SelectedRowName(kind);
  if (name.isEmpty()) return;
  const QString text = statement(name);  // refuses a name that would change the statement
  if (!routines_.UseItemConnection(name, kind == RowKind::Index ? kItemIndex : kItemOrder)) {
    return;
  }
  ExecuteInBackground(text);
}

void CMainWindow::DeleteSelectedItem(RowKind kind) {
  const QString name = SelectedRowName(kind);
  if (name.isEmpty()) return;
  const bool findex = kind == RowKind::Index;
  const QString shown = list_->currentItem()->text(0);
  if (!Confirm((findex ? QStringLiteral("Are you sure you want to delete the index ")
                       : QStringLiteral("Are you sure you want to delete the order ")) +
               shown)) {
    return;
  }
  IConnection& connection = context_.Connection();
  const std::shared_ptr<IGroup> group = connection.Groups()->Item(connection.GroupName());
  if (findex) {
    group->Indexes()->DeleteIndex(name);
    PopulateIndexes();
  } else {
    group->Orders()->DeleteOrder(name);
    PopulateOrders();
  }
}

void CMainWindow::RemoveGroup() {
  IConnection& connection = context_.Connection();
  const QString group = connection.GroupName();
  if (!Confirm(QStringLiteral("Are you sure you want to delete the group ") + group +
               QStringLiteral(" and all its indexes and orders"))) {
    return;
  }
  connection.Groups()->RemoveGroup(group);
  PopulateServer(connection.Server()->Alias(), true, true);
  UpdateStatusBar();
}

void CMainWindow::RemoveServer() {
  IConnection& connection = context_.Connection();
  const QString alias = connection.Server()->Alias();
  if (!Confirm(QStringLiteral("Are you sure you want to remove the server ") + alias)) return;
  connection.Servers()->RemoveServer(alias);
  BuildServerTree();
}

// Reloads the current group's findexes or orders and shows them; the list
// then holds them, so Delete and the refresh after a build act on them.
void CMainWindow::RefreshItems(RowKind kind) {
  IConnection& connection = context_.Connection();
  const std::shared_ptr<IGroup> group = connection.Groups()->Item(connection.GroupName());
  if (kind == RowKind::Index) {
    group->Indexes()->Refresh();
    PopulateIndexes();
    list_mode_ = kListIndexes;
  } else {
    group->Orders()->Refresh();
    PopulateOrders();
    list_mode_ = kListOrders;
  }
}

// Stores the data folder only on OK: writing back after Cancel could
// replace a stored value by what was read of it. A remote server's data
// folder is shown, never written: it is set on the server's machine.
void CMainWindow::SetDataPath() {
  const std::shared_ptr<ISystemObject> system = context_.Connection().APISystem();
  context_.path = system->getskmkey(QStringLiteral("path"));
  context_.dialog_result = kDialogAccepted;
  const std::unique_ptr<IConsoleDialog> dialog = dialogs_.Create(DialogKind::SelectDirectory);
  if (!dialog) return;
  dialog->Load();
  if (context_.dialog_result != kDialogCancelled) dialog->ShowModal();
  if (context_.dialog_result == kDialogCancelled) return;
  if (!context_.Connection().Server()->IsLocalMachine()) return;
  QString folder = context_.path;
  while (folder.endsWith(u'/')) folder.chop(1);
  if (!context_.path.isEmpty()) folder += u'/';
  system->setskmkey(QStringLiteral("path"), folder);
}

}  // namespace console
