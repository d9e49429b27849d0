// The word sort's result does not depend on its run size: the same rows
// sorted in runs of 1, 7, 2000 entries and of the default size give the
// same entries in the same order, equal entries included, so a findex
// built from them is the same byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "builder/SaSort.h"
#include "core/GlobalDefs.h"
#include "core/HighStructures.h"
#include "core/MFile.h"
#include "core/StringFuncU.h"
#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/TestDatabases.h"

namespace {

class SaSortRunSizeTest : public nvx_test::DatabaseTest {
 protected:
  void SetUp() override {
    nvx_test::DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_.MakeGroup("PUBLIC");
    settings_.SetDBConnectionString(db_.connection_string.c_str(), "");
    // Every row holds its first word twice: entries equal in word and key
    // that only their order (by position) tells apart.
    nvx_test::RunSql(db_, "create table words (id integer, body varchar(60), n integer)");
    nvx_test::RunSql(db_,
                     "insert into words with recursive n(i) as (select 1 union all select i + 1 "
                     "from n where i < 3001) select i % 1500, 'w' || (i * 7919 % 37) || ' x' || "
                     "(i % 3) || ' w' || (i * 7919 % 37) || ' y' || (i % 11), i * 31 % 97 from n");
  }

  // The bytes of the sorted file of column (body: text, n: numbers) made in
  // runs of run_size entries; entries counts its entries.
  std::string Sorted(const char* column, int32_t run_size, int& entries) {
    CIndexHeader header;
    header.TableName = "words";
    header.KeyName = "id";
    header.Columns.Add(CNameEntry(column, 0, 3, 0));
    header.Separators = std::u16string(kDefaultSeparators);
    header.SupportWeight = 1;
    header.SupportPhrases = 1;
    CMFile result;
    CSaSort sort(&settings_, run_size);
    sort.SortFindexTable(&header, result);
    const std::string bytes = nvx_test::InstallFolder::ReadFile(result.Path());
    const CItemsDef descriptor = header.GetItemsDef();
    CSortEntry entry(&descriptor);
    entry.Key().type = static_cast<int16_t>(header.IndexType);
    entries = 0;
    while (result.ReadEntry(entry) == 0) ++entries;
    result.CloseFile();
    return bytes;
  }

  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
};

TEST_P(SaSortRunSizeTest, TextResultIsTheSameForEveryRunSize) {
  int entries = 0;
  const std::string expected = Sorted("body", 2000, entries);
  EXPECT_EQ(entries, 4 * 3001);
  for (int32_t run_size : {1, 7, CSaSort::kRunSize}) {
    EXPECT_TRUE(Sorted("body", run_size, entries) == expected) << "run size " << run_size;
  }
}

// Numbers take the sort's general path (entries compared one by one).
TEST_P(SaSortRunSizeTest, NumberResultIsTheSameForEveryRunSize) {
  int entries = 0;
  const std::string expected = Sorted("n", 500, entries);
  EXPECT_EQ(entries, 3001);
  for (int32_t run_size : {1, 7, CSaSort::kRunSize}) {
    EXPECT_TRUE(Sorted("n", run_size, entries) == expected) << "run size " << run_size;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SaSortRunSizeTest,
                         testing::Values(nvx_test::DatabaseKind::kSqlite),
                         nvx_test::DatabaseKindName);

}  // namespace
