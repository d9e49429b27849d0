#include "builder/SaSort.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "builder/TextFunctions.h"
#include "builder/tests/support/SortFixture.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "core/storage/WordSource.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

using nvx_test::DatabaseKind;

// One sorted entry as the findex build reads it back.
struct Entry {
  std::string word;  // text keys in 8-bit form; numbers in decimal
  int32_t id = 0;
  int32_t weight = 0;
  int32_t position = 0;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.word << " id " << e.id << " w " << e.weight << " p " << e.position
             << "}";
}

using Entries = std::vector<Entry>;

std::string Message(CException& error) { return WideToAnsi(error.GetErrorString(100)); }

class SaSortTest : public nvx_test::SortFixture {
 protected:
  void TearDown() override { EXPECT_EQ(WorkFiles(), 0) << "work files left behind"; }

  // docs(id, title, body); NULL where a text is null.
  void MakeDocs(const std::vector<std::tuple<int, const char*, const char*>>& rows) {
    nvx_test::RunSql(db_, "create table docs (id integer, title varchar(200), body varchar(400))");
    auto literal = [](const char* text) {
      std::string quoted = "NULL";
      if (text != nullptr) quoted.assign(1, '\'').append(text).append(1, '\'');
      return quoted;
    };
    for (const auto& [id, title, body] : rows) {
      nvx_test::RunSql(db_, "insert into docs values (" + std::to_string(id) + "," +
                                literal(title) + "," + literal(body) + ")");
    }
  }

  // A findex on docs: title weighs 5, body 1; weights and positions kept.
  static CIndexHeader DocsHeader() {
    CIndexHeader header;
    header.IndexName = "DOCS_FX";
    header.TableName = "docs";
    header.KeyName = "id";
    header.Columns.Add(CNameEntry("title", 0, 5, 0));
    header.Columns.Add(CNameEntry("body", 0, 1, 0));
    header.Separators = std::u16string(kDefaultSeparators);
    header.SupportWeight = 1;
    header.SupportPhrases = 1;
    return header;
  }

  // Runs the sort (in runs of 2000 entries, so that a few thousand rows
  // take several merge passes) and reads the result file back whole.
  Entries Sort(CIndexHeader& header) {
    CMFile result;
    CSaSort sort(&settings_, 2000);
    sort.SortFindexTable(&header, result);
    EXPECT_TRUE(result.IsOpen());
    const CItemsDef descriptor = header.GetItemsDef();
    CSortEntry entry(&descriptor);
    entry.Key().type = static_cast<int16_t>(header.IndexType);
    Entries entries;
    while (result.ReadEntry(entry) == 0) {
      Entry e;
      const CValue& key = entry.Key();
      switch (key.type) {
        case kValueStr: e.word = key.sval; break;
        case kValueWStr: e.word = WideToAnsi(key.wval); break;
        case kValueInt: e.word = std::to_string(key.ival); break;
        default: e.word = "?"; break;
      }
      e.id = entry.Row()->GetItem(0);
      if (descriptor.c0) e.weight = entry.Row()->GetItem(1);
      if (descriptor.c1) e.position = entry.Row()->GetItem(2);
      entries.push_back(e);
    }
    const std::string path = result.Path();
    result.CloseFile();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the result outlived its file";
    return entries;
  }

  // The files in the group's WorkData folder.
  int WorkFiles() const {
    const std::string folder = install_.Data() + "PUBLIC/WorkData";
    if (!std::filesystem::exists(folder)) return 0;
    int count = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      if (item.path().filename() != "generator.dat") ++count;
    }
    return count;
  }
};

TEST_P(SaSortTest, WordsComeOutSortedWithIdsWeightsAndPositions) {
  install_.WriteRules("PUBLIC", "stops.txt", u"the\r\nis\r\n");
  MakeDocs({{2, "Blue sky", "the sky is blue"}, {1, "Red  sky", nullptr}});
  CIndexHeader header = DocsHeader();
  header.KeyCount = 99;
  // Stop words take no position; the body starts one position after the title.
  EXPECT_EQ(Sort(header), (Entries{{"BLUE", 2, 5, 1},
                                   {"BLUE", 2, 1, 5},
                                   {"RED", 1, 5, 1},
                                   {"SKY", 1, 5, 2},
                                   {"SKY", 2, 5, 2},
                                   {"SKY", 2, 1, 4}}));
  EXPECT_EQ(header.KeyCount, 2);
  EXPECT_EQ(header.SortMax, 2);
  EXPECT_EQ(settings_.GetProgress(), 90);
  EXPECT_EQ(header.BuildTime.year, header.LastUpdateTime.year);
  EXPECT_GT(header.BuildTime.year, 2000);
}

TEST_P(SaSortTest, EmptyTableGivesAnEmptyResult) {
  MakeDocs({});
  CIndexHeader header = DocsHeader();
  EXPECT_TRUE(Sort(header).empty());
  EXPECT_EQ(header.KeyCount, 0);
  EXPECT_EQ(settings_.GetProgress(), 20);
}

TEST_P(SaSortTest, KeyThatIsNotAnIntegerIsRefusedAndWorkFilesGo) {
  MakeDocs({{1, "one", "two"}});
  nvx_test::RunSql(db_, "insert into docs values (NULL, 'x', 'y')");
  CIndexHeader header = DocsHeader();
  try {
    Sort(header);
    FAIL() << "a NULL key was accepted";
  } catch (CSaSortException& error) {
    EXPECT_NE(Message(error).find("Unique key is not numeric"), std::string::npos);
  }
}

TEST_P(SaSortTest, StatementErrorPassesOnAndWorkFilesGo) {
  CIndexHeader header = DocsHeader();
  header.TableName = "no_such_table";
  EXPECT_THROW(Sort(header), CSaSortException);
}

INSTANTIATE_TEST_SUITE_P(Databases, SaSortTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

// The SQLite database alone: tests of the cutting and the sort itself.
class SaSortSqliteTest : public SaSortTest {};

TEST_P(SaSortSqliteTest, TranslationAndStemmingShapeTheStoredWord) {
  install_.WriteRules("PUBLIC", "lang.txt", u"\u00c4 - AE\r\n");
  MakeDocs({{7, "\xc3\xa4rger connections", nullptr}});
  for (int stemming : {0, 1}) {
    CIndexHeader header = DocsHeader();
    header.SupportStemming = stemming;
    const Entries entries = Sort(header);
    ASSERT_EQ(entries.size(), 2u);
    const std::vector<std::string> words = {entries[0].word, entries[1].word};
    const std::vector<std::string> expected =
        stemming ? std::vector<std::string>{"AERGER", "CONNEC"}
                 : std::vector<std::string>{"AERGER", "CONNECTIONS"};
    EXPECT_EQ(words, expected) << "stemming " << stemming;
  }
}

// The progress climbs while the sorted words are read out, not only at the
// end: 4,000 rows of 21 words give more entries than one progress step.
TEST_P(SaSortSqliteTest, ProgressAdvancesWhileTheWordsAreReadOut) {
  nvx_test::RunSql(db_, "create table docs (id integer, title varchar(200), body varchar(400))");
  nvx_test::RunSql(db_,
                   "insert into docs with recursive c(x) as (select 1 union all select x + 1 "
                   "from c where x < 4000) select x, 'title', 'w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 "
                   "w11 w12 w13 w14 w15 w16 w17 w18 w19 w20' from c");
  CIndexHeader header = DocsHeader();
  CSaSort sort(&settings_, 2000);
  const std::unique_ptr<CWordSource> words = sort.SortFindexWords(&header);
  ASSERT_TRUE(words);
  EXPECT_EQ(settings_.GetProgress(), 20);
  const CItemsDef descriptor = header.GetItemsDef();
  CSortEntry word(&descriptor);
  word.Key().type = static_cast<int16_t>(header.IndexType);
  std::vector<int32_t> rows(4096 * 3);
  std::set<int32_t> seen;
  while (words->NextWord(word)) {
    while (words->ReadItems(rows.data(), 4096) > 0) seen.insert(settings_.GetProgress());
  }
  EXPECT_EQ(settings_.GetProgress(), 90);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int32_t p) { return p > 20 && p < 90; }))
      << "seen " << seen.size() << " values";
}

// A findex of numbers only goes through the merge sort: its merge passes
// and the read-out of its result share the span after level one, so the
// progress is not at its end before the findex writer has read the words,
// and climbs while it reads them. 30,000 rows of three numbers in runs of
// 2000 entries take two merge passes (45 runs) and more entries than one
// progress step.
TEST_P(SaSortSqliteTest, NumbersFindexProgressAdvancesThroughTheReadOut) {
  nvx_test::RunSql(db_, "create table nums (id integer, a integer, b integer, c integer)");
  nvx_test::RunSql(db_,
                   "insert into nums with recursive k(x) as (select 1 union all select x + 1 "
                   "from k where x < 30000) select x, (x * 7919) % 1000, x % 17, x from k");
  CIndexHeader header;
  header.IndexName = "NUMS_FX";
  header.TableName = "nums";
  header.KeyName = "id";
  for (const char* column : {"a", "b", "c"}) header.Columns.Add(CNameEntry(column, 0, 1, 0));
  header.Separators = std::u16string(kDefaultSeparators);
  CSaSort sort(&settings_, 2000);
  const std::unique_ptr<CWordSource> words = sort.SortFindexWords(&header);
  ASSERT_TRUE(words);
  ASSERT_EQ(header.IndexType, 1);
  // Two passes of three parts from 20 to 90.
  EXPECT_EQ(settings_.GetProgress(), 20 + 70 * 2 / 3);
  const CItemsDef descriptor = header.GetItemsDef();
  CSortEntry word(&descriptor);
  word.Key().type = static_cast<int16_t>(header.IndexType);
  std::vector<int32_t> rows(4096 * 3);
  std::set<int32_t> seen;
  int64_t entries = 0;
  while (words->NextWord(word)) {
    for (int32_t read; (read = words->ReadItems(rows.data(), 4096)) > 0;) {
      entries += read;
      seen.insert(settings_.GetProgress());
    }
  }
  EXPECT_EQ(entries, 90000);
  EXPECT_EQ(settings_.GetProgress(), 90);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](int32_t p) { return p > 20 + 70 * 2 / 3 && p < 90; }))
      << "seen " << seen.size() << " values";
}

TEST_P(SaSortSqliteTest, TextFunctionsActOnTheTableAndTheColumn) {
  MakeDocs({{1, "keep [drop] this", "a {b} c"}});
  CTextFunctions::Parameters brackets;
  brackets[0].SetStrW(u"[");
  brackets[1].SetStrW(u"]");
  CTextFunctions::AddFunction(settings_, "DOCS", CTextFunctions::kIgnoreText, brackets);
  CTextFunctions::Parameters braces;
  braces[0].SetStrW(u"{");
  braces[1].SetStrW(u"}");
  CTextFunctions::AddFunction(settings_, "DOCS.BODY", CTextFunctions::kIgnoreText, braces);
  CIndexHeader header = DocsHeader();
  EXPECT_EQ(Sort(header), (Entries{{"A", 1, 1, 4},
                                   {"C", 1, 1, 5},
                                   {"KEEP", 1, 5, 1},
                                   {"THIS", 1, 5, 2}}));
}

// Text that Windows-1252 cannot hold whole is cut as it was read, after
// the text functions, and only then is each word converted: the "?" that
// stands for a character the code page lacks stays in its word (it once
// separated, as a default separator), a real "?" still separates, and the
// positions count the words so kept. The text sort and the raw work file
// (every comparison traced) give the same entries.
TEST_P(SaSortSqliteTest, TextTheCodePageCannotHoldIsCutAsRead) {
  // caf\u00e9\u0436bar red | a<\u0436\u0436>\u0436b ? \u041f\u0440\u0438\u0432\u0435\u0442
  MakeDocs({{1, "caf\xC3\xA9\xD0\xB6" "bar red",
             "a<\xD0\xB6\xD0\xB6>\xD0\xB6" "b ? \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
            {2, "why? not", nullptr}});
  CTextFunctions::Parameters angles;
  angles[0].SetStrW(u"<");
  angles[1].SetStrW(u">");
  CTextFunctions::AddFunction(settings_, "DOCS.BODY", CTextFunctions::kIgnoreText, angles);
  const Entries expected = {{"??????", 1, 1, 5},     {"A?B", 1, 1, 4}, {"CAF\xC9?BAR", 1, 5, 1},
                            {"NOT", 2, 5, 2},        {"RED", 1, 5, 2}, {"WHY", 2, 5, 1}};
  CIndexHeader header = DocsHeader();
  EXPECT_EQ(Sort(header), expected);
  EXPECT_EQ(header.IndexType, kValueStr);
  struct CFlagsReset {
    const int32_t flags[3] = {GlobalTraceFlag(1), GlobalTraceFlag(2), GlobalTraceFlag(3)};
    ~CFlagsReset() { SetGlobalTraceFlags(flags[0], flags[1], flags[2]); }
  } reset;
  SetGlobalTraceFlags(reset.flags[0], reset.flags[1], 1);
  CIndexHeader traced = DocsHeader();
  EXPECT_EQ(Sort(traced), expected);
}

// Every character of the separator set cuts, one that Windows-1252 lacks
// too: an 8-bit findex cuts text as it was read at it, as a UTF-16 findex
// cuts (the 8-bit one once stored p\u0416q as the one word P?Q). The body's
// r\u0436s is one word of either kind (shown here in 8-bit form).
TEST_P(SaSortSqliteTest, SeparatorTheCodePageLacksCutsBothKinds) {
  // p\u0416q x\u00c9y | r\u0436s
  MakeDocs({{1, "p\xD0\x96q x\xC3\x89y", "r\xD0\xB6s"}});
  const struct {
    const char* name;
    const char* connection_option;
    int32_t index_type;
  } kinds[] = {{"EightBit", "", kValueStr}, {"Wide", ";WideText=Yes", kValueWStr}};
  for (const auto& kind : kinds) {
    settings_.SetDBConnectionString((db_.connection_string + kind.connection_option).c_str(), "");
    CIndexHeader header = DocsHeader();
    header.Separators = u"\u0416\u00c9 ";
    EXPECT_EQ(Sort(header), (Entries{{"P", 1, 5, 1},
                                     {"Q", 1, 5, 2},
                                     {"R?S", 1, 1, 6},
                                     {"X", 1, 5, 3},
                                     {"Y", 1, 5, 4}}))
        << kind.name;
    EXPECT_EQ(header.IndexType, kind.index_type) << kind.name;
  }
}

TEST_P(SaSortSqliteTest, NumericColumnAloneMakesANumericFindexOfWholeValues) {
  nvx_test::RunSql(db_, "create table nums (id integer, n integer)");
  nvx_test::RunSql(db_, "insert into nums values (1, 30), (2, -4), (3, 30), (4, 7)");
  CIndexHeader header;
  header.TableName = "nums";
  header.KeyName = "id";
  header.Columns.Add(CNameEntry("n", 0, 1, 0));
  header.SupportPhrases = 1;
  EXPECT_EQ(Sort(header),
            (Entries{{"-4", 2, 0, 0}, {"7", 4, 0, 0}, {"30", 1, 0, 0}, {"30", 3, 0, 0}}));
  EXPECT_EQ(header.IndexType, 1);

  // The next build selects only newer keys and never lowers SortMax.
  nvx_test::RunSql(db_, "insert into nums values (5, 1)");
  EXPECT_EQ(Sort(header), (Entries{{"1", 5, 0, 0}}));
  EXPECT_EQ(header.SortMax, 5);
  EXPECT_EQ(header.KeyCount, 1);
  EXPECT_TRUE(Sort(header).empty());
  EXPECT_EQ(header.SortMax, 5);
}

// Entry counts around the run size: one run, a last run of exactly 2000
// (followed by an empty one), and several runs with merge passes.
class SaSortRunTest : public SaSortTest {
 protected:
  void SortRows(int rows) {
    nvx_test::RunSql(db_, "create table words (id integer, word varchar(20))");
    nvx_test::RunSql(db_,
                     "insert into words with recursive n(i) as (select 1 union all select i + 1 "
                     "from n where i < " +
                         std::to_string(rows) +
                         ") select i, 'w' || (i * 7919 % 37) || ' x' || (i % 3) from n");
    CIndexHeader header;
    header.TableName = "words";
    header.KeyName = "id";
    header.Columns.Add(CNameEntry("word", 0, 1, 0));
    header.Separators = std::u16string(kDefaultSeparators);
    header.SupportPhrases = 1;
    const Entries entries = Sort(header);
    ASSERT_EQ(entries.size(), static_cast<size_t>(2 * rows));
    EXPECT_EQ(header.KeyCount, rows);
    for (size_t i = 1; i < entries.size(); ++i) {
      const Entry& a = entries[i - 1];
      const Entry& b = entries[i];
      ASSERT_TRUE(a.word < b.word || (a.word == b.word && a.id < b.id))
          << "out of order at " << i << ": " << a << " " << b;
    }
    // Every row's two words are there, at positions 1 and 2.
    std::vector<int> seen(static_cast<size_t>(rows) + 1, 0);
    for (const Entry& e : entries) {
      const int expected_position = e.word[0] == 'W' ? 1 : 2;
      ASSERT_EQ(e.position, expected_position) << e;
      seen[static_cast<size_t>(e.id)] += e.position;
    }
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 3), rows);
  }
};

TEST_P(SaSortRunTest, OneRun) { SortRows(999); }
TEST_P(SaSortRunTest, LastRunHoldsExactly2000) { SortRows(2000); }
TEST_P(SaSortRunTest, SeveralRunsAndMergePasses) { SortRows(5301); }

INSTANTIATE_TEST_SUITE_P(Sqlite, SaSortSqliteTest, testing::Values(DatabaseKind::kSqlite),
                         nvx_test::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(Sqlite, SaSortRunTest, testing::Values(DatabaseKind::kSqlite),
                         nvx_test::DatabaseKindName);

TEST(SaSortStatic, IndexTypeFollowsTheColumnTypes) {
  struct Case {
    std::vector<int16_t> columns;
    int32_t type;
  };
  const Case cases[] = {
      {{1}, 1},       {{3}, 3},    {{1, 1}, 1},    {{3, 3}, 3}, {{1, 3}, 2},
      {{3, 1}, 2},    {{2, 1}, 2}, {{1, 2, 3}, 2}, {{2, 4}, 4}, {{4, 1}, 4},
      {{1, 3, 4}, 4}, {{}, 0},
  };
  for (const Case& c : cases) {
    int32_t type = 0;
    for (int16_t column : c.columns) type = CSaSort::NextIndexType(type, column);
    EXPECT_EQ(type, c.type) << testing::PrintToString(c.columns);
  }
}

TEST(SaSortStatic, StatementSelectsKeyColumnsAndNewerRows) {
  CIndexHeader header;
  header.TableName = "docs";
  header.KeyName = "id";
  header.Columns.Add(CNameEntry("title", 0, 1, 0));
  header.Columns.Add(CNameEntry("body", 0, 1, 0));
  EXPECT_EQ(CSaSort::BuildStatement(header), "select id,title,body from docs");
  header.SortMax = 41;
  EXPECT_EQ(CSaSort::BuildStatement(header), "select id,title,body from docs where id>41");
  // The time compares as text: every field keeps its leading zeros.
  header.UseUpdateKey = 1;
  header.UpdateKeyName = "changed";
  header.LastUpdateTime = CTimestamp{2024, 3, 5, 7, 8, 9, 0};
  EXPECT_EQ(CSaSort::BuildStatement(header),
            "select id,title,body from docs where changed>'2024-03-05 07:08:09'");
  header.UseSQLAsTable = 1;
  header.SQL = "select id, title from docs where id < 10";
  header.SortMax = 0;
  EXPECT_EQ(CSaSort::BuildStatement(header),
            "select * from (select id, title from docs where id < 10) as temp_table");
}

}  // namespace
