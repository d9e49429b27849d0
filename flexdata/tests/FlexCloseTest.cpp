// Closes of flex-data parts under overlap, kills and damage: what a reader
// and the database hold afterwards is always one part's keys and exactly
// their rows, no key is handed out twice, and nothing is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/LockManager.h"
#include "core/STDFUN.h"
#include "core/StepPoints.h"
#include "core/tests/support/TestDatabases.h"
#include "core/tests/support/Thrown.h"
#include "flexdata/DrChunker.h"
#include "flexdata/DrStartPoint.h"
#include "flexdata/tests/support/FlexSession.h"
#include "search/GiFIndex.h"

using nvx_test::PartEntries;
using nvx_test::ThrownText;
using testing::HasSubstr;

namespace {

using Keys = std::vector<int32_t>;

// Rows of one part of 10000 keys and a companion of 50.
constexpr int kTextsWithCompanion = 10050;

// Waits for a condition, up to 60 s; false when it never held.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A process id that no process has: a child that has ended and was reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class FlexCloseTest : public testing::Test {
 protected:
  std::unique_ptr<CDrStartPoint> Session() { return fixture_.Session(); }
  CGlobalDefs& Settings() { return fixture_.Folder().Settings(); }
  std::string Indexes() { return fixture_.Folder().Indexes(); }

  // A new part NEWS (no score, no phrases, InitialChunkCount 1) of texts
  // "common <word>", keys from 1.
  void Create(int texts, const std::string& word) {
    auto session = Session();
    session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
    Insert(*session, texts, word);
    session->CloseFindex(1);
  }
  static void Insert(CDrStartPoint& session, int texts, const std::string& word) {
    const std::u16string text = AnsiToWide("common " + word);
    const std::u16string sql = AnsiToWide("'" + word + "'");
    for (int i = 0; i < texts; ++i) session.InsertIntoFindexW(sql.c_str(), text.c_str());
  }

  // Runs body in a child process that stops itself at point; the child's
  // wait status.
  int RunChildStoppedAt(const std::string& point, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(step_points::kStopAtVariable, point.c_str(), 1);
      try {
        body();
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // The keys of each word of NEWS and its companions as a reader sees
  // them, after the reader's open has undone a publish cut off.
  std::map<std::string, Keys> ReaderWords() {
    {
      CGiFIndex reader(Settings());
      reader.OpenIndex("NEWS");
    }
    std::map<std::string, Keys> words;
    for (int number = 0;; ++number) {
      const std::string part = number == 0 ? "NEWS" : "NEWS_ADD_" + std::to_string(number);
      if (!std::filesystem::exists(Indexes() + part + ".sdx")) break;
      for (const std::string& entry : PartEntries(Settings(), part)) {
        const size_t blank = entry.find(' ');
        words[entry.substr(0, blank)].push_back(std::stoi(entry.substr(blank + 1)));
      }
    }
    for (auto& [word, keys] : words) std::sort(keys.begin(), keys.end());
    return words;
  }

  // Integers of the first column of a query, ascending.
  Keys Ints(const std::string& sql) { return nvx_test::SortedInts(fixture_.Database(), sql); }

  // Chunk indices in use by the chunk file (below next, not free).
  std::set<int32_t> ChunksInUse() {
    CDrChunker chunker("NEWS", &Settings());
    std::set<int32_t> used;
    for (int32_t chunk = 0; chunk < chunker.NextChunk(); ++chunk) used.insert(chunk);
    for (const CChunkRange& range : chunker.FreeRanges()) {
      for (int32_t chunk = range.start; chunk < range.start + range.size; ++chunk) used.erase(chunk);
    }
    return used;
  }
  std::set<int32_t> ChunksOfKeys(const Keys& keys) {
    std::set<int32_t> chunks;
    for (int32_t key : keys) chunks.insert((key - 1) / kChunkKeys);
    return chunks;
  }

  // Files of the Indexes folder that only a change under way may leave.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    for (const std::string& name : fixture_.Folder().Files()) {
      if (name.starts_with("tmp") || name.ends_with(".old") || name.ends_with(".pub") ||
          (name.ends_with(".chk") && name != "NEWS.chk")) {
        left.push_back(name);
      }
    }
    return left;
  }

  // The next operation on NEWS that changes nothing of its own.
  void TouchIndex() {
    auto session = Session();
    session->OpenFindexForRebuild("NEWS", -1, -1);
    session->AbandonFindex();
  }

  nvx_test::FlexSessionFixture fixture_;
};

// Two rebuilds of one part whose closes overlap: the second reads the part
// the first published, so each old chunk is freed once and the rows left
// are exactly the last part's (before, both freed chunk 0: the second close
// failed with the chunk file's FATAL error and the first's rows stayed).
TEST_F(FlexCloseTest, OverlappingClosesOfOnePartFreeEachOldChunkOnce) {
  Create(3, "zero");
  auto first = Session();
  auto second = Session();
  first->OpenFindexForRebuild("NEWS", -1, -1);
  second->OpenFindexForRebuild("NEWS", -1, -1);
  Insert(*first, 4, "first");
  Insert(*second, 5, "second");

  // The test holds the part's writer lock until both closes have committed
  // their rows, so both are about to read the old part.
  CLockManager held;
  held.SetLockName("PUBLIC", "NEWS", 2, 0);
  held.LockWriter();
  std::string first_error = "not run";
  std::string second_error = "not run";
  std::thread first_close([&] { first_error = ThrownText([&] { first->CloseFindex(1); }); });
  std::thread second_close([&] { second_error = ThrownText([&] { second->CloseFindex(1); }); });
  const bool both_committed = WaitFor([&] {
    return Ints("select Repository_ID from NEWS where repository_chunk_id > 0").size() == 9;
  });
  held.ReleaseWriter();
  first_close.join();
  second_close.join();
  ASSERT_TRUE(both_committed);
  EXPECT_EQ(first_error, "");
  EXPECT_EQ(second_error, "");

  const std::map<std::string, Keys> words = ReaderWords();
  const Keys& keys = words.at("COMMON");
  EXPECT_EQ(Ints("select Repository_ID from NEWS"), keys);
  EXPECT_EQ(ChunksInUse(), ChunksOfKeys(keys));
  EXPECT_TRUE(words.contains("FIRST") != words.contains("SECOND"));
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
}

struct KillCase {
  const char* name;
  const char* point;
  bool new_part;  // the cut-off close's part is what readers see
};

// The rebuild's close with one companion: the rows' commit of the roll-over,
// the journal, each of the four renames, their end, the publish's end, and
// the old rows' removal.
const KillCase kKillCases[] = {
    {"RollOverCommitted", "DrSort.Committed", false},
    {"JournalWritten", "FindexSet.Journal", false},
    {"BeforeFirstRename", "FindexSet.Step.1", false},
    {"BeforeSecondRename", "FindexSet.Step.2", false},
    {"BeforeCompanionRename", "FindexSet.Step.3", false},
    {"BeforeLastRename", "FindexSet.Step.4", false},
    {"AllRenamed", "FindexSet.Renamed", false},
    {"SetEnded", "FindexSet.Ended", true},
    {"Published", "DrFIndex.Published", true},
    {"OldRowsDeleted", "DrFIndex.OldRowsDeleted", true},
};

class KilledCloseTest : public FlexCloseTest, public testing::WithParamInterface<KillCase> {};

// A rebuild of a part with a companion killed at one step of its close:
// readers see the whole old part or the whole new one, and the next
// operation leaves exactly its rows and chunks (before, parts and
// companions were published pair by pair and a kill mixed them; rows and
// chunks of the killed close stayed for good).
TEST_P(KilledCloseTest, ReadersSeeOnePartAndTheNextOperationLeavesOnlyItsRowsAndChunks) {
  Create(kTextsWithCompanion, "old");
  const int status = RunChildStoppedAt(GetParam().point, [&] {
    auto session = Session();
    session->OpenFindexForRebuild("NEWS", -1, -1);
    Insert(*session, kTextsWithCompanion, "new");
    session->CloseFindex(1);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the close was not stopped at " << GetParam().point << " (status " << status << ")";

  const std::map<std::string, Keys> words = ReaderWords();
  const Keys& keys = words.at("COMMON");
  EXPECT_EQ(keys.size(), static_cast<size_t>(kTextsWithCompanion));
  const std::string seen = GetParam().new_part ? "NEW" : "OLD";
  EXPECT_EQ(words.contains(seen) ? words.at(seen) : Keys{}, keys);
  EXPECT_EQ(words.size(), 2u);

  TouchIndex();
  EXPECT_EQ(Ints("select Repository_ID from NEWS"), keys);
  EXPECT_EQ(ChunksInUse(), ChunksOfKeys(keys));
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Points, KilledCloseTest, testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An update killed after its rows' commit and before its part moved: the
// next update hands out the same keys again, so the killed close's rows go
// first (before, both texts answered one key).
TEST_F(FlexCloseTest, UpdateKilledAfterItsCommitHandsOutNoKeyTwice) {
  Create(3, "old");
  const int status = RunChildStoppedAt("DrSort.Committed", [&] {
    auto session = Session();
    session->OpenFindexForUpdate("NEWS", -1);
    Insert(*session, 2, "lost");
    session->CloseFindex(1);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto session = Session();
  session->OpenFindexForUpdate("NEWS", -1);
  Insert(*session, 2, "added");
  session->CloseFindex(1);

  const std::map<std::string, Keys> words = ReaderWords();
  EXPECT_EQ(words.at("COMMON"), (Keys{1, 2, 3, 4, 5}));
  EXPECT_EQ(words.at("ADDED"), (Keys{4, 5}));
  EXPECT_EQ(Ints("select Repository_ID from NEWS"), (Keys{1, 2, 3, 4, 5}));
  EXPECT_EQ(Ints("select Repository_ID from NEWS where body = 'lost'"), Keys{});
}

struct ChunkFileCase {
  const char* name;
  bool remove;        // the chunk file is removed
  std::string bytes;  // else it is written with these
};

const ChunkFileCase kChunkFileCases[] = {
    {"Missing", true, ""},
    {"Zeroed", false, std::string(8, '\0')},
    {"ChunkGivenBack", false, std::string("\x02\0\0\0\x01\0\0\0\x01\0\0\0\x00\0\0\0", 16)},
};

class ChunkFileDamageTest : public FlexCloseTest,
                            public testing::WithParamInterface<ChunkFileCase> {};

// A chunk file that no longer records the chunks of existing parts is
// refused with an error naming it, and nothing changes (before, keys in use
// were handed out again).
TEST_P(ChunkFileDamageTest, RefusedNamingTheChunkFile) {
  Create(2, "first");
  {
    auto session = Session();
    session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, 7);
    Insert(*session, 2, "second");
    session->CloseFindex(1);
  }
  const std::string chunk_file = Indexes() + "NEWS.chk";
  struct stat info {};
  ASSERT_EQ(::stat(chunk_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  if (GetParam().remove) {
    std::filesystem::remove(chunk_file);
  } else {
    std::ofstream(chunk_file, std::ios::binary | std::ios::trunc) << GetParam().bytes;
  }
  const std::vector<std::string> before = fixture_.Folder().Files();

  auto session = Session();
  const std::string error = ThrownText([&] {
    session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, 8);
  });
  EXPECT_THAT(error, HasSubstr(chunk_file));
  EXPECT_THAT(error, HasSubstr("missing or damaged"));
  EXPECT_FALSE(session->IsOpen());
  EXPECT_EQ(fixture_.Folder().Files(), before);
  EXPECT_EQ(Ints("select Repository_ID from NEWS"), (Keys{1, 2, 10001, 10002}));
}

INSTANTIATE_TEST_SUITE_P(Files, ChunkFileDamageTest, testing::ValuesIn(kChunkFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The temporaries of processes that are gone (built parts, their
// companions, chunk-file and sort work files) are removed by the next
// operation on an index; a running process's stay.
TEST_F(FlexCloseTest, NextOperationRemovesTemporariesOfDeadProcesses) {
  Create(2, "old");
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> of_dead = {
      "tmpxxxx_7_p" + dead + ".sdx", "tmpxxxx_7_p" + dead + ".fst",
      "tmpxxxx_7_p" + dead + "_ADD_1.sdx", "tmpxxxx_7_p" + dead + "_ADD_1.fst",
      "tmpxxxx_9_p" + dead + ".chk"};
  const std::string work_of_dead = fixture_.Folder().Work("tmpxxxx_8_p" + dead + ".tmp");
  const std::string of_living = "tmpxxxx_11_p" + alive + "_ADD_1.sdx";
  for (const std::string& name : of_dead) std::ofstream(Indexes() + name) << "x";
  std::ofstream(work_of_dead) << "x";
  std::ofstream(Indexes() + of_living) << "x";

  TouchIndex();
  for (const std::string& name : of_dead) EXPECT_FALSE(std::filesystem::exists(Indexes() + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(work_of_dead));
  EXPECT_TRUE(std::filesystem::exists(Indexes() + of_living));
}

// An insert that fails on a full disk ends the part: its reserved files
// and its chunk go (before, the empty reserved .sdx stayed).
TEST_F(FlexCloseTest, InsertFailingOnAFullDiskLeavesNothing) {
  Create(2, "old");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto session = Session();
    session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, 3);
    // From here every file may grow to 64 KiB at most: the work files fill.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::u16string sql = u"'" + std::u16string(1000, u'x') + u"'";
    try {
      for (int i = 0; i < 100000; ++i) session->InsertIntoFindexW(sql.c_str(), u"common full");
    } catch (const CException&) {
      ::_exit(session->IsOpen() ? 4 : 0);
    }
    ::_exit(5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
  EXPECT_EQ(ChunksInUse(), std::set<int32_t>{0});
}

}  // namespace
