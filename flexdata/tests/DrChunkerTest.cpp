/*
 * Tests the chunk allocator of a flex-data index. GetChunk hands out chunk numbers from a list of
 * free ranges or from a next index, DeleteChunk returns ranges to that list, and both write their
 * state to the index's chunk file before they return. A table of cases seeds the file through
 * FileForm, runs one call, then compares the call's result, the file, and the chunker's in-memory
 * NextChunk and FreeRanges. Further tests cover damaged or unreadable chunk files, which the
 * constructor refuses while naming the file and leaving it as found. They also cover two chunkers
 * used one after the other on one index, and sending the chunk file to a replica once its lock is
 * released.
 */
#include "flexdata/DrChunker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/sharing/ReplicaLag.h"
#include "core/STDFUN.h"
#include "core/tests/support/BlockFiles.h"
#include "core/wire/tests/support/FakeServer.h"
#include "flexdata/tests/support/FlexFolder.h"
#include "platform/Registry.h"

using nvx_test::CatchThrown;
using nvx_test::FlexFolder;
using testing::ElementsAre;
using testing::HasSubstr;

// Lets gtest print a CChunkRange in failure messages in the order the chunk file uses: a range of
// size 2 starting at 10 prints as "(2, 10)".
std::ostream& operator<<(std::ostream& out, const CChunkRange& range) {
  return out << "(" << range.size << ", " << range.start << ")";
}

namespace {

using Ranges = std::vector<CChunkRange>;

// The file form: next index, count, then (size, start) per range.
std::vector<int32_t> FileForm(int32_t next, const Ranges& ranges) {
  // Example: FileForm(12, {{2, 10}}) gives {12, 1, 2, 10}, and an empty list gives just {next, 0}.
  std::vector<int32_t> values{next, static_cast<int32_t>(ranges.size())};
  for (const CChunkRange& range : ranges) {
    values.push_back(range.size);
    values.push_back(range.start);
  }
  return values;
}

class DrChunkerTest : public testing::Test {
 protected:
  // Overwrites the chunk file, so each case starts from a known state rather than one a previous
  // chunker left.
  void Store(int32_t next, const Ranges& ranges) { folder_.WriteInts("NEWS.chk", FileForm(next, ranges)); }

  FlexFolder folder_;
};

struct ChunkCase {
  const char* name;
  bool file;  // false: no chunk file
  int32_t next;
  Ranges before;
  int32_t size;  // GetChunk(size) when delete_start < 0, else DeleteChunk(size, delete_start)
  int32_t delete_start;
  int32_t first;  // GetChunk's result
  // The next index the chunker must report and write after the call; refused cases keep the value
  // they started with.
  int32_t next_after;
  Ranges after;
  const char* error;  // expected text; null for none
};

// Worked cases: ExactRangeIsTaken hands out 10 and empties the list. LargerRangeShrinks takes
// chunk 10 from (2, 10) and leaves (1, 11). TooSmallRangeIsPassed skips (1, 10), takes 12 and 13
// from the next index and moves it to 14. Freeing one chunk at 12 or at 9 grows (2, 10) to (3, 10)
// or (3, 9). In GapClosedJoinsOneSide the freed chunk joins only the range before it. Freeing 29
// and 30 with next index 30 covers a chunk never handed out.
const ChunkCase kChunkCases[] = {
    {"NoFileFirstChunkIsZero", false, 0, {}, 1, -1, 0, 1, {}, nullptr},
    {"NextIndexAdvances", true, 5, {}, 2, -1, 5, 7, {}, nullptr},
    {"ExactRangeIsTaken", true, 12, {{2, 10}}, 2, -1, 10, 12, {}, nullptr},
    {"LargerRangeShrinks", true, 12, {{2, 10}}, 1, -1, 10, 12, {{1, 11}}, nullptr},
    {"TooSmallRangeIsPassed", true, 12, {{1, 10}}, 2, -1, 12, 14, {{1, 10}}, nullptr},
    {"SizeBelowOneIsRefused", true, 5, {}, 0, -1, 0, 5, {}, "Invalid chunk count 0"},
    {"KeysBeyondInt32AreRefused", true, 214748, {}, 1, -1, 0, 214748, {}, "No more keys"},
    {"FreeToEmptyList", true, 30, {}, 1, 3, 0, 30, {{1, 3}}, nullptr},
    {"FreedFollowsRange", true, 30, {{2, 10}}, 1, 12, 0, 30, {{3, 10}}, nullptr},
    {"FreedPrecedesRange", true, 30, {{2, 10}}, 1, 9, 0, 30, {{3, 9}}, nullptr},
    {"FreedBehindAll", true, 30, {{2, 10}}, 1, 20, 0, 30, {{2, 10}, {1, 20}}, nullptr},
    {"FreedBeforeAll", true, 30, {{2, 10}}, 1, 5, 0, 30, {{1, 5}, {2, 10}}, nullptr},
    {"GapClosedJoinsOneSide", true, 30, {{2, 10}, {2, 13}}, 1, 12, 0, 30, {{3, 10}, {2, 13}},
     nullptr},
    {"SameStartIsFatal", true, 30, {{2, 10}}, 1, 10, 0, 30, {{2, 10}},
     "FATAL ERROR: Chunk index already in free chunk list. This index is corrupted and needs to "
     "be re-created. Chunker file name: "},
    {"PartialOverlapIsFatal", true, 30, {{2, 10}}, 2, 11, 0, 30, {{2, 10}}, "FATAL ERROR"},
    {"OverlapBehindJoinIsFatal", true, 30, {{2, 10}, {2, 13}}, 2, 12, 0, 30, {{2, 10}, {2, 13}},
     "FATAL ERROR"},
    {"NeverHandedOutIsRefused", true, 30, {}, 2, 29, 0, 30, {}, "Invalid chunk range"},
};

class ChunkTest : public DrChunkerTest, public testing::WithParamInterface<ChunkCase> {};

// Each change is in the file when the call returns; a refused one changes
// nothing.
TEST_P(ChunkTest, AllocatesAndFreesAsListed) {
  const ChunkCase& c = GetParam();
  if (c.file) Store(c.next, c.before);
  // Kept so that a refused call can be checked to leave the file's bytes unchanged.
  const std::string before = c.file ? folder_.Read("NEWS.chk") : "";
  CDrChunker chunker("NEWS", &folder_.Settings());
  int32_t first = 0;
  // CatchThrown runs the call and reports what it threw; the success branch relies on a number of
  // -1 meaning nothing was thrown.
  const auto thrown = CatchThrown([&] {
    // A negative delete_start selects allocation; a start of zero or more frees size chunks from
    // that start.
    if (c.delete_start < 0) {
      first = chunker.GetChunk(c.size);
    } else {
      chunker.DeleteChunk(c.size, c.delete_start);
    }
  });
  if (c.error != nullptr) {
    EXPECT_THAT(thrown.text, HasSubstr(c.error));
    // Only this case checks that the fatal message carries the chunk file's full path, because its
    // expected text stops just before the path.
    if (std::string(c.name) == "SameStartIsFatal") {
      EXPECT_THAT(thrown.text, HasSubstr(folder_.Path("NEWS.chk")));
    }
    EXPECT_EQ(c.file ? folder_.Read("NEWS.chk") : "", before);
  } else {
    EXPECT_EQ(thrown.number, -1) << thrown.text;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(folder_.ReadInts("NEWS.chk"), FileForm(c.next_after, c.after));
  }
  // Checked in both branches: after a refusal, the in-memory state must still equal what was
  // loaded.
  EXPECT_EQ(chunker.NextChunk(), c.next_after);
  EXPECT_EQ(chunker.FreeRanges(), c.error ? c.before : c.after);
}

// The last argument names each instantiated test after its case, so a failure reads as
// Chunks/ChunkTest.AllocatesAndFreesAsListed/LargerRangeShrinks.
INSTANTIATE_TEST_SUITE_P(Chunks, ChunkTest, testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamagedCase {
  const char* name;
  std::vector<int32_t> values;
  size_t cut;  // bytes kept; 0 for all
  const char* error;
};

// Each case breaks one step of the load, in file order: the next index, the count, the ranges the
// count promises, then the range checks (positive size, ascending without overlap, below the next
// index). TruncatedRange writes four int32 values (16 bytes) and keeps 14. Overlapping has (3, 3)
// covering 3 to 5 while (1, 4) starts at 4. BeyondNextIndex has a range covering 4 and 5 with next
// index 5.
const DamagedCase kDamagedCases[] = {
    {"Empty", {}, 0, "Error loading next chunk index"},
    {"NoCount", {5}, 0, "Error loading free chunk count"},
    {"CountSaysTwoHoldsOne", {20, 2, 1, 3}, 0, "Error loading free chunks"},
    {"TruncatedRange", {20, 1, 1, 3}, 14, "Error loading free chunks"},
    {"EmptyRange", {20, 1, 0, 3}, 0, "Empty or negative free chunk range"},
    {"Unordered", {20, 2, 1, 9, 1, 3}, 0, "out of order or overlapping"},
    {"Overlapping", {20, 2, 3, 3, 1, 4}, 0, "out of order or overlapping"},
    {"BeyondNextIndex", {5, 1, 2, 4}, 0, "beyond the next chunk index"},
};

class DamagedChunkFileTest : public DrChunkerTest,
                             public testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedChunkFileTest, IsRefusedNamingTheFileAndKept) {
  const DamagedCase& c = GetParam();
  folder_.WriteInts("NEWS.chk", c.values);
  // resize_file truncates in place, leaving a length that is not a whole number of int32 values.
  if (c.cut != 0) std::filesystem::resize_file(folder_.Path("NEWS.chk"), c.cut);
  const std::string before = folder_.Read("NEWS.chk");
  const auto thrown = CatchThrown([&] { CDrChunker chunker("NEWS", &folder_.Settings()); });
  EXPECT_THAT(thrown.text, HasSubstr(c.error));
  EXPECT_THAT(thrown.text, HasSubstr(folder_.Path("NEWS.chk")));
  EXPECT_EQ(folder_.Read("NEWS.chk"), before);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedChunkFileTest, testing::ValuesIn(kDamagedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a missing file is a fresh start: one that cannot be read is an error.
TEST_F(DrChunkerTest, UnreadableFileIsAnError) {
  // A directory at the chunk file's path exists but cannot be read as a file; the check afterwards
  // shows the constructor did not remove it to start fresh.
  std::filesystem::create_directories(folder_.Path("NEWS.chk/inside"));
  const auto thrown = CatchThrown([&] { CDrChunker chunker("NEWS", &folder_.Settings()); });
  EXPECT_THAT(thrown.text, HasSubstr(folder_.Path("NEWS.chk")));
  EXPECT_TRUE(std::filesystem::is_directory(folder_.Path("NEWS.chk/inside")));
}

// Chunkers of one index follow each other: the second sees the first's
// allocation, in any spelling of the name, and no chunk is handed out twice.
TEST_F(DrChunkerTest, ChunkersOfOneIndexShareTheFile) {
  {
    CDrChunker first("NEWS", &folder_.Settings());
    // With no file, the three chunks start at 0 and the next index becomes 3; the scope closes
    // this chunker before the second one opens.
    EXPECT_EQ(first.GetChunk(3), 0);
  }
  // The lower-case name must reach the same file: it gets chunk 3, and the folder holds only
  // NEWS.chk.
  CDrChunker second("news", &folder_.Settings());
  EXPECT_EQ(second.GetChunk(1), 3);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.chk"));
  EXPECT_THAT(CatchThrown([&] { CDrChunker bad("../NEWS", &folder_.Settings()); }).text,
              HasSubstr("Invalid findex name"));
}

// The chunk file went to the replica from inside Commit, under the chunk
// file's lock, so a replica that did not answer held up every writer of
// the index. It is noted there and sent once the lock is given back:
// whole (request 114) while it exists, removed (113) once it is gone, and
// again after a failed send, which names it and says the change stands.
TEST_F(DrChunkerTest, ChunkFileGoesToTheReplicaOnceItsLockIsGivenBack) {
  RegistryWrite(kSettingSyncEnabled, "1");
  RegistryWrite(kSettingSyncServer, "127.0.0.1");
  // One round: a fake sync server answers every request with the given status, and a chunker
  // allocates 1 then 2 chunks and is destroyed at scope end. The chunk file may then be removed.
  // Finally a replication pass runs, and the round returns the server's requests and the pass's
  // error text.
  const auto sent = [&](int status, bool remove_file) {
    CFakeServer server(1, [&](const CFakeRequest&) { return ReplyBytes(status, "refused"); },
                       3000);
    RegistryWrite(kSettingSyncPort, std::to_string(server.Port()));
    {
      CDrChunker chunker("NEWS", &folder_.Settings());
      chunker.GetChunk(1);
      chunker.GetChunk(2);
    }
    if (remove_file) std::filesystem::remove(folder_.Path("NEWS.chk"));
    // The send happens here, after the chunker and its lock are gone.
    const std::string failure = CatchThrown([&] { replica_lag::Replicate(); }).text;
    server.Join();
    return std::pair(server.Requests(), failure);
  };
  // Status 1 makes the server refuse: the copy is requested once and the error says the local
  // change stands.
  auto [requests, failure] = sent(1, false);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].number, kRequestSyncCopyFile);
  EXPECT_THAT(failure, HasSubstr("The change made here stands, but the replica lags for the "
                                 "chunk file of flex-data index PUBLIC.NEWS"));
  // A round that succeeds sends the whole file again and reports no error.
  std::tie(requests, failure) = sent(0, false);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].number, kRequestSyncCopyFile);
  EXPECT_EQ(failure, "");
  // With the file removed before the pass, the request becomes a delete that names the file in
  // upper case.
  std::tie(requests, failure) = sent(0, true);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].number, kRequestSyncDeleteFile);
  EXPECT_THAT(requests[0].texts, ElementsAre(HasSubstr("NEWS.CHK")));
  EXPECT_EQ(failure, "");
  // By the end of the rounds, no note file may remain in the replication folder under the home
  // setting.
  const std::string notes = CSTDFUN::GetRegistryValue(std::string_view("home")) + "/replication";
  for (const auto& entry : std::filesystem::directory_iterator(notes)) {
    EXPECT_NE(entry.path().extension(), ".note") << entry.path();
  }
}

}  // namespace
