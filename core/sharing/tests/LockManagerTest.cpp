/*
 * Tests CLockManager's lock names, its writer and reader locks across processes, and its requests
 * to a lock server. The local tests run a holder in another process against the lock folder set in
 * SetUp. The server tests point the settings at a CFakeServer or a loopback listener and check the
 * request numbers the manager sends, in order. Catch turns a thrown CException into its number and
 * text, so each test compares catalogue numbers and message fragments; a number of 0 means the
 * call returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/sharing/LockManager.h"
#include "core/wire/tests/support/FakeServer.h"
#include "core/sharing/tests/support/HolderProcess.h"
#include "core/wire/tests/support/Loopback.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// The catalogue number and trail of what fn throws (0 and "" when nothing).
struct Thrown {
  // 0 when fn returned without throwing.
  int number = 0;
  std::string text;
};

Thrown Catch(const std::function<void()>& fn) {
  try {
    fn();
  } catch (CException& failure) {
    // Only CException is caught here; any other exception leaves the test.
    return {failure.GetNumber(), WideToUtf8(failure.GetErrorString(200))};
  }
  return {};
}

class LockManagerTest : public testing::Test {
 protected:
  // Points the lock files at a "locks" folder inside the test's settings folder; the expected lock
  // file paths below are built from the same folder.
  void SetUp() override { settings_.Set("lock_folder", settings_.Folder() + "/locks"); }
  void UseServer(int port) {
    settings_.Set(kSettingLockEnabled, "1");
    settings_.Set(kSettingLockServer, "127.0.0.1");
    settings_.Set(kSettingLockPort, std::to_string(port));
  }
  CTestSettings settings_;
};

TEST_F(LockManagerTest, NumberedAndCompleteNames) {
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 2, 0);
  // Group, item and number 2 come out as NORVEX_2_PUBLIC_NEWS.
  EXPECT_STREQ(manager.GetLockName(), "NORVEX_2_PUBLIC_NEWS");
  // A name given whole is kept as it stands.
  CLockManager statement("NORVEX_SYNCHRONIZE_CREATENEWS");
  EXPECT_STREQ(statement.GetLockName(), "NORVEX_SYNCHRONIZE_CREATENEWS");
  // Group and item are matched whatever their case: one name for every
  // spelling, on lock files and the lock server alike.
  manager.SetLockName("Public", "byPrice", 3, 0);
  EXPECT_STREQ(manager.GetLockName(), "NORVEX_3_PUBLIC_BYPRICE");
  // The whole name comes back upper-cased, "byprice" becoming "BYPRICE".
  CLockManager typed("NORVEX_SYNCHRONIZE_ORDERbyprice");
  EXPECT_STREQ(typed.GetLockName(), "NORVEX_SYNCHRONIZE_ORDERBYPRICE");
}

TEST_F(LockManagerTest, SecondWriterInAnotherProcessTimesOutWith42) {
  // Another process takes the writer lock, and the test goes on only once it reports the lock
  // held.
  CHolderProcess holder([](CLockManager& m) { m.LockWriter(); });
  ASSERT_TRUE(holder.Held());
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 2, 0);
  // The second writer gives up with kErrLockTimeout, naming the lock file's path, and is left
  // holding no writer lock.
  const Thrown thrown = Catch([&] { manager.LockWriter(); });
  EXPECT_EQ(thrown.number, kErrLockTimeout);
  EXPECT_THAT(thrown.text, HasSubstr("Time out while waiting for write access to index"));
  EXPECT_THAT(thrown.text,
              HasSubstr(LockFilePath(settings_.Folder() + "/locks", "NORVEX_2_PUBLIC_NEWS")));
  EXPECT_EQ(manager.GetWriterFlag(), 0);
}

// A lock folder that the lock files cannot be trusted in fails every lock
// with its path, the reason and what to do, without the lock's internal
// name or the system's "Permission denied", sticky bit or not.
TEST_F(LockManagerTest, RefusedLockFolderIsNamedWithItsReasonAndRemedy) {
  const std::string open_folder = settings_.Folder() + "/open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  settings_.Set("lock_folder", open_folder);
  CLockManager manager("NORVEX_SYNCHRONIZE_CREATENEWS");
  // 0777 lets every account write the folder; 03773 adds the setgid and sticky bits but still lets
  // others write, so the sticky bit alone does not get the folder accepted.
  for (const mode_t mode : {0777, 03773}) {
    ASSERT_EQ(::chmod(open_folder.c_str(), mode), 0);
    // Writer and reader locks are refused with the same message.
    for (const std::function<void()>& take : std::vector<std::function<void()>>{
             [&] { manager.LockWriter(); }, [&] { manager.LockReader(); }}) {
      const Thrown thrown = Catch(take);
      EXPECT_THAT(thrown.text,
                  HasSubstr("The lock folder " + open_folder +
                            " is refused: accounts outside the data folder's group may write to "
                            "it. Take their write access away (chmod o-w " + open_folder +
                            "), or set \"lock_folder\" in " + RegistryFilePath() +
                            " to a folder of the installation's group"));
      EXPECT_THAT(thrown.text, Not(HasSubstr("NORVEX_")));
      EXPECT_THAT(thrown.text, Not(HasSubstr("Permission denied")));
    }
  }
}

TEST_F(LockManagerTest, KilledHolderFreesItsLocks) {
  CHolderProcess holder([](CLockManager& m) { m.LockAll(); });
  ASSERT_TRUE(holder.Held());
  holder.Kill();
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 2, 0);
  // Killing the holder frees its locks, so LockAll succeeds and then holds all ten reader counts.
  EXPECT_EQ(Catch([&] { manager.LockAll(); }).number, 0);
  EXPECT_EQ(manager.GetReaderCount(), 10);
}

TEST_F(LockManagerTest, LockAllAgainstAHeldReaderLeavesNothingHeld) {
  CHolderProcess reader([](CLockManager& m) { m.LockReader(); });
  ASSERT_TRUE(reader.Held());
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 2, 0);
  // One reader count held elsewhere makes LockAll time out; it gives back the writer lock and any
  // counts it took.
  EXPECT_EQ(Catch([&] { manager.LockAll(); }).number, kErrLockTimeout);
  EXPECT_EQ(manager.GetWriterFlag(), 0);
  EXPECT_EQ(manager.GetReaderCount(), 0);
  // Nine counts and the writer lock are free again for someone else.
  CLockManager other;
  other.SetLockName("PUBLIC", "NEWS", 2, 0);
  // While the first reader's count is still held, another writer and another reader both succeed,
  // so the failed LockAll left nothing behind.
  EXPECT_EQ(Catch([&] { other.LockWriter(); }).number, 0);
  CLockManager second_reader;
  second_reader.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_EQ(Catch([&] { second_reader.LockReader(); }).number, 0);
}

TEST_F(LockManagerTest, AskingTwiceKeepsWhatIsHeld) {
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 3, 0);
  manager.LockWriter();
  // A second LockWriter on the same manager throws instead of stacking, and the first writer stays
  // held.
  EXPECT_THAT(
      Catch([&] { manager.LockWriter(); }).text,
      HasSubstr("Writer lock manager already in use (Module:LockManager,Method:LockWriter)"));
  manager.LockReader();
  // LockAllReaders while one count is held throws too, and that count is kept.
  EXPECT_THAT(Catch([&] { manager.LockAllReaders(); }).text,
              HasSubstr("Reader lock manager already in use"));
  EXPECT_EQ(manager.GetWriterFlag(), 1);
  EXPECT_EQ(manager.GetReaderCount(), 1);
  manager.ReleaseAll();
  EXPECT_EQ(manager.GetWriterFlag(), 0);
  // ReleaseAll with nothing held returns 0.
  EXPECT_EQ(manager.ReleaseAll(), 0);
}

TEST_F(LockManagerTest, RenamingGivesBackTheOldLock) {
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 2, 0);
  manager.LockAll();
  // Setting a new name releases what was held under the old one, so another manager can take all
  // of NEWS.
  manager.SetLockName("PUBLIC", "OTHER", 2, 0);
  CLockManager other;
  other.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_EQ(Catch([&] { other.LockAll(); }).number, 0);
}

TEST_F(LockManagerTest, LocalOnlyLocksAndEmptyReleasesNeverCallTheServer) {
  CLoopbackListener listener;
  UseServer(listener.Port());
  CLockManager local;
  local.SetLockName("PUBLIC", "NEWS", 2, 1);
  local.LockAll();
  local.ReleaseAll();
  // A manager that holds nothing releases without any request.
  CLockManager idle("NORVEX_SYNCHRONIZE_DROP_FINDEX_NEWS");
  idle.ReleaseReaders();
  idle.ReleaseWriter();
  // The listener accepting nothing within its wait proves that neither manager connected.
  EXPECT_EQ(listener.Accept(200), -1);
}

TEST_F(LockManagerTest, ServerLocksUseTheirCodesAndReturnWhereTaken) {
  // A slow machine may leave the link idle long enough for a keep-alive
  // between two requests: it is answered, and room is left for a few; the
  // server ends when no client comes within its wait.
  constexpr int kKeepAliveRoom = 4;
  CFakeServer server(
      6 + kKeepAliveRoom,
      [](const CFakeRequest& request) {
        // Keep-alives get a keep-alive reply; every other request is granted.
        return request.number == kLockKeepAlive ? KeepAliveReplyBytes(3600) : ReplyBytes(0);
      },
      3000);
  UseServer(server.Port());
  {
    CLockManager manager;
    manager.SetLockName("PUBLIC", "NEWS", 2, 0);
    manager.LockAll();
    EXPECT_EQ(manager.GetReaderCount(), 10);
    // Switching the server off does not move the held locks.
    settings_.Set(kSettingLockEnabled, "0");
    manager.ReleaseAll();
    settings_.Set(kSettingLockEnabled, "1");
    manager.LockReader();
  }  // the destructor gives back the one count
  server.Join();
  std::vector<int> codes;
  for (const CFakeRequest& request : server.Requests()) {
    EXPECT_EQ(request.texts, std::vector<std::string>{"NORVEX_2_PUBLIC_NEWS"});
    if (request.number != kLockKeepAlive) codes.push_back(request.number);
  }
  // Besides keep-alives, the six requests are LockAll's two, ReleaseAll's two, LockReader's one
  // and the destructor's one, in that order.
  EXPECT_EQ(codes, (std::vector<int>{115, 117, 120, 116, 118, 119}));
}

TEST_F(LockManagerTest, ServerRefusalPassesOnAndHoldsNothing) {
  CFakeServer server(4, [](const CFakeRequest& request) {
    if (request.number == kLockKeepAlive) return KeepAliveReplyBytes(3600);
    // Only the take-all-readers request is refused, with 42 and "busy".
    return request.number == kLockTakeAllReaders ? ReplyBytes(42, "busy") : ReplyBytes(0);
  });
  UseServer(server.Port());
  CLockManager manager;
  manager.SetLockName("PUBLIC", "NEWS", 2, 0);
  // 115 granted, 117 refused on a session that 121 finds alive, and the
  // writer lock goes back with 116.
  const Thrown thrown = Catch([&] { manager.LockAll(); });
  // The server's text is passed on, marked with the client's module and method.
  EXPECT_THAT(thrown.text, HasSubstr("busy (Module:ECComClient,Method:SynchronizeLock)"));
  EXPECT_THAT(thrown.text, testing::Not(HasSubstr("is lost")));
  EXPECT_EQ(manager.GetWriterFlag(), 0);
  EXPECT_EQ(manager.GetReaderCount(), 0);
  server.Join();
  std::vector<int> codes;
  for (const CFakeRequest& request : server.Requests()) codes.push_back(request.number);
  // No reader release is sent, since no count was granted.
  EXPECT_EQ(codes, (std::vector<int>{kLockTakeWriter, kLockTakeAllReaders, kLockKeepAlive,
                                     kLockReleaseWriter}));
}

}  // namespace
