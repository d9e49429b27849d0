// Keys of the whole 32-bit range, 0 and both ends included, on SQLite and
// PostgreSQL: a findex finds their rows, a numeric and a text order sort
// all of them, and DELETE FROM FINDEX takes each of them out of the
// results. -2147483648 and 0 could not be deleted ("ID must be a valid
// number", the row stayed found), and a numeric order held no key up to 0.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "builder/SaDelete.h"
#include "builder/db.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "search/tests/support/PublicGroupTest.h"
#include "search/tests/support/SearchKeys.h"

namespace {

// The rows: key, body, number and name (the orders' values).
struct EdgeRow {
  int32_t key;
  int32_t number;
  const char* name;
};

const EdgeRow kEdgeRows[] = {
    {INT32_MIN, 3, "c"},
    {-1, 1, "a"},
    {0, 4, "d"},
    {INT32_MAX, 2, "b"},
};

// The keys in the order of the orders' values.
const char kByValue[] = "(-1,2147483647,-2147483648,0)";

class KeyRangeTest : public nvx_test::PublicGroupTest {
 protected:
  void SetUp() override {
    PublicGroupTest::SetUp();
    if (IsSkipped()) return;
    nvx_test::RunSql(db_, "create table edges (id integer, body varchar(20), num integer, "
                          "name varchar(20))");
    for (const EdgeRow& row : kEdgeRows) {
      nvx_test::RunSql(db_, "insert into edges values (" + std::to_string(row.key) +
                                ", 'edge', " + std::to_string(row.number) + ", '" + row.name +
                                "')");
    }
  }

  // Runs statements on the test database; the failure, or "".
  std::string Run(const std::u16string& statements) {
    db builder;
    const HRESULT status = builder.Execute(u"SET CONNECTIONSTRING \"" +
                                           AnsiToWide(db_.connection_string) + u"\"; " +
                                           statements);
    return Failed(status) ? nvx_test::ErrorDescription(status) : std::string();
  }

  std::set<int32_t> Found() {
    return nvx_test::SearchKeys(db_, u"SELECT id FROM edges WHERE [EDGES = edge]");
  }

  // The keys of the search for every row, sorted by an order's column.
  std::string SortedBy(const std::u16string& column) {
    norvex::db search;
    HRESULT status = search.Execute(u"SELECT id FROM edges WHERE [EDGES = edge]");
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    status = search.OrderBy(column);
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    std::u16string keys;
    status = search.GetRawKeyString(1, 100, 1, &keys);
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    return WideToAnsi(keys);
  }

};

TEST_P(KeyRangeTest, EveryKeyIsFoundSortedAndDeleted) {
  ASSERT_EQ(Run(u"CREATE FINDEX EDGES ON edges body KEY id; "
                u"CREATE ORDER BYNUM ON edges num KEY id; "
                u"CREATE ORDER BYNAME ON edges name KEY id"),
            "");
  const std::set<int32_t> all = {INT32_MIN, -1, 0, INT32_MAX};
  EXPECT_EQ(Found(), all);
  EXPECT_EQ(SortedBy(u"BYNUM.NUM"), kByValue);
  EXPECT_EQ(SortedBy(u"BYNAME.NAME"), kByValue);

  std::set<int32_t> left = all;
  std::vector<int32_t> deleted;
  for (const EdgeRow& row : kEdgeRows) {
    const std::string key = std::to_string(row.key);
    EXPECT_EQ(Run(u"DELETE FROM FINDEX EDGES " + AnsiToWide(key)), "") << key;
    left.erase(row.key);
    EXPECT_EQ(Found(), left) << "after deleting " << key;
  }
  EXPECT_EQ(CSaDelete::ReadKeys(install_.Data() + "PUBLIC/Indexes/EDGES.del"),
            (std::vector<int32_t>{INT32_MIN, -1, 0, INT32_MAX}));

  // Beyond the range: refused, saying so, and nothing more is listed.
  for (const char16_t* beyond : {u"-2147483649", u"2147483648"}) {
    const std::string refused = Run(u"DELETE FROM FINDEX EDGES " + std::u16string(beyond));
    EXPECT_NE(refused.find("lies beyond the keys of a findex"), std::string::npos) << refused;
  }
  EXPECT_EQ(CSaDelete::ReadKeys(install_.Data() + "PUBLIC/Indexes/EDGES.del").size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Databases, KeyRangeTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

}  // namespace
