#include "search/GiFIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "builder/tests/support/FindexFolder.h"
#include "core/storage/Block.h"
#include "core/sharing/FindexSet.h"
#include "core/storage/FreeItem.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/PairReplace.h"
#include "errors/ErrorNumbers.h"
#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "core/sharing/tests/support/Publishing.h"

using nvx_test::FindexFolder;

namespace {

// The number of catalogue number when body raises a CException with it, -1
// when it raises one without it, 0 when it raises nothing.
template <class Body>
int ErrorOf(int number, Body&& body) {
  try {
    body();
  } catch (const CException& caught) {
    return caught.ErrorCodeExists(number) ? number : -1;
  }
  return 0;
}

// Words long enough that a few hundred of them fill several leaves and
// more than one level-2 node: "W0000" ... padded to 200 characters.
std::string LongWord(int i) {
  std::string number = std::to_string(i);
  return "W" + std::string(4 - number.size(), '0') + number + std::string(195, 'X');
}

using nvx_test::SortedEntry;

// Builds findexes with the builder's own code into a fresh installation.
class ReaderFixture : public testing::Test {
 protected:
  // Each row has the position 1 when the findex keeps positions.
  void Build(const std::string& name, std::vector<SortedEntry> entries, int16_t phrases,
             int32_t type = kValueStr) {
    CIndexHeader header = FindexFolder::NewHeader(name, 0, phrases, type);
    for (SortedEntry& entry : entries) entry.position = 1;
    folder_.Build(header, entries);
  }

  // words[i] with the keys i and i + 1000.
  std::vector<SortedEntry> LongEntries(int count) {
    std::vector<SortedEntry> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back({LongWord(i), i});
      entries.push_back({LongWord(i), i + 1000});
    }
    return entries;
  }

  // Makes path look written an hour ago: a reader keeps only files and
  // folders that have been quiet for some seconds.
  static void Age(const std::string& path) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Ages the files of findex NEWS, and with folder its Indexes folder too.
  void AgeNews(bool folder) {
    for (const char* file : {"NEWS.sdx", "NEWS.fst"}) Age(folder_.Path(file));
    if (folder) Age(folder_.Indexes());
  }
  // The ids of word's rows in NEWS, read through a lease of cache; reader,
  // when given, learns the reader that served them.
  // Each lookup checks the files as a statement does: its answers about
  // them are kept from one statement to the next while the kernel reports
  // no change (change_watch::Scope).
  std::vector<int32_t> IdsOf(CGiFIndexCache& cache, const std::string& word,
                             const CGiFIndex** reader = nullptr) {
    const change_watch::Scope checks;
    CGiFIndexCache::Lease findex = cache.Open("NEWS");
    if (reader != nullptr) *reader = &*findex;
    int32_t start = 0;
    int32_t stop = 0;
    std::vector<int32_t> ids;
    if (findex->FindStartStop(Key(word), Key(word), start, stop, 1) == kLookupFound) {
      ids = Ids(*findex, start, findex->GetRunEnd(start));
    }
    findex.Done();
    return ids;
  }

  // A text search key that converts to the sort entry it holds.
  struct TextKey {
    explicit TextKey(const std::string& word) { entry.SetKeyStr(word.c_str()); }
    operator const CSortEntry&() const { return entry; }
    CSortEntry entry;
  };
  static TextKey Key(const std::string& word) { return TextKey(word); }

  // The ids of the rows from start to stop, count rows included.
  std::vector<int32_t> Ids(CGiFIndex& findex, int32_t start, int32_t stop) {
    CItems items(findex.Header().GetItemsDef());
    findex.ReadItems(items, start, stop);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < items.Count(); ++i) ids.push_back(items.GetRow(i)[0]);
    return ids;
  }

  void Truncate(const std::string& file, int64_t cut) {
    const std::string path = folder_.Path(file);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - cut);
  }

  FindexFolder folder_;
};

// Both separator rules: a node key is the last key of the child before it
// (phrases) or the first key of the child after it (no phrases).
class TreeRuleTest : public ReaderFixture, public testing::WithParamInterface<int16_t> {};

TEST_P(TreeRuleTest, EveryWordAndEveryOneWordRangeIsFoundAcrossLevel2Nodes) {
  constexpr int kWords = 420;
  Build("NEWS", LongEntries(kWords), GetParam());
  CGiFIndex findex(folder_.Settings());
  findex.OpenIndex("news");

  // The tree really has a second level-2 node: the level-1 node holds a pair.
  {
    CBFile file;
    CBlock block(64);
    file.OpenFile(folder_.Path("NEWS.sdx"), 3, 64);
    file.MoveToBlock(1);
    file.ReadBlock(block);
    const int32_t level1 = block.ReadInt();
    file.MoveToBlock(level1);
    file.ReadBlock(block);
    ASSERT_GT(block.GetUsedLength(), 8) << "fixture too small for two level-2 nodes";
  }

  int32_t previous_stop = 0;
  for (int i = 0; i < kWords; ++i) {
    SCOPED_TRACE(i);
    const TextKey word = Key(LongWord(i));
    int32_t start = -1;
    int32_t stop = -1;
    ASSERT_EQ(findex.FindStartStop(word, word, start, stop, 1), kLookupFound);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(start, previous_stop);
    const int32_t end = findex.GetRunEnd(start);
    EXPECT_EQ(Ids(findex, start, end), (std::vector<int32_t>{3, i, i + 1000, 0}));

    // The range of this one word ends where the next word begins, also
    // when that word starts a leaf of the next level-2 node.
    const int expected = i + 1 == kWords ? kLookupNoStop : kLookupFound;
    ASSERT_EQ(findex.FindStartStop(word, word, start, stop, 0), expected);
    EXPECT_EQ(stop, end);
    previous_stop = end;
  }
  EXPECT_EQ(previous_stop, findex.GetDataFileSize());

  // Words between and beyond the stored ones.
  int32_t start = 0;
  int32_t stop = 0;
  EXPECT_EQ(findex.FindStartStop(Key("W0005"), Key("W0005"), start, stop, 1), kLookupNotFound);
  EXPECT_EQ(findex.FindStartStop(Key("ZZZ"), Key("ZZZ"), start, stop, 1), kLookupNotFound);
  EXPECT_EQ(findex.FindStartStop(Key("A"), Key("A"), start, stop, 1), kLookupNotFound);
}

INSTANTIATE_TEST_SUITE_P(SeparatorRules, TreeRuleTest, testing::Values(int16_t{0}, int16_t{1}));

TEST_F(ReaderFixture, PrefixRangeReadsAllRowsOfItsWords) {
  Build("NEWS", {{"CAR", 1}, {"CART", 2}, {"CAT", 3}, {"CATS", 4}, {"DOG", 5}}, 0);
  CGiFIndex findex(folder_.Settings());
  findex.OpenIndex("NEWS");
  int32_t start = 0;
  int32_t stop = 0;
  ASSERT_EQ(findex.FindStartStop(Key("CAT"), Key("CAT\xFE"), start, stop, 0), kLookupFound);
  EXPECT_EQ(Ids(findex, start, stop), (std::vector<int32_t>{2, 3, 2, 4, 0}));
  // A range above every key reads to the end of the data file.
  ASSERT_EQ(findex.FindStartStop(Key("DOG"), Key("ZZZ"), start, stop, 0), kLookupNoStop);
  EXPECT_EQ(stop, findex.GetDataFileSize());
  EXPECT_EQ(Ids(findex, start, stop), (std::vector<int32_t>{2, 5, 0}));
}

TEST_F(ReaderFixture, NumericAndWideFindexesAreLookedUpByTheirKeyType) {
  Build("NUMS", {{"5", 50}, {"7", 70}, {"9", 90}}, 1, kValueInt);
  Build("WIDE", {{"BIRNE", 2}, {"\xC4PFEL", 1}}, 0, kValueWStr);
  CGiFIndex numbers(folder_.Settings());
  numbers.OpenIndex("NUMS");
  CSortEntry from;
  CSortEntry to;
  from.SetKeyInt(6);
  to.SetKeyInt(9);
  int32_t start = 0;
  int32_t stop = 0;
  ASSERT_EQ(numbers.FindStartStop(from, to, start, stop, 0), kLookupNoStop);
  CItems items(numbers.Header().GetItemsDef());
  numbers.ReadItems(items, start, stop);
  ASSERT_EQ(items.Count(), 5);
  EXPECT_EQ(items.GetRow(1)[0], 70);
  EXPECT_EQ(items.GetRow(3)[0], 90);

  CGiFIndex wide(folder_.Settings());
  wide.OpenIndex("WIDE");
  CSortEntry word;
  word.SetKeyStrW(u"\u00C4PFEL");
  ASSERT_EQ(wide.FindStartStop(word, word, start, stop, 1), kLookupFound);
  EXPECT_EQ(Ids(wide, start, wide.GetRunEnd(start)), (std::vector<int32_t>{2, 1, 0}));
}

// A block read again is looked up in its decoded form: words whose first
// bytes agree are told apart by their whole text, bytes above 0x7F sort
// last, integers keep their sign.
TEST_F(ReaderFixture, DecodedBlocksTellWordsApartThatShareTheirFirstBytes) {
  // In key order, by unsigned bytes (8-bit) and by UTF-16 units.
  const std::vector<std::string> words = {"ABCDEFG",    "ABCDEFGH",  "ABCDEFGHA",
                                          "ABCDEFGHB",  "ABCDEFGH\xC4", "ABCDEFG\xC4",
                                          "ABCDEFG\xC4X", "\xC4PFEL"};
  const std::vector<std::string> absent = {"ABCDEF", "ABCDEFGHAA", "ABCDEFGI", "\xC4", "\xFF"};
  for (const int32_t type : {kValueStr, kValueWStr}) {
    SCOPED_TRACE(type);
    std::vector<SortedEntry> entries;
    for (size_t i = 0; i < words.size(); ++i) entries.push_back({words[i], static_cast<int32_t>(i)});
    Build("NEWS", entries, 0, type);
    CGiFIndex findex(folder_.Settings());
    findex.OpenIndex("NEWS");
    const auto set_key = [type](CSortEntry& entry, const std::string& word) {
      if (type == kValueWStr) {
        entry.SetKeyStrW(AnsiToWide(word).c_str());
      } else {
        entry.SetKeyStr(word.c_str());
      }
    };
    // The first pass reads each block, the next ones read the decoded form.
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t i = 0; i < words.size(); ++i) {
        int32_t start = 0;
        int32_t stop = 0;
        CSortEntry word;
        set_key(word, words[i]);
        ASSERT_EQ(findex.FindStartStop(word, word, start, stop, 1), kLookupFound) << i;
        EXPECT_EQ(Ids(findex, start, findex.GetRunEnd(start)),
                  (std::vector<int32_t>{2, static_cast<int32_t>(i), 0}));
      }
      for (const std::string& missing : absent) {
        int32_t start = 0;
        int32_t stop = 0;
        CSortEntry word;
        set_key(word, missing);
        EXPECT_EQ(findex.FindStartStop(word, word, start, stop, 1), kLookupNotFound) << missing;
      }
    }
  }
  Build("NUMS", {{"-2147483648", 1}, {"-7", 2}, {"-1", 3}, {"0", 4}, {"5", 5}}, 0, kValueInt);
  CGiFIndex numbers(folder_.Settings());
  numbers.OpenIndex("NUMS");
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& [number, id] : std::vector<std::pair<int32_t, int32_t>>{
             {INT32_MIN, 1}, {-7, 2}, {-1, 3}, {0, 4}, {5, 5}, {-2, 0}, {6, 0}}) {
      CSortEntry key;
      key.SetKeyInt(number);
      int32_t start = 0;
      int32_t stop = 0;
      const int found = numbers.FindStartStop(key, key, start, stop, 1);
      if (id == 0) {
        EXPECT_EQ(found, kLookupNotFound) << number;
      } else {
        ASSERT_EQ(found, kLookupFound) << number;
        EXPECT_EQ(Ids(numbers, start, numbers.GetRunEnd(start)), (std::vector<int32_t>{2, id, 0}));
      }
    }
  }
}

TEST_F(ReaderFixture, MissingAndDamagedFilesAreErrorsNotEmptyResults) {
  Build("NEWS", LongEntries(60), 1);
  CGiFIndex findex(folder_.Settings());

  // A findex that does not exist: error 5 naming it and its path, and no
  // second error of the file layer beside it.
  try {
    findex.OpenIndex("NOPE");
    FAIL() << "no error";
  } catch (CException& caught) {
    EXPECT_TRUE(caught.ErrorCodeExists(kErrFindexNotExist));
    const std::string text = WideToAnsi(caught.GetErrorString(100));
    EXPECT_NE(text.find("NOPE.sdx"), std::string::npos) << text;
    EXPECT_EQ(WideToAnsi(caught.GetErrorCodes(100)), "5#") << text;
  }

  // A data file cut inside a row.
  std::filesystem::copy_file(folder_.Path("NEWS.fst"), folder_.Path("keep.fst"));
  Truncate("NEWS.fst", 3);
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.OpenIndex("NEWS"); }), kErrIndex);

  // A data file cut by whole rows: the last runs point past its end.
  std::filesystem::copy_file(folder_.Path("keep.fst"), folder_.Path("NEWS.fst"),
                             std::filesystem::copy_options::overwrite_existing);
  Truncate("NEWS.fst", 3 * 8);  // rows of id and position
  findex.OpenIndex("NEWS");
  const TextKey last = Key(LongWord(59));
  int32_t start = 0;
  int32_t stop = 0;
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.FindStartStop(last, last, start, stop, 1); }),
            kErrIndex);
  const TextKey first = Key(LongWord(0));
  ASSERT_EQ(findex.FindStartStop(first, first, start, stop, 1), kLookupFound);
  CItems items(findex.Header().GetItemsDef());
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.ReadItems(items, start, findex.GetDataFileSize() + 8); }),
            kErrIndex);
  // A run whose count row points past the end, read behind rows held:
  // they stay as they were, closing row included.
  findex.ReadItems(items, start, findex.GetRunEnd(start));
  const int32_t held = items.Count();
  const int32_t last_start = findex.GetDataFileSize() - 4 * 8;
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.ReadMoreItems(items, last_start, findex.GetDataFileSize()); }),
            kErrIndex);
  ASSERT_EQ(items.Count(), held);
  EXPECT_EQ(items.GetRow(held - 1)[0], 0);
  findex.CloseFiles();

  // A missing data file.
  std::filesystem::remove(folder_.Path("NEWS.fst"));
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.OpenIndex("NEWS"); }), kErrIndex);
  std::filesystem::rename(folder_.Path("keep.fst"), folder_.Path("NEWS.fst"));

  // A block file cut inside a block, and one cut to its header.
  std::filesystem::copy_file(folder_.Path("NEWS.sdx"), folder_.Path("keep.sdx"));
  Truncate("NEWS.sdx", 100);
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.OpenIndex("NEWS"); }), kErrIndex);
  std::filesystem::resize_file(folder_.Path("NEWS.sdx"), 4096);
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.OpenIndex("NEWS"); }), kErrIndex);

  // A child block number outside the file in the root node.
  std::filesystem::copy_file(folder_.Path("keep.sdx"), folder_.Path("NEWS.sdx"),
                             std::filesystem::copy_options::overwrite_existing);
  {
    std::fstream file(folder_.Path("NEWS.sdx"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 + 4);
    const int32_t bad = 30000;
    file.write(reinterpret_cast<const char*>(&bad), 4);
  }
  findex.OpenIndex("NEWS");
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.FindStartStop(first, first, start, stop, 1); }),
            kErrIndex);
}

// A word's run read on its own ends where its count row says, whether it
// follows the lookup that found it, which saw where the next record
// begins (one read up to there), or not (the count row read first), also
// when the count row and the dictionary disagree; a count outside the data
// file is damage, and a failed read leaves the rows held before as they
// were.
struct RunCase {
  const char* name;
  const char* word;
  int32_t poke_at;  // byte offset in NEWS.fst, -1 for none
  int32_t count;    // the count row written there
  std::vector<int32_t> ids;  // appended to DOG's rows; empty: error 53
};

const RunCase kRunCases[] = {
    {"AsStored", "CAT", -1, 0, {3, 1, 2, 0}},
    {"LastWordEndsTheFile", "EMU", -1, 0, {3, 4, 5, 0}},
    {"CountShorterThanTheDictionary", "CAT", 0, 2, {2, 1, 0}},
    {"CountReachingIntoTheNextRecord", "CAT", 0, 5, {5, 1, 2, 2, 3, 0}},
    {"LastWordCountShorter", "EMU", 20, 2, {2, 4, 0}},
    {"CountPastTheDataFile", "CAT", 0, 9, {}},
    {"LastWordCountPastTheDataFile", "EMU", 20, 4, {}},
    {"CountZero", "CAT", 0, 0, {}},
    {"CountNegative", "CAT", 0, -1, {}},
};

class RunReadTest : public ReaderFixture, public testing::WithParamInterface<RunCase> {};

TEST_P(RunReadTest, ARunEndsWhereItsCountRowSays) {
  const RunCase& c = GetParam();
  // Rows of 4 bytes: CAT at 0 (3 rows), DOG at 12 (2), EMU at 20 (3).
  Build("NEWS", {{"CAT", 1}, {"CAT", 2}, {"DOG", 3}, {"EMU", 4}, {"EMU", 5}}, 0);
  if (c.poke_at >= 0) {
    std::fstream file(folder_.Path("NEWS.fst"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(c.poke_at);
    file.write(reinterpret_cast<const char*>(&c.count), 4);
  }
  CGiFIndex findex(folder_.Settings());
  findex.OpenIndex("NEWS");
  for (const bool after_lookup : {true, false}) {
    SCOPED_TRACE(after_lookup);
    CItems items(findex.Header().GetItemsDef());
    findex.ReadItems(items, 12, 20);
    int32_t start = 0;
    int32_t stop = 0;
    ASSERT_EQ(findex.FindStartStop(Key(c.word), Key(c.word), start, stop, 1), kLookupFound);
    if (!after_lookup) {
      int32_t other = 0;
      ASSERT_EQ(findex.FindStartStop(Key("DOG"), Key("DOG"), other, stop, 1), kLookupFound);
    }
    const int error = ErrorOf(kErrIndex, [&] { findex.ReadRun(items, start); });
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < items.Count(); ++i) ids.push_back(items.GetRow(i)[0]);
    if (c.ids.empty()) {
      EXPECT_EQ(error, kErrIndex);
      EXPECT_EQ(ids, (std::vector<int32_t>{2, 3, 0}));
      continue;
    }
    EXPECT_EQ(error, 0);
    std::vector<int32_t> expected{2, 3};
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(ids, expected);
    // The same rows as the range up to the end the count row gives.
    EXPECT_EQ(Ids(findex, start, findex.GetRunEnd(start)), c.ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RunReadTest, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderFixture, DeletedKeys) {
  Build("NEWS", {{"CAT", 1}}, 0);
  CGiFIndex findex(folder_.Settings());
  findex.OpenIndex("NEWS");
  CGiKeyList keys{{99}, nullptr};
  EXPECT_EQ(findex.ReadDel(keys), 1);
  EXPECT_TRUE(keys.keys.empty());

  const auto write = [&](const std::vector<int32_t>& values) {
    std::ofstream out(folder_.Path("NEWS.del"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * 4));
  };
  write({2, 4, 9});
  EXPECT_EQ(findex.ReadDel(keys), 0);
  EXPECT_EQ(keys.keys, (std::vector<int32_t>{4, 9}));

  write({3, 4, 9});  // a count above what the file holds
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.ReadDel(keys); }), kErrIndex);
  write({});
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { findex.ReadDel(keys); }), kErrIndex);
  std::filesystem::remove(folder_.Path("NEWS.del"));
  std::filesystem::create_directory(folder_.Path("NEWS.del"));  // exists, cannot be read
  EXPECT_NE(ErrorOf(kErrIndex, [&] { findex.ReadDel(keys); }), 0);
}

TEST_F(ReaderFixture, AWriterHoldingEveryReaderCountLocksTheReaderOut) {
  Build("NEWS", {{"CAT", 1}}, 0);
  CLockManager writer;
  writer.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
  writer.LockAll();
  CGiFIndex findex(folder_.Settings());
  EXPECT_EQ(ErrorOf(kErrLockTimeout, [&] { findex.OpenIndex("news"); }), kErrLockTimeout);
  writer.ReleaseAll();
  findex.OpenIndex("news");
  EXPECT_TRUE(findex.IsOpen());
}

// A reader parked between searches is used again only while the names
// lead to the files it holds; the tree nodes it kept go with them.
TEST_F(ReaderFixture, AParkedReaderServesOnlyTheFilesThatAreStillCurrent) {
  // Files changed just now are never kept: these are made old enough.
  CGiFIndexCache cache(folder_.Settings());
  const auto ids_of = [&](const std::string& word) { return IdsOf(cache, word); };
  Build("NEWS", {{"CAT", 1}}, 0);
  AgeNews(false);
  EXPECT_EQ(ids_of("CAT"), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(ids_of("CAT"), (std::vector<int32_t>{2, 1, 0}));

  // A parked reader holds no reader count: a writer gets all of them, and
  // the next open waits for the writer like any reader.
  {
    CLockManager writer;
    writer.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
    writer.LockAll();
    EXPECT_EQ(ErrorOf(kErrLockTimeout, [&] { cache.Open("NEWS"); }), kErrLockTimeout);
  }

  // A rebuild renames new files over the held ones.
  EXPECT_EQ(ids_of("CAT"), (std::vector<int32_t>{2, 1, 0}));
  Build("NEWS", {{"CAT", 7}, {"DOG", 8}}, 0);
  AgeNews(false);
  EXPECT_EQ(ids_of("DOG"), (std::vector<int32_t>{2, 8, 0}));
  EXPECT_EQ(ids_of("CAT"), (std::vector<int32_t>{2, 7, 0}));

  // A change in place keeps the inode and the size, not the time: the root
  // node kept from before is not used.
  {
    std::fstream file(folder_.Path("NEWS.sdx"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 + 4);
    const int32_t bad = 30000;
    file.write(reinterpret_cast<const char*>(&bad), 4);
  }
  EXPECT_EQ(ErrorOf(kErrIndex, [&] { ids_of("CAT"); }), kErrIndex);
}

// Within one statement the terms of a findex share its reader, which holds
// its reader count until the statement ends; the next statement sees a
// rebuild published in between.
TEST_F(ReaderFixture, AStatementSharesItsReadersAndTheNextOneSeesARebuild) {
  CGiFIndexCache cache(folder_.Settings());
  const auto ids_of = [&](const std::string& word, const CGiFIndex** reader = nullptr) {
    return IdsOf(cache, word, reader);
  };
  const auto writer_gets_all = [] {
    CLockManager writer;
    writer.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
    return ErrorOf(kErrLockTimeout, [&] { writer.LockAll(); }) == 0;
  };
  Build("NEWS", {{"CAT", 1}, {"DOG", 2}}, 0);
  AgeNews(false);
  {
    const CGiFIndexCache::Statement statement(cache);
    const CGiFIndex* first = nullptr;
    const CGiFIndex* second = nullptr;
    EXPECT_EQ(ids_of("CAT", &first), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(ids_of("DOG", &second), (std::vector<int32_t>{2, 2, 0}));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->IsOpen());
    EXPECT_FALSE(writer_gets_all());
    // A lease ended by a failure closes the shared reader; the next term
    // opens it afresh.
    { CGiFIndexCache::Lease failed = cache.Open("NEWS"); }
    EXPECT_EQ(ids_of("CAT"), (std::vector<int32_t>{2, 1, 0}));
  }
  EXPECT_TRUE(writer_gets_all());

  Build("NEWS", {{"CAT", 7}}, 0);
  AgeNews(false);
  const CGiFIndexCache::Statement statement(cache);
  EXPECT_EQ(ids_of("CAT"), (std::vector<int32_t>{2, 7, 0}));
  EXPECT_EQ(ids_of("DOG"), (std::vector<int32_t>{}));
}

// A short run read again and again is served from memory, behind the rows
// held as a read of the file would be, and only while the reader keeps the
// files it came from.
TEST_F(ReaderFixture, AKeptRunGoesWithTheFilesItWasReadFrom) {
  CGiFIndexCache cache(folder_.Settings());
  // DOG's rows, then CAT's run as ReadRun appends it, in one statement.
  const auto dog_then_cat = [&] {
    const change_watch::Scope checks;
    CGiFIndexCache::Lease findex = cache.Open("NEWS");
    CItems items(findex->Header().GetItemsDef());
    int32_t start = 0;
    int32_t stop = 0;
    EXPECT_EQ(findex->FindStartStop(Key("DOG"), Key("DOG"), start, stop, 1), kLookupFound);
    findex->ReadItems(items, start, findex->GetRunEnd(start));
    EXPECT_EQ(findex->FindStartStop(Key("CAT"), Key("CAT"), start, stop, 1), kLookupFound);
    EXPECT_EQ(findex->ReadRun(items, start), 12);
    findex.Done();
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < items.Count(); ++i) ids.push_back(items.GetRow(i)[0]);
    return ids;
  };
  Build("NEWS", {{"CAT", 1}, {"CAT", 2}, {"DOG", 3}}, 0);
  AgeNews(false);
  for (int statement = 0; statement < 4; ++statement) {
    EXPECT_EQ(dog_then_cat(), (std::vector<int32_t>{2, 3, 3, 1, 2, 0})) << statement;
  }
  // A rebuild with the runs where they were.
  Build("NEWS", {{"CAT", 5}, {"CAT", 6}, {"DOG", 3}}, 0);
  AgeNews(false);
  EXPECT_EQ(dog_then_cat(), (std::vector<int32_t>{2, 3, 3, 5, 6, 0}));
  // A change in place, the same size and inode.
  {
    std::fstream file(folder_.Path("NEWS.fst"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4);
    const int32_t other = 9;
    file.write(reinterpret_cast<const char*>(&other), 4);
  }
  EXPECT_EQ(dog_then_cat(), (std::vector<int32_t>{2, 3, 3, 9, 6, 0}));
}

// Names looked up in a folder that has not changed are not looked up again;
// any change of the folder makes every name count afresh.
TEST_F(ReaderFixture, MissingCompanionsAndDeletedKeyFilesAreSeenOnceTheyAppear) {
  Build("NEWS", {{"CAT", 1}, {"DOG", 2}}, 0);
  AgeNews(true);
  CGiFIndexCache cache(folder_.Settings());
  const auto deleted = [&] {
    const change_watch::Scope checks;
    CGiFIndexCache::Lease findex = cache.Open("NEWS");
    CGiKeyList keys;
    findex->ReadDel(keys);
    findex.Done();
    return keys.keys;
  };
  const auto present = [&](const char* name) {
    const change_watch::Scope checks;
    CGiFIndexCache::Lease findex = cache.OpenIfPresent(name);
    const bool found = static_cast<bool>(findex);
    if (findex) findex.Done();
    return found;
  };
  EXPECT_FALSE(present("NEWS_ADD_1"));
  EXPECT_FALSE(present("NEWS_ADD_1"));
  EXPECT_EQ(deleted(), std::vector<int32_t>{});
  EXPECT_EQ(deleted(), std::vector<int32_t>{});

  Build("NEWS_ADD_1", {{"EMU", 3}}, 0);
  CGiFIndexCache::Lease companion = cache.OpenIfPresent("NEWS_ADD_1");
  ASSERT_TRUE(companion);
  EXPECT_EQ(companion->Header().IndexName, "NEWS_ADD_1");
  companion.Done();

  // A deleted-key file whose name differs in case only.
  {
    const std::vector<int32_t> values{1, 2};
    std::ofstream out(folder_.Path("news.DEL"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), 8);
  }
  EXPECT_EQ(deleted(), std::vector<int32_t>{2});
}

// A publish cut off while a reader is parked in a quiet folder (the new
// tree renamed over the old one, the old data file still in place) is put
// right by the next open, which does not take the parked reader as it is.
TEST_F(ReaderFixture, APublishCutOffWhileParkedIsRecoveredByTheNextOpen) {
  Build("NEWS", {{"CAT", 1}}, 0);
  Build("OTHER", {{"DOG", 2}, {"EMU", 3}}, 0);
  const std::string old_sdx = FindexFolder::Read(folder_.Path("NEWS.sdx"));
  AgeNews(true);
  CGiFIndexCache cache(folder_.Settings());
  EXPECT_EQ(IdsOf(cache, "CAT"), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(IdsOf(cache, "CAT"), (std::vector<int32_t>{2, 1, 0}));
  pair_replace::Begin(folder_.Path("NEWS.sdx"), folder_.Path("NEWS.fst"));
  ASSERT_EQ(std::rename(folder_.Path("OTHER.sdx").c_str(), folder_.Path("NEWS.sdx").c_str()), 0);
  ASSERT_TRUE(pair_replace::Pending(folder_.Path("NEWS.sdx")));
  EXPECT_EQ(IdsOf(cache, "CAT"), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(IdsOf(cache, "DOG"), (std::vector<int32_t>{}));
  EXPECT_FALSE(pair_replace::Pending(folder_.Path("NEWS.sdx")));
  EXPECT_TRUE(FindexFolder::Read(folder_.Path("NEWS.sdx")) == old_sdx);
}

// A companion probe that takes the folder as a reader of the same search
// saw it: the folder is the reader's, as it was when the reader opened.
TEST_F(ReaderFixture, ACompanionProbeTrustsTheFolderItsSiblingSaw) {
  Build("NEWS", {{"CAT", 1}}, 0);
  AgeNews(true);
  CGiFIndexCache cache(folder_.Settings());
  const auto probe_after_open = [&] {
    const change_watch::Scope checks;
    CGiFIndexCache::Lease findex = cache.Open("NEWS");
    const CGiFIndex* sibling = &*findex;
    findex.Done();
    CGiFIndexCache::Lease companion = cache.OpenIfPresent("NEWS_ADD_1", sibling);
    const bool present = static_cast<bool>(companion);
    if (companion) companion.Done();
    return present;
  };
  EXPECT_FALSE(probe_after_open());
  EXPECT_FALSE(probe_after_open());
  Build("NEWS_ADD_1", {{"EMU", 3}}, 0);
  EXPECT_TRUE(probe_after_open());
}

// A publish holds every reader count while its journal stands, and may
// hold them past a reader's first wait on a busy machine: the reader waits
// for it, and once it ended finds no journal, whatever its statement's
// checks saw before the wait (a companion probe renews none of them).
TEST_F(ReaderFixture, AReaderWaitsOutALivePublishAndNeverCallsItDamaged) {
  Build("NEWS", {{"CAT", 1}}, 0);
  Build("NEWS_ADD_1", {{"EMU", 3}}, 0);
  const struct {
    const char* findex;
    bool probe;
  } cases[] = {{"NEWS", false}, {"NEWS_ADD_1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.findex);
    const std::string journal = folder_.Path(std::string(c.findex) + ".pub");
    CLockManager publisher;
    publisher.SetLockName("PUBLIC", c.findex, kFindexFileLock, 0);
    publisher.LockAll();
    std::ofstream(journal) << "NVXSET 1\n";
    const change_watch::Scope checks;
    CGiFIndex findex(folder_.Settings());
    // Seen by the statement before the count is awaited.
    ASSERT_TRUE(findex_set::Present(folder_.Indexes(), c.findex));
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::filesystem::remove(journal);
      publisher.ReleaseAll();
    });
    int error = 0;
    bool opened = false;
    error = ErrorOf(0, [&] {
      opened = c.probe ? findex.OpenIfPresent(c.findex) : findex.OpenIndex(c.findex) == 0;
    });
    ends.join();
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(opened);
  }
}

// Readers of a findex and its companion, each search a statement of its
// own, while a writer publishes the pair as one set again and again: no
// read fails, and none finds the set damaged.
TEST_F(ReaderFixture, ReadersNeverErrWhileSetsArePublishedOverThem) {
  Build("NEWS", {{"CAT", 1}}, 0);
  Build("NEWS_ADD_1", {{"EMU", 3}}, 0);
  const std::vector<std::string> files = {"NEWS.sdx", "NEWS.fst", "NEWS_ADD_1.sdx",
                                          "NEWS_ADD_1.fst"};
  std::atomic<bool> stop{false};
  std::atomic<int> publishes{0};
  std::thread writer([&] {
    while (!stop) {
      std::vector<findex_set::CMove> moves;
      for (const std::string& file : files) {
        const std::string temp = folder_.Path("new-" + file);
        std::filesystem::copy_file(folder_.Path(file), temp,
                                   std::filesystem::copy_options::overwrite_existing);
        SyncFile(temp);
        moves.push_back({temp, file});
      }
      CLockManager news;
      news.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
      news.LockAll();
      CLockManager companion;
      companion.SetLockName("PUBLIC", "NEWS_ADD_1", kFindexFileLock, 0);
      companion.LockAll();
      findex_set::Publish(folder_.Indexes(), "NEWS", moves,
                          *nvx_test::PublishingNow(
                              publish_lock::FindexItem("PUBLIC", "NEWS")));
      ++publishes;
    }
  });
  constexpr int kReaderThreads = 4;
  std::vector<std::string> failures[kReaderThreads];
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaderThreads; ++r) {
    readers.emplace_back([&, r] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        try {
          const change_watch::Scope checks;
          CGiFIndex findex(folder_.Settings());
          findex.OpenIndex("NEWS");
          CGiFIndex companion(folder_.Settings());
          if (!companion.OpenIfPresent("NEWS_ADD_1")) failures[r].push_back("no companion");
        } catch (CException& caught) {
          failures[r].push_back(WideToUtf8(caught.GetErrorString(300)));
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_GT(publishes.load(), 0);
  for (const std::vector<std::string>& seen : failures) {
    EXPECT_TRUE(seen.empty()) << seen.size() << " failed reads, the first: " << seen.front();
  }
}

TEST_F(ReaderFixture, WordListingFiltersAndNumbers) {
  Build("NEWS", {{"APPLE", 1}, {"CAR", 2}, {"CART", 3}, {"CAT", 4}, {"DOG", 5}}, 0);
  struct Case {
    std::u16string filter;
    int32_t first;
    int32_t count;
    std::vector<std::u16string> words;
    int32_t total;
  };
  const std::vector<Case> cases = {
      {u"*", 0, 100, {u"APPLE", u"CAR", u"CART", u"CAT", u"DOG"}, 5},
      {u"*", 0, 2, {u"APPLE", u"CAR"}, 5},
      {u"*", 2, 1, {u"CAR", u"CART"}, 5},
      {u"CA*", 0, 100, {u"CAR", u"CART", u"CAT"}, 3},
      {u"CA?", 0, 100, {u"CAR", u"CAT"}, 2},
      {u"*T", 0, 100, {u"CART", u"CAT"}, 2},
      {u"?A*", 0, 100, {u"CAR", u"CART", u"CAT"}, 3},
      {u"E*", 0, 100, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.filter) + " " + std::to_string(c.first));
    CGiFIndex findex(folder_.Settings());
    findex.OpenIndex("NEWS");
    std::vector<std::u16string> words;
    int32_t total = 0;
    findex.GetFindexWords(c.filter, c.first, c.count, words, total);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(total, c.total);
  }
}

}  // namespace
