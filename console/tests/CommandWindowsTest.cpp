// The properties, tip and help windows, the settings file and the group and
// help commands, on Qt's offscreen platform and the scripted object model.
#include "console/shell/ConsoleConfig.h"
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/GroupCommands.h"
#include "console/shell/HelpWindow.h"
#include "console/shell/ItemPropertiesWindow.h"
#include "console/shell/MainWindow.h"
#include "console/shell/TipWindow.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "core/connection/ProgramStart.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStatusBar>
#include <QTreeWidget>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>

using namespace console;
using namespace console_test;

namespace {

using Rows = QList<QStringList>;

// Collects the label and value text of each grid row. Every row must have items in both columns,
// because item() is dereferenced directly.
Rows GridRows(const QTableWidget& grid) {
  Rows rows;
  for (int row = 0; row < grid.rowCount(); ++row) {
    rows << QStringList{grid.item(row, 0)->text(), grid.item(row, 1)->text()};
  }
  return rows;
}

// Returns the value of the first row with this label. "<no row>" tells a missing row apart from a
// row whose value is empty.
QString Value(const Rows& rows, const QString& label) {
  for (const QStringList& row : rows) {
    if (row[0] == label) return row[1];
  }
  return QStringLiteral("<no row>");
}

// Connection, context and recording services on the sample installation.
struct CSetup {
  // Opens the connection once and then clears the log, so each test sees only the model calls made
  // by its own action.
  CSetup() {
    model.AddSampleInstallation();
    context.Connection();
    model.ClearLog();
  }
  CFakeObjectModel model;
  // The context gets no settings object, because these tests do not touch the settings file.
  CConsoleContext context{model, nullptr};
  CRecordingUi ui;
  CFakeDialogs dialogs{context};
  CConnectionRoutines routines{context, dialogs, ui, [] {}};
};


// The main window on the sample installation, clicked through its tree.
struct CWindow : CSetup {
  // The no-op popup handler keeps right clicks from running a real menu. processEvents lets the
  // work Start queued finish before the tree and the list are looked up.
  CWindow() {
    window.SetPopupHandler([](QMenu&) {});
    window.Start();
    QCoreApplication::processEvents();
    tree = window.findChild<QTreeWidget*>("lstMainTree");
    list = window.findChild<QTreeWidget*>("lstMainList");
  }
  // Walks down from the first top-level item, one level for each text. A text with no matching
  // child leaves the walk at the item reached so far, and the next text is searched under it.
  void ClickNode(const QStringList& path) {
    QTreeWidgetItem* item = tree->topLevelItem(0);
    for (const QString& text : path) {
      for (int index = 0; item && index < item->childCount(); ++index) {
        if (item->child(index)->text(0) == text) {
          item = item->child(index);
          break;
        }
      }
    }
    // Scrolling first makes visualItemRect describe a visible rectangle, so the click lands on the
    // item.
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
    QCoreApplication::processEvents();
  }
  // Makes the row current without clicking it. If several rows carry the text, the last one wins.
  void SelectRow(const QString& text) {
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
      if (list->topLevelItem(index)->text(0) == text) {
        list->setCurrentItem(list->topLevelItem(index));
      }
    }
  }
  QStringList Rows() {
    QStringList texts;
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
      texts << list->topLevelItem(index)->text(0);
    }
    return texts;
  }
  // Status bar panels are labels named by their number, such as "stbStatusBarPanel3".
  QString Panel(int number) {
    return window.findChild<QLabel*>(QStringLiteral("stbStatusBarPanel%1").arg(number))->text();
  }
  // Triggers the action as a menu or toolbar would, with no event on screen.
  void Run(const char* action) { window.findChild<QAction*>(action)->trigger(); }

  CFakeScheduler scheduler;
  CMainWindow window{context, ui, dialogs, scheduler};
  QTreeWidget* tree = nullptr;
  QTreeWidget* list = nullptr;
};

// "<missing>" marks a file that could not be opened, so a test can tell it apart from an empty
// file.
QString ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
  return QString::fromLatin1(file.readAll());
}

// QVERIFY here returns only from this helper, so a failed open skips the write but does not stop
// the calling test.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

}  // namespace

class CommandWindowsTest : public QObject {
  Q_OBJECT

 private slots:
  // The grid is expected to show upper-case names capitalised ("NEWS_TEXT" as "News_text").
  // Columns lose their "#" weights and their trailing comma ("TITLE#3,BODY#1," as "Title, Body").
  // Properties that were never set still get rows, with defaults such as "False".
  void propertiesOfAFindex() {
    CFakeObjectModel model;
    CFakeGroupData& group = model.LocalServer().groups.front();
    CFakeObjectModel::AddIndex(group, "NEWS_TEXT",
                               {{"TableName", "NEWS_ITEMS"},
                                {"IndexColumns", "TITLE#3,BODY#1,"},
                                {"KeyColumn", "NEWS_ID"},
                                {"SupportsScore", "1"},
                                {"Separators", ",;#"},
                                {"IndexTypeName", "TEXT"},
                                {"KeyCount", "42"},
                                {"FracmentationLevel", "7"},
                                {"ConnectionDisplayName", "News DB"},
                                {"BuildTime", "2026-12-14 20:41:07"},
                                {"Version", "5.1"}});
    CFakeObjectModel::AddIndex(group, "BY_SQL",
                               {{"UsesSQLAsTable", "1"},
                                {"SelectSQL", "SELECT ID, TITLE FROM NEWS WHERE A = 1, 2"},
                                {"TableName", "NEWS"},
                                {"BuildTime", "not a date"},
                                {"Version", "5.1"}});
    const auto findexes = model.NewConnection()->Groups()->Item("PUBLIC")->Indexes();

    CItemPropertiesWindow plain(findexes->Item("NEWS_TEXT"), nullptr);
    QCOMPARE(plain.windowTitle(), QString("Index Info"));
    QCOMPARE(plain.Grid()->horizontalHeaderItem(0)->text(), QString("Property"));
    QCOMPARE(plain.Grid()->horizontalHeaderItem(1)->text(), QString("Value"));
    const Rows rows = GridRows(*plain.Grid());
    QStringList labels;
    for (const QStringList& row : rows) labels << row[0];
    QCOMPARE(labels, QStringList({"Index Name", "Table Name", "Indexed Columns", "Key Column",
                                  "Supports Score", "Supports Phrases", "Uses Stemming",
                                  "Separators", "Format", "Key Count", "Word Count",
                                  "Distinct Words", "Fracmentation Level", "DB Connection",
                                  "Build Time", "Version"}));
    QCOMPARE(Value(rows, "Index Name"), QString("News_text"));
    QCOMPARE(Value(rows, "Table Name"), QString("News_items"));
    QCOMPARE(Value(rows, "Indexed Columns"), QString("Title, Body"));
    QCOMPARE(Value(rows, "Supports Score"), QString("True"));
    QCOMPARE(Value(rows, "Supports Phrases"), QString("False"));
    QCOMPARE(Value(rows, "Separators"), QString(",;#"));
    QCOMPARE(Value(rows, "Key Count"), QString("42"));
    QCOMPARE(Value(rows, "Fracmentation Level"), QString("7"));
    // Only checked to be non-empty; the shown date format is not pinned.
    QVERIFY(!Value(rows, "Build Time").isEmpty());

    // A SELECT with commas stays in one cell; an unreadable build time is "".
    CItemPropertiesWindow sql(findexes->Item("BY_SQL"), nullptr);
    const Rows sql_rows = GridRows(*sql.Grid());
    // For an index built on SQL, the second row is "SQL" with the whole statement, commas
    // included. No "Table Name" row appears.
    QCOMPARE(sql_rows[1], QStringList({"SQL", "SELECT ID, TITLE FROM NEWS WHERE A = 1, 2"}));
    QCOMPARE(Value(sql_rows, "Table Name"), QString("<no row>"));
    QCOMPARE(Value(sql_rows, "Build Time"), QString());
    QCOMPARE(Value(sql_rows, "Version"), QString("5.1"));
  }

  // A property that cannot be read leaves the rows read before it and a
  // last row saying why.
  void propertiesUpToOneThatCannotBeRead() {
    CFakeObjectModel model;
    CFakeObjectModel::AddIndex(model.LocalServer().groups.front(), "NEWS_TEXT",
                               {{"TableName", "NEWS_ITEMS"}});
    const auto findex =
        model.NewConnection()->Groups()->Item("PUBLIC")->Indexes()->Item("NEWS_TEXT");
    // The failure hits the "Info" call. The name row is read before that call, so it is the only
    // row kept ahead of the error row.
    model.Fail("Info", CObjectModelError(53, "The findex NEWS_TEXT is damaged"));
    CItemPropertiesWindow window(findex, nullptr);
    const Rows rows = GridRows(*window.Grid());
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0], QStringList({"Index Name", "News_text"}));
    QCOMPARE(rows[1][0], QString("Error"));
    QVERIFY2(rows[1][1].contains("The findex NEWS_TEXT is damaged"), qPrintable(rows[1][1]));
  }

  void propertiesOfAnOrderAndOfNothing() {
    CFakeObjectModel model;
    CFakeObjectModel::AddOrder(model.LocalServer().groups.front(), "BY_NAME",
                               {{"TableName", "PACKAGES"},
                                {"OrderColumns", "NAME#1,VERSION"},
                                {"OrderTypeName", "TEXT"},
                                {"BuildTime", "2026-13-40 99:00:00"},
                                {"Version", "5.1"}});
    const auto order = model.NewConnection()->Groups()->Item("PUBLIC")->Orders()->Item("BY_NAME");
    // An order alone gives the order title and the order rows.
    CItemPropertiesWindow window(nullptr, order);
    QCOMPARE(window.windowTitle(), QString("Order Info"));
    const Rows rows = GridRows(*window.Grid());
    QStringList labels;
    for (const QStringList& row : rows) labels << row[0];
    QCOMPARE(labels, QStringList({"Order Name", "Table Name", "Ordered Columns", "Key Column",
                                  "Format", "DB Connection", "Build Time", "Version"}));
    // Unlike index columns, order columns are expected with only the first letter of the whole
    // text capitalised, weights kept.
    QCOMPARE(Value(rows, "Ordered Columns"), QString("Name#1,version"));
    // An impossible date, such as month 13, shows as an empty value.
    QCOMPARE(Value(rows, "Build Time"), QString());
    QCOMPARE(Value(rows, "Version"), QString("5.1"));

    // With neither item, the window uses the index title and shows no rows.
    CItemPropertiesWindow empty(nullptr, nullptr);
    QCOMPARE(empty.windowTitle(), QString("Index Info"));
    QCOMPARE(empty.Grid()->rowCount(), 0);
  }

  // Each case loads a file, or none when the text is "-", then checks the tip flag and the file
  // that SaveConfig writes. Only "false", "False" and "0" turn tips off, and "yes" or an empty
  // value leave them on. Keys match in any case. A duplicate key keeps the first value and drops
  // the later line. An unreadable line stops reading and loses everything after it. A missing
  // final line end is added.
  void settingsFileCases() {
    struct Case {
      const char* name;
      QByteArray file;  // "-" for none
      bool display_tip;
      QString saved;  // the file after SaveConfig
    };
    const Case cases[] = {
        {"missing", "-", true, ""},
        {"false", "\"DISPLAY_TIP\",\"false\"\r\n", false, "\"DISPLAY_TIP\",\"false\"\r\n"},
        {"zero", "\"DISPLAY_TIP\",\"0\"\r\n", false, "\"DISPLAY_TIP\",\"0\"\r\n"},
        {"yes", "\"DISPLAY_TIP\",\"yes\"\r\n", true, "\"DISPLAY_TIP\",\"yes\"\r\n"},
        {"empty value", "\"display_tip\",\"\"\r\n", true, "\"display_tip\",\"\"\r\n"},
        {"duplicate key", "\"DISPLAY_TIP\",\"False\"\r\n\"display_tip\",\"True\"\r\n\"A\",\"1\"\r\n",
         false, "\"DISPLAY_TIP\",\"False\"\r\n\"A\",\"1\"\r\n"},
        {"bad line stops", "\"A\",\"1\"\r\nnot a pair\r\n\"DISPLAY_TIP\",\"False\"\r\n", true,
         "\"A\",\"1\"\r\n"},
        {"no final line end", "\"DISPLAY_TIP\",\"False\"", false, "\"DISPLAY_TIP\",\"False\"\r\n"},
    };
    for (const Case& test : cases) {
      QTemporaryDir dir;
      // The Config folder exists only when a file is written. The "missing" case expects
      // SaveConfig to create the folder and an empty file.
      const QString path = dir.filePath("Config/imcfg.txt");
      if (test.file != "-") {
        QDir().mkpath(dir.filePath("Config"));
        WriteFile(path, test.file);
      }
      CRecordingUi ui;
      CConsoleConfig config(ui, [&] { return path; });
      config.LoadConfig();
      QVERIFY2(config.DisplayTip() == test.display_tip, test.name);
      config.SaveConfig();
      QVERIFY2(ReadFile(path) == test.saved, test.name);
      // None of these files may cause a message box.
      QVERIFY2(ui.messages.empty(), test.name);
    }
  }

  // Changing a loaded setting removes its line and appends the new value at the end. With
  // "DISPLAY_TIP" False and then "OTHER", setting true gives "OTHER" followed by "DISPLAY_TIP"
  // True.
  void settingMovesToTheEndAndFailedSaveTellsOnce() {
    QTemporaryDir dir;
    const QString path = dir.filePath("imcfg.txt");
    WriteFile(path, "\"DISPLAY_TIP\",\"False\"\r\n\"OTHER\",\"x\"\r\n");
    CRecordingUi ui;
    CConsoleConfig config(ui, [&] { return path; });
    config.LoadConfig();
    config.SetDisplayTip(true);
    config.SaveConfig();
    QCOMPARE(ReadFile(path), QString("\"OTHER\",\"x\"\r\n\"DISPLAY_TIP\",\"True\"\r\n"));

    // A folder where the file should be: the old content stays, one box.
    CConsoleConfig blocked(ui, [&] { return dir.path(); });
    blocked.SaveConfig();
    QCOMPARE(int(ui.messages.size()), 1);
    QVERIFY(ui.messages[0].text.startsWith("Error saving the Tolvaren config file\r\n\r\n"));
    QCOMPARE(ui.messages[0].title, QString("Norvex"));
    QCOMPARE(ui.messages[0].icon, MessageIcon::Information);
  }

  // The zero-delay timer runs inside the modal dialog's own event loop. It finds the tip window,
  // ticks "do not show" and clicks Close. The inner block ends the first settings object before
  // the file is read.
  void checkedTipBoxSuppressesTheNextTip() {
    QTemporaryDir dir;
    const QString path = dir.filePath("imcfg.txt");
    CRecordingUi ui;
    {
      CConsoleConfig config(ui, [&] { return path; });
      config.LoadConfig();
      bool shown = false;
      QTimer::singleShot(0, [&] {
        auto* tip = qobject_cast<CTipWindow*>(QApplication::activeModalWidget());
        QVERIFY(tip);
        shown = true;
        QCOMPARE(tip->findChild<QLabel*>("lblTip")->text(), QString("Tip text"));
        tip->findChild<QCheckBox*>("chkShowAgain")->setChecked(true);
        tip->findChild<QPushButton*>("cmdClose")->click();
      });
      DisplayTip(config, nullptr, "Tip text", true);
      QVERIFY(shown);
      config.SaveConfig();
    }
    QCOMPARE(ReadFile(path), QString("\"DISPLAY_TIP\",\"False\"\r\n"));
    CConsoleConfig next(ui, [&] { return path; });
    next.LoadConfig();
    // With tips now off, the modeless call must leave no visible tip window. The loop below checks
    // every top-level widget.
    DisplayTip(next, nullptr, "Tip text", false);  // shows nothing, returns at once
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      QVERIFY(!(qobject_cast<CTipWindow*>(widget) && widget->isVisible()));
    }
  }

  // Each listed topic id must map to its own existing page, and 1050 must fall back to the index
  // page. A map entry naming a missing file, or one that leaves the folder with "..", also falls
  // back to the index.
  void everyHelpIdHasAPage() {
    const QString folder = QStringLiteral(NVX_HELP_DIR);
    for (int id : {1000, 1010, 1020, 1030, 1040, 1060, 1070, 1080, 1090}) {
      const QString page = HelpPagePath(folder, id);
      QVERIFY2(page != QDir(folder).filePath("index.html"), qPrintable(QString::number(id)));
      QVERIFY(QFileInfo(page).isFile());
    }
    QVERIFY(HelpPagePath(folder, 1050).endsWith("/index.html"));
    QVERIFY(QFileInfo(QDir(folder).filePath("task-scheduler.html")).isFile());
    // A missing page falls back to the index silently.
    QTemporaryDir dir;
    WriteFile(dir.filePath("topics.map"), "1020 gone.html\n1030 ../escape.html\n");
    QCOMPARE(HelpPagePath(dir.path(), 1020), dir.filePath("index.html"));
    QCOMPARE(HelpPagePath(dir.path(), 1030), dir.filePath("index.html"));

    CHelpWindow window(folder);
    window.ShowTopic(1020);
    QCOMPARE(window.Browser()->documentTitle(), QString("The main window"));
    // An unknown id shows the index page in the window.
    window.ShowTopic(4711);
    QCOMPARE(window.Browser()->documentTitle(), QString("Norvex console help"));

    // Every help command of a window reuses its one help window.
    QWidget owner;
    // Two topics for the same owner must share one help window, which ends up showing the second
    // topic.
    ShowHelpTopic(&owner, 1020);
    ShowHelpTopic(&owner, 1030);
    const auto windows = owner.findChildren<CHelpWindow*>();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows[0]->Browser()->documentTitle(), QString("Quick search"));
  }

  // Both the help menu entry and the help key ask for topic 1020. The about command shows exactly
  // one box with the fixed text below.
  void menuToolbarAndAboutCommands() {
    CSetup setup;
    CFakeScheduler scheduler;
    CMainWindow window(setup.context, setup.ui, setup.dialogs, scheduler);
    window.findChild<QAction*>("mnuHelp_NorvexHelp")->trigger();
    window.findChild<QAction*>("keyHelp")->trigger();
    QCOMPARE(setup.ui.help_shown, QStringList({"1020", "1020"}));

    window.findChild<QAction*>("mnuHelp_AboutNorvex")->trigger();
    QCOMPARE(int(setup.ui.messages.size()), 1);
    QCOMPARE(setup.ui.messages[0].title, QString("Norvex v5.0"));
    QCOMPARE(setup.ui.messages[0].text,
             QString("*********   Norvex v5.0 Beta   *******\r\n\r\n"
                     "*********   Norvex Objects   *********\r\n\r\n"
                     "Norvex Objects....... v5.0\r\n\r\n"
                     "************   Core API   ***********\r\n\r\n"
                     "Search Core API...... v5.07\r\n"
                     "Command Core API... v5.07\r\n"
                     "Flex-Data Core API... v5.07\r\n"
                     "System Core API...... v5.07\r\n\r\n"
                     "**********************************"));
  }


  // Each case builds a fresh window, clicks the node and selects the row if one is given, then
  // answers No. It expects exactly one Yes/No question and no model call. The group's name is
  // asked in upper case although the node shows "Archive".
  void noToAConfirmationCallsNothing() {
    struct Case {
      QStringList node;
      QString row;
      const char* action;
      QString question;
    };
    const Case cases[] = {
        {{"Local Host", "PUBLIC", "Indexes"}, "Packages", "mnuIndexes_DeleteIndex",
         "Are you sure you want to delete the index Packages"},
        {{"Local Host", "PUBLIC", "Orders"}, "By_name", "mnuOrders_DeleteOrder",
         "Are you sure you want to delete the order By_name"},
        {{"Local Host", "Archive"}, "", "mnuGroups_RemoveGroup",
         "Are you sure you want to delete the group ARCHIVE and all its indexes and orders"},
        {{"Build Server"}, "", "mnuServers_RemoveServer",
         "Are you sure you want to remove the server Build Server"},
    };
    for (const Case& test : cases) {
      CWindow console;
      console.ClickNode(test.node);
      if (!test.row.isEmpty()) console.SelectRow(test.row);
      // The log is cleared after the clicks, so only calls made by the command itself are counted.
      console.model.ClearLog();
      console.ui.answers = {MessageAnswer::No};
      console.Run(test.action);
      QCOMPARE(int(console.ui.messages.size()), 1);
      QCOMPARE(console.ui.messages[0].text, test.question);
      QCOMPARE(console.ui.messages[0].buttons, MessageButtons::YesNo);
      QCOMPARE(console.ui.messages[0].title, QString("Norvex"));
      QCOMPARE(console.model.Log(), QStringList());
    }
  }

  // The public group and the local server must be refused with an error box. The collapsed server
  // node shows that no rebuild took place.
  void removeGroupAndServer() {
    CWindow console;
    // The public group and the local machine are refused; nothing is rebuilt.
    console.ClickNode({"Local Host", "PUBLIC"});
    // A rebuild would expand the collapsed node again.
    console.tree->topLevelItem(0)->child(0)->setExpanded(false);
    console.ui.answers = {MessageAnswer::Yes};
    console.Run("mnuGroups_RemoveGroup");
    QCOMPARE(console.ui.messages.back().text,
             QString("Unexpected Error: You cannot remove the Public group"));
    console.ui.answers = {MessageAnswer::Yes};
    console.Run("mnuServers_RemoveServer");
    QCOMPARE(console.ui.messages.back().text,
             QString("Unexpected Error: You cannot remove the Local Host"));
    // The refusal box carries a different title from the confirmation questions.
    QCOMPARE(console.ui.messages.back().title, QString("Tolvaren"));
    QVERIFY(!console.tree->topLevelItem(0)->child(0)->isExpanded());

    // Removing a group must select the public group, as panel 3 shows. It must leave only "PUBLIC"
    // and "Tasks" under the still expanded server.
    console.ClickNode({"Local Host", "Archive"});
    QCOMPARE(console.Panel(3), QString("Group: Archive"));
    console.ui.answers = {MessageAnswer::Yes};
    console.Run("mnuGroups_RemoveGroup");
    QCOMPARE(console.Panel(3), QString("Group: Public"));
    QTreeWidgetItem* local = console.tree->topLevelItem(0)->child(0);
    QStringList groups;
    for (int index = 0; index < local->childCount(); ++index) groups << local->child(index)->text(0);
    QCOMPARE(groups, QStringList({"PUBLIC", "Tasks"}));
    QVERIFY(local->isExpanded());

    // Removing the remote server calls the model once and leaves two children under the root.
    console.ClickNode({"Build Server"});
    console.ui.answers = {MessageAnswer::Yes};
    console.Run("mnuServers_RemoveServer");
    QCOMPARE(console.model.CountLog("RemoveServer Build Server"), 1);
    QCOMPARE(console.tree->topLevelItem(0)->childCount(), 2);
  }

  // Updating an index runs as a queued statement, and each Tick delivers one queued event. After
  // the 50 percent event the list is unchanged, although "LATE" was added. Only the finished event
  // reloads the list, which then shows "Late".
  void updateRefreshAndDelete() {
    CWindow console;
    console.ClickNode({"Local Host", "PUBLIC", "Indexes"});
    console.SelectRow("Packages");
    console.model.QueueEvents({CFakeEvent::PercentDone(50), CFakeEvent::Finished()});
    console.model.ClearLog();
    console.Run("mnuIndexes_UpdateIndex");
    QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
    QVERIFY(console.model.Log().contains("Execute UPDATE FINDEX PACKAGES"));
    // The list changes only after the statement ended well.
    CFakeObjectModel::AddIndex(console.model.LocalServer().groups.front(), "LATE");
    console.model.Tick();
    QCOMPARE(console.Rows(), QStringList({"News_sql", "Packages"}));
    console.model.Tick();
    QCOMPARE(console.Panel(5), QString("Status: Command Completed Successfully"));
    QCOMPARE(console.Rows(), QStringList({"Late", "News_sql", "Packages"}));

    // Refresh of the Orders folder shows the orders, so Delete acts on them.
    console.Run("mnuOrderGroup_Refresh");
    QCOMPARE(console.window.ListMode(), int(kListOrders));
    console.Run("mnuTaskGroup_Refresh");
    QCOMPARE(console.window.ListMode(), int(kListTasks));
    console.Run("mnuIndexGroup_Refresh");
    QCOMPARE(console.window.ListMode(), int(kListIndexes));
    console.SelectRow("News_sql");
    console.ui.answers = {MessageAnswer::Yes};
    // A confirmed delete removes the row from the list.
    console.Run("mnuIndexes_DeleteIndex");
    QCOMPARE(console.Rows(), QStringList({"Late", "Packages"}));
    console.SelectRow("Packages");
    console.Run("mnuIndexes_BrowseIndex");
    // Browsing goes through the dialogs, with the row's name in upper case.
    QVERIFY(console.dialogs.log.contains("BrowseIndex PACKAGES"));
  }

  // Runs once with Cancel and once with OK. The dialog must see the stored path first. An OK with
  // "/data/new//" must store "/data/new/" with a single trailing slash, and Cancel must store
  // nothing.
  void setDataPathStoresOnlyOnOk() {
    for (const bool ok : {false, true}) {
      CSetup setup;
      QString seen;
      setup.dialogs.Script(DialogKind::SelectDirectory,
                           {{}, [&](CConsoleContext& context) {
                              seen = context.path;
                              if (ok) {
                                context.path = "/data/new//";
                              } else {
                                context.dialog_result = kDialogCancelled;
                              }
                            }});
      CFakeScheduler scheduler;
      CMainWindow window(setup.context, setup.ui, setup.dialogs, scheduler);
      // The path is set after the window is built, so the dialog sees this value.
      setup.context.Connection().APISystem()->setskmkey("path", "/data/old/");
      setup.model.ClearLog();
      window.findChild<QAction*>("mnuToolsSetDataPath")->trigger();
      QCOMPARE(seen, QString("/data/old/"));
      QCOMPARE(setup.model.Log().filter("setskmkey"),
               ok ? QStringList({"setskmkey path=/data/new/"}) : QStringList());
    }
  }

  // A remote server's data folder is set on its machine: even an OK writes
  // nothing there.
  void setDataPathOfARemoteServerWritesNothing() {
    // With a remote server selected, an OK in the dialog still makes no setskmkey call.
    CSetup setup;
    setup.dialogs.Script(DialogKind::SelectDirectory,
                         {{}, [&](CConsoleContext& context) { context.path = "/data/new/"; }});
    CFakeScheduler scheduler;
    CMainWindow window(setup.context, setup.ui, setup.dialogs, scheduler);
    setup.context.Connection().SetServer(
        setup.context.Connection().Servers()->Item("Build Server"));
    setup.model.ClearLog();
    window.findChild<QAction*>("mnuToolsSetDataPath")->trigger();
    QCOMPARE(setup.model.Log().filter("setskmkey"), QStringList());
  }

  // The default script name is built from the server's folder. The first call has no file answer,
  // so the save dialog counts as cancelled and nothing is scripted or saved. The second call
  // scripts the group once and saves it to the chosen path with no message.
  void scriptGroup() {
    CSetup setup;
    const QString default_name = "/fake/server/0/Public_BackupScript.vbs";
    QCOMPARE(GroupScriptDefaultName(*setup.context.ConnectionPtr()), default_name);

    ScriptGroup(setup.context, setup.ui, setup.routines);  // Cancel
    QCOMPARE(setup.ui.file_dialogs, QStringList({"Save " + default_name}));
    QCOMPARE(setup.model.CountLog("ScriptItemsCreate PUBLIC"), 0);
    QVERIFY(setup.model.Log().filter("SaveText").isEmpty());

    setup.ui.file_answers = {"/backup/my group.vbs"};
    ScriptGroup(setup.context, setup.ui, setup.routines);
    QCOMPARE(setup.model.CountLog("ScriptItemsCreate PUBLIC"), 1);
    QCOMPARE(setup.model.CountLog("SaveText /backup/my group.vbs"), 1);
    QVERIFY(setup.ui.messages.empty());
  }

  // The first call is cancelled in the open dialog and shows no message. In the next call the file
  // is chosen and the confirmation is cancelled, so nothing starts. The confirmation names the log
  // file, which is the script path plus ".log". In the call after that, OK starts the given
  // program with "-s" and the script path as one argument, with its quotes and apostrophe kept. A
  // process that cannot start must throw CConsoleError.
  void restoreGroup() {
    CSetup setup;
    IConnection& connection = setup.context.Connection();
    RestoreGroup(connection, setup.ui, "/opt/norvex/nvxExecute");  // Cancel in the file dialog
    QCOMPARE(setup.ui.file_dialogs,
             QStringList({"Open /fake/server/0/Public_BackupScript.vbs"}));
    QVERIFY(setup.ui.messages.empty());

    const QString script = "/backup/it's \"my\" group.vbs";
    setup.ui.file_answers = {script, script};
    setup.ui.answers = {MessageAnswer::Cancel, MessageAnswer::Ok};
    RestoreGroup(connection, setup.ui, "/opt/norvex/nvxExecute");
    QVERIFY(setup.ui.started.empty());
    QCOMPARE(setup.ui.messages[0].text,
             "All indexes and orders will be rebuild in the background, this may take a "
             "while.\r\n\r\nLog information will be written to " + script + ".log");
    QCOMPARE(setup.ui.messages[0].buttons, MessageButtons::OkCancel);
    QCOMPARE(setup.ui.messages[0].title, QString("Norvex"));

    RestoreGroup(connection, setup.ui, "/opt/norvex/nvxExecute");
    QCOMPARE(int(setup.ui.started.size()), 1);
    QCOMPARE(setup.ui.started[0], QStringList({"/opt/norvex/nvxExecute", "-s", script}));

    setup.ui.file_answers = {script};
    setup.ui.answers = {MessageAnswer::Ok};
    setup.ui.start_works = false;
    QVERIFY_THROWS_EXCEPTION(CConsoleError,
                             RestoreGroup(connection, setup.ui, "/opt/norvex/nvxExecute"));
  }
};

int main(int argc, char** argv) {
  StartProgram();
  // The offscreen platform is set before QApplication exists, so the tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  CommandWindowsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "CommandWindowsTest.moc"
