// Publishing a findex with its companions and its deleted-key file as one
// set: a publish killed at any step is undone whole by Recover (files the
// old set lacked go, files it had come back), a finished one stays, and a
// damaged journal is refused rather than guessed at.
#include "core/sharing/FindexSet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/StepPoints.h"
#include "core/storage/tests/support/IndexesFolder.h"
#include "core/tests/support/Thrown.h"
#include "core/tests/support/StoppedChild.h"
#include "errors/ErrorNumbers.h"
#include "platform/ChangeWatch.h"
#include "core/sharing/tests/support/Publishing.h"

namespace {

using Files = std::map<std::string, std::string>;  // name -> content

// The files of a part with one companion and a deleted-key file, in the
// order a close publishes them.
const char* const kSetNames[] = {"NEWS.sdx", "NEWS.fst", "NEWS_ADD_1.sdx", "NEWS_ADD_1.fst",
                                 "NEWS.del"};

struct SetCase {
  const char* name;
  std::vector<std::string> old_files;
  std::vector<std::string> new_files;
  const char* stop_at;
  bool new_set_stays;
};

const std::vector<std::string> kPart = {"NEWS.sdx", "NEWS.fst"};
const std::vector<std::string> kPartAndCompanion = {"NEWS.sdx", "NEWS.fst", "NEWS_ADD_1.sdx",
                                                    "NEWS_ADD_1.fst"};
const std::vector<std::string> kAll = {"NEWS.sdx", "NEWS.fst", "NEWS_ADD_1.sdx",
                                       "NEWS_ADD_1.fst", "NEWS.del"};

const SetCase kSetCases[] = {
    {"GrowsCutBeforeTheCompanion", kPart, kPartAndCompanion, "FindexSet.Step.3", false},
    {"GrowsCutAfterEveryRename", kPart, kPartAndCompanion, "FindexSet.Renamed", false},
    {"ShrinksCutAfterAnOldCompanionFileWent", kAll, kPart, "FindexSet.Step.4", false},
    {"ShrinksCutBeforeTheDeletedKeysGo", kAll, kPart, "FindexSet.Step.5", false},
    {"CutBeforeAnyAside", kAll, kPartAndCompanion, "FindexSet.Journal", false},
    {"GrowsFinished", kPart, kPartAndCompanion, "FindexSet.Ended", true},
    // Killed while the end removed the second names: the replaced
    // companion's stay beside the journal until Recover removes them.
    {"ShrinksEndCutOff", kAll, kPart, "PairReplace.End.3", true},
    {"GrowsEndCutOff", kPart, kPartAndCompanion, "PairReplace.End.1", true},
    {"ShrinksFinished", kAll, kPart, "", true},
};

class FindexSetTest : public testing::TestWithParam<SetCase> {
 protected:
  Files Contents() const {
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Indexes())) {
      const std::string name = entry.path().filename().string();
      files[name] = nvx_test::InstallFolder::ReadFile(entry.path().string());
    }
    return files;
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_.Path(name), std::ios::binary | std::ios::trunc) << text;
  }

  nvx_test::IndexesFolder folder_;
};

TEST_P(FindexSetTest, KilledPublishIsUndoneWholeByRecover) {
  const SetCase& c = GetParam();
  Files old_set;
  Files new_set;
  for (const std::string& name : c.old_files) {
    Write(name, "old " + name);
    old_set[name] = "old " + name;
  }
  std::vector<findex_set::CMove> moves;
  for (const char* name : kSetNames) {
    const bool is_new = std::find(c.new_files.begin(), c.new_files.end(), name) != c.new_files.end();
    if (is_new) {
      Write(std::string("new-") + name, std::string("new ") + name);
      new_set[name] = std::string("new ") + name;
    }
    moves.push_back({is_new ? folder_.Path(std::string("new-") + name) : std::string(), name});
  }
  const int status = nvx_test::RunStoppedAt(
      c.stop_at, [&] {
        findex_set::Publish(
            folder_.Indexes(), "NEWS", moves,
            *nvx_test::PublishingNow(publish_lock::FindexItem("PUBLIC", "NEWS")));
      });
  if (*c.stop_at != '\0') {
    ASSERT_TRUE(WIFSIGNALED(status)) << "not stopped at " << c.stop_at << ": " << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  findex_set::Recover(folder_.Settings(), folder_.Indexes(), "NEWS");
  Files expected = c.new_set_stays ? new_set : old_set;
  // New files that were never moved stay under their temporary names.
  for (const auto& [name, text] : Contents()) {
    if (name.starts_with("new-")) expected[name] = text;
  }
  EXPECT_EQ(Contents(), expected);
  EXPECT_FALSE(findex_set::Leftover(folder_.Indexes(), "NEWS"));
  findex_set::Recover(folder_.Settings(), folder_.Indexes(), "NEWS");
  EXPECT_EQ(Contents(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, FindexSetTest, testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal that is not one is damage: Recover names it with error 53 and
// puts nothing back or away.
TEST(FindexSetJournalTest, DamagedJournalIsRefusedNamingIt) {
  nvx_test::IndexesFolder folder;
  for (const char* name : {"NEWS.sdx", "NEWS.sdx.old", "NEWS.pub"}) {
    std::ofstream(folder.Path(name)) << "x";
  }
  std::ofstream(folder.Path("NEWS.pub.old")) << "NVXSET 1\nO ../escape\n";
  const CException thrown = nvx_test::Thrown(
      [&] { findex_set::Recover(folder.Settings(), folder.Indexes(), "NEWS"); });
  EXPECT_TRUE(thrown.ErrorCodeExists(kErrIndex));
  EXPECT_NE(WideToUtf8(nvx_test::Text(thrown)).find(folder.Path("NEWS.pub")), std::string::npos)
      << WideToUtf8(nvx_test::Text(thrown));
  EXPECT_EQ(folder.Files(),
            (std::vector<std::string>{"NEWS.pub", "NEWS.pub.old", "NEWS.sdx", "NEWS.sdx.old"}));
}

// The journal's temporary name held a link (a member's, or what a killed
// publish left): the publish wrote the journal through it into the file
// it named.
TEST(FindexSetJournalTest, JournalIsNeverWrittenThroughALink) {
  nvx_test::IndexesFolder folder;
  const std::string outside = folder.Indexes() + "../outside.txt";
  std::ofstream(outside) << "keep";
  std::filesystem::create_symlink(outside, folder.Path("NEWS.pub.tmp"));
  std::ofstream(folder.Path("new-NEWS.sdx")) << "new";
  findex_set::Publish(folder.Indexes(), "NEWS", {{folder.Path("new-NEWS.sdx"), "NEWS.sdx"}},
                      *nvx_test::PublishingNow(publish_lock::FindexItem("PUBLIC", "NEWS")));
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(outside), "keep");
  EXPECT_EQ(folder.Files(), (std::vector<std::string>{"NEWS.sdx"}));
}

// The journal cannot be written (a disk that is full, here a file-size
// limit): the publish fails saying so, replaces nothing and leaves no part
// of the journal behind for a later operation to clear.
TEST(FindexSetJournalTest, JournalThatCannotBeWrittenLeavesNothing) {
  nvx_test::IndexesFolder folder;
  std::ofstream(folder.Path("NEWS.sdx")) << "old";
  std::ofstream(folder.Path("new-NEWS.sdx")) << "new";
  const pid_t child = ::fork();
  if (child == 0) {
    // The publish lock's generation is written before the disk fills.
    const auto publish =
        nvx_test::PublishingNow(publish_lock::FindexItem("PUBLIC", "NEWS"));
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      findex_set::Publish(folder.Indexes(), "NEWS", {{folder.Path("new-NEWS.sdx"), "NEWS.sdx"}},
                          *publish);
    } catch (const CException& caught) {
      const std::string text = WideToUtf8(nvx_test::Text(caught));
      ::_exit(text.find("Cannot write the set journal") != std::string::npos ? 3 : 4);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(folder.Files(), (std::vector<std::string>{"NEWS.sdx", "new-NEWS.sdx"}));
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(folder.Path("NEWS.sdx")), "old");
}

// A statement's checks answer as of its start, and a reader asks for the
// journal again after it waited for a publish to end: the answer is the
// folder's, in any spelling, never the one kept from before the wait.
TEST(FindexSetJournalTest, PresenceIsTheFoldersNotTheStatements) {
  nvx_test::IndexesFolder folder;
  for (const char* spelled : {"NEWS.pub", "news.pub"}) {
    SCOPED_TRACE(spelled);
    const change_watch::Scope checks;
    std::ofstream(folder.Path(spelled)) << "NVXSET 1\n";
    EXPECT_TRUE(findex_set::Present(folder.Indexes(), "NEWS"));
    std::filesystem::remove(folder.Path(spelled));
    EXPECT_FALSE(findex_set::Present(folder.Indexes(), "NEWS"));
  }
}

}  // namespace
