/*
 * Drives the search object db against a recording loopback server and checks what goes out on the
 * wire and what comes back. Each reply is chosen by a handler from the request's first item.
 * Requests lists every request the server got, in order, as items such as "i:" integers, "s:"
 * 8-bit texts and "w:" wide texts. The fixture writes the server's port into the settings before
 * connecting, and each test calls Join before reading Requests. The tests cover argument order,
 * error replies, methods refused while remote, a dropped connection that falls back to the local
 * session, failed connects and objects created by ProgID.
 */
#include "search/ZiVuz.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "builder/tests/support/FindexFolder.h"
#include "core/wire/ECComClient.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/wire/tests/support/RecordingServer.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

using norvex::db;
using norvex::VARIANT_BOOL;

namespace {

// The description of the last error record as 8-bit text, or empty when there is none; tests read
// it right after the call whose failure they check.
std::string LastError() {
  const auto record = TakeLastErrorRecord();
  return record ? WideToAnsi(record->description) : "";
}

using Items = CEngineServer::Items;

class ZiVuzTest : public testing::Test {
 protected:
  // Sets client_giport to this server's port before ConnectToServer, so that the connection
  // reaches this test's server.
  void Connect(db& object, const CEngineServer& server) {
    settings_.Set("client_giport", std::to_string(server.Port()));
    ASSERT_EQ(object.ConnectToServer(u"127.0.0.1"), S_OK) << LastError();
    ASSERT_TRUE(object.IsRemote());
  }
  CTestSettings settings_;
};

TEST_F(ZiVuzTest, RemoteRequestsCarryTheirArgumentsLastFirst) {
  CEngineServer server([](const Items& items) {
    // Requests 53 and 99 (GetSql, GetGroupSql) get a wide text, 64 (GetRawKeyString) an 8-bit
    // text, 55 (GetTotal) 42 and 17 (get_EOF) 1; any other request gets an empty success.
    if (items[0] == "i:53" || items[0] == "i:99") return Ok(WideItem(u"SELECT 1"));
    if (items[0] == "i:64") return Ok(StrItem("(4,5)"));
    if (items[0] == "i:55") return Ok(IntItem(42));
    if (items[0] == "i:17") return Ok(IntItem(1));
    return Ok();
  });
  db object;
  Connect(object, server);
  std::u16string text;
  int32_t number = 0;
  VARIANT_BOOL end = 0;
  EXPECT_EQ(object.Execute(u"SELECT [A = B]"), S_OK);
  EXPECT_EQ(object.Execute(u"SELECT [C = D]", 1), S_OK);
  EXPECT_EQ(object.GetSql(1, 10, &text), S_OK);
  EXPECT_EQ(text, u"SELECT 1");
  EXPECT_EQ(object.GetRawKeyString(1, 10, 2, &text), S_OK);
  EXPECT_EQ(text, u"(4,5)");
  EXPECT_EQ(object.OrderBy(u"NAME", -1), S_OK);
  EXPECT_EQ(object.GetGroupSql(3, 4, u"KEY", &text), S_OK);
  EXPECT_EQ(object.GetTotal(&number), S_OK);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(object.get_EOF(&end), S_OK);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(object.DisconnectFromServer(), S_OK);
  server.Join();
  // Each request starts with its method's number, then the arguments from last to first: GetSql(1,
  // 10) goes out as 53, 10, 1 and GetGroupSql(3, 4, "KEY") as 99, "KEY", 4, 3. Execute with no
  // second argument sends 1 and with 1 sends 0, OrderBy's -1 goes out as 1, and
  // DisconnectFromServer adds no request.
  EXPECT_EQ(server.Requests(),
            (std::vector<Items>{{"i:2", "i:1", "w:SELECT [A = B]"},
                                {"i:2", "i:0", "w:SELECT [C = D]"},
                                {"i:53", "i:10", "i:1"},
                                {"i:64", "i:2", "i:10", "i:1"},
                                {"i:62", "i:1", "s:NAME"},
                                {"i:99", "s:KEY", "i:4", "i:3"},
                                {"i:55"},
                                {"i:17"}}));
}

TEST_F(ZiVuzTest, AnErrorReplyKeepsTheConnectionAndRefusedMethodsSendNothing) {
  CEngineServer server([](const Items& items) {
    // Request 55 gets a reply built by hand from the frame marks, holding 7 and a text instead of
    // Ok's contents; the test expects that text to become the error description.
    if (items[0] == "i:55") return kSom + IntItem(7) + StrItem("Findex locked") + kEom;
    return Ok(IntItem(3));
  });
  db object;
  Connect(object, server);
  int32_t number = 0;
  EXPECT_EQ(object.GetTotal(&number), DISP_E_EXCEPTION);
  EXPECT_EQ(LastError(), "Findex locked");
  // An error reply leaves the object remote, unlike a dropped connection in the next test.
  EXPECT_TRUE(object.IsRemote());

  std::u16string text = u"old";
  // While remote, these four methods fail locally, clear the text result and send nothing, as the
  // final request list shows.
  EXPECT_EQ(object.GetFindexWords(u"NEWS", 0, 100, u"*", u";", &text), DISP_E_EXCEPTION);
  EXPECT_EQ(LastError(), "GetFindexWords not supported in Norvex Server.");
  EXPECT_EQ(text, u"");
  EXPECT_EQ(object.ValidateStatement(u"X", &text), DISP_E_EXCEPTION);
  EXPECT_EQ(LastError(), "ValidateStatement not supported in Norvex Server.");
  EXPECT_EQ(object.GetNumWords(&number), DISP_E_EXCEPTION);
  EXPECT_EQ(object.GetTotalWords(&number), DISP_E_EXCEPTION);
  EXPECT_EQ(object.GetVersion(&text), S_OK);  // always local
  EXPECT_EQ(text, u"5.07");

  // Every other request gets 3, so GetNum shows that the connection still answers after the error
  // reply.
  EXPECT_EQ(object.GetNum(&number), S_OK);
  EXPECT_EQ(number, 3);
  object.DisconnectFromServer();
  server.Join();
  // Only GetTotal and GetNum reached the server: the refused methods and GetVersion sent nothing.
  EXPECT_EQ(server.Requests(), (std::vector<Items>{{"i:55"}, {"i:56"}}));
}

TEST_F(ZiVuzTest, ADroppedConnectionReturnsTheObjectToItsLocalSession) {
  // An empty reply to every request acts as the server dropping the connection.
  CEngineServer server([](const Items&) { return std::string(); });
  db object;
  Connect(object, server);
  int32_t number = 0;
  EXPECT_EQ(object.GetTotal(&number), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find(
                "Error communicating with Norvex server. The server is no longer available."),
            std::string::npos);
  // After the drop IsRemote is false, and the following calls run on the local session.
  EXPECT_FALSE(object.IsRemote());
  // The next call runs on the local session, which has no result set.
  EXPECT_EQ(object.GetTotal(&number), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("No open result set"), std::string::npos);
}

// A local result is closed by ConnectToServer: after the server drops, the
// object serves nothing from before the connection.
TEST_F(ZiVuzTest, NoLocalResultFromBeforeTheConnectionIsServedAfterItDrops) {
  nvx_test::FindexFolder folder;
  CIndexHeader header = nvx_test::FindexFolder::NewHeader("NEWS");
  folder.Build(header, {{"CAT", 1}, {"DOG", 2}});
  CEngineServer server([](const Items& items) {
    return items[0] == "i:53" ? std::string() : Ok();  // drops the connection at GetSql
  });
  db object;
  // A local search with a result, run before connecting.
  ASSERT_EQ(object.Execute(u"SELECT ID FROM ARTICLES WHERE [NEWS = CAT]"), S_OK) << LastError();
  RegistryWrite("client_giport", std::to_string(server.Port()));
  ASSERT_EQ(object.ConnectToServer(u"127.0.0.1"), S_OK) << LastError();
  EXPECT_EQ(object.Execute(u"SELECT ID FROM ARTICLES WHERE [NEWS = DOG]"), S_OK);
  std::u16string sql = u"old";
  EXPECT_EQ(object.GetSql(1, 10, &sql), DISP_E_EXCEPTION);
  EXPECT_FALSE(object.IsRemote());
  // Two calls after the drop, so that a result revived by the first failing call would show on the
  // second; a GetSql that succeeds prints the text it got.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(object.GetSql(1, 10, &sql), DISP_E_EXCEPTION) << WideToAnsi(sql);
    EXPECT_NE(LastError().find("No open result set"), std::string::npos);
  }
}

TEST_F(ZiVuzTest, ConnectingWithoutAPortOrByHostNameFailsAndStaysLocal) {
  db object;
  // This test writes no client_giport; each host fails with an error that names it, and the object
  // stays local.
  for (const std::u16string host : {u"127.0.0.1", u"localhost"}) {
    EXPECT_EQ(object.ConnectToServer(host), DISP_E_EXCEPTION);
    EXPECT_NE(LastError().find("Make sure that the Norvex service is running on the specified "
                               "server: " + WideToAnsi(host)),
              std::string::npos);
    EXPECT_FALSE(object.IsRemote());
  }
  // Disconnecting an object that never connected still succeeds.
  EXPECT_EQ(object.DisconnectFromServer(), S_OK);
}

TEST_F(ZiVuzTest, LocalObjectCreatedByProgIdReportsSessionErrors) {
  // Both ProgIDs must give an object whose errors carry the versioned source. A fresh object has
  // no result, so get_EOF fails, and rfind at 0 checks that the description starts with "Unknown
  // Exception".
  for (const char* progid : {"Norvex.db", "norvex.db.5.0"}) {
    auto object = CreateObject<norvex::Idb>(progid);
    ASSERT_NE(object, nullptr) << progid;
    VARIANT_BOOL end = 5;
    EXPECT_EQ(object->get_EOF(&end), DISP_E_EXCEPTION);
    const auto record = TakeLastErrorRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->source, "Norvex.db.5.0");
    EXPECT_EQ(WideToAnsi(record->description).rfind("Unknown Exception", 0), 0u);
    // Execute must fail here with a non-empty error description.
    EXPECT_EQ(object->Execute(u"SELECT * FROM T WHERE [NOWHERE = X]"), DISP_E_EXCEPTION);
    EXPECT_NE(LastError(), "");
  }
}

}  // namespace
