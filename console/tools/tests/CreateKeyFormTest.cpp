// The create key dialog's numbering, checks and statement.
#include "console/tools/CreateKeyForm.h"

#include <gtest/gtest.h>

using namespace console;

namespace {

// Toggle numbers the columns in picking order, and 0 means not picked. Picking C, A, B gives
// {2,3,1}. Unpicking A (2) moves B from 3 down to 2, giving {0,2,1}. Picking A again gives it the
// next number, 3.
TEST(CreateKeyFormTest, PickingOrderNumbersTheColumns) {
  CKeyColumnNumbers numbers(3);  // A, B, C
  numbers.Toggle(2);
  numbers.Toggle(0);
  numbers.Toggle(1);
  EXPECT_EQ(numbers.Numbers(), std::vector<int>({2, 3, 1}));
  numbers.Toggle(0);  // taking out 2 turns 3 into 2
  EXPECT_EQ(numbers.Numbers(), std::vector<int>({0, 2, 1}));
  numbers.Toggle(0);
  EXPECT_EQ(numbers.Numbers(), std::vector<int>({3, 2, 1}));
  EXPECT_EQ(numbers.Picked(), 3);
}

// Maps the connection's type to an entry of the database list. SQL Server is 2, Oracle is 1, and
// every other type shown, Access included, is 0.
TEST(CreateKeyFormTest, DatabaseEntryFollowsTheConnection) {
  EXPECT_EQ(KeyDatabaseEntry(dbSQLServer), 2);
  EXPECT_EQ(KeyDatabaseEntry(dbOracle), 1);
  EXPECT_EQ(KeyDatabaseEntry(dbDefault), 0);
  EXPECT_EQ(KeyDatabaseEntry(dbAccess), 0);
}

// The numbers {2,3,1} pick C first, then A, then B, which the statement lists as "C A B". The
// defaults, as the first golden shows, are Access with CREATE INDEX on.
CCreateKeyForm Form() {
  CCreateKeyForm form;
  form.tables = {"AUTHORS", "main.NEWS"};
  form.table = "main.NEWS";
  form.new_table = "main.NEWS_new";
  form.key = "S";
  form.columns = {"A", "B", "C"};
  form.numbers = {2, 3, 1};
  return form;
}

struct KeyCase {
  const char* name;
  std::function<void(CCreateKeyForm&)> change;
  const char* statement;
  const char* error;
};

// The index clause follows a ";" as "CREATE INDEX ON <new table> (<key>)". A new table equal to an
// existing one, ignoring case, is refused, but "NEWS" passes next to "main.NEWS" because the whole
// name is compared. A key equal to a column ignoring case ("b" and "B") is refused too.
const KeyCase kKeyCases[] = {
    {"PickingOrderWithIndex", [](CCreateKeyForm&) {},
     "CREATE KEY S ON main.NEWS C A B INTO main.NEWS_new DATABASE Access;CREATE INDEX ON "
     "main.NEWS_new (S)",
     ""},
    {"SqlServerWithoutIndex",
     [](CCreateKeyForm& form) {
       // "SQL Server" is written as DATABASE SQL. With create_index false, no ";" part follows.
       form.database = "SQL Server";
       form.create_index = false;
     },
     "CREATE KEY S ON main.NEWS C A B INTO main.NEWS_new DATABASE SQL", ""},
    {"Oracle",
     [](CCreateKeyForm& form) {
       form.database = "Oracle";
       form.create_index = false;
     },
     "CREATE KEY S ON main.NEWS C A B INTO main.NEWS_new DATABASE Oracle", ""},
    {"ExistingTableOtherCase", [](CCreateKeyForm& form) { form.new_table = "authors"; }, "",
     "Table name already exist"},
    {"OwnerPrefixDiffers", [](CCreateKeyForm& form) { form.new_table = "NEWS"; },
     "CREATE KEY S ON main.NEWS C A B INTO NEWS DATABASE Access;CREATE INDEX ON NEWS (S)", ""},
    {"NewTableWithBlank", [](CCreateKeyForm& form) { form.new_table = "NEW TABLE"; }, "",
     "The new table name \"NEW TABLE\" cannot be used: it holds a blank, \";\", a double quote "
     "or a line break"},
    {"KeyIsAColumn", [](CCreateKeyForm& form) { form.key = "b"; }, "",
     "Key name already exist in the table"},
    {"KeyWithSemicolon", [](CCreateKeyForm& form) { form.key = "S;DROP"; }, "",
     "The key name \"S;DROP\" cannot be used: it holds a blank, \";\", a double quote or a line "
     "break"},
    {"NothingPicked", [](CCreateKeyForm& form) { form.numbers = {0, 0, 0}; }, "",
     "You must select at least one column to order by"},
    {"ColumnWithBlank",
     [](CCreateKeyForm& form) { form.columns[0] = "FIRST NAME"; }, "",
     "The column \"FIRST NAME\" cannot be used: it holds a blank, \";\", a double quote or a "
     "line break"},
};

class CreateKeyStatementTest : public testing::TestWithParam<KeyCase> {};

TEST_P(CreateKeyStatementTest, BuildsOrRefuses) {
  CCreateKeyForm form = Form();
  GetParam().change(form);
  // Like the create item builder, it fills either the statement or the error.
  const CCreateKeyResult result = BuildCreateKeyStatement(form);
  EXPECT_EQ(result.statement.toStdString(), GetParam().statement);
  EXPECT_EQ(result.error.toStdString(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateKeyStatementTest, testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
