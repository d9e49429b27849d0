// A findex built from a PostgreSQL SELECT (a join with a condition, not a
// table) through the whole builder, its files then checked structurally:
// the header, the leaf chain, every record of the data file, the tree that
// leads to every word, and no file left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "builder/SaFIndex.h"
#include "builder/tests/support/FindexFolder.h"
#include "builder/tests/support/FindexTree.h"
#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/storage/HighStructures.h"
#include "core/Value.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"

using nvx_test::DatabaseKind;
using testing::ElementsAre;

namespace {

constexpr int kArticles = 3000;
// Article g is hidden (left out by the SELECT) when g is a multiple of this.
constexpr int kHiddenEvery = 10;
const char* const kAuthors[] = {"Ada North", "Bo North", "Cy South", "Di South",
                                "Ed East",   "Flo East", "Gus West"};
constexpr int kAuthorCount = 7;

const char kSelect[] =
    "select a.id, a.title, w.name from articles a join authors w on w.id = a.author "
    "where a.hidden = 0";

// (row key, position) of one occurrence of a word.
using Occurrence = std::pair<int32_t, int32_t>;
using WordRows = std::map<std::string, std::vector<Occurrence>>;

std::string ArticleWord(int article) {
  char text[16];
  std::snprintf(text, sizeof text, "ITEM%05d", article);
  return text;
}

// What the findex must hold: every word of every selected row, upper-cased,
// at its position (the author's name starts one position after the title's
// last word, as every column after the first does).
WordRows ExpectedWords() {
  WordRows words;
  for (int article = 1; article <= kArticles; ++article) {
    if (article % kHiddenEvery == 0) continue;
    int32_t position = 0;
    for (const std::string& word :
         {ArticleWord(article), std::string("SHARED"), std::string(article % 3 ? "BUZZ" : "FIZZ")}) {
      words[word].emplace_back(article, ++position);
    }
    ++position;
    std::istringstream name{std::string(kAuthors[article % kAuthorCount])};
    for (std::string word; name >> word;) words[AnsiUpper(word)].emplace_back(article, ++position);
  }
  for (auto& [word, rows] : words) std::sort(rows.begin(), rows.end());
  return words;
}

class SaFIndexSelectTest : public nvx_test::DatabaseTest {
 protected:
  void SetUp() override {
    nvx_test::DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nvx_test::RunSql(db_,
                     "create table articles (id integer, title varchar(200), author integer, "
                     "hidden integer)");
    nvx_test::RunSql(db_,
                     "insert into articles select g, 'item' || lpad(g::text, 5, '0') || "
                     "' shared ' || case when g % 3 = 0 then 'fizz' else 'buzz' end, g % 7, "
                     "case when g % 10 = 0 then 1 else 0 end from generate_series(1, 3000) g");
    nvx_test::RunSql(db_, "create table authors (id integer, name varchar(100))");
    std::string authors = "insert into authors values ";
    for (int author = 0; author < kAuthorCount; ++author) {
      authors += (author ? ", (" : "(") + std::to_string(author) + ", '" + kAuthors[author] + "')";
    }
    nvx_test::RunSql(db_, authors);
    folder_.Settings().SetDBConnectionString(db_.connection_string.c_str(), "");
  }

  nvx_test::FindexFolder folder_;
};

TEST_P(SaFIndexSelectTest, FindexFromAJoinHoldsEverySelectedWordInATreeThatFindsIt) {
  CIndexHeader header;
  header.IndexName = "ARTICLES_FX";
  header.UseSQLAsTable = 1;
  header.SQL = kSelect;
  header.KeyName = "id";
  header.SupportPhrases = 1;
  header.Columns.Add(CNameEntry("title", 0, 1, 0));
  header.Columns.Add(CNameEntry("name", 0, 1, 0));
  header.Separators.assign(1, u' ');
  CSaFIndex builder(folder_.Settings());
  builder.BuildRowFindex(header, 1);

  EXPECT_THAT(folder_.Files(), ElementsAre("ARTICLES_FX.fst", "ARTICLES_FX.sdx"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Work(""))) << "work files left behind";

  // The header as stored.
  CSaFIndex findex(folder_.Settings());
  findex.OpenIndex("ARTICLES_FX", kFindexReadOnly);
  const CIndexHeader stored = findex.Header();
  findex.CloseFiles();
  const WordRows expected = ExpectedWords();
  int32_t occurrences = 0;
  for (const auto& [word, rows] : expected) occurrences += static_cast<int32_t>(rows.size());
  EXPECT_EQ(stored.UseSQLAsTable, 1);
  EXPECT_EQ(stored.SQL, kSelect);
  EXPECT_EQ(stored.KeyCount, kArticles - kArticles / kHiddenEvery);
  EXPECT_EQ(stored.SortMax, kArticles - 1);
  EXPECT_EQ(stored.Count, occurrences);
  EXPECT_EQ(stored.DistinctWords, static_cast<int32_t>(expected.size()));
  ASSERT_TRUE(stored.IndexType == kValueStr || stored.IndexType == kValueWStr)
      << stored.IndexType;
  const int32_t type = stored.IndexType;

  nvx_test::FindexTree tree(folder_.Path("ARTICLES_FX.sdx"), type);
  const int32_t block_count = tree.file.GetBlockCount();
  EXPECT_EQ(stored.BlockNum, block_count);
  EXPECT_EQ(std::filesystem::file_size(folder_.Path("ARTICLES_FX.sdx")),
            static_cast<uintmax_t>(block_count) * 4096);

  // The leaf chain from block 4: each word once, ascending, with the offset
  // of its record.
  std::vector<nvx_test::FindexTree::LeafRow> leaf_rows;
  int leaves = 0;
  for (int32_t leaf = 4; leaf != 0; ++leaves) {
    ASSERT_LT(leaf, block_count);
    for (auto& row : tree.Leaf(leaf, leaf)) leaf_rows.push_back(std::move(row));
  }
  EXPECT_GT(leaves, 1) << "the words should need more than one leaf";
  for (size_t row = 1; row < leaf_rows.size(); ++row) {
    ASSERT_LT(leaf_rows[row - 1].first, leaf_rows[row].first);
  }

  // The records follow each other without gaps in leaf order and hold each
  // word's occurrences in (key, position) order.
  const std::string fst = nvx_test::FindexFolder::Read(folder_.Path("ARTICLES_FX.fst"));
  auto int_at = [&](size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, fst.data() + offset, 4);
    return value;
  };
  WordRows found;
  size_t offset = 0;
  for (const auto& [word, record] : leaf_rows) {
    ASSERT_EQ(static_cast<size_t>(record), offset) << word;
    ASSERT_LE(offset + 8, fst.size()) << word;
    const int32_t item_rows = int_at(offset) - 1;
    ASSERT_GE(item_rows, 1) << word;
    ASSERT_LE(offset + 8 * (1 + static_cast<size_t>(item_rows)), fst.size()) << word;
    EXPECT_EQ(int_at(offset + 4), 0) << word;
    offset += 8;
    std::vector<Occurrence>& rows = found[word];
    for (int32_t item = 0; item < item_rows; ++item, offset += 8) {
      rows.emplace_back(int_at(offset), int_at(offset + 4));
    }
  }
  EXPECT_EQ(offset, fst.size());
  EXPECT_TRUE(found == expected) << "the records differ from the selected rows";

  // Every word is reached from the root through the level-1 and level-2
  // nodes.
  for (const auto& [word, record] : leaf_rows) {
    ASSERT_EQ(tree.Descend(word), std::optional<int32_t>(record)) << word;
  }
}

INSTANTIATE_TEST_SUITE_P(Postgres, SaFIndexSelectTest, testing::Values(DatabaseKind::kPostgres),
                         nvx_test::DatabaseKindName);

}  // namespace
