/*
 * Runs the console's main window: a tree of servers, groups and their folders, a list of the
 * chosen folder's indexes, orders or tasks, and menus, popups, a toolbar and a five-panel status
 * bar. Tree clicks and expansions are queued through zero-delay timers to HandleTreeNode. It sets
 * the shared connection's server and group and fills the list, and list_mode_ records which list
 * is shown so RefreshItemList can refill it. Create commands run a dialog that leaves a statement
 * in the context, and ExecuteInBackground starts it. Progress, completion and errors come back
 * through the connection's signals, linked by LinkConnection and dropped once execution_ no longer
 * needs the link. mouse_button_, set by the event filter, tells the click handlers whether to open
 * a popup.
 */
#include "console/shell/MainWindow.h"

#include "console/shell/GroupCommands.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/shell/PanelLabel.h"
#include "console/shell/WaitCursor.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

namespace console {
namespace {

// A second role beside kNodeDataRole that holds the NodeKey or RowKey text of each node and row.
constexpr int kKeyRole = Qt::UserRole + 1;

// Window sizes are given in twips: 15 twips make one pixel.
constexpr int Px(int twips) { return twips / 15; }

// The small images of the tree and the list by their number.
QIcon ConsoleImage(int image) {
  QStyle* style = QApplication::style();
  // Any number not listed, kImageGroup's 1 among them, gets the folder icon.
  switch (image) {
    case 3:
      return style->standardIcon(QStyle::SP_DriveNetIcon);
    case 6:
      return style->standardIcon(QStyle::SP_FileDialogContentsView);
    case 7:
      return style->standardIcon(QStyle::SP_ComputerIcon);
    case 9:
      return style->standardIcon(QStyle::SP_DesktopIcon);
    case 10:
      return style->standardIcon(QStyle::SP_FileDialogDetailedView);
    case 11:
      return style->standardIcon(QStyle::SP_FileDialogInfoView);
    default:
      return style->standardIcon(QStyle::SP_DirIcon);
  }
}

// Image numbers passed to AddNode and AddRow; ConsoleImage maps each one to a standard style icon.
constexpr int kImageGroup = 1;
constexpr int kImageRemoteServer = 3;
constexpr int kImageIndexes = 6;
constexpr int kImageLocalServer = 7;
constexpr int kImageRoot = 9;
constexpr int kImageOrders = 10;
constexpr int kImageTasks = 11;

// CreateWithDialog appends this to each create command's tip sentence; the blank lines set it
// apart as a paragraph.
const QString kTipTail = QStringLiteral(
    "\r\n\r\nYou can follow the process on the status bar at the buttom of the main window.");

CNodeData NodeOf(const QTreeWidgetItem* item) {
  return item->data(0, kNodeDataRole).value<CNodeData>();
}

}  // namespace

CMainWindow::CMainWindow(CConsoleContext& context, IConsoleUi& ui, IDialogFactory& dialogs,
                         ITaskSchedulerAccess& scheduler, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      ui_(ui),
      dialogs_(dialogs),
      scheduler_(scheduler),
      routines_(context, dialogs, ui, [this] { UpdateStatusBar(); }),
      popup_([](QMenu& menu) { menu.popup(QCursor::pos()); }) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Norvex Full-Text Tolvaren"));

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName(QStringLiteral("splMainSplit"));
  tree_ = new QTreeWidget(splitter_);
  tree_->setObjectName(QStringLiteral("lstMainTree"));
  tree_->setHeaderHidden(true);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_ = new QTreeWidget(splitter_);
  list_->setObjectName(QStringLiteral("lstMainList"));
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  // No columns until a folder is chosen; SetColumns sets them each time a list is filled.
  list_->setColumnCount(0);
  // Only the list grows when the window widens; the tree keeps its width.
  splitter_->setStretchFactor(1, 1);
  // 2500 and 7500 twips give 166 and 500 pixels.
  splitter_->setSizes({Px(2500), Px(10000 - 2500)});
  setCentralWidget(splitter_);
  // The viewports report mouse presses, which record the button. The list itself reports key
  // presses, so that Delete reaches ListDeleteKey.
  tree_->viewport()->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  list_->installEventFilter(this);

  BuildMenus();
  BuildToolBar();
  BuildStatusBar();
  // A statement that another window runs (the command window's build)
  // makes the console busy too.
  connect(&context_.activity, &CWindowActivity::Changed, this, [this] {
    execution_.SetOtherWindowBusy(context_.activity.AnyRunning());
    ShowExecutionState();
  });

  connect(tree_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { QueueTreeNode(item, true); });
  connect(tree_, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* item) { QueueTreeNode(item, false); });
  connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QTreeWidgetItem* item = tree_->itemAt(pos);
    if (!item) return;
    // The item is made current and handled as a click. The filter has already set mouse_button_ to
    // 2 for this press, so HandleTreeNode opens the node's popup.
    tree_->setCurrentItem(item);
    QueueTreeNode(item, true);
  });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QTreeWidgetItem* row = list_->itemAt(pos);
    if (!row) return;
    list_->setCurrentItem(row);
    // ListItemClick opens the row's popup only because the right-button press set mouse_button_ to
    // 2.
    ListItemClick(row);
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { ListDoubleClick(); });

  // The client area is 9975 x 6990 twips; the outer width 10100.
  resize(Px(10100), Px(6990) + menuBar()->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres the window on the primary screen's free area; with no screen, it stays where Qt put
    // it.
    move(screen->availableGeometry().center() - rect().center());
  }
}

// Drops any signal links still held to the connection, so none of its signals reaches a destroyed
// window.
CMainWindow::~CMainWindow() { UnlinkConnection(); }

void CMainWindow::AddAction(QMenu* menu, const char* name, const QString& caption) {
  QAction* action = menu->addAction(caption);
  action->setObjectName(QLatin1String(name));
  // Every action starts disabled; ConnectCommand enables it when a handler is attached, so items
  // without a handler stay grey.
  action->setEnabled(false);
  // Actions are found by object name from here on; a second action with the same name would
  // replace the first in actions_.
  actions_.insert(QLatin1String(name), action);
}

void CMainWindow::AddSeparator(QMenu* menu, const char* name) {
  menu->addSeparator()->setObjectName(QLatin1String(name));
}

void CMainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("mnuFile"));
  AddAction(file, "mnuFile_Exist", QStringLiteral("E&xit"));
  // The lookup depends on AddAction having just stored this name.
  actions_["mnuFile_Exist"]->setShortcut(QKeySequence(Qt::Key_F7));

  QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
  tools->setObjectName(QStringLiteral("mnuTools"));
  AddAction(tools, "mnuTools_SetDataSource", QStringLiteral("Set Data Source"));
  AddAction(tools, "mnuTools_CommandWindow", QStringLiteral("Command Window"));
  AddAction(tools, "mnuToolsSetDataPath", QStringLiteral("Set Data Path"));
  AddSeparator(tools, "mnuTools_Space1");
  AddAction(tools, "mnuTools_CreateUniqueKey", QStringLiteral("Create Unique Key"));
  AddAction(tools, "mnuTools_CretaeTextIndex", QStringLiteral("Create Text Index"));
  AddAction(tools, "mnuTools_CreateOrder", QStringLiteral("Create Order"));
  AddSeparator(tools, "mnuTools_Space2");
  AddAction(tools, "mnuTools_EditSoundRules", QStringLiteral("Edit Sound Rules"));
  AddAction(tools, "mnuTools_EditStopWords", QStringLiteral("Edit Stop Words"));
  AddAction(tools, "mnuTools_CharacterTranslation", QStringLiteral("Character Translation"));
  AddSeparator(tools, "mnuTools_Space3");
  AddAction(tools, "mnuTools_Options", QStringLiteral("Options..."));

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->setObjectName(QStringLiteral("mnuHelp"));
  AddAction(help, "mnuHelp_NorvexHelp", QStringLiteral("Norvex Help"));
  AddSeparator(help, "mnuHelp_Space1");
  AddAction(help, "mnuHelp_AboutNorvex", QStringLiteral("About Norvex"));

  // Popup menus: never in the menu bar, opened by the tree and the list.
  struct Entry {
    const char* name;
    const char* caption;  // nullptr: a separator
  };
  const auto popup = [this](const char* menu_name, const QString& title,
                            std::initializer_list<Entry> entries) {
    // Each popup is a child of the window, so the window owns it; HandleTreeNode and ListItemClick
    // find it in popups_ by menu name.
    QMenu* menu = new QMenu(title, this);
    menu->setObjectName(QLatin1String(menu_name));
    for (const Entry& entry : entries) {
      if (entry.caption) {
        AddAction(menu, entry.name, QString::fromLatin1(entry.caption));
      } else {
        AddSeparator(menu, entry.name);
      }
    }
    popups_.insert(QLatin1String(menu_name), menu);
  };
  popup("mnuGroups", "Groups",
        {{"mnuGroups_AddNewGroup", "Add New Group"},
         {"mnuGroups_RemoveGroup", "Remove Group"},
         {"mnuGroups_Space1", nullptr},
         {"mnuGroups_EditSoundRules", "Edit Sound Rules"},
         {"mnuGroups_EditStopWords", "Edit Stop-Words"},
         {"mnuGroups_CharacterTranslation", "Character Translation"},
         {"mnuGroups_Space2", nullptr},
         {"mnuGroups_ScriptGroup", "Script Group"},
         {"mnuGroups_RestoreGroup", "Restore Group"}});
  popup("mnuServers", "Servers",
        {{"mnuServers_AddServer", "Add Server"},
         {"mnuServers_RemoveServer", "Remove Server"},
         {"mnuServers_Space1", nullptr},
         {"mnuServers_AddNewGroup", "Add New Group"},
         {"mnuServers_Space3", nullptr},
         {"mnuServers_Refresh", "Refresh"},
         {"mnuServers_Space2", nullptr},
         {"mnuServers_Properties", "Properties..."}});
  popup("mnuIndexes", "Indexes",
        {{"mnuIndexes_UpdateIndex", "Update Index"},
         {"mnuIndexes_RebuildIndex", "Rebuild Index"},
         {"mnuIndexes_DeleteIndex", "Delete Index"},
         {"mnuIndexes_Space1", nullptr},
         {"mnuIndexes_ScheduleUpdate", "Schedule Index Update"},
         {"mnuIndexes_ScheduleRebuild", "Schedule Index Rebuild"},
         {"mnuIndexes_Space4", nullptr},
         {"mnuIndexes_BrowseIndex", "Index Quick Search..."},
         {"mnuIndexes_Space3", nullptr},
         {"mnuIndexes_Properties", "Index Properties..."},
         {"mnuIndexes_Space2", nullptr},
         {"mnuIndexes_CreateNewIndex", "Create New Index"}});
  popup("mnuOrders", "Orders",
        {{"mnuOrders_UpdateOrder", "Update Order"},
         {"mnuOrders_RebuildOrder", "Rebuild Order"},
         {"mnuOrders_DeleteOrder", "Delete Order"},
         {"mnuOrders_Space1", nullptr},
         {"mnuOrders_ScheduleUpdate", "Schedule Order Update"},
         {"mnuOrders_ScheduleRebuild", "Schedule Order Rebuild"},
         {"mnuOrders_Space3", nullptr},
         {"mnuOrders_Properties", "Order Properties..."},
         {"mnuOrders_Space2", nullptr},
         {"mnuOrders_CreateNewOrder", "Create New Order"}});
  popup("mnuNorvex", "Norvex",
        {{"mnuNorvex_AddServer", "Add Server"},
         {"mnuNorvex_Space1", nullptr},
         {"mnuNorvex_Options", "Options..."}});
  popup("mnuIndexGroup", "Index Group",
        {{"mnuIndexGroup_CreateIndex", "Create Index"},
         {"mnuIndexGroup_Space1", nullptr},
         {"mnuIndexGroup_Refresh", "Refresh"}});
  popup("mnuOrderGroup", "Order Group",
        {{"mnuOrderGroup_CreateOrder", "Create Order"},
         {"mnuOrderGroup_Space1", nullptr},
         {"mnuOrderGroup_Refresh", "Refresh"}});
  popup("mnuTaskGroup", "Task Group",
        {{"mnuTaskGroup_AddTask", "Add Custom Task"},
         {"mnuTaskGroup_Space1", nullptr},
         {"mnuTaskGroup_Refresh", "Refresh"}});
  popup("mnuTasks", "Tasks",
        {{"mnuTasks_RunTask", "Run Task"},
         {"mnuTasks_EnableTask", "Enable Task"},
         {"mnuTasks_RemoveTask", "Remove Task"},
         {"mnuTasks_Space2", nullptr},
         {"mnuTasks_TaskErrorMessage", "Task Error Message"},
         {"mnuTasks_Space1", nullptr},
         {"mnuTasks_Properties", "Task Properties..."},
         {"mnuTasks_Space3", nullptr},
         {"mnuTasks_AddTask", "Add Custom Task"}});

  // The commands of this window; the others are connected by their windows.
  ConnectCommand(QStringLiteral("mnuFile_Exist"), [this] { close(); });
  // The command stays disabled when the factory lacks the dialog it opens.
  if (dialogs_.Has(DialogKind::SelectDataSource)) {
    ConnectCommand(QStringLiteral("mnuTools_SetDataSource"),
                   [this] { routines_.SelectDataSource(); });
  }
  // The same procedure can serve several menu items; each item gets its own connection, all gated
  // by the same dialog kind.
  Wire("mnuTools_CreateUniqueKey", &CMainWindow::CreateUniqueKey, DialogKind::CreateKey);
  Wire("mnuTools_CretaeTextIndex", &CMainWindow::CreateTextIndex, DialogKind::CreateFindex);
  Wire("mnuIndexes_CreateNewIndex", &CMainWindow::CreateTextIndex, DialogKind::CreateFindex);
  Wire("mnuIndexGroup_CreateIndex", &CMainWindow::CreateTextIndex, DialogKind::CreateFindex);
  Wire("mnuTools_CreateOrder", &CMainWindow::CreateOrder, DialogKind::CreateOrder);
  Wire("mnuOrders_CreateNewOrder", &CMainWindow::CreateOrder, DialogKind::CreateOrder);
  Wire("mnuOrderGroup_CreateOrder", &CMainWindow::CreateOrder, DialogKind::CreateOrder);
  if (dialogs_.Has(DialogKind::CommandWindow)) {
    ConnectCommand(QStringLiteral("mnuTools_CommandWindow"), [this] { ShowCommandWindow(); });
  }
  ConnectItemCommands();
  ConnectCommand(QStringLiteral("mnuHelp_NorvexHelp"), [this] { ui_.ShowHelp(1020); });
  ConnectCommand(QStringLiteral("mnuHelp_AboutNorvex"),
                 [this] { ShowAbout(context_.Connection(), ui_); });
  ConnectCommand(QStringLiteral("mnuGroups_ScriptGroup"),
                 [this] { ScriptGroup(context_, ui_, routines_); });
  ConnectCommand(QStringLiteral("mnuGroups_RestoreGroup"),
                 [this] { RestoreGroup(context_.Connection(), ui_, ScriptRunnerPath()); });
}

// Connects a menu item to a procedure of this window when the factory has
// the dialog that the procedure needs.
void CMainWindow::Wire(const char* action_name, void (CMainWindow::*procedure)(),
                       DialogKind needs) {
  // Without the dialog, the action is left unconnected and therefore disabled.
  if (!dialogs_.Has(needs)) return;
  // The member pointer is captured by value and called on this window each time the action fires.
  ConnectCommand(QLatin1String(action_name), [this, procedure] { (this->*procedure)(); });
}

void CMainWindow::ConnectCommand(const QString& action_name, std::function<void()> handler) {
  QAction* action = actions_.value(action_name);
  // An unknown action name does nothing; no action is created for it.
  if (!action) return;
  connect(action, &QAction::triggered, this,
          [this, handler = std::move(handler)] { Trap(ui_, handler); });
  action->setEnabled(true);
}

void CMainWindow::BuildToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("Tools"));
  bar->setObjectName(QStringLiteral("tlbMainToolBar"));
  bar->setMovable(false);
  bar->setIconSize(QSize(16, 16));
  bar->setFixedHeight(Px(420));
  QStyle* style = QApplication::style();
  struct Button {
    const char* key;
    const char* text;
    QStyle::StandardPixmap image;
    std::function<void()> action;
    bool available;
  };
  // Toolbar buttons are enabled by dialog availability alone, and Help is always enabled. A
  // disabled QAction does not emit triggered, so its handler never runs.
  const Button buttons[] = {
      {"keyCommandWindow", "Command Window", QStyle::SP_ComputerIcon,
       [this] { ShowCommandWindow(); }, dialogs_.Has(DialogKind::CommandWindow)},
      {"keyConnectToServer", "Connect To Server", QStyle::SP_DriveNetIcon,
       [this] { SelectServer(); }, dialogs_.Has(DialogKind::SelectServer)},
      {"keySelectDataSource", "Select data source", QStyle::SP_DriveHDIcon,
       [this] { routines_.SelectDataSource(); }, dialogs_.Has(DialogKind::SelectDataSource)},
      {"keyCreateGroup", "Create Group", QStyle::SP_FileDialogNewFolder,
       [this] { SelectGroup(); }, dialogs_.Has(DialogKind::SelectGroup)},
      {"keyCreateTextIndex", "Create Text Index", QStyle::SP_FileDialogContentsView,
       [this] { CreateTextIndex(); }, dialogs_.Has(DialogKind::CreateFindex)},
      {"keyCreateOrder", "Create Order", QStyle::SP_FileDialogDetailedView,
       [this] { CreateOrder(); }, dialogs_.Has(DialogKind::CreateOrder)},
      {"keyHelp", "Help", QStyle::SP_MessageBoxQuestion, [this] { ui_.ShowHelp(1020); }, true},
  };
  int position = 0;
  for (const Button& button : buttons) {
    QAction* action = bar->addAction(style->standardIcon(button.image), QLatin1String(button.text));
    action->setObjectName(QLatin1String(button.key));
    action->setToolTip(QLatin1String(button.text));
    action->setEnabled(button.available);
    connect(action, &QAction::triggered, this,
            [this, run = button.action] { Trap(ui_, run); });
    // position counts the buttons added so far. Separators follow the third button ("Select data
    // source") and the sixth ("Create Order"), and none follows Help, the seventh.
    if (++position == 3 || position == 6) bar->addSeparator();
  }
}

void CMainWindow::BuildStatusBar() {
  statusBar()->setSizeGripEnabled(false);
  // SetPanel numbers these from 1: 1 DB Connection, 2 Server, 3 Group, 4 empty, 5 Status.
  const char* const texts[] = {"DB Connection:", "Server:", "Group:", "", "Status: Ready"};
  // Server and group take what their texts need; the rest is shared.
  const int stretch[] = {1, 0, 0, 0, 1};
  // Narrower than the bar that once lay over the panels, so that it fits
  // beside them in the window's first width.
  progress_ = BuildStatusPanels(*statusBar(), texts, stretch, Px(1500), panels_);
  // 195 twips give 13 + 4 = 17 pixels at most.
  progress_->setMaximumHeight(Px(195) + 4);
}

void CMainWindow::SetPopupHandler(std::function<void(QMenu&)> popup) {
  // Replaces the default handler set in the constructor, which pops the menu up at the mouse
  // cursor.
  popup_ = std::move(popup);
}

void CMainWindow::Start() {
  show();
  // Let the empty window paint before the slow steps.
  QTimer::singleShot(0, this, [this] { Trap(ui_, [this] { InitMainWindow(); }); });
  QTimer::singleShot(0, this, [this] {
    Trap(ui_, [this] {
      BuildServerTree();
      UpdateStatusBar();
    });
  });
}

void CMainWindow::InitMainWindow() {
  // Without a configuration, nothing is loaded and the status bar is still updated.
  if (IConsoleConfig* config = context_.Config()) config->LoadConfig();
  UpdateStatusBar();
  progress_->hide();
  // With no list shown, RefreshItemList refreshes the collections but fills no list.
  list_mode_ = kListNothing;
}

void CMainWindow::closeEvent(QCloseEvent* event) {
  if (IConsoleConfig* config = context_.Config()) {
    // A failed save is reported through Trap, and the window still closes.
    Trap(ui_, [config] { config->SaveConfig(); });
  }
  event->accept();
}

void CMainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // When the window becomes active, panels 1 to 3 pick up the connection's current server, group
  // and data source.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    Trap(ui_, [this] { UpdateStatusBar(); });
  }
}

bool CMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress &&
      (watched == tree_->viewport() || watched == list_->viewport())) {
    const auto* press = static_cast<QMouseEvent*>(event);
    // Any button other than the right one counts as 1; ListItemClick sets the value back to 0
    // after it handles a right click.
    mouse_button_ = press->button() == Qt::RightButton ? 2 : 1;
  } else if (event->type() == QEvent::KeyPress && watched == list_ &&
             static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    ListDeleteKey();
    // Returning true consumes the key, so the list's own handling of Delete never runs.
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void CMainWindow::SetPanel(int number, const QString& text) {
  // number is 1-based, so panel 1 is panels_[0]; nothing checks the range.
  panels_[number - 1]->SetPanelText(text);
}

void CMainWindow::UpdateStatusBar() {
  IConnection& connection = context_.Connection();
  SetPanel(2, QStringLiteral("Server: ") + ProperCase(connection.Server()->Alias()));
  SetPanel(3, QStringLiteral("Group: ") + ProperCase(connection.GroupName()));
  SetPanel(1, QStringLiteral("DB Connection: ") + connection.ConnectionDisplayName());
}

void CMainWindow::ShowCommandWindow() {
  // A factory that cannot show the window returns false; the error then goes to the Trap of the
  // command that called this.
  if (!dialogs_.ShowCommandWindow()) {
    throw CConsoleError(QStringLiteral("The command window is not available"));
  }
}

void CMainWindow::SelectServer() { SelectAndShowCurrentServer(DialogKind::SelectServer); }

void CMainWindow::SelectGroup() { SelectAndShowCurrentServer(DialogKind::SelectGroup); }

// Whatever the dialog's outcome, the current server's node is rebuilt with
// its groups: a server or group that the dialog added shows this way.
void CMainWindow::SelectAndShowCurrentServer(DialogKind kind) {
  // The factory may return no dialog; the status bar and the current server's node are refreshed
  // anyway.
  if (auto dialog = dialogs_.Create(kind)) {
    dialog->Load();
    dialog->ShowModal();
  }
  UpdateStatusBar();
  PopulateServer(context_.Connection().Server()->Alias(), true, true);
}

// ---- The tree ----

QTreeWidgetItem* CMainWindow::AddNode(QTreeWidgetItem* parent, const CNodeData& data,
                                      const QString& text, int image, int position) {
  // With no parent, the item becomes top-level, which only the root should be. A position of 0 or
  // more inserts at that index among the parent's children, and -1 appends.
  auto* item = new QTreeWidgetItem;
  item->setText(0, text);
  item->setIcon(0, ConsoleImage(image));
  item->setData(0, kNodeDataRole, QVariant::fromValue(data));
  item->setData(0, kKeyRole, NodeKey(data));
  if (!parent) {
    tree_->addTopLevelItem(item);
  } else if (position >= 0) {
    parent->insertChild(position, item);
  } else {
    parent->addChild(item);
  }
  return item;
}

// Only the root's direct children are searched, by alias and ignoring case; without a root there
// is nothing to find.
QTreeWidgetItem* CMainWindow::FindServerNode(const QString& alias) const {
  QTreeWidgetItem* root = tree_->topLevelItem(0);
  if (!root) return nullptr;
  for (int index = 0; index < root->childCount(); ++index) {
    QTreeWidgetItem* child = root->child(index);
    if (NodeOf(child).alias.compare(alias, Qt::CaseInsensitive) == 0) return child;
  }
  return nullptr;
}

QTreeWidgetItem* CMainWindow::FindNode(const CNodeData& data) const {
  const QString key = NodeKey(data);
  // The root is the single top-level item, and a server is found by its alias. Other kinds are
  // searched breadth-first under the server, matching kind and group without case. For example,
  // {IndexFolder, "Srv", "Sales"} finds the Indexes child of Srv's Sales group. A task folder
  // matches because both groups are empty.
  if (data.kind == NodeKind::Root) return tree_->topLevelItem(0);
  QTreeWidgetItem* server = FindServerNode(data.alias);
  if (!server || data.kind == NodeKind::Server) return server;
  QList<QTreeWidgetItem*> pending{server};
  while (!pending.isEmpty()) {
    QTreeWidgetItem* item = pending.takeFirst();
    const CNodeData node = NodeOf(item);
    if (node.kind == data.kind && node.group.compare(data.group, Qt::CaseInsensitive) == 0) {
      return item;
    }
    for (int index = 0; index < item->childCount(); ++index) pending << item->child(index);
  }
  return nullptr;
}

// Expanding from code must not run the reaction to the user's expansion.
void CMainWindow::ExpandQuietly(QTreeWidgetItem* item) {
  // The blocker restores the tree's signals when it goes out of scope.
  const QSignalBlocker blocker(tree_);
  item->setExpanded(true);
}

void CMainWindow::BuildServerTree() {
  // Clearing deletes every item, so no pointer to an old node stays valid.
  tree_->clear();
  QTreeWidgetItem* root =
      AddNode(nullptr, CNodeData{NodeKind::Root, {}, {}}, QStringLiteral("Norvex"), kImageRoot);
  const std::shared_ptr<IServers> servers = context_.Connection().Servers();
  // Servers are indexed from 1 to Count.
  for (int position = 1; position <= servers->Count(); ++position) {
    const std::shared_ptr<IServer> server = servers->Item(position);
    // The local server is expanded and gets its groups. A remote server gets only its Tasks node
    // here, so its fewer than two children make HandleTreeNode fill it when it is first clicked.
    if (server->IsLocalMachine()) {
      PopulateServer(server->Alias(), false, true);
      PopulateGroups(server->Alias());
    } else {
      PopulateServer(server->Alias(), false, false);
    }
  }
  // The root opens without the itemExpanded handler queuing a node.
  ExpandQuietly(root);
}

void CMainWindow::PopulateServer(const QString& alias, bool populate_groups, bool expand) {
  QTreeWidgetItem* root = tree_->topLevelItem(0);
  // Without a root, BuildServerTree has not run yet, and nothing is added.
  if (!root) return;
  // A rebuilt node keeps its place among the servers.
  int position = -1;
  if (QTreeWidgetItem* old = FindServerNode(alias)) {
    position = root->indexOfChild(old);
    // Deleting the item removes it and its children from the tree. position keeps the server's
    // place, and it stays -1 for a server that had no node.
    delete old;
  }
  try {
    // Item(alias) or IsLocalMachine can throw. The old node is already gone then, so the server
    // disappears from the tree while the message is shown.
    const bool local = context_.Connection().Servers()->Item(alias)->IsLocalMachine();
    QTreeWidgetItem* node = AddNode(root, CNodeData{NodeKind::Server, alias, {}}, alias,
                                    local ? kImageLocalServer : kImageRemoteServer, position);
    // Groups are added before the Tasks node, so Tasks ends up as the server's last child.
    if (populate_groups) PopulateGroups(alias);
    if (expand) ExpandQuietly(node);
    AddNode(node, CNodeData{NodeKind::TaskFolder, alias, {}}, QStringLiteral("Tasks"),
            kImageTasks);
  } catch (...) {
    ui_.ShowMessage(QStringLiteral("Error populating server tree\r\n\r\n") +
                        ErrorDescription(std::current_exception()),
                    MessageButtons::Ok, MessageIcon::Critical, kMessageTitle);
  }
}

void CMainWindow::PopulateGroups(const QString& alias) {
  try {
    IConnection& connection = context_.Connection();
    // Makes this server the connection's current server before its groups are read; this change
    // stays even when no node is found.
    connection.SetServer(connection.Servers()->Item(alias));
    QTreeWidgetItem* server = FindServerNode(alias);
    if (!server) return;
    const std::shared_ptr<IGroups> groups = connection.Groups();
    for (const auto& entry : ItemsByName(*groups, [](IGroup& g) { return g.GroupName(); })) {
      const QString& name = entry.first;
      QTreeWidgetItem* group =
          AddNode(server, CNodeData{NodeKind::Group, alias, name}, name, kImageGroup);
      AddNode(group, CNodeData{NodeKind::IndexFolder, alias, name}, QStringLiteral("Indexes"),
              kImageIndexes);
      AddNode(group, CNodeData{NodeKind::OrderFolder, alias, name}, QStringLiteral("Orders"),
              kImageOrders);
    }
  } catch (...) {
    // A remote server that took the connection but cannot tell its groups
    // is as unreachable as one that refused it: the same offer. Its node is
    // still being filled, so a removal waits until the filling is over.
    bool remote = false;
    try {
      // If even this lookup fails, remote stays false and the plain error message is shown.
      remote = !context_.Connection().Servers()->Item(alias)->IsLocalMachine();
    } catch (...) {
    }
    if (remote) {
      // The inner handler has finished, so current_exception again refers to the failure being
      // handled by the outer catch.
      if (OfferServerRemoval(std::current_exception())) {
        QTimer::singleShot(0, this, [this, alias] {
          // alias is captured by value for the timer. The inner lambda's [&] captures run while
          // the timer's lambda is still running.
          Trap(ui_, [&] {
            context_.Connection().Servers()->RemoveServer(alias);
            BuildServerTree();
          });
        });
      }
      // After the offer, no further message is shown for a remote server, whatever the answer.
      return;
    }
    ui_.ShowMessage(ErrorDescription(std::current_exception()) +
                        QStringLiteral("\r\nError populating group tree"),
                    MessageButtons::Ok, MessageIcon::Critical, kMessageTitle);
  }
}

bool CMainWindow::OfferServerRemoval(const std::exception_ptr& failure) {
  // Only Yes removes the server; No and Cancel keep it.
  return ui_.ShowMessage(ErrorDescription(failure) +
                             QStringLiteral("\r\n\r\nDO YOU WANT TO DELETE THE SERVER FROM "
                                            "THE TOLVAREN CONFIGURATION"),
                         MessageButtons::YesNoCancel, MessageIcon::None, kMessageTitle) ==
         MessageAnswer::Yes;
}

void CMainWindow::QueueTreeNode(QTreeWidgetItem* item, bool clicked) {
  // The node's data is copied now, so the queued handler works even if the item is deleted and
  // rebuilt before the timer fires.
  const CNodeData node = NodeOf(item);
  QTimer::singleShot(0, this, [this, node, clicked] {
    Trap(ui_, [&] { HandleTreeNode(node, clicked); });
  });
}

void CMainWindow::HandleTreeNode(const CNodeData& node, bool clicked) {
  IConnection& connection = context_.Connection();
  if (node.kind != NodeKind::Root) {
    try {
      // A server that cannot be selected is offered for removal, and the click goes no further.
      connection.SetServer(connection.Servers()->Item(node.alias));
    } catch (...) {
      if (OfferServerRemoval(std::current_exception())) {
        connection.Servers()->RemoveServer(node.alias);
        BuildServerTree();
      }
      return;
    }
    UpdateStatusBar();
    if (node.kind == NodeKind::Server) {
      // The node is found again by its data because the clicked item may have been rebuilt since
      // it was queued.
      const QTreeWidgetItem* item = FindNode(node);
      if (item && item->childCount() < 2) PopulateServer(node.alias, true, true);
    }
  }
  const bool in_group = node.kind == NodeKind::Group || node.kind == NodeKind::IndexFolder ||
                        node.kind == NodeKind::OrderFolder;
  if (in_group) {
    // The group is stored on the connection in upper case: "Sales" becomes "SALES".
    connection.SetGroupName(node.group.toUpper());
    UpdateStatusBar();
  }
  // Expansions stop here: the server and group are selected, but there is no popup and no list.
  if (!clicked) return;
  if (mouse_button_ == 2) {
    // A right click opens the popup for the node's kind and leaves the list as it is.
    if (QMenu* menu = popups_.value(NodePopupMenu(node.kind))) popup_(*menu);
    return;
  }
  switch (node.kind) {
    case NodeKind::IndexFolder:
      PopulateIndexes();
      // list_mode_ changes only after the list has been filled; if filling throws, the previous
      // mode stays.
      list_mode_ = kListIndexes;
      break;
    case NodeKind::OrderFolder:
      PopulateOrders();
      list_mode_ = kListOrders;
      break;
    case NodeKind::TaskFolder:
      PopulateTasks();
      list_mode_ = kListTasks;
      break;
    default:
      break;
  }
}

// ---- Statement execution ----

void CMainWindow::CreateWithDialog(DialogKind kind, const QString& tip_sentence) {
  // The dialog reports through the context: dialog_result for a cancel and statement for the text
  // to run.
  std::unique_ptr<IConsoleDialog> dialog = dialogs_.Create(kind);
  if (!dialog) throw CConsoleError(QStringLiteral("This dialog is not available"));
  dialog->Load();
  // Load can already cancel, and then the dialog is never shown.
  if (context_.dialog_result != kDialogCancelled) dialog->ShowModal();
  // The dialog is destroyed before the statement runs.
  dialog.reset();
  // Escape and the close box leave no statement: nothing runs, no tip.
  if (context_.dialog_result == kDialogCancelled || context_.statement.isEmpty()) return;
  RunPendingStatement();
  // The tip comes only after a successful start; if ExecuteInBackground throws, the exception
  // skips it.
  dialogs_.DisplayTip(tip_sentence + kTipTail, true);
}

void CMainWindow::CreateUniqueKey() {
  CreateWithDialog(DialogKind::CreateKey,
                   QStringLiteral(" Norvex will create your unique key in the background and it "
                                  "may take a while before it finishes."));
}

void CMainWindow::CreateTextIndex() {
  CreateWithDialog(DialogKind::CreateFindex,
                   QStringLiteral(" Norvex will create your text index in the background and it "
                                  "may take a while before it finishes."));
}

void CMainWindow::CreateOrder() {
  CreateWithDialog(DialogKind::CreateOrder,
                   QStringLiteral(" Norvex will create your order in the background and it may "
                                  "take a while before it finishes."));
}

void CMainWindow::RunPendingStatement() {
  if (context_.statement.isEmpty()) return;
  // If the database connection fails its test, the user is asked for a data source first; the
  // statement runs either way.
  if (!context_.Connection().APISystem()->TestDBConnection()) routines_.SelectDataSource();
  ExecuteInBackground(context_.statement);
}

void CMainWindow::ExecuteInBackground(QString statement) {
  IConnection& connection = context_.Connection();
  execution_.Start(statement);
  ShowExecutionState();
  // repaint paints the new status right away instead of waiting for the event loop.
  statusBar()->repaint();
  // The link is made before Execute so that events sent as the statement starts reach this window.
  LinkConnection();
  const QString started = statement;
  try {
    connection.SetConnectionString(connection.ConnectionString());
    connection.Execute(statement, false);
  } catch (...) {
    // A statement that never started sends no events: nothing to wait for.
    execution_.StartFailed(started);
    // The link is dropped only when execution_ no longer needs it. The rethrow passes the failure
    // to the command's Trap.
    if (!execution_.LinkSet()) UnlinkConnection();
    ShowExecutionState();
    throw;
  }
}

void CMainWindow::LinkConnection() {
  // A link that already exists is kept, so each signal reaches the window only once however many
  // statements start.
  if (!link_.isEmpty()) return;
  CConnectionSignals& events = context_.Connection().Signals();
  link_ << connect(&events, &CConnectionSignals::ExecutionPercentDone, this,
                   [this](int percent) { OnExecutionPercentDone(percent); });
  link_ << connect(&events, &CConnectionSignals::ExecutionDone, this,
                   [this](bool successful, const QString& command) {
                     OnExecutionDone(successful, command);
                   });
  link_ << connect(&events, &CConnectionSignals::ExecutionError, this,
                   [this](const QString& message, const QString& command) {
                     OnExecutionError(message, command);
                   });
  link_ << connect(&events, &CConnectionSignals::ConnectionChange, this,
                   [this](const QString&, const QString& display_name) {
                     OnConnectionChange(display_name);
                   });
}

void CMainWindow::UnlinkConnection() {
  for (const QMetaObject::Connection& connection : link_) disconnect(connection);
  // Clearing the list lets the next LinkConnection link again.
  link_.clear();
}

void CMainWindow::ShowExecutionState() {
  SetPanel(5, execution_.StatusText());
  ShowProgress(*progress_, execution_.Progress());
}

void CMainWindow::OnExecutionPercentDone(int percent) {
  Trap(ui_, [&] {
    execution_.PercentDone(percent);
    ShowExecutionState();
  });
}

void CMainWindow::OnExecutionDone(bool successful, const QString& command) {
  Trap(ui_, [&] {
    // Done says whether the lists need refreshing; the refresh comes after the link and the status
    // have been settled.
    const bool refresh = execution_.Done(successful, command);
    if (!execution_.LinkSet()) UnlinkConnection();
    ShowExecutionState();
    if (refresh) RefreshItemList();
  });
}

void CMainWindow::OnExecutionError(const QString& message, const QString& command) {
  Trap(ui_, [&] {
    const QString text = execution_.Error(message, command);
    ShowExecutionState();
    // An empty text means execution_ wants no message shown for this error.
    if (!text.isEmpty()) {
      ui_.ShowMessage(text, MessageButtons::Ok, MessageIcon::Critical, kMessageTitle);
    }
  });
}

void CMainWindow::OnConnectionChange(const QString& display_name) {
  SetPanel(1, QStringLiteral("DB Connection: ") + display_name);
}

void CMainWindow::RefreshItemList() {
  IConnection& connection = context_.Connection();
  // Both collections of the current group are refreshed whatever list is shown; then only the
  // shown list is refilled.
  connection.Groups()->Item(connection.GroupName())->Indexes()->Refresh();
  connection.Groups()->Item(connection.GroupName())->Orders()->Refresh();
  switch (list_mode_) {
    case kListIndexes:
      PopulateIndexes();
      break;
    case kListOrders:
      PopulateOrders();
      break;
    case kListTasks:
      PopulateTasks();
      break;
    default:
      break;
  }
}

// ---- The list ----

void CMainWindow::SetColumns(const QStringList& captions, const QList<int>& widths_twips) {
  // Clearing removes every row before the columns are reset.
  list_->clear();
  list_->setColumnCount(captions.size());
  list_->setHeaderLabels(captions);
  for (int column = 0; column < captions.size(); ++column) {
    const int twips = widths_twips.value(column, 0);
    // A missing or zero width gives 1440 twips, which is 96 pixels. In the tasks list, 600 twips
    // give 40 pixels.
    list_->setColumnWidth(column, twips > 0 ? Px(twips) : Px(1440));
  }
}

// Once the rows are in, every column fits its caption and its texts, so
// that none is cut; a column with a width of its own keeps at least that.
void CMainWindow::FitColumns(const QList<int>& widths_twips) {
  for (int column = 0; column < list_->columnCount(); ++column) {
    list_->resizeColumnToContents(column);
    // A missing width gives a floor of 0, so the column simply fits its contents. The tasks list's
    // 1000 twips keep Item at 66 pixels or more.
    const int least = Px(widths_twips.value(column, 0));
    if (list_->columnWidth(column) < least) list_->setColumnWidth(column, least);
  }
}

void CMainWindow::AddRow(const CRowData& data, const QString& text, int image,
                         const QStringList& sub_items) {
  // Passing the list as parent appends the row to it.
  auto* row = new QTreeWidgetItem(list_);
  row->setText(0, text);
  row->setIcon(0, ConsoleImage(image));
  // Rows keep CRowData under the same role that tree nodes use for CNodeData; it is read back with
  // value<CRowData>().
  row->setData(0, kNodeDataRole, QVariant::fromValue(data));
  row->setData(0, kKeyRole, RowKey(data));
  for (int column = 0; column < sub_items.size(); ++column) {
    // sub_items fill columns 1 onward; column 0 holds text.
    row->setText(column + 1, sub_items[column]);
  }
}

void CMainWindow::PopulateIndexes() {
  SetColumns({"Index Name", "Table Name", "Columns Indexed", "Build Date"}, {});
  IConnection& connection = context_.Connection();
  const std::shared_ptr<IIndexes> indexes =
      connection.Groups()->Item(connection.GroupName())->Indexes();
  for (const auto& [name, findex] :
       ItemsByName(*indexes, [](IIndex& i) { return i.IndexName(); })) {
    // An index built from SQL shows "SQL" in place of a table name.
    const QString table = findex->UsesSQLAsTable() ? QStringLiteral("SQL")
                                                   : ProperCase(findex->TableName());
    // The row keeps the name as stored, for later lookups; only the shown text is proper-cased.
    AddRow({RowKind::Index, name}, ProperCase(name), kImageIndexes,
           {table, ProperCase(FormatColumnList(findex->IndexColumns())),
            ProperCase(BuildTimeText(findex->BuildTime()))});
  }
  FitColumns({});
}

void CMainWindow::PopulateOrders() {
  SetColumns({"Order Name", "Table Name", "Columns Ordered", "Build Date"}, {});
  IConnection& connection = context_.Connection();
  const std::shared_ptr<IOrders> orders =
      connection.Groups()->Item(connection.GroupName())->Orders();
  for (const auto& [name, order] : ItemsByName(*orders, [](IOrder& o) { return o.OrderName(); })) {
    const QString table = order->UsesSQLAsTable() ? QStringLiteral("SQL")
                                                  : ProperCase(order->TableName());
    AddRow({RowKind::Order, name}, ProperCase(name), kImageOrders,
           {table, ProperCase(order->OrderColumns()), ProperCase(order->BuildTime())});
  }
  FitColumns({});
}

void CMainWindow::PopulateTasks() {
  // The wait cursor lasts for the whole call, the early return included.
  const CWaitCursor wait;
  const QList<int> widths{0, 600, 600, 600, 1000, 0, 0};
  SetColumns({"Task Name", "Enabled", "Status", "Type", "Item", "Next Run Time", "Last Run Time"},
             widths);
  auto tasks = scheduler_.GetScheduler();
  // Without a scheduler list, the list keeps its headers and has no rows.
  if (!tasks) return;
  // A stable sort keeps tasks with equal names in the scheduler's order.
  std::stable_sort(tasks->begin(), tasks->end(),
                   [](const CScheduledTaskView& left, const CScheduledTaskView& right) {
                     return NameLess(left.name, right.name);
                   });
  for (const CScheduledTaskView& task : *tasks) {
    if (!task.damage.isEmpty()) {
      // A record file that cannot be read: listed by its file name, with
      // the reason in the status column's tip, so that it can be mended.
      AddRow({RowKind::Task, task.name}, task.name, kImageTasks,
             {QString(), QStringLiteral("Damaged Task File"), QString(), QString(), QString(),
              QString()});
      // The row just added is the last top-level item; the reason goes in the tooltip of column 2,
      // Status.
      list_->topLevelItem(list_->topLevelItemCount() - 1)->setToolTip(2, task.damage);
      continue;
    }
    const CTaskCreator creator = SplitTaskCreator(task.creator);
    // Only tasks whose creator's source is the console are listed. Damaged files are handled
    // above, so they are listed whatever their source.
    if (creator.source != kConsoleTaskSource) continue;
    const QString status = task.last_result_readable
                               ? scheduler_.TaskLogStatus(task.name, task.last_run_time)
                               : QStringLiteral("Error Starting Task");
    AddRow({RowKind::Task, task.name}, ProperCase(task.name), kImageTasks,
           {(task.flags & kTaskFlagDisabled) ? QStringLiteral("No") : QStringLiteral("Yes"),
            status, ProperCase(creator.task_type), ProperCase(creator.item_name),
            ProperCase(RunTimeText(task.next_run_time)),
            ProperCase(LastRunTimeText(task.last_run_time))});
  }
  FitColumns(widths);
}

void CMainWindow::ListItemClick(QTreeWidgetItem* row) {
  Trap(ui_, [&] {
    // A left click does nothing here; only a right-button press leads to the popup.
    if (mouse_button_ != 2) return;
    const CRowData data = row->data(0, kNodeDataRole).value<CRowData>();
    if (data.kind == RowKind::Task) {
      // The caption follows column 1, compared in upper case: "Yes" gives "Disable Task", and
      // anything else gives "Enable Task".
      actions_["mnuTasks_EnableTask"]->setText(row->text(1).toUpper() == QStringLiteral("YES")
                                                   ? QStringLiteral("Disable Task")
                                                   : QStringLiteral("Enable Task"));
      const QDateTime zero_date(QDate(1899, 12, 30), QTime(0, 0));
      // The error command is enabled only when the task's log status reads "ERROR" in any case;
      // zero_date is passed in place of a run time.
      actions_["mnuTasks_TaskErrorMessage"]->setEnabled(
          scheduler_.TaskLogStatus(data.name, zero_date).toUpper() == QStringLiteral("ERROR"));
    }
    if (QMenu* menu = popups_.value(RowPopupMenu(data.kind))) popup_(*menu);
    // Resetting the value means a later ListItemClick without a fresh right-button press does
    // nothing.
    mouse_button_ = 0;
  });
}

void CMainWindow::ListDoubleClick() {
  Trap(ui_, [&] {
    const QTreeWidgetItem* row = list_->currentItem();
    // With no current row, nothing happens.
    if (!row) return;
    const CRowData data = row->data(0, kNodeDataRole).value<CRowData>();
    IConnection& connection = context_.Connection();
    switch (data.kind) {
      case RowKind::Index:
        // The properties are those of the named item in the connection's current group.
        dialogs_.ShowItemProperties(
            connection.Groups()->Item(connection.GroupName())->Indexes()->Item(data.name));
        break;
      case RowKind::Order:
        dialogs_.ShowItemProperties(
            connection.Groups()->Item(connection.GroupName())->Orders()->Item(data.name));
        break;
      case RowKind::Task:
        // A task opens only when the factory has the schedule dialog.
        if (dialogs_.Has(DialogKind::Schedule)) OpenTask(data.name);
        break;
    }
  });
}

// Delete acts on the selected row by its kind; nothing without a selection.
void CMainWindow::ListDeleteKey() {
  const QTreeWidgetItem* row = list_->currentItem();
  // A current row that is not selected is ignored.
  if (!row || !row->isSelected()) return;
  const char* command = nullptr;
  switch (row->data(0, kNodeDataRole).value<CRowData>().kind) {
    case RowKind::Index:
      command = "mnuIndexes_DeleteIndex";
      break;
    case RowKind::Order:
      command = "mnuOrders_DeleteOrder";
      break;
    case RowKind::Task:
      command = "mnuTasks_RemoveTask";
      break;
  }
  // Delete goes through the same action as the menu item, so it does nothing while that command is
  // disabled.
  if (QAction* action = actions_.value(QLatin1String(command)); action && action->isEnabled()) {
    action->trigger();
  }
}

}  // namespace console
