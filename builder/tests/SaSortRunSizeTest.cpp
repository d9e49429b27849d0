// The word sort's result does not depend on its run sizes: the same rows
// sorted in runs (and text segments) of 1, 7, 2000 entries and of the
// default sizes give the same entries in the same order, equal entries
// included, so a findex built from them is the same byte for byte. The row
// keys come out of order, so runs and segments overlap in their keys.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "builder/SaSort.h"
#include "builder/tests/support/SortFixture.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"

namespace {

// A number entry as (value, key, position).
using NumberEntry = std::tuple<int32_t, int32_t, int32_t>;

class SaSortRunSizeTest : public nvx_test::SortFixture {
 protected:
  void SetUp() override {
    nvx_test::SortFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every row holds its first word twice: entries equal in word and key
    // that only their order (by position) tells apart.
    nvx_test::RunSql(db_, "create table words (id integer, body varchar(60), n integer)");
    nvx_test::RunSql(db_,
                     "insert into words with recursive n(i) as (select 1 union all select i + 1 "
                     "from n where i < 3001) select i % 1500, 'w' || (i * 7919 % 37) || ' x' || "
                     "(i % 3) || ' w' || (i * 7919 % 37) || ' y' || (i % 11), i * 31 % 97 from n");
  }

  // The bytes of the sorted file of column (body: text, n: numbers) made in
  // runs and text segments of run_size entries; entries counts its entries,
  // numbers (when given) gets each number entry's value, key and position.
  std::string Sorted(const char* column, int32_t run_size, int& entries,
                     const char* table = "words", std::vector<NumberEntry>* numbers = nullptr) {
    CIndexHeader header;
    header.TableName = table;
    header.KeyName = "id";
    header.Columns.Add(CNameEntry(column, 0, 3, 0));
    header.Separators = std::u16string(kDefaultSeparators);
    header.SupportWeight = 1;
    header.SupportPhrases = 1;
    CMFile result;
    CSaSort sort(&settings_, run_size, run_size);
    sort.SortFindexTable(&header, result);
    const std::string bytes = nvx_test::InstallFolder::ReadFile(result.Path());
    const CItemsDef descriptor = header.GetItemsDef();
    CSortEntry entry(&descriptor);
    entry.Key().type = static_cast<int16_t>(header.IndexType);
    entries = 0;
    while (result.ReadEntry(entry) == 0) {
      ++entries;
      if (numbers != nullptr) {
        numbers->push_back({entry.Key().ival, entry.Row()->GetItem(0), entry.Row()->GetItem(2)});
      }
    }
    result.CloseFile();
    return bytes;
  }
};

TEST_P(SaSortRunSizeTest, TextResultIsTheSameForEveryRunSize) {
  int entries = 0;
  const std::string expected = Sorted("body", 2000, entries);
  EXPECT_EQ(entries, 4 * 3001);
  for (int32_t run_size : {1, 7, CSaSort::kTextRunSize}) {
    EXPECT_TRUE(Sorted("body", run_size, entries) == expected) << "run size " << run_size;
  }
}

// 8-bit text entries go straight to the text sort; with every comparison
// traced they go through the raw work file and CSortEntry::Compare instead.
// Both roads sort to the same bytes.
TEST_P(SaSortRunSizeTest, TextResultIsTheSameThroughTheRawWorkFile) {
  // Fewer rows: every traced comparison writes a trace line.
  nvx_test::RunSql(db_, "create table few as select * from words where id < 100");
  int entries = 0;
  const std::string expected = Sorted("body", 50, entries, "few");
  const int expected_entries = entries;
  EXPECT_GT(expected_entries, 0);
  struct CFlagsReset {
    const int32_t flags[3] = {GlobalTraceFlag(1), GlobalTraceFlag(2), GlobalTraceFlag(3)};
    ~CFlagsReset() { SetGlobalTraceFlags(flags[0], flags[1], flags[2]); }
  } reset;
  SetGlobalTraceFlags(reset.flags[0], reset.flags[1], 1);
  for (int32_t run_size : {7, 50}) {
    EXPECT_TRUE(Sorted("body", run_size, entries, "few") == expected) << "run size " << run_size;
    EXPECT_EQ(entries, expected_entries);
  }
}

// A failure on the sorting thread (no work file can be made) fails the sort
// as any failure of the sort does.
TEST_P(SaSortRunSizeTest, AFailureOnTheSortingThreadFailsTheSort) {
  const std::string work_data = install_.Data() + "PUBLIC/WorkData";
  std::filesystem::remove_all(work_data);
  std::ofstream(work_data) << "a file where the folder should be";
  int entries = 0;
  EXPECT_THROW(Sorted("body", 1, entries), CSaSortException);
}

// Numbers take the sort's general path (entries compared one by one),
// ordered by value, then key, then position.
TEST_P(SaSortRunSizeTest, NumberResultIsTheSameForEveryRunSize) {
  // Row i of the table: key i % 1500, number i * 31 % 97; a number keeps
  // no position.
  std::vector<NumberEntry> expected_entries;
  for (int32_t i = 1; i <= 3001; ++i) expected_entries.emplace_back(i * 31 % 97, i % 1500, 0);
  std::sort(expected_entries.begin(), expected_entries.end());
  int entries = 0;
  std::vector<NumberEntry> numbers;
  const std::string expected = Sorted("n", 500, entries, "words", &numbers);
  EXPECT_EQ(entries, 3001);
  EXPECT_TRUE(numbers == expected_entries) << "not in the order of value, key and position";
  for (int32_t run_size : {1, 7, CSaSort::kRunSize}) {
    EXPECT_TRUE(Sorted("n", run_size, entries) == expected) << "run size " << run_size;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SaSortRunSizeTest,
                         testing::Values(nvx_test::DatabaseKind::kSqlite),
                         nvx_test::DatabaseKindName);

}  // namespace
