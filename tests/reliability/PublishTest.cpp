// Publishes with local lock files: a deletion and a rebuild of one findex
// (or flex-data part) are one compare-and-swap, and the publish locks of an
// item are one fixed set of lock files, whose generation keeps counting,
// whatever happens to the group's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/sharing/PublishLock.h"
#include "flexdata/DrStartPoint.h"
#include "platform/CodePage.h"
#include "tests/reliability/PausedChild.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ReliabilityFolder;

namespace {

// Where a deletion has written its new list and not yet moved it into place.
constexpr char kDeletionWritten[] = "DeletedKeys.Written";
// Where a deletion has found its key listed and not yet moved the
// generation.
constexpr char kDeletionListed[] = "DeletedKeys.Listed";
// Where a build has its new files written and takes its locks to publish.
constexpr char kBuildPublish[] = "SaFIndex.Publish";

class PublishTest : public testing::Test {
 protected:
  void SetUp() override { folder_.MakeTable("alpha", "ALPHA", 1, 20); }

  void Run(const std::string& statements) const {
    ASSERT_EQ(folder_.Run(statements).text, "") << statements;
  }

  // Flex-data index FLEX: its table, a new build of its part (open, one
  // text, close), and a deletion of a key.
  void MakeFlexTable() const {
    RunSql(folder_.Database(), "create table FLEX (body varchar(2000), Repository_ID integer, "
                               "repository_chunk_id integer, added varchar(40))");
  }
  void OpenFlex(CDrStartPoint& session) const {
    session.ConnectToDatabase(folder_.Database().connection_string.c_str(), "test");
    session.OpenFindex("FLEX", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
    session.InsertIntoFindexW(u"'one'", u"common one");
  }
  void BuildFlex() const {
    CDrStartPoint session;
    OpenFlex(session);
    session.CloseFindex(1);
  }
  nvx_test::Thrown RemoveFlex(int32_t key) const {
    return nvx_test::CatchThrown([&] {
      CDrStartPoint session;
      session.ConnectToDatabase(folder_.Database().connection_string.c_str(), "test");
      session.DeleteFromFindex("FLEX", key);
    });
  }

  ReliabilityFolder folder_;
};

// A deletion stopped after it read the list and wrote its new one; a
// rebuild removes the list meanwhile. The deletion, let go, reads the list
// again and adds its own key to it. Before, it moved its old list back, and
// the key deleted before the rebuild was hidden again.
TEST_F(PublishTest, DeletionStoppedAcrossARebuildAddsOnlyItsOwnKey) {
  Run("CREATE FINDEX news ON alpha title KEY id");
  Run("DELETE FROM FINDEX news 5");
  const nvx_test::PausedChild deletion = nvx_test::RunPaused(
      kDeletionWritten, [&] { return folder_.Run("DELETE FROM FINDEX news 7"); });
  ASSERT_TRUE(deletion.stopped);
  Run("UPDATE FINDEX news REBUILD");
  EXPECT_THAT(folder_.DeletedKeys("NEWS"), testing::IsEmpty());

  EXPECT_EQ(nvx_test::Finish(deletion), 0);
  EXPECT_EQ(folder_.DeletedKeys("NEWS"), std::vector<int32_t>{7});
}

// The same for a deletion of a key listed already, stopped after it read
// the list: the rebuild removes the list meanwhile, and the deletion, let
// go, puts its key back. Otherwise the rebuild's findex, which may hold the
// row, would show a key whose deletion was acknowledged after it.
TEST_F(PublishTest, DeletionOfAListedKeyStoppedAcrossARebuildPutsItBack) {
  Run("CREATE FINDEX news ON alpha title KEY id");
  Run("DELETE FROM FINDEX news 5");
  const nvx_test::PausedChild deletion = nvx_test::RunPaused(
      kDeletionListed, [&] { return folder_.Run("DELETE FROM FINDEX news 5"); });
  ASSERT_TRUE(deletion.stopped);
  Run("UPDATE FINDEX news REBUILD");
  EXPECT_THAT(folder_.DeletedKeys("NEWS"), testing::IsEmpty());

  EXPECT_EQ(nvx_test::Finish(deletion), 0);
  EXPECT_EQ(folder_.DeletedKeys("NEWS"), std::vector<int32_t>{5});
}

// A rebuild stopped before its publish, having read its rows; a deletion
// completes meanwhile. The rebuild, let go, publishes with the key still
// deleted, and only the key deleted before it began is gone. Before, its
// publish removed the list, and the acknowledged deletion was undone.
TEST_F(PublishTest, DeletionDuringARebuildStaysDeleted) {
  Run("CREATE FINDEX news ON alpha title KEY id");
  Run("DELETE FROM FINDEX news 5");
  const nvx_test::PausedChild rebuild = nvx_test::RunPaused(
      kBuildPublish, [&] { return folder_.Run("UPDATE FINDEX news REBUILD"); });
  ASSERT_TRUE(rebuild.stopped);
  RunSql(folder_.Database(), "delete from alpha where id = 13");
  Run("DELETE FROM FINDEX news 13");
  EXPECT_EQ(folder_.DeletedKeys("NEWS"), (std::vector<int32_t>{5, 13}));

  EXPECT_EQ(nvx_test::Finish(rebuild), 0);
  EXPECT_EQ(folder_.DeletedKeys("NEWS"), std::vector<int32_t>{13});
  // The next rebuild, which began after the deletion, removes the list.
  Run("UPDATE FINDEX news REBUILD");
  EXPECT_THAT(folder_.DeletedKeys("NEWS"), testing::IsEmpty());
}

// Deletions of a key listed already, acknowledged while a rebuild that began
// with key 5 deleted is stopped after reading its rows: each stays deleted
// once it publishes. Before, such a deletion moved nothing, and the
// rebuild's publish removed the key with those deleted before it began.
struct DeletionDuringARebuildCase {
  const char* name;
  bool row_removed;               // row 5 leaves the source after the read
  std::vector<int32_t> deleted;   // while the rebuild is stopped
  std::vector<int32_t> expected;  // the deleted keys after its publish
};

const DeletionDuringARebuildCase kDeletionDuringARebuildCases[] = {
    {"ListedKeyAgain", false, {5}, {5}},
    {"ListedKeyAgainAndANewKey", false, {5, 13}, {5, 13}},
    {"ListedKeyAgainAfterItsRowLeft", true, {5}, {5}},
};

void PrintTo(const DeletionDuringARebuildCase& c, std::ostream* out) { *out << c.name; }

class DeletionDuringARebuildTest : public PublishTest,
                                   public testing::WithParamInterface<DeletionDuringARebuildCase> {};

TEST_P(DeletionDuringARebuildTest, EveryAcknowledgedDeletionStays) {
  const DeletionDuringARebuildCase& c = GetParam();
  Run("CREATE FINDEX news ON alpha title KEY id");
  Run("DELETE FROM FINDEX news 5");
  const nvx_test::PausedChild rebuild = nvx_test::RunPaused(
      kBuildPublish, [&] { return folder_.Run("UPDATE FINDEX news REBUILD"); });
  ASSERT_TRUE(rebuild.stopped);
  if (c.row_removed) RunSql(folder_.Database(), "delete from alpha where id = 5");
  for (const int32_t key : c.deleted) Run("DELETE FROM FINDEX news " + std::to_string(key));

  EXPECT_EQ(nvx_test::Finish(rebuild), 0);
  EXPECT_EQ(folder_.DeletedKeys("NEWS"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeletionDuringARebuildTest,
                         testing::ValuesIn(kDeletionDuringARebuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for a flex-data part: deletions while a new build of it is open
// (begun with key 5 deleted) stay deleted once it closes.
TEST_F(PublishTest, FlexDeletionsDuringARebuildStayDeletedAlsoOfListedKeys) {
  MakeFlexTable();
  for (const DeletionDuringARebuildCase& c : kDeletionDuringARebuildCases) {
    if (c.row_removed) continue;  // a part's texts are handed in, not read
    SCOPED_TRACE(c.name);
    BuildFlex();
    ASSERT_THAT(folder_.DeletedKeys("FLEX"), testing::IsEmpty());
    ASSERT_EQ(RemoveFlex(5).text, "");
    CDrStartPoint session;
    OpenFlex(session);
    for (const int32_t key : c.deleted) ASSERT_EQ(RemoveFlex(key).text, "");
    session.CloseFindex(1);
    EXPECT_EQ(folder_.DeletedKeys("FLEX"), c.expected);
  }
}

// Findex A_B of group PUBLIC and findex B of group PUBLIC_A, whose names
// joined by "_" read alike: a rebuild of one stopped before its publish,
// a rebuild of the other completes, and the first then publishes too.
// Before, they shared one publish lock and generation, and the first was
// refused as if another writer had published its findex.
TEST_F(PublishTest, ItemsWhoseNamesJoinAlikeRebuildIndependently) {
  folder_.MakeGroup("PUBLIC_A");
  Run("CREATE FINDEX a_b ON alpha title KEY id; SET GROUP public_a; "
      "CREATE FINDEX b ON alpha title KEY id");
  const nvx_test::PausedChild first = nvx_test::RunPaused(kBuildPublish, [&] {
    return folder_.Run("SET GROUP public_a; UPDATE FINDEX b REBUILD");
  });
  ASSERT_TRUE(first.stopped);
  Run("UPDATE FINDEX a_b REBUILD");
  EXPECT_EQ(nvx_test::Finish(first), 0);
}

// A build killed before its publish leaves its temporary files in the
// Indexes folder; the next writer of the group, whatever it writes,
// removes them, since their process is gone.
TEST_F(PublishTest, NextWriterRemovesTheTemporaryFilesOfAKilledBuild) {
  for (const char* writer : {"DELETE FROM FINDEX news 5", "DROP FINDEX news"}) {
    SCOPED_TRACE(writer);
    Run("CREATE FINDEX news ON alpha title KEY id");
    const nvx_test::PausedChild build = nvx_test::RunPaused(
        kBuildPublish, [&] { return folder_.Run("UPDATE FINDEX news REBUILD"); });
    ASSERT_TRUE(build.stopped);
    ::kill(build.pid, SIGKILL);
    nvx_test::Reap(build.pid);
    const auto temporary = [&] {
      std::vector<std::string> found;
      for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Indexes())) {
        if (file.starts_with("tmpxxxx_")) found.push_back(file);
      }
      return found;
    };
    ASSERT_THAT(temporary(), testing::SizeIs(2));
    Run(writer);
    EXPECT_THAT(temporary(), testing::IsEmpty());
  }
}

// The same for a flex-data part: a new build of the part (its close
// removes the part's list) between a deletion's read and its publish.
TEST_F(PublishTest, FlexDeletionStoppedAcrossARebuildAddsOnlyItsOwnKey) {
  MakeFlexTable();
  BuildFlex();
  ASSERT_EQ(RemoveFlex(5).text, "");
  const nvx_test::PausedChild deletion =
      nvx_test::RunPaused(kDeletionWritten, [&] { return RemoveFlex(7); });
  ASSERT_TRUE(deletion.stopped);
  BuildFlex();
  EXPECT_THAT(folder_.DeletedKeys("FLEX"), testing::IsEmpty());

  EXPECT_EQ(nvx_test::Finish(deletion), 0);
  EXPECT_EQ(folder_.DeletedKeys("FLEX"), std::vector<int32_t>{7});
}

// A deletion completed while a new build of a flex-data part is open: the
// build's close keeps the key deleted and removes only the keys deleted
// before it began.
TEST_F(PublishTest, FlexDeletionDuringARebuildStaysDeleted) {
  MakeFlexTable();
  BuildFlex();
  ASSERT_EQ(RemoveFlex(5).text, "");
  CDrStartPoint session;
  OpenFlex(session);
  ASSERT_EQ(RemoveFlex(7).text, "");
  session.CloseFindex(1);
  EXPECT_EQ(folder_.DeletedKeys("FLEX"), std::vector<int32_t>{7});
}

// The group's folder removed and made again, with a findex built, a key
// deleted and a CREATE FINDEX that fails each time: the lock folder holds
// the same files, and the findex's generation goes on from where it was.
// Before, publish locks were named by the folder's inode: each round added
// lock files, and the findex's generation started again from 0.
TEST_F(PublishTest, LockFilesAndGenerationsOutliveTheGroupFolder) {
  const publish_lock::CItem news = publish_lock::FindexItem("PUBLIC", "NEWS");
  const auto round = [&] {
    Run("CREATE FINDEX news ON alpha title KEY id");
    Run("DELETE FROM FINDEX news 5");
    EXPECT_NE(folder_.Run("CREATE FINDEX lost ON missing title KEY id").number, -1);
  };
  round();
  const std::vector<std::string> locks = ReliabilityFolder::FilesIn(folder_.Root() + "/locks");
  const uint64_t generation = publish_lock::Generation(news);
  ASSERT_GT(generation, 0u);
  for (int again = 0; again < 2; ++again) {
    std::filesystem::remove_all(folder_.Data() + "PUBLIC");
    // Other folders made meanwhile take the numbers that the removed ones
    // freed, as they do on a busy file system.
    std::filesystem::create_directories(folder_.Root() + "/other" + std::to_string(again) +
                                        "/a/b/c/d/e/f/g");
    for (const std::string& sub : {folder_.Indexes(), folder_.Orders(), folder_.Work(),
                                   folder_.Data() + "PUBLIC/Config",
                                   folder_.Data() + "PUBLIC/DataStore"}) {
      std::filesystem::create_directories(sub);
    }
    round();
    EXPECT_EQ(ReliabilityFolder::FilesIn(folder_.Root() + "/locks"), locks) << again;
  }
  EXPECT_GT(publish_lock::Generation(news), generation);
}

}  // namespace
