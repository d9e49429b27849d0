// The generation of an item under its publish lock: a writer that began
// from the generation now publishes and moves it on; one that began before
// another writer's publish is refused and moves nothing; the lock is a lock
// file of this machine whatever the settings say of the lock server.
#include "core/sharing/PublishLock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/Thrown.h"
#include "core/wire/ECComClient.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"

using testing::HasSubstr;

namespace {

TEST(PublishLockTest, WriterThatBeganBeforeAnotherPublishIsRefused) {
  nvx_test::InstallFolder install;
  install.MakeGroup("PUBLIC");
  // A lock server that is named but never answers: the publish lock and
  // the generation never go there.
  RegistryWrite(kSettingLockEnabled, "1");
  RegistryWrite(kSettingLockServer, "127.0.0.1");
  RegistryWrite(kSettingLockPort, "1");
  const publish_lock::CItem news = publish_lock::FindexItem("Public", "news");
  // A companion publishes as its findex; another item has its own.
  const publish_lock::CItem companion = publish_lock::FindexItem("PUBLIC", "NEWS_add_2");
  const publish_lock::CItem order = publish_lock::OrderItem("PUBLIC", "NEWS");

  // Never published (a lock file made before generations were kept reads
  // the same): generation 0.
  const uint64_t began = publish_lock::Generation(news);
  EXPECT_EQ(began, 0u);
  const uint64_t stale = publish_lock::Generation(companion);
  {
    const publish_lock::CPublish first(news, began, "build");
    EXPECT_EQ(first.Generation(), began + 1);
  }
  EXPECT_EQ(publish_lock::Generation(companion), began + 1);
  EXPECT_EQ(publish_lock::Generation(order), 0u);

  EXPECT_THAT(nvx_test::ThrownText([&] { publish_lock::CPublish late(companion, stale, "drop"); }),
              HasSubstr("Findex NEWS: another writer published NEWS since this drop began; "
                        "nothing was published"));
  // The refused writer moved nothing; the next writer goes on from there.
  EXPECT_EQ(publish_lock::Generation(news), began + 1);
  const publish_lock::CPublish next(news, began + 1, "build");
  EXPECT_EQ(next.Generation(), began + 2);
}

// The lock is named by group and item, whatever their case, as every
// other lock of the item, and the two joined so that no other pair gives
// the same name; a findex's publish moves the generation of its deleted
// keys on too, so a deletion that began before it reads them again.
TEST(PublishLockTest, FindexPublishMovesItsDeletedKeysOn) {
  nvx_test::InstallFolder install;
  const publish_lock::CItem news = publish_lock::FindexItem("Public", "news_ADD_1");
  const publish_lock::CItem keys = publish_lock::DeletedKeysItem("public", "News");
  EXPECT_EQ(publish_lock::LockName(news), "NORVEX_PUBLISH_2_PUBLIC/NEWS");
  EXPECT_EQ(publish_lock::LockName(keys), "NORVEX_PUBLISH_1_PUBLIC/NEWS");
  EXPECT_NE(publish_lock::LockName(publish_lock::FindexItem("PUBLIC", "A_B")),
            publish_lock::LockName(publish_lock::FindexItem("PUBLIC_A", "B")));

  const uint64_t deletion = publish_lock::Generation(keys);
  { const publish_lock::CPublish rebuild(news, publish_lock::Generation(news), "build"); }
  EXPECT_EQ(publish_lock::Generation(keys), deletion + 1);
  EXPECT_THAT(nvx_test::ThrownText([&] { publish_lock::CPublish late(keys, deletion, "deletion"); }),
              HasSubstr("another writer published NEWS since this deletion began"));
  const publish_lock::CPublish again(keys, deletion, "deletion", {},
                                     publish_lock::OnNewer::kReadAgain);
  EXPECT_TRUE(again.ReadAgain());
  EXPECT_EQ(again.Generation(), deletion + 2);
}

// A generation once given to an item is never given again, whatever names
// its lock file gets: a backup of the lock folder by hard links, a publish
// while the file has two names (which puts a fresh file carrying the
// generation in its place), a link made again after that. The backup keeps
// what it held. A fresh file in place of one with two names started again
// from 0, and the next publishes gave generations already given.
TEST(PublishLockTest, AGenerationIsNeverGivenTwiceWhateverNamesItsLockFileGets) {
  nvx_test::InstallFolder install;
  const publish_lock::CItem news = publish_lock::FindexItem("PUBLIC", "NEWS");
  const std::string file = LockFilePath(LockFolder(), publish_lock::LockName(news));
  std::set<uint64_t> given;
  const auto publish = [&] {
    const publish_lock::CPublish next(news, publish_lock::Generation(news), "build");
    EXPECT_TRUE(given.insert(next.Generation()).second)
        << "generation " << next.Generation() << " given twice";
  };
  publish();
  publish();
  const std::string backup = install.Root() + "/backup.lock";
  std::filesystem::create_hard_link(file, backup);
  const auto first_byte = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.get();
  };
  publish();
  publish();
  std::filesystem::create_hard_link(file, backup + ".2");
  publish();
  EXPECT_EQ(publish_lock::Generation(news), 5u);
  EXPECT_EQ(first_byte(backup), 2);
  EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
}

}  // namespace
