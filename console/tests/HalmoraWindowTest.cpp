// The main window on the object-model library and the real engines, on
// Qt's offscreen platform: the demo's installation (made by nvxdemo in a
// temporary folder), a findex built through the console's statement
// execution, and an engine server on loopback added to the server list.
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/HalmoraObjectModel.h"
#include "console/shell/MainWindow.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/HalmoraInstallation.h"
#include "console/tests/support/WindowProbe.h"
#include "core/connection/ProgramStart.h"
#include "core/sharing/LockManager.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <memory>

using namespace console;
using namespace console_test;

namespace {

// One console on the installation that NORVEX_REGISTRY names.
struct CConsole : CWindowProbe {
  CConsole() {
    window.Start();
    QCoreApplication::processEvents();
    Attach(window);
  }

  QStringList Children(const QStringList& path) { return CWindowProbe::Children(Node(path)); }

  // The texts of the message boxes shown, for failure reports.
  QString Messages() const {
    QStringList texts;
    for (const CShownMessage& message : ui.messages) texts << message.text;
    return texts.join('\n');
  }

  std::unique_ptr<IObjectModel> model = OpenHalmoraObjectModel();
  CNoConfig config;
  CConsoleContext context{*model, &config};
  CRecordingUi ui;
  CFakeDialogs dialogs{context};
  CFakeScheduler scheduler;
  CMainWindow window{context, ui, dialogs, scheduler};
};

const QStringList kPublicIndexes{"Local Host", "PUBLIC", "Indexes"};

}  // namespace

class HalmoraWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // The demo's installation, before this program's first ODBC call.
  void initTestCase() {
    demo_ = std::make_unique<nvx_test::DemoFolder>();
    const nvx_test::ProgramRun run = RunDemoSample(*demo_, NVX_DEMO);
    QVERIFY2(run.status == 0, run.out.c_str());
  }
  void cleanupTestCase() { demo_.reset(); }

  void showsTheDemoInstallation() {
    CConsole console;
    QCOMPARE(console.Panel(2), QString("Server: Local Host"));
    QVERIFY(console.Children({"Local Host"}).contains("PUBLIC"));
    console.ClickNode(kPublicIndexes);
    QCOMPARE(console.window.ListMode(), int(kListIndexes));
    QCOMPARE(console.Names(), QStringList({"Packages"}));
    QCOMPARE(console.list->topLevelItem(0)->text(1), QString("Packages"));
    QVERIFY(!console.list->topLevelItem(0)->text(3).isEmpty());  // the build date
    QVERIFY(console.ui.messages.empty());

    // A search gives a recordset whose page holds the found rows.
    IConnection& connection = console.context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    QString search = "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'editor']";
    const std::shared_ptr<IRecordset> found = connection.Execute(search, true);
    QVERIFY(found);
    QVERIFY(found->TotalRecordCount() > 0);
    const std::shared_ptr<IRowPage> page = found->ADORecordSet();
    QVERIFY(page && !page->EndOfRows());
    QCOMPARE(page->Field(1).Name().toUpper(), QString("NAME"));
    QVERIFY(!FieldText(page->Field(1), 0).isEmpty());
  }

  void buildsAFindexThroughTheStatementExecution() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    // The findex keeps its connection string; its password never shows.
    console.context.Connection().SetConnectionString(
        QString::fromStdString(DemoConnectionString()) + "PWD=hunter2;");
    console.context.statement = "CREATE FINDEX SECTIONS ON PACKAGES SECTION KEY ID SAVE CONNECTION";
    console.window.RunPendingStatement();
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), QString("Status: Command Completed Successfully"),
                              60000);
    QTRY_VERIFY(console.Names().contains("Sections"));
    const std::shared_ptr<IIndex> built =
        console.context.Connection().Groups()->Item("PUBLIC")->Indexes()->Item("SECTIONS");
    QVERIFY(built->HasConnectionString());
    QVERIFY2(built->ConnectionString().contains("PWD="), qPrintable(built->ConnectionString()));
    QVERIFY(!built->ConnectionString().contains("hunter2"));
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  void failedBuildEndsWithErrors() {
    CConsole console;
    console.context.Connection().SetConnectionString(
        QString::fromStdString(DemoConnectionString()));
    console.context.statement = "CREATE FINDEX BROKEN ON NO_SUCH_TABLE NAME KEY ID";
    console.window.RunPendingStatement();
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), QString("Status: Command Completed With Errors"),
                              60000);
    QCOMPARE(console.ui.messages.size(), size_t(1));
  }

  // A build that waits (its statement lock is held here) and then fails
  // at its second row, and a second build started meanwhile that ends
  // first: the second one's end refreshes the list while the status still
  // says the first runs, and the first one's failure gets its own box.
  void secondBuildDoesNotTakeOverTheFirstOnesEnd() {
    CConsole console;
    console.ClickNode(kPublicIndexes);
    IConnection& connection = console.context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    connection.ADOConnection()->Execute(
        "CREATE VIEW FAILING AS SELECT ID, CASE WHEN ID = 2 THEN json('not json') ELSE NAME "
        "END AS NAME FROM PACKAGES");
    auto slow_lock = std::make_unique<CLockManager>("NORVEX_SYNCHRONIZE_CREATESLOW");
    slow_lock->LockWriter();
    const QString slow = "CREATE FINDEX SLOW ON FAILING NAME KEY ID";
    console.context.statement = slow;
    console.window.RunPendingStatement();
    console.context.statement = "CREATE FINDEX QUICK ON PACKAGES SECTION KEY ID";
    console.window.RunPendingStatement();

    QTRY_VERIFY_WITH_TIMEOUT(console.Names().contains("Quick"), 60000);
    QCOMPARE(console.Panel(5), QString("Status: Executing Command..."));
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));

    slow_lock.reset();
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), QString("Status: Command Completed With Errors"),
                              60000);
    QCOMPARE(console.ui.messages.size(), size_t(1));
    const QString box = console.ui.messages[0].text;
    QVERIFY2(box.startsWith("ERROR EXECUTING COMMAND:\r\n\r\n" + slow + "\r\n\r\n"),
             qPrintable(box));
    QVERIFY2(box.contains("malformed JSON"), qPrintable(box));
    QVERIFY(!console.Names().contains("Slow"));
  }

  // The receive and replicas folders of the data folder were listed as
  // groups; clicking one made it current without a word and its Indexes
  // showed "Unexpected Error". The tree shows the groups alone.
  void reservedFoldersAreNoGroups() {
    for (const char* reserved : {".receive/Indexes", ".replicas/Indexes"}) {
      std::filesystem::create_directories(demo_->Layout().data + reserved);
    }
    CConsole console;
    const QStringList groups = console.Children({"Local Host"});
    QVERIFY2(groups.contains("PUBLIC"), qPrintable(groups.join(',')));
    QVERIFY2(groups.filter(QRegularExpression("^\\.")).isEmpty(), qPrintable(groups.join(',')));
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  // The server has a data folder of its own, whose only group is Remote.
  void serverOnLoopbackListsItsGroups() {
    const std::string data = demo_->Root() + "/remote/";
    for (const char* sub : {"Config", "WorkData", "DataStore", "Indexes"}) {
      std::filesystem::create_directories(data + "Remote/" + sub);
    }
    for (const char* setting : {"client_saport", "client_giport", "client_keport"}) {
      RegistryWrite(setting, "0");
    }
    nvx_test::ChildProgram server(NVX_ENGINE_SERVER, {"--port", "0", "--data", data},
                                  nvx_test::ChildProgram::Output::kListening,
                                  nvx_test::ChildProgram::Ending::kStop);
    QVERIFY(server.PortOf("listening on ") > 0);
    RegistryWrite("client_saport", std::to_string(server.PortOf("listening on ")));
    RegistryWrite("client_giport", std::to_string(server.PortOf("search listening on ")));
    RegistryWrite("client_keport", std::to_string(server.PortOf("system listening on ")));

    CConsole console;
    const std::shared_ptr<IServer> entry = console.model->NewServer();
    entry->SetAlias("Loopback");
    entry->SetHost("127.0.0.1");
    console.context.Connection().Servers()->AddServer(entry);
    console.window.BuildServerTree();
    QTRY_VERIFY(console.Node({"Loopback"}));
    console.ClickNode({"Loopback"});
    QTRY_VERIFY(console.Children({"Loopback"}).contains("Remote"));
    QVERIFY(!console.Children({"Loopback"}).contains("PUBLIC"));
    QCOMPARE(console.Panel(2), QString("Server: Loopback"));
    console.context.Connection().Servers()->RemoveServer("Loopback");
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

 private:
  std::unique_ptr<nvx_test::DemoFolder> demo_;
};

int main(int argc, char** argv) {
  StartProgram();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  HalmoraWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "HalmoraWindowTest.moc"
