/*
 * Tests the server key file and the handshake in which each side of a connection proves it holds
 * the key, optionally agreeing a session cipher. Both sides run over a local socket pair, with the
 * server side on its own thread and a five-second deadline. The tests check that a wrong key, a
 * malformed hello or a wrong proof leaves the server refusing without sending anything back. The
 * last test drives CSessionCipher directly to show that a sealed frame opens only once, only
 * unchanged, only in order and only on the other side.
 */
#include "core/wire/ServerAuth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/wire/ECComClient.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/tests/support/Thrown.h"
#include "platform/CodePage.h"

using testing::HasSubstr;

using nvx_test::ThrownText;

namespace {

// Two connected stream sockets, closed by the destructor.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int ends[2];
    // SOCK_CLOEXEC keeps the ends out of any child process.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    client = ends[0];
    server = ends[1];
    timeval limit{5, 0};
    // Reads on the client end give up after five seconds, so a server that never answers fails the
    // test instead of hanging it.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~SocketPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

class ServerAuthTest : public testing::Test {
 protected:
  // Pointing home inside the test folder puts the key file under that folder, as the path check
  // below confirms.
  void SetUp() override { settings_.Set("home", settings_.Folder() + "/home"); }
  CTestSettings settings_;
};

TEST_F(ServerAuthTest, KeyFileIsMadeOnceGroupReadableAndClientsNeedIt) {
  // Loading without permission to create fails while no key file exists.
  EXPECT_THAT(ThrownText([] { LoadServerKey(false); }), HasSubstr("No server key file"));
  const CServerKey made = LoadServerKey(true);
  // Creating again returns the stored key and does not make a new one.
  EXPECT_EQ(LoadServerKey(true), made);
  EXPECT_EQ(LoadServerKey(false), made);
  struct stat status {};
  ASSERT_EQ(stat(ServerKeyPath().c_str(), &status), 0);
  // Owner may read and write, the group may read, others get nothing. The file holds exactly 32
  // bytes.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(status.st_size, 32);
  EXPECT_EQ(ServerKeyPath(), settings_.Folder() + "/home/Config/server.key");
}

struct HandshakeCase {
  const char* name;
  bool same_key;
  bool seal;
  bool accepted;
};

const HandshakeCase kHandshakeCases[] = {
    {"PlainSession", true, false, true},
    {"SealedSession", true, true, true},
    {"OtherKeyPlain", false, false, false},
    {"OtherKeySealed", false, true, false},
};

class HandshakeTest : public ServerAuthTest, public testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, BothSidesProveTheKeyOrNothingPasses) {
  const HandshakeCase& c = GetParam();
  const CServerKey server_key = LoadServerKey(true);
  CServerKey client_key = server_key;
  // Flipping one bit of one key byte is enough to fail both sides.
  if (!c.same_key) client_key[7] ^= 1;
  SocketPair pair;
  CHandshakeResult server_side;
  bool server_accepted = false;
  std::thread server([&] {
    server_accepted = ServerHandshakeBlocking(
        pair.server, server_key, c.seal, std::chrono::steady_clock::now() + std::chrono::seconds(5),
        server_side);
    // Closing the refused socket ends the client's read at once, instead of after its five-second
    // time-out.
    if (!server_accepted) shutdown(pair.server, SHUT_RDWR);  // closed without a reply
  });
  CHandshakeResult client_side;
  const std::string failure =
      ThrownText([&] { client_side = ClientHandshake(pair.client, client_key); });
  // The client closes on failure so that the server's thread also sees the end of input and
  // returns.
  if (!failure.empty()) shutdown(pair.client, SHUT_RDWR);  // as the client's Disconnect does
  server.join();
  EXPECT_EQ(server_accepted, c.accepted);
  if (!c.accepted) {
    EXPECT_THAT(failure, HasSubstr("authentication failed"));
    return;
  }
  EXPECT_EQ(failure, "");
  // A cipher exists on both sides only in sealed sessions.
  ASSERT_EQ(client_side.cipher != nullptr, c.seal);
  ASSERT_EQ(server_side.cipher != nullptr, c.seal);
  if (!c.seal) return;
  // Each side opens what the other sealed, in order.
  const std::string frame = client_side.cipher->Seal("request", 7);
  // Open takes the frame without the first four bytes that Seal puts in front of it.
  EXPECT_EQ(server_side.cipher->Open(frame.substr(4)), "request");
  const std::string reply = server_side.cipher->Seal("reply", 5);
  EXPECT_EQ(client_side.cipher->Open(reply.substr(4)), "reply");
}

// Each instance is named after its case, for example
// HandshakeTest.BothSidesProveTheKeyOrNothingPasses/SealedSession.
INSTANTIATE_TEST_SUITE_P(Cases, HandshakeTest, testing::ValuesIn(kHandshakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerAuthTest, ServerRefusesBadHellosWithoutAnsweringThem) {
  const CServerKey key = LoadServerKey(true);
  const std::string kBadHellos[] = {
      std::string(40, 'x'),                                // no magic
      std::string("NVXH\x02\0\0\0", 8) + std::string(32, 'n'),  // unknown version
      std::string("NVXH", 4),                              // closed half-way
  };
  for (const std::string& hello : kBadHellos) {
    SocketPair pair;
    ASSERT_EQ(send(pair.client, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    // Closing the write half makes the server see end of input right after the bad hello.
    shutdown(pair.client, SHUT_WR);
    CHandshakeResult result;
    EXPECT_FALSE(ServerHandshakeBlocking(pair.server, key, false,
                                         std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                         result));
    char byte;
    // A result of 0 (closed) or -1 (nothing waiting) shows that the server wrote no bytes back.
    EXPECT_LE(recv(pair.client, &byte, 1, MSG_DONTWAIT), 0) << "the server answered";
  }
}

// What a client sends as its proof, given the key and the transcript of
// the two hellos.
struct ProofCase {
  const char* name;
  std::string (*proof)(const CServerKey& key, const std::string& hellos);
  bool accepted;
};

// The message authentication code of message under the server key, produced by libsodium's
// crypto_auth, as a client would compute it.
std::string Mac(const CServerKey& key, const std::string& message) {
  std::string mac(kClientProofBytes, '\0');
  crypto_auth(reinterpret_cast<unsigned char*>(mac.data()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
  return mac;
}

const ProofCase kProofCases[] = {
    {"RightProof", [](const CServerKey& k, const std::string& h) { return Mac(k, "NVX client proof" + h); },
     true},
    {"RandomProof",
     [](const CServerKey&, const std::string&) {
       std::string proof(kClientProofBytes, '\0');
       randombytes_buf(proof.data(), proof.size());
       return proof;
     },
     false},
    {"ServerProofSentBack",
     [](const CServerKey&, const std::string& h) { return h.substr(h.size() - kClientProofBytes); },
     false},
    {"ProofWithTheServerLabel",
     [](const CServerKey& k, const std::string& h) { return Mac(k, "NVX server proof" + h); },
     false},
    {"ProofOfAnotherKey",
     [](const CServerKey& k, const std::string& h) {
       CServerKey other = k;
       other[3] ^= 0x10;
       return Mac(other, "NVX client proof" + h);
     },
     false},
};

// The server's side checks the client's proof: anything but the proof of
// the key over this handshake ends it, and the server sends nothing more.
TEST_F(ServerAuthTest, ServerClosesTheHandshakeOnAnyButTheRightClientProof) {
  const CServerKey key = LoadServerKey(true);
  for (const ProofCase& c : kProofCases) {
    SocketPair pair;
    CHandshakeResult result;
    // Starting with the opposite of the expected value means the check fails if the thread never
    // assigns the result.
    bool accepted = !c.accepted;
    std::thread server([&] {
      accepted = ServerHandshakeBlocking(
          pair.server, key, false, std::chrono::steady_clock::now() + std::chrono::seconds(5), result);
    });
    std::string hello("NVXH\x01\0\0\0", 8);
    hello.resize(kClientHelloBytes);
    // The 32 bytes after the 8-byte header are random, so each hello, and therefore each
    // transcript, differs.
    randombytes_buf(hello.data() + 8, 32);
    ASSERT_EQ(send(pair.client, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    std::string server_hello(kServerHelloBytes, '\0');
    // MSG_WAITALL waits for the whole server hello, which the proof must cover.
    ASSERT_EQ(recv(pair.client, server_hello.data(), server_hello.size(), MSG_WAITALL),
              static_cast<ssize_t>(server_hello.size()))
        << c.name;
    // The transcript is the client hello followed by the server hello, in that order.
    const std::string proof = c.proof(key, hello + server_hello);
    ASSERT_EQ(send(pair.client, proof.data(), proof.size(), 0), static_cast<ssize_t>(proof.size()));
    server.join();
    EXPECT_EQ(accepted, c.accepted) << c.name;
    char byte;
    EXPECT_LE(recv(pair.client, &byte, 1, MSG_DONTWAIT), 0) << c.name << ": the server answered";
  }
}

TEST_F(ServerAuthTest, SealedFramesThatAreChangedReplayedOrReorderedDoNotOpen) {
  // All the ciphers below share this session key. The second constructor argument marks the side,
  // so one frame is usable only by the opposite side.
  std::array<unsigned char, 32> session{};
  session[0] = 9;
  CSessionCipher client(session, false);
  CSessionCipher server(session, true);
  const std::string first = client.Seal("one", 3).substr(4);
  const std::string second = client.Seal("two", 3).substr(4);
  std::string changed = first;
  changed[5] ^= 1;
  EXPECT_THAT(ThrownText([&] { server.Open(changed); }), HasSubstr("did not authenticate"));
  // A fresh server-side cipher expects the first frame, so the second frame, arriving out of turn,
  // fails.
  CSessionCipher fresh(session, true);
  EXPECT_THAT(ThrownText([&] { fresh.Open(second); }), HasSubstr("did not authenticate"));
  CSessionCipher in_order(session, true);
  EXPECT_EQ(in_order.Open(first), "one");
  // Once the first frame has opened, it does not open a second time.
  EXPECT_THAT(ThrownText([&] { in_order.Open(first); }), HasSubstr("did not authenticate"));
  // A frame a side sealed itself does not open on its own side.
  CSessionCipher mirror(session, false);
  EXPECT_THAT(ThrownText([&] { mirror.Open(first); }), HasSubstr("did not authenticate"));
}

}  // namespace
