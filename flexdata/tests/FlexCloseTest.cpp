// Closes of flex-data parts under overlap, kills and damage: what a reader
// and the database hold afterwards is always one part's keys and exactly
// their rows, no key is handed out twice, and nothing is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sharing/LockManager.h"
#include "core/sharing/PairReplace.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "core/data/tests/support/TestDatabases.h"
#include "core/tests/support/Thrown.h"
#include "core/tests/support/StoppedChild.h"
#include "flexdata/DrChunker.h"
#include "flexdata/DrStartPoint.h"
#include "flexdata/tests/support/FlexSession.h"
#include "platform/Registry.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/GiFIndex.h"
#include "search/ZiVuz.h"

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

// The number of keys a search for word finds through the search server,
// or the error it reports.
std::string SearchTotal(const std::string& word) {
  norvex::db search;
  HRESULT status =
      search.Execute(AnsiToWide("SELECT Repository_ID FROM NEWS WHERE [NEWS = " + word + "]"));
  if (Failed(status)) return nvx_test::ErrorDescription(status);
  int32_t total = 0;
  status = search.GetTotal(&total);
  if (Failed(status)) return nvx_test::ErrorDescription(status);
  return std::to_string(total);
}

class FlexCloseTest : public testing::Test {
 protected:
  void SetUp() override {
    // The search server's folders of the group.
    for (const char* folder : {"Repositories", "Definitions"}) {
      std::filesystem::create_directories(Indexes() + "../" + folder);
    }
  }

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
          name.ends_with(".tmp") ||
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

  void Rebuild(int texts, const std::string& word) {
    auto session = Session();
    session->OpenFindexForRebuild("NEWS", -1, -1);
    Insert(*session, texts, word);
    session->CloseFindex(1);
  }
  void Update(int texts, const std::string& word) {
    auto session = Session();
    session->OpenFindexForUpdate("NEWS", -1);
    Insert(*session, texts, word);
    session->CloseFindex(1);
  }

  // The keys of every row of NEWS, and what readers find of each word
  // agrees with them and with the chunks in use; nothing is left behind.
  void ExpectRowsAndChunksOfThePartOnly(const Keys& keys) {
    EXPECT_EQ(Ints("select Repository_ID from NEWS"), keys);
    EXPECT_EQ(ChunksInUse(), ChunksOfKeys(keys));
    EXPECT_THAT(Leftovers(), testing::IsEmpty());
  }

  // Keys first..last.
  static Keys Range(int32_t first, int32_t last) {
    Keys keys;
    for (int32_t key = first; key <= last; ++key) keys.push_back(key);
    return keys;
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
  const int status = nvx_test::RunStoppedAt(GetParam().point, [&] {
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
  const int status = nvx_test::RunStoppedAt("DrSort.Committed", [&] {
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

// ---- updates: one set, published at the close

constexpr int kOldTexts = 9995;

struct UnclosedUpdateCase {
  const char* name;
  // Ends the update after its texts went in (its part rolled over).
  std::function<void(CDrStartPoint&)> end;
};

const UnclosedUpdateCase kUnclosedUpdates[] = {
    {"CloseFails",
     [](CDrStartPoint& session) {
       // A text of the companion's piece names no column.
       session.InsertIntoFindexW(u"nosuchcolumn", u"common new");
       EXPECT_THAT(ThrownText([&] { session.CloseFindex(1); }), HasSubstr("nosuchcolumn"));
     }},
    {"Abandoned", [](CDrStartPoint& session) { session.AbandonFindex(); }},
};

class UnclosedUpdateTest : public FlexCloseTest,
                           public testing::WithParamInterface<UnclosedUpdateCase> {};

// An update that rolled over and is not closed leaves none of its texts
// and none of its rows (before, the pieces were published as they filled:
// the texts of the first were found, with their rows).
TEST_P(UnclosedUpdateTest, LeavesNoneOfItsTextsAndNoneOfItsRows) {
  Create(kOldTexts, "old");
  {
    auto session = Session();
    session->OpenFindexForUpdate("NEWS", -1);
    Insert(*session, 10, "new");
    GetParam().end(*session);
    EXPECT_FALSE(session->IsOpen());
  }
  EXPECT_EQ(ReaderWords(), (std::map<std::string, Keys>{{"COMMON", Range(1, kOldTexts)},
                                                         {"OLD", Range(1, kOldTexts)}}));
  ExpectRowsAndChunksOfThePartOnly(Range(1, kOldTexts));
}

INSTANTIATE_TEST_SUITE_P(Ends, UnclosedUpdateTest, testing::ValuesIn(kUnclosedUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

// An update killed after its roll-over committed the rows of its first
// piece: the next operation leaves the part as it was (before, the rows
// above the part's last key stayed until the next update).
TEST_F(FlexCloseTest, UpdateKilledAfterItsRollOverLeavesNothing) {
  Create(kOldTexts, "old");
  const int status = nvx_test::RunStoppedAt("DrSort.Committed", [&] {
    auto session = Session();
    session->OpenFindexForUpdate("NEWS", -1);
    Insert(*session, 10, "new");
    session->CloseFindex(1);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  TouchIndex();
  EXPECT_EQ(ReaderWords(), (std::map<std::string, Keys>{{"COMMON", Range(1, kOldTexts)},
                                                         {"OLD", Range(1, kOldTexts)}}));
  ExpectRowsAndChunksOfThePartOnly(Range(1, kOldTexts));
}

// An update that rolls over publishes its pieces together: the part goes
// on to its last key and the companion holds the rest.
TEST_F(FlexCloseTest, UpdateThatRollsOverPublishesThePartAndItsCompanion) {
  Create(kOldTexts, "old");
  Update(10, "new");
  const std::map<std::string, Keys> words = ReaderWords();
  Keys keys = Range(1, 10000);
  const Keys companion = Range(10001, 10005);
  keys.insert(keys.end(), companion.begin(), companion.end());
  EXPECT_EQ(words.at("COMMON"), keys);
  EXPECT_EQ(words.at("NEW"), (Keys{9996, 9997, 9998, 9999, 10000, 10001, 10002, 10003, 10004,
                                   10005}));
  EXPECT_EQ(PartEntries(Settings(), "NEWS_ADD_1").size(), 10u);
  ExpectRowsAndChunksOfThePartOnly(keys);
}

struct KilledUpdateCase {
  const char* name;
  const char* point;
  bool published;  // the killed close's texts are what readers see
};

const KilledUpdateCase kKilledUpdates[] = {
    {"JournalWritten", "FindexSet.Journal", false},
    {"BeforeFirstRename", "FindexSet.Step.1", false},
    {"BeforeSecondRename", "FindexSet.Step.2", false},
    {"AllRenamed", "FindexSet.Renamed", false},
    {"EndCutOff", "PairReplace.End.1", true},
    {"SetEnded", "FindexSet.Ended", true},
    {"Published", "DrFIndex.Published", true},
};

class KilledUpdateTest : public FlexCloseTest,
                         public testing::WithParamInterface<KilledUpdateCase> {};

// An update killed at a step of its close: the next update works, keys go
// on after what readers see, and no second name is left (before, a kill at
// a rename left a mixed pair that failed every update until a search
// undid it, or a second name of the part for good).
TEST_P(KilledUpdateTest, TheNextUpdateWorksAndLeavesNoSecondName) {
  Create(300, "old");
  const int status = nvx_test::RunStoppedAt(GetParam().point, [&] {
    auto session = Session();
    session->OpenFindexForUpdate("NEWS", -1);
    Insert(*session, 5, "lost");
    session->CloseFindex(1);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the close was not stopped at " << GetParam().point << " (status " << status << ")";
  Update(2, "added");

  const int32_t last_killed = GetParam().published ? 305 : 300;
  const Keys added{last_killed + 1, last_killed + 2};
  std::map<std::string, Keys> expected{{"COMMON", Range(1, last_killed + 2)},
                                       {"OLD", Range(1, 300)},
                                       {"ADDED", added}};
  if (GetParam().published) expected["LOST"] = Range(301, 305);
  EXPECT_EQ(ReaderWords(), expected);
  ExpectRowsAndChunksOfThePartOnly(Range(1, last_killed + 2));
}

INSTANTIATE_TEST_SUITE_P(Points, KilledUpdateTest, testing::ValuesIn(kKilledUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- readers while closes are killed

// The generations of the readers' test: generation g is a part of 10000
// texts, g of them "other" and the rest "common", and with a companion one
// of 10 g + 5 texts "common". Each is a rebuild stopped at a step of its
// close ("" finishes). A search for "common" finds the count of one
// generation; a generation's part read with another's companion, or
// without its own, gives a count that no generation of the test has.
struct Generation {
  bool companion;
  const char* stop;
};

const Generation kGenerations[] = {
    {false, ""},  // the first, created
    // A companion comes: its block file moved, its data file not yet.
    {true, "FindexSet.Step.4"},
    {false, ""},
    // A companion comes: all moved, the part's second names still there.
    {true, "PairReplace.End.1"},
    // The companion goes: the new part moved, the companion still there.
    {false, "FindexSet.Step.3"},
    // The companion went: its second names still there.
    {false, "PairReplace.End.3"},
};

int GenerationTotal(int generation) {
  return 10000 - generation + (kGenerations[generation].companion ? 10 * generation + 5 : 0);
}

void FillGeneration(CDrStartPoint& session, int generation) {
  for (int i = 0; i < 10000; ++i) {
    session.InsertIntoFindexW(u"'g'", i < generation ? u"other" : u"common");
  }
  if (!kGenerations[generation].companion) return;
  for (int i = 0; i < 10 * generation + 5; ++i) session.InsertIntoFindexW(u"'g'", u"common");
}

// Searches for "common" in a loop until stop exists (60 s at most), and
// writes to report the number of searches, then each answer that is no
// generation's count or an error (five at most).
void ReaderLoop(const std::string& stop, const std::string& report) {
  std::set<std::string> valid;
  for (size_t generation = 0; generation < std::size(kGenerations); ++generation) {
    valid.insert(std::to_string(GenerationTotal(static_cast<int>(generation))));
  }
  int searches = 0;
  std::vector<std::string> wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(stop) && std::chrono::steady_clock::now() < deadline) {
    const std::string answer = SearchTotal("common");
    ++searches;
    if (!valid.contains(answer) && wrong.size() < 5) wrong.push_back(answer);
    // Leaves the writer a share of a small machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ofstream out(report);
  out << searches << "\n";
  for (const std::string& answer : wrong) out << answer << "\n";
}

// Two readers search a part while closes that add or drop a companion are
// killed at steps of their publish (or finish): every search answers the
// whole old set or the whole new one (before, a reader read the part and
// then, after a close's publish, the new companion, or met a companion
// whose data file a killed close had not yet moved).
TEST_F(FlexCloseTest, ReadersNeverErrNorMixWhileClosesAreKilled) {
  {
    auto session = Session();
    session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
    FillGeneration(*session, 0);
    session->CloseFindex(1);
  }
  const std::string stop = Indexes() + "../stop";
  std::vector<pid_t> readers;
  for (int reader = 0; reader < 2; ++reader) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ReaderLoop(stop, Indexes() + "../reader" + std::to_string(reader));
      ::_exit(0);
    }
    readers.push_back(pid);
  }
  for (int generation = 1; generation < static_cast<int>(std::size(kGenerations)); ++generation) {
    const char* const point = kGenerations[generation].stop;
    const int status = nvx_test::RunStoppedAt(point, [&] {
      auto session = Session();
      session->OpenFindexForRebuild("NEWS", -1, -1);
      FillGeneration(*session, generation);
      session->CloseFindex(1);
    });
    EXPECT_TRUE(*point == '\0' ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                               : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "generation " << generation << ", " << point << ": " << status;
  }
  std::ofstream(stop) << "";
  for (size_t reader = 0; reader < readers.size(); ++reader) {
    int status = 0;
    ::waitpid(readers[reader], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(Indexes() + "../reader" + std::to_string(reader));
    int searches = 0;
    in >> searches;
    EXPECT_GT(searches, 0);
    std::vector<std::string> wrong;
    for (std::string line; std::getline(in >> std::ws, line);) wrong.push_back(line);
    EXPECT_THAT(wrong, testing::IsEmpty()) << "reader " << reader << " of " << searches;
  }
  EXPECT_EQ(SearchTotal("common"), std::to_string(GenerationTotal(5)));
}

// ---- the end of a set publish, and rows after kills

class SetEndCutOffTest : public FlexCloseTest, public testing::WithParamInterface<int> {};

// A rebuild that drops a companion killed while the end of its publish
// removed the second names; an acknowledged rebuild follows at once: a
// search finds only its texts, and the replaced companion never comes back
// (before, a search restored it from its second name, with its rows).
TEST_P(SetEndCutOffTest, WhatTheReplacedSetHeldNeverComesBack) {
  Create(kTextsWithCompanion, "old");
  const std::string point = "PairReplace.End." + std::to_string(GetParam());
  const int status = nvx_test::RunStoppedAt(point, [&] { Rebuild(30, "mid"); });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << ": " << status;
  Rebuild(40, "new");

  EXPECT_EQ(SearchTotal("common"), "40");
  EXPECT_EQ(SearchTotal("old"), "0");
  EXPECT_THAT(fixture_.PartFiles(), testing::ElementsAre("NEWS.fst", "NEWS.sdx"));
  const std::map<std::string, Keys> words = ReaderWords();
  ASSERT_EQ(words.at("COMMON").size(), 40u);
  EXPECT_EQ(words.size(), 2u);
  ExpectRowsAndChunksOfThePartOnly(words.at("COMMON"));
}

// The set's second names after the journal's are the part's pair, then
// the companion's pair: cut before the first of each.
INSTANTIATE_TEST_SUITE_P(Steps, SetEndCutOffTest, testing::Values(1, 3));

struct RowsKillCase {
  const char* name;
  bool rebuild;  // else a create over the part
  const char* point;
};

const RowsKillCase kRowsKills[] = {
    {"CreateCommitted", false, "DrSort.Committed"},
    {"CreateFirstRename", false, "FindexSet.Step.1"},
    {"CreateEndCutOff", false, "PairReplace.End.1"},
    {"CreateEndHalfDone", false, "PairReplace.End.2"},
    {"CreateOldRowsDeleted", false, "DrFIndex.OldRowsDeleted"},
    {"RebuildJournal", true, "FindexSet.Journal"},
    {"RebuildSecondRename", true, "FindexSet.Step.2"},
    {"RebuildEndCutOff", true, "PairReplace.End.1"},
    {"RebuildEnded", true, "FindexSet.Ended"},
    {"RebuildPublished", true, "DrFIndex.Published"},
};

class RowsAfterKillTest : public FlexCloseTest,
                          public testing::WithParamInterface<RowsKillCase> {};

// A create or rebuild of 200 texts over a part of 300 killed at a step of
// its close, then a successful one of the same kind: exactly the rows of
// the part readers see are left (before, a kill in the publish's end left
// the replaced part's second names, which the next close put back, so
// that the killed close's rows stayed without a part).
TEST_P(RowsAfterKillTest, OnlyThePartsRowsAreLeft) {
  Create(300, "old");
  const auto close = [&](int texts, const std::string& word) {
    if (GetParam().rebuild) {
      Rebuild(texts, word);
    } else {
      Create(texts, word);
    }
  };
  const int status = nvx_test::RunStoppedAt(GetParam().point, [&] { close(200, "killed"); });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << GetParam().point << ": " << status;
  close(100, "last");
  const std::map<std::string, Keys> words = ReaderWords();
  ASSERT_EQ(words.at("LAST").size(), 100u);
  EXPECT_EQ(words.at("COMMON"), words.at("LAST"));
  ExpectRowsAndChunksOfThePartOnly(words.at("COMMON"));
}

INSTANTIATE_TEST_SUITE_P(Points, RowsAfterKillTest, testing::ValuesIn(kRowsKills),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- writers' opens undo a pair publish cut off, as readers do

struct WriterOpenCase {
  const char* name;
  std::function<void(CDrStartPoint&)> operation;
};

const WriterOpenCase kWriterOpens[] = {
    {"Create",
     [](CDrStartPoint& session) {
       session.OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
       session.AbandonFindex();
     }},
    {"Rebuild",
     [](CDrStartPoint& session) {
       session.OpenFindexForRebuild("NEWS", -1, -1);
       session.AbandonFindex();
     }},
    {"Update",
     [](CDrStartPoint& session) {
       session.OpenFindexForUpdate("NEWS", -1);
       session.AbandonFindex();
     }},
    {"Delete", [](CDrStartPoint& session) { session.DeleteFromFindex("NEWS", 1); }},
};

class WriterOpenTest : public FlexCloseTest, public testing::WithParamInterface<WriterOpenCase> {};

// A pair publish of the part cut off after its first rename (its word tree
// new, its records old): every writer's open puts the old pair back before
// it reads (before, an update failed on the mixed pair, and the others
// left it for a search).
TEST_P(WriterOpenTest, PutsBackAPairPublishCutOff) {
  Create(3, "old");
  const std::string tree = Indexes() + "NEWS.sdx";
  const std::string old_tree = fixture_.Folder().Read("NEWS.sdx");
  pair_replace::Begin(tree, Indexes() + "NEWS.fst");
  fixture_.Folder().Write("NEWS.sdx.new", std::string(8192, '\x7f'));
  ASSERT_EQ(std::rename((tree + ".new").c_str(), tree.c_str()), 0);

  auto session = Session();
  EXPECT_EQ(ThrownText([&] { GetParam().operation(*session); }), "");
  EXPECT_EQ(fixture_.Folder().Read("NEWS.sdx"), old_tree);
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
  EXPECT_EQ(ReaderWords().at("OLD"), (Keys{1, 2, 3}));
}

// A set publish killed while it wrote its journal leaves only the
// journal's temporary file: every writer's open removes it (before, it
// stayed while nothing else was cut off).
TEST_P(WriterOpenTest, RemovesAJournalCutOffWhileWritten) {
  Create(3, "old");
  fixture_.Folder().Write("NEWS.pub.tmp", "NVXSET 1\nO NEW");

  auto session = Session();
  EXPECT_EQ(ThrownText([&] { GetParam().operation(*session); }), "");
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
  EXPECT_EQ(ReaderWords().at("OLD"), (Keys{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Opens, WriterOpenTest, testing::ValuesIn(kWriterOpens),
                         [](const auto& info) { return std::string(info.param.name); });

// A roll-over whose build finds the disk full fails naming the file and
// the system's reason (before, "General Error (Module:BFile,Method:
// AddBlock)"). The Indexes folder is a small file system of the child's
// own (skipped where the test may not mount one).
TEST_F(FlexCloseTest, FullDiskAtARollOverIsReportedAsOne) {
  constexpr int kCannotMount = 77;
  const std::string report = Indexes() + "../full-disk-error";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", Indexes().c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(kCannotMount);
    }
    auto session = Session();
    std::string error = ThrownText([&] {
      session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
      for (int i = 0; i <= 10000; ++i) {
        const std::u16string text = AnsiToWide("distinctword" + std::to_string(100000 + i));
        session->InsertIntoFindexW(u"'x'", text.c_str());
      }
    });
    std::ofstream(report) << error;
    ::_exit(session->IsOpen() ? 4 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) {
    GTEST_SKIP() << "no file system of its own for the child";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string error = fixture_.Folder().Read("../full-disk-error");
  EXPECT_THAT(error, HasSubstr("No space left on device"));
  EXPECT_THAT(error, HasSubstr("Could not write " + Indexes()));
  EXPECT_EQ(Ints("select Repository_ID from NEWS"), Keys{});
}

// ---- lock files

// The lock files of the lock folder.
std::vector<std::string> LockFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(*RegistryRead("lock_folder"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Closes that roll over take no lock named after a temporary name: the
// lock folder does not grow (before, each left a lock file of its
// temporary companion).
TEST_F(FlexCloseTest, RollOversLeaveNoLockFileBehind) {
  Create(10001, "first");
  const std::vector<std::string> locks = LockFiles();
  Rebuild(10001, "second");
  Update(2, "third");
  EXPECT_EQ(LockFiles(), locks);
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
