// The console's dialogs and tool windows on the object-model library and
// the real engines, on Qt's offscreen platform: the demo's installation
// (made by nvxdemo in a temporary folder) with a NOTES table of 120 rows
// beside its corpus, reached through the main window as an administrator
// would; a new database file made and applied in the data source dialog;
// and the statements the create dialogs write, built by the command
// server on SQLite.
#include "console/shell/HalmoraObjectModel.h"
#include "console/shell/MainWindow.h"
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/HalmoraInstallation.h"
#include "console/tests/support/WindowProbe.h"
#include "console/tools/CreateItemDialog.h"
#include "console/tools/CreateItemForm.h"
#include "console/tools/CreateKeyForm.h"
#include "console/tools/DataSourceDialog.h"
#include "console/tools/ToolDialogs.h"
#include "core/connection/ProgramStart.h"
#include "tools/OdbcSession.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using namespace console;
using namespace console_test;

namespace {

constexpr int kNoteRows = 120;
constexpr int kBuildWait = 60000;

void Choose(QComboBox* box, const QString& text) {
  const int index = box->findText(text);
  if (index < 0) qWarning("no entry %s among %d", qPrintable(text), box->count());
  box->setCurrentIndex(index);
  emit box->activated(index);
}

// Runs step on the modal dialog of that type as soon as the event loop of
// its exec() runs. Another modal window is closed, so that a failing test
// never hangs; the step is then skipped and `seen` stays false.
template <class Dialog>
void OnModal(bool& seen, std::function<void(Dialog&)> step) {
  seen = false;
  QTimer::singleShot(0, [&seen, step] {
    QWidget* modal = QApplication::activeModalWidget();
    auto* dialog = qobject_cast<Dialog*>(modal);
    if (!dialog) {
      if (modal) modal->close();
      return;
    }
    seen = true;
    step(*dialog);
  });
}

// The create findex or order dialog's choice of table, columns and key,
// then OK.
void FillCreateDialog(CCreateItemDialog& dialog, const QString& table, const QStringList& columns,
                      const QString& key) {
  Choose(Find<QComboBox>(dialog, "cboTableName"), table);
  auto* list = Find<QListWidget>(dialog, "lstColumns");
  for (const QString& column : columns) {
    const QList<QListWidgetItem*> found = list->findItems(column, Qt::MatchExactly);
    if (!found.isEmpty()) found.front()->setSelected(true);
  }
  Choose(Find<QComboBox>(dialog, "cboKey"), key);
  Find<QPushButton>(dialog, "cmdOk")->click();
}

// The main window with the console's own dialogs on the installation that
// NORVEX_REGISTRY names.
struct CConsole : CWindowProbe {
  CConsole() {
    dialogs.SetParent(&window);
    window.Start();
    QCoreApplication::processEvents();
    Attach(window);
  }

  void SelectRow(const QString& text) {
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
      if (list->topLevelItem(index)->text(0) == text) {
        list->setCurrentItem(list->topLevelItem(index));
      }
    }
  }
  void Run(const char* action) { window.findChild<QAction*>(action)->trigger(); }
  QString Messages() const {
    QStringList texts;
    for (const CShownMessage& message : ui.messages) texts << message.text;
    return texts.join('\n');
  }

  std::unique_ptr<IObjectModel> model = OpenHalmoraObjectModel();
  CConsoleContext context{*model, nullptr};
  CRecordingUi ui;
  CToolDialogs dialogs{context, ui};
  CFakeScheduler scheduler;
  CMainWindow window{context, ui, dialogs, scheduler};
};

const QStringList kPublicIndexes{"Local Host", "PUBLIC", "Indexes"};
const QStringList kPublicOrders{"Local Host", "PUBLIC", "Orders"};

}  // namespace

class HalmoraDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // The demo's installation and a NOTES table whose every row holds the
  // word "common" and words joined by ";" and "%", before this program's
  // first ODBC call of its own.
  void initTestCase() {
    demo_ = std::make_unique<nvx_test::DemoFolder>();
    const nvx_test::ProgramRun run = RunDemoSample(*demo_, NVX_DEMO);
    QVERIFY2(run.status == 0, run.out.c_str());
    COdbcSession database(DemoConnectionString());
    database.Run("CREATE TABLE NOTES (ID INTEGER PRIMARY KEY, TITLE VARCHAR(100), BODY TEXT)");
    std::vector<std::vector<std::string>> rows;
    for (int id = 1; id <= kNoteRows; ++id) {
      rows.push_back({std::to_string(id), "note " + std::to_string(id),
                      "common words;semicolon" + std::to_string(id) + "%percent"});
    }
    database.RunForEach("INSERT INTO NOTES (ID, TITLE, BODY) VALUES (?, ?, ?)", rows);
  }
  void cleanupTestCase() { demo_.reset(); }

  // Data source, create findex and order, command window, quick search.
  void administratorsRoad() {
    CConsole console;
    bool seen = false;

    QStringList listed;
    QString driver;
    OnModal<CDataSourceDialog>(seen, [&](CDataSourceDialog& dialog) {
      auto* list = Find<QComboBox>(dialog, "cboDSNList");
      for (int index = 0; index < list->count(); ++index) listed << list->itemText(index);
      Choose(list, QString(kDemoDataSource));
      driver = Find<QLabel>(dialog, "lblDriver")->text();
      Find<QPushButton>(dialog, "cmdOK")->click();
    });
    console.Run("mnuTools_SetDataSource");
    QVERIFY(seen);
    QCOMPARE(listed, QStringList({"(None)", kDemoDataSource}));
    QCOMPARE(driver, QString(" ") + kDemoDriver);
    QVERIFY(console.context.Connection().APISystem()->TestDBConnection());
    QCOMPARE(console.Panel(1), QString("DB Connection: ") + kDemoDataSource);

    console.ClickNode(kPublicIndexes);
    OnModal<CCreateItemDialog>(seen, [](CCreateItemDialog& dialog) {
      FillCreateDialog(dialog, "NOTES", {"TITLE", "BODY"}, "ID");
    });
    console.Run("mnuIndexGroup_CreateIndex");
    QVERIFY(seen);
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), QString("Status: Command Completed Successfully"),
                              kBuildWait);
    QTRY_VERIFY2(console.Names().contains("Notes_idx"), qPrintable(console.Names().join(',')));

    console.ClickNode(kPublicOrders);
    OnModal<CCreateItemDialog>(seen, [](CCreateItemDialog& dialog) {
      FillCreateDialog(dialog, "NOTES", {"TITLE"}, "ID");
    });
    console.Run("mnuOrderGroup_CreateOrder");
    QVERIFY(seen);
    QTRY_COMPARE_WITH_TIMEOUT(console.Panel(5), QString("Status: Command Completed Successfully"),
                              kBuildWait);
    QTRY_VERIFY2(console.Names().contains("Notes_odr"), qPrintable(console.Names().join(',')));

    // A search, plain SQL on the database and a rebuild, in turn.
    console.Run("mnuTools_CommandWindow");
    CCommandWindow* command = console.dialogs.CommandWindow();
    QVERIFY(command);
    Find<QPlainTextEdit>(*command, "txtInput")
        ->setPlainText("SELECT ID FROM NOTES WHERE [NOTES_IDX = 'common']\n"
                       "SELECT COUNT(*) AS N FROM NOTES WHERE [NOTES_IDX = 'common']\n"
                       "SELECT ID FROM NOTES WHERE [NOTES_IDX = 'common'] ORDER BY ID DESC LIMIT 2\n"
                       "?SELECT COUNT(*) AS N FROM NOTES WHERE ID > 100\n"
                       "UPDATE FINDEX NOTES_IDX");
    Find<QAction>(*command, "mnuActions_Execute")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!command->Running(), kBuildWait);
    const QString output = Find<QPlainTextEdit>(*command, "txtOutput")->toPlainText();
    QVERIFY2(output.contains("Ruturned 120 rows (Displaying a maximum of 50 rows)"),
             qPrintable(output));
    // A statement acts on all the keys, beyond its first page of 100, and
    // its count is the statement's rows.
    QVERIFY2(output.contains("\nN    \n---  \n120  \nRuturned 1 rows"), qPrintable(output));
    QVERIFY2(output.contains("\nID   \n---  \n120  \n119  \nRuturned 2 rows"), qPrintable(output));
    QVERIFY2(output.contains("\nN   \n--  \n20  \n"), qPrintable(output));
    QVERIFY2(output.endsWith("Command completed successfully"), qPrintable(output));
    // A status too long for its panel is shortened; its tool tip has it all.
    QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel5")->toolTip(),
             QString("Status: Command Completed Successfully"));

    // The quick search pages through the 120 hits of its default phrase.
    console.ClickNode(kPublicIndexes);
    console.SelectRow("Notes_idx");
    console.Run("mnuIndexes_BrowseIndex");
    CQuickSearchWindow* quick = console.dialogs.QuickSearchWindow();
    QVERIFY(quick);
    QCOMPARE(Find<QLabel>(*quick, "lblTotal")->text(), QString::number(kNoteRows));
    QCOMPARE(Find<QLabel>(*quick, "lblDisplaying")->text(), QString("1 - 50"));
    auto* forward = Find<QPushButton>(*quick, "cmdForward");
    auto* back = Find<QPushButton>(*quick, "cmdBack");
    forward->click();
    forward->click();
    QCOMPARE(Find<QLabel>(*quick, "lblDisplaying")->text(), QString("101 - 120"));
    QVERIFY(back->isEnabled() && !forward->isEnabled());
    back->click();
    QCOMPARE(Find<QLabel>(*quick, "lblDisplaying")->text(), QString("51 - 100"));
    const QString page = Find<QPlainTextEdit>(*quick, "txtOutput")->toPlainText();
    const QStringList lines = page.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 52);  // the names, the rule and 50 rows
    QVERIFY2(lines[2].startsWith("51   note 51 ") && lines[51].startsWith("100  note 100 "),
             qPrintable(page));
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  // A condition that finds no key leaves the statement to the database,
  // the condition a test that no row passes, and the database's error is
  // shown. The window showed nothing for such a statement, error or not.
  void commandWindowRunsStatementsWithoutKeys() {
    CConsole console;
    console.context.Connection().SetConnectionString(
        QString::fromStdString(DemoConnectionString()));
    console.Run("mnuTools_CommandWindow");
    CCommandWindow* command = console.dialogs.CommandWindow();
    QVERIFY(command);
    Find<QPlainTextEdit>(*command, "txtInput")
        ->setPlainText("SELECT COUNT(*) AS N FROM PACKAGES WHERE [PACKAGES = nosuchword]\n"
                       "SELECT ID FROM PACKAGES WHERE [PACKAGES = nosuchword] OR ID > 21\n"
                       "SELECT COUNT(*) AS N FROM PACKAGES WHERE NOT [PACKAGES = nosuchword]\n"
                       "SELECT ID FROM NOSUCHTABLE WHERE [PACKAGES = nosuchword]");
    Find<QAction>(*command, "mnuActions_Execute")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!command->Running(), kBuildWait);
    const QString output = Find<QPlainTextEdit>(*command, "txtOutput")->toPlainText();
    QVERIFY2(output.contains("\nN  \n-  \n0  \nRuturned 1 rows"), qPrintable(output));
    QVERIFY2(output.contains("\nID  \n--  \n22  \n23  \nRuturned 2 rows"), qPrintable(output));
    QVERIFY2(output.contains("\nN   \n--  \n23  \nRuturned 1 rows"), qPrintable(output));
    QVERIFY2(output.contains("\nError: [SQLite]no such table: NOSUCHTABLE (1) "
                             "(Module:VadudDatabase,Method:ExecuteSqlW)"),
             qPrintable(output));
    QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel5")->toolTip(),
             QString("Status: Command Completed With Errors"));
  }

  // CONNECT in the command window switches the console's connection and
  // its status bar, on the command server's reading of the statement; one
  // that fails says why (the data source and the driver's reason) and
  // leaves no connection, so what follows fails too. A build that fails
  // is reported for itself though the next statement follows at once.
  void commandWindowConnectsAndReportsEachEnd() {
    CConsole console;
    console.context.Connection().SetConnectionString(
        QString::fromStdString(DemoConnectionString()));
    console.Run("mnuTools_CommandWindow");
    CCommandWindow* command = console.dialogs.CommandWindow();
    QVERIFY(command);
    auto* input = Find<QPlainTextEdit>(*command, "txtInput");
    auto* output = Find<QPlainTextEdit>(*command, "txtOutput");
    const QString search = "SELECT COUNT(*) AS N FROM PACKAGES WHERE NOT [PACKAGES = nosuchword]";
    input->setPlainText("CONNECT NOSUCHSOURCE someone secret\n" + search);
    Find<QAction>(*command, "mnuActions_Execute")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!command->Running(), kBuildWait);
    QString text = output->toPlainText();
    QVERIFY2(text.contains("ERROR EXECUTING COMMAND:\n\nCONNECT NOSUCHSOURCE someone ***\n"),
             qPrintable(text));
    // The failure names the data source and the driver manager's reason
    // (it once said only "Error connecting to data source").
    QVERIFY2(text.contains("Connecting to the data source NOSUCHSOURCE failed"), qPrintable(text));
    QVERIFY2(text.contains("Data source name not found"), qPrintable(text));
    QVERIFY2(!text.contains("secret") && !text.contains("\nN  "), qPrintable(text));
    QVERIFY2(text.endsWith(search + "\n\nError: ") || text.contains(search + "\n\nError: "),
             qPrintable(text));
    QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel1")->toolTip(),
             QString("DB Connection: [No Connection]"));
    QCOMPARE(console.context.Connection().ConnectionString(), QString());

    input->setPlainText(QString("CONNECT ") + kDemoDataSource +
                        "\nUPDATE FINDEX NOSUCHFINDEX\n" + search);
    Find<QAction>(*command, "mnuActions_Execute")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!command->Running(), kBuildWait);
    text = output->toPlainText();
    QVERIFY2(console.context.Connection().APISystem()->TestDBConnection(), qPrintable(text));
    QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel1")->toolTip(),
             QString("DB Connection: ") + kDemoDataSource);
    QVERIFY2(text.contains(QString("-> CONNECT ") + kDemoDataSource +
                           "\nExecuting command, please wait...\nCommand completed successfully\n"),
             qPrintable(text));
    QVERIFY2(text.contains("ERROR EXECUTING COMMAND:\n\nUPDATE FINDEX NOSUCHFINDEX\n\n"),
             qPrintable(text));
    QVERIFY2(text.endsWith("\nN   \n--  \n23  \nRuturned 1 rows (Displaying a maximum of 50 rows)\n"),
             qPrintable(text));
    QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel5")->toolTip(),
             QString("Status: Command Completed With Errors"));
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  // SET CONNECTIONSTRING and SET GROUP in the command window switch the
  // console's connection and group, and the window's status bar, for the
  // lines after them, on the command server's reading and check: a
  // connection string that cannot connect leaves no connection; a search
  // after SET GROUP runs in that group; nothing runs after a SET GROUP of
  // a group that does not exist, which leaves the group before; a setting
  // beside other statements on its line is refused.
  void commandWindowSetsConnectionStringAndGroup() {
    CConsole console;
    IConnection& connection = console.context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    connection.Groups()->CreateGroup("SECOND");
    console.Run("mnuTools_CommandWindow");
    CCommandWindow* command = console.dialogs.CommandWindow();
    QVERIFY(command);
    auto* input = Find<QPlainTextEdit>(*command, "txtInput");
    auto* output = Find<QPlainTextEdit>(*command, "txtOutput");
    const QString search = "SELECT COUNT(*) AS N FROM PACKAGES WHERE NOT [PACKAGES = nosuchword]";
    const QString counted = "\nN   \n--  \n23  \nRuturned 1 rows";
    const QString demo = QString::fromStdString(DemoConnectionString());
    struct Step {
      QString input;
      QString panel1, panel3;
      QString connection_string, group;
      QStringList shown;      // texts the output holds
      QStringList not_shown;  // texts it does not hold
    } steps[] = {
        {"SET CONNECTIONSTRING \"DSN=NOSUCHSOURCE;PWD=secret\"\n" + search,
         "DB Connection: [No Connection]", "Group: Public", "", "Public",
         {"ERROR EXECUTING COMMAND:\n\nSET CONNECTIONSTRING \"DSN=NOSUCHSOURCE;PWD=***\n",
          "Connecting failed with the connection string DSN=NOSUCHSOURCE;PWD=***\n",
          "Data source name not found", "-> " + search + "\n\nError: "},
         {"secret", counted}},
        {"set connectionstring \"" + demo + "\"\n" + search, "DB Connection: NVXDEMO",
         "Group: Public", demo, "Public",
         {"Executing command, please wait...\nCommand completed successfully\n", counted},
         {"Error"}},
        {"SET GROUP second\n" + search, "DB Connection: NVXDEMO", "Group: Second", demo,
         "SECOND", {"-> " + search + "\n\nError: "}, {counted}},
        {"SET GROUP NOSUCH\n" + search, "DB Connection: NVXDEMO", "Group: Second", demo,
         "SECOND",
         {"ERROR EXECUTING COMMAND:\n\nSET GROUP NOSUCH\n\n",
          "The group does not exist",
          "-> " + search + "\n\nError: Not run: the SET GROUP of line 1 failed"},
         {counted}},
        {"SET GROUP public\n" + search, "DB Connection: NVXDEMO", "Group: Public", demo,
         "PUBLIC", {"Command completed successfully\n", counted}, {"Error"}},
        {"SET GROUP SECOND; " + search, "DB Connection: NVXDEMO", "Group: Public", demo,
         "PUBLIC",
         {"Error: CONNECT, SET CONNECTIONSTRING and SET GROUP stand alone on their line"},
         {counted}},
        // The default data store, named as the data source dialog names it.
        {"SET CONNECTIONSTRING DEFAULT\n?SELECT 1 AS ONE", "DB Connection: Default Data Store",
         "Group: Public", "Default", "PUBLIC",
         {"Command completed successfully\n", "\nONE  \n---  \n1    \n"}, {"Error"}},
    };
    for (const Step& step : steps) {
      input->setPlainText(step.input);
      Find<QAction>(*command, "mnuActions_Execute")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!command->Running(), kBuildWait);
      const QString text = output->toPlainText();
      for (const QString& part : step.shown) QVERIFY2(text.contains(part), qPrintable(text));
      for (const QString& part : step.not_shown) QVERIFY2(!text.contains(part), qPrintable(text));
      QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel1")->toolTip(), step.panel1);
      QCOMPARE(Find<QLabel>(*command, "stbStatusBarPanel3")->toolTip(), step.panel3);
      QCOMPARE(connection.ConnectionString(), step.connection_string);
      QCOMPARE(connection.GroupName(), step.group);
    }
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
  }

  // A database file made in the dialog, and the default data store, each
  // applied with OK, give a connection that works.
  void databaseFileConnects_data() {
    QTest::addColumn<bool>("new_file");
    QTest::newRow("new file") << true;
    QTest::newRow("default data store") << false;
  }
  void databaseFileConnects() {
    QFETCH(bool, new_file);
    QTemporaryDir folder;
    const QString path = folder.filePath("Orders 2026.mdb");
    CConsole console;
    CDataSourceDialog dialog(console.context, console.ui);
    dialog.Load();
    dialog.show();
    Find<QPushButton>(dialog, "cmdAccess")->click();
    if (new_file) {
      Find<QLineEdit>(dialog, "txtNewAccess")->setText(path);
      Find<QPushButton>(dialog, "cmdCreate")->click();
      QCOMPARE(Find<QLineEdit>(dialog, "txtExistingAccess")->text(), path);
      QVERIFY(QFileInfo(path).size() > 0);
    } else {
      Find<QPushButton>(dialog, "cmdDefault")->click();
    }
    Find<QPushButton>(dialog, "cmdOK")->click();
    QVERIFY2(console.ui.messages.empty(), qPrintable(console.Messages()));
    IConnection& connection = console.context.Connection();
    if (new_file) {
      QCOMPARE(connection.ConnectionString(), "Driver=SQLite3;Database=" + path + ";");
      QCOMPARE(connection.ConnectionDisplayName(), QString("Orders 2026.mdb"));
    }
    QVERIFY(connection.APISystem()->TestDBConnection());
  }

  // The command server builds the findexes and orders that the create
  // dialogs' statements describe, options and encoded separators included.
  void commandServerBuildsWhatTheDialogsWrote() {
    struct Case {
      const char* name;
      CCreateItemForm form;
      QString columns;     // IndexColumns or OrderColumns as stored
      QString separators;  // a findex's custom separators as stored
      QString search;      // a word of every row, or "" for none
    };
    auto form = [](CreateItemKind kind, const char* name, QStringList columns) {
      CCreateItemForm form;
      form.kind = kind;
      form.name = name;
      form.table = "NOTES";
      form.columns = std::move(columns);
      form.key_entries = {"ID"};
      form.key = "ID";
      return form;
    };
    Case cases[] = {
        {"findex with all options", form(CreateItemKind::Findex, "ALL_OPTIONS", {"TITLE", "BODY"}),
         "title,body", "%;", "percent"},
        {"findex, no defaults, bare", form(CreateItemKind::Findex, "BARE", {"BODY"}), "body",
         "\"%", ""},
        {"order on two columns", form(CreateItemKind::Order, "BY_TITLE", {"TITLE", "BODY"}),
         "title,body", "", ""},
        {"order without its connection", form(CreateItemKind::Order, "PLAIN", {"BODY"}), "body",
         "", ""},
    };
    cases[0].form.score = cases[0].form.stemming = true;
    cases[0].form.separators = " % ; ";
    cases[1].form.phrases = false;
    cases[1].form.separators = "\"%";
    cases[1].form.add_default_separators = false;
    cases[1].form.save_connection = false;
    cases[3].form.save_connection = false;

    CConsole console;
    IConnection& connection = console.context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    const auto group = connection.Groups()->Item("PUBLIC");
    for (const Case& test : cases) {
      const CCreateItemResult result = BuildCreateItemStatement(test.form);
      QVERIFY2(result.error.isEmpty(), test.name);
      QString statement = result.statement;
      connection.Execute(statement, true);
      const bool findex = test.form.kind == CreateItemKind::Findex;
      std::shared_ptr<IBuiltItem> item;
      if (findex) {
        group->Indexes()->Refresh();
        const std::shared_ptr<IIndex> built = group->Indexes()->Item(test.form.name);
        QCOMPARE(built->IndexColumns(), test.columns);
        QCOMPARE(built->KeyCount(), kNoteRows);
        QCOMPARE(built->SupportsScore(), test.form.score);
        QCOMPARE(built->SupportsPhrases(), test.form.phrases);
        QCOMPARE(built->UsesStemming(), test.form.stemming);
        // The default separators follow the custom ones.
        const QString separators = built->Separators();
        QVERIFY2(test.form.add_default_separators
                     ? separators.startsWith(test.separators + ";,.")
                     : separators == test.separators,
                 qPrintable(separators));
        item = built;
      } else {
        group->Orders()->Refresh();
        const std::shared_ptr<IOrder> built = group->Orders()->Item(test.form.name);
        QCOMPARE(built->OrderColumns(), test.columns);
        item = built;
      }
      QVERIFY2(item->HasConnectionString() == test.form.save_connection, test.name);
      QCOMPARE(item->TableName().toUpper(), QString("NOTES"));
      QCOMPARE(item->KeyColumn().toUpper(), QString("ID"));
      if (!test.search.isEmpty()) {
        QString search = "SELECT ID FROM NOTES WHERE [" + test.form.name + " = '" +
                         test.search + "']";
        QCOMPARE(connection.Execute(search, true)->TotalRecordCount(), qint64(kNoteRows));
      }
    }
  }

  // The key statement copies the table with SQL that SQLite does not take
  // (SELECT INTO with a counter or identity column, or rownum): whatever
  // database kind is chosen, it fails with SQLite's message and leaves no
  // table, and the CREATE INDEX after it does not run. That CREATE INDEX,
  // after a statement that does run, is SQLite's to take.
  void keyStatementOnSqlite() {
    CCreateKeyForm form;
    form.tables = {"NOTES", "PACKAGES"};
    form.table = "NOTES";
    form.new_table = "NOTES_KEYED";
    form.key = "S";
    form.columns = {"ID", "TITLE", "BODY"};
    form.numbers = {0, 1, 0};
    CConsole console;
    IConnection& connection = console.context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    COdbcSession database(DemoConnectionString());
    const std::string count_keyed =
        "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'NOTES_KEYED'";
    using Rows = std::vector<std::vector<std::string>>;
    QString index_statement;
    for (const QString& kind : kKeyDatabaseKinds) {
      form.database = kind;
      const CCreateKeyResult result = BuildCreateKeyStatement(form);
      QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
      QString statement = result.statement;
      try {
        connection.Execute(statement, true);
        QFAIL(qPrintable("ran on SQLite: " + statement));
      } catch (const CObjectModelError& failure) {
        QVERIFY2(failure.Description().contains("syntax error"),
                 qPrintable(failure.Description()));
      }
      QCOMPARE(database.Query(count_keyed, 1).rows, Rows{{"0"}});
      index_statement = statement.section(u';', 1);
    }
    QCOMPARE(index_statement, QString("CREATE INDEX ON NOTES_KEYED (S)"));
    database.Run("CREATE TABLE NOTES_KEYED AS SELECT *, ROW_NUMBER() OVER (ORDER BY TITLE) AS S "
                 "FROM NOTES");
    QString statements = "SET GROUP PUBLIC;" + index_statement;
    connection.Execute(statements, true);
    QCOMPARE(database.Query(count_keyed + " AND type = 'index'", 1).rows, Rows{{"1"}});
  }

 private:
  std::unique_ptr<nvx_test::DemoFolder> demo_;
};

int main(int argc, char** argv) {
  StartProgram();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  HalmoraDialogsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "HalmoraDialogsTest.moc"
