#include "flexdata/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ServerAuth.h"
#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/Loopback.h"
#include "flexdata/DrStartPoint.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ErrorDescription.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// One request as the server saw it: its bytes and its items ("i:<int>",
// "s:<8-bit text>", "w:<UTF-16 text as 8-bit>"), the marks left out.
struct RawRequest {
  std::string bytes;
  std::vector<std::string> items;
};

// A server on loopback for one connection: after the key handshake it
// reads requests one after another and answers each with the bytes that `answer` returns; an empty
// answer closes the connection. The thread ends when the peer closes.
class RawServer {
 public:
  using Answer = std::function<std::string(const RawRequest&)>;

  explicit RawServer(Answer answer) {
    // Made before any client connects, as a server makes it when it starts.
    const CServerKey key = LoadServerKey(true);
    thread_ = std::thread([this, answer, key] {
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
      for (;;) {
        RawRequest request;
        if (!ReadRequest(socket, request)) break;
        requests_.push_back(request);
        const std::string reply = answer(request);
        if (reply.empty()) break;
        if (::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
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

  static std::string Reply(int32_t status, const std::string& message = "") {
    std::string bytes = Tag(10) + Int(status);
    if (status != 0) bytes += Tag(1) + Int(static_cast<int32_t>(message.size())) + message;
    return bytes + Tag(9);
  }

 private:
  static std::string Tag(int16_t tag) { return std::string(reinterpret_cast<char*>(&tag), 2); }
  static std::string Int(int32_t value) {
    return Tag(3) + std::string(reinterpret_cast<char*>(&value), 4);
  }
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
  static bool ReadInt(int socket, std::string& bytes, int32_t& value) {
    if (!Read(socket, bytes, 6)) return false;
    std::memcpy(&value, bytes.data() + bytes.size() - 4, 4);
    return true;
  }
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
    RegistryWrite(dravel::kSettingClientDrPort, std::to_string(server.Port()));
    auto object = std::make_shared<dravel::db>();
    const HRESULT status = object->ConnectToServer(u"127.0.0.1");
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

TEST_F(DravelDbTest, CloseIndexSendsTenBytesAndAReplyCompletesIt) {
  RawServer server([](const RawRequest&) { return RawServer::Reply(0); });
  auto object = Connected(server);
  EXPECT_EQ(object->CloseIndex(), S_OK);
  object.reset();
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].bytes,
            std::string("\x0A\x00\x03\x00\x31\x00\x00\x00\x09\x00", 10));
}

struct WireCase {
  const char* name;
  std::function<HRESULT(dravel::db&)> call;
  std::vector<std::string> items;  // request number first
};

const WireCase kWireCases[] = {
    {"CreateIndexWithDefaults", [](dravel::db& o) { return o.CreateIndex(u"News"); },
     {"i:121", "i:-1", "i:1", "i:1", "i:0", "i:1", "w:", "i:0", "i:1", "i:1", "i:1", "i:-1",
      "s:News"}},
    {"CreateIndexBooleansAreOneOrZero",
     [](dravel::db& o) {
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
  std::vector<std::string> items;
  for (const RawRequest& request : server.Requests()) {
    items.insert(items.end(), request.items.begin(), request.items.end());
  }
  EXPECT_THAT(items, ElementsAreArray(GetParam().items));
}

INSTANTIATE_TEST_SUITE_P(Methods, WireTest, testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DravelDbTest, FailureReplyIsTheDescriptionAndKeepsTheConnection) {
  RawServer server([](const RawRequest& request) {
    return request.items[0] == "i:49" ? RawServer::Reply(1, "No open index") : RawServer::Reply(0);
  });
  auto object = Connected(server);
  const HRESULT status = object->CloseIndex();
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_EQ(nvx_test::ErrorDescription(status), "No open index");
  EXPECT_TRUE(object->IsRemote());
  EXPECT_EQ(object->SetGroup(u"PUBLIC"), S_OK);
}

TEST_F(DravelDbTest, ServerClosingDuringInsertMakesTheObjectLocal) {
  RawServer server([](const RawRequest&) { return std::string(); });
  auto object = Connected(server);
  HRESULT status = object->InsertIntoIndex(u"'a'", u"text");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status),
              StartsWith("Error communicating with Norvex server. The server is no longer "
                         "available."));
  EXPECT_FALSE(object->IsRemote());
  status = object->InsertIntoIndex(u"'a'", u"text");
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("Index not open"));
}

TEST_F(DravelDbTest, ConnectFailuresNameTheServerAndStayLocal) {
  struct Case {
    const char* port;
    const char16_t* server;
  };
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

TEST_F(DravelDbTest, LocalFailuresBecomeErrorRecords) {
  dravel::db object;
  const HRESULT status = object.CloseIndex();
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  const auto record = TakeLastErrorRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "Dravel.db.5.0");
  EXPECT_THAT(WideToAnsi(record->description), HasSubstr("No open index"));
  EXPECT_EQ(object.SetDataPath(u"/no/such/folder"), DISP_E_EXCEPTION);
}

}  // namespace
