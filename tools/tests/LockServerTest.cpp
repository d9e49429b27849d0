// The lock server's table and sessions, in process: a CLockServer on a
// CRequestServer with short probes on an ephemeral loopback port, its
// clients real CECComClient connections.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/wire/ECComClient.h"
#include "core/sharing/LockManager.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/tests/support/Thrown.h"
#include "tools/LockServer.h"
#include "tools/tests/support/StatusReply.h"
#include "tools/tests/support/WholeText.h"

namespace {

using nvx_test::ThrownText;
using testing::HasSubstr;

constexpr char kName[] = "NORVEX_2_PUBLIC_NEWS";

// A lock server served on a thread until the object ends; its peers are
// probed after one quiet second. Its log lines are kept (Log).
class CLockServerThread {
 public:
  CLockServerThread(std::chrono::seconds held_silence = std::chrono::seconds(3600),
                    std::chrono::seconds max_hold = std::chrono::seconds(0))
      : server_("127.0.0.1", 0, Limits(held_silence)),
        locks_(server_, max_hold, [this](const std::string& line) {
          const std::lock_guard<std::mutex> hold(log_mutex_);
          log_ += line + "\n";
        }) {
    running_ = std::thread([this] {
      server_.Run([this](CECComClient& peer, int socket) { locks_.Serve(peer, socket); });
    });
  }
  CLockServerThread(const CLockServerThread&) = delete;
  CLockServerThread& operator=(const CLockServerThread&) = delete;
  ~CLockServerThread() {
    server_.Stop();
    running_.join();
  }

  int Port() const { return server_.Port(); }
  std::string Log() const {
    const std::lock_guard<std::mutex> hold(log_mutex_);
    return log_;
  }
  size_t Names() const { return locks_.Names(); }
  // A connection of its own that sends lock requests.
  std::unique_ptr<CECComClient> Connect() const {
    auto client = std::make_unique<CECComClient>();
    client->ConnectToServer("127.0.0.1", Port());
    return client;
  }

 private:
  static CServerLimits Limits(std::chrono::seconds held_silence) {
    CServerLimits limits = ReadLockServerLimits();
    limits.keepalive = std::chrono::seconds(1);
    limits.idle = std::chrono::seconds(1);
    limits.held_silence = held_silence;
    return limits;
  }

  mutable std::mutex log_mutex_;
  std::string log_;
  CRequestServer server_;
  CLockServer locks_;
  std::thread running_;
};

class LockServerTableTest : public testing::Test {
 protected:
  CTestSettings settings_;  // the server key lies in its folder
};

// A give-back of what the connection does not hold: fails, naming the lock.
struct NotHeldCase {
  int code;
  const char* text;
};
const NotHeldCase kNotHeldCases[] = {
    {kLockReleaseWriter, "The writer lock of lock NEVER_HELD_"},
    {kLockReleaseOneReader, "A reader count of lock NEVER_HELD_"},
    {kLockReleaseAllReaders, "A reader count of lock NEVER_HELD_"},
};

TEST_F(LockServerTableTest, NamesGivenBackOrNeverHeldLeaveNoEntry) {
  // Giving back what was never held made an entry per name, for good, and
  // answered success.
  CLockServerThread server;
  const auto client = server.Connect();
  for (int name_no = 0; name_no < 300; ++name_no) {
    const std::string name = "NEVER_HELD_" + std::to_string(name_no);
    for (const NotHeldCase& c : kNotHeldCases) {
      EXPECT_THAT(ThrownText([&] { client->SynchronizeLock(c.code, name.c_str()); }),
                  HasSubstr(c.text + std::to_string(name_no) + " is not held"))
          << c.code;
    }
  }
  EXPECT_EQ(server.Names(), 0u);
  // Held, the name has its entry; given back, it has none.
  EXPECT_EQ(client->SynchronizeLock(kLockTakeWriter, kName), 0);
  EXPECT_EQ(client->SynchronizeLock(kLockTakeAllReaders, kName), 0);
  EXPECT_EQ(server.Names(), 1u);
  // A take that fails for it leaves nothing behind either.
  const auto other = server.Connect();
  EXPECT_THAT(ThrownText([&] { other->SynchronizeLock(kLockTakeOneReader, kName); }),
              HasSubstr("Time out while waiting"));
  EXPECT_EQ(client->SynchronizeLock(kLockReleaseAllReaders, kName), 0);
  EXPECT_EQ(client->SynchronizeLock(kLockReleaseWriter, kName), 0);
  EXPECT_EQ(server.Names(), 0u);
}

TEST_F(LockServerTableTest, OneConnectionHoldsABoundedNumberOfNames) {
  CLockServerThread server;
  const auto client = server.Connect();
  for (size_t name_no = 0; name_no < kMaxNamesPerConnection; ++name_no) {
    EXPECT_EQ(client->SynchronizeLock(kLockTakeOneReader, ("N" + std::to_string(name_no)).c_str()),
              0);
  }
  EXPECT_THAT(ThrownText([&] { client->SynchronizeLock(kLockTakeOneReader, "ONE_MORE"); }),
              HasSubstr("A connection holds locks of at most 16 names"));
}

// A name holding a NUL was granted as the name before the NUL ("NVX_NUL"
// for "NVX_NUL\0x"), and another client asking for that name waited out
// its wait. Refused whole: nothing is held, the other client gets the lock
// at once, and the session goes on.
TEST_F(LockServerTableTest, NameHoldingANulIsRefusedWhole) {
  CLockServerThread server;
  const auto client = server.Connect();
  const std::string with_nul("NVX_NUL\0x", 9);
  for (const int code : {kLockTakeWriter, kLockTakeAllReaders, kLockTakeOneReader}) {
    client->PutSOM();
    client->PutInt(code);
    nvx_test::PutWholeText(*client, with_nul);
    client->PutEOM();
    while (client->OutgoingUsed() > 0) client->Flush();
    const nvx_test::StatusReply refused = nvx_test::ReadStatusReply(*client);
    client->CheckEOM();
    EXPECT_EQ(refused.status, 1) << code;
    EXPECT_THAT(refused.message, HasSubstr("Request refused: a text of it holds a NUL")) << code;
  }
  EXPECT_EQ(server.Names(), 0u);
  const auto other = server.Connect();
  EXPECT_EQ(other->SynchronizeLock(kLockTakeWriter, "NVX_NUL"), 0);
  EXPECT_EQ(client->SynchronizeLock(kLockTakeOneReader, "NVX_OTHER"), 0);
}

TEST_F(LockServerTableTest, HoldEndsAtItsBoundWhateverTheKeepAlives) {
  // Hold silence 1 s, bound 3 s: the holder's keep-alives carry it past
  // the silence (logged), not past the bound (logged, locks given back).
  CLockServerThread server(std::chrono::seconds(1), std::chrono::seconds(3));
  settings_.Set(kSettingLockEnabled, "1");
  settings_.Set(kSettingLockServer, "127.0.0.1");
  settings_.Set(kSettingLockPort, std::to_string(server.Port()));
  settings_.Set("lock_folder", settings_.Folder() + "/locks");
  CLockManager holder;
  holder.SetLockName("PUBLIC", "NEWS", 2, 0);
  holder.LockAll();
  // The next writer waits (10 s at most) until the bound ends the hold.
  CLockManager next;
  next.SetLockName("PUBLIC", "NEWS", 2, 0);
  EXPECT_EQ(ThrownText([&] { next.LockAll(); }), "");
  EXPECT_THAT(server.Log(),
              HasSubstr("The hold of lock NORVEX_2_PUBLIC_NEWS by 127.0.0.1 has passed the hold "
                        "silence of 1 s through keep-alives\n"));
  EXPECT_THAT(server.Log(), HasSubstr("The hold of lock NORVEX_2_PUBLIC_NEWS by 127.0.0.1 is "
                                      "ended at the maximum hold of 3 s\n"));
  // The holder learns it at its next request, and a publish confirms
  // nothing it lost.
  EXPECT_THAT(ThrownText([&] { CLockManager::ConfirmWriters({&holder}); }),
              HasSubstr("The lock server's session of lock NORVEX_2_PUBLIC_NEWS is lost: "));
  EXPECT_NE(ThrownText([&] { holder.ReleaseAll(); }), "");
  EXPECT_EQ(ThrownText([&] { next.ReleaseAll(); }), "");
}

TEST_F(LockServerTableTest, LiveHolderKeepsItsLockPastTheIdleLimitAndItsProbes) {
  CLockServerThread server;
  const auto holder = server.Connect();
  EXPECT_EQ(holder->SynchronizeLock(kLockTakeAllReaders, kName), 0);
  // Twice the idle limit, several probes: the holder's system answers
  // them, whatever the holder does meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto reader = server.Connect();
  EXPECT_THAT(ThrownText([&] { reader->SynchronizeLock(kLockTakeOneReader, kName); }),
              HasSubstr("Time out while waiting"));
  EXPECT_EQ(holder->SynchronizeLock(kLockReleaseAllReaders, kName), 0);
  EXPECT_EQ(reader->SynchronizeLock(kLockTakeOneReader, kName), 0);
}

// Runs body in a child process with a network of its own (a user and a
// network namespace, loopback up), where a test may make a connection
// vanish without a word; body returns "" or what went wrong. nullopt when
// the system allows no such namespace.
std::optional<std::string> InOwnNetwork(const std::function<std::string()>& body) {
  constexpr int kNoNamespace = 77;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe2 failed";
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(kNoNamespace);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string failure;
    if (ioctl(control, SIOCGIFFLAGS, &loopback) != 0 ||
        (loopback.ifr_flags |= IFF_UP, ioctl(control, SIOCSIFFLAGS, &loopback)) != 0) {
      failure = std::string("loopback not up: ") + std::strerror(errno);
    } else {
      try {
        const std::string thrown = ThrownText([&] { failure = body(); });
        if (!thrown.empty()) failure = thrown;
      } catch (const std::exception& thrown) {
        failure = thrown.what();
      }
    }
    const ssize_t ignored = write(report[1], failure.data(), failure.size());
    (void)ignored;
    _exit(failure.empty() ? 0 : 1);
  }
  close(report[1]);
  std::string failure;
  char bytes[512];
  for (ssize_t n; (n = read(report[0], bytes, sizeof bytes)) > 0;) {
    failure.append(bytes, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (!WIFEXITED(status)) return "the child ended on signal " + std::to_string(WTERMSIG(status));
  return failure;
}

TEST_F(LockServerTableTest, HolderThatVanishesSilentlyLosesItsLockWithinItsProbes) {
  const std::optional<std::string> failure = InOwnNetwork([] {
    CLockServerThread server;
    const auto holder = server.Connect();
    holder->SynchronizeLock(kLockTakeWriter, kName);
    // Once the grant is acknowledged (delayed acknowledgements wait
    // 200 ms at most), the holder's socket goes without a FIN or a reset:
    // its peer learns of it only by probing (the system then answers with
    // a reset).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int on = 1;
    if (setsockopt(holder->GetSocket(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)) != 0) {
      return std::string("TCP_REPAIR: ") + std::strerror(errno);
    }
    holder->Disconnect();
    const auto vanished = std::chrono::steady_clock::now();
    const auto next = server.Connect();
    next->SynchronizeLock(kLockTakeWriter, kName);  // status 42 after 10 s throws
    const auto waited = std::chrono::steady_clock::now() - vanished;
    if (waited > std::chrono::seconds(8)) {
      return "the lock came free after " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
             " s";
    }
    return std::string();
  });
  if (!failure) GTEST_SKIP() << "no user and network namespace can be made here";
  EXPECT_EQ(*failure, "");
}

}  // namespace
