// The main window's commands on the object-model library and the real
// engines, on Qt's offscreen platform and the demo's installation (made by
// nvxdemo in a temporary folder): the popup commands on findexes, orders
// and groups, the properties window, Set Data Path and About, and a group
// script written by Script Group and run back by the script runner beside
// the console. Message boxes and dialogs answer from the recording services.
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/GroupCommands.h"
#include "console/shell/HalmoraObjectModel.h"
#include "console/shell/ItemPropertiesWindow.h"
#include "console/shell/MainWindow.h"
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/HalmoraInstallation.h"
#include "console/tests/support/WindowProbe.h"
#include "core/connection/ProgramStart.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <memory>

using namespace console;
using namespace console_test;

namespace {

// Starts programs for real, as the console does, and still logs them.
class CLaunchingUi : public CRecordingUi {
 public:
  bool StartProcess(const QString& program, const QStringList& arguments) override {
    CRecordingUi::StartProcess(program, arguments);
    return QProcess::startDetached(program, arguments);
  }
};

// The scripted dialogs, whose properties window is the real one: it keeps
// the caption and the rows of the last one shown.
class CPropertyDialogs : public CFakeDialogs {
 public:
  using CFakeDialogs::CFakeDialogs;
  bool ShowItemProperties(const std::shared_ptr<IIndex>& findex) override {
    Keep(CItemPropertiesWindow(findex, nullptr));
    return true;
  }
  bool ShowItemProperties(const std::shared_ptr<IOrder>& order) override {
    Keep(CItemPropertiesWindow(nullptr, order));
    return true;
  }
  QString Value(const QString& label) const { return rows.value(label, "<no row>"); }

  QString caption;
  QMap<QString, QString> rows;
  QStringList cut;

 private:
  // Also notes the labels of values that the shown window cuts.
  void Keep(CItemPropertiesWindow&& window) {
    caption = window.windowTitle();
    rows.clear();
    cut.clear();
    window.show();
    QCoreApplication::processEvents();
    const QTableWidget& grid = *window.Grid();
    for (int row = 0; row < grid.rowCount(); ++row) {
      const QString value = grid.item(row, 1)->text();
      rows.insert(grid.item(row, 0)->text(), value);
      if (grid.viewport()->width() - grid.columnWidth(0) <
          grid.fontMetrics().horizontalAdvance(value)) {
        cut << grid.item(row, 0)->text();
      }
    }
  }
};

// One console on the installation that NORVEX_REGISTRY names; the data
// source dialog chooses the demo's data source.
struct CConsole : CWindowProbe {
  CConsole() {
    window.SetPopupHandler([this](QMenu& menu) { popups << menu.objectName(); });
    window.Start();
    QCoreApplication::processEvents();
    Attach(window);
  }

  void SelectRow(const QString& text) {
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
      if (list->topLevelItem(index)->text(0) == text) {
        Click(list, list->topLevelItem(index), Qt::LeftButton);
        return;
      }
    }
    QFAIL(qPrintable("no row " + text));
  }
  // The command of a popup menu, after a right click on the node that
  // opened `popup`.
  void Command(const QStringList& node, const QString& popup, const char* action) {
    popups.clear();
    ClickNode(node, Qt::RightButton);
    Trigger(popup, action);
  }
  // The same on a row of the list as it stands.
  void RowCommand(const QString& row, const QString& popup, const char* action) {
    popups.clear();
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
      if (list->topLevelItem(index)->text(0) == row) {
        Click(list, list->topLevelItem(index), Qt::RightButton);
      }
    }
    Trigger(popup, action);
  }
  void Trigger(const QString& popup, const char* action) {
    QCOMPARE(popups, QStringList({popup}));
    QAction* command = window.findChild<QAction*>(action);
    QVERIFY2(command && command->isEnabled(), action);
    command->trigger();
  }
  QString Messages() const {
    QStringList texts;
    for (const CShownMessage& message : ui.messages) texts << message.text;
    return texts.join('\n');
  }

  std::unique_ptr<IObjectModel> model = OpenHalmoraObjectModel();
  CNoConfig config;
  CConsoleContext context{*model, &config};
  CLaunchingUi ui;
  CPropertyDialogs dialogs{context};
  // The steps of the group and folder dialogs, set by the tests. Scripted
  // before the window asks the factory what it has.
  std::function<void(CConsoleContext&)> group_dialog;
  std::function<void(CConsoleContext&)> folder_dialog;
  bool scripted = [this] {
    dialogs.Script(DialogKind::SelectDataSource,
                   {{}, [](CConsoleContext& shared) {
                      shared.Connection().SetConnectionString(
                          QString::fromStdString(DemoConnectionString()));
                      shared.Connection().SetConnectionDisplayName(kDemoDataSource);
                    }});
    dialogs.Script(DialogKind::SelectGroup,
                   {{}, [this](CConsoleContext& shared) { group_dialog(shared); }});
    dialogs.Script(DialogKind::SelectDirectory,
                   {{}, [this](CConsoleContext& shared) { folder_dialog(shared); }});
    return true;
  }();
  CFakeScheduler scheduler;
  CMainWindow window{context, ui, dialogs, scheduler};
  QStringList popups;
};

// A second connection on the demo's data source, in `group`, that builds
// items behind the window's back.
struct CHelper {
  explicit CHelper(const QString& group) {
    connection->SetConnectionString(QString::fromStdString(DemoConnectionString()));
    connection->SetGroupName(group);
  }
  void Build(QString statement) { connection->Execute(statement, true); }

  std::unique_ptr<IObjectModel> model = OpenHalmoraObjectModel();
  std::shared_ptr<IConnection> connection = model->NewConnection();
};

const QStringList kPublicIndexes{"Local Host", "PUBLIC", "Indexes"};
const QStringList kPublicOrders{"Local Host", "PUBLIC", "Orders"};
const QString kCompleted = "Status: Command Completed Successfully";

// Whether a fresh connection finds that findex (true) or order (false) in
// the group.
bool EngineHas(const QString& group, const QString& name, bool findex) {
  CHelper fresh(group);
  const std::shared_ptr<IGroup> found = fresh.connection->Groups()->Item(group);
  try {
    if (findex) {
      found->Indexes()->Item(name);
    } else {
      found->Orders()->Item(name);
    }
    return true;
  } catch (const CObjectModelError&) {
    return false;
  }
}

// Line 2 of a script runner's log: empty while there is no log.
QString LogStatus(const QString& log) {
  QFile file(log);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(file.readAll()).split("\r\n").value(1);
}

}  // namespace

class HalmoraCommandsTest : public QObject {
  Q_OBJECT

 private slots:
  // The demo's installation, before this program's first ODBC call.
  void initTestCase() {
    demo_ = std::make_unique<nvx_test::DemoFolder>();
    const nvx_test::ProgramRun run = RunDemoSample(*demo_, NVX_DEMO);
    QVERIFY2(run.status == 0, run.out.c_str());
  }
  void cleanupTestCase() { demo_.reset(); }

  // Update runs in the background and the list changes only after it ended
  // well; Rebuild; Refresh then Delete removes the findex from the engine.
  void findexCommands() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    QCOMPARE(console.Names(), QStringList({"Packages"}));
    CHelper("PUBLIC").Build("CREATE FINDEX SECTIONS ON PACKAGES SECTION KEY ID");

    console.RowCommand("Packages", "mnuIndexes", "mnuIndexes_UpdateIndex");
    QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
    QCOMPARE(console.dialogs.log.mid(0, 1), QStringList({"Load SelectDataSource"}));
    QCOMPARE(console.Names(), QStringList({"Packages"}));
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), kCompleted, 60000);
    QCOMPARE(console.Names(), QStringList({"Packages", "Sections"}));

    console.RowCommand("Packages", "mnuIndexes", "mnuIndexes_RebuildIndex");
    QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), kCompleted, 60000);
    QVERIFY(EngineHas("PUBLIC", "PACKAGES", true));

    console.Command(kPublicIndexes, "mnuIndexGroup", "mnuIndexGroup_Refresh");
    QCOMPARE(console.window.ListMode(), int(kListIndexes));
    console.ui.answers = {MessageAnswer::Yes};
    console.RowCommand("Sections", "mnuIndexes", "mnuIndexes_DeleteIndex");
    QCOMPARE(console.Names(), QStringList({"Packages"}));
    QVERIFY(!EngineHas("PUBLIC", "SECTIONS", true));
    QCOMPARE(console.dialogs.log.filter("SelectDataSource").size(), 3);  // asked once
    QVERIFY2(console.ui.messages.size() == 1, qPrintable(console.Messages()));
  }

  void orderCommands() {
    CConsole console;
    console.ClickNode(kPublicOrders);
    QCOMPARE(console.Names(), QStringList({"Packages"}));
    CHelper("PUBLIC").Build("CREATE ORDER BY_SECTION ON PACKAGES SECTION KEY ID");

    for (const char* action : {"mnuOrders_UpdateOrder", "mnuOrders_RebuildOrder"}) {
      console.RowCommand("Packages", "mnuOrders", action);
      QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
      QTRY_VERIFY_WITH_TIMEOUT(console.Panel(5) != "Status: Executing Command...", 60000);
      QVERIFY2(console.Panel(5) == kCompleted, qPrintable(console.Messages()));
    }
    console.Command(kPublicOrders, "mnuOrderGroup", "mnuOrderGroup_Refresh");
    QCOMPARE(console.window.ListMode(), int(kListOrders));
    QCOMPARE(console.Names(), QStringList({"By_section", "Packages"}));
    console.ui.answers = {MessageAnswer::Yes};
    console.RowCommand("By_section", "mnuOrders", "mnuOrders_DeleteOrder");
    QCOMPARE(console.Names(), QStringList({"Packages"}));
    QVERIFY(!EngineHas("PUBLIC", "BY_SECTION", false));
    QVERIFY(EngineHas("PUBLIC", "PACKAGES", false));
    QCOMPARE(console.ui.messages.size(), size_t(1));  // the question
  }

  // Add New Group shows the new group; removing it removes its folder and
  // panel 3 names the public group again; the public group is refused.
  void createAndRemoveGroup() {
    CConsole console;
    console.group_dialog = [](CConsoleContext& shared) {
      shared.Connection().Groups()->CreateGroup("Night");
      shared.Connection().SetGroupName("Night");
    };
    console.Command({"Local Host"}, "mnuServers", "mnuServers_AddNewGroup");
    QVERIFY2(console.Node({"Local Host", "Night"}),
             qPrintable(console.Children(console.Node({"Local Host"})).join(',')));
    QVERIFY(QDir(QString::fromStdString(demo_->Layout().data) + "Night").exists());
    console.ClickNode({"Local Host", "Night"});
    QCOMPARE(console.Panel(3), QString("Group: Night"));

    console.ui.answers = {MessageAnswer::Yes};
    console.Command({"Local Host", "Night"}, "mnuGroups", "mnuGroups_RemoveGroup");
    QCOMPARE(console.Panel(3), QString("Group: Public"));
    QVERIFY(!console.Node({"Local Host", "Night"}));
    QVERIFY(!QDir(QString::fromStdString(demo_->Layout().data) + "Night").exists());

    console.ui.answers = {MessageAnswer::Yes};
    console.Command({"Local Host", "PUBLIC"}, "mnuGroups", "mnuGroups_RemoveGroup");
    QCOMPARE(console.ui.messages.back().text,
             QString("Unexpected Error: You cannot remove the Public group"));
    QVERIFY(console.Node(kPublicIndexes));
  }

  // The double click on a row shows the stored values of the real items.
  void propertiesOfTheDemoItems() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    console.SelectRow("Packages");
    QTest::mouseDClick(console.list->viewport(), Qt::LeftButton, {},
                       console.list->visualItemRect(console.list->topLevelItem(0)).center());
    QCOMPARE(console.dialogs.caption, QString("Index Info"));
    QCOMPARE(console.dialogs.Value("Index Name"), QString("Packages"));
    QCOMPARE(console.dialogs.Value("Table Name"), QString("Packages"));
    QCOMPARE(console.dialogs.Value("Indexed Columns"), QString("Name, Description"));
    QCOMPARE(console.dialogs.Value("Key Column"), QString("Id"));
    QCOMPARE(console.dialogs.Value("Supports Score"), QString("True"));
    QCOMPARE(console.dialogs.Value("Supports Phrases"), QString("True"));
    QVERIFY(console.dialogs.Value("Key Count").toInt() > 0);
    QVERIFY(console.dialogs.Value("Word Count").toInt() >= console.dialogs.Value("Distinct Words").toInt());
    QVERIFY(console.dialogs.Value("Distinct Words").toInt() > 0);
    QVERIFY(!console.dialogs.Value("Build Time").isEmpty());
    QVERIFY(!console.dialogs.Value("Version").isEmpty());
    QVERIFY2(console.dialogs.cut.isEmpty(), qPrintable(console.dialogs.cut.join(',')));

    console.ClickNode(kPublicOrders);
    console.RowCommand("Packages", "mnuOrders", "mnuOrders_Properties");
    QCOMPARE(console.dialogs.caption, QString("Order Info"));
    QCOMPARE(console.dialogs.Value("Order Name"), QString("Packages"));
    QCOMPARE(console.dialogs.Value("Table Name"), QString("Packages"));
    QCOMPARE(console.dialogs.Value("Ordered Columns"), QString("Name,section"));
    QCOMPARE(console.dialogs.Value("Key Column"), QString("Id"));
    QVERIFY(!console.dialogs.Value("Build Time").isEmpty());
    QVERIFY(!console.dialogs.Value("Version").isEmpty());
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  // OK stores the folder with one trailing "/" in the settings file;
  // Cancel leaves the stored value.
  void setDataPath() {
    CConsole console;
    const std::shared_ptr<ISystemObject> owner = console.context.Connection().APISystem();
    ISystemObject& system = *owner;
    const QString before = system.getskmkey("path");
    QVERIFY(!before.isEmpty());
    const QString elsewhere = QString::fromStdString(demo_->Root()) + "/elsewhere";
    for (const bool ok : {false, true}) {
      console.folder_dialog = [&](CConsoleContext& shared) {
        QCOMPARE(shared.path, before);
        if (ok) {
          shared.path = elsewhere + "//";
        } else {
          shared.dialog_result = kDialogCancelled;
        }
      };
      console.window.findChild<QAction*>("mnuToolsSetDataPath")->trigger();
      QCOMPARE(system.getskmkey("path"), ok ? elsewhere + "/" : before);
    }
    const QString stored = QString::fromStdString(demo_->Read(demo_->Layout().registry));
    QVERIFY2(stored.contains(elsewhere + "/"), qPrintable(stored));
    system.setskmkey("path", before);
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  // About names the versions that the object model and the engines report.
  void aboutShowsTheEngineVersions() {
    CConsole console;
    console.window.findChild<QAction*>("mnuHelp_AboutNorvex")->trigger();
    QCOMPARE(console.ui.messages.size(), size_t(1));
    QVERIFY2(console.ui.messages[0].title == AboutTitle(), qPrintable(console.Messages()));
    const QStringList lines = console.ui.messages[0].text.split("\r\n");
    QCOMPARE(lines.size(), 14);
    const QRegularExpression version(R"(\.\.\. ?v\d+\.\d+\S*$)");
    for (int line : {4, 8, 9, 10, 11}) {
      QVERIFY2(version.match(lines[line]).hasMatch(), qPrintable(lines[line]));
    }
    // Each line names what its own engine reports, asked on another
    // connection.
    CHelper engines("PUBLIC");
    IConnection& other = *engines.connection;
    QCOMPARE(lines[4], "Norvex Objects....... v" + other.Version());
    QCOMPARE(lines[8], "Search Core API...... v" + other.APISearch()->GetVersion());
    QCOMPARE(lines[9], "Command Core API... v" + other.APIBuilder()->GetVersion());
    QCOMPARE(lines[10], "Flex-Data Core API... v" + other.APIFlex()->GetVersion());
    QCOMPARE(lines[11], "System Core API...... v" + other.APISystem()->GetVersion());
  }

  // A group with a findex and an order: scripted, both dropped, restored by
  // the script runner beside the console, whose log reads COMPLETED.
  void scriptedGroupIsRestored() {
    QVERIFY2(QFileInfo(ScriptRunnerPath()).isExecutable(), qPrintable(ScriptRunnerPath()));
    {
      CHelper helper("PUBLIC");
      helper.connection->Groups()->CreateGroup("Backup");
      helper.connection->SetGroupName("Backup");
      helper.Build("CREATE FINDEX NOTES ON PACKAGES DESCRIPTION KEY ID SCORE");
      helper.Build("CREATE ORDER BY_NAME ON PACKAGES NAME KEY ID");
    }
    CConsole console;
    const QStringList indexes{"Local Host", "Backup", "Indexes"};
    const QStringList orders{"Local Host", "Backup", "Orders"};
    QTemporaryDir folder;
    const QString script = folder.filePath("my backup's script.vbs");

    console.ui.file_answers = {script};
    console.Command({"Local Host", "Backup"}, "mnuGroups", "mnuGroups_ScriptGroup");
    QCOMPARE(console.ui.file_dialogs,
             QStringList({"Save " + QString::fromStdString(demo_->Layout().data) +
                          "Backup_BackupScript.vbs"}));
    QVERIFY(QFileInfo::exists(script));
    QCOMPARE(std::filesystem::status(script.toStdString()).permissions(),
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    console.ui.answers = {MessageAnswer::Yes};
    console.ClickNode(indexes);
    console.RowCommand("Notes", "mnuIndexes", "mnuIndexes_DeleteIndex");
    console.ui.answers = {MessageAnswer::Yes};
    console.ClickNode(orders);
    console.RowCommand("By_name", "mnuOrders", "mnuOrders_DeleteOrder");
    QVERIFY(console.Names().isEmpty());
    QVERIFY(!EngineHas("Backup", "NOTES", true));

    console.ui.file_answers = {script};
    console.ui.answers = {MessageAnswer::Ok};
    console.Command({"Local Host", "Backup"}, "mnuGroups", "mnuGroups_RestoreGroup");
    QCOMPARE(console.ui.started, std::vector<QStringList>({{ScriptRunnerPath(), "-s", script}}));
    QTRY_VERIFY_WITH_TIMEOUT(!LogStatus(script + ".log").isEmpty(), 120000);
    QFile log(script + ".log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(log.readAll());
    QVERIFY2(LogStatus(script + ".log") == "COMPLETED", qPrintable(text));

    console.Command(indexes, "mnuIndexGroup", "mnuIndexGroup_Refresh");
    QCOMPARE(console.Names(), QStringList({"Notes"}));
    console.Command(orders, "mnuOrderGroup", "mnuOrderGroup_Refresh");
    QCOMPARE(console.Names(), QStringList({"By_name"}));
    QVERIFY2(console.ui.messages.size() == 3, qPrintable(console.Messages()));
  }

 private:
  std::unique_ptr<nvx_test::DemoFolder> demo_;
};

int main(int argc, char** argv) {
  StartProgram();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  HalmoraCommandsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "HalmoraCommandsTest.moc"
