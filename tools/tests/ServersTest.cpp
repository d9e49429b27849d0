// nvxsyncserver and nvxlockserver end to end: each test starts the real
// program on an ephemeral loopback port and stops it with SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/sharing/DeletedKeys.h"
#include "core/wire/ECComClient.h"
#include "core/sharing/FindexSet.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/OrderReplace.h"
#include "core/sharing/ReplicaRecord.h"
#include "platform/StepPoints.h"
#include "core/sharing/tests/support/HolderProcess.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/tests/support/Thrown.h"
#include "core/tests/support/StoppedChild.h"
#include "platform/CodePage.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/FolderSwapper.h"
#include "flexdata/DrChunker.h"
#include "platform/Beneath.h"
#include "tools/LockServer.h"
#include "tools/tests/support/StatusReply.h"
#include "core/sharing/tests/support/Publishing.h"

using nvx_test::ChildProgram;
using testing::HasSubstr;
namespace fs = std::filesystem;

using nvx_test::ThrownText;

namespace {

class SyncServerTest : public testing::Test {
 protected:
  void SetUp() override {
    local_ = settings_.Folder() + "/local/";
    remote_ = settings_.Folder() + "/remote";
    fs::create_directories(local_ + "PUBLIC/Indexes");
    fs::create_directories(remote_);
    settings_.Set("lock_folder", settings_.Folder() + "/locks");
    settings_.Set(kSettingSyncEnabled, "1");
    settings_.Set(kSettingSyncServer, "127.0.0.1");
    StartServer();
    defs_.SetDataPath(local_.c_str());
  }

  // Starts the server (in place of one running) with umask mask.
  void StartServer(mode_t mask = 022) {
    server_.reset();
    const mode_t old_mask = ::umask(mask);
    server_ = std::make_unique<ChildProgram>(
        NVX_SYNC_SERVER, std::vector<std::string>{"--port", "0", "--data", remote_},
        ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
    ::umask(old_mask);
    ASSERT_GT(server_->Port(), 0);
    settings_.Set(kSettingSyncPort, std::to_string(server_->Port()));
  }

  // Sends request 113 with a raw path; returns the reply's status and text.
  std::pair<int, std::string> RawDelete(const std::string& path) {
    CECComClient client;
    client.ConnectToServer("127.0.0.1", server_->Port());
    client.PutSOM();
    client.PutInt(kRequestSyncDeleteFile);
    client.PutStr(path.c_str());
    client.PutEOM();
    client.Flush();
    const nvx_test::StatusReply reply = nvx_test::ReadStatusReply(client);
    client.CheckEOM();
    return {reply.status, reply.message};
  }

  // Whether the receive folder is empty or becomes so within 10 s: the
  // files a request received go when its connection ends, after the reply.
  bool ReceiveFolderEmptied() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::is_empty(remote_ + "/.receive") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::is_empty(remote_ + "/.receive");
  }

  // Starts another server on data with the settings file settings; its
  // standard error goes to AnotherServersErrors(), its process id to
  // AnotherServersPid(). With pause_at, it stops itself at that step point
  // (platform/StepPoints.h) until it is sent SIGCONT, and this call returns
  // once it listens or ends.
  std::unique_ptr<ChildProgram> StartAnother(const std::string& data, const std::string& settings,
                                             const std::string& pause_at = "") const {
    return std::make_unique<ChildProgram>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 "echo $$ >\"$5\"; NVX_PAUSE_AT=\"$4\" NORVEX_REGISTRY=\"$0\" "
                                 "exec \"$1\" --port 0 --data \"$2\" 2>\"$3\"",
                                 settings, NVX_SYNC_SERVER, data, AnotherServersErrors(), pause_at,
                                 AnotherServersPid()},
        ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
  }
  std::string AnotherServersErrors() const { return settings_.Folder() + "/another.err"; }
  std::string AnotherServersPid() const { return settings_.Folder() + "/another.pid"; }

  // Whether process pid stops (at a step point) within 30 s.
  static bool Stopped(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(status, line);
      const size_t name_end = line.rfind(')');
      if (name_end != std::string::npos && line.compare(name_end, 3, ") T") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Replicates a chunk file of the group PUBLIC through the server on port
  // and returns what the server's data folder then holds of it.
  std::string Replicated(int port, const std::string& data, const std::string& bytes) {
    const std::string local_file = local_ + "PUBLIC/Indexes/news.chk";
    WriteWholeFile(local_file, bytes);
    settings_.Set(kSettingSyncPort, std::to_string(port));
    CECComClient copy;
    EXPECT_EQ(copy.SynchronizeCopyFile(defs_, local_file.c_str()), 0);
    return ReadWholeFile(data + "/PUBLIC/INDEXES/NEWS.CHK");
  }

  // Records an item of the replica as received from a builder, as the
  // replication that wrote it would have.
  void MarkReplica(const char* group, replica_record::Kind kind, const char* name) const {
    const FileDescriptor data(::open(remote_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    ASSERT_EQ(::fstat(data.Get(), &status), 0);
    replica_record::RecordAt(data.Get(), status, group, kind, name, "builder.example");
  }

  CTestSettings settings_;
  std::string local_;
  std::string remote_;
  CGlobalDefs defs_;
  std::unique_ptr<ChildProgram> server_;
};

TEST_F(SyncServerTest, FileIsReplicatedBy114AndRemovedBy113) {
  const std::string local_file = local_ + "PUBLIC/Indexes/news.chk";
  WriteWholeFile(local_file, std::string(70000, 'w'));
  CECComClient copy;
  EXPECT_EQ(copy.SynchronizeCopyFile(defs_, local_file.c_str()), 0);
  const std::string remote_file = remote_ + "/PUBLIC/INDEXES/NEWS.CHK";
  EXPECT_EQ(ReadWholeFile(remote_file), std::string(70000, 'w'));
  // The flex-data index is a replica of the builder now.
  CGlobalDefs replica;
  replica.SetDataPath(remote_.c_str());
  EXPECT_EQ(replica_record::BuilderOf(replica, replica_record::Kind::kFindex, "news"),
            "127.0.0.1");
  // The installation's group reads replicated files as it reads the builder's.
  EXPECT_EQ(fs::status(remote_file).permissions(), fs::perms(0660));

  WriteWholeFile(local_file, "second");
  CECComClient replace;
  EXPECT_EQ(replace.SynchronizeCopyFile(defs_, local_file.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(remote_file), "second");

  CECComClient remove;
  EXPECT_EQ(remove.SynchronizeDeleteFile(defs_, local_file.c_str()), 0);
  EXPECT_FALSE(fs::exists(remote_file));
  // Nothing but the replicated folders (and the replica's record, and the
  // lock file of the server that serves the folder) is left in the data
  // folder.
  for (const auto& entry : fs::recursive_directory_iterator(remote_)) {
    EXPECT_TRUE(entry.is_directory() ||
                entry.path().parent_path().parent_path().filename() == kReplicaFolderName ||
                entry.path() == fs::path(remote_) / kReceiveLockName)
        << entry.path();
  }
  EXPECT_EQ(server_->Stop(), 0);
}

// Request 113 removes a chunk file under the lock its readers and writers
// take: the writer lock of the chunk file's lock.
TEST_F(SyncServerTest, RemovalWaitsForTheHolderOfTheChunkFile) {
  const std::string remote_file = remote_ + "/PUBLIC/Indexes/NEWS.chk";
  fs::create_directories(fs::path(remote_file).parent_path());
  WriteWholeFile(remote_file, "read");
  MarkReplica("PUBLIC", replica_record::Kind::kFindex, "NEWS");
  CLockManager holder;
  holder.SetLockName("PUBLIC", "NEWS", kChunkFileLock, 0);
  holder.LockWriter();
  const std::string path = "[NORVEX_DATA]\\PUBLIC\\Indexes\\NEWS.chk";
  EXPECT_EQ(RawDelete(path).first, 1);
  EXPECT_TRUE(fs::exists(remote_file));
  holder.ReleaseAll();
  EXPECT_EQ(RawDelete(path), (std::pair<int, std::string>{0, ""}));
  EXPECT_FALSE(fs::exists(remote_file));
}

struct FolderModeCase {
  const char* group;
  const char* indexes;  // the group's findex folder as the request names it
  mode_t data_folder_mode;
  bool deleted_key;  // request 112 makes the folders, else request 114
};

const FolderModeCase kFolderModeCases[] = {
    {"SETGID", "SETGID/INDEXES", 02770, false},
    {"PLAIN", "PLAIN/INDEXES", 0770, false},
    {"KEYS", "KEYS/Indexes", 02770, true},
};

// Folders that the server makes for what it replicates are shared with the
// installation's group as the data folder's own are (its group and setgid
// bit, owner and group full access), whatever the server's umask; its lock
// file, which the servers of every account open, gets that group and 0660
// (the one the first server made before the data folder had the group
// too).
TEST_F(SyncServerTest, FoldersItMakesAreSharedAsTheDataFolder) {
  // As root the test gives the data folder a group other than its own.
  const gid_t group = ::geteuid() == 0 ? 100 : ::getegid();
  ASSERT_EQ(::chown(remote_.c_str(), static_cast<uid_t>(-1), group), 0);
  StartServer(077);
  struct stat lock {};
  ASSERT_EQ(::stat((remote_ + "/" + kReceiveLockName).c_str(), &lock), 0);
  EXPECT_EQ(lock.st_gid, group);
  EXPECT_EQ(lock.st_mode & 07777, 0660u);
  for (const FolderModeCase& c : kFolderModeCases) {
    ASSERT_EQ(::chmod(remote_.c_str(), c.data_folder_mode), 0) << c.group;
    CECComClient client;
    if (c.deleted_key) {
      EXPECT_EQ(client.SynchronizeDeleteFromIndex(c.group, "NEWS", 7), 0) << c.group;
    } else {
      const std::string local_file = local_ + c.group + "/Indexes/news.chk";
      fs::create_directories(local_ + c.group + "/Indexes");
      WriteWholeFile(local_file, "replicated");
      EXPECT_EQ(client.SynchronizeCopyFile(defs_, local_file.c_str()), 0) << c.group;
    }
    for (const char* folder : {c.group, c.indexes}) {
      struct stat info {};
      ASSERT_EQ(::stat((remote_ + "/" + folder).c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_gid, group) << folder;
      EXPECT_EQ(info.st_mode & 07777, c.data_folder_mode) << folder;
    }
  }
}

TEST_F(SyncServerTest, PathsLeavingTheDataFolderAreRefused) {
  WriteWholeFile(settings_.Folder() + "/outside", "keep");
  for (const std::string& path :
       {std::string("[NORVEX_DATA]\\..\\outside"), std::string("[NORVEX_DATA]\\A\\..\\..\\outside"),
        settings_.Folder() + "/outside", std::string("[NORVEX_DATA]\\")}) {
    const auto [status, text] = RawDelete(path);
    EXPECT_EQ(status, 1) << path;
    EXPECT_THAT(text, HasSubstr("Path outside the data folder")) << path;
  }
  EXPECT_EQ(ReadWholeFile(settings_.Folder() + "/outside"), "keep");
}

// A member swaps a folder of the data folder with a link to a folder
// outside, over and over, while files in it are replicated and removed:
// nothing outside is written or deleted.
TEST_F(SyncServerTest, FolderSwappedForALinkDuringRequestsLeadsNowhereOutside) {
  const std::string inside = remote_ + "/G", link = remote_ + "/GLINK",
                    away = settings_.Folder() + "/away/G";
  fs::create_directories(inside + "/Indexes");
  fs::create_directories(away + "/Indexes");
  fs::create_directories(local_ + "G/Indexes");
  WriteWholeFile(away + "/Indexes/VICTIM.CHK", "keep");
  WriteWholeFile(local_ + "G/Indexes/planted.chk", "planted");
  fs::create_directory_symlink(away, link);
  nvx_test::FolderSwapper swapper(inside, link);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 100 && std::chrono::steady_clock::now() < end; ++round) {
    try {
      CECComClient copy;
      copy.SynchronizeCopyFile(defs_, (local_ + "G/Indexes/planted.chk").c_str());
    } catch (const CException&) {
    }
    RawDelete("[NORVEX_DATA]\\G\\Indexes\\VICTIM.CHK");
  }
  EXPECT_GT(swapper.Stop(), 0);
  EXPECT_FALSE(fs::exists(away + "/Indexes/PLANTED.CHK"));
  EXPECT_EQ(ReadWholeFile(away + "/Indexes/VICTIM.CHK"), "keep");
}

TEST_F(SyncServerTest, StrangersWithoutTheKeyChangeNothing) {
  const std::string remote_file = remote_ + "/PUBLIC/INDEXES/NEWS.FST";
  fs::create_directories(remote_ + "/PUBLIC/INDEXES");
  WriteWholeFile(remote_file, "keep");
  CRawConnection stranger(server_->Port());
  ASSERT_TRUE(stranger.Connected());
  const std::string path = "[NORVEX_DATA]\\PUBLIC\\INDEXES\\NEWS.FST";
  std::string request("\x0A\x00\x03\x00", 4);
  request += std::string("\x71\x00\x00\x00", 4) + std::string("\x01\x00", 2);
  request += std::string(1, static_cast<char>(path.size())) + std::string(3, '\0') + path;
  request += std::string("\x09\x00", 2);
  ASSERT_TRUE(stranger.Send(request));
  // Closed (or reset) without a reply.
  EXPECT_EQ(stranger.ReadUntilClosed(std::chrono::seconds(30)), std::string());
  EXPECT_EQ(ReadWholeFile(remote_file), "keep");
}

TEST_F(SyncServerTest, FileItemsOnlyForReplicationWithinTheLimit) {
  settings_.Set("server_syncronize_max_file", "1000");
  const std::string local_file = local_ + "PUBLIC/Indexes/news.chk";
  WriteWholeFile(local_file, std::string(5000, 'x'));
  CECComClient big;
  EXPECT_THAT(ThrownText([&] { big.SynchronizeCopyFile(defs_, local_file.c_str()); }),
              HasSubstr("File item of 5000 bytes refused: the limit is 1000 bytes"));
  // A file item where a path belongs is refused too.
  CECComClient misplaced;
  misplaced.ConnectToServer("127.0.0.1", server_->Port());
  CSimpleFile record;
  record.LocalPath = CStr(local_file.c_str());
  record.TransferName = CStr("[NORVEX_DATA]\\PUBLIC\\INDEXES\\NEWS.CHK");
  misplaced.PutSOM();
  misplaced.PutInt(kRequestSyncDeleteFile);
  misplaced.Put(record);
  misplaced.PutEOM();
  misplaced.Flush();
  const nvx_test::StatusReply refused = nvx_test::ReadStatusReply(misplaced);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.message, HasSubstr("File items are not accepted here"));
  EXPECT_FALSE(fs::exists(remote_ + "/PUBLIC/INDEXES/NEWS.CHK"));
  EXPECT_TRUE(fs::is_empty(remote_ + "/.receive"));
  // Within the limit it is replicated, and nothing stays in the receive folder.
  WriteWholeFile(local_file, std::string(1000, 'y'));
  CECComClient fits;
  EXPECT_EQ(fits.SynchronizeCopyFile(defs_, local_file.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(remote_ + "/PUBLIC/INDEXES/NEWS.CHK"), std::string(1000, 'y'));
  EXPECT_TRUE(fs::is_empty(remote_ + "/.receive"));
}

TEST_F(SyncServerTest, RefusalOfAnOversizedFileReachesTheClientStillSending) {
  settings_.Set("server_syncronize_max_file", "1000");
  const std::string local_file = local_ + "PUBLIC/Indexes/news.chk";
  WriteWholeFile(local_file, std::string(4 << 20, 'x'));
  CECComClient big;
  EXPECT_THAT(ThrownText([&] { big.SynchronizeCopyFile(defs_, local_file.c_str()); }),
              HasSubstr("File item of 4194304 bytes refused: the limit is 1000 bytes"));
}

TEST_F(SyncServerTest, SurvivesBrokenRequestsAndDeletesKeysInOrder) {
  {
    CECComClient broken;
    broken.ConnectToServer("127.0.0.1", server_->Port());
    broken.PutSOM();
    broken.PutInt(kRequestSyncDeleteKey);
    broken.PutStr("PUBLIC");
    broken.Flush();  // the connection ends in the middle of the request
  }
  CECComClient unknown;
  unknown.ConnectToServer("127.0.0.1", server_->Port());
  unknown.PutSOM();
  unknown.PutInt(999);
  unknown.PutEOM();
  unknown.Flush();
  const nvx_test::StatusReply refused = nvx_test::ReadStatusReply(unknown);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.message, HasSubstr("Unknown request 999"));

  for (int key : {9, 3, 9}) {
    CECComClient client;
    EXPECT_EQ(client.SynchronizeDeleteFromIndex("PUBLIC", "NEWS", key), 0);
  }
  EXPECT_EQ(ReadWholeFile(remote_ + "/PUBLIC/Indexes/NEWS.del"),
            std::string("\x02\0\0\0\x03\0\0\0\x09\0\0\0", 12));
  CECComClient traversal;
  EXPECT_THAT(ThrownText([&] { traversal.SynchronizeDeleteFromIndex("..", "NEWS", 1); }),
              HasSubstr("Invalid group or findex name"));
}

// Request 113 on the receive folder removed it, and every later transfer
// failed until a restart.
TEST_F(SyncServerTest, ReceiveFolderIsReachedByNoRequest) {
  for (const char* path :
       {"[NORVEX_DATA]\\.receive", "[NORVEX_DATA]\\.RECEIVE", "[NORVEX_DATA]\\.Receive\\",
        "[NORVEX_DATA]\\.receive\\tmp0001.tmp", "[NORVEX_DATA]\\PUBLIC\\.receive\\NEWS.SDX",
        "[NORVEX_DATA]\\.receive/../PUBLIC", "[NORVEX_DATA]\\.Receive.Lock",
        "[NORVEX_DATA]\\PUBLIC\\Indexes\\.receive.lock"}) {
    const auto [status, text] = RawDelete(path);
    EXPECT_EQ(status, 1) << path;
    EXPECT_THAT(text, HasSubstr("which is reserved for the server's own use")) << path;
  }
  fs::create_directories(local_ + ".receive");
  const std::string into_it = local_ + ".receive/planted";
  WriteWholeFile(into_it, "planted");
  EXPECT_THAT(ThrownText([&] { CECComClient().SynchronizeCopyFile(defs_, into_it.c_str()); }),
              HasSubstr("Path names the folder .RECEIVE, which is reserved"));
  EXPECT_THAT(
      ThrownText([&] { CECComClient().SynchronizeDeleteFromIndex(".Receive", "NEWS", 7); }),
      HasSubstr("Path names the folder .Receive, which is reserved"));
  // Nor through a link in the data folder that leads to it: a file being
  // received stays, and nothing is put there.
  fs::create_directory_symlink(".receive", remote_ + "/INBOX");
  WriteWholeFile(remote_ + "/.receive/tmp0001.tmp", "received");
  const auto [status, text] = RawDelete("[NORVEX_DATA]\\INBOX\\Indexes\\tmp0001.chk");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, HasSubstr("Path leads into the folder .receive, which is reserved"));
  fs::create_directories(local_ + "INBOX/Indexes");
  const std::string through_link = local_ + "INBOX/Indexes/planted.chk";
  WriteWholeFile(through_link, "planted");
  EXPECT_THAT(ThrownText([&] { CECComClient().SynchronizeCopyFile(defs_, through_link.c_str()); }),
              HasSubstr("Path leads into the folder .receive, which is reserved"));
  EXPECT_EQ(ReadWholeFile(remote_ + "/.receive/tmp0001.tmp"), "received");
  fs::remove(remote_ + "/.receive/tmp0001.tmp");
  // The folder is still there and empty, and replication goes on through it.
  EXPECT_TRUE(fs::is_directory(remote_ + "/.receive"));
  EXPECT_TRUE(ReceiveFolderEmptied());
  const std::string local_file = local_ + "PUBLIC/Indexes/news.chk";
  WriteWholeFile(local_file, "replicated");
  CECComClient after;
  EXPECT_EQ(after.SynchronizeCopyFile(defs_, local_file.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(remote_ + "/PUBLIC/INDEXES/NEWS.CHK"), "replicated");
}

// A link planted in the place of the server's lock file leads nowhere: the
// server locks a file of its own there and leaves the link's target as it
// was.
TEST_F(SyncServerTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  server_.reset();
  const std::string victim = settings_.Folder() + "/victim";
  WriteWholeFile(victim, "keep");
  const std::string lock_file = remote_ + "/" + kReceiveLockName;
  fs::remove(lock_file);
  fs::create_symlink(victim, lock_file);
  StartServer();
  EXPECT_EQ(ReadWholeFile(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_file)));
  const auto another = StartAnother(remote_, settings_.Folder() + "/registry.conf");
  EXPECT_LT(another->Port(), 0) << "a second server started beside the first";
}

// Two data folders whose paths differ only in case are two folders, each
// served by a server of its own. The lock that keeps one server per data
// folder was named by the folder's path upper-cased, and the second server
// refused to start.
TEST_F(SyncServerTest, DataFoldersWhosePathsDifferOnlyInCaseAreEachServed) {
  const std::string upper = settings_.Folder() + "/REMOTE";
  fs::create_directories(upper);
  const auto another = StartAnother(upper, settings_.Folder() + "/registry.conf");
  ASSERT_GT(another->Port(), 0) << ReadWholeFile(AnotherServersErrors());
  EXPECT_EQ(Replicated(another->Port(), upper, "upper"), "upper");
  EXPECT_EQ(Replicated(server_->Port(), remote_, "lower"), "lower");
  EXPECT_EQ(ReadWholeFile(upper + "/PUBLIC/INDEXES/NEWS.CHK"), "upper");
}

// The data folder itself decides which server serves it, whatever lock
// folder the settings name: a second server on the folder, under settings
// with another lock folder and by another spelling of the folder's path,
// refuses to start, and the first one's files in transit stay. The second
// started, made the receive folder anew, and the first failed every later
// receive.
TEST_F(SyncServerTest, ASecondServerUnderOtherSettingsOnTheDataFolderRefusesToStart) {
  const std::string other_settings = settings_.Folder() + "/other.conf";
  WriteWholeFile(other_settings, "lock_folder=" + settings_.Folder() + "/other-locks\n");
  const std::string in_transit = remote_ + "/.receive/in-transit";
  WriteWholeFile(in_transit, "received");
  const auto another = StartAnother(remote_ + "/../remote/", other_settings);
  EXPECT_LT(another->Port(), 0) << "the second server started";
  EXPECT_EQ(ReadWholeFile(in_transit), "received");
  if (another->Port() > 0) return;
  EXPECT_EQ(another->Wait(), 1);
  EXPECT_THAT(ReadWholeFile(AnotherServersErrors()),
              HasSubstr("Another synchronization server (process " +
                        std::to_string(server_->Pid()) + ") serves the data folder " + remote_ +
                        "/../remote/: one server at a time receives into its folder"));
  EXPECT_EQ(Replicated(server_->Port(), remote_, "replicated"), "replicated");
}

// Whatever a member of the group does to the lock file's name while a
// server runs (the data folder is group-writable and not sticky, as the
// guide leaves it), a second server on the folder refuses to start, and
// the first one's file in transit stays. The second server locked a fresh
// file at the name, emptied the receive folder and served beside the first.
struct LockFileChange {
  const char* name;
  void (*change)(const std::string& lock_file, const std::string& aside);
  bool names_process;  // the file still tells the running server's id
};

class ReceiveLockChangeTest : public SyncServerTest,
                              public testing::WithParamInterface<LockFileChange> {};

TEST_P(ReceiveLockChangeTest, ASecondServerIsRefusedAndTheFirstKeepsItsFiles) {
  const std::string in_transit = remote_ + "/.receive/in-transit";
  WriteWholeFile(in_transit, "received");
  const std::string lock_file = remote_ + "/" + kReceiveLockName;
  GetParam().change(lock_file, settings_.Folder() + "/aside.lock");
  const auto another = StartAnother(remote_, settings_.Folder() + "/registry.conf");
  EXPECT_LT(another->Port(), 0) << "the second server started";
  EXPECT_EQ(ReadWholeFile(in_transit), "received");
  if (another->Port() > 0) return;
  EXPECT_EQ(another->Wait(), 1);
  const std::string errors = ReadWholeFile(AnotherServersErrors());
  EXPECT_THAT(errors, HasSubstr("Another synchronization server"));
  EXPECT_EQ(errors.find("(process " + std::to_string(server_->Pid()) + ")") != std::string::npos,
            GetParam().names_process)
      << errors;
  EXPECT_EQ(Replicated(server_->Port(), remote_, "replicated"), "replicated");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReceiveLockChangeTest,
    testing::Values(
        LockFileChange{"Removed",
                       [](const std::string& lock_file, const std::string&) {
                         fs::remove(lock_file);
                       },
                       false},
        LockFileChange{"RenamedAway",
                       [](const std::string& lock_file, const std::string& aside) {
                         fs::rename(lock_file, aside);
                       },
                       false},
        LockFileChange{"ReplacedByALink",
                       [](const std::string& lock_file, const std::string& aside) {
                         fs::rename(lock_file, aside);
                         fs::create_symlink(aside, lock_file);
                       },
                       false},
        LockFileChange{"ReplacedByAnEmptyFile",
                       [](const std::string& lock_file, const std::string&) {
                         fs::remove(lock_file);
                         WriteWholeFile(lock_file, "");
                       },
                       false},
        LockFileChange{"GivenASecondName",
                       [](const std::string& lock_file, const std::string& aside) {
                         fs::create_hard_link(lock_file, aside);
                       },
                       true}),
    [](const testing::TestParamInfo<LockFileChange>& info) { return std::string(info.param.name); });

// A second server whose data path leads to a served folder once it has
// locked the folder that the path named first empties and makes only the
// receive folder of the folder it locked: the served folder's files in
// transit stay and its server still replicates. The second server emptied
// the receive folder by its path, the served one's, and the server there
// failed every receive from then on.
TEST_F(SyncServerTest, AServerEmptiesOnlyTheReceiveFolderOfTheFolderItLocked) {
  const std::string in_transit = remote_ + "/.receive/in-transit";
  WriteWholeFile(in_transit, "received");
  const std::string second = settings_.Folder() + "/second";
  const std::string locked = settings_.Folder() + "/second-locked";
  fs::create_directories(second + "/.receive");
  WriteWholeFile(second + "/.receive/left", "left by a stopped server");
  std::unique_ptr<ChildProgram> another;
  std::thread start([&] {
    another = StartAnother(second, settings_.Folder() + "/registry.conf", "SyncServer.Locked");
  });
  // Once it stops after taking its lock, its path leads to the served
  // folder; then it goes on.
  pid_t pid = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(AnotherServersPid()) >> pid;
  }
  const bool stopped = pid > 0 && Stopped(pid);
  if (stopped) {
    fs::rename(second, locked);
    fs::create_directory_symlink(remote_, second);
  }
  if (pid > 0) ::kill(pid, SIGCONT);
  start.join();
  ASSERT_TRUE(stopped) << "the second server did not stop after taking its lock";
  EXPECT_EQ(ReadWholeFile(in_transit), "received");
  ASSERT_GT(another->Port(), 0) << ReadWholeFile(AnotherServersErrors());
  EXPECT_TRUE(fs::is_directory(locked + "/.receive"));
  EXPECT_FALSE(fs::exists(locked + "/.receive/left"));
  EXPECT_EQ(Replicated(server_->Port(), remote_, "replicated"), "replicated");
  EXPECT_EQ(Replicated(another->Port(), locked, "second"), "second");
}

// A link that a member of the group puts in the place of a file being
// received leads nowhere: the file it points to keeps its mode (the
// owner's 0600 file became 0660), the request fails, and the server goes
// on replicating.
TEST_F(SyncServerTest, ALinkInPlaceOfAReceivedFileChangesNothing) {
  server_.reset();
  ::setenv(step_points::kPauseAtVariable, "SyncServer.Received", 1);
  StartServer();
  ::unsetenv(step_points::kPauseAtVariable);
  const std::string victim = settings_.Folder() + "/private";
  WriteWholeFile(victim, "the owner's own");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string local_file = local_ + "PUBLIC/Indexes/news.chk";
  WriteWholeFile(local_file, "replicated");
  int copied = -1;
  std::thread copy([&] {
    try {
      copied = CECComClient().SynchronizeCopyFile(defs_, local_file.c_str());
    } catch (...) {
      copied = -2;
    }
  });
  const bool stopped = Stopped(server_->Pid());
  if (stopped) {
    for (const auto& entry : fs::directory_iterator(remote_ + "/.receive")) {
      fs::remove(entry.path());
      fs::create_symlink(victim, entry.path());
    }
  }
  server_->Signal(SIGCONT);
  copy.join();
  ASSERT_TRUE(stopped) << "the server did not stop before sharing the received file";
  EXPECT_NE(copied, 0);
  EXPECT_EQ(ReadWholeFile(victim), "the owner's own");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // The point stays armed: the next copy stops there too and is let go.
  copied = -1;
  std::thread again([&] {
    try {
      copied = CECComClient().SynchronizeCopyFile(defs_, local_file.c_str());
    } catch (...) {
      copied = -2;
    }
  });
  if (Stopped(server_->Pid())) server_->Signal(SIGCONT);
  again.join();
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(ReadWholeFile(remote_ + "/PUBLIC/INDEXES/NEWS.CHK"), "replicated");
}

// A file that a member of the group links as the lock file (another
// account's log, which the member may write) keeps its bytes and its mode:
// the server locks a fresh file of its own. It wrote its process id over
// the log's first 8 bytes and gave the owner's 0600 file the group's
// access.
TEST_F(SyncServerTest, AFileLinkedAsTheLockFileKeepsItsBytesAndMode) {
  server_.reset();
  const std::string log = settings_.Folder() + "/nvxtaskrun.log";
  WriteWholeFile(log, "the runner's log, line 1\n");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  const std::string lock_file = remote_ + "/" + kReceiveLockName;
  fs::remove(lock_file);
  fs::create_hard_link(log, lock_file);
  StartServer();
  EXPECT_EQ(ReadWholeFile(log), "the runner's log, line 1\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::hard_link_count(lock_file), 1u);
  const auto another = StartAnother(remote_, settings_.Folder() + "/registry.conf");
  EXPECT_LT(another->Port(), 0) << "a second server started beside the first";
}

class SyncSetTest : public SyncServerTest {
 protected:
  // Files of the replica (under remote_) and their contents.
  using Files = std::map<std::string, std::string>;

  void WriteRemote(const Files& files) const {
    for (const auto& [name, content] : files) {
      fs::create_directories(fs::path(remote_ + "/" + name).parent_path());
      WriteWholeFile(remote_ + "/" + name, content);
    }
  }
  // Records NEWS (findex) and PEOPLE (order) of PUBLIC as replicas.
  void MarkOldSets() const {
    MarkReplica("PUBLIC", replica_record::Kind::kFindex, "NEWS");
    MarkReplica("PUBLIC", replica_record::Kind::kOrder, "PEOPLE");
  }
  // Every file below folder of the replica (the receive folder apart).
  Files Remote(const std::string& folder) const {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(remote_ + "/" + folder)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), remote_).string()] = ReadWholeFile(entry.path());
      }
    }
    return files;
  }
  // The local paths of names below the local data folder, each made with
  // the content "new <name>".
  std::vector<std::string> Local(const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      paths.push_back(local_ + name);
      fs::create_directories(fs::path(paths.back()).parent_path());
      WriteWholeFile(paths.back(), "new " + name);
    }
    return paths;
  }
  static std::vector<std::string> Paths(const std::string& folder,
                                        const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(folder + name);
    return paths;
  }
};

TEST_F(SyncSetTest, SetReplacesItsFilesTogetherAndKeepsNothingReceived) {
  WriteRemote({{"PUBLIC/INDEXES/NEWS.SDX", "old"}, {"PUBLIC/INDEXES/NEWS.FST", "old"},
               {"PUBLIC/INDEXES/NEWS.DEL", "old"}, {"PUBLIC/INDEXES/NEWS_ADD_1.SDX", "old"},
               {"PUBLIC/INDEXES/NEWS_ADD_1.FST", "old"}, {"PUBLIC/INDEXES/NEWS_ADD_1.REP", "old"},
               {"PUBLIC/ORDERS/PEOPLE.SRI", "old"}, {"PUBLIC/ORDERS/PEOPLE.SRT", "old"},
               {"PUBLIC/ORDERS/PEOPLE_AGE.COL", "old"}, {"PUBLIC/ORDERS/PEOPLE_NAME.COL", "old"}});
  MarkOldSets();
  const std::string indexes = local_ + "PUBLIC/Indexes/";
  CECComClient findex;
  EXPECT_EQ(findex.SynchronizeReplaceSet(
                defs_, kSyncSetFindex, "news",
                Local({"PUBLIC/Indexes/NEWS.sdx", "PUBLIC/Indexes/NEWS.fst"}),
                Paths(indexes, {"NEWS.del", "NEWS_ADD_1.fst", "NEWS_ADD_1.sdx", "NEWS_ADD_1.rep"})),
            0);
  EXPECT_EQ(Remote("PUBLIC/INDEXES"),
            (Files{{"PUBLIC/INDEXES/NEWS.FST", "new PUBLIC/Indexes/NEWS.fst"},
                   {"PUBLIC/INDEXES/NEWS.SDX", "new PUBLIC/Indexes/NEWS.sdx"}}));
  CECComClient order;
  EXPECT_EQ(order.SynchronizeReplaceSet(
                defs_, kSyncSetOrder, "PEOPLE",
                Local({"PUBLIC/Orders/PEOPLE.sri", "PUBLIC/Orders/PEOPLE.srt",
                       "PUBLIC/Orders/PEOPLE_NAME.col", "PUBLIC/Orders/PEOPLE_CITY.col"}),
                Paths(local_ + "PUBLIC/Orders/", {"PEOPLE_AGE.col"})),
            0);
  EXPECT_EQ(Remote("PUBLIC/ORDERS"),
            (Files{{"PUBLIC/ORDERS/PEOPLE.SRI", "new PUBLIC/Orders/PEOPLE.sri"},
                   {"PUBLIC/ORDERS/PEOPLE.SRT", "new PUBLIC/Orders/PEOPLE.srt"},
                   {"PUBLIC/ORDERS/PEOPLE_CITY.COL", "new PUBLIC/Orders/PEOPLE_CITY.col"},
                   {"PUBLIC/ORDERS/PEOPLE_NAME.COL", "new PUBLIC/Orders/PEOPLE_NAME.col"}}));
  EXPECT_TRUE(ReceiveFolderEmptied());
}

// A findex or an order dropped on the builder: a set of removed files only.
// An order's set began with a new information file, so an order's drop was
// refused.
TEST_F(SyncSetTest, SetOfRemovedFilesOnlyDropsAFindexOrAnOrder) {
  const Files kept = {{"PUBLIC/INDEXES/MAIL.SDX", "old"}, {"PUBLIC/ORDERS/PEOPLE2.SRI", "old"},
                      {"PUBLIC/ORDERS/PEOPLE2_NAME.COL", "old"}};
  WriteRemote(kept);
  WriteRemote({{"PUBLIC/INDEXES/NEWS.SDX", "old"}, {"PUBLIC/INDEXES/NEWS.FST", "old"},
               {"PUBLIC/INDEXES/NEWS.DEL", "old"}, {"PUBLIC/INDEXES/NEWS_ADD_1.SDX", "old"},
               {"PUBLIC/INDEXES/NEWS_ADD_1.FST", "old"}, {"PUBLIC/INDEXES/NEWS_ADD_1.REP", "old"},
               {"PUBLIC/ORDERS/PEOPLE.SRI", "old"}, {"PUBLIC/ORDERS/PEOPLE.SRT", "old"},
               {"PUBLIC/ORDERS/PEOPLE_AGE.COL", "old"}, {"PUBLIC/ORDERS/PEOPLE_NAME.COL", "old"}});
  MarkOldSets();
  EXPECT_EQ(CECComClient().SynchronizeReplaceSet(
                defs_, kSyncSetFindex, "news", {},
                Paths(local_ + "PUBLIC/Indexes/", {"NEWS.del", "NEWS_ADD_1.fst", "NEWS_ADD_1.sdx",
                                                   "NEWS_ADD_1.rep", "NEWS.fst", "NEWS.sdx"})),
            0);
  EXPECT_EQ(CECComClient().SynchronizeReplaceSet(
                defs_, kSyncSetOrder, "People", {},
                Paths(local_ + "PUBLIC/Orders/", {"PEOPLE.sri", "PEOPLE.srt", "PEOPLE_AGE.col",
                                                  "PEOPLE_NAME.col"})),
            0);
  EXPECT_EQ(Remote("PUBLIC"), kept);
  // The dropped items are no replicas any more.
  EXPECT_TRUE(fs::is_empty(remote_ + "/.replicas/PUBLIC"));
  EXPECT_TRUE(ReceiveFolderEmptied());
}

struct SetRefusalCase {
  const char* name;
  int kind;
  const char* set;
  std::vector<std::string> files;    // below the local data folder, sent whole
  std::vector<std::string> removed;  // below the local data folder, sent by path
  const char* message;
};

const SetRefusalCase kSetRefusalCases[] = {
    {"FileOfAnotherFindex", kSyncSetFindex, "NEWS",
     {"PUBLIC/Indexes/NEWS.sdx", "PUBLIC/Indexes/MAIL.fst"}, {}, "is no file of findex NEWS"},
    {"JournalOfTheSet", kSyncSetFindex, "NEWS", {"PUBLIC/Indexes/NEWS.pub"}, {},
     "is no file of findex NEWS"},
    {"CompanionWithoutNumber", kSyncSetFindex, "NEWS", {"PUBLIC/Indexes/NEWS_ADD_X.sdx"}, {},
     "is no file of findex NEWS"},
    {"TwoFolders", kSyncSetFindex, "NEWS", {"PUBLIC/Indexes/NEWS.sdx", "OTHER/Indexes/NEWS.fst"},
     {}, "The files of a set lie in one group's folder"},
    {"NamedTwice", kSyncSetFindex, "NEWS", {"PUBLIC/Indexes/NEWS.sdx"},
     {"PUBLIC/Indexes/news.SDX"}, "is named twice in one set"},
    {"OrderWithoutItsInformationFileFirst", kSyncSetOrder, "PEOPLE",
     {"PUBLIC/Orders/PEOPLE.srt", "PUBLIC/Orders/PEOPLE.sri"}, {},
     "The first file of order PEOPLE is not its information file"},
    {"UnknownKind", 7, "NEWS", {"PUBLIC/Indexes/NEWS.sdx"}, {}, "Unknown kind of set 7"},
    {"ReceiveFolder", kSyncSetFindex, "NEWS", {".receive/NEWS.sdx"},
     {".receive/NEWS.fst"}, "which is reserved for the server's own use"},
    {"FileOfAnotherFindexRemoved", kSyncSetFindex, "NEWS", {}, {"PUBLIC/Indexes/MAIL.sdx"},
     "is no file of findex NEWS"},
    {"LongerPathThanAFolderHolds", kSyncSetFindex, "NEWS", {"PUBLIC/Indexes/NEWS.sdx"},
     {"PUBLIC/Indexes/" + std::string(5000, 'N') + ".del"}, "Accepted: 0 to 4096"},
};

class SyncSetRefusalTest : public SyncSetTest,
                           public testing::WithParamInterface<SetRefusalCase> {};

// A set that is not one findex's or one order's files changes nothing.
TEST_P(SyncSetRefusalTest, RefusedBeforeAnythingChanges) {
  const SetRefusalCase& c = GetParam();
  const Files old = {{"PUBLIC/INDEXES/NEWS.SDX", "old"}, {"PUBLIC/INDEXES/NEWS.FST", "old"},
                     {"PUBLIC/ORDERS/PEOPLE.SRI", "old"}, {"PUBLIC/ORDERS/PEOPLE.SRT", "old"}};
  WriteRemote(old);
  MarkOldSets();
  // The client hangs up once refused, as the builder does.
  EXPECT_THAT(ThrownText([&] {
                CECComClient().SynchronizeReplaceSet(defs_, c.kind, c.set, Local(c.files),
                                                     Paths(local_, c.removed));
              }),
              HasSubstr(c.message));
  EXPECT_EQ(Remote("PUBLIC"), old);
  EXPECT_TRUE(ReceiveFolderEmptied());
}

INSTANTIATE_TEST_SUITE_P(Sets, SyncSetRefusalTest, testing::ValuesIn(kSetRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Items built on the replica's installation itself (no replica record),
// whose readers read files by names that another item's set could carry.
const std::map<std::string, std::string> kBuiltHere = {
    {"PUBLIC/INDEXES/ARTICLES.SDX", "here"},     {"PUBLIC/INDEXES/ARTICLES.FST", "here"},
    {"PUBLIC/INDEXES/NOTES_ADD_1.SDX", "here"},  {"PUBLIC/INDEXES/NOTES_ADD_1.FST", "here"},
    {"PUBLIC/INDEXES/FLEX.CHK", "here"},         {"PUBLIC/ORDERS/LOCAL.SRI", "here"},
    {"PUBLIC/ORDERS/LOCAL.SRT", "here"},         {"PUBLIC/ORDERS/LOCAL_HOME_CITY.COL", "here"}};

const SetRefusalCase kLocalReadCases[] = {
    {"CompanionOfALocalFindex", kSyncSetFindex, "ARTICLES_ADD_1",
     {"PUBLIC/Indexes/ARTICLES_ADD_1.sdx", "PUBLIC/Indexes/ARTICLES_ADD_1.fst"}, {},
     "ARTICLES_ADD_1 is the name of a companion of the findex ARTICLES"},
    {"CompanionOfALocalFindexInAnotherCase", kSyncSetFindex, "articles_Add_2",
     {"PUBLIC/Indexes/articles_add_2.sdx"}, {},
     "ARTICLES_ADD_2 is the name of a companion of the findex ARTICLES"},
    {"CompanionOfAFindexNotHere", kSyncSetFindex, "MAIL_ADD_1",
     {"PUBLIC/Indexes/MAIL_ADD_1.sdx"}, {}, "is the name of a companion of the findex MAIL"},
    {"CompanionOfALocalFindexRemoved", kSyncSetFindex, "ARTICLES_ADD_1", {},
     {"PUBLIC/Indexes/ARTICLES_ADD_1.sdx"}, "is the name of a companion of the findex ARTICLES"},
    {"LocalFindexAsCompanionOfANewFindex", kSyncSetFindex, "NOTES",
     {"PUBLIC/Indexes/NOTES.sdx", "PUBLIC/Indexes/NOTES_ADD_1.sdx"}, {},
     "is read by the findex NOTES_ADD_1 of group PUBLIC, which was built on this installation"},
    {"PartOfALocalFlexDataIndex", kSyncSetFindex, "FLEX_R_3",
     {"PUBLIC/Indexes/FLEX_R_3.sdx", "PUBLIC/Indexes/FLEX_R_3.fst"}, {},
     "is read by the flex-data index FLEX of group PUBLIC"},
    {"ColumnOfALocalOrder", kSyncSetOrder, "LOCAL_HOME",
     {"PUBLIC/Orders/LOCAL_HOME.sri", "PUBLIC/Orders/LOCAL_HOME_CITY.col"}, {},
     "is read by the order LOCAL of group PUBLIC"},
    {"ColumnOfALocalOrderRemoved", kSyncSetOrder, "local_home", {},
     {"PUBLIC/Orders/LOCAL_HOME_CITY.col"}, "is read by the order LOCAL of group PUBLIC"},
};

class SyncLocalReadRefusalTest : public SyncSetTest,
                                 public testing::WithParamInterface<SetRefusalCase> {};

// A "replica" named as a companion of a findex built here was published
// beside it, and that findex's readers read it as their own. No set writes
// or removes a file that a reader of an item built here reads; nothing is
// recorded as a replica.
TEST_P(SyncLocalReadRefusalTest, RefusedBeforeAnythingChanges) {
  const SetRefusalCase& c = GetParam();
  WriteRemote(kBuiltHere);
  EXPECT_THAT(ThrownText([&] {
                CECComClient().SynchronizeReplaceSet(defs_, c.kind, c.set, Local(c.files),
                                                     Paths(local_, c.removed));
              }),
              HasSubstr(c.message));
  EXPECT_EQ(Remote("PUBLIC"), kBuiltHere);
  EXPECT_FALSE(fs::exists(remote_ + "/.replicas"));
  EXPECT_TRUE(ReceiveFolderEmptied());
}

INSTANTIATE_TEST_SUITE_P(Sets, SyncLocalReadRefusalTest, testing::ValuesIn(kLocalReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A local build of a new name and a replication of it both went ahead:
// the server found no findex FRESH here, and published over the one the
// build made meanwhile. It decides under the build's statement lock: the
// build that holds it makes FRESH first, and the set is refused.
TEST_F(SyncSetTest, ANewNameIsDecidedUnderTheBuildersStatementLock) {
  auto build = std::make_unique<CLockManager>("NORVEX_SYNCHRONIZE_CREATEFRESH");
  build->LockWriter();
  std::string refusal;
  std::thread push([&] {
    refusal = ThrownText([&] {
      CECComClient().SynchronizeReplaceSet(
          defs_, kSyncSetFindex, "FRESH",
          Local({"PUBLIC/Indexes/FRESH.sdx", "PUBLIC/Indexes/FRESH.fst"}), {});
    });
  });
  // The set reaches the server meanwhile (were it later, it would find the
  // same).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Files built = {{"PUBLIC/INDEXES/FRESH.SDX", "here"}, {"PUBLIC/INDEXES/FRESH.FST", "here"}};
  WriteRemote(built);
  build.reset();
  push.join();
  EXPECT_THAT(refusal, HasSubstr("FRESH of group PUBLIC was built on this installation"));
  EXPECT_EQ(Remote("PUBLIC/INDEXES"), built);
  EXPECT_FALSE(fs::exists(remote_ + "/.replicas/PUBLIC/FRESH.findex"));
}

// A key deleted from a companion by name wrote "<companion>.del" beside the
// findex built here.
TEST_F(SyncSetTest, KeyDeletedFromACompanionIsRefused) {
  WriteRemote(kBuiltHere);
  EXPECT_THAT(ThrownText([&] {
                CECComClient().SynchronizeDeleteFromIndex("PUBLIC", "ARTICLES_ADD_1", 7);
              }),
              HasSubstr("ARTICLES_ADD_1 is the name of a companion of the findex ARTICLES"));
  EXPECT_EQ(Remote("PUBLIC"), kBuiltHere);
}

// The builder's connection ends while the second file of a set is on its
// way: the replica keeps the old set and no received file stays behind.
TEST_F(SyncSetTest, SetCutOffByALostConnectionChangesNothing) {
  const Files old = {{"PUBLIC/INDEXES/NEWS.SDX", "old"}, {"PUBLIC/INDEXES/NEWS.FST", "old"}};
  WriteRemote(old);
  MarkOldSets();
  const std::string indexes = local_ + "PUBLIC/Indexes/";
  WriteWholeFile(indexes + "NEWS.sdx", "new");
  WriteWholeFile(indexes + "NEWS.fst", std::string(200000, 'f'));
  {
    CECComClient cut;
    cut.ConnectToServer("127.0.0.1", server_->Port());
    std::vector<CSimpleFile> records(2);
    records[0].LocalPath = CStr((indexes + "NEWS.sdx").c_str());
    records[0].TransferName = CStr("[NORVEX_DATA]\\PUBLIC\\INDEXES\\NEWS.SDX");
    records[1].LocalPath = CStr((indexes + "NEWS.fst").c_str());
    records[1].TransferName = CStr("[NORVEX_DATA]\\PUBLIC\\INDEXES\\NEWS.FST");
    cut.PutSOM();
    cut.PutInt(kRequestSyncReplaceSet);
    cut.PutInt(kSyncSetFindex);
    cut.PutStr("NEWS");
    cut.PutFileList(records);  // the end of the second file and the rest are never sent
    // The first file has reached the receive folder when the connection ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::is_empty(remote_ + "/.receive") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fs::is_empty(remote_ + "/.receive"));
  }
  EXPECT_TRUE(ReceiveFolderEmptied());
  EXPECT_EQ(Remote("PUBLIC"), old);
}

struct DeletionAfterCutOffCase {
  const char* name;
  const char* stop_at;  // the step of the set publish killed
  bool set_stays;       // the cut-off set is finished rather than undone
  std::string keys;     // NEWS.del in the end
};

const DeletionAfterCutOffCase kDeletionAfterCutOffCases[] = {
    {"BeforeTheListWent", "FindexSet.Step.3", false,
     std::string("\x02\0\0\0\x03\0\0\0\x07\0\0\0", 12)},
    {"AfterTheListWent", "FindexSet.Renamed", false,
     std::string("\x02\0\0\0\x03\0\0\0\x07\0\0\0", 12)},
    {"InItsEnd", "PairReplace.End.1", true, std::string("\x01\0\0\0\x07\0\0\0", 8)},
};

class DeletionAfterCutOffTest : public SyncSetTest,
                                public testing::WithParamInterface<DeletionAfterCutOffCase> {};

// A replica's set publish of NEWS (new NEWS.sdx and NEWS.fst, NEWS.del
// removed) killed at a step, then a key deleted there, then the set undone
// as a reader or the next publish undoes it: the deletion stays (before,
// it went into a list that undoing the set replaced with the old one).
TEST_P(DeletionAfterCutOffTest, KeyDeletedAfterASetCutOffStays) {
  const DeletionAfterCutOffCase& c = GetParam();
  WriteRemote({{"PUBLIC/Indexes/NEWS.sdx", "old"},
               {"PUBLIC/Indexes/NEWS.fst", "old"},
               {"PUBLIC/Indexes/NEWS.del", std::string("\x01\0\0\0\x03\0\0\0", 8)},
               {"PUBLIC/Indexes/new.sdx", "new"},
               {"PUBLIC/Indexes/new.fst", "new"}});
  MarkOldSets();
  const std::string indexes = remote_ + "/PUBLIC/Indexes/";
  const int status = nvx_test::RunStoppedAt(c.stop_at, [&] {
    findex_set::Publish(indexes, "NEWS",
                        {{indexes + "new.sdx", "NEWS.sdx"},
                         {indexes + "new.fst", "NEWS.fst"},
                         {std::string(), "NEWS.del"}},
                        *nvx_test::PublishingNow(publish_lock::FindexItem("PUBLIC", "NEWS")));
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "not stopped at " << c.stop_at << ": " << status;

  EXPECT_EQ(CECComClient().SynchronizeDeleteFromIndex("PUBLIC", "NEWS", 7), 0);
  findex_set::Recover(defs_, indexes, "NEWS");
  const std::string content = c.set_stays ? "new" : "old";
  EXPECT_EQ(Remote("PUBLIC"), (Files{{"PUBLIC/Indexes/NEWS.sdx", content},
                                     {"PUBLIC/Indexes/NEWS.fst", content},
                                     {"PUBLIC/Indexes/NEWS.del", c.keys}}));
}

INSTANTIATE_TEST_SUITE_P(Steps, DeletionAfterCutOffTest,
                         testing::ValuesIn(kDeletionAfterCutOffCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A drop of an order with many columns is one set of many removed paths:
// more than twenty of them failed, and the replica kept the dropped order.
TEST_F(SyncSetTest, DropOfAnOrderWithManyColumnsRemovesEveryFile) {
  Files wide = {{"PUBLIC/ORDERS/WIDE.SRI", "old"}, {"PUBLIC/ORDERS/WIDE.SRT", "old"}};
  std::vector<std::string> removed = {"WIDE.sri", "WIDE.srt"};
  for (int column = 1; column <= 24; ++column) {
    wide["PUBLIC/ORDERS/WIDE_C" + std::to_string(column) + ".COL"] = "old";
    removed.push_back("WIDE_C" + std::to_string(column) + ".col");
  }
  WriteRemote(wide);
  WriteRemote({{"PUBLIC/ORDERS/KEPT.SRI", "old"}});
  MarkReplica("PUBLIC", replica_record::Kind::kOrder, "WIDE");
  EXPECT_EQ(CECComClient().SynchronizeReplaceSet(defs_, kSyncSetOrder, "WIDE", {},
                                                 Paths(local_ + "PUBLIC/Orders/", removed)),
            0);
  EXPECT_EQ(Remote("PUBLIC"), (Files{{"PUBLIC/ORDERS/KEPT.SRI", "old"}}));
  EXPECT_FALSE(fs::exists(remote_ + "/.replicas/PUBLIC/WIDE.order"));
}

// Raw items, so that a name may hold any byte.
void PutRawText(CStream& out, const std::string& bytes) {
  out.PutShort(kTagStr);
  out.PutInt(static_cast<int32_t>(bytes.size()));
  out.Put(bytes.data(), static_cast<int>(bytes.size()));
}

void PutRawFile(CStream& out, const std::string& name, const std::string& content) {
  out.PutShort(kTagFile);
  PutRawText(out, name);
  out.PutInt(static_cast<int32_t>(content.size()));
  out.Put(content.data(), static_cast<int>(content.size()));
}

// One push that a key holder could send: request 111 (findex or order
// set: a file sent whole or a path removed), 112 (group in path, findex in
// set), 113 or 114.
struct PushCase {
  const char* name;
  int request;
  int kind;          // of a set
  std::string set;   // the set's name, or the findex of request 112
  std::string path;  // the path (data-token form) sent or removed
  bool whole;        // 111: the path is sent as a file item, else removed
  const char* message;
};

const std::string kData = "[NORVEX_DATA]\\";
const std::string kNul(1, '\0');

const PushCase kPushCases[] = {
    {"Library", 114, 0, "", kData + "PUBLIC/DATASTORE/EVIL.SO", true,
     "PUBLIC/DATASTORE/EVIL.SO is no file that replication makes"},
    {"DataSourceFile", 114, 0, "", kData + "PUBLIC\\Indexes\\SHOP.dsn", true,
     "take only the chunk file <index>.chk of a flex-data index"},
    {"DataSourceFileAtTheTop", 114, 0, "", kData + "SHOP.dsn", true,
     "SHOP.dsn is no file that replication makes"},
    {"DeepFolders", 111, kSyncSetFindex, "NEWS", kData + "NEWGROUP/A/B/C/NEWS.SDX", true,
     "NEWGROUP/A/B/C/NEWS.SDX is no file that replication makes"},
    {"OrderFileInTheIndexesFolder", 111, kSyncSetOrder, "PEOPLE",
     kData + "PUBLIC/Indexes/PEOPLE.SRI", true, "is no file that replication makes"},
    {"NulInARemovedPath", 111, kSyncSetFindex, "NEWS",
     kData + "PUBLIC/Indexes/NEWS.SDX" + kNul + "/../../x", false,
     "Path holding a control character refused: [NORVEX_DATA]\\PUBLIC/Indexes/NEWS.SDX\\x00/../../x"},
    {"NulInAFileName", 111, kSyncSetFindex, "NEWS",
     kData + "PUBLIC/Indexes/NEWS.SDX" + kNul + "/../../x", true,
     "File name holding a NUL refused: [NORVEX_DATA]\\PUBLIC/Indexes/NEWS.SDX\\x00/../../x"},
    {"NulInTheChunkFileName", 114, 0, "", kData + "PUBLIC/Indexes/NEWS.CHK" + kNul, true,
     "File name holding a NUL refused"},
    {"ControlCharacterInASetName", 111, kSyncSetFindex, "NE\x01WS",
     kData + "PUBLIC/Indexes/NEWS.SDX", true, "Invalid findex name NE\\x01WS"},
    {"HomeTasks", 114, 0, "", kData + "home/Tasks/Nightly_Update", true,
     "home/Tasks/Nightly_Update is no file that replication makes"},
    {"HomeKeyFile", 114, 0, "", kData + "home/Config/server.key", true,
     "home/Config/server.key is no file that replication makes"},
    {"HomeAsAGroupOfAChunkFile", 114, 0, "", kData + "home/Indexes/X.chk", true,
     "which no remote request reaches"},
    {"HomeAsAGroupOfASet", 111, kSyncSetFindex, "NEWS", kData + "HOME/Indexes/NEWS.sdx", true,
     "which no remote request reaches"},
    {"HomeAsAGroupOfADeletion", 112, 0, "NEWS", "home", false, "which no remote request reaches"},
    {"ReplicaRecords", 114, 0, "", kData + ".replicas/Indexes/X.chk", true,
     "Path names the folder .replicas, which is reserved for the server's own use"},
    {"LocalFindexReplaced", 111, kSyncSetFindex, "LOCAL", kData + "PUBLIC/Indexes/LOCAL.sdx",
     true, "The findex LOCAL of group PUBLIC was built on this installation"},
    {"LocalFindexDropped", 111, kSyncSetFindex, "LOCAL", kData + "PUBLIC/Indexes/LOCAL.sdx",
     false, "The findex LOCAL of group PUBLIC was built on this installation"},
    {"LocalFindexKeyDeleted", 112, 0, "LOCAL", "PUBLIC", false,
     "The findex LOCAL of group PUBLIC was built on this installation"},
    {"LocalOrderReplaced", 111, kSyncSetOrder, "LOCALO", kData + "PUBLIC/Orders/LOCALO.sri",
     true, "The order LOCALO of group PUBLIC was built on this installation"},
    {"LocalChunkFileReplaced", 114, 0, "", kData + "PUBLIC/Indexes/FLEX.chk", true,
     "The findex FLEX of group PUBLIC was built on this installation"},
    {"LocalChunkFileRemoved", 113, 0, "", kData + "PUBLIC/Indexes/FLEX.chk", false,
     "The findex FLEX of group PUBLIC was built on this installation"},
};

// The home of the replica's installation lies inside its data folder, and
// it holds items of its own: what a key holder pushes through the sync
// server touches none of it.
class SyncPushTest : public SyncSetTest, public testing::WithParamInterface<PushCase> {
 protected:
  void SetUp() override {
    SyncSetTest::SetUp();
    settings_.Set("home", remote_ + "/home");
    mine_ = {{"home/Tasks/Nightly_Update", "UPDATE FINDEX ARTICLES"},
             {"home/Config/stops.txt", "keep"},
             {"PUBLIC/Indexes/LOCAL.sdx", "local"},
             {"PUBLIC/Indexes/LOCAL.fst", "local"},
             {"PUBLIC/Indexes/FLEX.chk", "local"},
             {"PUBLIC/Orders/LOCALO.sri", "local"}};
    WriteRemote(mine_);
    StartServer();  // it makes home/Config/server.key and its lock file
    mine_["home/Config/server.key"] = ReadWholeFile(remote_ + "/home/Config/server.key");
    ASSERT_EQ(mine_["home/Config/server.key"].size(), 32u);
    mine_[kReceiveLockName] = ReadWholeFile(remote_ + "/" + kReceiveLockName);
  }

  // Sends c; returns the reply's status and text.
  std::pair<int, std::string> Push(const PushCase& c) const {
    CECComClient client;
    client.ConnectToServer("127.0.0.1", server_->Port());
    client.PutSOM();
    client.PutInt(c.request);
    const std::string content(64, 'A');
    switch (c.request) {
      case 111:
        client.PutInt(c.kind);
        PutRawText(client, c.set);
        client.PutShort(kTagFileList);
        client.PutInt(c.whole ? 1 : 0);
        if (c.whole) PutRawFile(client, c.path, content);
        client.PutInt(c.whole ? 0 : 1);
        if (!c.whole) PutRawText(client, c.path);
        break;
      case 112:
        PutRawText(client, c.path);
        PutRawText(client, c.set);
        client.PutInt(7);
        break;
      case 113: PutRawText(client, c.path); break;
      default: PutRawFile(client, c.path, content); break;
    }
    client.PutEOM();
    client.Flush();
    const nvx_test::StatusReply reply = nvx_test::ReadStatusReply(client);
    return {reply.status, reply.message};
  }

  // Every file of the replica's data folder but the receive folder.
  Files Everything() const {
    Files files;
    for (auto entry = fs::recursive_directory_iterator(remote_);
         entry != fs::recursive_directory_iterator(); ++entry) {
      if (entry->path().filename() == kReceiveFolderName) {
        entry.disable_recursion_pending();
      } else if (entry->is_regular_file()) {
        files[fs::relative(entry->path(), remote_).string()] = ReadWholeFile(entry->path());
      }
    }
    return files;
  }

  Files mine_;
};

TEST_P(SyncPushTest, RefusedWithAMessageNamingItAndNothingChanges) {
  const PushCase& c = GetParam();
  const auto [status, text] = Push(c);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, HasSubstr(c.message));
  EXPECT_EQ(Everything(), mine_);
  EXPECT_TRUE(ReceiveFolderEmptied());
}

INSTANTIATE_TEST_SUITE_P(Pushes, SyncPushTest, testing::ValuesIn(kPushCases),
                         [](const auto& info) { return std::string(info.param.name); });

class LockServerTest : public testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start() {
    server_ = std::make_unique<ChildProgram>(
        NVX_LOCK_SERVER, std::vector<std::string>{"--port", "0"},
        ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
    ASSERT_GT(server_->Port(), 0);
    settings_.Set(kSettingLockEnabled, "1");
    settings_.Set(kSettingLockServer, "127.0.0.1");
    settings_.Set(kSettingLockPort, std::to_string(server_->Port()));
    settings_.Set("lock_folder", settings_.Folder() + "/locks");
  }
  CTestSettings settings_;
  std::unique_ptr<ChildProgram> server_;
};

TEST_F(LockServerTest, ReadersWaitForTheWriterAndFailAfterTheWait) {
  CLockManager writer;
  writer.SetLockName("PUBLIC", "NEWS", 2, 0);
  writer.LockAll();
  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_THAT(ThrownText([&] { reader.LockReader(); }),
              HasSubstr("Time out while waiting for lock NORVEX_2_PUBLIC_NEWS"));
  EXPECT_EQ(reader.GetReaderCount(), 0);
  writer.ReleaseAll();
  EXPECT_EQ(ThrownText([&] { reader.LockReader(); }), "");
  // A second writer waits for the reader count in use, then fails; the
  // writer lock it took is given back.
  CLockManager second;
  second.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_THAT(ThrownText([&] { second.LockAll(); }), HasSubstr("Time out while waiting"));
  reader.ReleaseReaders();
  EXPECT_EQ(ThrownText([&] { second.LockAll(); }), "");
}

TEST_F(LockServerTest, WaiterThatHangsUpGetsNothing) {
  CLockManager holder("NORVEX_SYNCHRONIZE_CREATENEWS");
  holder.LockWriter();
  {
    CECComClient gone;
    gone.ConnectToServer("127.0.0.1", server_->Port());
    gone.PutSOM();
    gone.PutInt(kLockTakeWriter);
    gone.PutStr("NORVEX_SYNCHRONIZE_CREATENEWS");
    gone.PutEOM();
    gone.Flush();
  }  // hangs up while the server waits
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.ReleaseWriter();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CLockManager next("NORVEX_SYNCHRONIZE_CREATENEWS");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText([&] { next.LockWriter(); }), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// How a holder of a writer lock goes away without giving it back.
enum class Vanish { kKilled, kHungUp };

class LockHolderTest : public LockServerTest, public testing::WithParamInterface<Vanish> {};

TEST_P(LockHolderTest, GrantDiesWithItsHolder) {
  const char* name = "NORVEX_2_PUBLIC_NEWS";
  if (GetParam() == Vanish::kKilled) {
    CHolderProcess holder([](CLockManager& manager) { manager.LockWriter(); });
    ASSERT_TRUE(holder.Held()) << "the holder did not get the lock";
    holder.Kill();
  } else {
    CECComClient holder;
    EXPECT_EQ(holder.SynchronizeLock(kLockTakeWriter, name), 0);
    holder.Disconnect();
  }
  // Taken at once: a grant still held would make this wait 10 s and fail.
  CLockManager next;
  next.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_EQ(ThrownText([&] { next.LockWriter(); }), "");
  if (GetParam() == Vanish::kKilled) return;
  // A connection cannot give back what another holds, and hears so.
  CECComClient other;
  EXPECT_THAT(ThrownText([&] { other.SynchronizeLock(kLockReleaseWriter, name); }),
              HasSubstr("The writer lock of lock NORVEX_2_PUBLIC_NEWS is not held by this "
                        "connection"));
  CLockManager third;
  third.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_THAT(ThrownText([&] { third.LockWriter(); }), HasSubstr("Time out while waiting"));
}

INSTANTIATE_TEST_SUITE_P(Ways, LockHolderTest, testing::Values(Vanish::kKilled, Vanish::kHungUp),
                         [](const auto& info) {
                           return std::string(info.param == Vanish::kKilled ? "Killed" : "HungUp");
                         });

// Four sessions, half of them at most for one address; a connection
// waits a second for a session at most.
class LockServerShareTest : public LockServerTest {
 protected:
  void SetUp() override {
    settings_.Set(kSettingLockMaxSessions, "4");
    settings_.Set(kSettingSessionWait, "1");
    settings_.Set(kSettingSocketTimeout, "10");
    Start();
  }
};

TEST_F(LockServerShareTest, OneAddressHoldsHalfAndHearsWhyItWaits) {
  // Loopback, the only address, holds half of the sessions, each a lock
  // of a made-up name; the rest stays for other machines.
  CECComClient first;
  EXPECT_EQ(first.SynchronizeLock(kLockTakeWriter, "MADE_UP_NAME"), 0);
  CECComClient second;
  EXPECT_EQ(second.SynchronizeLock(kLockTakeOneReader, "MADE_UP_NAME"), 0);
  // The next lock from that address hears why it is not served, at once
  // rather than after the client's time-out.
  CLockManager refused;
  refused.SetLockName("PUBLIC", "NEWS", 2, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText([&] { refused.LockWriter(); }),
            "the lock server has no free session (Module:ECComClient,Method:SynchronizeLock)\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A lock given back frees its session for the next.
  EXPECT_EQ(second.SynchronizeLock(kLockReleaseOneReader, "MADE_UP_NAME"), 0);
  second.Disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ThrownText([&] { refused.LockWriter(); }), "");
  refused.ReleaseWriter();
}

// A holder that sends nothing for the hold silence (one second here) is
// ended, and its lock is given back as after a kill.
class LockServerSilenceTest : public LockServerTest {
 protected:
  void SetUp() override {
    settings_.Set(kSettingHeldSilence, "1");
    Start();
  }
};

TEST_F(LockServerSilenceTest, SilentHolderIsEndedAndItsLockTaken) {
  CECComClient holder;
  EXPECT_EQ(holder.SynchronizeLock(kLockTakeWriter, "NORVEX_2_PUBLIC_NEWS"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CLockManager next;
  next.SetLockName("PUBLIC", "NEWS", 2, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText([&] { next.LockWriter(); }), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  next.ReleaseWriter();
  // The holder learns it has lost its connection at its next request.
  EXPECT_THAT(
      ThrownText([&] { holder.SynchronizeLock(kLockReleaseWriter, "NORVEX_2_PUBLIC_NEWS"); }),
      testing::AnyOf(HasSubstr("closed by the peer"), HasSubstr("Socket error"),
                     HasSubstr("Socket Error")));
}

// A lock manager keeps its lock-server session alive while it holds
// locks, however long its program works without taking or giving back
// one; a holder that hangs still loses them. The hold silence is two
// seconds here, so the keep-alive comes every half second.
class LockKeepAliveTest : public LockServerTest {
 protected:
  void SetUp() override {
    settings_.Set(kSettingHeldSilence, "2");
    Start();
  }
};

TEST_F(LockKeepAliveTest, BusyHolderKeepsItsLocksPastTheHoldSilence) {
  CLockManager holder;
  holder.SetLockName("PUBLIC", "NEWS", 2, 0);
  holder.LockAll();
  // More than three hold silences without a request of the holder's own.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  // Its session lives: all ten reader counts are still held (so is its
  // writer lock, which only the session's end or its release gives back).
  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_THAT(ThrownText([&] { reader.LockReader(); }),
              HasSubstr("Time out while waiting for lock NORVEX_2_PUBLIC_NEWS"));
  EXPECT_EQ(ThrownText([&] { holder.ReleaseAll(); }), "");
  EXPECT_EQ(ThrownText([&] { reader.LockReader(); }), "");
  CLockManager writer;
  writer.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_EQ(ThrownText([&] { writer.LockWriter(); }), "");
}

TEST_F(LockKeepAliveTest, WriterThatLostItsLockPublishesNothing) {
  // The first writer holds its statement's lock and is stopped past the
  // hold silence; a second takes the lock and publishes; the first,
  // resumed, fails with the lost lock and leaves the newer order.
  const std::string folder = settings_.Folder() + "/orders/";
  std::filesystem::create_directories(folder);
  const std::string target = folder + "NEWS.sri";
  const auto put = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  const auto publish = [&](const std::string& from) {
    CLockManager lock;
    lock.SetLockName("PUBLIC", "NEWS", kOrderFileLock, 0);
    lock.LockAll();
    order_replace::Publish({{from, target}},
                           *nvx_test::PublishingNow(publish_lock::OrderItem("PUBLIC", "NEWS")));
  };
  put(target, "old");
  put(folder + "first.tmp", "first");
  put(folder + "second.tmp", "second");
  int go[2];
  int answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(answer), 0);
  const pid_t first = fork();
  if (first == 0) {
    close(go[1]);
    close(answer[0]);
    int code = 2;
    {
      // Ends (its keep-alive thread joined) before the child does.
      CLockManager statement("NORVEX_SYNCHRONIZE_ORDERNEWS");
      statement.LockWriter();
      char signal = 'r';
      if (write(answer[1], &signal, 1) == 1 && read(go[0], &signal, 1) == 1) {
        const std::string thrown = ThrownText([&] { publish(folder + "first.tmp"); });
        code = write(answer[1], thrown.data(), thrown.size()) >= 0 ? 0 : 2;
      }
    }
    _exit(code);
  }
  close(go[0]);
  close(answer[1]);
  char ready = 0;
  ASSERT_EQ(read(answer[0], &ready, 1), 1);
  kill(first, SIGSTOP);
  {
    CLockManager statement("NORVEX_SYNCHRONIZE_ORDERNEWS");
    EXPECT_EQ(ThrownText([&] { statement.LockWriter(); }), "");
    EXPECT_EQ(ThrownText([&] { publish(folder + "second.tmp"); }), "");
  }
  kill(first, SIGCONT);
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  close(answer[0]);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(said,
              HasSubstr("The lock server's session of lock NORVEX_SYNCHRONIZE_ORDERNEWS is lost: "));
  std::string published;
  std::ifstream(target) >> published;
  EXPECT_EQ(published, "second");
}

// A client whose settings lack the lock server's hold silence (one second
// there) keeps alive by the silence that the server states.
class LockServerStatedSilenceTest : public LockServerTest {
 protected:
  void SetUp() override {
    settings_.Set(kSettingHeldSilence, "1");
    Start();
    settings_.Set(kSettingHeldSilence, "");
  }
};

TEST_F(LockServerStatedSilenceTest, BusyHolderKeepsItsLocks) {
  CLockManager holder;
  holder.SetLockName("PUBLIC", "NEWS", 2, 0);
  holder.LockAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_THAT(ThrownText([&] { reader.LockReader(); }),
              HasSubstr("Time out while waiting for lock NORVEX_2_PUBLIC_NEWS"));
  EXPECT_EQ(ThrownText([&] { holder.ReleaseAll(); }), "");
}

TEST_F(LockServerTest, PublishOfAnOrderTypedInLowerCaseWaitsForItsReaders) {
  // The reader names the order as searches do (upper-cased), the builder's
  // program interface as typed: one lock at the lock server all the same.
  CLockManager reader;
  reader.SetLockName("PUBLIC", AnsiUpper("byprice").c_str(), kOrderFileLock, 0);
  reader.LockReader();
  CLockManager publisher;
  publisher.SetLockName("PUBLIC", "byprice", kOrderFileLock, 0);
  EXPECT_THAT(ThrownText([&] { publisher.LockAll(); }),
              HasSubstr("Time out while waiting for lock NORVEX_3_PUBLIC_BYPRICE"));
  reader.ReleaseReaders();
  EXPECT_EQ(ThrownText([&] { publisher.LockAll(); }), "");
}

TEST_F(LockKeepAliveTest, KeepAliveChangesNothingAndTellsTheHoldSilence) {
  CECComClient holder;
  EXPECT_EQ(holder.SynchronizeLock(kLockTakeWriter, "NORVEX_2_PUBLIC_NEWS"), 0);
  EXPECT_EQ(holder.SynchronizeKeepAlive("NORVEX_2_PUBLIC_NEWS"), 2);
  // Of any name, held or not, by any connection: nothing is taken or given.
  CECComClient other;
  EXPECT_EQ(other.SynchronizeKeepAlive("NORVEX_2_PUBLIC_NEWS"), 2);
  EXPECT_THAT(
      ThrownText([&] { other.SynchronizeLock(kLockReleaseWriter, "NORVEX_2_PUBLIC_NEWS"); }),
      HasSubstr("is not held by this connection"));
  EXPECT_EQ(holder.SynchronizeKeepAlive("NEVER_HELD"), 2);
  EXPECT_EQ(holder.SynchronizeLock(kLockReleaseWriter, "NORVEX_2_PUBLIC_NEWS"), 0);
  EXPECT_EQ(other.SynchronizeLock(kLockTakeWriter, "NORVEX_2_PUBLIC_NEWS"), 0);
}

TEST_F(LockKeepAliveTest, StoppedHolderLosesItsLockAfterTheHoldSilence) {
  CHolderProcess holder([](CLockManager& manager) { manager.LockWriter(); });
  ASSERT_TRUE(holder.Held()) << "the holder did not get the lock";
  holder.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  CLockManager next;
  next.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_EQ(ThrownText([&] { next.LockWriter(); }), "");
  // Its last keep-alive went at most half a second before it stopped.
  const auto waited = std::chrono::steady_clock::now() - stopped;
  EXPECT_GT(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(8));
}

TEST_F(LockKeepAliveTest, SessionLostWhileHeldIsReportedAtTheNextRequest) {
  CLockManager holder;
  holder.SetLockName("PUBLIC", "NEWS", 2, 0);
  holder.LockWriter();
  EXPECT_EQ(server_->Stop(), 0);
  // Keep-alives fail meanwhile; the holder hears of it at its next request,
  // which names the lock it lost and why.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_THAT(ThrownText([&] { holder.ReleaseWriter(); }),
              testing::AllOf(
                  HasSubstr("The lock server's session of lock NORVEX_2_PUBLIC_NEWS is lost: "),
                  testing::AnyOf(HasSubstr("closed by the peer"), HasSubstr("Socket error"),
                                 HasSubstr("Socket Error"))));
  EXPECT_EQ(holder.GetWriterFlag(), 0);
}

// A lock server that ends every hold after one second, and whose hold
// silence is long: a holder's keep-alives come 15 s apart.
class LockMaxHoldTest : public LockServerTest {
 protected:
  void SetUp() override {
    settings_.Set(kSettingHeldSilence, "60");
    settings_.Set(kSettingLockMaxHold, "1");
    Start();
  }
};

TEST_F(LockMaxHoldTest, TakeAfterTheServerEndedTheHoldNamesTheLostLock) {
  CLockManager holder;
  holder.SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
  holder.LockWriter();
  // The hold ends at the server before the holder's next keep-alive; its
  // next take (the reader counts of its publish) finds the session gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_THAT(ThrownText([&] { holder.LockAllReaders(); }),
              HasSubstr("The lock server's session of lock NORVEX_2_PUBLIC_NEWS is lost: "));
  EXPECT_THAT(ThrownText([&] { holder.ReleaseWriter(); }),
              HasSubstr("The lock server's session of lock NORVEX_2_PUBLIC_NEWS is lost: "));
  // (A take that the server refuses on a session that lives says what the
  // server said: ReadersWaitForTheWriterAndFailAfterTheWait.)
}

TEST_F(LockServerTest, StopsCleanlyWhileARequestWaits) {
  CLockManager holder("NORVEX_SYNCHRONIZE_ORDERX");
  holder.LockWriter();
  std::string waited;
  std::thread waiter([&] {
    CLockManager blocked("NORVEX_SYNCHRONIZE_ORDERX");
    waited = ThrownText([&] { blocked.LockWriter(); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->Stop(), 0);
  waiter.join();
  // The waiting client learns that it did not get the lock; the holder's
  // connection ended with the server, and its grant with it.
  EXPECT_THAT(waited, testing::AnyOf(HasSubstr("The connection was closed by the peer"),
                                     HasSubstr("The lock server is stopping")));
  EXPECT_THAT(ThrownText([&] { holder.ReleaseWriter(); }),
              testing::AllOf(HasSubstr("The lock server's session of lock "
                                       "NORVEX_SYNCHRONIZE_ORDERX is lost: "),
                             HasSubstr("The connection was closed by the peer")));
}

}  // namespace
