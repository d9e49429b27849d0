// The order sort: its SELECT statement and the external sort of a column.
#include "builder/SaOrderSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "builder/SaOrderColumns.h"
#include "builder/tests/support/OrderFixture.h"
#include "core/storage/EntrySort.h"
#include "core/storage/FreeItem.h"
#include "core/storage/MFile.h"
#include "core/storage/SortWorkFile.h"

namespace {

using nvx_test::DatabaseKind;
using nvx_test::OrderDatabaseTest;

// One row of the SELECT table: use_sql goes to UseSQLAsTable, key_max to KeyMax, by_time to
// ReservedFlag1, and sql is the statement SelectSql must return exactly.
struct SelectCase {
  const char* name;
  int32_t use_sql;
  int32_t key_max;
  int32_t by_time;
  const char* sql;
};

// KeyMax 0 adds no key filter, and a positive KeyMax adds "where ID>KeyMax". With by_time set, the
// CHANGED condition takes the place of the key filter even though KeyMax is 500. A stored
// statement is wrapped as the subselect temp_table before any filter is added.
const SelectCase kSelectCases[] = {
    {"WholeTable", 0, 0, 0, "select ID,NAME,AGE from people"},
    {"KeysAboveKeyMax", 0, 500, 0, "select ID,NAME,AGE from people where ID>500"},
    {"ChangedSinceLastBuild", 0, 500, 1,
     "select ID,NAME,AGE from people where CHANGED>'2003-04-05 06:07:08'"},
    {"StoredSql", 1, 0, 0, "select * from (select * from people) as temp_table"},
    {"StoredSqlAboveKeyMax", 1, 7, 0,
     "select * from (select * from people) as temp_table where ID>7"},
};

class SelectSqlTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectSqlTest, SelectsTheSourceRows) {
  const SelectCase& c = GetParam();
  COrderInfo header;
  header.TableName = "people";
  header.KeyName = "ID";
  header.Columns.Add(CNameEntry("NAME"));
  header.Columns.Add(CNameEntry("AGE"));
  header.UseSQLAsTable = c.use_sql;
  header.SQL = "select * from people";
  header.KeyMax = c.key_max;
  header.ReservedFlag1 = c.by_time;
  // ReservedText1 names the change-time column. LastUpdateTime 2003-04-05 06:07:08 is the value
  // the ChangedSinceLastBuild case expects to see quoted in the statement.
  header.ReservedText1 = "CHANGED";
  header.LastUpdateTime = CTimestamp{2003, 4, 5, 6, 7, 8, 0};
  EXPECT_EQ(CSaOrderSort::SelectSql(header), c.sql);
}

// Each instance is named after its case, so a failing statement shows as, for example,
// Statements/SelectSqlTest.StoredSql.
INSTANTIATE_TEST_SUITE_P(Statements, SelectSqlTest, testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SaOrderSortTest : public OrderDatabaseTest {
 protected:
  // A table of `rows` rows: key k and the number (k * 7919) mod 1000, so
  // values repeat and come in no order.
  void MakeNumbers(int rows) {
    RunSql(db_, "create table numbers (id integer, n integer)");
    // SQLite has no generate_series, so a recursive CTE counts 1..rows. Every other kind uses
    // generate_series, and both forms insert the same rows.
    if (db_.kind == DatabaseKind::kSqlite) {
      RunSql(db_, "insert into numbers with recursive k(i) as (select 1 union all select i + 1 "
                  "from k where i < " + std::to_string(rows) +
                      ") select i, (i * 7919) % 1000 from k");
    } else {
      RunSql(db_, "insert into numbers select i, (i * 7919) % 1000 from generate_series(1, " +
                      std::to_string(rows) + ") as i");
    }
  }
  // The entries that sorting `rows` rows of numbers must give, worked out
  // from the rule the table was made by, in order of value, then key.
  static std::vector<std::pair<int32_t, int32_t>> Expected(int rows) {
    std::vector<std::pair<int32_t, int32_t>> entries;
    // This is the same rule the table was filled by: key 1 gives 919 and key 2 gives 15838 mod
    // 1000 = 838. Even key 70000 times 7919 stays inside int32.
    for (int32_t key = 1; key <= rows; ++key) entries.emplace_back(key, key * 7919 % 1000);
    // Ties in value are broken by ascending key, so the expected order is fully determined.
    std::sort(entries.begin(), entries.end(), [](auto a, auto b) {
      return std::tie(a.second, a.first) < std::tie(b.second, b.first);
    });
    return entries;
  }
  // Sorts column N and returns its entries as (key, value) pairs.
  std::vector<std::pair<int32_t, int32_t>> Sort() {
    COrderInfo header;
    header.OrderName = "NUMBERS";
    header.TableName = "numbers";
    header.KeyName = "ID";
    header.Columns.Add(CNameEntry("N"));
    CSaOrderColumns result("", header.Columns, *settings_);
    CSaOrderSort sort(*settings_);
    // SortRawData fills the column files of result, and file 0 holds the sorted entries of the
    // single column N.
    sort.SortRawData(header, 1, result);
    std::vector<std::pair<int32_t, int32_t>> entries;
    CSortEntry entry;
    for (;;) {
      // The key type is set back to kValueInt before every read so ReadEntry decodes an integer
      // value. A return of 1 ends the loop.
      entry.Key().type = kValueInt;
      if (result.GetFile(0).ReadEntry(entry) == 1) break;
      // The row's first item is the table key and the entry's key is the sorted value, which gives
      // (key, value) in the same layout as Expected.
      entries.emplace_back(entry.Row()->GetItem(0), entry.Key().ival);
    }
    return entries;
  }
};

TEST_P(SaOrderSortTest, ExactlyOneFullRunEndsAfterOneMergeAt90) {
  MakeNumbers(2000);
  EXPECT_TRUE(Sort() == Expected(2000));
  // After a sort whose data yields one full run, the reported progress must be exactly 90.
  EXPECT_EQ(settings_->GetProgress(), 90);
}

// With 9001 rows the data spans several runs that must be merged, and the work folder must hold no
// run files afterwards.
TEST_P(SaOrderSortTest, ManyRunsMergeIntoOneByValueThenKey) {
  MakeNumbers(9001);
  const auto entries = Sort();
  const auto expected = Expected(9001);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t index = 0; index < entries.size(); ++index) {
    // Streaming the index makes the first mismatching position visible instead of a whole-vector
    // diff.
    ASSERT_EQ(entries[index], expected[index]) << index;
  }
  EXPECT_TRUE(FilesIn(WorkFolder()).empty());
}

// The external sort tells how far each merge pass has come while it runs,
// not only when it ends: 70,000 entries in runs of 2000 take two passes
// (35 runs), each reporting after 65,536 entries written.
TEST_P(SaOrderSortTest, MergePassesReportTheirEntriesWhileTheyRun) {
  // The test uses only work files, so it runs for just one database parameter.
  if (GetParam() != DatabaseKind::kSqlite) GTEST_SKIP() << "no database involved";
  constexpr int32_t kEntries = 70000;
  CSortWorkFile raw(*settings_);
  CMFile& file = raw.Create();
  CValue value;
  value.type = kValueInt;
  // The raw file is a flat sequence of (key, value) pairs in the layout Sort reads.
  for (int32_t key = 1; key <= kEntries; ++key) {
    value.ival = key * 7919 % 1000;
    file.WriteInt(key);
    file.WriteValue(value);
  }
  file.MCommit();
  // The file is committed and rewound so Sort reads it from its first entry.
  file.Rewind();
  // With runs of 2000 entries, 70000 / 2000 = 35 runs.
  CEntrySort sort(*settings_, CItemsDef(), kValueInt, 2000);
  std::vector<std::tuple<int32_t, int32_t, int64_t, int64_t>> steps;
  std::vector<int32_t> passes_ended;
  sort.on_merging = [&](int32_t pass, int32_t passes, int64_t merged, int64_t entries) {
    steps.emplace_back(pass, passes, merged, entries);
  };
  sort.on_pass = [&](int32_t pass, int32_t, int32_t) { passes_ended.push_back(pass); };
  CMFile result;
  EXPECT_EQ(sort.Sort(file, result, 1), kEntries);
  result.CloseFile();
  // Each pass reports on_merging once with merged equal to kMergeStep, because 70000 entries cross
  // that step once but not twice.
  EXPECT_EQ(steps, (std::vector<std::tuple<int32_t, int32_t, int64_t, int64_t>>{
                       {1, 2, CEntrySort::kMergeStep, kEntries},
                       {2, 2, CEntrySort::kMergeStep, kEntries}}));
  // on_pass fires once per finished pass, in order.
  EXPECT_EQ(passes_ended, (std::vector<int32_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SaOrderSortTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

}  // namespace
