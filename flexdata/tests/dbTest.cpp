/*
 * Tests dravel::db against RawServer, a scripted loopback server that decodes each request into
 * tagged items and answers with replies built by RawServer::Reply. Each test points the
 * client-port registry setting at the server, calls methods on a connected object, then releases
 * the object and joins the server thread before reading Requests(), which that thread fills
 * without a lock. The cases check exact request bytes and item order, error descriptions from
 * failure replies, and that text requests 102 and 101 go without waiting for their replies, up to
 * a window. They also check that broken or failed connections leave the object local.
 */
#include "flexdata/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/wire/ServerAuth.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/Loopback.h"
#include "flexdata/DrStartPoint.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ErrorDescription.h"

using testing::AllOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// One request as the server saw it: its bytes and its items ("i:<int>",
// "s:<8-bit text>", "w:<UTF-16 text as 8-bit>"), the marks left out.
struct RawRequest {
  // Every byte read for the request, including the frame tags 10 and 9 and each item's tag and
  // length.
  std::string bytes;
  std::vector<std::string> items;
};

// A server on loopback for one connection: after the key handshake it
// reads requests one after another and answers each with the bytes that
// `answer` returns; an empty answer closes the connection. With hold > 1
// the replies of text requests (InsertIntoIndex, InsertIntoBuffer) are
// held back until hold of them wait or another request comes, so a client
// that waits for each reply gets none. The thread ends when the peer
// closes.
class RawServer {
 public:
  using Answer = std::function<std::string(const RawRequest&)>;

  // The listener_ member is built before this body runs, so Port() is valid as soon as the
  // constructor returns. With hold 6, five texts are held (counts 1 to 5 stay below 6), and the
  // sixth sends all six replies at once.
  explicit RawServer(Answer answer, size_t hold = 1) {
    // Made before any client connects, as a server makes it when it starts.
    const CServerKey key = LoadServerKey(true);
    thread_ = std::thread([this, answer, key, hold] {
      // If no client connects in the wait Accept allows, the thread ends with no requests
      // recorded.
      const int socket = listener_.Accept(10000);
      if (socket < 0) return;
      // The client proves the installation's key first (plain session).
      CHandshakeResult proof;
      if (!ServerHandshakeBlocking(socket, key, false,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                   proof)) {
        ::close(socket);
        return;
      }
      // held holds replies not yet sent, and held_count counts the text requests whose replies are
      // in it.
      std::string held;
      size_t held_count = 0;
      for (;;) {
        RawRequest request;
        if (!ReadRequest(socket, request)) break;
        requests_.push_back(request);
        const std::string reply = answer(request);
        // An empty answer drops any held replies unsent and closes the connection.
        if (reply.empty()) break;
        held += reply;
        // 102 and 101 are the request numbers that InsertIntoIndex and InsertIntoBuffer send, as
        // kWireCases shows.
        const bool text = request.items[0] == "i:102" || request.items[0] == "i:101";
        // A non-text reply is never held: it is appended after the held ones and flushes them all,
        // so replies still go out in request order.
        if (text && ++held_count < hold) continue;
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error that ends the loop,
        // instead of raising SIGPIPE.
        if (::send(socket, held.data(), held.size(), MSG_NOSIGNAL) < 0) break;
        held.clear();
        held_count = 0;
      }
      ::close(socket);
    });
  }
  ~RawServer() { Join(); }
  int Port() const { return listener_.Port(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<RawRequest>& Requests() const { return requests_; }

  // A failure reply carries a string item (tag 1, an int length, then the bytes). Reply(0) is ten
  // bytes: tag 10, the int item 3 with 0, and tag 9.
  static std::string Reply(int32_t status, const std::string& message = "") {
    std::string bytes = Tag(10) + Int(status);
    if (status != 0) bytes += Tag(1) + Int(static_cast<int32_t>(message.size())) + message;
    return bytes + Tag(9);
  }

 private:
  // Copies the tag in host byte order, while the tests expect little-endian bytes such as
  // "\x0A\x00".
  static std::string Tag(int16_t tag) { return std::string(reinterpret_cast<char*>(&tag), 2); }
  static std::string Int(int32_t value) {
    return Tag(3) + std::string(reinterpret_cast<char*>(&value), 4);
  }
  // Appends exactly n bytes, looping because recv may return fewer; a closed peer (0) or an error
  // gives false.
  static bool Read(int socket, std::string& bytes, size_t n) {
    const size_t start = bytes.size();
    bytes.resize(start + n);
    size_t got = 0;
    while (got < n) {
      const ssize_t part = ::recv(socket, bytes.data() + start + got, n - got, 0);
      if (part <= 0) return false;
      got += static_cast<size_t>(part);
    }
    return true;
  }
  // Reads a six-byte int item and keeps its last four bytes; the two tag bytes are not checked.
  static bool ReadInt(int socket, std::string& bytes, int32_t& value) {
    if (!Read(socket, bytes, 6)) return false;
    std::memcpy(&value, bytes.data() + bytes.size() - 4, 4);
    return true;
  }
  // Tag 10 is skipped, 9 ends the request and 3 is an int. Any other tag is text with an int
  // length, counted in 2-byte units for tag 2. For example, "red" as tag 2 is length 3 followed by
  // 6 bytes.
  static bool ReadRequest(int socket, RawRequest& request) {
    std::string& bytes = request.bytes;
    for (;;) {
      if (!Read(socket, bytes, 2)) return false;
      int16_t tag = 0;
      std::memcpy(&tag, bytes.data() + bytes.size() - 2, 2);
      if (tag == 10) continue;
      if (tag == 9) return true;
      if (tag == 3) {
        int32_t value = 0;
        if (!Read(socket, bytes, 4)) return false;
        std::memcpy(&value, bytes.data() + bytes.size() - 4, 4);
        request.items.push_back("i:" + std::to_string(value));
        continue;
      }
      int32_t length = 0;
      if (!ReadInt(socket, bytes, length)) return false;
      const size_t size = static_cast<size_t>(length) * (tag == 2 ? 2 : 1);
      if (!Read(socket, bytes, size)) return false;
      const std::string text = bytes.substr(bytes.size() - size);
      if (tag == 2) {
        // The UTF-16 units are taken in host byte order.
        std::u16string wide(static_cast<size_t>(length), u'\0');
        std::memcpy(wide.data(), text.data(), size);
        request.items.push_back("w:" + WideToAnsi(wide));
      } else {
        request.items.push_back("s:" + text);
      }
    }
  }

  CLoopbackListener listener_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

class DravelDbTest : public testing::Test {
 protected:
  // A new object connected to server.
  std::shared_ptr<dravel::db> Connected(const RawServer& server) {
    // ConnectToServer reads its port from this setting, so the port must be written before the
    // call.
    RegistryWrite(dravel::kSettingClientDrPort, std::to_string(server.Port()));
    auto object = std::make_shared<dravel::db>();
    const HRESULT status = object->ConnectToServer(u"127.0.0.1");
    // EXPECT rather than ASSERT, so the object is returned and the test goes on even if the
    // connection failed.
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    return object;
  }

  nvx_test::InstallFolder install_;
};

TEST(DravelRegistrationTest, BothProgIdsCreateTheClass) {
  for (const char* name : {"Dravel.db", "Dravel.db.5.0"}) {
    EXPECT_NE(CreateObject<dravel::db>(name), nullptr) << name;
  }
}

// The bytes are frame tag 10, int item 3 holding 49 (the CloseIndex number, as "i:49" elsewhere),
// and tag 9.
TEST_F(DravelDbTest, CloseIndexSendsTenBytesAndAReplyCompletesIt) {
  RawServer server([](const RawRequest&) { return RawServer::Reply(0); });
  auto object = Connected(server);
  EXPECT_EQ(object->CloseIndex(), S_OK);
  // The server thread loops until a read fails, so the object is released before Join. After Join,
  // the thread no longer touches Requests().
  object.reset();
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].bytes,
            std::string("\x0A\x00\x03\x00\x31\x00\x00\x00\x09\x00", 10));
}

struct WireCase {
  const char* name;
  std::function<HRESULT(dravel::db&)> call;
  // For example, CreateIndex(u"News") sends request 121, then its defaults from the last parameter
  // back to the name.
  std::vector<std::string> items;  // request number first
};

const WireCase kWireCases[] = {
    {"CreateIndexWithDefaults", [](dravel::db& o) { return o.CreateIndex(u"News"); },
     {"i:121", "i:-1", "i:1", "i:1", "i:0", "i:1", "w:", "i:0", "i:1", "i:1", "i:1", "i:-1",
      "s:News"}},
    {"CreateIndexBooleansAreOneOrZero",
     [](dravel::db& o) {
       // Reversed, these arguments give 6, 5, 4, then TRUE as 1 and FALSE as 0, then "#" as a
       // UTF-16 item, then 1, 0, 1, 0, 3, and finally the name as an 8-bit item.
       return o.CreateIndex(u"News", 3, dravel::VARIANT_FALSE, dravel::VARIANT_TRUE,
                            dravel::VARIANT_FALSE, dravel::VARIANT_TRUE, u"#", dravel::VARIANT_FALSE,
                            dravel::VARIANT_TRUE, 4, 5, 6);
     },
     {"i:121", "i:6", "i:5", "i:4", "i:1", "i:0", "w:#", "i:1", "i:0", "i:1", "i:0", "i:3",
      "s:News"}},
    {"InsertIntoIndexTextFirst", [](dravel::db& o) { return o.InsertIntoIndex(u"'a',1", u"red"); },
     {"i:102", "w:red", "w:'a',1"}},
    {"DeleteFromIndexKeyFirst", [](dravel::db& o) { return o.DeleteFromIndex(u"News_R_3", 17); },
     {"i:124", "i:17", "s:News_R_3"}},
    {"ConnectToDatabaseEmptyUserAndPassword",
     [](dravel::db& o) { return o.ConnectToDatabase(u"Src"); }, {"i:4", "s:", "s:", "s:Src"}},
    {"SetDBConnectionString",
     [](dravel::db& o) { return o.SetDBConnectionString(u"DSN=x", u"shown"); },
     {"i:95", "s:shown", "s:DSN=x"}},
    {"OpenIndexForRebuild", [](dravel::db& o) { return o.OpenIndexForRebuild(u"News", 2, 1); },
     {"i:122", "i:1", "i:2", "s:News"}},
    {"OpenIndexForUpdate", [](dravel::db& o) { return o.OpenIndexForUpdate(u"News"); },
     {"i:123", "i:-1", "s:News"}},
    {"InsertIntoBuffer", [](dravel::db& o) { return o.InsertIntoBuffer(u"Hello"); },
     {"i:101", "w:Hello"}},
    {"SetGroupAndDataPath",
     [](dravel::db& o) {
       const HRESULT first = o.SetGroup(u"PUBLIC");
       // SetDataPath is called only if SetGroup succeeded, so a failure yields one request instead
       // of two.
       return Failed(first) ? first : o.SetDataPath(u"/data");
     },
     {"i:46", "s:PUBLIC", "i:50", "s:/data"}},
};

class WireTest : public DravelDbTest, public testing::WithParamInterface<WireCase> {};

TEST_P(WireTest, ItemsGoLastParameterFirst) {
  RawServer server([](const RawRequest&) { return RawServer::Reply(0); });
  auto object = Connected(server);
  EXPECT_EQ(GetParam().call(*object), S_OK);
  // Never sent: they run here also in remote mode.
  EXPECT_EQ(object->SetProcessRights(), S_OK);
  std::u16string version;
  EXPECT_EQ(object->GetVersion(&version), S_OK);
  EXPECT_EQ(version, u"5.07");
  object.reset();
  server.Join();
  // The items of all requests are joined in arrival order, so a case may span several requests.
  std::vector<std::string> items;
  for (const RawRequest& request : server.Requests()) {
    items.insert(items.end(), request.items.begin(), request.items.end());
  }
  EXPECT_THAT(items, ElementsAreArray(GetParam().items));
}

INSTANTIATE_TEST_SUITE_P(Methods, WireTest, testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DravelDbTest, FailureReplyIsTheDescriptionAndKeepsTheConnection) {
  // Only request 49 (CloseIndex) is refused, with status 1 and a message that becomes the call's
  // error description.
  RawServer server([](const RawRequest& request) {
    return request.items[0] == "i:49" ? RawServer::Reply(1, "No open index") : RawServer::Reply(0);
  });
  auto object = Connected(server);
  const HRESULT status = object->CloseIndex();
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_EQ(nvx_test::ErrorDescription(status), "No open index");
  EXPECT_TRUE(object->IsRemote());
  // A later request still succeeds, so the failure reply left the connection open.
  EXPECT_EQ(object->SetGroup(u"PUBLIC"), S_OK);
}

// The texts' replies are read later (by CloseIndex here): a server that
// hangs up after a text fails the call that reads its reply.
TEST_F(DravelDbTest, ServerClosingDuringInsertMakesTheObjectLocal) {
  // The server reads the first request and then closes without replying. InsertIntoIndex still
  // reports S_OK because its reply is read later.
  RawServer server([](const RawRequest&) { return std::string(); });
  auto object = Connected(server);
  EXPECT_EQ(object->InsertIntoIndex(u"'a'", u"text"), S_OK);
  HRESULT status = object->CloseIndex();
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status),
              StartsWith("Error communicating with Norvex server. The server is no longer "
                         "available."));
  EXPECT_FALSE(object->IsRemote());
  status = object->InsertIntoIndex(u"'a'", u"text");
  // Now local, the object fails the insert itself, because no index is open locally.
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("Index not open"));
}

// Six texts go before any reply comes: a client that waited for each
// reply would run into its time-out at the first.
TEST_F(DravelDbTest, TextsGoWithoutWaitingForTheirReplies) {
  RegistryWrite(kSettingSocketTimeout, "5");
  // The reply to CreateIndex (121) goes at once. The five InsertIntoIndex replies and the
  // InsertIntoBuffer reply are held until that sixth text arrives, so a client waiting after each
  // text would time out.
  RawServer server([](const RawRequest&) { return RawServer::Reply(0); }, 6);
  auto object = Connected(server);
  EXPECT_EQ(object->CreateIndex(u"News"), S_OK);
  for (int text_no = 1; text_no <= 5; ++text_no) {
    const HRESULT status =
        object->InsertIntoIndex(u"'" + AnsiToWide(std::to_string(text_no)) + u"'", u"red");
    EXPECT_EQ(status, S_OK) << text_no << ": " << nvx_test::ErrorDescription(status);
  }
  EXPECT_EQ(object->InsertIntoBuffer(u"blue "), S_OK);
  EXPECT_EQ(object->CloseIndex(), S_OK);
  object.reset();
  server.Join();
  std::vector<std::string> numbers;
  for (const RawRequest& request : server.Requests()) numbers.push_back(request.items[0]);
  EXPECT_THAT(numbers,
              ElementsAre("i:121", "i:102", "i:102", "i:102", "i:102", "i:102", "i:101", "i:49"));
}

// A server that answers no text: the text after a full window waits for
// the oldest reply and fails at the time-out; none is lost in between.
TEST_F(DravelDbTest, AtMostAWindowOfTextsAwaitsItsReplies) {
  RegistryWrite(kSettingSocketTimeout, "1");
  // With hold at its maximum, texts are never flushed by count. No non-text request comes, so no
  // reply is ever sent.
  RawServer server([](const RawRequest&) { return RawServer::Reply(0); },
                   std::numeric_limits<size_t>::max());
  auto object = Connected(server);
  for (size_t text_no = 1; text_no <= dravel::kTextWindow; ++text_no) {
    ASSERT_EQ(object->InsertIntoIndex(u"'a'", u"red"), S_OK) << text_no;
  }
  const HRESULT status = object->InsertIntoIndex(u"'a'", u"red");
  EXPECT_THAT(nvx_test::ErrorDescription(status),
              AllOf(StartsWith("Error communicating with Norvex server."),
                    HasSubstr("Timeout waiting for data")));
  EXPECT_FALSE(object->IsRemote());
  object.reset();
  server.Join();
  // The text after the full window is never sent, since it times out waiting for the oldest reply
  // first.
  EXPECT_EQ(server.Requests().size(), dravel::kTextWindow);
}

// Replies of a batch of texts, held by the server until the last one
// comes, and what the calls report: each refused text by its number, runs
// refused alike as one line, after it the call's own failure; every call
// still does its work (the close goes).
struct BatchCase {
  const char* name;
  // Text i gets replies[i - 1] as its refusal message.
  std::vector<std::string> replies;  // one per text; "" = accepted
  std::string close_reply;           // "" = accepted
  std::string description;           // of CloseIndex; "" = S_OK
};

// In the last case, text 2 fails alone. Texts 3 and 4 share a message and appear as one "texts 3
// to 4" line, followed by CloseIndex's own failure.
const BatchCase kBatchCases[] = {
    {"AllAccepted", {"", "", "", ""}, "", ""},
    {"OneRefusedTheOthersKept",
     {"", "", "Bad row\r\n", ""},
     "",
     "InsertIntoIndex of text 3 failed on the Norvex server: Bad row\r\n"},
    {"FailureEndsThePartLaterTextsRefusedAsOne",
     {"", "Disk full", "Index not open", "Index not open"},
     "No open index",
     "InsertIntoIndex of text 2 failed on the Norvex server: Disk full\r\n"
     "InsertIntoIndex of texts 3 to 4 failed on the Norvex server: Index not open\r\n"
     "No open index"},
};

class BatchTest : public DravelDbTest, public testing::WithParamInterface<BatchCase> {};

TEST_P(BatchTest, RefusedTextIsNamedByTheCallThatReadsItsReply) {
  const BatchCase& c = GetParam();
  RegistryWrite(kSettingSocketTimeout, "5");
  // Counts the text requests on the server thread, which is the only place that uses it, so it
  // picks each text's refusal in order.
  size_t text_no = 0;
  RawServer server(
      [&](const RawRequest& request) {
        if (request.items[0] == "i:102") {
          const std::string& refusal = c.replies[text_no++];
          return refusal.empty() ? RawServer::Reply(0) : RawServer::Reply(1, refusal);
        }
        if (request.items[0] == "i:49" && !c.close_reply.empty()) {
          return RawServer::Reply(1, c.close_reply);
        }
        return RawServer::Reply(0);
      },
      c.replies.size());
  auto object = Connected(server);
  ASSERT_EQ(object->OpenIndexForUpdate(u"News"), S_OK);
  for (size_t call = 0; call < c.replies.size(); ++call) {
    EXPECT_EQ(object->InsertIntoIndex(u"'a'", u"red"), S_OK) << call;
  }
  const HRESULT status = object->CloseIndex();
  if (c.description.empty()) {
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  } else {
    EXPECT_EQ(nvx_test::ErrorDescription(status), c.description);
  }
  EXPECT_TRUE(object->IsRemote());
  object.reset();
  server.Join();
  // CloseIndex is sent last even when texts were refused.
  EXPECT_EQ(server.Requests().back().items[0], "i:49");
}

INSTANTIATE_TEST_SUITE_P(Replies, BatchTest, testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DravelDbTest, ConnectFailuresNameTheServerAndStayLocal) {
  struct Case {
    const char* port;
    const char16_t* server;
  };
  // The three cases are a port that is not a number, port 1 on loopback, and a host name that does
  // not resolve.
  for (const Case& c : {Case{"notaport", u"127.0.0.1"}, Case{"1", u"127.0.0.1"},
                        Case{"1", u"no.such.host"}}) {
    RegistryWrite(dravel::kSettingClientDrPort, c.port);
    dravel::db object;
    const HRESULT status = object.ConnectToServer(c.server);
    EXPECT_EQ(status, DISP_E_EXCEPTION);
    EXPECT_THAT(nvx_test::ErrorDescription(status),
                HasSubstr("Make sure that the Norvex service is running on the specified server: " +
                          WideToAnsi(c.server)));
    EXPECT_FALSE(object.IsRemote());
  }
}

// The object is never connected, so CloseIndex fails locally and leaves an error record.
TEST_F(DravelDbTest, LocalFailuresBecomeErrorRecords) {
  dravel::db object;
  const HRESULT status = object.CloseIndex();
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  const auto record = TakeLastErrorRecord();
  ASSERT_TRUE(record);
  // The source is the versioned prog id, one of the two checked in DravelRegistrationTest.
  EXPECT_EQ(record->source, "Dravel.db.5.0");
  EXPECT_THAT(WideToAnsi(record->description), HasSubstr("No open index"));
  EXPECT_EQ(object.SetDataPath(u"/no/such/folder"), DISP_E_EXCEPTION);
}

}  // namespace
