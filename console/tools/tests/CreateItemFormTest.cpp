// The statements of the create findex and create order dialogs, the checks
// before them, and the lists read from the connection.
#include "console/tools/CreateItemForm.h"

#include "console/tests/support/FakeObjectModel.h"

#include <gtest/gtest.h>

using namespace console;

namespace {

// The base findex form. Its key "S" is one of the key entries. The other options keep their
// defaults, which the FindexDefaults golden shows to be phrases and save connection on.
CCreateItemForm Findex() {
  CCreateItemForm form;
  form.name = "NEWS_idx";
  form.table = "main.NEWS";
  form.columns = {"TITLE", "BODY"};
  form.key_entries = {"ID", "S"};
  form.key = "S";
  return form;
}

// The same form, as an order. The findex-only fields keep their values so that a case can show the
// builder ignoring them for orders.
CCreateItemForm Order() {
  CCreateItemForm form = Findex();
  form.kind = CreateItemKind::Order;
  form.name = "NEWS_odr";
  return form;
}

// start makes the base form and change edits it. When error is set, the statement is expected to
// be empty.
struct StatementCase {
  const char* name;
  std::function<void(CCreateItemForm&)> change;
  CCreateItemForm (*start)();
  const char* statement;  // expected when error is empty
  const char* error;
};

// The refusal for a form without a key. OrderNoKeyUsesFindexWording shows that orders get this
// same wording.
const char kNoKey[] =
    "This table does not have a unique numeric key. You must create a numeric key before you can "
    "index this table";

// Options are each written with two blanks after them ("SCORE  PHRASES  "). Without SAVE
// CONNECTION, the statement ends right after KEY or PHRASES. The checks run in this order:
// columns, then key, then any name holding a blank, ";", a double quote or a line break. An empty
// item name is not refused and leaves two blanks after FINDEX.
const StatementCase kStatementCases[] = {
    {"FindexDefaults", [](CCreateItemForm&) {}, Findex,
     "CREATE FINDEX NEWS_idx ON main.NEWS TITLE BODY KEY S PHRASES  SAVE CONNECTION ", ""},
    {"FindexAllOptions",
     [](CCreateItemForm& form) {
       form.score = form.stemming = true;
       // Blanks are dropped, ";" is written as %059 and "," as it is. NO DEFAULTS follows because
       // add_default_separators is false.
       form.separators = " ;, ";
       form.add_default_separators = false;
     },
     Findex,
     "CREATE FINDEX NEWS_idx ON main.NEWS TITLE BODY KEY S SCORE  PHRASES  STEMMING  SEPARATORS "
     "%059, NO DEFAULTS SAVE CONNECTION ",
     ""},
    {"FindexNoOptions",
     [](CCreateItemForm& form) { form.phrases = form.save_connection = false; }, Findex,
     "CREATE FINDEX NEWS_idx ON main.NEWS TITLE BODY KEY S", ""},
    {"SeparatorsWithDefaults",
     [](CCreateItemForm& form) {
       // The double quote and "%" are written as %034 and %037. With defaults kept, no NO DEFAULTS
       // is added.
       form.separators = "-\"%";
       form.save_connection = false;
     },
     Findex,
     "CREATE FINDEX NEWS_idx ON main.NEWS TITLE BODY KEY S PHRASES  SEPARATORS -%034%037", ""},
    {"BlankOnlySeparators",
     [](CCreateItemForm& form) {
       // Only blanks are left, so no SEPARATORS clause is written at all.
       form.separators = "   ";
       form.add_default_separators = false;
       form.save_connection = false;
     },
     Findex, "CREATE FINDEX NEWS_idx ON main.NEWS TITLE BODY KEY S PHRASES ", ""},
    {"OrderDefaults", [](CCreateItemForm&) {}, Order,
     "CREATE ORDER NEWS_odr ON main.NEWS TITLE BODY KEY S SAVE CONNECTION ", ""},
    {"OrderIgnoresFindexOptions",
     [](CCreateItemForm& form) {
       form.score = true;
       form.separators = ";";
       form.save_connection = false;
     },
     Order, "CREATE ORDER NEWS_odr ON main.NEWS TITLE BODY KEY S", ""},
    {"FindexNoColumn", [](CCreateItemForm& form) { form.columns.clear(); }, Findex, "",
     "You must select at least one column to index"},
    {"OrderNoColumn", [](CCreateItemForm& form) { form.columns.clear(); }, Order, "",
     "You must select at least one column to order by"},
    {"NoColumnBeforeNoKey",
     [](CCreateItemForm& form) {
       // With both missing, the column check comes first.
       form.columns.clear();
       form.key_entries.clear();
       form.key.clear();
     },
     Findex, "", "You must select at least one column to index"},
    {"OrderNoKeyUsesFindexWording",
     [](CCreateItemForm& form) {
       // An order without a key gets kNoKey, the findex wording.
       form.key_entries.clear();
       form.key.clear();
     },
     Order, "", kNoKey},
    {"EmptyNameKept", [](CCreateItemForm& form) { form.name.clear(); }, Findex,
     "CREATE FINDEX  ON main.NEWS TITLE BODY KEY S PHRASES  SAVE CONNECTION ", ""},
    {"NameWithBlank", [](CCreateItemForm& form) { form.name = "A B"; }, Order, "",
     "The order name \"A B\" cannot be used: it holds a blank, \";\", a double quote or a line "
     "break"},
    {"TableWithSemicolon", [](CCreateItemForm& form) { form.table = "T;DROP"; }, Findex, "",
     "The table \"T;DROP\" cannot be used: it holds a blank, \";\", a double quote or a line "
     "break"},
    {"ColumnWithQuote", [](CCreateItemForm& form) { form.columns << "A\"B"; }, Findex, "",
     "The column \"A\"B\" cannot be used: it holds a blank, \";\", a double quote or a line "
     "break"},
    {"KeyWithLineBreak",
     [](CCreateItemForm& form) {
       // The key is also put in key_entries, so the key passes the key check and its line break is
       // what gets it refused.
       form.key = "K\nX";
       form.key_entries = {form.key};
     },
     Order, "",
     "The key column \"K\nX\" cannot be used: it holds a blank, \";\", a double quote or a line "
     "break"},
};

class CreateItemStatementTest : public testing::TestWithParam<StatementCase> {};

TEST_P(CreateItemStatementTest, BuildsOrRefuses) {
  CCreateItemForm form = GetParam().start();
  GetParam().change(form);
  // The builder returns either a statement or an error text. The other field is compared as empty.
  const CCreateItemResult result = BuildCreateItemStatement(form);
  EXPECT_EQ(result.statement.toStdString(), GetParam().statement);
  EXPECT_EQ(result.error.toStdString(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateItemStatementTest, testing::ValuesIn(kStatementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the text up to the first dot is dropped. The suffix is _idx for a findex and _odr for an
// order.
TEST(CreateItemFormTest, DefaultNamesKeepOnlyWhatFollowsTheFirstDot) {
  EXPECT_EQ(DefaultItemName("NEWS", CreateItemKind::Findex), "NEWS_idx");
  EXPECT_EQ(DefaultItemName("dbo.NEWS", CreateItemKind::Order), "NEWS_odr");
  EXPECT_EQ(DefaultItemName("db.dbo.NEWS", CreateItemKind::Findex), "dbo.NEWS_idx");
}

// True only when the separators hold something besides blanks.
TEST(CreateItemFormTest, DefaultSeparatorsChoosableOnlyWithCustomOnes) {
  EXPECT_FALSE(DefaultSeparatorsChoosable("   "));
  EXPECT_FALSE(DefaultSeparatorsChoosable(""));
  EXPECT_TRUE(DefaultSeparatorsChoosable(" - "));
}

// Tables keep the sample installation's order. Numeric columns are listed as named, so "s" stays
// lower case. AUTHORS has no numeric column.
TEST(CreateItemFormTest, ListsComeFromTheConnection) {
  console_test::CFakeObjectModel model;
  model.AddSampleInstallation();
  const auto connection = model.NewConnection();
  EXPECT_EQ(LoadTableNames(*connection), QStringList({"PACKAGES", "main.NEWS", "AUTHORS"}));
  const CTableColumns news = LoadTableColumns(*connection, "main.NEWS");
  EXPECT_EQ(news.columns, QStringList({"ID", "TITLE", "BODY", "s"}));
  EXPECT_EQ(news.numeric, QStringList({"ID", "s"}));
  EXPECT_TRUE(LoadTableColumns(*connection, "AUTHORS").numeric.isEmpty());

  // Groups by name whatever their case; "Public" finds PUBLIC.
  CGroupChoice groups = LoadGroupChoice(*connection);
  EXPECT_EQ(groups.groups, QStringList({"Archive", "PUBLIC"}));
  EXPECT_EQ(groups.selected, 1);
  // A lower-case "archive" selects entry 0, so the group match ignores case.
  connection->SetGroupName("archive");
  EXPECT_EQ(LoadGroupChoice(*connection).selected, 0);
}

}  // namespace
