// The create findex and create order dialogs and the command window on
// Qt's offscreen platform, on the scripted object model.
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/WindowProbe.h"
#include "console/shell/MainWindow.h"
#include "console/tools/CommandWindow.h"
#include "console/tools/CreateItemDialog.h"
#include "console/tools/CreateKeyDialog.h"
#include "console/tools/DataSourceDialog.h"
#include "console/tools/SelectionDialogs.h"
#include "console/tools/ToolDialogs.h"
#include "core/connection/ProgramStart.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

using namespace console;
using namespace console_test;

namespace {

// Every test builds its own fixture, so no scripted state passes from one test to the next. The
// members are built in the order they are declared. The model therefore exists before the context
// binds to it, and the context exists before the fake dialog factory takes it. Moving a member
// above the one it uses would hand it an object that has not been built yet.
struct CSetup {
  // A constructor body runs only after all members are built, so the sample installation is added
  // to a model the context already uses. Later checks on servers, groups, tables and data sources
  // all come from this installation.
  CSetup() { model.AddSampleInstallation(); }
  CFakeObjectModel model;
  // The second argument is given as null in every test here.
  CConsoleContext context{model, nullptr};
  CRecordingUi ui;
  // Tests call Script on this factory to decide how a dialog opened by another dialog or window
  // ends. Examples are the data source dialog opened by a failing connection test and the group
  // dialog opened from the command window.
  CFakeDialogs fake_dialogs{context};
};

// Calling setCurrentIndex on its own does not emit activated, and the dialogs tested here react to
// activated. The signal is therefore emitted by hand with the new index, as a user's pick would
// emit it. A text that is not listed makes findText return -1, so the box is cleared and
// activated(-1) is sent.
void Choose(QComboBox* box, const QString& text) {
  box->setCurrentIndex(box->findText(text));
  emit box->activated(box->currentIndex());
}

// The click lands on the centre of the row's rectangle in the viewport. Selection therefore goes
// through the list's own mouse handling, not through setSelected. That is why a second click on
// the same row clears it again in CreateFindexLoadsTablesColumnsAndGroups.
void ClickRow(QListWidget* list, int row) {
  const QRect rect = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

}  // namespace

// QtTest runs each private slot as one test. A slot whose name ends in _data supplies the rows for
// the slot of the same name without the suffix. Each slot builds its own CSetup, but top-level
// widgets and QApplication are shared by all of them.
class ToolWindowsTest : public QObject {
  Q_OBJECT

 private slots:
  // The factory's rule-file editors and options dialog, and its schedule
  // dialog once it has the scheduler access: a remote server's tasks are
  // out of reach, so that dialog closes at its load.
  void FactoryMakesRuleOptionsAndScheduleDialogs() {
    // Each test builds its own CSetup, so the scripted model, context and recorded UI start fresh
    // here.
    CSetup setup;
    CToolDialogs factory(setup.context, setup.ui);
    // No scheduler has been set yet, so the factory does not offer the schedule dialog.
    // SetScheduler further down changes that.
    QVERIFY(!factory.Has(DialogKind::Schedule));
    // Each kind is paired with the window title that its dialog must show once loaded.
    const std::pair<DialogKind, const char*> kinds[] = {
        {DialogKind::EditSoundRules, "Edit Rules"},
        {DialogKind::EditStopWords, "Edit Stop Words"},
        {DialogKind::EditCharacterTranslation, "Edit Character Translations"},
        {DialogKind::Options, "Options"}};
    for (const auto& [kind, title] : kinds) {
      // Create hands over ownership. The dialog is destroyed at the end of each loop pass.
      const std::unique_ptr<IConsoleDialog> dialog = factory.Create(kind);
      QVERIFY(dialog);
      dialog->Load();
      QStringList titles;
      // The title is looked for among all top-level widgets, not on the returned object. The check
      // therefore proves that Load put a window with that title up, whichever widget carries it.
      for (QWidget* window : QApplication::topLevelWidgets()) titles << window->windowTitle();
      QVERIFY2(titles.contains(title), title);
    }
    // The scheduler access gets an empty program list. Setting it is all that makes Schedule
    // available to the factory.
    CTaskSchedulerAccess access(setup.context, setup.ui, CTaskPrograms{});
    factory.SetScheduler(&access);
    IConnection& connection = setup.context.Connection();
    // Switching to the remote "Build Server" before Create makes the schedule dialog meet a server
    // whose tasks it cannot reach.
    connection.SetServer(connection.Servers()->Item("Build Server"));
    // The message list is cleared here, so the single message counted below is the one that
    // loading the schedule dialog shows.
    setup.ui.messages.clear();
    const std::unique_ptr<IConsoleDialog> schedule = factory.Create(DialogKind::Schedule);
    QVERIFY(schedule);
    schedule->Load();
    // Load ends the dialog on the spot. The result is cancelled and exactly one box is shown,
    // titled after the task scheduler.
    QCOMPARE(setup.context.dialog_result, qint32(kDialogCancelled));
    QCOMPARE(setup.ui.messages.size(), size_t(1));
    QCOMPARE(setup.ui.messages[0].title, QString("Norvex Task Scheduler"));
  }

  // The fixture's installation has three tables. The connection test passes by default, so Load
  // accepts.
  void CreateFindexLoadsTablesColumnsAndGroups() {
    CSetup setup;
    CCreateItemDialog dialog(CreateItemKind::Findex, setup.context, setup.fake_dialogs, setup.ui);
    dialog.Load();
    // An accepted result shows that Load reached the data source without asking for another one.
    QCOMPARE(setup.context.dialog_result, qint32(kDialogAccepted));
    auto* tables = Find<QComboBox>(dialog, "cboTableName");
    QCOMPARE(tables->count(), 3);
    // The first table is chosen on load, and the findex name is made from it with the suffix
    // "_idx".
    QCOMPARE(tables->currentText(), QString("AUTHORS"));
    QCOMPARE(Find<QLineEdit>(dialog, "txtIndexName")->text(), QString("AUTHORS_idx"));
    // AUTHORS offers no key column, so the key box stays empty. This is what makes the second OK
    // below fail.
    QCOMPARE(Find<QComboBox>(dialog, "cboKey")->count(), 0);
    auto* groups = Find<QComboBox>(dialog, "cboGroups");
    QCOMPARE(groups->currentText(), QString("PUBLIC"));
    // The group box shows the connection's group and cannot be changed here.
    QVERIFY(!groups->isEnabled());
    auto* defaults = Find<QCheckBox>(dialog, "chkAddDefaultSeparators");
    // While the separators box is blank, the default separators stay checked and locked.
    // BlankSeparatorsCheckTheDefaultsAgain checks the same rule after the user has changed them.
    QVERIFY(defaults->isChecked() && !defaults->isEnabled());
    QVERIFY(Find<QCheckBox>(dialog, "chkSupportPhrases")->isChecked());
    QVERIFY(!Find<QCheckBox>(dialog, "chkSupportWeight")->isChecked());

    // A missing column is named before a missing key.
    dialog.show();
    // The click goes through QTest on the shown dialog. With no column selected, OK is refused
    // with one critical box titled with the program's name.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QCOMPARE(setup.ui.messages.size(), size_t(1));
    QCOMPARE(setup.ui.messages[0].text, QString("You must select at least one column to index"));
    QCOMPARE(setup.ui.messages[0].icon, MessageIcon::Critical);
    QCOMPARE(setup.ui.messages[0].title, QString("Norvex"));
    // With one column chosen, the column check passes, so the next OK fails on the key check
    // instead. This shows the order in which the two checks run.
    ClickRow(Find<QListWidget>(dialog, "lstColumns"), 0);
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QVERIFY(setup.ui.messages[1].text.startsWith("This table does not have a unique numeric key"));
    // A refused OK keeps the dialog open and leaves context.statement empty. A test therefore
    // tells a refusal from a success by the statement.
    QVERIFY(dialog.isVisible());
    QVERIFY(setup.context.statement.isEmpty());

    // Another table replaces the typed name and the column choice.
    Find<QLineEdit>(dialog, "txtIndexName")->setText("typed");
    // Choosing a new table overwrites the typed name "typed" with the table's own "NEWS_idx". It
    // also picks that table's key "s" and clears the column selection.
    Choose(tables, "main.NEWS");
    QCOMPARE(Find<QLineEdit>(dialog, "txtIndexName")->text(), QString("NEWS_idx"));
    QCOMPARE(Find<QComboBox>(dialog, "cboKey")->currentText(), QString("s"));
    auto* columns = Find<QListWidget>(dialog, "lstColumns");
    QCOMPARE(columns->selectedItems().size(), 0);
    // Rows 2 and 1 are selected, and row 0 is clicked on and then off. Only rows 1 and 2 reach the
    // statement, as TITLE BODY.
    ClickRow(columns, 2);
    ClickRow(columns, 1);
    ClickRow(columns, 0);
    ClickRow(columns, 0);  // a second click takes it back
    // Typing separators unlocks the defaults box, so unchecking it in the next step takes effect
    // and writes NO DEFAULTS.
    QTest::keyClicks(Find<QLineEdit>(dialog, "txtSeparators"), " ;, ");
    QVERIFY(defaults->isEnabled());
    defaults->setChecked(false);
    // Once the checks pass, OK writes the statement to context.statement. It does not run it.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    // PHRASES comes from the phrases box, which is checked on load. SAVE CONNECTION is always
    // written here. The double space after PHRASES and the trailing space are part of the exact
    // text the dialog builds.
    QCOMPARE(setup.context.statement,
             QString("CREATE FINDEX NEWS_idx ON main.NEWS TITLE BODY KEY s PHRASES  SEPARATORS "
                     "%059, NO DEFAULTS SAVE CONNECTION "));
    // A successful OK hides the dialog.
    QVERIFY(!dialog.isVisible());
  }

  // The dialog is loaded on AUTHORS, where the separators box starts blank.
  void BlankSeparatorsCheckTheDefaultsAgain() {
    CSetup setup;
    CCreateItemDialog dialog(CreateItemKind::Findex, setup.context, setup.fake_dialogs, setup.ui);
    dialog.Load();
    auto* defaults = Find<QCheckBox>(dialog, "chkAddDefaultSeparators");
    auto* separators = Find<QLineEdit>(dialog, "txtSeparators");
    separators->setText("-");
    // Entering a separator unlocks the box, and the user then clears the defaults.
    defaults->setChecked(false);
    // A text of spaces only counts as blank. The defaults are therefore checked and locked again,
    // and the earlier unchecking is lost.
    separators->setText("   ");
    QVERIFY(defaults->isChecked() && !defaults->isEnabled());
  }

  void CreateOrderCancelAndHelp() {
    // The group is set in upper case before the dialog loads. The box then shows the group under
    // the installation's own spelling, "Archive".
    CSetup setup;
    setup.context.Connection().SetGroupName("ARCHIVE");
    CCreateItemDialog dialog(CreateItemKind::Order, setup.context, setup.fake_dialogs, setup.ui);
    // The Order kind of the same dialog class changes the title and the name suffix.
    dialog.Load();
    QCOMPARE(dialog.windowTitle(), QString("Create Order"));
    QCOMPARE(Find<QComboBox>(dialog, "cboGroups")->currentText(), QString("Archive"));
    Choose(Find<QComboBox>(dialog, "cboTableName"), "PACKAGES");
    // Order names take the suffix "_odr", and PACKAGES offers ID as its key.
    QCOMPARE(Find<QLineEdit>(dialog, "txtOrderName")->text(), QString("PACKAGES_odr"));
    QCOMPARE(Find<QComboBox>(dialog, "cboKey")->currentText(), QString("ID"));
    // Help is recorded by topic id, not shown. The test only needs the id to match.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdHelp"), Qt::LeftButton);
    QCOMPARE(setup.ui.help_shown, QStringList({"1010"}));
    // Cancel writes the cancelled result to the context, which the dialog's caller reads.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdCancel"), Qt::LeftButton);
    QCOMPARE(setup.context.dialog_result, qint32(kDialogCancelled));
  }

  // Each row says whether the offered data source dialog is cancelled and what the second
  // connection test answers. It then gives the result, the number of boxes and the number of
  // tables Load must end with.
  void LoadOffersTheDataSourceDialog_data() {
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("second_test");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("tables");
    // A cancelled dialog ends Load quietly, with no box and no tables.
    QTest::newRow("cancelled") << true << false << int(kDialogCancelled) << 0 << 0;
    // A data source that still fails after the dialog gives one error box and a cancelled result.
    QTest::newRow("still failing") << false << false << int(kDialogCancelled) << 1 << 0;
    // A working second test lets Load go on and fill the three sample tables.
    QTest::newRow("working") << false << true << int(kDialogAccepted) << 0 << 3;
  }
  void LoadOffersTheDataSourceDialog() {
    QFETCH(bool, cancel);
    QFETCH(bool, second_test);
    QFETCH(int, result);
    QFETCH(int, messages);
    QFETCH(int, tables);
    CSetup setup;
    // The first test fails, so Load offers the data source dialog. The second test, made after
    // that dialog, answers second_test.
    setup.model.QueueTestDBConnection({false, second_test});
    // The scripted dialog only changes the result when the row asks for a cancel. Otherwise it
    // leaves the context as it found it.
    setup.fake_dialogs.Script(DialogKind::SelectDataSource,
                              {{}, [cancel](CConsoleContext& context) {
                                 if (cancel) context.dialog_result = kDialogCancelled;
                               }});
    CCreateItemDialog dialog(CreateItemKind::Findex, setup.context, setup.fake_dialogs, setup.ui);
    dialog.Load();
    QCOMPARE(int(setup.context.dialog_result), result);
    QCOMPARE(int(setup.ui.messages.size()), messages);
    // The text is only checked for the row that expects a box.
    if (messages) QCOMPARE(setup.ui.messages[0].text, QString("Error connecting to data source"));
    QCOMPARE(Find<QComboBox>(dialog, "cboTableName")->count(), tables);
  }

  void DataSourceDialogAppliesOnEnter() {
    CSetup setup;
    // Two system sources and one user source, marked dsnUser, are added, so the two radio buttons
    // list different sets.
    setup.model.AddDataSourceName({"Sales", "PostgreSQL", dbSQLServer, dbDefault});
    setup.model.AddDataSourceName({"books", "SQLite3", dbNotSupported, dbDefault});
    setup.model.AddDataSourceName({"Mine", "SQLite3", dbNotSupported, dbDefault, dsnUser});
    CDataSourceDialog dialog(setup.context, setup.ui);
    dialog.Load();
    auto* list = Find<QComboBox>(dialog, "cboDSNList");
    // The system list holds "(None)" and the two system sources. "books" sorts before "Sales" even
    // though a lower-case letter comes after an upper-case one in character code order.
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->itemText(0), QString("(None)"));
    QCOMPARE(list->itemText(1), QString("books"));
    // No source is chosen on load, because the connection has none set.
    QCOMPARE(list->currentIndex(), -1);
    // The user list holds "(None)" and "Mine" only.
    Find<QRadioButton>(dialog, "optDSNType1")->setChecked(true);
    QCOMPARE(list->count(), 2);
    Find<QRadioButton>(dialog, "optDSNType0")->setChecked(true);
    Choose(list, "Sales");
    // The driver label shows the chosen source's driver behind a leading space.
    QCOMPARE(Find<QLabel>(dialog, "lblDriver")->text(), QString(" PostgreSQL"));
    dialog.show();
    QTest::keyClicks(Find<QLineEdit>(dialog, "txtUID"), "sa");
    // Return in the user id box accepts the dialog. It writes the source and the typed user id to
    // the connection and closes.
    QTest::keyClick(Find<QLineEdit>(dialog, "txtUID"), Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(setup.context.Connection().DSN(), QString("Sales"));
    QCOMPARE(setup.context.Connection().UID(), QString("sa"));
    QCOMPARE(setup.context.dialog_result, qint32(kDialogAccepted));
  }

  // A name that sorts before "(None)" is still a name: "(None)" stays first
  // and choosing "!Audit" sets it.
  void DataSourceDialogChoosesASourceSortingBeforeNone() {
    // "!Audit" sorts before "(None)" by character code, so the dialog must pin "(None)" first by
    // rule and not by sorting.
    CSetup setup;
    setup.model.AddDataSourceName({"Sales", "PostgreSQL", dbSQLServer, dbDefault});
    setup.model.AddDataSourceName({"!Audit", "SQLite3", dbNotSupported, dbDefault});
    // The rest in the order a person reads them.
    for (const char* name : {"Shop10", "Ärzte", "Shop2"}) {
      // The names are added out of order, so the list's order below comes from the dialog and not
      // from insertion.
      setup.model.AddDataSourceName({QString::fromUtf8(name), "SQLite3", dbNotSupported, dbDefault});
    }
    CDataSourceDialog dialog(setup.context, setup.ui);
    dialog.Load();
    auto* list = Find<QComboBox>(dialog, "cboDSNList");
    QStringList listed;
    for (int index = 0; index < list->count(); ++index) listed << list->itemText(index);
    // Numbers inside names are compared by value, so Shop2 comes before Shop10. The accented
    // "Ärzte" sorts with the A names, ahead of "Sales".
    QCOMPARE(listed, QStringList({"(None)", "!Audit", QString::fromUtf8("Ärzte"), "Sales", "Shop2",
                                  "Shop10"}));
    Choose(list, "!Audit");
    // OK with "!Audit" sets both the source and the display name to it, so the name is treated as
    // a real source, not as "(None)".
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOK"), Qt::LeftButton);
    QCOMPARE(setup.context.Connection().DSN(), QString("!Audit"));
    QCOMPARE(setup.context.Connection().ConnectionDisplayName(), QString("!Audit"));
  }

  // With no system data source and a local one, the dialog opens on
  // "Local", where the sources are.
  void DataSourceDialogOpensWhereTheSourcesAre() {
    // Only a user source exists, so the dialog must choose the user list itself on load.
    CSetup setup;
    setup.model.AddDataSourceName({"Mine", "SQLite3", dbNotSupported, dbDefault, dsnUser});
    CDataSourceDialog dialog(setup.context, setup.ui);
    dialog.Load();
    // optDSNType1 is the user list, as DataSourceDialogAppliesOnEnter shows.
    QVERIFY(Find<QRadioButton>(dialog, "optDSNType1")->isChecked());
    auto* list = Find<QComboBox>(dialog, "cboDSNList");
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->itemText(1), QString("Mine"));
  }

  void DataSourceDialogCreatesAFile() {
    CSetup setup;
    CDataSourceDialog dialog(setup.context, setup.ui);
    dialog.Load();
    dialog.show();
    auto* access = Find<QPushButton>(dialog, "cmdAccess");
    // The button's text tells which panel it will open. Clicking it flips the text and the panel.
    QCOMPARE(access->text(), QString("Access DB>>"));
    QVERIFY(!Find<QWidget>(dialog, "fraAccess")->isVisible());
    QTest::mouseClick(access, Qt::LeftButton);
    QCOMPARE(access->text(), QString("DSN Source <<"));
    // While the file panel is open, the source list cannot be used.
    QVERIFY(!Find<QComboBox>(dialog, "cboDSNList")->isEnabled());
    auto* new_file = Find<QLineEdit>(dialog, "txtNewAccess");
    new_file->setText("/data/new.db");
    // A name without the required extension is refused with a critical box, and no file is made.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdCreate"), Qt::LeftButton);
    QCOMPARE(setup.ui.messages.back().text,
             QString("Please select a filename with an extension .mdb for the new MS Access "
                     "database."));
    QCOMPARE(setup.ui.messages.back().icon, MessageIcon::Critical);
    // Spaces around the path are trimmed when the file is created, as the logged call shows.
    new_file->setText(" /data/new.mdb ");
    // Return in the new-file box neither accepts nor closes the dialog. Only OK and Cancel end it.
    QTest::keyClick(new_file, Qt::Key_Return);  // Enter here is no OK
    QVERIFY(dialog.isVisible());
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdCreate"), Qt::LeftButton);
    // The model is asked once to create the trimmed path, with the argument 1. The new file is
    // then put in the existing-file box, ready for OK.
    QCOMPARE(setup.model.CountLog("DoAccessOperation /data/new.mdb 1"), 1);
    QCOMPARE(Find<QLineEdit>(dialog, "txtExistingAccess")->text(), QString("/data/new.mdb"));
    // The next create fails with the model's error. The box shows that error's text followed by a
    // line of its own.
    setup.model.Fail("DoAccessOperation", CObjectModelError(0, "File exists"));
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdCreate"), Qt::LeftButton);
    QCOMPARE(setup.ui.messages.back().text, QString("File exists\nThe file might already exist"));
    // OK on the file panel builds a connection string from a driver and the file path. The display
    // name is the file name without its folder.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOK"), Qt::LeftButton);
    QCOMPARE(setup.context.Connection().ConnectionString(),
             QString("Driver=SQLite3;Database=/data/new.mdb;"));
    QCOMPARE(setup.context.Connection().ConnectionDisplayName(), QString("new.mdb"));
  }

  void DataSourceDialogCancel() {
    CSetup setup;
    CDataSourceDialog dialog(setup.context, setup.ui);
    dialog.Load();
    // Cancel only sets the result; the connection is left as it was.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdCancel"), Qt::LeftButton);
    QCOMPARE(setup.context.dialog_result, qint32(kDialogCancelled));
  }

  void CreateKeyNumbersColumnsByClickAndSpace() {
    CSetup setup;
    // The database type is set before Load, so the target box opens on that type.
    setup.context.Connection().SetDatabaseType(dbSQLServer);
    CCreateKeyDialog dialog(setup.context, setup.fake_dialogs, setup.ui);
    dialog.Load();
    QCOMPARE(Find<QComboBox>(dialog, "cboTableName")->currentText(), QString("AUTHORS"));
    QCOMPARE(Find<QLineEdit>(dialog, "txtNewTableName")->text(), QString("AUTHORS_new"));
    // The default key name is "S", and the new table's name is the chosen table with "_new".
    QCOMPARE(Find<QLineEdit>(dialog, "txtKeyName")->text(), QString("S"));
    QCOMPARE(Find<QComboBox>(dialog, "cboDatabase")->currentText(), QString("SQL Server"));
    Choose(Find<QComboBox>(dialog, "cboTableName"), "PACKAGES");
    QCOMPARE(Find<QLineEdit>(dialog, "txtNewTableName")->text(), QString("PACKAGES_new"));
    auto* list = Find<QTreeWidget>(dialog, "lstColumns");
    dialog.show();
    // This does the same as ClickRow, but for the top-level rows of a tree widget.
    auto click = [&](int row) {
      const QRect rect = list->visualItemRect(list->topLevelItem(row));
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    };
    // Each click on an unnumbered row gives it the next number: VERSION gets 1 and NAME gets 2.
    click(2);  // VERSION
    click(1);  // NAME
    list->setCurrentItem(list->topLevelItem(0));
    // Arrow keys move the current row without numbering it. NAME keeps its "2".
    QTest::keyClick(list, Qt::Key_Down);  // moves only
    QCOMPARE(list->topLevelItem(1)->text(0), QString("2"));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    // Space numbers the current row the way a click does, so DESCRIPTION becomes 3.
    QTest::keyClick(list, Qt::Key_Space);  // DESCRIPTION
    QCOMPARE(list->topLevelItem(3)->text(0), QString("3"));
    // Clicking a numbered row removes it and closes the gap. DESCRIPTION moves from 3 to 2, and
    // NAME shows a single space.
    click(1);  // NAME out: DESCRIPTION becomes 2
    QCOMPARE(list->topLevelItem(3)->text(0), QString("2"));
    QCOMPARE(list->topLevelItem(1)->text(0), QString(" "));
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    // The key columns follow their numbers. The statement copies the table into the new one and
    // then indexes the key there, with ';' joining the two statements. The DATABASE word follows
    // the type chosen before Load.
    QCOMPARE(setup.context.statement,
             QString("CREATE KEY S ON PACKAGES VERSION DESCRIPTION INTO PACKAGES_new DATABASE "
                     "SQL;CREATE INDEX ON PACKAGES_new (S)"));
  }

  // The three blocks share one fixture, so a server added in the first block is still registered
  // in the next ones.
  void ServerDialogAddsAndChooses() {
    CSetup setup;
    {
      CServerDialog dialog(setup.context, setup.ui);
      dialog.Load();
      auto* list = Find<QComboBox>(dialog, "cboServer");
      // The installation lists three servers, and the local one is current on load.
      QCOMPARE(list->count(), 3);
      QCOMPARE(list->currentText(), QString("Local Host"));
      auto* host = Find<QLineEdit>(dialog, "txtHostName");
      auto* name = Find<QLineEdit>(dialog, "txtDisplayName");
      // Typing a host copies it into the display name while that name has not been typed.
      QTest::keyClicks(host, "10.0.0.5");
      QCOMPARE(name->text(), QString("10.0.0.5"));
      // A name with '#' is refused with a box naming it. The dialog stays open, and the connection
      // keeps its server.
      name->setText("Bad#Name");
      dialog.show();
      QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
      QVERIFY(setup.ui.messages.back().text.startsWith("The display name \"Bad#Name\""));
      QVERIFY(dialog.isVisible());
      // Spaces around the display name are trimmed before the server is added and chosen.
      name->setText(" Search Box ");
      QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
      QVERIFY(!dialog.isVisible());
      QCOMPARE(setup.context.Connection().Server()->Alias(), QString("Search Box"));
      QCOMPARE(setup.context.Connection().Server()->Host(), QString("10.0.0.5"));
    }
    {
      // Enter in the list takes the listed server, whatever the host boxes say.
      CServerDialog dialog(setup.context, setup.ui);
      dialog.Load();
      Find<QLineEdit>(dialog, "txtHostName")->setText("10.9.9.9");
      auto* list = Find<QComboBox>(dialog, "cboServer");
      list->setCurrentIndex(list->findText("Build Server"));
      dialog.show();
      // Return in the server list chooses the listed entry and ignores the host box. No AddServer
      // call is made for the typed host.
      QTest::keyClick(list, Qt::Key_Return);
      QCOMPARE(setup.context.Connection().Server()->Alias(), QString("Build Server"));
      QCOMPARE(setup.model.CountLog("AddServer 10.9.9.9"), 0);
    }
    {
      // An alias that is not registered shows the object model's error.
      CServerDialog dialog(setup.context, setup.ui);
      dialog.Load();
      // With the list cleared, OK asks the model for an alias that is not registered. The model's
      // error text is shown after the prefix "Unexpected Error: ", and the dialog stays open.
      Find<QComboBox>(dialog, "cboServer")->clear();
      dialog.show();
      QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
      QCOMPARE(setup.ui.messages.back().text,
               "Unexpected Error: " + ObjectModelErrorText(errSERVER_DOES_NOT_EXIST));
      QVERIFY(dialog.isVisible());
    }
  }

  void GroupDialogCreatesChoosesAndCancels() {
    CSetup setup;
    CGroupDialog dialog(setup.context, setup.ui);
    dialog.Load();
    auto* list = Find<QComboBox>(dialog, "cboGroup");
    // The box opens on the connection's group.
    QCOMPARE(list->currentText(), QString("PUBLIC"));
    auto* name = Find<QLineEdit>(dialog, "txtNewGroup");
    dialog.show();
    // A name with path parts is refused before the model is asked, so CreateGroup is never called
    // with it.
    name->setText("../etc");
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QVERIFY(setup.ui.messages.back().text.startsWith("The group name \"../etc\""));
    QCOMPARE(setup.model.CountLog("CreateGroup ../etc"), 0);
    QVERIFY(dialog.isVisible());
    // The name is trimmed to "Night" and created. The connection's group does not change, and the
    // result says a group was chosen, which is left for the caller to act on.
    name->setText(" Night ");
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QCOMPARE(setup.model.CountLog("CreateGroup Night"), 1);
    QCOMPARE(setup.context.Connection().GroupName(), QString("Public"));
    QCOMPARE(setup.context.dialog_result, qint32(kDialogGroupChosen));

    CGroupDialog again(setup.context, setup.ui);
    again.Load();
    auto* groups = Find<QComboBox>(again, "cboGroup");
    // The group created above now shows beside the sample's two groups, making three.
    QCOMPARE(groups->count(), 3);
    groups->setCurrentIndex(groups->findText("Archive"));
    again.show();
    // Return in the group list switches the connection to the chosen group.
    QTest::keyClick(groups, Qt::Key_Return);
    QCOMPARE(setup.context.Connection().GroupName(), QString("Archive"));

    CGroupDialog cancelled(setup.context, setup.ui);
    cancelled.Load();
    QTest::mouseClick(Find<QPushButton>(cancelled, "cmdCancel"), Qt::LeftButton);
    QCOMPARE(setup.context.dialog_result, qint32(kDialogCancelled));
    // Cancel leaves the group the earlier dialog set.
    QCOMPARE(setup.context.Connection().GroupName(), QString("Archive"));
  }

  void DirectoryDialogHandsBackTheFolder() {
    QTemporaryDir folder;
    // A real folder is needed, because the dialog reads the file system for its tree and drives.
    QVERIFY(QDir(folder.path()).mkdir("data"));
    CSetup setup;
    setup.context.path = folder.path() + "/data/";
    CDirectoryDialog dialog(setup.context, setup.ui);
    dialog.Load();
    auto* text = Find<QLineEdit>(dialog, "txtDir");
    // The path is stored with a trailing slash but shown without it. OK adds the slash back.
    QCOMPARE(text->text(), folder.path() + "/data");
    QVERIFY(Find<QComboBox>(dialog, "drvDrive")->count() > 0);
    dialog.show();
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QCOMPARE(setup.context.path, folder.path() + "/data/");

    // A volume that cannot be read: Retry asks again, Cancel goes back.
    setup.ui.answers = {MessageAnswer::Retry, MessageAnswer::Cancel};
    dialog.DriveChanged(folder.path() + "/missing");
    QCOMPARE(setup.ui.messages.size(), size_t(2));
    QCOMPARE(setup.ui.messages[0].text, QString("This drive is unavailable"));
    QCOMPARE(setup.ui.messages[0].buttons, MessageButtons::RetryCancel);
    QCOMPARE(setup.ui.messages[0].title, QString("Choose Directory"));
    // After the Cancel the text still shows the folder from before.
    QCOMPARE(text->text(), folder.path() + "/data");
    dialog.DriveChanged(folder.path());
    // A readable volume moves the text to that volume's path.
    QCOMPARE(text->text(), folder.path());

    // An empty text is refused; a typed folder is handed back as typed.
    text->clear();
    dialog.show();
    // An empty text is refused with a box, and the dialog stays open.
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QCOMPARE(setup.ui.messages.back().text, QString("Please choose or type a folder"));
    QVERIFY(dialog.isVisible());
    // A typed folder is not checked for existence. It is handed back with a trailing slash.
    text->setText("/no/such/folder");
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    QCOMPARE(setup.context.path, QString("/no/such/folder/"));
  }

  // A remote server's data folder is its own machine's setting: shown,
  // read-only, with a note; OK changes nothing.
  void DirectoryOfARemoteServerIsShownReadOnly() {
    CSetup setup;
    // Choosing a remote server is what makes the dialog read-only. The local fixture further down
    // shows the other case.
    setup.context.Connection().SetServer(setup.context.Connection().Servers()->Item("Build Server"));
    setup.context.path = "/srv/norvex/data/";
    CDirectoryDialog dialog(setup.context, setup.ui);
    dialog.Load();
    QVERIFY(!Find<QTreeView>(dialog, "dirTree")->isEnabled());
    auto* text = Find<QLineEdit>(dialog, "txtDir");
    // On a remote server the path is shown as stored, keeping its trailing slash, unlike the local
    // case.
    QCOMPARE(text->text(), QString("/srv/norvex/data/"));
    QVERIFY(text->isReadOnly());
    auto* note = Find<QLabel>(dialog, "lblRemote");
    QVERIFY(!note->isHidden());
    QCOMPARE(note->text(),
             QString("Connected to a remote server: its data folder is set on the server's "
                     "machine."));
    // The read-only box is still changed from code here, to show that OK ignores its text.
    text->setText("/srv/other/");
    dialog.show();
    QTest::mouseClick(Find<QPushButton>(dialog, "cmdOk"), Qt::LeftButton);
    // OK keeps the stored path and reports cancelled, so callers see that nothing was changed.
    QCOMPARE(setup.context.path, QString("/srv/norvex/data/"));
    QCOMPARE(setup.context.dialog_result, qint32(kDialogCancelled));
    QVERIFY(!dialog.isVisible());

    // On this machine the note stays hidden and the folder takes input.
    CSetup local;
    // A second fixture stays on the local server for the contrast.
    CDirectoryDialog here(local.context, local.ui);
    here.Load();
    QVERIFY(Find<QLabel>(here, "lblRemote")->isHidden());
    QVERIFY(!Find<QLineEdit>(here, "txtDir")->isReadOnly());
  }

  void QuickSearchPagesThroughHits() {
    CSetup setup;
    // The findex is added to the first group of the local server, which the sample opens as
    // PUBLIC.
    auto& group = setup.model.LocalServer().groups.front();
    // IndexType "1" is the type for which the window fills in the phrase checked below.
    CFakeObjectModel::AddIndex(group, "PRICE_IDX", {{"TableName", "ARTICLES"}, {"IndexType", "1"}});
    CToolDialogs dialogs(setup.context, setup.ui);
    // The search reports 120 hits but only two rows are queued. The total comes from the hit
    // count, not from the rows.
    setup.model.QueueSearchResult(120, CFakeRows{{"KEY"}, {{"1"}, {"2"}}});
    const auto findex = setup.context.Connection().Groups()->Item("PUBLIC")->Indexes()->Item(
        "PRICE_IDX");
    // BrowseIndex opens the quick search and runs the first search at once.
    QVERIFY(dialogs.BrowseIndex(findex));
    CQuickSearchWindow& window = *dialogs.QuickSearchWindow();
    // The phrase is put into the statement between quotes, inside the findex's brackets.
    QCOMPARE(Find<QLineEdit>(window, "txtSearchPhrase")->text(), QString("1-10000"));
    QCOMPARE(Find<QLineEdit>(window, "txtSql")->text(),
             QString("SELECT * FROM ARTICLES WHERE [PRICE_IDX='1-10000']"));
    QCOMPARE(Find<QLabel>(window, "lblTotal")->text(), QString("120"));
    // Pages hold 50 hits: 120 hits make pages 1-50, 51-100 and 101-120. The first page disables
    // Back.
    QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString("1 - 50"));
    auto* back = Find<QPushButton>(window, "cmdBack");
    auto* forward = Find<QPushButton>(window, "cmdForward");
    QVERIFY(!back->isEnabled() && forward->isEnabled());
    // Columns are padded to their header width plus two spaces, with a dash line under the header.
    QVERIFY(Find<QPlainTextEdit>(window, "txtOutput")->toPlainText().contains("KEY  \n---  \n1"));
    QTest::mouseClick(forward, Qt::LeftButton);
    QTest::mouseClick(forward, Qt::LeftButton);
    // Two Forwards reach the last, partial page, 101-120, which disables Forward.
    QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString("101 - 120"));
    QVERIFY(back->isEnabled() && !forward->isEnabled());
    QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString("51 - 100"));

    // The phrase rewrites the statement; Run runs it; a search without hits
    // shows its own total, never the one of the search before.
    setup.model.ClearLog();
    // Editing the phrase only rewrites the statement. Nothing is executed until Run is clicked.
    Find<QLineEdit>(window, "txtSearchPhrase")->setText("");
    QCOMPARE(Find<QLineEdit>(window, "txtSql")->text(),
             QString("SELECT * FROM ARTICLES WHERE [PRICE_IDX=']"));
    QVERIFY(setup.model.Log().filter("Execute").isEmpty());
    // Both kinds of empty result must give the same display: no page at all, or a page with only a
    // header.
    for (const std::optional<CFakeRows>& rows : {std::optional<CFakeRows>(),
                                                 std::optional<CFakeRows>(CFakeRows{{"KEY"}, {}})}) {
      // No page, or the statement's page without a row.
      setup.model.QueueSearchResult(0, rows);
      QTest::mouseClick(Find<QPushButton>(window, "cmdUpdate"), Qt::LeftButton);
      QCOMPARE(Find<QPlainTextEdit>(window, "txtOutput")->toPlainText(), QString("Empty Search"));
      QCOMPARE(Find<QLabel>(window, "lblTotal")->text(), QString("0"));
      QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString());
      // With no hits, the range is blank and both paging buttons are disabled.
      QVERIFY(!back->isEnabled() && !forward->isEnabled());
    }
    setup.model.QueueSearchResult(120, CFakeRows{{"KEY"}, {{"1"}, {"2"}}});
    QTest::mouseClick(Find<QPushButton>(window, "cmdUpdate"), Qt::LeftButton);
    // A later search shows its own total, not the 0 left by the empty one.
    QCOMPARE(Find<QLabel>(window, "lblTotal")->text(), QString("120"));

    // No hits with rows that the database gives the statement (an OR
    // beside the condition): the rows, not "Empty Search".
    setup.model.QueueSearchResult(0, CFakeRows{{"KEY"}, {{"7"}}});
    QTest::mouseClick(Find<QPushButton>(window, "cmdUpdate"), Qt::LeftButton);
    QVERIFY(Find<QPlainTextEdit>(window, "txtOutput")->toPlainText().contains("KEY  \n---  \n7"));
    QCOMPARE(Find<QLabel>(window, "lblTotal")->text(), QString("1"));
    QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString("1 - 1"));

    // A statement that is no search writes its error line in place of
    // "Searching...", and no total.
    Find<QLineEdit>(window, "txtSql")->setText("UPDATE FINDEX PRICE_IDX");
    QTest::mouseClick(Find<QPushButton>(window, "cmdUpdate"), Qt::LeftButton);
    QCOMPARE(Find<QPlainTextEdit>(window, "txtOutput")->toPlainText(),
             QString("Error: The statement returned no search result"));
    QCOMPARE(Find<QLabel>(window, "lblTotal")->text(), QString());
    QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString());
    // The wait cursor is reset even when the run ends in an error.
    QVERIFY(window.cursor().shape() != Qt::WaitCursor);
  }

  // The quick search runs on the findex's own connection: when that one
  // cannot be used and no other is chosen, nothing is searched on the
  // console's current connection, and no placeholder is shown.
  void QuickSearchNeedsTheFindexsConnection() {
    CSetup setup;
    // The findex carries its own connection string, and the default connection test fails.
    auto& group = setup.model.LocalServer().groups.front();
    CFakeObjectModel::AddIndex(group, "PRICE_IDX",
                               {{"TableName", "ARTICLES"},
                                {"IndexType", "1"},
                                {"HasConnectionString", "True"},
                                {"ConnectionString", "DSN=Gone;"}});
    setup.model.SetTestDBConnection(false);
    // A result is queued, so any search that did run would have something to show. The empty
    // Execute log then proves none ran.
    setup.model.QueueSearchResult(120, CFakeRows{{"KEY"}, {{"1"}}});
    CToolDialogs dialogs(setup.context, setup.ui);
    // The user asks for the data source dialog, which is cancelled as it comes.
    setup.ui.answers = {MessageAnswer::Yes};
    bool asked = false;
    // The data source dialog runs modally inside BrowseIndex. This timer fires from that dialog's
    // own event loop every 20 ms, finds it as the active modal widget and cancels it. The timer
    // stops itself, so later modal widgets are left alone.
    QTimer cancel;
    cancel.setInterval(20);
    QObject::connect(&cancel, &QTimer::timeout, [&] {
      if (auto* dialog = qobject_cast<CDataSourceDialog*>(QApplication::activeModalWidget())) {
        asked = true;
        cancel.stop();
        Find<QPushButton>(*dialog, "cmdCancel")->click();
      }
    });
    cancel.start();
    // BrowseIndex still returns true after the cancel: the window opens, shows why nothing was
    // searched, and leaves the counts blank.
    QVERIFY(dialogs.BrowseIndex(
        setup.context.Connection().Groups()->Item("PUBLIC")->Indexes()->Item("PRICE_IDX")));
    QVERIFY(asked);
    CQuickSearchWindow& window = *dialogs.QuickSearchWindow();
    QVERIFY(setup.model.Log().filter("Execute").isEmpty());
    QCOMPARE(Find<QPlainTextEdit>(window, "txtOutput")->toPlainText(),
             QString("The connection of the findex PRICE_IDX cannot be used: nothing was "
                     "searched."));
    QCOMPARE(Find<QLabel>(window, "lblTotal")->text(), QString());
    QCOMPARE(Find<QLabel>(window, "lblDisplaying")->text(), QString());
  }

  // The command window has no owner: closing the main window leaves it
  // open (the program ends when its last window closes).
  void CommandWindowOutlivesTheMainWindow() {
    CSetup setup;
    QMainWindow main_window;
    main_window.show();
    CToolDialogs dialogs(setup.context, setup.ui);
    // The main window is set as parent before the command window is shown. The test checks that
    // this still does not tie the command window's lifetime to it.
    dialogs.SetParent(&main_window);
    QVERIFY(dialogs.ShowCommandWindow());
    CCommandWindow* window = dialogs.CommandWindow();
    QVERIFY(window->isVisible());
    // The event loop runs on after the main window closes, until the
    // command window closes too.
    bool ended_with_main_window = true;
    // The main window is closed at 0 ms. At 300 ms the command window must still be open, and
    // closing it ends the event loop.
    QTimer close_main, close_command;
    close_main.setSingleShot(true);
    close_command.setSingleShot(true);
    QObject::connect(&close_main, &QTimer::timeout, [&] { main_window.close(); });
    QObject::connect(&close_command, &QTimer::timeout, [&] {
      // The flag is cleared only by the later timer. If exec returned when the main window closed,
      // it would stay true.
      ended_with_main_window = false;
      // A QVERIFY inside a lambda only returns from the lambda. A failure is still recorded for
      // the test.
      QVERIFY(window->isVisible());
      window->close();
    });
    close_main.start(0);
    close_command.start(300);
    // exec returns when the last window closes, so the loop runs until both windows are closed.
    QApplication::exec();
    QVERIFY2(!ended_with_main_window, "the program ended with the main window");
  }

  // The command and quick-search windows open centred over the main
  // window, wherever it stands.
  void ToolWindowsOpenOverTheMainWindow() {
    CSetup setup;
    QMainWindow main_window;
    // The main window is put well away from the screen's corner, so a window placed at the corner
    // would not pass as centred.
    main_window.setGeometry(420, 260, 900, 640);
    main_window.show();
    // Waiting for exposure lets the main window's geometry settle before the tools are placed
    // against it.
    QVERIFY(QTest::qWaitForWindowExposed(&main_window));
    CToolDialogs dialogs(setup.context, setup.ui);
    dialogs.SetParent(&main_window);
    QVERIFY(dialogs.ShowCommandWindow());
    auto& group = setup.model.LocalServer().groups.front();
    CFakeObjectModel::AddIndex(group, "PRICE_IDX", {{"TableName", "ARTICLES"}, {"IndexType", "1"}});
    // A result with no page is queued, so the quick search opened below has something to show.
    setup.model.QueueSearchResult(0, std::nullopt);
    QVERIFY(dialogs.BrowseIndex(
        setup.context.Connection().Groups()->Item("PUBLIC")->Indexes()->Item("PRICE_IDX")));
    const QPoint centre = main_window.geometry().center();
    for (QWidget* window : {static_cast<QWidget*>(dialogs.CommandWindow()),
                            static_cast<QWidget*>(dialogs.QuickSearchWindow())}) {
      QVERIFY(QTest::qWaitForWindowExposed(window));
      const QPoint offset = window->geometry().center() - centre;
      // Up to four pixels of total offset are allowed between the centres.
      QVERIFY2(offset.manhattanLength() <= 4,
               qPrintable(window->objectName() + QString(" centred at %1,%2 off the main window's")
                                                     .arg(offset.x())
                                                     .arg(offset.y())));
    }
    // The command window has no owner, so it is closed here to keep it from outliving the test.
    dialogs.CommandWindow()->close();
  }

  void CommandWindowStartsWithTheVersion() {
    CSetup setup;
    CToolDialogs dialogs(setup.context, setup.ui);
    QVERIFY(dialogs.ShowCommandWindow());
    CCommandWindow* window = dialogs.CommandWindow();
    QVERIFY(window);
    QCOMPARE(Find<QPlainTextEdit>(*window, "txtOutput")->toPlainText(),
             QString("Norvex v5.07 Command Window"));
    // Panels 2 and 3 show the server's and the group's names, the group in the installation's own
    // spelling.
    QCOMPARE(Find<QLabel>(*window, "stbStatusBarPanel2")->text(), QString("Server: Local Host"));
    QCOMPARE(Find<QLabel>(*window, "stbStatusBarPanel3")->text(), QString("Group: Public"));
    // A second call reuses the open window instead of making a new one.
    QVERIFY(dialogs.ShowCommandWindow());
    QCOMPARE(dialogs.CommandWindow(), window);
  }

  void CommandWindowRunsLinesInTurn() {
    CSetup setup;
    CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
    // Initialize must run before the window is used, as it does in every test that builds the
    // window itself.
    window.Initialize();
    auto* output = Find<QPlainTextEdit>(window, "txtOutput");
    auto* execute = Find<QAction>(window, "Execute");

    setup.model.ClearLog();
    // Input of only blanks and line breaks is accepted but runs nothing, so the log stays empty.
    QVERIFY(window.ExecuteInput("  \r\n "));
    QVERIFY(setup.model.Log().isEmpty());
    QVERIFY(output->toPlainText().startsWith("Norvex v"));

    // The search results are used in order. The first search gets 3 hits with two rows, and the
    // last line, another search, gets 0 hits with no page. The direct rows answer the "?" line.
    setup.model.QueueSearchResult(3, CFakeRows{{"KEY", "SCORE"}, {{"7", "90"}, {"12", "40"}}});
    setup.model.QueueSearchResult(0, std::nullopt);
    setup.model.QueueDirectRows(CFakeRows{{"COUNT"}, {{"3"}}});
    // The blank line between the lines is run too and fails as invalid SQL. The build line waits
    // for model events, so the run is still going when ExecuteInput returns.
    QVERIFY(window.ExecuteInput(
        "SELECT * FROM PACKAGES WHERE [PACKAGES=tree]\r\n\r\n?SELECT COUNT(*) FROM "
        "PACKAGES\r\nCREATE FINDEX A ON PACKAGES NAME KEY ID PWD=x\r\nSELECT KEY FROM T"));
    QVERIFY(window.Running());
    // A second input while the first runs is refused with a box, and F5
    // too; the text stays in its box.
    QVERIFY(!window.ExecuteInput("SELECT 1 FROM T"));
    auto* input = Find<QPlainTextEdit>(window, "txtInput");
    input->setPlainText("SELECT 2 FROM T");
    QVERIFY(execute->isEnabled());
    execute->trigger();
    QCOMPARE(setup.ui.messages.size(), size_t(2));
    for (const CShownMessage& box : setup.ui.messages) {
      QCOMPARE(box.text, QString("A statement of the Command Window is still running. Run the "
                                 "next one when it has ended."));
      QCOMPARE(box.icon, MessageIcon::Exclamation);
    }
    // A refused run leaves the input box as typed and executes neither statement.
    QCOMPARE(input->toPlainText(), QString("SELECT 2 FROM T"));
    QVERIFY(!setup.model.Log().contains("Execute SELECT 1 FROM T"));
    QVERIFY(!setup.model.Log().contains("Execute SELECT 2 FROM T"));
    // During a run the status panel shows "Executing Command..." without the "Status:" prefix used
    // once a run ends.
    QCOMPARE(QString(Find<QLabel>(window, "stbStatusBarPanel5")->text()),
             QString("Executing Command..."));
    // The bar follows the percentage, and moves by itself (busy) while the
    // same one comes again.
    auto* bar = Find<QProgressBar>(window, "prgProgress");
    // Each Tick delivers the queued events. A percentage shows the bar with a range of 0 to 100.
    setup.model.QueueEvents({CFakeEvent::PercentDone(40)});
    setup.model.Tick();
    QVERIFY(bar->isVisibleTo(&window));
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 40);
    setup.model.QueueEvents({CFakeEvent::PercentDone(40)});
    // The same percentage twice in a row switches the bar to busy mode, with a maximum of 0.
    setup.model.Tick();
    QCOMPARE(bar->maximum(), 0);
    // A new percentage brings the bar back to a range of 0 to 100.
    setup.model.QueueEvents({CFakeEvent::PercentDone(55)});
    setup.model.Tick();
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 55);
    // The error text carries a password. It must be masked as PWD=*** in the output, like the
    // statement's own PWD=x.
    setup.model.QueueEvents({CFakeEvent::Failed("Error 24: no such column PWD=secret")});
    setup.model.Tick();
    QTRY_VERIFY(!window.Running());
    QVERIFY(execute->isEnabled());
    // Comparing split lines makes a failure point at the line that differs. The blank line prints
    // as "-> " followed by the error. The "?" line shows its rows with no count line. The failed
    // build shows the statement again around its error, and the run still goes on to the last
    // line.
    QCOMPARE(output->toPlainText().split(u'\n'),
             QString("\n-> SELECT * FROM PACKAGES WHERE [PACKAGES=tree]\n"
                     "\nKEY  SCORE  \n---  -----  \n7    90     \n12   40     \n"
                     "Ruturned 2 rows (Displaying a maximum of 50 rows)\n"
                     "\n-> \nExecuting command, please wait...\nError: " +
                     ObjectModelErrorText(errINVALID_NORVEX_SQL) +
                     "\n-> ?SELECT COUNT(*) FROM PACKAGES\n"
                     "\nCOUNT  \n-----  \n3      \n"
                     "\n-> CREATE FINDEX A ON PACKAGES NAME KEY ID PWD=***\n"
                     "Executing command, please wait...\nERROR EXECUTING COMMAND:\n\n"
                     "CREATE FINDEX A ON PACKAGES NAME KEY ID PWD=***\n\n"
                     "Error 24: no such column PWD=***\n"
                     "\n-> SELECT KEY FROM T\n"
                     "Ruturned 0 rows (Displaying a maximum of 50 rows)\n")
                 .split(u'\n'));
    // The last line, a search, succeeded; the run's earlier failures keep
    // the status at the run's end, shown whole at the window's default
    // width (the connection panel gives way).
    auto* status = Find<QLabel>(window, "stbStatusBarPanel5");
    // The last line succeeded, but an earlier failure in the same run sets the final status.
    QCOMPARE(status->text(), QString("Status: Command Completed With Errors"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The label must fit its text within its contents rectangle, with 4 pixels to spare, once the
    // layout has settled after the window is shown.
    QTRY_VERIFY2(status->contentsRect().width() - 4 >=
                     status->fontMetrics().horizontalAdvance(status->text()),
                 qPrintable(QString::number(status->width())));
    // Only the one input that actually ran is kept in the history. The blank input and the refused
    // ones are not.
    QCOMPARE(window.History().Entries().size(), 1);
  }

  // Two statements in one input: a later success never hides an earlier
  // failure, whichever way the first one fails; a run without failures
  // ends successful. The main window says the console is busy while the
  // command window runs, and then what it said before.
  void CommandWindowEndsWithEachRunsOwnOutcome() {
    // Each case is an input of two lines, the events that end its build, and the status the run
    // must end with.
    struct Case {
      const char* input;
      std::vector<CFakeEvent> events;  // the build's end, when one runs
      const char* status;
    } cases[] = {
        {"CREATE FINDEX A ON T NOSUCHCOL KEY ID\r\nSELECT * FROM T WHERE [A=b]",
         {CFakeEvent::Failed("Error 24: no such column NOSUCHCOL")},
         "Status: Command Completed With Errors"},
        {"SELEC NOSUCHCOL FROM T\r\nUPDATE FINDEX A", {CFakeEvent::Finished()},
         "Status: Command Completed With Errors"},
        {"UPDATE FINDEX A\r\nSELECT * FROM T WHERE [A=b]", {CFakeEvent::Finished()},
         "Status: Command Completed Successfully"},
    };
    // Each case starts from a fresh fixture, so one case's results and events cannot reach the
    // next.
    for (const Case& c : cases) {
      CSetup setup;
      CFakeScheduler scheduler;
      // The main window shares the context with the command window. Its status panel shows the
      // state of the command window's run.
      CMainWindow main_window(setup.context, setup.ui, setup.fake_dialogs, scheduler);
      CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
      window.Initialize();
      auto* main_status = Find<QLabel>(main_window, "stbStatusBarPanel5");
      QCOMPARE(main_status->text(), QString("Status: Ready"));
      // The search line in each case takes this result. In the case with no search line it is left
      // unused.
      setup.model.QueueSearchResult(1, CFakeRows{{"KEY"}, {{"1"}}});
      QVERIFY(window.ExecuteInput(c.input));
      QVERIFY(window.Running());
      // The main window takes the "Status:" form of the running text while the command window
      // runs.
      QCOMPARE(main_status->text(), QString("Status: Executing Command..."));
      setup.model.QueueEvents(c.events);
      setup.model.Tick();
      QTRY_VERIFY(!window.Running());
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel5")->text(), QString(c.status));
      // After the run, the main window goes back to "Status: Ready", whatever outcome the command
      // window shows.
      QCOMPARE(main_status->text(), QString("Status: Ready"));
    }
  }

  void CommandWindowListensOnlyWhileItsStatementRuns() {
    CSetup setup;
    CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
    window.Initialize();
    auto* output = Find<QPlainTextEdit>(window, "txtOutput");
    // The first run fails, so its status shows errors and no success line is written.
    window.ExecuteInput("UPDATE FINDEX A");
    setup.model.QueueEvents({CFakeEvent::Failed("Error 24: no such findex")});
    setup.model.Tick();
    QTRY_VERIFY(!window.Running());
    QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel5")->text(),
             QString("Status: Command Completed With Errors"));
    QVERIFY(!output->toPlainText().contains("Command completed successfully"));
    // A second run in the same window starts over with no errors, so its success is shown.
    window.ExecuteInput("UPDATE FINDEX A");
    setup.model.QueueEvents({CFakeEvent::Finished()});
    setup.model.Tick();
    QTRY_VERIFY(!window.Running());
    QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel5")->text(),
             QString("Status: Command Completed Successfully"));
    QVERIFY(output->toPlainText().endsWith("Command completed successfully"));
    // A search finishes within the call, so the window is no longer running when the output is
    // captured.
    window.ExecuteInput("SELECT * FROM T WHERE [A=b]");
    const QString after_search = output->toPlainText();
    // Another window's statement.
    QString other = "UPDATE FINDEX B";
    // A statement run on the connection directly, not through the window. Its failure must leave
    // the output alone, because the window is not running.
    setup.context.Connection().Execute(other, false);
    setup.model.QueueEvents({CFakeEvent::Failed("boom")});
    setup.model.Tick();
    QCOMPARE(output->toPlainText(), after_search);
  }

  // Another window's statement that ends while the window waits for its
  // own is not taken for the window's.
  void CommandWindowTakesOnlyItsOwnStatementsEnd() {
    CSetup setup;
    CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
    window.Initialize();
    auto* output = Find<QPlainTextEdit>(window, "txtOutput");
    // The window's build waits for its end event.
    window.ExecuteInput("UPDATE FINDEX A");
    QString other = "UPDATE FINDEX B";
    setup.context.Connection().Execute(other, false);
    // The failure is tagged with the other statement's text. The window must tell it from its own
    // and keep waiting.
    setup.model.QueueEvents({CFakeEvent::Failed("boom", other)});
    setup.model.Tick();
    // Pending queued calls are run here, so any handling of the other failure has happened before
    // the checks below.
    QCoreApplication::processEvents();
    QVERIFY(window.Running());
    QVERIFY(!output->toPlainText().contains("boom"));
    QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel5")->text(), QString("Executing Command..."));
    // An end event tagged with the window's own statement ends the run with success.
    setup.model.QueueEvents({CFakeEvent::Finished("UPDATE FINDEX A")});
    setup.model.Tick();
    QTRY_VERIFY(!window.Running());
    QVERIFY(output->toPlainText().endsWith("Command completed successfully"));
  }

  // CONNECT switches the console's connection and the window's status bar
  // to its data source; one that cannot connect leaves no connection, and
  // one without a data source changes nothing. Each input starts on the
  // data source PUBS.
  void CommandWindowConnectSwitchesTheConnection() {
    // Each case gives an input, the answer of the connection test, and the connection's source,
    // user id, panel, status and last output afterwards.
    struct Case {
      const char* input;
      bool works;        // what the test of the new connection answers
      const char* dsn;   // the connection's data source afterwards
      const char* uid;
      const char* panel; // status bar panel 1 afterwards
      const char* status;
      const char* output_end;
    } cases[] = {
        {"CONNECT big sa EMPTY", true, "BIG", "sa", "DB Connection: BIG",
         "Status: Command Completed Successfully", "Command completed successfully"},
        {"CONNECT big sa secret", false, "", "", "DB Connection: [No Connection]",
         "Status: Command Completed With Errors",
         "ERROR EXECUTING COMMAND:\n\nCONNECT big sa ***\n\nError connecting to data "
         "source\n"},
        {"CONNECT", true, "PUBS", "", "DB Connection: PUBS",
         "Status: Command Completed With Errors",
         "Error: Unexpected end of command or missing keyword"},
    };
    for (const Case& c : cases) {
      CSetup setup;
      IConnection& connection = setup.context.Connection();
      // Each case starts with the connection on source PUBS, with its display name set to match.
      connection.SetDSN("PUBS");
      connection.SetConnectionDisplayName("PUBS");
      CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
      window.Initialize();
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel1")->text(), QString("DB Connection: PUBS"));
      // The input's own CONNECT is tested; nothing is tested before it.
      setup.model.QueueTestDBConnection({c.works});
      setup.model.SetTestDBConnection(false);
      QVERIFY(window.ExecuteInput(c.input));
      // CONNECT completes within ExecuteInput. No box is shown and nothing is left running.
      QVERIFY2(!window.Running(), c.input);
      QVERIFY2(setup.ui.messages.empty(), c.input);
      QCOMPARE(connection.DSN(), QString(c.dsn));
      QCOMPARE(connection.UID(), QString(c.uid));
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel1")->text(), QString(c.panel));
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel5")->text(), QString(c.status));
      const QString output = Find<QPlainTextEdit>(window, "txtOutput")->toPlainText();
      QVERIFY2(output.endsWith(c.output_end), qPrintable(output));
      // The password must not appear anywhere in the output.
      QVERIFY2(!output.contains("secret"), qPrintable(output));
    }
  }

  // SET CONNECTIONSTRING and SET GROUP switch the console's connection and
  // group and the window's status bar, as CONNECT does: a connection string
  // that cannot connect leaves no connection; a group that the server
  // lacks leaves the group before, and the lines after it do not run
  // until a SET GROUP succeeds. Each input starts on the data source PUBS
  // in the group Public.
  void CommandWindowSetStatementsSwitchTheConnection() {
    // Each case gives an input, the answers of the connection tests, the string and group
    // afterwards, both panels, the status, the last output, and a logged call the input must not
    // make.
    struct Case {
      const char* input;
      std::vector<bool> works;  // what the tests of new connections answer
      const char* string;       // the connection string afterwards
      const char* group;        // the connection's group afterwards
      const char* panel1;
      const char* panel3;
      const char* status;
      const char* output_end;
      const char* not_run;      // a call the input must not make ("" for none)
    } cases[] = {
        {"SET CONNECTIONSTRING \"DSN=BIG;UID=sa\"", {true}, "DSN=BIG;UID=sa", "Public",
         "DB Connection: BIG", "Group: Public", "Status: Command Completed Successfully",
         "Command completed successfully", ""},
        {"SET CONNECTIONSTRING \"DSN=BIG;PWD=secret\"", {false}, "", "Public",
         "DB Connection: [No Connection]", "Group: Public",
         "Status: Command Completed With Errors",
         "ERROR EXECUTING COMMAND:\n\nSET CONNECTIONSTRING \"DSN=BIG;PWD=***\n\nError "
         "connecting to data source\n",
         ""},
        {"set connectionstring default", {true}, "Default", "Public",
         "DB Connection: Default Data Store", "Group: Public",
         "Status: Command Completed Successfully", "Command completed successfully", ""},
        {"SET GROUP archive", {}, "DSN=PUBS;", "ARCHIVE", "DB Connection: PUBS",
         "Group: Archive", "Status: Command Completed Successfully",
         "Command completed successfully", ""},
        {"SET GROUP NOSUCH\r\nUPDATE FINDEX PACKAGES\r\n?SELECT 1", {}, "DSN=PUBS;",
         "Public", "DB Connection: PUBS", "Group: Public",
         "Status: Command Completed With Errors",
         "ERROR EXECUTING COMMAND:\n\nSET GROUP NOSUCH\n\nThe group does not exist\n\n"
         "-> UPDATE FINDEX PACKAGES\n\nError: Not run: the SET GROUP of line 1 failed\n"
         "-> ?SELECT 1\n\nError: Not run: the SET GROUP of line 1 failed",
         "Execute UPDATE FINDEX PACKAGES"},
        {"SET GROUP NOSUCH\r\nSET GROUP ARCHIVE\r\nCONNECT BIG", {true}, "DSN=BIG;",
         "ARCHIVE", "DB Connection: BIG", "Group: Archive",
         "Status: Command Completed With Errors",
         "-> CONNECT BIG\nExecuting command, please wait...\nCommand completed successfully",
         ""},
    };
    for (const Case& c : cases) {
      CSetup setup;
      IConnection& connection = setup.context.Connection();
      connection.SetDSN("PUBS");
      connection.SetConnectionDisplayName("PUBS");
      CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
      window.Initialize();
      setup.model.QueueTestDBConnection(c.works);
      // Unlike in the CONNECT test, tests after the queued answers pass by default.
      setup.model.SetTestDBConnection(true);
      // The log is cleared after setup, so the not_run check sees only this input's calls.
      setup.model.ClearLog();
      QVERIFY(window.ExecuteInput(c.input));
      QVERIFY2(!window.Running(), c.input);
      QVERIFY2(setup.ui.messages.empty(), c.input);
      QCOMPARE(connection.ConnectionString(), QString(c.string));
      QCOMPARE(connection.GroupName(), QString(c.group));
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel1")->text(), QString(c.panel1));
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel3")->text(), QString(c.panel3));
      QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel5")->text(), QString(c.status));
      const QString output = Find<QPlainTextEdit>(window, "txtOutput")->toPlainText();
      QVERIFY2(output.endsWith(c.output_end), qPrintable(output));
      QVERIFY2(!output.contains("secret"), qPrintable(output));
      // An empty not_run means the case has no call to look for.
      if (*c.not_run) {
        QVERIFY2(!setup.model.Log().join('\n').contains(c.not_run),
                 qPrintable(setup.model.Log().join('\n')));
      }
    }
  }

  void CancelledDataSourceLeavesOutputAndHistory() {
    CSetup setup;
    CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
    window.Initialize();
    // The failing test makes the search offer the data source dialog. The script cancels that
    // dialog.
    setup.model.SetTestDBConnection(false);
    setup.fake_dialogs.Script(DialogKind::SelectDataSource,
                              {{}, [](CConsoleContext& context) {
                                 context.dialog_result = kDialogCancelled;
                               }});
    window.ExecuteInput("SELECT * FROM T WHERE [A=b]");
    // The window leaves the result accepted afterwards, even though the dialog set it to
    // cancelled.
    QCOMPARE(setup.context.dialog_result, qint32(kDialogAccepted));
    QVERIFY(setup.ui.messages.empty());
    // A search abandoned at the data source dialog shows no box and leaves no history entry.
    QCOMPARE(window.History().Entries().size(), 0);
    // The output still starts with the version line.
    QVERIFY(Find<QPlainTextEdit>(window, "txtOutput")->toPlainText().startsWith("Norvex v"));
  }

  void HistoryAndGroupDialogFromTheWindow() {
    CSetup setup;
    CCommandWindow window(setup.context, setup.fake_dialogs, setup.ui);
    window.Initialize();
    auto* input = Find<QPlainTextEdit>(window, "txtInput");
    setup.model.ClearLog();
    // A bare line feed separates statements too, so the two builds run one after the other.
    input->setPlainText("UPDATE FINDEX A\nUPDATE FINDEX B");
    Find<QAction>(window, "mnuActions_Execute")->trigger();
    setup.model.QueueEvents({CFakeEvent::Finished()});
    // B is executed only after A's end event has been handled. The wait below checks that B then
    // runs once.
    QVERIFY(setup.model.Tick());
    QTRY_COMPARE(setup.model.CountLog("Execute UPDATE FINDEX B"), 1);
    setup.model.QueueEvents({CFakeEvent::Finished()});
    QVERIFY(setup.model.Tick());
    QTRY_VERIFY(!window.Running());
    // Both searches finish within the trigger, so each input is accepted and goes into the
    // history.
    for (const char* text : {"SELECT A FROM T", "SELECT B FROM T"}) {
      input->setPlainText(text);
      Find<QAction>(window, "mnuActions_Execute")->trigger();
    }
    // From the second entry, one step back shows the first entry, with all of its text selected.
    Find<QAction>(window, "HistoryBack")->trigger();
    QCOMPARE(input->toPlainText(), QString("SELECT A FROM T"));
    QCOMPARE(input->textCursor().selectedText(), QString("SELECT A FROM T"));
    Find<QAction>(window, "mnuActions_HistoryForward")->trigger();
    QCOMPARE(input->toPlainText(), QString("SELECT B FROM T"));

    // The scripted group dialog changes the group in lower case. Panel 3 must refresh after the
    // dialog and show the installation's spelling.
    setup.fake_dialogs.Script(DialogKind::SelectGroup, {{}, [](CConsoleContext& context) {
                                                          context.Connection().SetGroupName(
                                                              "archive");
                                                        }});
    Find<QAction>(window, "SelectGroup")->trigger();
    QCOMPARE(Find<QLabel>(window, "stbStatusBarPanel3")->text(), QString("Group: Archive"));
    Find<QAction>(window, "Help")->trigger();
    // The command window's help is recorded under its own topic id.
    QCOMPARE(setup.ui.help_shown, QStringList({"1060"}));
  }
};

int main(int argc, char** argv) {
  // StartProgram runs before QApplication is built.
  StartProgram();
  // The platform is read when QApplication is constructed, so it must be set before. The offscreen
  // platform lets windows be shown and exposed without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ToolWindowsTest test;
  // qExec runs every private slot in order, each _data slot before its test, and returns the
  // number of failures.
  return QTest::qExec(&test, argc, argv);
}

#include "ToolWindowsTest.moc"
