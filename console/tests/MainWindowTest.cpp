// The main window on Qt's offscreen platform, driven through its widgets
// and the scripted object model.
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/shell/MainWindow.h"
#include "console/shell/PanelLabel.h"
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/WindowProbe.h"
#include "core/connection/ProgramStart.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>

using namespace console;
using namespace console_test;

namespace {

// Counts the window's load and save calls and stores no settings, so a test can check that
// starting loads once and exiting saves once.
class CCountingConfig : public IConsoleConfig {
 public:
  int loads = 0;
  int saves = 0;
  void LoadConfig() override { ++loads; }
  void SaveConfig() override { ++saves; }
};

// One console on the sample installation (FakeObjectModel.h).
struct CConsole : CWindowProbe {
  // Member initializers have already run when this body starts. The sample installation is added
  // before Start, so the first tree Start builds already holds it. The popup handler is set before
  // Start so that every popup the window opens is logged by object name in popups. processEvents
  // lets any events queued during Start finish before Attach binds the probe to the window's
  // widgets.
  CConsole() {
    model.AddSampleInstallation();
    window.SetPopupHandler([this](QMenu& menu) { popups << menu.objectName(); });
    window.Start();
    QCoreApplication::processEvents();
    Attach(window);
  }

  // Members are built in the order declared: context refers to model and config, dialogs to
  // context, and window to all of them. Moving window above any of these would hand it references
  // to objects not yet built.
  CFakeObjectModel model;
  CCountingConfig config;
  CConsoleContext context{model, &config};
  CRecordingUi ui;
  CFakeDialogs dialogs{context};
  // The schedule dialog keeps the task record it was shown with; the
  // rule-file editor and the options dialog only log. Scripted before the
  // window asks the factory what it has.
  CTaskInfo shown_task;
  // The bool exists only to run this lambda during member initialization, after dialogs and before
  // window. Placed below window, the scripts would arrive after the window has asked the factory.
  bool scripted = [this] {
    // The callback copies the shared task record as it is when the dialog is shown. Tests read
    // shown_task afterwards, whatever later becomes of context.task_info.
    dialogs.Script(DialogKind::Schedule,
                   {{}, [this](CConsoleContext& shared) { shown_task = shared.task_info; }});
    for (DialogKind kind : {DialogKind::EditSoundRules, DialogKind::EditStopWords,
                            DialogKind::EditCharacterTranslation, DialogKind::Options}) {
      // An empty script makes each of these dialogs appear in dialogs.log as Load, Show and Unload
      // of its kind, which ruleEditorAndOptionsOpen compares.
      dialogs.Script(kind, {});
    }
    return true;
  }();
  CFakeScheduler scheduler;
  CMainWindow window{context, ui, dialogs, scheduler};
  // Object names of the popups opened, in order; tests compare it with lists such as
  // {"mnuIndexGroup"}.
  QStringList popups;
};

// Node texts from the first server down to the PUBLIC group's Indexes folder; clicking that node
// puts the list in index mode.
const QStringList kPublicIndexes{"Local Host", "PUBLIC", "Indexes"};

// Sets only name, creator and flags; every other field of the view keeps its default. taskCommands
// passes flags such as 2121 to check that disabling and enabling keep the other bits.
CScheduledTaskView ConsoleTask(const QString& name, const QString& creator, int flags = 0) {
  CScheduledTaskView task;
  task.name = name;
  task.creator = creator;
  task.flags = flags;
  return task;
}

}  // namespace

// Every slot builds its own CConsole, so no window state passes from one test to the next. Tests
// that script a dialog after the console exists build a second CMainWindow on the same context, so
// the new window asks the factory after the script is in place.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Under the single top-level item come the three servers. Local Host starts expanded, with Tasks
  // ahead of its groups. Each folder node holds a key in Qt::UserRole + 1 that names its server,
  // group and kind, here "#SERVER#Local Host#GROUP#PUBLIC#INDEXES#". The progress bar is hidden,
  // the list shows nothing, and settings were loaded once.
  void startsWithTreeAndPanels() {
    CConsole console;
    QCOMPARE(console.Panel(1), QString("DB Connection: [No Connection]"));
    QCOMPARE(console.Panel(2), QString("Server: Local Host"));
    QCOMPARE(console.Panel(3), QString("Group: Public"));
    QCOMPARE(console.Panel(5), QString("Status: Ready"));
    QVERIFY(!console.Bar()->isVisible());
    QCOMPARE(console.config.loads, 1);
    QCOMPARE(console.window.ListMode(), int(kListNothing));
    QCOMPARE(console.Children(console.tree->topLevelItem(0)),
             QStringList({"Local Host", "Build Server", "Down"}));
    QVERIFY(console.Node({"Local Host"})->isExpanded());
    QCOMPARE(console.Children(console.Node({"Local Host"})),
             QStringList({"Tasks", "Archive", "PUBLIC"}));
    QCOMPARE(console.Children(console.Node({"Local Host", "PUBLIC"})),
             QStringList({"Indexes", "Orders"}));
    QCOMPARE(console.Children(console.Node({"Build Server"})), QStringList({"Tasks"}));
    QCOMPARE(console.Node(kPublicIndexes)->data(0, Qt::UserRole + 1).toString(),
             QString("#SERVER#Local Host#GROUP#PUBLIC#INDEXES#"));
    QVERIFY(console.ui.messages.empty());
  }

  // Popups and actions are found by object name, so the names checked here must stay as they are.
  // The toolbar is read as object names with "-" for each separator. Its last action is Help, and
  // triggering it records the topic "1020" in ui.help_shown.
  void menusAndToolBarCarryTheirNames() {
    CConsole console;
    QStringList titles;
    for (QAction* action : console.window.menuBar()->actions()) titles << action->text();
    QCOMPARE(titles, QStringList({"&File", "&Tools", "&Help"}));
    const QStringList popups{"mnuGroups", "mnuServers", "mnuIndexes", "mnuOrders",
                             "mnuNorvex", "mnuIndexGroup", "mnuOrderGroup", "mnuTaskGroup",
                             "mnuTasks"};
    for (const QString& name : popups) QVERIFY2(console.window.Popup(name), qPrintable(name));
    QVERIFY(console.window.findChild<QAction*>("mnuIndexGroup_Refresh"));
    QVERIFY(!console.window.findChild<QAction*>("mnuFile_Test"));
    QCOMPARE(console.window.findChild<QAction*>("mnuFile_Exist")->shortcut(),
             QKeySequence(Qt::Key_F7));
    // Commands whose windows are not there are disabled.
    QVERIFY(!console.window.findChild<QAction*>("mnuTools_CretaeTextIndex")->isEnabled());

    auto* bar = console.window.findChild<QToolBar*>("tlbMainToolBar");
    QStringList keys;
    for (QAction* action : bar->actions()) keys << (action->isSeparator() ? "-" : action->objectName());
    QCOMPARE(keys, QStringList({"keyCommandWindow", "keyConnectToServer", "keySelectDataSource",
                                "-", "keyCreateGroup", "keyCreateTextIndex", "keyCreateOrder",
                                "-", "keyHelp"}));
    bar->actions().last()->trigger();
    QCOMPARE(console.ui.help_shown, QStringList({"1020"}));
  }

  // Triggering Exit hides the window and calls SaveConfig exactly once.
  void exitClosesAndSavesSettings() {
    CConsole console;
    console.window.findChild<QAction*>("mnuFile_Exist")->trigger();
    QVERIFY(!console.window.isVisible());
    QCOMPARE(console.config.saves, 1);
  }

  // ClearLog after Start means only the Groups call made for the server command is counted. The
  // dialog returns Cancel, yet Local Host is still read once more and left expanded. After that
  // rebuild its children come as Archive, PUBLIC, Tasks, not in the startup order.
  void cancelledServerDialogStillRebuildsTheNode() {
    CConsole console;
    console.dialogs.Script(DialogKind::SelectServer,
                           {nullptr, [](CConsoleContext& context) {
                              context.dialog_result = kDialogCancelled;
                            }});
    CMainWindow window(console.context, console.ui, console.dialogs, console.scheduler);
    window.Start();
    QCoreApplication::processEvents();
    console.model.ClearLog();
    window.findChild<QAction*>("keyConnectToServer")->trigger();
    QCOMPARE(console.dialogs.log, QStringList({"Load SelectServer", "Show SelectServer",
                                               "Unload SelectServer"}));
    QCOMPARE(console.model.CountLog("Groups Local Host"), 1);
    auto* tree = window.findChild<QTreeWidget*>("lstMainTree");
    QTreeWidgetItem* local = tree->topLevelItem(0)->child(0);
    QVERIFY(local->isExpanded());
    QCOMPARE(console.Children(local), QStringList({"Archive", "PUBLIC", "Tasks"}));
  }

  // Setting the connection alone leaves panel 1 unchanged; only after RunPendingStatement does it
  // show the display name "Items".
  void connectionChangesReachPanelOneOnlyWhileAStatementRuns() {
    CConsole console;
    console.context.Connection().SetConnectionDisplayName("Items");
    console.context.Connection().SetConnectionString("DSN=items;");
    QCOMPARE(console.Panel(1), QString("DB Connection: [No Connection]"));
    console.context.statement = "UPDATE FINDEX PACKAGES";
    console.window.RunPendingStatement();
    QCOMPARE(console.Panel(1), QString("DB Connection: Items"));
  }

  // Row 0 is a findex built from a SELECT, whose table column reads "SQL", with no columns and no
  // date. Row 1 shows the build time in the system locale's short format passed through
  // ProperCase. The orders list shows its date as plain "yyyy-MM-dd hh:mm:ss" text. Names are
  // shown in proper case, so PACKAGES reads "Packages".
  void indexesFolderFillsTheList() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    QCOMPARE(console.window.ListMode(), int(kListIndexes));
    QCOMPARE(console.Headers(),
             QStringList({"Index Name", "Table Name", "Columns Indexed", "Build Date"}));
    QCOMPARE(console.list->topLevelItemCount(), 2);
    const QString built = QLocale::system().toString(
        QDateTime(QDate(2026, 12, 14), QTime(20, 41, 7)), QLocale::ShortFormat);
    // A findex built from a SELECT; an unreadable build time leaves the
    // date empty and the fill goes on.
    QCOMPARE(console.Row(0), QStringList({"News_sql", "SQL", "", ""}));
    QCOMPARE(console.Row(1), QStringList({"Packages", "Packages", "Name, Description",
                                          ProperCase(built)}));
    QVERIFY(console.ui.messages.empty());

    console.ClickNode({"Local Host", "PUBLIC", "Orders"});
    QCOMPARE(console.window.ListMode(), int(kListOrders));
    QCOMPARE(console.Row(0), QStringList({"By_name", "Packages", "Name,version",
                                          "2026-12-14 20:41:09"}));
  }

  // A group node sets the group panel and the connection's group name, the latter in upper case
  // ("ARCHIVE"). The list keeps the PUBLIC findexes already shown (index mode, two rows), and a
  // left click opens no popup.
  void groupClickChangesOnlyTheGroup() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    console.ClickNode({"Local Host", "Archive"});
    QCOMPARE(console.Panel(3), QString("Group: Archive"));
    QCOMPARE(console.model.Connection()->GroupName(), QString("ARCHIVE"));
    QCOMPARE(console.window.ListMode(), int(kListIndexes));
    QCOMPARE(console.list->topLevelItemCount(), 2);
    QVERIFY(console.popups.isEmpty());
  }

  // Groups, findexes and orders are listed by name whatever their case,
  // numbers in names by their value, not in the order the engine found
  // them.
  void itemsAreListedByName() {
    // New data reaches the tree only through BuildServerTree. "budget" lands between Archive and
    // PUBLIC whatever its case, and NEWS_2 sorts before NEWS_10 because the digits are compared by
    // value. "zeta" and "BETA" show in proper case as Zeta and Beta.
    CConsole console;
    CFakeGroupData& pub = console.model.LocalServer().groups.front();
    for (const char* name : {"zeta", "Alpha", "BETA"}) {
      CFakeObjectModel::AddIndex(pub, name);
      CFakeObjectModel::AddOrder(pub, name);
    }
    for (const char* name : {"NEWS_10", "NEWS_2", "NEWS_1"}) CFakeObjectModel::AddIndex(pub, name);
    console.model.AddGroup(console.model.LocalServer(), "budget");
    console.window.BuildServerTree();
    QCOMPARE(console.Children(console.Node({"Local Host"})),
             QStringList({"Tasks", "Archive", "budget", "PUBLIC"}));
    console.ClickNode(kPublicIndexes);
    QCOMPARE(console.Names(), QStringList({"Alpha", "Beta", "News_1", "News_2", "News_10",
                                           "News_sql", "Packages", "Zeta"}));
    console.ClickNode({"Local Host", "PUBLIC", "Orders"});
    QCOMPARE(console.Names(), QStringList({"Alpha", "Beta", "By_name", "Zeta"}));
  }

  // The connection panel shows the connection's name at the window's
  // first size and, without its caption, at a small one, beside a long
  // status; the whole text stays its tip.
  void connectionPanelShowsItsContent() {
    // UpdateStatusBar runs before any statement, and panel 1 only follows the connection once a
    // statement runs. One Finished event and a Tick then put the long "Completed Successfully"
    // text in panel 5. At the window's first width and at 420 pixels, panel 1 must begin with the
    // name, with or without its caption. The tooltip always holds the full caption and name. At
    // 673 pixels the status panel shows its whole text.
    CConsole console;
    const QString name = "nvxpg (PostgreSQL, user norvex)";
    console.context.Connection().SetConnectionDisplayName(name);
    console.context.Connection().SetConnectionString("DSN=nvxpg;UID=norvex;PWD=x;");
    console.window.UpdateStatusBar();
    console.context.statement = "UPDATE FINDEX PACKAGES";
    console.window.RunPendingStatement();
    console.model.QueueEvents({CFakeEvent::Finished()});
    console.model.Tick();
    auto* panel = Find<CPanelLabel>(console.window, "stbStatusBarPanel1");
    auto* status = Find<CPanelLabel>(console.window, "stbStatusBarPanel5");
    for (const int width : {console.window.width(), 420}) {
      console.window.resize(width, 400);
      QCoreApplication::processEvents();
      QVERIFY2(panel->ShownText().startsWith("nvxpg (") ||
                   panel->ShownText().startsWith("DB Connection: nvxpg ("),
               qPrintable(QString("%1 at %2").arg(panel->ShownText()).arg(width)));
      QCOMPARE(panel->toolTip(), "DB Connection: " + name);
    }
    console.window.resize(673, 400);
    QCoreApplication::processEvents();
    QCOMPARE(status->ShownText(), QString("Status: Command Completed Successfully"));
  }

  // The first click on Build Server reads its groups and adds Night, PUBLIC and Tasks under it.
  // The second click reads nothing new: the log holds "Groups Build Server" once. A right click on
  // Night's Indexes points the connection at that server and at group NIGHT, and opens
  // mnuIndexGroup, but it does not refill the list.
  void remoteServerFillsOnceAndRightClickOpensIndexGroup() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    console.model.ClearLog();
    console.ClickNode({"Build Server"});
    QCOMPARE(console.Children(console.Node({"Build Server"})),
             QStringList({"Night", "PUBLIC", "Tasks"}));
    QCOMPARE(console.Children(console.tree->topLevelItem(0)),
             QStringList({"Local Host", "Build Server", "Down"}));
    console.ClickNode({"Build Server"});
    QCOMPARE(console.model.CountLog("Groups Build Server"), 1);
    QCOMPARE(console.Panel(2), QString("Server: Build Server"));

    console.model.ClearLog();
    console.ClickNode({"Build Server", "Night", "Indexes"}, Qt::RightButton);
    QCOMPARE(console.popups, QStringList({"mnuIndexGroup"}));
    QVERIFY(console.model.Log().contains("SetServer Build Server"));
    QVERIFY(console.model.Log().contains("SetGroupName NIGHT"));
    QCOMPARE(console.Panel(3), QString("Group: Night"));
    // The list still shows the findexes of the local PUBLIC group.
    QCOMPARE(console.window.ListMode(), int(kListIndexes));
    QCOMPARE(console.list->topLevelItemCount(), 2);
  }

  // setExpanded fires the same expansion signal as the branch arrow. The node is still filled and
  // stays expanded, and popups keeps only the mnuServers entry from the right click before.
  void expandingNeverOpensAPopup() {
    CConsole console;
    console.ClickNode({"Local Host"}, Qt::RightButton);
    QCOMPARE(console.popups, QStringList({"mnuServers"}));
    QTreeWidgetItem* remote = console.Node({"Build Server"});
    remote->setExpanded(true);  // as the user's click on the branch arrow
    QCoreApplication::processEvents();
    QCOMPARE(console.popups, QStringList({"mnuServers"}));
    QCOMPARE(console.Children(console.Node({"Build Server"})),
             QStringList({"Night", "PUBLIC", "Tasks"}));
    QVERIFY(console.Node({"Build Server"})->isExpanded());
  }

  // Each row gives the answer to the question about removing the unreachable server.
  void unreachableServer_data() {
    QTest::addColumn<bool>("remove");
    QTest::newRow("No keeps it") << false;
    QTest::newRow("Yes removes it") << true;
  }
  // The answer is queued before the click, so the window's single question box takes it. With Yes,
  // the server list goes from 3 entries to 2 and the node leaves the tree. With No, both keep
  // "Down".
  void unreachableServer() {
    QFETCH(bool, remove);
    CConsole console;
    console.ui.answers = {remove ? MessageAnswer::Yes : MessageAnswer::No};
    console.ClickNode({"Down"});
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QCOMPARE(console.ui.messages[0].buttons, MessageButtons::YesNoCancel);
    QVERIFY(console.ui.messages[0].text.endsWith(
        "\r\n\r\nDO YOU WANT TO DELETE THE SERVER FROM THE TOLVAREN CONFIGURATION"));
    const QStringList expected = remove ? QStringList({"Local Host", "Build Server"})
                                        : QStringList({"Local Host", "Build Server", "Down"});
    QCOMPARE(console.Children(console.tree->topLevelItem(0)), expected);
    QCOMPARE(console.context.Connection().Servers()->Count(), remove ? 2 : 3);
  }

  // A remote server that takes the connection but whose groups cannot be
  // read is unreachable too: the click offers to remove it, as when the
  // connection fails, instead of an error box.
  void serverWhoseGroupsCannotBeRead_data() { unreachableServer_data(); }
  // The connection works but Groups raises the given error, and that leads to the same question as
  // a failed connection. QTRY_ retries the checks until they hold, so the removal may land after
  // further events. Removing Build Server leaves Local Host and Down.
  void serverWhoseGroupsCannotBeRead() {
    QFETCH(bool, remove);
    CConsole console;
    console.model.Fail("Groups", CObjectModelError(1003, "The Norvex server on build.example "
                                                         "is not available"));
    console.ui.answers = {remove ? MessageAnswer::Yes : MessageAnswer::No};
    console.ClickNode({"Build Server"});
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QCOMPARE(console.ui.messages[0].buttons, MessageButtons::YesNoCancel);
    QVERIFY2(console.ui.messages[0].text.endsWith(
                 "\r\n\r\nDO YOU WANT TO DELETE THE SERVER FROM THE TOLVAREN CONFIGURATION"),
             qPrintable(console.ui.messages[0].text));
    QTRY_COMPARE(console.context.Connection().Servers()->Count(), remove ? 2 : 3);
    QTRY_COMPARE(console.Children(console.tree->topLevelItem(0)),
                 remove ? QStringList({"Local Host", "Down"})
                        : QStringList({"Local Host", "Build Server", "Down"}));
  }

  // SetServer fails for Local Host, so the click asks the usual question and Yes is given. The
  // second box is the error trap's, titled Tolvaren, because Local Host cannot be removed.
  void removingTheLocalHostShowsTheTrap() {
    CConsole console;
    console.model.Fail("SetServer", CObjectModelError(1003, "not available"));
    console.ui.answers = {MessageAnswer::Yes};
    console.ClickNode({"Local Host"});
    QCOMPARE(console.ui.messages.size(), size_t(2));
    QCOMPARE(console.ui.messages[1].text,
             QString("Unexpected Error: You cannot remove the Local Host"));
    QCOMPARE(console.ui.messages[1].title, QString("Tolvaren"));
  }

  // Finished on the first Tick ends the statement before any progress, so the bar never shows.
  // Both the Indexes and the Orders of the current group PUBLIC are refreshed, and
  // context.statement still holds the statement that ran.
  void doneAtFirstTickRefreshesWithoutBar() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    console.context.statement = "CREATE FINDEX X ON T NAME KEY ID";
    console.window.RunPendingStatement();
    QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
    console.model.ClearLog();
    console.model.QueueEvents({CFakeEvent::Finished()});
    QVERIFY(console.model.Tick());
    QCOMPARE(console.Panel(5), QString("Status: Command Completed Successfully"));
    QVERIFY(!console.Bar()->isVisible());
    QVERIFY(console.model.Log().contains("Indexes.Refresh PUBLIC"));
    QVERIFY(console.model.Log().contains("Orders.Refresh PUBLIC"));
    QVERIFY(console.ui.messages.empty());
    QCOMPARE(console.context.statement, QString("CREATE FINDEX X ON T NAME KEY ID"));
  }

  // Each Tick takes one queued event: the first shows the bar at 40, and the second, Finished,
  // hides it and sets it back to 0.
  void progressShowsTheBar() {
    CConsole console;
    console.context.statement = "UPDATE FINDEX PACKAGES";
    console.window.RunPendingStatement();
    console.model.QueueEvents({CFakeEvent::PercentDone(40), CFakeEvent::Finished()});
    console.model.Tick();
    QVERIFY(console.Bar()->isVisible());
    QCOMPARE(console.Bar()->value(), 40);
    console.model.Tick();
    QVERIFY(!console.Bar()->isVisible());
    QCOMPARE(console.Bar()->value(), 0);
  }

  // The box repeats the statement with the password word of CONNECT replaced by "***". A failed
  // statement refreshes no Indexes or Orders, and the window drops its execution link.
  void errorShowsOneMaskedBoxAndNoRefresh() {
    CConsole console;
    console.context.statement = "CONNECT shop ann hunter2";
    console.window.RunPendingStatement();
    console.model.ClearLog();
    console.model.QueueEvents({CFakeEvent::Failed("Login failed")});
    console.model.Tick();
    QCOMPARE(console.ui.messages.size(), size_t(1));
    const CShownMessage& box = console.ui.messages[0];
    QVERIFY(box.text.startsWith("ERROR EXECUTING COMMAND:\r\n\r\nCONNECT shop ann ***\r\n"));
    QVERIFY(!box.text.contains("hunter2"));
    QCOMPARE(box.icon, MessageIcon::Critical);
    QCOMPARE(box.title, QString("Norvex"));
    QCOMPARE(console.Panel(5), QString("Status: Command Completed With Errors"));
    QVERIFY(!console.model.Log().join('\n').contains("Refresh"));
    QVERIFY(!console.window.Execution().LinkSet());
  }

  // A second statement started while the first runs: its end is its own,
  // and the first one's later failure still reaches the window.
  void eachStatementReportsItsOwnEnd() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    const QString first = "CREATE FINDEX SLOW ON V TXT KEY ID";
    const QString second = "UPDATE FINDEX QUICK";
    console.context.statement = first;
    console.window.RunPendingStatement();
    console.context.statement = second;
    console.window.RunPendingStatement();
    console.model.ClearLog();
    console.model.QueueEvents({CFakeEvent::Finished(second), CFakeEvent::PercentDone(30),
                               CFakeEvent::Failed("no such function", first)});
    console.model.Tick();
    QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
    QVERIFY(console.model.Log().contains("Indexes.Refresh PUBLIC"));
    console.model.Tick();
    QVERIFY(console.Bar()->isVisible());
    console.model.Tick();
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QCOMPARE(console.ui.messages[0].text,
             "ERROR EXECUTING COMMAND:\r\n\r\n" + first + "\r\n\r\nno such function");
    QCOMPARE(console.Panel(5), QString("Status: Command Completed With Errors"));
    QVERIFY(!console.Bar()->isVisible());
    QVERIFY(!console.window.Execution().LinkSet());
  }

  // Trap runs the call under the console's error trap. The box shows the trap's message and not
  // the statement, so "PWD=secret" never appears. The link is dropped at once, and a later
  // Finished event leaves the status at "With Errors".
  void failedStartEndsWithErrorsAndDropsTheLink() {
    CConsole console;
    console.context.statement = "FROBNICATE PWD=secret";
    Trap(console.ui, [&] { console.window.RunPendingStatement(); });
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QCOMPARE(console.ui.messages[0].text,
             QString("Unexpected Error: The provided SQL Statement is not a valid Norvex SQL "
                     "Statement"));
    QCOMPARE(console.Panel(5), QString("Status: Command Completed With Errors"));
    QVERIFY(!console.window.Execution().LinkSet());
    console.model.QueueEvents({CFakeEvent::Finished()});
    console.model.Tick();
    QCOMPARE(console.Panel(5), QString("Status: Command Completed With Errors"));
  }

  // This window is never Started, yet the toolbar command works. The statement the dialog leaves
  // is invalid, and without any Trap around the trigger the menu command's own trap shows the box
  // with title Tolvaren. A start that fails shows no Tip.
  void failedStartFromAMenuShowsTheTrap() {
    CConsole console;
    console.dialogs.Script(DialogKind::CreateFindex,
                           {nullptr, [](CConsoleContext& context) {
                              context.statement = "NOT A STATEMENT PWD=secret";
                            }});
    CMainWindow window(console.context, console.ui, console.dialogs, console.scheduler);
    window.findChild<QAction*>("keyCreateTextIndex")->trigger();
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QCOMPARE(console.ui.messages[0].text,
             QString("Unexpected Error: The provided SQL Statement is not a valid Norvex SQL "
                     "Statement"));
    QCOMPARE(console.ui.messages[0].title, QString("Tolvaren"));
    QVERIFY(!console.dialogs.log.join('\n').contains("Tip"));
  }

  // Escape needs cancel set too, because in both cases nothing may run.
  void createCommands_data() {
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("escape");
    QTest::newRow("OK runs and tips") << false << false;
    QTest::newRow("Cancel runs nothing") << true << false;
    // Escape hides the dialog without its Cancel: no statement, no tip.
    QTest::newRow("Escape runs nothing and shows no tip") << true << true;
  }
  // The first callback clears the statement and marks the dialog accepted. The second sets Cancel,
  // or leaves everything as it was for Escape, or sets the statement for OK. Escape thus leaves an
  // accepted result with an empty statement, and nothing must run from that. Only OK executes the
  // statement and logs a fourth dialog entry, the modal tip.
  void createCommands() {
    QFETCH(bool, cancel);
    QFETCH(bool, escape);
    CConsole console;
    console.dialogs.Script(DialogKind::CreateOrder,
                           {[](CConsoleContext& context) {
                              context.statement.clear();
                              context.dialog_result = kDialogAccepted;
                            },
                            [cancel, escape](CConsoleContext& context) {
                              if (escape) return;
                              if (cancel) {
                                context.dialog_result = kDialogCancelled;
                              } else {
                                context.statement = "CREATE ORDER O ON T NAME KEY ID";
                              }
                            }});
    CMainWindow window(console.context, console.ui, console.dialogs, console.scheduler);
    console.model.ClearLog();
    window.findChild<QAction*>("mnuTools_CreateOrder")->trigger();
    QCOMPARE(console.dialogs.log.mid(0, 3),
             QStringList({"Load CreateOrder", "Show CreateOrder", "Unload CreateOrder"}));
    QCOMPARE(console.model.Log().contains("Execute CREATE ORDER O ON T NAME KEY ID"), !cancel);
    QCOMPARE(console.dialogs.log.size(), cancel ? 3 : 4);
    if (!cancel) {
      QVERIFY(console.dialogs.log[3].startsWith(
          "Tip modal  Norvex will create your order in the background"));
    }
  }

  // ConnectCommand attaches a handler to the delete command so the test can capture the name it
  // acts on. The row shows "News_sql", but the CRowData in Qt::UserRole keeps the engine's name
  // NEWS_SQL. The Delete key, the double click (Properties) and the right click (mnuIndexes) all
  // act on that row.
  void rowsKeepRealNamesForCommands() {
    CConsole console;
    QString deleted;
    console.window.ConnectCommand("mnuIndexes_DeleteIndex", [&] {
      deleted = console.list->currentItem()->data(0, Qt::UserRole).value<CRowData>().name;
    });
    console.ClickNode(kPublicIndexes);
    console.list->setFocus();
    QTest::keyClick(console.list, Qt::Key_Delete);
    QCOMPARE(deleted, QString());  // nothing selected
    console.Click(console.list, console.list->topLevelItem(0), Qt::LeftButton);
    QVERIFY(console.popups.isEmpty());
    QTest::keyClick(console.list, Qt::Key_Delete);
    QCOMPARE(deleted, QString("NEWS_SQL"));
    QTest::mouseDClick(console.list->viewport(), Qt::LeftButton, {},
                       console.list->visualItemRect(console.list->topLevelItem(0)).center());
    QVERIFY(console.dialogs.log.contains("Properties index NEWS_SQL"));
    console.Click(console.list, console.list->topLevelItem(0), Qt::RightButton);
    QCOMPARE(console.popups, QStringList({"mnuIndexes"}));
  }

  // Four tasks go in and three rows come out, sorted by name. "Other", whose creator begins with
  // lower-case "norvex", is not among them. The damaged file shows "Damaged Task File" with the
  // scheduler's reason as the tooltip. Nightly's time before 2000 reads "Never", and Products
  // Update takes its status "Error" from log_status. A right click on the enabled Products Update
  // offers "Disable Task" and enables the error message command.
  void taskList() {
    CConsole console;
    const QDateTime before2000(QDate(1999, 12, 31), QTime(23, 59, 59));
    const QDateTime ran(QDate(2026, 12, 1), QTime(3, 0));
    console.scheduler.tasks = {
        {"Products Update", "Norvex;Update;Products", 0, true, ran, ran.addDays(1), {}},
        {"Nightly", "Norvex;Custom;N/A", kTaskFlagDisabled, false, before2000, ran, {}},
        {"Other", "norvex;Update;X", 0, true, ran, ran, {}},
        {"Broken.job", {}, 0, true, {}, {}, "the value of Flags is no number: x"},
    };
    console.scheduler.log_status = {{"Products Update", "Error"}};
    console.ClickNode({"Local Host", "Tasks"});
    QCOMPARE(console.window.ListMode(), int(kListTasks));
    QCOMPARE(console.list->topLevelItemCount(), 3);
    // In the order a person reads the names. A damaged task file is
    // listed, with the reason as the status's tip.
    QCOMPARE(console.Row(0).mid(0, 3), QStringList({"Broken.job", "", "Damaged Task File"}));
    QCOMPARE(console.list->topLevelItem(0)->toolTip(2),
             QString("the value of Flags is no number: x"));
    QCOMPARE(console.Row(2).mid(0, 5), QStringList({"Products Update", "Yes", "Error", "Update",
                                                    "Products"}));
    QCOMPARE(console.Row(1), QStringList({"Nightly", "No", "Error Starting Task", "Custom", "N/a",
                                          ProperCase(RunTimeText(ran)), "Never"}));
    console.Click(console.list, console.list->topLevelItem(2), Qt::RightButton);
    QCOMPARE(console.popups, QStringList({"mnuTasks"}));
    QCOMPARE(console.window.findChild<QAction*>("mnuTasks_EnableTask")->text(),
             QString("Disable Task"));
    QVERIFY(console.window.findChild<QAction*>("mnuTasks_TaskErrorMessage")->isEnabled());
  }

  // The record that the schedule dialog receives from each command that
  // creates a task.
  void taskRecords_data() {
    QTest::addColumn<QStringList>("node");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("record");  // name, creator, script, custom
    QTest::newRow("index update")
        << kPublicIndexes << "mnuIndexes_ScheduleUpdate"
        << QStringList{"Products Update", "Norvex;Update;Products", "UPDATE FINDEX Products", "0"};
    QTest::newRow("order rebuild")
        << QStringList{"Local Host", "PUBLIC", "Orders"} << "mnuOrders_ScheduleRebuild"
        << QStringList{"Dates Rebuild", "Norvex;Rebuild;Dates", "UPDATE ORDER Dates REBUILD", "0"};
    QTest::newRow("custom task")
        << QStringList{"Local Host", "Tasks"} << "mnuTasks_AddTask"
        << QStringList{"Custom Task", "Norvex;Custom;N/A", "", "1"};
  }
  // Products and Dates sort last in their lists, so the last row is the item scheduled. From Tasks
  // the last row is Nightly, yet the record is a new custom task. The leftover script must not
  // reach the dialog, and every record is new (mbolIsExisting false) with script type 0.
  void taskRecords() {
    QFETCH(QStringList, node);
    QFETCH(QString, action);
    QFETCH(QStringList, record);
    CConsole console;
    CFakeGroupData& pub = console.model.LocalServer().groups.front();
    CFakeObjectModel::AddIndex(pub, "Products");
    CFakeObjectModel::AddOrder(pub, "Dates");
    console.scheduler.tasks = {ConsoleTask("Nightly", "Norvex;Custom;N/A")};
    console.context.task_info.mstrScript = "left over";
    console.ClickNode(node);
    console.list->setCurrentItem(console.list->topLevelItem(console.list->topLevelItemCount() - 1));
    console.window.findChild<QAction*>(action)->trigger();
    QCOMPARE(console.dialogs.log,
             QStringList({"Load Schedule", "Show Schedule", "Unload Schedule"}));
    const CTaskInfo& shown = console.shown_task;
    QCOMPARE((QStringList{shown.mstrName, shown.mstrCreator, shown.mstrScript,
                          QString::number(shown.mbolIsCustom)}),
             record);
    QVERIFY(!shown.mbolIsExisting);
    QCOMPARE(shown.mintScriptType, qint16(0));
  }

  // The schedule dialog of a findex with a saved connection opens on that
  // connection, and the status bar says so while it is open.
  void scheduleDialogShowsTheItemsConnection() {
    // This script replaces the console's Schedule script, so the callback reads panel 1 while the
    // dialog is open. There it shows the findex's display name "Sales", while before the command
    // it showed no connection.
    CConsole console;
    CFakeGroupData& pub = console.model.LocalServer().groups.front();
    CFakeObjectModel::AddIndex(pub, "Products",
                               {{"HasConnectionString", "True"},
                                {"ConnectionString", "DSN=Sales;PWD=***;"},
                                {"SavedConnectionString", "DSN=Sales;PWD=hunter2;"},
                                {"ConnectionDisplayName", "Sales"}});
    QString shown_panel;
    console.dialogs.Script(DialogKind::Schedule, {{}, [&](CConsoleContext&) {
                                                    shown_panel = console.Panel(1);
                                                  }});
    QCOMPARE(console.Panel(1), QString("DB Connection: [No Connection]"));
    console.ClickNode(kPublicIndexes);
    console.list->setCurrentItem(console.list->findItems("Products", Qt::MatchExactly).value(0));
    console.window.findChild<QAction*>("mnuIndexes_ScheduleUpdate")->trigger();
    QCOMPARE(shown_panel, QString("DB Connection: Sales"));
  }

  // From the Tasks node, a custom task without a working data source asks
  // for one first; a cancelled data source dialog still leads on.
  void customTaskAsksForADataSourceFirst() {
    // SetTestDBConnection(false) makes the connection test fail, so the data source dialog opens
    // first. Its Cancel still leads to the Schedule dialog with a custom record and no message
    // box.
    CConsole console;
    console.model.SetTestDBConnection(false);
    console.dialogs.Script(DialogKind::SelectDataSource,
                           {{}, [](CConsoleContext& context) {
                              context.dialog_result = kDialogCancelled;
                            }});
    console.window.findChild<QAction*>("mnuTaskGroup_AddTask")->trigger();
    QCOMPARE(console.dialogs.log,
             QStringList({"Load SelectDataSource", "Show SelectDataSource",
                          "Unload SelectDataSource", "Load Schedule", "Show Schedule",
                          "Unload Schedule"}));
    QVERIFY(console.shown_task.mbolIsCustom);
    QVERIFY(console.ui.messages.empty());
  }

  // Run, Enable and Disable, Remove and the error message act on the
  // scheduler's own name, kept in the row (the row shows one blank).
  void taskCommands() {
    // other_bits is 1 + 8 + 64 + 2048 = 2121. Disabling must add only kTaskFlagDisabled, which the
    // expected calls show as bit 4 (Save with 2125), and enabling must give back exactly 2121. The
    // scheduler's name has two spaces, the row shows one, and every call must use the two-space
    // name.
    CConsole console;
    const int other_bits = 1 | 8 | 0x40 | 0x800;
    console.scheduler.tasks = {ConsoleTask("Nightly  Run", "Norvex;Custom;N/A", other_bits),
                               ConsoleTask("Products Update", "Norvex;Update;Products")};
    console.scheduler.log_error = {{"Nightly  Run", "The following error occured"}};
    console.ClickNode({"Local Host", "Tasks"});
    QCOMPARE(console.Row(0).mid(0, 2), QStringList({"Nightly Run", "Yes"}));
    const auto trigger = [&](const char* action) {
      console.list->setCurrentItem(console.list->topLevelItem(0));
      console.window.findChild<QAction*>(action)->trigger();
    };
    // The row acted on stays selected when the list is read again.
    for (const char* action : {"mnuTasks_RunTask", "mnuTasks_EnableTask", "mnuTasks_EnableTask"}) {
      console.list->setCurrentItem(console.list->topLevelItem(1));
      console.window.findChild<QAction*>(action)->trigger();
      QVERIFY2(console.list->currentItem() != nullptr, action);
      QCOMPARE(console.list->currentItem()->text(0), QString("Products Update"));
    }
    console.scheduler.calls.clear();
    trigger("mnuTasks_RunTask");
    trigger("mnuTasks_EnableTask");
    QCOMPARE(console.scheduler.tasks[0].flags, other_bits | kTaskFlagDisabled);
    QCOMPARE(console.Row(0)[1], QString("No"));
    trigger("mnuTasks_EnableTask");
    QCOMPARE(console.scheduler.tasks[0].flags, other_bits);
    QCOMPARE(console.scheduler.calls,
             QStringList({"Run Nightly  Run", QString("Save Nightly  Run %1").arg(other_bits | 4),
                          QString("Save Nightly  Run %1").arg(other_bits)}));
    trigger("mnuTasks_TaskErrorMessage");
    QCOMPARE(console.ui.messages.back().text, QString("The following error occured"));
    QCOMPARE(console.ui.messages.back().title, QString("Script Error Message"));
    QCOMPARE(console.ui.messages.size(), size_t(1));

    // No or Cancel to the question changes nothing and leaves the list.
    console.scheduler.calls.clear();
    // The row pointer is kept to show that No and Cancel leave the very same item, so the list was
    // not read again.
    QTreeWidgetItem* row = console.list->topLevelItem(0);
    for (MessageAnswer answer : {MessageAnswer::No, MessageAnswer::Cancel}) {
      console.ui.answers = {answer};
      trigger("mnuTasks_RemoveTask");
      QCOMPARE(console.list->topLevelItem(0), row);
    }
    QVERIFY(console.scheduler.calls.isEmpty());
    QCOMPARE(console.ui.messages.back().text,
             QString("Are you sure you want to delete the task Nightly Run"));
    QCOMPARE(console.ui.messages.back().buttons, MessageButtons::YesNoCancel);
    console.ui.answers = {MessageAnswer::Yes};
    trigger("mnuTasks_RemoveTask");
    QCOMPARE(console.scheduler.calls, QStringList({"Delete Nightly  Run"}));
    QCOMPARE(console.list->topLevelItemCount(), 1);

    // A task removed meanwhile ends in the error trap; an unreachable
    // scheduler (which has said so itself) ends the command quietly.
    console.scheduler.tasks.clear();
    trigger("mnuTasks_RunTask");
    QVERIFY(console.ui.messages.back().text.startsWith("Unexpected Error: there is no task"));
    const size_t shown = console.ui.messages.size();
    console.scheduler.reachable = false;
    trigger("mnuTasks_EnableTask");
    QCOMPARE(console.ui.messages.size(), shown);
  }

  // Task Properties and the double click load the script into a cleared
  // record; without a script file the 7111 box shows and no dialog opens.
  void taskPropertiesLoadTheScript() {
    // With no script file, the Properties command shows only the trap box and no dialog, so
    // dialogs.log stays empty.
    CConsole console;
    console.scheduler.tasks = {ConsoleTask("Nightly Run", "Norvex;Custom;N/A")};
    console.ClickNode({"Local Host", "Tasks"});
    console.list->setCurrentItem(console.list->topLevelItem(0));

    console.window.findChild<QAction*>("mnuTasks_Properties")->trigger();
    QVERIFY(console.dialogs.log.isEmpty());
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QVERIFY(console.ui.messages[0].text.startsWith(
        "Unexpected Error: This scheduled task has no associated Norvex script and is therefore "
        "not a valid Norvex task.\r\n\r\n"));

    ISystemObject& system = *console.context.Connection().APISystem();
    // The script file sits in the tasks folder under the task's name with the space replaced by
    // "_", so "Nightly Run" becomes "Nightly_Run".
    system.SaveText(system.GetPath(patFullPathTasks) + "Nightly_Run", "Sub Main\r\nEnd Sub");
    // These leftovers must not reach the dialog: the record is cleared before the script is
    // loaded, so shown_task is not custom and has no creator. The single click selects the row,
    // and the double click then opens Schedule once, for an existing task.
    console.context.task_info.mbolIsCustom = true;
    console.context.task_info.mstrCreator = "left over";
    console.Click(console.list, console.list->topLevelItem(0), Qt::LeftButton);
    QTest::mouseDClick(console.list->viewport(), Qt::LeftButton, {},
                       console.list->visualItemRect(console.list->topLevelItem(0)).center());
    QCOMPARE(console.dialogs.log,
             QStringList({"Load Schedule", "Show Schedule", "Unload Schedule"}));
    const CTaskInfo& shown = console.shown_task;
    QCOMPARE(shown.mstrName, QString("Nightly Run"));
    QCOMPARE(shown.mstrScript, QString("Sub Main\r\nEnd Sub"));
    QVERIFY(shown.mbolIsExisting);
    QVERIFY(!shown.mbolIsCustom);
    QVERIFY(shown.mstrCreator.isEmpty());
  }

  // The rule-file editor and the options dialog open from the Tools menu
  // and from the group and root popups.
  void ruleEditorAndOptionsOpen() {
    // Every Tools entry and its popup twin must open the same dialog kind. Each command must log
    // only its own Load, Show and Unload, so the log is cleared before each trigger.
    CConsole console;
    const std::pair<const char*, const char*> items[] = {
        {"mnuTools_EditSoundRules", "EditSoundRules"},
        {"mnuGroups_EditSoundRules", "EditSoundRules"},
        {"mnuTools_EditStopWords", "EditStopWords"},
        {"mnuGroups_EditStopWords", "EditStopWords"},
        {"mnuTools_CharacterTranslation", "EditCharacterTranslation"},
        {"mnuGroups_CharacterTranslation", "EditCharacterTranslation"},
        {"mnuTools_Options", "Options"},
        {"mnuNorvex_Options", "Options"}};
    for (const auto& [action, kind] : items) {
      console.dialogs.log.clear();
      console.window.findChild<QAction*>(action)->trigger();
      QCOMPARE(console.dialogs.log, QStringList({QString("Load ") + kind, QString("Show ") + kind,
                                                 QString("Unload ") + kind}));
    }
    QVERIFY(console.ui.messages.empty());
  }
};

// StartProgram runs before QApplication exists. QT_QPA_PLATFORM is set before the QApplication is
// built, because Qt chooses its platform plugin at construction, so the window runs with no
// display. qExec runs the private slots in order and feeds each *_data row to its test.
int main(int argc, char** argv) {
  StartProgram();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "MainWindowTest.moc"
