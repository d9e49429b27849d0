// Replacing a set of files so that a process killed at any point leaves
// one complete set: a publish cut off after any number of its renames is
// undone by Recover, a finished one keeps the new set, a recovery cut off
// half-way is finished by the next, and stray second names go.
#include "core/sharing/PairReplace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/StepPoints.h"
#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/StoppedChild.h"
#include "core/sharing/tests/support/Publishing.h"

namespace {

using pair_replace::CAsideFile;
using nvx_test::InstallFolder;

// A set of three files as an order has them: the marker first.
const char* const kNames[] = {"RANKED.sri", "RANKED.srt", "RANKED_TITLE.col"};
constexpr size_t kFiles = std::size(kNames);

class PairReplaceTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return install_.Root() + "/" + name; }

  std::vector<CAsideFile> Set() const {
    std::vector<CAsideFile> files;
    for (const char* name : kNames) files.push_back(pair_replace::WithAside(Path(name)));
    return files;
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // What each file of the set holds ("-" when it is missing).
  std::vector<std::string> Contents() const {
    std::vector<std::string> contents;
    for (const char* name : kNames) {
      contents.push_back(std::filesystem::exists(Path(name))
                             ? InstallFolder::ReadFile(Path(name))
                             : std::string("-"));
    }
    return contents;
  }

  // The names of the folder other than the settings file and the folders.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_.Root())) {
      if (entry.is_regular_file() && entry.path().filename() != "registry.conf") {
        names.push_back(entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The old set (the last file only when with_last) and the new files
  // beside it under other names.
  void MakeSets(bool with_last) {
    for (size_t index = 0; index < kFiles; ++index) {
      if (index + 1 < kFiles || with_last) Write(Path(kNames[index]), "old " + std::to_string(index));
      Write(Path(kNames[index]) + ".new", "new " + std::to_string(index));
    }
  }
  void RenameNew(size_t index) {
    const std::string path = Path(kNames[index]);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0) << path;
  }

  InstallFolder install_;
};

struct CutCase {
  const char* name;
  bool last_is_new;  // the last file has no old file
  size_t renamed;    // new files renamed over before the cut
  bool ended;        // End ran: the publish finished
};

const CutCase kCutCases[] = {
    {"CutBeforeAnyRename", false, 0, false},
    {"CutAfterTheMarker", false, 1, false},
    {"CutBeforeTheLastRename", false, 2, false},
    {"CutAfterEveryRename", false, 3, false},
    {"CutAfterAFileWithoutOldOne", true, 3, false},
    {"CutBeforeAFileWithoutOldOne", true, 2, false},
    {"Finished", false, 3, true},
    {"FinishedWithANewFile", true, 3, true},
};

class PairReplaceCutTest : public PairReplaceTest, public testing::WithParamInterface<CutCase> {};

TEST_P(PairReplaceCutTest, RecoverLeavesTheOldSetOrTheFinishedNewOne) {
  const CutCase& c = GetParam();
  MakeSets(!c.last_is_new);
  const std::vector<CAsideFile> set = Set();
  EXPECT_FALSE(pair_replace::Pending(set));
  pair_replace::Begin(set);
  EXPECT_TRUE(pair_replace::Pending(set));
  for (size_t index = 0; index < c.renamed; ++index) RenameNew(index);
  if (c.ended) pair_replace::End(set);
  EXPECT_EQ(pair_replace::Pending(set), !c.ended);

  pair_replace::Recover(set);
  std::vector<std::string> expected;
  for (size_t index = 0; index < kFiles; ++index) {
    const bool has_old = index + 1 < kFiles || !c.last_is_new;
    const bool renamed = index < c.renamed;
    if (c.ended || (!has_old && renamed)) {
      expected.push_back("new " + std::to_string(index));
    } else {
      expected.push_back(has_old ? "old " + std::to_string(index) : "-");
    }
  }
  EXPECT_EQ(Contents(), expected);
  EXPECT_FALSE(pair_replace::Pending(set));
  for (const std::string& name : Names()) EXPECT_FALSE(name.ends_with(".old")) << name;
  // A second recovery changes nothing.
  pair_replace::Recover(set);
  EXPECT_EQ(Contents(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, PairReplaceCutTest, testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A recovery cut off after putting back some of the rest (the marker's
// second name still there) is finished by the next one.
TEST_F(PairReplaceTest, ARecoveryCutOffIsFinishedByTheNext) {
  MakeSets(true);
  const std::vector<CAsideFile> set = Set();
  pair_replace::Begin(set);
  for (size_t index = 0; index < kFiles; ++index) RenameNew(index);
  ASSERT_EQ(std::rename(set[1].aside.c_str(), set[1].path.c_str()), 0);
  ASSERT_TRUE(pair_replace::Pending(set));
  pair_replace::Recover(set);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"old 0", "old 1", "old 2"}));
  EXPECT_FALSE(pair_replace::Pending(set));
}

// Without the marker's second name no publish is pending: a second name
// of the rest is stale and goes; the files stay as they are.
TEST_F(PairReplaceTest, AStaleSecondNameOfTheRestGoes) {
  MakeSets(true);
  Write(Path("RANKED.srt.old"), "stale");
  const std::vector<CAsideFile> set = Set();
  ASSERT_FALSE(pair_replace::Pending(set));
  pair_replace::Recover(set);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"old 0", "old 1", "old 2"}));
  EXPECT_FALSE(std::filesystem::exists(Path("RANKED.srt.old")));
}

// A second name that cannot be made fails Begin and leaves no second name.
TEST_F(PairReplaceTest, BeginThatCannotLinkLeavesNoSecondName) {
  MakeSets(true);
  for (size_t failing : {size_t{0}, kFiles - 1}) {
    std::vector<CAsideFile> set = Set();
    set[failing].aside = Path("missing/folder.old");
    EXPECT_THROW(pair_replace::Begin(set), CPairReplaceException) << failing;
    EXPECT_FALSE(pair_replace::Pending(set));
    for (const std::string& name : Names()) EXPECT_FALSE(name.ends_with(".old")) << name;
    EXPECT_EQ(Contents(), (std::vector<std::string>{"old 0", "old 1", "old 2"}));
  }
}

// The pair form of a findex: the tree is the marker, "<file>.old" the
// second names.
TEST_F(PairReplaceTest, APairCutOffAfterItsTreeIsUndone) {
  const std::string tree = Path("NEWS.sdx");
  const std::string records = Path("NEWS.fst");
  Write(tree, "old tree");
  Write(records, "old records");
  pair_replace::Begin(tree, records);
  EXPECT_TRUE(std::filesystem::exists(tree + ".old"));
  EXPECT_TRUE(std::filesystem::exists(records + ".old"));
  Write(tree + ".new", "new tree");
  ASSERT_EQ(std::rename((tree + ".new").c_str(), tree.c_str()), 0);
  ASSERT_TRUE(pair_replace::Pending(tree));
  pair_replace::Recover("PUBLIC", tree, records);
  EXPECT_EQ(InstallFolder::ReadFile(tree), "old tree");
  EXPECT_EQ(InstallFolder::ReadFile(records), "old records");
  EXPECT_FALSE(pair_replace::Pending(tree));
  EXPECT_FALSE(std::filesystem::exists(records + ".old"));
}

// A findex pair published from temporary files and killed before either
// rename: Recover leaves exactly the old pair, with no other name of its
// files (before, a second name "tmpXXXXXX" of the old tree stayed).
class PairPublishKillTest : public PairReplaceTest,
                            public testing::WithParamInterface<const char*> {};

TEST_P(PairPublishKillTest, RecoverLeavesExactlyTheOldPair) {
  const std::string tree = Path("NEWS.sdx");
  const std::string records = Path("NEWS.fst");
  Write(tree, "old tree");
  Write(records, "old records");
  Write(Path("new.tmp1"), "new tree");
  Write(Path("new.tmp2"), "new records");
  const int status = nvx_test::RunStoppedAt(GetParam(), [&] {
    pair_replace::PublishPair(Path("new.tmp1"), Path("new.tmp2"), tree, records,
                              *nvx_test::PublishingNow(publish_lock::FindexItem("PUBLIC", "NEWS")));
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "not stopped at " << GetParam() << ": " << status;

  pair_replace::Recover("PUBLIC", tree, records);
  EXPECT_EQ(InstallFolder::ReadFile(tree), "old tree");
  EXPECT_EQ(InstallFolder::ReadFile(records), "old records");
  std::vector<std::string> names = Names();
  std::erase_if(names, [](const std::string& name) { return name.starts_with("new."); });
  EXPECT_EQ(names, (std::vector<std::string>{"NEWS.fst", "NEWS.sdx"}));
}

INSTANTIATE_TEST_SUITE_P(Points, PairPublishKillTest,
                         testing::Values("PairReplace.Step.1", "PairReplace.Step.2"),
                         [](const auto& info) {
                           return std::string(info.param).substr(sizeof("PairReplace.") - 1)
                                      .replace(4, 1, "");
                         });

}  // namespace
