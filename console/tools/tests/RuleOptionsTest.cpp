// The rule-file editor and the options dialog on the scripted object model.
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tools/OptionsDialog.h"
#include "console/tools/RuleEditor.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>

using namespace console;
using namespace console_test;

namespace {

// Each test builds its own fixture, so no group file or queued answer carries over to the next
// test. Members are built in the order declared, and context and dialogs each take the member
// declared just above them.
struct CRulesFixture {
  CRulesFixture() { model.AddSampleInstallation(); }
  ISystemObject& System() { return *context.Connection().APISystem(); }
  // The file name is appended straight to the group's configuration path, so the tests and the
  // editor name the same file.
  QString GroupFile(const char* name) { return System().GetPath(patFullPathConfig) + name; }
  // A load that throws CObjectModelError reads as "(missing)", so a test can compare an absent
  // file like any other text. A file holding exactly that text would look the same.
  QString Read(const QString& path) {
    try {
      return System().LoadText(path);
    } catch (const CObjectModelError&) {
      return QStringLiteral("(missing)");
    }
  }

  CFakeObjectModel model;
  CConsoleContext context{model, nullptr};
  CRecordingUi ui;
  CFakeDialogs dialogs{context};
};

// Each case writes the default rules "PH = F" into the local configuration folder while the group
// has no file of that kind. Sound rules ask once, and Yes loads the defaults into an editor that
// counts as changed, since nothing was saved to the group. Stop words ask, and No leaves the
// editor empty and clean. Language rules ask nothing and load nothing, even with Yes queued.
TEST(RuleEditor, MissingFileOffersDefaultsByKind) {
  struct Case {
    const char* file;
    MessageAnswer answer;
    size_t questions;
    const char* text;
    bool dirty;
  } cases[] = {
      {"sound.txt", MessageAnswer::Yes, 1, "PH = F", true},
      {"stops.txt", MessageAnswer::No, 1, "", false},
      {"lang.txt", MessageAnswer::Yes, 0, "", false},
  };
  for (const Case& c : cases) {
    CRulesFixture f;
    // Defaults come from the local system object, not from the connection's system object that
    // holds the group files.
    ISystemObject& local = *f.context.Connection().APISystemLocal();
    local.SaveText(local.GetPath(patFullPathNorvexConfig) + c.file, "PH = F");
    // The recording UI hands out queued answers in order, one for each question it shows.
    f.ui.answers = {c.answer};
    CEditRulesDialog editor(f.context, f.ui, f.dialogs, c.file, nullptr);
    editor.Load();
    EXPECT_EQ(f.ui.messages.size(), c.questions) << c.file;
    EXPECT_EQ(editor.txtRules->toPlainText(), c.text) << c.file;
    EXPECT_EQ(editor.Dirty(), c.dirty) << c.file;
  }
  CRulesFixture f;
  f.ui.answers = {MessageAnswer::No};
  CEditRulesDialog sound(f.context, f.ui, f.dialogs, "sound.txt", nullptr);
  sound.Load();
  EXPECT_EQ(sound.windowTitle(), "Edit Rules");
  EXPECT_EQ(f.ui.messages[0].text,
            "You have no rules for the group Public. Do you want to load default rules?");
}

TEST(RuleEditor, SavingChecksReplacesAndDeletes) {
  CRulesFixture f;
  f.System().SaveText(f.GroupFile("sound.txt"), "OLD = X");
  f.System().SaveText(f.GroupFile("stops.txt"), "THE");
  // Saving writes the text to the group file plus ".check", runs CheckRules on that copy, and
  // replaces the group file only when the check passes.
  CEditRulesDialog sound(f.context, f.ui, f.dialogs, "sound.txt", nullptr);
  sound.Load();
  EXPECT_FALSE(sound.Dirty());

  // A failed check keeps the old rules in force and the editor open.
  f.model.Fail("CheckRules", CObjectModelError(70, "bad rule"));
  sound.txtRules->setPlainText("  BAD  ");
  sound.cmdSave->click();
  EXPECT_EQ(f.ui.messages.back().text,
            "Syntax error while checking rules. Please look in help for the right format");
  EXPECT_EQ(f.Read(f.GroupFile("sound.txt")), "OLD = X");
  EXPECT_EQ(f.Read(f.GroupFile("sound.txt") + ".check"), "(missing)");
  EXPECT_TRUE(sound.Dirty());
  EXPECT_NE(sound.result(), QDialog::Accepted);

  f.model.Heal("CheckRules");
  // Leading blanks are trimmed but the final line break is kept: "  PH = F\n" is stored as "PH =
  // F\n", and the save that passes accepts the dialog.
  sound.txtRules->setPlainText("  PH = F\n");
  sound.cmdSave->click();
  EXPECT_EQ(f.Read(f.GroupFile("sound.txt")), "PH = F\n");
  EXPECT_EQ(sound.result(), QDialog::Accepted);
  // The count is two because the failed attempt also ran the check on the same .check path.
  EXPECT_EQ(f.model.CountLog("CheckRules " + f.GroupFile("sound.txt") + ".check"), 2);

  // Stop words are never checked; blanks delete the file.
  CEditRulesDialog stops(f.context, f.ui, f.dialogs, "stops.txt", nullptr);
  stops.Load();
  // Text of blanks only counts as empty: SaveRuleText reports success and removes the file instead
  // of writing it.
  stops.txtRules->setPlainText("   ");
  EXPECT_TRUE(stops.SaveRuleText());
  EXPECT_EQ(f.Read(f.GroupFile("stops.txt")), "(missing)");
  EXPECT_EQ(f.model.CountLog("CheckRules " + f.GroupFile("stops.txt")), 0);
}

TEST(RuleEditor, UnsavedChangesAndChangeGroup) {
  CRulesFixture f;
  f.System().SaveText(f.GroupFile("lang.txt"), "A = B");
  // The scripted group dialog switches the connection to Archive and reports kDialogGroupChosen
  // through context.dialog_result, which tells the editor a group was chosen.
  f.dialogs.Script(DialogKind::SelectGroup, {nullptr, [](CConsoleContext& context) {
                                               context.Connection().SetGroupName("Archive");
                                               context.dialog_result = kDialogGroupChosen;
                                             }});
  CEditRulesDialog editor(f.context, f.ui, f.dialogs, "lang.txt", nullptr);
  editor.Load();
  editor.txtRules->setPlainText("changed");
  f.ui.answers = {MessageAnswer::No};
  // With edits pending, the editor asks first. No drops the edits, and the rules loaded after the
  // switch show unchanged and clean.
  editor.cmdSelectGroup->click();
  EXPECT_EQ(f.ui.messages.back().text, "Do you want to save your changes?");
  EXPECT_EQ(editor.lblGroup->text(), "Archive");
  EXPECT_EQ(editor.txtRules->toPlainText(), "A = B");
  EXPECT_FALSE(editor.Dirty());

  // Closing with changes asks; No closes without saving.
  editor.txtRules->setPlainText("again");
  const size_t before = f.ui.messages.size();
  f.ui.answers = {MessageAnswer::No};
  editor.cmdCancel->click();
  EXPECT_EQ(f.ui.messages.size(), before + 1);
  EXPECT_EQ(editor.result(), QDialog::Rejected);
  EXPECT_EQ(f.Read(f.GroupFile("lang.txt")), "A = B");
}

TEST(OptionsDialog, PortsAndTraceLevel) {
  // Text that is blank after trimming is accepted. Otherwise only digits forming 1 to 65535 pass,
  // so 0, 65536, signs, decimals and 99999999999 are all refused.
  for (const char* good : {"", "  ", " 7010 ", "1", "65535"}) EXPECT_TRUE(IsPortText(good)) << good;
  for (const char* bad : {"0", "65536", "70a", "-5", "1.5", "99999999999"})
    EXPECT_FALSE(IsPortText(bad)) << bad;

  CRulesFixture f;
  // client_saport is shown in txtPortCommands; client_giport is the key that txtPortSearch writes.
  f.System().setskmkey("client_saport", "7010");
  f.System().SetTraceLevel(2);
  COptionsDialog options(f.context, f.ui, nullptr);
  options.Load();
  // Load opens page 1, the ports page; page 0 holds the trace level.
  EXPECT_EQ(options.tabTabSet->currentIndex(), 1);
  EXPECT_EQ(options.txtPortCommands->text(), "7010");
  EXPECT_EQ(options.cboLevel->currentText(), "2");

  // A port that fails IsPortText gets one message and leaves the dialog open with nothing written.
  options.txtPortSearch->setText("port");
  options.cmdOk->click();
  EXPECT_EQ(f.ui.messages.size(), 1u);
  EXPECT_NE(options.result(), QDialog::Accepted);
  EXPECT_EQ(f.System().getskmkey("client_giport"), "");

  // A failed write is told, and the dialog stays open.
  options.txtPortSearch->setText(" 7020 ");
  f.model.Fail("setskmkey", CObjectModelError(5, "Access denied"));
  options.cmdOk->click();
  ASSERT_EQ(f.ui.messages.size(), 2u);
  EXPECT_EQ(f.ui.messages.back().text, "Unexpected Error: Access denied");
  EXPECT_NE(options.result(), QDialog::Accepted);
  f.model.Heal("setskmkey");

  // Only the page shown is saved.
  options.cboLevel->setCurrentIndex(3);
  options.cmdOk->click();
  EXPECT_EQ(f.System().getskmkey("client_giport"), "7020");
  EXPECT_EQ(f.System().GetTraceLevel(), 2);

  // With page 0 shown, the bad port text is neither checked nor written; only the level is saved,
  // index 0 giving level 0.
  COptionsDialog trace(f.context, f.ui, nullptr);
  trace.Load();
  trace.tabTabSet->setCurrentIndex(0);
  trace.cboLevel->setCurrentIndex(0);
  trace.txtPortSearch->setText("bad");
  trace.cmdOk->click();
  EXPECT_EQ(f.System().GetTraceLevel(), 0);
  EXPECT_EQ(f.System().getskmkey("client_giport"), "7020");
}

// A remote server takes no setting from a client: every one is shown
// read-only, and OK writes nothing on either page.
TEST(OptionsDialog, RemoteServerSettingsAreSetOnItsMachine) {
  CRulesFixture f;
  // Choosing the Build Server item makes the connection remote. Values are still loaded and shown.
  f.context.Connection().SetServer(f.context.Connection().Servers()->Item("Build Server"));
  f.System().setskmkey("client_saport", "7010");
  f.System().SetTraceLevel(2);
  COptionsDialog options(f.context, f.ui, nullptr);
  options.Load();
  EXPECT_FALSE(options.lblRemote->isHidden());
  EXPECT_EQ(options.lblRemote->text(),
            "Connected to a remote server: its settings are set on the server's machine.");
  EXPECT_TRUE(options.txtPortCommands->isReadOnly());
  EXPECT_EQ(options.txtPortCommands->text(), "7010");
  EXPECT_FALSE(options.cboLevel->isEnabled());
  EXPECT_EQ(options.cboLevel->currentText(), "2");

  // OK on the ports page writes nothing to the server.
  f.model.Fail("setskmkey", CObjectModelError(5, "refused"));
  // With setskmkey armed to fail, any write would have put up a message. None appears, and OK
  // still accepts.
  options.cmdOk->click();
  EXPECT_TRUE(f.ui.messages.empty());
  EXPECT_EQ(options.result(), QDialog::Accepted);
  f.model.Heal("setskmkey");

  // Nor on the trace page.
  COptionsDialog trace(f.context, f.ui, nullptr);
  trace.Load();
  trace.tabTabSet->setCurrentIndex(0);
  trace.cboLevel->setCurrentIndex(0);
  trace.cmdOk->click();
  EXPECT_TRUE(f.ui.messages.empty());
  EXPECT_EQ(trace.result(), QDialog::Accepted);
  EXPECT_EQ(f.System().GetTraceLevel(), 2);

  // On the local machine the note stays hidden and the boxes take input.
  CRulesFixture local;
  COptionsDialog here(local.context, local.ui, nullptr);
  here.Load();
  EXPECT_TRUE(here.lblRemote->isHidden());
  EXPECT_FALSE(here.txtPortCommands->isReadOnly());
}

}  // namespace
