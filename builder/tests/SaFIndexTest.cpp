#include "builder/SaFIndex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/tests/support/FindexFolder.h"
#include "builder/tests/support/FindexTree.h"
#include "core/storage/Block.h"
#include "core/wire/ECComClient.h"
#include "core/storage/FindexWriter.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/ReplicaLag.h"
#include "core/wire/tests/support/FakeServer.h"
#include "platform/Registry.h"
#include "core/tests/support/BlockFiles.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

using nvx_test::CatchThrown;
using nvx_test::FindexFolder;
using nvx_test::Thrown;
using nvx_test::ToHex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

using Entry = nvx_test::SortedEntry;

// A node as "first, word, child, word, child ..."; a leaf as "(word, offset)
// ... -> link".
struct NodeText {
  std::string text;
  bool operator==(const NodeText&) const = default;
};
std::ostream& operator<<(std::ostream& out, const NodeText& node) { return out << node.text; }

class SaFIndexTest : public testing::Test {
 protected:
  void Build(CIndexHeader& header, const std::vector<Entry>& entries, int rebuild = 0) {
    folder_.Build(header, entries, rebuild);
  }

  Thrown BuildThrown(CIndexHeader& header, const std::vector<Entry>& entries, int rebuild = 0) {
    return CatchThrown([&] { Build(header, entries, rebuild); });
  }

  std::vector<int32_t> Ints(const std::string& file) const {
    const std::string bytes = FindexFolder::Read(folder_.Path(file));
    std::vector<int32_t> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

  // Reads block n of a text findex's block file.
  struct Reader : nvx_test::FindexTree {
    explicit Reader(const std::string& path) : FindexTree(path, kValueStr) {}
    NodeText Node(int32_t n) {
      Load(n);
      std::string text = std::to_string(block.ReadInt());
      while (block.GetPosition() < block.GetUsedLength()) {
        text += ", " + Word();
        text += ", " + std::to_string(block.ReadInt());
      }
      return {text};
    }
    std::string Hex(int32_t n) {
      Load(n);
      return ToHex(block.Data(), static_cast<size_t>(block.GetUsedLength()));
    }
  };

  FindexFolder folder_;
};

TEST_F(SaFIndexTest, SingleWordFindexHasEightBlocks) {
  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  Build(header, {{"HELLO", 5}});

  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
  Reader reader(folder_.Path("NEWS.sdx"));
  EXPECT_EQ(reader.file.GetBlockCount(), 8);
  EXPECT_EQ(reader.Node(1), NodeText{"2, HELLO, 7"});
  EXPECT_EQ(reader.Node(2), NodeText{"3, HELLO, 6"});
  EXPECT_EQ(reader.Node(3), NodeText{"4, HELLO, 5"});
  int32_t link = -1;
  EXPECT_THAT(reader.Leaf(4, link), ElementsAre(std::make_pair(std::string("HELLO"), 0)));
  EXPECT_EQ(link, 0);
  for (int32_t n : {5, 6, 7}) EXPECT_EQ(reader.Hex(n), "04 00 00 00") << "block " << n;
  // One record: the record row (one item row + 1), then key 5.
  EXPECT_THAT(Ints("NEWS.fst"), ElementsAre(2, 5));

  CSaFIndex opened(folder_.Settings());
  opened.OpenIndex("NEWS", kFindexReadOnly);
  EXPECT_EQ(opened.Header().BlockNum, 8);
  EXPECT_EQ(opened.Header().Count, 1);
  EXPECT_EQ(opened.Header().DistinctWords, 1);
  EXPECT_EQ(opened.Header().FindexDataType, 1);
  EXPECT_EQ(opened.Header().IntVersion, 507);
  EXPECT_EQ(opened.Header().IndexName, "NEWS");
  EXPECT_EQ(folder_.Settings().GetProgress(), 100);
}

// Block 0 and the first leaf of a tiny findex, byte for byte as
// doc/findex_format.md shows them.
TEST_F(SaFIndexTest, TinyFindexBytesMatchTheFormat) {
  CIndexHeader header = FindexFolder::NewHeader("T");
  header.TableName = "A";
  header.KeyName = "K";
  header.Extra3 = 1;
  Build(header, {{"AB", 3}, {"AB", 9}, {"C", 4}});

  Reader reader(folder_.Path("T.sdx"));
  EXPECT_EQ(reader.Hex(4),
            "13 00 00 00 "              // used 19, link 0
            "02 00 41 42 00 00 00 00 "  // "AB", record at offset 0
            "01 00 43 0c 00 00 00");    // "C", record at offset 12
  EXPECT_THAT(Ints("T.fst"), ElementsAre(3, 3, 9, 2, 4));
  const std::string zeros16 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
  EXPECT_EQ(reader.Hex(0),
            "a7 00 00 00 "                                     // used 167
            "00 00 00 00 08 00 00 00 fb 01 00 00 "             // Reserved0, BlockNum 8, 507
            "04 00 35 2e 30 37 "                               // "5.07"
            "01 00 00 00 02 00 00 00 "                         // data type 1, text
            "01 00 54 01 00 41 "                               // "T", "A"
            "00 00 00 00 00 00 01 00 4b "                      // UseSQL 0, "", "K"
            "00 00 00 00 00 00 " +                             // no columns, no separators
                zeros16 +                                      // weight .. Reserved1
                "00 00 00 00 03 00 00 00 00 00 00 00 02 00 00 00 "  // SortMax, Count 3, .., 2
                "00 00 00 00 00 00 00 00 " +                   // no connection, display ""
                zeros16 + zeros16 +                            // two zero timestamps
                "00 00 00 00 00 00 00 00 00 00 00 00 "         // update key, create key
                "00 00 00 00 00 00 "                           // ReservedFlag, ReservedText
                "00 00 00 00 00 00 00 00 01 00 00 00 "         // Extra1-3
                "0a 00 44 45 46 49 4e 45 44 2d 4f 4e 00 00");  // no connection identity
}

struct ItemCase {
  const char* name;
  int16_t weight;
  int16_t phrases;
  std::vector<int32_t> fst;
};

const ItemCase kItemCases[] = {
    // One row per source row; key 7 holds the word three times.
    {"Plain", 0, 0, {3, 7, 8}},
    // With weight: the weights of one row add up.
    {"Weight", 1, 0, {3, 0, 7, 6, 8, 5}},
    // With phrases: one item row per occurrence with its position.
    {"Phrases", 0, 1, {5, 0, 7, 1, 7, 4, 7, 9, 8, 2}},
    {"WeightAndPhrases", 1, 1, {5, 0, 0, 7, 1, 1, 7, 2, 4, 7, 3, 9, 8, 5, 2}},
};

class ItemRowTest : public SaFIndexTest, public testing::WithParamInterface<ItemCase> {};

TEST_P(ItemRowTest, RecordHoldsTheItemRowsOfTheWord) {
  const ItemCase& c = GetParam();
  CIndexHeader header = FindexFolder::NewHeader("NEWS", c.weight, c.phrases);
  Build(header, {{"W", 7, 1, 1}, {"W", 7, 2, 4}, {"W", 7, 3, 9}, {"W", 8, 5, 2}});
  EXPECT_EQ(Ints("NEWS.fst"), c.fst);
  EXPECT_EQ(header.Count, 4);
  EXPECT_EQ(header.DistinctWords, 1);
}

INSTANTIATE_TEST_SUITE_P(Items, ItemRowTest, testing::ValuesIn(kItemCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Words of 60 characters: about 60 to a leaf and to a node, so 9000 words
// need several leaves and level-2 nodes.
std::vector<Entry> LongWords(int count) {
  std::vector<Entry> entries;
  for (int index = 0; index < count; ++index) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "W%06d", index);
    entries.push_back({std::string(prefix) + std::string(53, 'X'), index + 1, 1, 1});
  }
  return entries;
}

class TreeTest : public SaFIndexTest, public testing::WithParamInterface<int16_t> {};

// Every word is reached by descending the tree (first separator not smaller
// than the word) into its leaf or the leaf after it, and its record there
// belongs to it; the leaf chain holds every word once, in order.
TEST_P(TreeTest, EveryWordIsFoundByDescending) {
  const int16_t phrases = GetParam();
  const std::vector<Entry> words = LongWords(9000);
  CIndexHeader header = FindexFolder::NewHeader("NEWS", 0, phrases);
  Build(header, words);
  Reader reader(folder_.Path("NEWS.sdx"));
  EXPECT_EQ(header.BlockNum, reader.file.GetBlockCount());
  const std::vector<int32_t> fst = Ints("NEWS.fst");
  const int32_t row_ints = 1 + phrases;

  // The chain of leaves starts at block 4.
  std::vector<std::string> chain;
  int32_t link = 4;
  while (link != 0) {
    for (const auto& row : reader.Leaf(link, link)) chain.push_back(row.first);
  }
  ASSERT_EQ(chain.size(), words.size());
  for (size_t index = 0; index < words.size(); ++index) ASSERT_EQ(chain[index], words[index].word);

  for (size_t index = 0; index < words.size(); index += 97) {
    const std::string& word = words[index].word;
    const std::optional<int32_t> record = reader.Descend(word);
    ASSERT_TRUE(record) << word;
    const size_t at = static_cast<size_t>(*record) / 4;
    ASSERT_LT(at + 1, fst.size());
    EXPECT_EQ(fst[at], 2) << word;
    EXPECT_EQ(fst[at + row_ints], words[index].key) << word;
  }
}

INSTANTIATE_TEST_SUITE_P(SeparatorRules, TreeTest, testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Phrases" : "Plain"; });

// Without phrases, a word of more rows than the builder holds (written
// ahead of its count, which goes into place at the end) still merges the
// entries of a row key across the point where rows went out; the next
// word's record follows. (SaFIndexLongWordTest covers phrases.)
class ManyRowsTest : public SaFIndexTest, public testing::WithParamInterface<ItemCase> {};

TEST_P(ManyRowsTest, AWordOfVeryManyRowsKeepsItsRecordWhole) {
  const ItemCase& c = GetParam();
  CIndexHeader header = FindexFolder::NewHeader("NEWS", c.weight, c.phrases);
  constexpr int32_t kEntries = 210000;  // three a row key
  std::vector<Entry> entries;
  std::vector<int32_t> rows;
  for (int32_t at = 0; at < kEntries; ++at) {
    const Entry entry{"W", at / 3, 1 + at % 2, at % 3 + 1};
    entries.push_back(entry);
    if (c.phrases == 0 && at % 3 != 0) {
      if (c.weight != 0) rows[rows.size() - 1] += entry.weight;
      continue;
    }
    rows.push_back(entry.key);
    if (c.weight != 0) rows.push_back(entry.weight);
    if (c.phrases != 0) rows.push_back(entry.position);
  }
  entries.push_back({"X", 5, 1, 2});
  const size_t width = 1 + (c.weight != 0) + (c.phrases != 0);
  std::vector<int32_t> expected(width, 0);
  expected[0] = static_cast<int32_t>(rows.size() / width) + 1;
  expected.insert(expected.end(), rows.begin(), rows.end());
  // The record of X: its count row, then key 5 (weight 1, position 2).
  expected.push_back(2);
  expected.resize(expected.size() + width - 1, 0);
  expected.push_back(5);
  if (c.weight != 0) expected.push_back(1);
  if (c.phrases != 0) expected.push_back(2);
  Build(header, entries);
  EXPECT_TRUE(Ints("NEWS.fst") == expected);
  EXPECT_EQ(header.Count, kEntries + 1);
}

INSTANTIATE_TEST_SUITE_P(Items, ManyRowsTest, testing::Values(kItemCases[0], kItemCases[1]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaFIndexTest, EmptySortedFileChangesNothing) {
  CIndexHeader old_header = FindexFolder::NewHeader("NEWS");
  Build(old_header, {{"OLD", 1}});
  const std::string old_sdx = FindexFolder::Read(folder_.Path("NEWS.sdx"));

  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  Build(header, {});
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.sdx")), old_sdx);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
}

// Each way a findex outgrows its file format keeps error 29's text and
// adds the limit it met and what to do.
TEST(FindexTooLargeTest, NamesTheLimitAndWhatToDo) {
  const struct {
    FindexWriteFailure failure;
    const char* limit;
    const char* remedy;
  } cases[] = {
      {FindexWriteFailure::kRootFull, "The root block of its word tree has no room",
       "index shorter words"},
      {FindexWriteFailure::kTooManyLeaves,
       "need more than 32767 leaf blocks, the most that the 16-bit link between leaves can "
       "number",
       "index fewer distinct words"},
      {FindexWriteFailure::kDataTooLarge, "Its data file would pass 2 GB",
       "build it without PHRASES"},
  };
  for (const auto& c : cases) {
    const Thrown thrown =
        CatchThrown([&] { RaiseFindexFailure<CSaFIndexException>(c.failure); });
    EXPECT_EQ(thrown.number, kErrFindexTooLarge);
    EXPECT_THAT(thrown.text, testing::StartsWith("Fatal error, findex too large to fit in block "
                                                 "size (Module:SaFIndex, "
                                                 "Method:BuildRowFindex)\r\n"));
    EXPECT_THAT(thrown.text, HasSubstr(c.limit));
    EXPECT_THAT(thrown.text, HasSubstr("Split it into several findexes"));
    EXPECT_THAT(thrown.text, HasSubstr(c.remedy));
  }
}

// A wide findex of 199-character words fills the root after about 1,300
// leaves: the build fails with 29, the old findex stays and no temporary
// file is left.
TEST_F(SaFIndexTest, FullRootFailsAndKeepsTheOldFindex) {
  CIndexHeader old_header = FindexFolder::NewHeader("NEWS");
  Build(old_header, {{"OLD", 1}});
  const std::string old_sdx = FindexFolder::Read(folder_.Path("NEWS.sdx"));
  const std::string old_fst = FindexFolder::Read(folder_.Path("NEWS.fst"));

  std::vector<Entry> words;
  for (int index = 0; index < 14000; ++index) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "W%06d", index);
    words.push_back({std::string(prefix) + std::string(192, 'X'), index + 1, 1, 1});
  }
  CIndexHeader header = FindexFolder::NewHeader("NEWS", 0, 0, kValueWStr);
  const Thrown thrown = BuildThrown(header, words);
  EXPECT_EQ(thrown.number, kErrFindexTooLarge);
  EXPECT_THAT(thrown.text, HasSubstr("Fatal error, findex too large to fit in block size"));
  EXPECT_THAT(thrown.text, HasSubstr("The root block of its word tree has no room"));
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.sdx")), old_sdx);
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.fst")), old_fst);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
}

TEST_F(SaFIndexTest, HeldReaderCountMakesThePublishTimeOut) {
  CIndexHeader old_header = FindexFolder::NewHeader("NEWS");
  Build(old_header, {{"OLD", 1}});
  const std::string old_sdx = FindexFolder::Read(folder_.Path("NEWS.sdx"));

  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
  reader.LockReader();
  CIndexHeader header = FindexFolder::NewHeader("news");
  const Thrown thrown = BuildThrown(header, {{"NEW", 2}});
  EXPECT_EQ(thrown.number, kErrLockTimeout);
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.sdx")), old_sdx);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));

  reader.ReleaseAll();
  Build(header, {{"NEW", 2}});
  EXPECT_NE(FindexFolder::Read(folder_.Path("NEWS.sdx")), old_sdx);
}

// The data file cannot be replaced (its name is a folder with content):
// the new tree that was already moved is taken back, so the old .sdx stays.
TEST_F(SaFIndexTest, FailedSecondRenamePutsTheOldTreeBack) {
  CIndexHeader old_header = FindexFolder::NewHeader("NEWS");
  Build(old_header, {{"OLD", 1}});
  const std::string old_sdx = FindexFolder::Read(folder_.Path("NEWS.sdx"));
  std::filesystem::remove(folder_.Path("NEWS.fst"));
  std::filesystem::create_directories(folder_.Path("NEWS.fst/inside"));

  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  const Thrown thrown = BuildThrown(header, {{"NEW", 2}});
  EXPECT_EQ(thrown.number, kErrRenameTimeout);
  // What failed is read first, not a time-out that did not happen.
  EXPECT_THAT(thrown.text, Not(StartsWith("Time out"))) << thrown.text;
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.sdx")), old_sdx);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
}

TEST_F(SaFIndexTest, NamesMatchExistingFilesInAnyCase) {
  CIndexHeader old_header = FindexFolder::NewHeader("news");
  Build(old_header, {{"OLD", 1}});
  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  Build(header, {{"NEW", 2}});
  EXPECT_THAT(folder_.Files(), ElementsAre("news.fst", "news.sdx"));

  CSaFIndex opened(folder_.Settings());
  opened.OpenIndex("News", kFindexReadOnly);
  EXPECT_EQ(opened.Header().IndexName, "NEWS");
}

TEST_F(SaFIndexTest, OpenRefusesPathsAndReportsMissingAndDamagedFiles) {
  CSaFIndex findex(folder_.Settings());
  EXPECT_THAT(CatchThrown([&] { findex.OpenIndex("../NEWS", kFindexReadOnly); }).text,
              HasSubstr("Invalid findex name"));
  const Thrown missing = CatchThrown([&] { findex.OpenIndex("NEWS", kFindexReadOnly); });
  EXPECT_EQ(missing.number, kErrFindexNotExist);
  EXPECT_THAT(missing.text, HasSubstr("Findex NEWS does not exist (Path: "));

  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  Build(header, {{"OLD", 1}});
  std::filesystem::resize_file(folder_.Path("NEWS.sdx"), 100);
  EXPECT_EQ(CatchThrown([&] { findex.OpenIndex("NEWS", kFindexReadOnly); }).number, kErrIndex);
  EXPECT_FALSE(findex.IsOpen());
}

class CompanionTest : public SaFIndexTest {
 protected:
  void Make(const std::string& name) {
    CIndexHeader header = FindexFolder::NewHeader(name);
    Build(header, {{"W", 1}});
  }
  void MakeDel() {
    std::ofstream(folder_.Path("NEWS.del"), std::ios::binary).write("\1\0\0\0\7\0\0\0", 8);
  }
};

TEST_F(CompanionTest, CompanionBuildReplacesOnlyItsOwnFiles) {
  Make("NEWS");
  const std::string main_sdx = FindexFolder::Read(folder_.Path("NEWS.sdx"));
  Make("NEWS_ADD_1");
  Make("NEWS_ADD_1");
  EXPECT_THAT(folder_.Files(),
              ElementsAre("NEWS.fst", "NEWS.sdx", "NEWS_ADD_1.fst", "NEWS_ADD_1.sdx"));
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.sdx")), main_sdx);
}

TEST_F(CompanionTest, RebuildRemovesDeletedKeysAndEveryCompanion) {
  Make("NEWS");
  Make("NEWS_ADD_1");
  Make("NEWS_ADD_2");
  MakeDel();
  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  Build(header, {{"W", 1}}, 1);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
}

TEST_F(CompanionTest, DropRemovesCompanionsUpToTheFirstGap) {
  Make("NEWS");
  Make("NEWS_ADD_1");
  Make("NEWS_ADD_2");
  Make("NEWS_ADD_4");
  MakeDel();

  CSaFIndex companion(folder_.Settings());
  companion.OpenIndex("NEWS_ADD_1", kFindexReadOnly);
  EXPECT_EQ(CatchThrown([&] { companion.DropFindex(); }).number, kErrOnlyPrimaryIndexes);
  companion.CloseFiles();

  CSaFIndex findex(folder_.Settings());
  findex.OpenIndex("news", kFindexReadOnly);
  findex.DropFindex();
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS_ADD_4.fst", "NEWS_ADD_4.sdx"));
}

TEST_F(CompanionTest, DeletePairRemovesOnlyTheTwoFiles) {
  Make("NEWS");
  MakeDel();
  CSaFIndex findex(folder_.Settings());
  findex.OpenIndex("NEWS", kFindexReadOnly);
  findex.DeletePair();
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

// A drop went file by file, so a replica held a findex's tree without its
// data file in between: it goes as one set too.
TEST_F(CompanionTest, PublishAndDropAreReplicated) {
  CFakeServer server(2, [](const CFakeRequest&) { return ReplyBytes(0); });
  RegistryWrite(kSettingSyncEnabled, "1");
  RegistryWrite(kSettingSyncServer, "127.0.0.1");
  RegistryWrite(kSettingSyncPort, std::to_string(server.Port()));
  Make("NEWS");
  replica_lag::Replicate();
  MakeDel();
  CSaFIndex findex(folder_.Settings());
  findex.OpenIndex("NEWS", kFindexReadOnly);
  findex.DropFindex();
  replica_lag::Replicate();
  server.Join();
  std::vector<int> numbers;
  for (const CFakeRequest& request : server.Requests()) numbers.push_back(request.number);
  // The build's pair goes as one set, and the drop's files as another.
  EXPECT_THAT(numbers, ElementsAre(kRequestSyncReplaceSet, kRequestSyncReplaceSet));
  EXPECT_THAT(server.Requests()[0].texts, ElementsAre("NEWS"));
  EXPECT_THAT(server.Requests()[1].texts, ElementsAre("NEWS"));
}

// A rebuild replaced the findex and removed its companions and deleted
// keys by six requests, so a replica held new and old files together in
// between: all of it goes in one request.
TEST_F(CompanionTest, RebuildIsReplicatedAsOneSet) {
  Make("NEWS");
  Make("NEWS_ADD_1");
  MakeDel();
  CFakeServer server(10, [](const CFakeRequest&) { return ReplyBytes(0); }, 500);
  RegistryWrite(kSettingSyncEnabled, "1");
  RegistryWrite(kSettingSyncServer, "127.0.0.1");
  RegistryWrite(kSettingSyncPort, std::to_string(server.Port()));
  CIndexHeader header = FindexFolder::NewHeader("NEWS");
  Build(header, {{"W", 1}}, 1);
  replica_lag::Replicate();
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].number, kRequestSyncReplaceSet);
  EXPECT_THAT(server.Requests()[0].texts, ElementsAre("NEWS"));
}

// The whole road: rows of a SQLite table sorted into words and built into
// findex files.
TEST_F(SaFIndexTest, BuildsFromASqliteTable) {
  const nvx_test::TestDatabase db = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(db, "create table docs (id integer, title varchar(200))");
  nvx_test::RunSql(db, "insert into docs values (2, 'red fox')");
  nvx_test::RunSql(db, "insert into docs values (1, 'Fox and dog')");
  folder_.Settings().SetDBConnectionString(db.connection_string.c_str(), "");
  CIndexHeader header = FindexFolder::NewHeader("DOCS");
  header.TableName = "docs";
  header.KeyName = "id";
  header.Columns.Add(CNameEntry("title", 0, 1, 0));
  header.Separators.assign(1, u' ');

  CSaFIndex findex(folder_.Settings());
  findex.BuildRowFindex(header, 0);
  EXPECT_EQ(header.KeyCount, 2);
  EXPECT_EQ(header.Count, 5);

  Reader reader(folder_.Path("DOCS.sdx"));
  int32_t link = 0;
  const auto rows = reader.Leaf(4, link);
  std::vector<std::string> words;
  for (const auto& row : rows) words.push_back(row.first);
  EXPECT_THAT(words, ElementsAre("AND", "DOG", "FOX", "RED"));
  // FOX: record row 3, then rows 1 and 2.
  const std::vector<int32_t> fst = Ints("DOCS.fst");
  const size_t fox = static_cast<size_t>(rows[2].second) / 4;
  EXPECT_THAT(std::vector<int32_t>(fst.begin() + fox, fst.begin() + fox + 3), ElementsAre(3, 1, 2));
  EXPECT_THAT(folder_.Files(), ElementsAre("DOCS.fst", "DOCS.sdx"));
}

}  // namespace
