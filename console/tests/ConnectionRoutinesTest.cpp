/*
 * Tests CConnectionRoutines against a fake object model, scripted dialogs and a recording UI,
 * checking which connection string and display name the shared context ends on. The fixture saves
 * three findexes and one order in the local server's first group, sets the context's own
 * connection, then clears the model log. Each test scripts the data source dialog, the queued
 * TestDBConnection answers and the message box answers. It then calls UseItemConnection,
 * SelectDataSource or EnsureConnected and reads back the context, the dialog log and the shown
 * messages.
 */
#include "console/shell/ConnectionRoutines.h"
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"

#include <gtest/gtest.h>

using namespace console;
using namespace console_test;

namespace {

// A console on the fake with findexes saved with their own connection (one
// with a password, which the engine shows masked) and one without.
class ConnectionRoutinesTest : public testing::Test {
 protected:
  ConnectionRoutinesTest() {
    // The use cases look these items up as "saved", "SAVED", "by_date" and "BY_DATE", so the
    // routine is expected to match names without regard to case.
    CFakeGroupData& pub = model_.LocalServer().groups.front();
    CFakeObjectModel::AddIndex(pub, "SAVED",
                               {{"HasConnectionString", "1"},
                                {"ConnectionString", "DSN=items;"},
                                {"ConnectionDisplayName", "Items Database"}});
    // ConnectionString here is the masked form and SavedConnectionString the real one;
    // SavedPasswordIsUsedWhole expects the real one on the context, while the question box must
    // never show it.
    CFakeObjectModel::AddIndex(pub, "SECRET",
                               {{"HasConnectionString", "1"},
                                {"ConnectionString", "DSN=pg;UID=u;PWD=***;"},
                                {"SavedConnectionString", "DSN=pg;UID=u;PWD=s3cret;"},
                                {"ConnectionDisplayName", "Pg Database"}});
    CFakeObjectModel::AddIndex(pub, "PLAIN");
    // This order marks its saved connection with "YES" rather than "1", and OrderSavedConnection
    // still expects "DSN=dates;" to be used, so both forms must count as set.
    CFakeObjectModel::AddOrder(pub, "BY_DATE", {{"HasConnectionString", "YES"},
                                                 {"ConnectionString", "DSN=dates;"},
                                                 {"ConnectionDisplayName", "Dates"}});
    context_.Connection().SetConnectionString("DSN=own;");
    context_.Connection().SetConnectionDisplayName("Own Database");
    // Clearing after setup keeps the additions above out of the log the tests inspect.
    model_.ClearLog();
  }

  // The data source dialog, answering with cancel or with a data source.
  void ScriptDataSourceDialog(bool cancel) {
    // The handler either sets dialog_result to kDialogCancelled or stores "DSN=chosen;"; it never
    // touches the display name, which is why cases that pick a data source still expect "Own
    // Database".
    dialogs_.Script(DialogKind::SelectDataSource,
                    {nullptr, [cancel](CConsoleContext& context) {
                       if (cancel) {
                         context.dialog_result = kDialogCancelled;
                       } else {
                         context.Connection().SetConnectionString("DSN=chosen;");
                       }
                     }});
  }

  // Members are built in declaration order: context_ takes model_, dialogs_ takes context_, and
  // routines_ takes all three, so this order must be kept.
  CFakeObjectModel model_;
  CConsoleContext context_{model_, nullptr};
  CRecordingUi ui_;
  CFakeDialogs dialogs_{context_};
  int status_updates_ = 0;
  // The callback only counts calls; tests expect 0 when no chosen data source opens and 1 after
  // one does.
  CConnectionRoutines routines_{context_, dialogs_, ui_, [this] { ++status_updates_; }};
};

// One row of the table: the item name and kind passed to UseItemConnection, the scripted answers,
// and the expected result, context strings and dialog use.
struct UseCase {
  const char* name;
  const char* item;
  int kind;
  std::vector<bool> tests;  // answers of TestDBConnection in order
  bool cancel_dialog;
  bool result;
  const char* string_after;
  const char* display_after;
  bool dialog_shown;
  // The question when the saved connection fails, and its answer.
  bool asked = false;
  MessageAnswer answer = MessageAnswer::No;
};
// Lets gtest name each parameterised case by its name field in failure output.
void PrintTo(const UseCase& c, std::ostream* out) { *out << c.name; }

// Example SavedFailsUserChooses: the saved string fails its test, the user answers Yes, the dialog
// sets "DSN=chosen;", the second test passes and the result is true. In OtherKind, kind 3 takes no
// tests, no dialog and no question, and the context stays unchanged.
const UseCase kUseCases[] = {
    {"SavedConnectionWorks", "saved", kItemIndex, {true}, false, true, "DSN=items;",
     "Items Database", false},
    {"SavedPasswordIsUsedWhole", "secret", kItemIndex, {true}, false, true,
     "DSN=pg;UID=u;PWD=s3cret;", "Pg Database", false},
    // A saved connection that fails never falls back to the console's own
    // database silently: the user is asked.
    {"SavedFailsUserStops", "SAVED", kItemIndex, {false, true}, false, false, "DSN=own;",
     "Own Database", false, true, MessageAnswer::No},
    {"SavedFailsUserChooses", "SECRET", kItemIndex, {false, true}, false, true, "DSN=chosen;",
     "Own Database", true, true, MessageAnswer::Yes},
    {"NoSavedOwnWorks", "plain", kItemIndex, {true}, false, true, "DSN=own;", "Own Database", false},
    {"OrderSavedConnection", "by_date", kItemOrder, {true}, false, true, "DSN=dates;", "Dates",
     false},
    {"OrderSavedFails", "BY_DATE", kItemOrder, {false, true}, false, false, "DSN=own;",
     "Own Database", false, true, MessageAnswer::No},
    {"NothingWorksCancelled", "SAVED", kItemIndex, {false, false}, true, false, "DSN=own;",
     "Own Database", true, true, MessageAnswer::Yes},
    {"NothingWorksChosenWorks", "PLAIN", kItemIndex, {false, true}, false, true, "DSN=chosen;",
     "Own Database", true},
    {"OtherKind", "anything", 3, {}, false, true, "DSN=own;", "Own Database", false},
};

class UseItemConnectionTest : public ConnectionRoutinesTest,
                              public testing::WithParamInterface<UseCase> {};

TEST_P(UseItemConnectionTest, EndsOnAWorkingConnectionOrFalse) {
  const UseCase& c = GetParam();
  ScriptDataSourceDialog(c.cancel_dialog);
  // The queued answers are used first; once they run out every test fails, so a case that needs a
  // third test would end in failure.
  model_.SetTestDBConnection(false);
  model_.QueueTestDBConnection(c.tests);
  // A single answer is scripted; cases with asked false instead require that no message was shown
  // at all.
  ui_.answers = {c.answer};
  EXPECT_EQ(routines_.UseItemConnection(c.item, c.kind), c.result);
  IConnection& connection = context_.Connection();
  EXPECT_EQ(connection.ConnectionString().toStdString(), c.string_after);
  EXPECT_EQ(connection.ConnectionDisplayName().toStdString(), c.display_after);
  EXPECT_EQ(dialogs_.log.contains("Show SelectDataSource"), c.dialog_shown);
  if (!c.asked) {
    EXPECT_TRUE(ui_.messages.empty());
    return;
  }
  ASSERT_FALSE(ui_.messages.empty());
  const CShownMessage& box = ui_.messages[0];
  // The question names the item kind and repeats the item exactly as passed, in its case, before
  // the fixed wording checked next.
  EXPECT_TRUE(box.text.startsWith(QStringLiteral("The database saved with the ") +
                                  (c.kind == kItemIndex ? "index " : "order ") + c.item))
      << box.text.toStdString();
  EXPECT_TRUE(box.text.contains("cannot be opened")) << box.text.toStdString();
  EXPECT_FALSE(box.text.contains("s3cret"));
  EXPECT_EQ(box.buttons, MessageButtons::YesNo);
  EXPECT_EQ(box.icon, MessageIcon::Exclamation);
}

INSTANTIATE_TEST_SUITE_P(Items, UseItemConnectionTest, testing::ValuesIn(kUseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unknown name does not return false: it throws CObjectModelError with a number that depends on
// the item kind.
TEST_F(ConnectionRoutinesTest, UnknownItemFailsWithTheObjectModelsError) {
  try {
    routines_.UseItemConnection("GONE", kItemIndex);
    FAIL() << "no error";
  } catch (const CObjectModelError& error) {
    EXPECT_EQ(error.Number(), errINDEX_DOES_NOT_EXIST);
  }
  try {
    routines_.UseItemConnection("GONE", kItemOrder);
    FAIL() << "no error";
  } catch (const CObjectModelError& error) {
    EXPECT_EQ(error.Number(), errORDER_DOES_NOT_EXIST);
  }
}

// The dialog supplies a string but every test fails, so SelectDataSource shows one critical box,
// returns false and never calls the status callback.
TEST_F(ConnectionRoutinesTest, ChosenDataSourceThatCannotOpenShowsOneBox) {
  ScriptDataSourceDialog(false);
  model_.SetTestDBConnection(false);
  EXPECT_FALSE(routines_.SelectDataSource());
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].text.toStdString(), "Error connecting to data source");
  EXPECT_EQ(ui_.messages[0].icon, MessageIcon::Critical);
  EXPECT_EQ(ui_.messages[0].title.toStdString(), "Norvex");
  EXPECT_EQ(status_updates_, 0);
}

// No dialog is scripted here, so both calls fail and each shows one message, two in all.
TEST_F(ConnectionRoutinesTest, WithoutADataSourceDialogNoConnectionResults) {
  model_.SetTestDBConnection(false);
  EXPECT_FALSE(routines_.SelectDataSource());
  EXPECT_FALSE(routines_.EnsureConnected());
  ASSERT_EQ(ui_.messages.size(), 2u);
  EXPECT_EQ(ui_.messages[0].text.toStdString(),
            "Unexpected Error: No data source dialog is available");
}

// The first call passes its test and opens no dialog; the second fails on the queued false, takes
// the chosen source, passes on the default true and updates the status once.
TEST_F(ConnectionRoutinesTest, EnsureConnectedAsksOnlyWhenTheTestFails) {
  ScriptDataSourceDialog(false);
  model_.SetTestDBConnection(true);
  EXPECT_TRUE(routines_.EnsureConnected());
  EXPECT_TRUE(dialogs_.log.isEmpty());
  model_.QueueTestDBConnection({false});
  EXPECT_TRUE(routines_.EnsureConnected());
  EXPECT_TRUE(dialogs_.log.contains("Show SelectDataSource"));
  EXPECT_EQ(status_updates_, 1);
}

// Fail makes TestDBConnection throw; EnsureConnected still returns true, and the one box carries
// the engine text unchanged after "Unexpected Error: ", with the title "Tolvaren" and no icon.
TEST_F(ConnectionRoutinesTest, EngineFailureEndsInTheTrapWithTheProgramsTitle) {
  ScriptDataSourceDialog(false);
  // The engine's message comes as it was made: no word of it is taken for
  // a password.
  model_.Fail("TestDBConnection",
              CObjectModelError(31, "cannot connect socket). Its files are sent again"));
  EXPECT_TRUE(routines_.EnsureConnected());
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_TRUE(ui_.messages[0].text.startsWith(
      "Unexpected Error: cannot connect socket). Its files are sent again"))
      << ui_.messages[0].text.toStdString();
  EXPECT_EQ(ui_.messages[0].title.toStdString(), "Tolvaren");
  EXPECT_EQ(ui_.messages[0].icon, MessageIcon::None);
}

}  // namespace
