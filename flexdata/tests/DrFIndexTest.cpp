#include "flexdata/DrFIndex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/sharing/ReplicaLag.h"
#include "core/storage/FindexWriter.h"
#include "core/storage/FreeItem.h"
#include "core/sharing/LockManager.h"
#include "core/STDFUN.h"
#include "core/data/VadudDatabase.h"
#include "core/tests/support/BlockFiles.h"
#include "core/wire/tests/support/FakeServer.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "flexdata/DrChunker.h"
#include "flexdata/tests/support/FlexFolder.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "search/GiFIndex.h"

using nvx_test::CatchThrown;
using nvx_test::FlexFolder;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Entry = nvx_test::SortedEntry;
using Rows = std::vector<std::vector<int32_t>>;

class DrFIndexTest : public testing::Test {
 protected:
  static CIndexHeader NewHeader(const std::string& name, int16_t weight = 0, int16_t phrases = 0,
                                int32_t type = kValueStr, int32_t chunk = 0) {
    CIndexHeader header;
    header.IndexName = name;
    header.TableName = "NEWS";
    header.IndexType = type;
    header.SupportWeight = weight;
    header.SupportPhrases = phrases;
    header.Extra1 = chunk;
    header.Extra2 = 1;
    return header;
  }

  void Build(CIndexHeader& header, const std::vector<Entry>& entries) {
    CMFile sorted;
    sorted.GetFile(folder_.WriteSorted(header, entries), kMFileReadOnly, kMFileDeleteOnClose);
    CDrFIndex part(&folder_.Settings());
    part.BuildRowFindex(header, sorted);
  }

  // The rows of a word as the search server reads them, count row first.
  Rows RowsOf(const std::string& part, const std::string& word) {
    CGiFIndex findex(folder_.Settings());
    findex.OpenIndex(part.c_str());
    CSortEntry key;
    key.SetKeyStr(word.c_str());
    int32_t start = 0;
    int32_t stop = 0;
    Rows rows;
    if (findex.FindStartStop(key, key, start, stop, 1) == kLookupFound) {
      CItems items(findex.Header().GetItemsDef());
      findex.ReadItems(items, start, findex.GetRunEnd(start));
      for (int32_t index = 0; index + 1 < items.Count(); ++index) {
        const int32_t* row = items.GetRow(index);
        rows.emplace_back(row, row + items.ItemCount());
      }
    }
    return rows;
  }

  FlexFolder folder_;
};

TEST_F(DrFIndexTest, EmptyInputGivesAPartWithoutWords) {
  CIndexHeader header = NewHeader("NEWS");
  Build(header, {});
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
  EXPECT_EQ(std::filesystem::file_size(folder_.Path("NEWS.fst")), 0u);
  CDrFIndex part(&folder_.Settings());
  part.OpenIndex("NEWS", kDrFindexReadOnly);
  EXPECT_EQ(part.Header().Count, 0);
  EXPECT_EQ(part.Header().DistinctWords, 0);
  EXPECT_EQ(part.Header().BlockNum, 5);  // header, root, two nodes, an empty leaf
  EXPECT_EQ(part.Header().FindexDataType, 2);
  EXPECT_EQ(part.Header().KeyName, "Repository_ID");
  part.CloseFiles();
  EXPECT_TRUE(RowsOf("NEWS", "CAR").empty());
}

struct RowCase {
  const char* name;
  int16_t weight;
  int16_t phrases;
  std::vector<Entry> entries;
  Rows rows;  // of CAR, count row first
  int32_t count;
};

const RowCase kRowCases[] = {
    {"WeightsSummedWithoutPhrases", 1, 0, {{"CAR", 17, 1, 1}, {"CAR", 17, 1, 2}},
     {{2, 0}, {17, 2}}, 2},
    {"RowPerOccurrenceWithPhrases", 1, 1, {{"CAR", 17, 1, 1}, {"CAR", 17, 1, 2}},
     {{3, 0, 0}, {17, 1, 1}, {17, 1, 2}}, 2},
    {"OneRowPerKey", 0, 0, {{"CAR", 17}, {"CAR", 18}, {"CAR", 18}, {"DOG", 18}},
     {{3}, {17}, {18}}, 4},
};

class RowTest : public DrFIndexTest, public testing::WithParamInterface<RowCase> {};

TEST_P(RowTest, ReadBackByTheSearchServer) {
  const RowCase& c = GetParam();
  CIndexHeader header = NewHeader("NEWS", c.weight, c.phrases);
  Build(header, c.entries);
  EXPECT_EQ(RowsOf("NEWS", "CAR"), c.rows);
  EXPECT_EQ(header.Count, c.count);
}

INSTANTIATE_TEST_SUITE_P(Rows, RowTest, testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A wide piece of 199-character words fills the root: error 29; the part
// being updated stays, and once the failed piece is dropped (as a close
// drops it) no temporary file is left.
TEST_F(DrFIndexTest, FullRootFailsWith29) {
  CIndexHeader old_header = NewHeader("NEWS");
  Build(old_header, {{"OLD", 1}});
  std::vector<Entry> words;
  for (int index = 0; index < 14000; ++index) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "W%06d", index);
    words.push_back({std::string(prefix) + std::string(192, 'X'), index + 1});
  }
  CIndexHeader header = NewHeader("TMP", 0, 0, kValueWStr);
  const auto thrown = CatchThrown([&] { Build(header, words); });
  EXPECT_EQ(thrown.number, kErrFindexTooLarge);
  EXPECT_EQ(thrown.text,
            "Fatal error, findex too large to fit in block size (Module:DrFIndex, "
            "Method:BuildRowFindex)\r\nThe root block of its word tree has no room for another "
            "entry (its words are long). Split it into several findexes that each take a part of "
            "the rows (for example each on a SELECT whose WHERE picks its part), or index shorter "
            "words (Module:DrFIndex,"
            "Method:BuildRowFindex)\r\n");
  CDrFIndex(&folder_.Settings()).DropSingleIndex("TMP", nullptr, nullptr, 0);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));
  EXPECT_THAT(RowsOf("NEWS", "OLD"), ElementsAre(ElementsAre(2), ElementsAre(1)));
}

// An update's piece, built under a temporary name and published, replaces
// the part; its words come back out of it in the sorted word file's form,
// 8-bit or UTF-16.
class FastIndexTest : public DrFIndexTest, public testing::WithParamInterface<int32_t> {};

TEST_P(FastIndexTest, UpdateBuildReplacesThePartAndItsWordsComeBack) {
  CIndexHeader old_header = NewHeader("NEWS", 1, 1, GetParam());
  Build(old_header, {{"OLD", 1}});
  const std::vector<Entry> entries = {{"BAT", 4, 1, 7}, {"CAR", 17, 2, 1}, {"CAR", 17, 1, 5}};
  CIndexHeader header = NewHeader("TMP", 1, 1, GetParam());
  Build(header, entries);
  CDrFIndex(&folder_.Settings()).RenameUpdate("NEWS", "TMP", "NEWS", 0);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.fst", "NEWS.sdx"));

  CDrFIndex part(&folder_.Settings());
  part.OpenIndex("NEWS", kDrFindexReadOnly);
  EXPECT_EQ(part.Header().DistinctWords, 2);
  CMFile words;
  words.GetFile(folder_.Work("words.dat"), kMFileCreate);
  part.WriteFastIndex(words);
  words.CloseFile();
  part.CloseFiles();
  const std::string written = nvx_test::InstallFolder::ReadFile(folder_.Work("words.dat"));
  EXPECT_EQ(written, nvx_test::InstallFolder::ReadFile(folder_.WriteSorted(header, entries)));
}

INSTANTIATE_TEST_SUITE_P(Widths, FastIndexTest, testing::Values(kValueStr, kValueWStr),
                         [](const auto& info) { return info.param == kValueStr ? "Narrow" : "Wide"; });

// The database side: a table of the index's rows, tagged by chunk.
class DrFIndexDatabaseTest : public DrFIndexTest {
 protected:
  void SetUp() override {
    db_ = nvx_test::FreshSqliteDatabase();
    CSTDFUN::SetDBConnectionString(folder_.Settings(), db_.connection_string.c_str(), "test");
    nvx_test::RunSql(db_,
                     "CREATE TABLE NEWS (Repository_ID INTEGER, repository_chunk_id INTEGER)");
  }

  // A part named name holding word, on chunk `chunk` with one row there.
  void Part(const std::string& name, int32_t chunk, const std::string& word) {
    {
      CDrChunker chunker("NEWS", &folder_.Settings());
      ASSERT_EQ(chunker.GetChunk(1), chunk);
    }
    CIndexHeader header = NewHeader(name, 0, 0, kValueStr, chunk);
    Build(header, {{word, chunk * kChunkKeys + 1}});
    nvx_test::RunSql(db_, "INSERT INTO NEWS VALUES (" + std::to_string(chunk * kChunkKeys + 1) +
                              ", " + std::to_string(chunk) + ")");
  }

  long Rows(int32_t chunk) {
    return nvx_test::CountRows(db_, "NEWS WHERE repository_chunk_id = " + std::to_string(chunk));
  }
  std::vector<CChunkRange> FreeChunks() {
    CDrChunker chunker("NEWS", &folder_.Settings());
    return chunker.FreeRanges();
  }

  // The sets (request 111) that step sends to a replica's sync server on
  // loopback; besides them only the chunk file goes, on its own (114).
  std::vector<CFakeRequest> SetsReplicatedBy(const std::function<void(CDrFIndex&)>& step) {
    CFakeServer server(10, [](const CFakeRequest&) { return ReplyBytes(0); }, 500);
    RegistryWrite(kSettingSyncEnabled, "1");
    RegistryWrite(kSettingSyncServer, "127.0.0.1");
    RegistryWrite(kSettingSyncPort, std::to_string(server.Port()));
    CDrFIndex part(&folder_.Settings());
    step(part);
    // Sent once the step's locks are given back.
    replica_lag::Replicate();
    server.Join();
    std::vector<CFakeRequest> sets;
    for (const CFakeRequest& request : server.Requests()) {
      EXPECT_THAT(request.number, testing::AnyOf(kRequestSyncReplaceSet, kRequestSyncCopyFile));
      if (request.number == kRequestSyncReplaceSet) sets.push_back(request);
    }
    return sets;
  }

  nvx_test::TestDatabase db_;
};

TEST_F(DrFIndexDatabaseTest, RenameReplacesPartAndCompanionsThenDropsTheOld) {
  Part("NEWS", 0, "OLD");
  Part("NEWS_ADD_1", 1, "OLD");
  Part("NEWS_ADD_2", 2, "OLD");
  Part("NEWS_ADD_3", 3, "OLD");
  Part("TMP", 4, "NEW");
  Part("TMP_ADD_1", 5, "NEW");
  Part("TMP_ADD_2", 6, "NEW");
  folder_.WriteInts("NEWS.del", {1, 1});

  CDrFIndex part(&folder_.Settings());
  part.RenameIndex("NEWS", "TMP", "NEWS");
  EXPECT_THAT(folder_.Files(),
              ElementsAre("NEWS.chk", "NEWS.fst", "NEWS.sdx", "NEWS_ADD_1.fst", "NEWS_ADD_1.sdx",
                          "NEWS_ADD_2.fst", "NEWS_ADD_2.sdx"));
  for (const char* name : {"NEWS", "NEWS_ADD_1", "NEWS_ADD_2"}) {
    EXPECT_EQ(RowsOf(name, "NEW").size(), 2u) << name;
  }
  for (int32_t chunk = 0; chunk <= 6; ++chunk) EXPECT_EQ(Rows(chunk), chunk < 4 ? 0 : 1) << chunk;
  EXPECT_THAT(FreeChunks(), ElementsAre(CChunkRange{4, 0}));
}

// Sent file by file, a closed part left a replica with new files of it
// beside old ones until the last arrived: the part, its companions and the
// files it loses go in one request.
TEST_F(DrFIndexDatabaseTest, RenameIsReplicatedAsOneSet) {
  Part("NEWS", 0, "OLD");
  Part("NEWS_ADD_1", 1, "OLD");
  Part("TMP", 2, "NEW");
  const std::vector<CFakeRequest> sets =
      SetsReplicatedBy([](CDrFIndex& part) { part.RenameIndex("NEWS", "TMP", "NEWS"); });
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_THAT(sets[0].texts, ElementsAre("NEWS"));
}

// A rename that cannot take its locks fails and reports; the old part, its
// rows and the new files stay.
TEST_F(DrFIndexDatabaseTest, FailedRenameKeepsTheOldPartAndReports) {
  Part("NEWS", 0, "OLD");
  Part("TMP", 1, "NEW");
  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
  reader.LockReader();
  CDrFIndex part(&folder_.Settings());
  const auto thrown = CatchThrown([&] { part.RenameIndex("NEWS", "TMP", "NEWS"); });
  EXPECT_THAT(thrown.text, HasSubstr("Time out while waiting for write access to index"));
  reader.ReleaseReaders();
  EXPECT_EQ(RowsOf("NEWS", "OLD").size(), 2u);
  EXPECT_EQ(Rows(0), 1);
  EXPECT_THAT(folder_.Files(),
              ElementsAre("NEWS.chk", "NEWS.fst", "NEWS.sdx", "TMP.fst", "TMP.sdx"));
}

// The files that this process's descriptors name, one entry a descriptor.
std::multiset<std::string> OpenFileDescriptions() {
  std::multiset<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), failed);
    if (!failed) files.insert(target.string());
  }
  return files;
}

std::set<std::string> OpenFiles() {
  const std::multiset<std::string> files = OpenFileDescriptions();
  return {files.begin(), files.end()};
}

// A close shuts the part's readers out only while it renames: waiting for
// a companion's writer lock (another writer's), it holds none of the
// part's reader counts, and a reader's count waits for nothing.
TEST_F(DrFIndexDatabaseTest, ReadersWaitForTheRenamesAlone) {
  Part("NEWS", 0, "OLD");
  Part("NEWS_ADD_1", 1, "OLD");
  Part("TMP", 2, "NEW");
  Part("TMP_ADD_1", 3, "NEW");
  const std::set<std::string> files_before = OpenFiles();
  CLockManager other_writer;
  other_writer.SetLockName("PUBLIC", "NEWS_ADD_1", kFindexFileLock, 0);
  other_writer.LockWriter();
  // The companion's lock file: the one lock file that taking its lock opened.
  std::set<std::string> companion_lock;
  const std::multiset<std::string> opened = OpenFileDescriptions();
  std::set_difference(opened.begin(), opened.end(), files_before.begin(), files_before.end(),
                      std::inserter(companion_lock, companion_lock.end()));
  std::erase_if(companion_lock, [](const std::string& file) { return !file.ends_with(".lock"); });
  ASSERT_EQ(companion_lock.size(), 1u) << testing::PrintToString(companion_lock);
  nvx_test::Thrown closed;
  std::atomic<bool> ended{false};
  std::thread close([&] {
    closed = CatchThrown(
        [&] { CDrFIndex(&folder_.Settings()).RenameIndex("NEWS", "TMP", "NEWS"); });
    ended = true;
  });
  // The close reaches the companion's writer lock, and waits there: it has
  // opened the companion's lock file beside the other writer.
  while (!ended && OpenFileDescriptions().count(*companion_lock.begin()) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(ended) << closed.text;
  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
  EXPECT_EQ(CatchThrown([&] { reader.LockReader(); }).text, "");
  reader.ReleaseReaders();
  other_writer.ReleaseWriter();
  close.join();
  EXPECT_EQ(closed.text, "");
  EXPECT_EQ(RowsOf("NEWS", "NEW").size(), 2u);
  EXPECT_EQ(RowsOf("NEWS_ADD_1", "NEW").size(), 2u);
}

// Locks that the session holds already are not taken again.
TEST_F(DrFIndexDatabaseTest, SessionLocksAreNotTakenTwice) {
  Part("NEWS", 0, "OLD");
  Part("TMP", 1, "NEW");
  CLockManager session;
  session.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
  session.LockAll();
  CDrFIndex part(&folder_.Settings());
  part.SetSessionLocks({&session});
  part.RenameIndex("NEWS", "TMP", "NEWS");
  session.ReleaseAll();
  EXPECT_EQ(RowsOf("NEWS", "NEW").size(), 2u);
  EXPECT_EQ(Rows(0), 0);
}

// A companion behind the first gap stays; a failed DELETE stops the drop
// before any file goes.
TEST_F(DrFIndexDatabaseTest, DropStopsAtTheFirstGap) {
  Part("NEWS", 0, "OLD");
  Part("NEWS_ADD_1", 1, "OLD");
  Part("NEWS_ADD_2", 2, "OLD");
  Part("NEWS_ADD_4", 3, "OLD");
  folder_.WriteInts("NEWS.del", {1, 1});
  const std::vector<std::string> before = folder_.Files();

  CVadudDatabase database(&folder_.Settings());
  database.Connect();
  CDrFIndex part(&folder_.Settings());
  EXPECT_NE(CatchThrown([&] { part.DropIndex("NEWS", "MISSING", &database, 1); }).number, -1);
  EXPECT_EQ(folder_.Files(), before);
  EXPECT_THAT(CatchThrown([&] { part.DropIndex("NEWS", "NEWS;DROP", &database, 1); }).text,
              HasSubstr("Invalid table name"));

  part.DropIndex("NEWS", "NEWS", &database, 1);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.chk", "NEWS_ADD_4.fst", "NEWS_ADD_4.sdx"));
  for (int32_t chunk = 0; chunk <= 3; ++chunk) EXPECT_EQ(Rows(chunk), chunk < 3 ? 0 : 1) << chunk;
  EXPECT_THAT(FreeChunks(), ElementsAre(CChunkRange{3, 0}));
}

// Dropped file by file, a part left a replica with a tree beside no data
// file, or companions beside no part, until the last request came: the
// part, its companions and its .del go in one request.
TEST_F(DrFIndexDatabaseTest, DropIsReplicatedAsOneSet) {
  Part("NEWS", 0, "OLD");
  Part("NEWS_ADD_1", 1, "OLD");
  folder_.WriteInts("NEWS.del", {1, 1});
  CVadudDatabase database(&folder_.Settings());
  database.Connect();
  const std::vector<CFakeRequest> sets = SetsReplicatedBy(
      [&](CDrFIndex& part) { part.DropIndex("NEWS", "NEWS", &database, 1); });
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_THAT(sets[0].texts, ElementsAre("NEWS"));
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.chk"));
}

}  // namespace
