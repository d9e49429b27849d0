/*
 * Tests CDrDelete's list of deleted keys for a flex-data index, kept as a count followed by the
 * keys in ascending order. DeleteID inserts a key at the place FindKeyPosition reports and leaves
 * the file alone when the key is already listed. A new key is sent to the replica once a
 * replication pass runs. Damaged or unreadable lists are refused and left as they were. A killed
 * child process shows that a rewrite goes through a temporary file, which the next clean-up
 * removes.
 */
#include "flexdata/DrDelete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/sharing/ReplicaLag.h"
#include "core/tests/support/BlockFiles.h"
#include "core/wire/tests/support/FakeServer.h"
#include "core/tests/support/StoppedChild.h"
#include "core/STDFUN.h"
#include "errors/ErrorNumbers.h"
#include "flexdata/tests/support/FlexFolder.h"
#include "platform/Registry.h"

using nvx_test::CatchThrown;
using nvx_test::FlexFolder;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

class DrDeleteTest : public testing::Test {
 protected:
  FlexFolder folder_;
  // Declared after folder_ so that folder_ exists when this member is initialised, since members
  // initialise in declaration order.
  CDrDelete deleter_{&folder_.Settings()};
};

struct InsertCase {
  const char* name;
  std::vector<int32_t> before;  // count and keys; empty: no file
  int32_t key;
  std::vector<int32_t> after;
};

// Example: "Middle" starts from {3, 5, 9, 20}, where 7 belongs after 5, so the file becomes {4, 5,
// 7, 9, 20}. "Listed" asks for 9, which is already present, and the file stays unchanged.
const InsertCase kInsertCases[] = {
    {"NoFile", {}, 42, {1, 42}},
    {"First", {3, 5, 9, 20}, 1, {4, 1, 5, 9, 20}},
    {"Middle", {3, 5, 9, 20}, 7, {4, 5, 7, 9, 20}},
    {"Last", {3, 5, 9, 20}, 25, {4, 5, 9, 20, 25}},
    {"Listed", {3, 5, 9, 20}, 9, {3, 5, 9, 20}},
    {"SevenKeys", {7, 10, 20, 30, 40, 50, 60, 70}, 65, {8, 10, 20, 30, 40, 50, 60, 65, 70}},
};

class InsertTest : public DrDeleteTest, public testing::WithParamInterface<InsertCase> {};

TEST_P(InsertTest, KeyGoesInOrder) {
  const InsertCase& c = GetParam();
  if (!c.before.empty()) folder_.WriteInts("NEWS.del", c.before);
  EXPECT_EQ(deleter_.DeleteID("NEWS", c.key, 0), 0);
  EXPECT_EQ(folder_.ReadInts("NEWS.del"), c.after);
  // Only the list remains, so the rewrite left no temporary file behind.
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

INSTANTIATE_TEST_SUITE_P(Keys, InsertTest, testing::ValuesIn(kInsertCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindKeyPositionTest, LastSmallerKeyOrListed) {
  // The result is the index of the last key smaller than the one sought, -1 when there is none
  // (including an empty list), and -2 when the key is already present.
  const int32_t keys[] = {5, 9, 20};
  EXPECT_EQ(CDrDelete::FindKeyPosition(keys, 1, 3), -1);
  EXPECT_EQ(CDrDelete::FindKeyPosition(keys, 7, 3), 0);
  EXPECT_EQ(CDrDelete::FindKeyPosition(keys, 25, 3), 2);
  EXPECT_EQ(CDrDelete::FindKeyPosition(keys, 9, 3), -2);
  EXPECT_EQ(CDrDelete::FindKeyPosition(keys, 9, 0), -1);
}

// A listed key writes nothing and sends nothing; a new one is sent once.
TEST_F(DrDeleteTest, ListedKeyWritesAndSendsNothing) {
  folder_.WriteInts("NEWS.del", {2, 5, 9});
  struct stat before {};
  ::stat(folder_.Path("NEWS.del").c_str(), &before);
  CFakeServer server(1, [](const CFakeRequest&) { return ReplyBytes(0); }, 3000);
  RegistryWrite(kSettingSyncEnabled, "1");
  RegistryWrite(kSettingSyncServer, "127.0.0.1");
  RegistryWrite(kSettingSyncPort, std::to_string(server.Port()));
  deleter_.DeleteID("NEWS", 9, 1);
  struct stat after {};
  ::stat(folder_.Path("NEWS.del").c_str(), &after);
  // An unchanged inode shows that the listed key did not cause the file to be replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  deleter_.DeleteID("NEWS", 7, 1);
  replica_lag::Replicate();
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].number, kRequestSyncReplaceSet);
  EXPECT_THAT(server.Requests()[0].texts, ElementsAre("NEWS"));
  EXPECT_THAT(folder_.ReadInts("NEWS.del"), ElementsAre(3, 5, 7, 9));
}

struct DamageCase {
  const char* name;
  std::string bytes;
};

// The lengths are passed explicitly so that the embedded zero bytes stay in each string; without
// them a literal would end at its first zero.
const DamageCase kDamageCases[] = {
    {"CountSaysThreeHoldsTwo", std::string("\3\0\0\0\1\0\0\0\2\0\0\0", 12)},
    {"ShorterThanACount", std::string("\1\0", 2)},
    {"TrailingBytes", std::string("\1\0\0\0\1\0\0\0\0", 9)},
};

class DamageTest : public DrDeleteTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, DamagedListRaises53AndStays) {
  const std::string& bytes = GetParam().bytes;
  folder_.Write("NEWS.del", bytes);
  const auto thrown = CatchThrown([&] { deleter_.DeleteID("NEWS", 4, 0); });
  EXPECT_EQ(thrown.number, kErrIndex);
  EXPECT_THAT(thrown.text, HasSubstr("Module:DrDelete"));
  // The bytes are compared exactly, so a refused list must be neither rewritten nor truncated.
  EXPECT_EQ(folder_.Read("NEWS.del"), bytes);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

INSTANTIATE_TEST_SUITE_P(Files, DamageTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DrDeleteTest, UnreadableListIsLeftAlone) {
  // A directory at the list's path cannot be read as a file; the check afterwards shows DeleteID
  // did not remove it or put a new list in its place.
  std::filesystem::create_directories(folder_.Path("NEWS.del/inside"));
  const auto thrown = CatchThrown([&] { deleter_.DeleteID("NEWS", 4, 0); });
  EXPECT_THAT(thrown.text, HasSubstr("deleted-key file"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_.Path("NEWS.del/inside")));
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

// A deletion killed after writing its new list leaves the list as it was
// and a temporary file under a name of the dead process, which the group's
// next clean-up removes (a name that no clean-up knows stayed for good).
TEST_F(DrDeleteTest, KilledDeletionLeavesNothingTheNextCleanUpKeeps) {
  folder_.WriteInts("NEWS.del", {2, 5, 9});
  // The helper runs the deletion in a child process that stops at the named point and is then
  // killed by a signal, which WIFSIGNALED confirms.
  const int status = nvx_test::RunStoppedAt("DeletedKeys.Written", [&] {
    CDrDelete(&folder_.Settings()).DeleteID("NEWS", 7, 0);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(folder_.ReadInts("NEWS.del"), (std::vector<int32_t>{2, 5, 9}));
  const std::vector<std::string> left = folder_.Files();
  ASSERT_EQ(left.size(), 2u);
  // The folder listing is sorted, so NEWS.del comes first and the leftover temporary file is the
  // second entry.
  EXPECT_THAT(left[1], testing::MatchesRegex("tmpxxxx_[0-9]+_p[0-9]+\\.tmp"));
  // The clean-up finds and removes exactly this one file.
  EXPECT_EQ(CSTDFUN::RemoveAbandonedTempFiles(folder_.Settings()), 1);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
  // Repeating the same deletion afterwards succeeds normally.
  EXPECT_EQ(deleter_.DeleteID("NEWS", 7, 0), 0);
  EXPECT_EQ(folder_.ReadInts("NEWS.del"), (std::vector<int32_t>{3, 5, 7, 9}));
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

}  // namespace
