#include "platform/Beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// root/sub/file.txt, links inside root (relative, absolute, leading out)
// and outside/secret.txt beside root.
class BeneathTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "root/sub");
    fs::create_directories(temp_ / "outside");
    std::ofstream(temp_ / "root/sub/file.txt") << "inside";
    std::ofstream(temp_ / "outside/secret.txt") << "secret";
    fs::create_directory_symlink("sub", temp_ / "root/in_link");
    fs::create_directory_symlink(temp_ / "root/sub", temp_ / "root/abs_link");
    fs::create_directory_symlink("../outside", temp_ / "root/out_link");
    root_ = ::open((temp_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override { ::close(root_); }

  TempFolder temp_;
  int root_ = -1;
};

// The errno of opening a path for reading, 0 when it opens.
struct OpenCase {
  const char* relative;
  int resolving;     // openat2, which follows links that stay inside
  int by_component;  // without openat2, which follows none
};

const OpenCase kOpenCases[] = {
    {"sub/file.txt", 0, 0},
    {"in_link/file.txt", 0, ELOOP},
    {"abs_link/file.txt", EXDEV, ELOOP},
    {"out_link/secret.txt", EXDEV, ELOOP},
    {"../outside/secret.txt", EXDEV, EXDEV},
    {"sub/../../outside/secret.txt", EXDEV, EXDEV},
    {"/etc/hostname", EXDEV, EXDEV},
    {"/proc/self/cwd", EXDEV, EXDEV},
    {"sub/missing.txt", ENOENT, ENOENT},
};

TEST_F(BeneathTest, NoPathLeadsOutOfTheFolderEitherWay) {
  for (const OpenCase& c : kOpenCases) {
    errno = 0;
    const FileDescriptor resolved = OpenBeneath(root_, c.relative, O_RDONLY);
    EXPECT_EQ(resolved.Valid() ? 0 : errno, c.resolving) << c.relative;
    errno = 0;
    const FileDescriptor walked = OpenBeneathByComponents(root_, c.relative, O_RDONLY);
    EXPECT_EQ(walked.Valid() ? 0 : errno, c.by_component) << c.relative;
  }
}

// What a confined reach lets through: the writable root for every use, a
// readable root for reading only, nothing hidden, nothing else.
struct ReachCase {
  const char* path;  // below the test's folder
  PathUse use;
  bool allowed;
};

const ReachCase kReachCases[] = {
    {"root/sub/file.txt", PathUse::kRead, true},
    {"root/sub/file.txt", PathUse::kWrite, true},
    {"log/server.log", PathUse::kRead, true},
    {"log/server.log", PathUse::kWrite, false},
    {"outside/secret.txt", PathUse::kRead, false},
    {"root/out_link/secret.txt", PathUse::kRead, false},
    {"root/../outside/secret.txt", PathUse::kRead, false},
    {"root/sub/hidden.txt", PathUse::kRead, false},
    {"root/keys/key.txt", PathUse::kRead, false},
};

TEST_F(BeneathTest, ConfinedReachOpensOnlyBelowItsRoots) {
  fs::create_directories(temp_ / "log");
  fs::create_directories(temp_ / "root/keys");
  std::ofstream(temp_ / "log/server.log") << "log";
  std::ofstream(temp_ / "root/keys/key.txt") << "key";
  std::ofstream(temp_ / "settings") << "settings";
  fs::create_hard_link(temp_ / "settings", temp_ / "root/sub/hidden.txt");
  const auto reach = PathReach::Confined(temp_ / "root", {temp_ / "log"},
                                         {temp_ / "settings", temp_ / "root/keys"});
  for (const ReachCase& c : kReachCases) {
    const std::string path = temp_ / c.path;
    bool opened = false;
    try {
      if (c.use == PathUse::kRead) {
        opened = reach->Open(path, O_RDONLY, c.use).Valid();
      } else {
        opened = reach->Entry(path).folder.Valid();
      }
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), EACCES) << c.path << ": " << failure.what();
    }
    EXPECT_EQ(opened, c.allowed) << c.path;
  }
}

// A confined reach reaches no folder of the servers' own, whatever the
// case of its name and wherever the name stands; the local reach keeps its
// user's rights.
TEST_F(BeneathTest, ConfinedReachRefusesTheServersOwnFolders) {
  fs::create_directories(temp_ / "root/.receive");
  fs::create_directories(temp_ / "root/sub/.Receive");
  std::ofstream(temp_ / "root/.receive/tmp1.tmp") << "received";
  const auto reach = PathReach::Confined(temp_ / "root", {}, {});
  for (const char* relative : {".receive/tmp1.tmp", ".RECEIVE/tmp1.tmp", "sub/.Receive/x"}) {
    const std::string path = temp_ / (std::string("root/") + relative);
    for (const PathUse use : {PathUse::kRead, PathUse::kWrite}) {
      try {
        if (use == PathUse::kRead) {
          reach->Open(path, O_RDONLY, use);
        } else {
          reach->Entry(path);
        }
        ADD_FAILURE() << relative << " was reached";
      } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), EACCES) << relative;
        EXPECT_NE(std::string(failure.what()).find("which is reserved for the server's own use"),
                  std::string::npos)
            << failure.what();
      }
    }
  }
  EXPECT_THROW(reach->Entry(temp_ / "root/.Receive"), std::system_error);
  EXPECT_TRUE(PathReach::OfThread()
                  .Open(temp_ / "root/.receive/tmp1.tmp", O_RDONLY, PathUse::kRead)
                  .Valid());
  EXPECT_TRUE(IsReservedName(".rEcEiVe"));
  EXPECT_FALSE(IsReservedName(".receive2"));
  EXPECT_FALSE(IsReservedName("receive"));
}

// The gate of reserved places: home inside the data folder is refused
// under any spelling that reaches it (a link, ".."), the data folder
// inside home stays open, and what was opened is known by its identity.
TEST_F(BeneathTest, ReservedPlacesHoldWhatLiesInThemWhereverTheyLie) {
  fs::create_directories(temp_ / "root/home/Tasks");
  fs::create_directories(temp_ / "home2/data/PUBLIC");
  fs::create_directories(temp_ / "home2/Config");
  fs::create_directory_symlink("home", temp_ / "root/homelink");
  const std::string home = (temp_ / "root/home");
  const std::string home2 = (temp_ / "home2");
  const ReservedPlaces places({home, home2}, {(temp_ / "home2/data")});
  struct Case {
    std::string path;
    bool held;
  };
  const Case cases[] = {
      {home, true},
      {home + "/Tasks/Nightly_Update", true},
      {(temp_ / "root/homelink/Tasks"), true},
      {(temp_ / "root/sub/../home/Config/server.key"), true},
      {(temp_ / "root/sub/file.txt"), false},
      {(temp_ / "root"), false},
      {home2 + "/Config/server.key", true},
      {home2 + "/data/PUBLIC/Indexes", false},
      {home2 + "/data", false},
      {(temp_ / "root/home2"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(places.Holding(c.path).has_value(), c.held) << c.path;
  EXPECT_EQ(places.Holding(home + "/Tasks"), home);
  const int tasks = ::open((temp_ / "root/homelink").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(tasks, 0);
  EXPECT_EQ(places.OpenedAs(tasks), home);
  ::close(tasks);
  EXPECT_EQ(places.EntryAs(root_, "home"), home);
  EXPECT_FALSE(places.EntryAs(root_, "homelink"));  // the link itself is no place
  EXPECT_FALSE(places.OpenedAs(root_));
  EXPECT_TRUE(IsReservedName(".REPLICAS"));
}

// A walk follows a link only where no account but root and this one can
// have put it there; a link in a folder that others may write to (not
// sticky) may be another account's swap and stops the walk, named.
TEST(FolderWalkTest, FollowsOnlyLinksThatNoOtherAccountCanHavePut) {
  const struct {
    const char* name;
    fs::perms folder_mode;  // of the folder that holds the link
    bool followed;
  } cases[] = {{"in a folder of this account's alone", fs::perms(0755), true},
               {"in a sticky folder that everyone writes", fs::perms(01777), true},
               {"in a folder that its group writes", fs::perms(0775), false},
               {"in a folder that everyone writes", fs::perms(0777), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    fs::create_directories(temp / "target/inner");
    fs::create_directory(temp / "holder");
    fs::create_directory_symlink("../target", temp / "holder/link");
    fs::permissions(temp / "holder", c.folder_mode);
    const std::string path = temp / "holder/link/inner";
    FolderWalk walk(path);
    bool refused = false;
    while (!walk.AtEnd() && !refused) {
      refused = walk.Enter() == FolderWalk::Move::kFailed;
    }
    EXPECT_EQ(refused, !c.followed) << std::strerror(errno);
    if (c.followed) {
      struct stat reached {};
      struct stat inner {};
      ASSERT_EQ(::fstat(walk.Folder(), &reached), 0);
      ASSERT_EQ(::stat((temp / "target/inner").c_str(), &inner), 0);
      EXPECT_EQ(reached.st_ino, inner.st_ino);
    } else {
      EXPECT_EQ(walk.ForeignLink(), temp / "holder/link");
    }
  }
}

// A level reached through a link is named where it really is (below "/"
// for an absolute target, below the link's folder for a relative one), so
// that a message about it, and a command it gives, reach that level and not
// what the link leads to.
TEST(FolderWalkTest, NamesTheLevelsBehindALinkWhereTheyAre) {
  TempFolder temp;
  fs::create_directories(temp / "disk/big/data");
  fs::create_directory(temp / "srv");
  const std::string disk = temp / "disk";
  const struct {
    const char* name;
    std::string target;
    std::string big;  // how the level big is named
  } cases[] = {{"an absolute target", disk + "/big", disk + "/big"},
               {"a relative target", "../disk/big", temp / "srv/../disk/big"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp / "srv/link");
    fs::create_directory_symlink(c.target, temp / "srv/link");
    FolderWalk walk(temp / "srv/link/data");
    std::vector<std::string> reached;
    while (!walk.AtEnd()) {
      ASSERT_NE(walk.Enter(), FolderWalk::Move::kFailed) << std::strerror(errno);
      reached.push_back(walk.Reached());
    }
    ASSERT_GE(reached.size(), 2u);
    EXPECT_EQ(reached[reached.size() - 2], c.big);
    EXPECT_EQ(reached.back(), c.big + "/data");
  }
}

}  // namespace
