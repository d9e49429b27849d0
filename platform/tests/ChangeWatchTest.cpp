// Kept stat answers: a change made by this or another process before a
// statement begins is seen by its checks; inside one statement the
// answers stand as of its start.
#include "platform/ChangeWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

// What a check tells: the result, the errno of a failure and the identity.
struct Answer {
  int result = 0;
  int error = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{result " << a.result << ", errno " << a.error << ", inode " << a.inode
             << ", size " << a.size << ", mode " << std::oct << a.mode << std::dec
             << ", modified " << a.modified_ns << ", changed " << a.changed_ns << "}";
}

Answer Take(int result, const struct stat& info) {
  Answer answer;
  answer.result = result;
  answer.error = result != 0 ? errno : 0;
  if (result == 0) {
    answer.inode = info.st_ino;
    answer.size = info.st_size;
    answer.mode = info.st_mode;
    answer.modified_ns = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    answer.changed_ns = int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
  }
  return answer;
}

Answer Kept(const std::string& path, bool follow = true) {
  struct stat info {};
  return Take(follow ? change_watch::Stat(path, info) : change_watch::Lstat(path, info), info);
}

Answer Fresh(const std::string& path, bool follow = true) {
  struct stat info {};
  return Take(follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info), info);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ChangeWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nvx_change_watch_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/data/Indexes");
    Write(File(), "first");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string File() const { return root_ + "/data/Indexes/NEWS.sdx"; }

  std::string root_;
};

// Within a statement the answer kept first stands; that shows the answers
// are kept at all, which the cases below rely on.
TEST_F(ChangeWatchTest, AnswersOfOneStatementStandAsOfItsStart) {
  const change_watch::Scope statement;
  const Answer before = Kept(File());
  EXPECT_GT(change_watch::KeptCount(), 0u);
  Write(File(), "second, longer");
  EXPECT_EQ(Kept(File()), before);
  EXPECT_NE(Fresh(File()), before);
}

TEST_F(ChangeWatchTest, OutsideAStatementTheSystemIsAsked) {
  const Answer before = Fresh(File());
  Write(File(), "second, longer");
  EXPECT_NE(Kept(File()), before);
  EXPECT_EQ(Kept(File()), Fresh(File()));
}

// Each change, made between two statements, is seen by the second.
struct ChangeCase {
  const char* name;
  // The path checked, from the test folder.
  const char* path;
  bool follow;
  std::function<void(const std::string& root)> change;
};

void RenameOver(const std::string& root) {
  Write(root + "/data/Indexes/NEWS.new", "renamed over it");
  ASSERT_EQ(std::rename((root + "/data/Indexes/NEWS.new").c_str(),
                        (root + "/data/Indexes/NEWS.sdx").c_str()),
            0);
}

// Same size, the modification time put back: only the change time tells.
void WriteInPlaceKeepingSizeAndTime(const std::string& root) {
  const std::string path = root + "/data/Indexes/NEWS.sdx";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write("FIRST", 5);
  }
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const ChangeCase kChanges[] = {
    {"RenamedOver", "/data/Indexes/NEWS.sdx", true, RenameOver},
    {"WrittenInPlace", "/data/Indexes/NEWS.sdx", true,
     [](const std::string& root) { Write(root + "/data/Indexes/NEWS.sdx", "rewritten"); }},
    {"WrittenKeepingSizeAndTime", "/data/Indexes/NEWS.sdx", true,
     WriteInPlaceKeepingSizeAndTime},
    {"Removed", "/data/Indexes/NEWS.sdx", true,
     [](const std::string& root) { std::filesystem::remove(root + "/data/Indexes/NEWS.sdx"); }},
    {"Created", "/data/Indexes/NEWS_ADD_1.sdx", true,
     [](const std::string& root) { Write(root + "/data/Indexes/NEWS_ADD_1.sdx", "new"); }},
    {"ModeChanged", "/data/Indexes/NEWS.sdx", true,
     [](const std::string& root) {
       std::filesystem::permissions(root + "/data/Indexes/NEWS.sdx",
                                    std::filesystem::perms::owner_read);
     }},
    {"EntryAddedToAFolder", "/data/Indexes/", true,
     [](const std::string& root) { Write(root + "/data/Indexes/OTHER.fst", "x"); }},
    {"FolderOnTheWayReplaced", "/data/Indexes/NEWS.sdx", true,
     [](const std::string& root) {
       std::filesystem::create_directories(root + "/data2/Indexes");
       Write(root + "/data2/Indexes/NEWS.sdx", "in the new folder");
       std::filesystem::rename(root + "/data", root + "/old");
       std::filesystem::rename(root + "/data2", root + "/data");
     }},
    {"LinkOnTheWayTurned", "/link/Indexes/NEWS.sdx", true,
     [](const std::string& root) {
       std::filesystem::create_directories(root + "/data2/Indexes");
       Write(root + "/data2/Indexes/NEWS.sdx", "behind the turned link");
       std::filesystem::create_directory_symlink(root + "/data2", root + "/link2");
       std::filesystem::rename(root + "/link2", root + "/link");
     }},
    {"LinkItselfTurned", "/link", false,
     [](const std::string& root) {
       std::filesystem::create_directories(root + "/data2");
       std::filesystem::remove(root + "/link");
       std::filesystem::create_directory_symlink(root + "/data2/", root + "/link");
     }},
};

class ChangeCaseTest : public ChangeWatchTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeCaseTest, TheNextStatementSeesTheChange) {
  const ChangeCase& c = GetParam();
  std::filesystem::create_directory_symlink(root_ + "/data", root_ + "/link");
  const std::string path = root_ + c.path;
  Answer before;
  uint64_t epoch_before = 0;
  {
    const change_watch::Scope statement;
    before = Kept(path, c.follow);
    EXPECT_EQ(Kept(path, c.follow), before);
    epoch_before = change_watch::Epoch();
  }
  c.change(root_);
  ASSERT_NE(Fresh(path, c.follow), before) << "the case changes nothing that stat shows";
  const change_watch::Scope statement;
  // What was derived under the first statement's epoch is not kept.
  EXPECT_NE(change_watch::Epoch(), epoch_before);
  EXPECT_EQ(Kept(path, c.follow), Fresh(path, c.follow));
}

// Without a change the epoch stands from statement to statement, so what
// was derived from the checks may be kept; outside a statement there is
// none.
TEST_F(ChangeWatchTest, TheEpochStandsWhileNothingChanges) {
  EXPECT_EQ(change_watch::Epoch(), 0u);
  uint64_t first = 0;
  {
    const change_watch::Scope statement;
    Kept(File());
    Kept(root_ + "/data/Indexes/MISSING.sdx");
    first = change_watch::Epoch();
    EXPECT_NE(first, 0u);
  }
  const change_watch::Scope statement;
  Kept(File());
  EXPECT_EQ(change_watch::Epoch(), first);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeCaseTest, testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// A rebuild by another program publishes by renaming over the file.
TEST_F(ChangeWatchTest, AChangeByAnotherProcessIsSeenByTheNextStatement) {
  Answer before;
  {
    const change_watch::Scope statement;
    before = Kept(File());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Write(root_ + "/data/Indexes/NEWS.new", "from another process");
    std::_Exit(std::rename((root_ + "/data/Indexes/NEWS.new").c_str(), File().c_str()) == 0 ? 0
                                                                                            : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const change_watch::Scope statement;
  EXPECT_NE(Kept(File()), before);
  EXPECT_EQ(Kept(File()), Fresh(File()));
}

// A forked child does not read its parent's reports: the parent still sees
// a change that the child's statements could have swallowed.
TEST_F(ChangeWatchTest, AForkedChildLeavesItsParentsReportsAlone) {
  Answer before;
  {
    const change_watch::Scope statement;
    before = Kept(File());
  }
  Write(File(), "changed before the fork");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const change_watch::Scope statement;
    struct stat info {};
    std::_Exit(change_watch::Stat(File(), info) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const change_watch::Scope statement;
  EXPECT_EQ(Kept(File()), Fresh(File()));
}

TEST_F(ChangeWatchTest, RelativePathsAreNotKept) {
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  const change_watch::Scope statement;
  const size_t kept = change_watch::KeptCount();
  const uint64_t epoch = change_watch::Epoch();
  Kept("data/Indexes/NEWS.sdx");
  EXPECT_EQ(change_watch::KeptCount(), kept);
  // Nothing derived from that answer may be kept either.
  EXPECT_NE(change_watch::Epoch(), epoch);
  std::filesystem::current_path(cwd);
}

}  // namespace
