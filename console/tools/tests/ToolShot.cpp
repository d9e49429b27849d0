// console_tool_shot findex|order|command|connect|settings|searched|
// quicksearch|quicksearch-error|datasource|key|server|group|folder|
// folder-remote|command-over|quicksearch-over [--installation]:
// shows the create findex or create order dialog, the command window after
// a search and a build (or, "connect", after a CONNECT that fails and one
// that works; "settings", after a SET CONNECTIONSTRING and a SET GROUP that
// work and a SET GROUP that fails, with the line after it not run;
// "searched", after a search alone, whose cells
// hold line breaks), the quick search of a findex that saves its
// connection (with --installation only: PACKAGES_SAVED is built on the
// demo's data source with SAVE CONNECTION, then the console's own
// connection is dropped, so that the search runs on the findex's saved
// one; "quicksearch-error" then runs a statement whose SQL fails), or one
// of the other dialogs ("folder-remote": the data folder of a remote
// server, shown read-only), on the sample installation of the scripted
// object model, until it is closed or killed;
// scripts/screenshots.sh takes its picture. The "-over" kinds show the
// command or quick-search window as it opens over a stand-in for the main
// window. With --installation the create dialogs and the command window
// show the demo's installation that NORVEX_REGISTRY names, through the
// object-model library, connected to the demo's data source; the command
// window runs a search, a line of plain SQL and a rebuild of the findex
// PACKAGES.
#include "console/shell/HalmoraObjectModel.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tools/CommandWindow.h"
#include "console/tools/CreateItemDialog.h"
#include "console/tools/ToolDialogs.h"
#include "core/connection/ProgramStart.h"
#include "tools/DemoSetup.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>

using namespace console_test;
using namespace console;

int main(int argc, char** argv) {
  StartProgram();
  QApplication app(argc, argv);
  const QString what = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString();
  const bool real = argc == 3 && QString::fromLocal8Bit(argv[2]) == "--installation";
  CFakeObjectModel model;
  model.AddSampleInstallation();
  const std::unique_ptr<IObjectModel> installation =
      real ? OpenHalmoraObjectModel() : nullptr;
  CConsoleContext context(real ? *installation : model, nullptr);
  CRecordingUi ui;
  CToolDialogs dialogs(context, ui);
  if (what == "quicksearch" || what == "quicksearch-error") {
    if (!real) {
      std::fprintf(stderr, "console_tool_shot: quicksearch needs --installation\n");
      return 2;
    }
    IConnection& connection = context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    connection.SetConnectionDisplayName(kDemoDataSource);
    QString build = "CREATE FINDEX PACKAGES_SAVED ON PACKAGES NAME DESCRIPTION KEY ID SAVE "
                    "CONNECTION";
    connection.Execute(build, true);
    connection.SetConnectionString(QString());
    connection.SetConnectionDisplayName(QString());
    dialogs.BrowseIndex(connection.Groups()->Item("PUBLIC")->Indexes()->Item("PACKAGES_SAVED"));
    if (what == "quicksearch-error") {
      QWidget& window = *dialogs.QuickSearchWindow();
      window.findChild<QLineEdit*>("txtSql")->setText(
          "SELECT NOSUCHCOLUMN FROM packages WHERE [PACKAGES_SAVED='*']");
      window.findChild<QPushButton*>("cmdUpdate")->click();
    }
    QTimer::singleShot(300, [&] {
      for (const CShownMessage& message : ui.messages) {
        std::fprintf(stderr, "message: %s\n", message.text.toLocal8Bit().constData());
      }
    });
    return QApplication::exec();
  }
  if (real) {
    IConnection& connection = context.Connection();
    connection.SetConnectionString(QString::fromStdString(DemoConnectionString()));
    connection.SetConnectionDisplayName(kDemoDataSource);
  }

  if (what == "findex" || what == "order") {
    auto dialog = dialogs.Create(what == "findex" ? DialogKind::CreateFindex
                                                  : DialogKind::CreateOrder);
    auto* window = dynamic_cast<CCreateItemDialog*>(dialog.get());
    window->Load();
    auto* tables = window->findChild<QComboBox*>("cboTableName");
    tables->setCurrentIndex(tables->findText(real ? "PACKAGES" : "main.NEWS"));
    emit tables->activated(tables->currentIndex());
    auto* columns = window->findChild<QListWidget*>("lstColumns");
    columns->item(1)->setSelected(true);
    columns->item(2)->setSelected(true);
    window->ShowModal();
    return 0;
  }
  if (what == "command-over" || what == "quicksearch-over") {
    // A stand-in for the main window, away from the screen's corner, and the
    // tool window as the main window opens it.
    static QMainWindow main_window;
    main_window.setWindowTitle("Norvex Full-Text Tolvaren");
    main_window.setGeometry(260, 180, 673, 485);
    main_window.show();
    dialogs.SetParent(&main_window);
    if (what == "command-over") {
      dialogs.ShowCommandWindow();
    } else {
      model.QueueSearchResult(2, CFakeRows{{"ID", "NAME"}, {{"7", "vim"}, {"12", "nano"}}});
      dialogs.BrowseIndex(context.Connection().Groups()->Item("PUBLIC")->Indexes()->Item(
          "PACKAGES"));
    }
    return QApplication::exec();
  }
  if (what == "command") {
    dialogs.ShowCommandWindow();
    CCommandWindow* window = dialogs.CommandWindow();
    if (real) {
      window->findChild<QPlainTextEdit*>("txtInput")
          ->setPlainText("SELECT ID, NAME, SECTION FROM PACKAGES WHERE [PACKAGES = 'editor']\r\n"
                         "?SELECT SECTION, COUNT(*) AS PACKAGES FROM PACKAGES GROUP BY SECTION\r\n"
                         "UPDATE FINDEX PACKAGES");
      window->findChild<QAction*>("Execute")->trigger();
      return QApplication::exec();
    }
    model.QueueSearchResult(
        2, CFakeRows{{"KEY", "SCORE", "TITLE"},
                     {{"7", "90", "Full-text search beside the database"},
                      {"12", "40", "Orders presorted by key"}}});
    window->findChild<QPlainTextEdit*>("txtInput")
        ->setPlainText("SELECT KEY, SCORE, TITLE FROM NEWS WHERE [NEWS_idx=search]\r\n"
                       "UPDATE FINDEX NEWS_idx");
    window->findChild<QAction*>("Execute")->trigger();
    model.QueueEvents({CFakeEvent::PercentDone(60)});
    model.Tick();
    return QApplication::exec();
  }
  if (what == "connect") {
    // A CONNECT that fails and one that works, on the scripted model.
    dialogs.ShowCommandWindow();
    CCommandWindow* window = dialogs.CommandWindow();
    model.QueueTestDBConnection({false, true});
    window->findChild<QPlainTextEdit*>("txtInput")
        ->setPlainText("CONNECT NOSUCHSOURCE sa secret\r\nCONNECT pubs");
    window->findChild<QAction*>("Execute")->trigger();
    return QApplication::exec();
  }
  if (what == "settings") {
    // SET statements on the scripted model: the status bar shows what they
    // set; a group that the server lacks stops the lines after it.
    dialogs.ShowCommandWindow();
    CCommandWindow* window = dialogs.CommandWindow();
    model.QueueTestDBConnection({true});
    window->findChild<QPlainTextEdit*>("txtInput")
        ->setPlainText("SET CONNECTIONSTRING \"DSN=BIG;UID=sa;PWD=secret\"\r\n"
                       "SET GROUP archive\r\nSET GROUP NIGHT\r\nUPDATE FINDEX NEWS_idx");
    window->findChild<QAction*>("Execute")->trigger();
    return QApplication::exec();
  }
  if (what == "searched") {
    dialogs.ShowCommandWindow();
    CCommandWindow* window = dialogs.CommandWindow();
    model.QueueSearchResult(
        2, CFakeRows{{"KEY", "SCORE", "TITLE"},
                     {{"7", "90", "Full-text search\nbeside the database"},
                      {"12", "40", "Orders presorted\r\nby key"}}});
    window->findChild<QPlainTextEdit*>("txtInput")
        ->setPlainText("SELECT KEY, SCORE, TITLE FROM NEWS WHERE [NEWS_idx=search]");
    window->findChild<QAction*>("Execute")->trigger();
    return QApplication::exec();
  }
  const std::map<QString, DialogKind> others = {{"datasource", DialogKind::SelectDataSource},
                                                {"key", DialogKind::CreateKey},
                                                {"server", DialogKind::SelectServer},
                                                {"group", DialogKind::SelectGroup},
                                                {"folder", DialogKind::SelectDirectory},
                                                {"folder-remote", DialogKind::SelectDirectory}};
  if (others.count(what)) {
    if (what == "folder-remote") {
      context.Connection().SetServer(context.Connection().Servers()->Item("Build Server"));
      context.path = QStringLiteral("/srv/norvex/data/");
    }
    model.AddDataSourceName({"Books", "SQLite3", dbNotSupported, dbDefault});
    model.AddDataSourceName({"!Audit", "SQLite3", dbNotSupported, dbDefault});
    auto dialog = dialogs.Create(others.at(what));
    dialog->Load();
    dialog->ShowModal();
    return 0;
  }
  std::fprintf(stderr,
               "usage: console_tool_shot findex|order|command|searched|quicksearch|"
               "quicksearch-error|datasource|"
               "key|server|group|folder|folder-remote|command-over|quicksearch-over "
               "[--installation]\n");
  return 2;
}
