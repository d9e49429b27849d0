#pragma once
// CMainWindow is the console's main window (object name "frmMain"): the
// server and group tree on the left of a splitter, the item list on the
// right, the toolbar, the menus and popup menus, and the status bar with its
// progress bar. It holds only widget work; what it shows comes from the
// console context's connection, the shared routines and CExecutionState.
//
// Every handler runs through the error trap (ErrorTrap.h). Steps that let
// the window paint first, and reactions to clicks that may rebuild the
// clicked node, run as queued calls on the event loop, never inside the
// signal of the item they may remove. Menu items whose commands belong to
// other windows are disabled until a handler is connected with
// ConnectCommand.
//
// The window borrows the context, the user interface, the dialog factory
// and the scheduler access, which must outlive it. Window thread only.
#include "console/shell/ConnectionRoutines.h"
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"
#include "console/shell/ExecutionState.h"
#include "console/shell/TreeKeys.h"

#include <QMainWindow>
#include <exception>
#include <QMap>
#include <functional>

class QMenu;
class QProgressBar;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

namespace console {

class CPanelLabel;

class CMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  CMainWindow(CConsoleContext& context, IConsoleUi& ui, IDialogFactory& dialogs,
              ITaskSchedulerAccess& scheduler, QWidget* parent = nullptr);
  ~CMainWindow() override;

  // Shows the window, then (queued) reads the settings and fills the tree.
  void Start();
  // How a popup menu opens; the default pops it up at the mouse, without
  // waiting for it.
  void SetPopupHandler(std::function<void(QMenu&)> popup);
  // Connects a handler to the menu item of that object name and enables it.
  void ConnectCommand(const QString& action_name, std::function<void()> handler);

  // Procedures that other windows call.
  void UpdateStatusBar();
  void PopulateServer(const QString& alias, bool populate_groups, bool expand);
  void PopulateIndexes();
  void PopulateOrders();
  void PopulateTasks();

  void BuildServerTree();
  void RunPendingStatement();
  void RefreshItemList();
  void CreateUniqueKey();
  void CreateTextIndex();
  void CreateOrder();
  void ShowCommandWindow();
  void SelectServer();
  void SelectGroup();

  int ListMode() const { return list_mode_; }
  const CExecutionState& Execution() const { return execution_; }
  CConnectionRoutines& Routines() { return routines_; }
  QMenu* Popup(const QString& name) const { return popups_.value(name); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void InitMainWindow();
  void BuildMenus();
  void BuildToolBar();
  void BuildStatusBar();
  void SetPanel(int number, const QString& text);
  void AddAction(QMenu* menu, const char* name, const QString& caption);
  void AddSeparator(QMenu* menu, const char* name);
  void Wire(const char* action_name, void (CMainWindow::*procedure)(), DialogKind needs);

  void SelectAndShowCurrentServer(DialogKind kind);
  void PopulateGroups(const QString& alias);
  // Asks whether the server that could not be reached (failure tells why) is
  // to be removed from the configuration; true for Yes.
  bool OfferServerRemoval(const std::exception_ptr& failure);
  QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const CNodeData& data, const QString& text,
                           int image, int position = -1);
  QTreeWidgetItem* FindServerNode(const QString& alias) const;
  QTreeWidgetItem* FindNode(const CNodeData& data) const;
  void ExpandQuietly(QTreeWidgetItem* item);
  // Queues HandleTreeNode for the node; `clicked` is false for an expansion.
  void QueueTreeNode(QTreeWidgetItem* item, bool clicked);
  void HandleTreeNode(const CNodeData& node, bool clicked);

  // Runs a build statement without blocking; the connection's events
  // follow it in the status bar.
  void ExecuteInBackground(QString statement);

  // The commands of the popup menus on findexes, orders, groups and
  // servers, and the Tools menu's Set Data Path (MainWindowCommands.cpp).
  void ConnectItemCommands();
  QString SelectedRowName(RowKind kind) const;
  void RunItemStatement(RowKind kind, QString (*statement)(const QString&));
  void DeleteSelectedItem(RowKind kind);
  void RemoveGroup();
  void RemoveServer();
  void RefreshItems(RowKind kind);
  void SetDataPath();
  bool Confirm(const QString& text);

  // The task commands, and the rule-file editor and options dialog
  // (MainWindowTasks.cpp).
  void ConnectTaskCommands();
  // The scheduler for a command on that task; null without a name or when
  // the scheduler cannot be reached (the user has been told).
  std::shared_ptr<ITaskScheduler> TaskSchedulerFor(const QString& task_name);
  void ShowModalDialog(DialogKind kind);
  void ScheduleItemTask(RowKind kind, bool rebuild);
  void AddCustomTask(bool from_task_group);
  void OpenTask(const QString& name);
  // Refreshes the Tasks list until the run that Run Task started in the
  // background shows a status of its own.
  void WatchTaskRun(const QString& name);
  // PopulateTasks, the row selected before (by its task's name) selected
  // again when it is still listed.
  void RepopulateTasks();

  void CreateWithDialog(DialogKind kind, const QString& tip_sentence);
  void SetColumns(const QStringList& captions, const QList<int>& widths_twips);
  void FitColumns(const QList<int>& widths_twips);
  void AddRow(const CRowData& data, const QString& text, int image, const QStringList& sub_items);
  void ListItemClick(QTreeWidgetItem* row);
  void ListDoubleClick();
  void ListDeleteKey();

  void LinkConnection();
  void UnlinkConnection();
  void ShowExecutionState();
  void OnExecutionPercentDone(int percent);
  void OnExecutionDone(bool successful, const QString& command);
  void OnExecutionError(const QString& message, const QString& command);
  void OnConnectionChange(const QString& display_name);

  CConsoleContext& context_;
  IConsoleUi& ui_;
  IDialogFactory& dialogs_;
  ITaskSchedulerAccess& scheduler_;
  CConnectionRoutines routines_;
  CExecutionState execution_;
  std::function<void(QMenu&)> popup_;

  QSplitter* splitter_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QTreeWidget* list_ = nullptr;
  CPanelLabel* panels_[5] = {};
  QProgressBar* progress_ = nullptr;
  QMap<QString, QMenu*> popups_;
  QMap<QString, QAction*> actions_;
  QList<QMetaObject::Connection> link_;

  int list_mode_ = kListNothing;
  int mouse_button_ = 0;  // 1 left, 2 right: the last press on the tree or the list
};

}  // namespace console
