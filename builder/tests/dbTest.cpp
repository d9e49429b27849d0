/*
 * Tests the db automation object: creation by prog id, failed calls ending as error records read
 * with TakeLastErrorRecord, blocking and worker execution, name checks, variant conversion, and
 * its client side for a Norvex server. Each fixture test gets a fresh install folder with groups
 * PUBLIC and G1, and a new object. Remote tests start a CFakeServer and write its port to the
 * registry setting the client reads. After Join they check the requests the server received.
 */
#include "builder/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/wire/tests/support/FakeServer.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

// The description of the error record a failing call left, as 8-bit text.
std::string TakeDescription() {
  // Taking the record consumes it, so each check sees only the last failure. With no record, the
  // placeholder makes the caller's find fail with readable output. Every record must name the
  // versioned prog id as its source.
  const auto record = TakeLastErrorRecord();
  if (!record) return "<no record>";
  EXPECT_EQ(record->source, kSarnicVersionedProgId);
  return WideToAnsi(record->description);
}

class DbTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
    object_ = CreateObject<Idb>(kSarnicProgId);
    ASSERT_NE(object_, nullptr);
  }

  // Polls until the current job has ended (bounded).
  void WaitForProgress() {
    int32_t progress = 0;
    // At most 1000 polls 10 ms apart, about ten seconds in all. A failing ASSERT here ends only
    // this helper, not the calling test.
    for (int poll = 0; poll < 1000 && progress != 100; ++poll) {
      ASSERT_EQ(object_->GetProgress(&progress), S_OK);
      if (progress != 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(progress, 100);
  }

  nvx_test::InstallFolder install_;
  std::shared_ptr<Idb> object_;
};

TEST(DbRegistrationTest, BothProgIdsCreateTheClass) {
  // Both the plain and the versioned prog id spellings create the class.
  EXPECT_NE(CreateObject<Idb>("Sarnic.db"), nullptr);
  EXPECT_NE(CreateObject<Idb>("SARNIC.DB.5.0"), nullptr);
}

TEST_F(DbTest, BlockingExecuteFailureBecomesErrorRecord) {
  EXPECT_EQ(object_->Execute(u"BOGUS"), DISP_E_EXCEPTION);
  EXPECT_NE(TakeDescription().find("Unknown command"), std::string::npos);
  // A failed statement leaves the object usable, so the next Execute succeeds.
  EXPECT_EQ(object_->Execute(u"SET GROUP G1"), S_OK);
}

// A group name that is no plain name is refused by SetGroup itself, before
// any statement could use it; a plain one is taken.
TEST_F(DbTest, SetGroupRefusesPathsAtOnce) {
  // Each refused name leaves its own record, which is taken before the next name is tried.
  for (const char16_t* name : {u"..", u"../G1", u"a/b", u"a\\b"}) {
    EXPECT_EQ(object_->SetGroup(name), DISP_E_EXCEPTION) << WideToAnsi(name);
    EXPECT_NE(TakeDescription().find("Invalid group name"), std::string::npos);
  }
  EXPECT_EQ(object_->SetGroup(u"G1"), S_OK);
}

TEST_F(DbTest, BlockingOnlyForMinusOne) {
  // 1 is not the automation true: the statement runs on a worker and the
  // call succeeds; the failure is read afterwards.
  ASSERT_EQ(object_->Execute(u"BOGUS", 1), S_OK);
  WaitForProgress();
  int32_t number = 0;
  ASSERT_EQ(object_->GetErrorNumber(&number), S_OK);
  EXPECT_EQ(number, 1);
  std::u16string message;
  ASSERT_EQ(object_->GetErrorMsg(&message), S_OK);
  EXPECT_NE(WideToAnsi(message).find("Unknown command"), std::string::npos);
  // Reading the message clears it, so a second read returns empty text.
  ASSERT_EQ(object_->GetErrorMsg(&message), S_OK);
  EXPECT_EQ(message, u"");
}

TEST_F(DbTest, FindexExistAnswersAutomationBoolean) {
  // The value 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so the check proves the call wrote its
  // answer.
  VARIANT_BOOL exists = 7;
  ASSERT_EQ(object_->FindexExist(u"NOPE", u"G1", &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  std::u16string info;
  // Asking for info on a missing findex raises an error whose record names that findex.
  EXPECT_EQ(object_->GetFindexInfo(u"G1", u"NOPE", idxTableName, &info), DISP_E_EXCEPTION);
  EXPECT_NE(TakeDescription().find("NOPE"), std::string::npos);
}

// CreateFindex and CreateOrder refuse a name that Windows-1252 cannot hold
// before anything runs, naming it.
TEST_F(DbTest, NameOutsideTheCodePageIsRefusedByName) {
  const std::u16string name = u"\u03b1\u03b8\u03ae\u03bd\u03b1";
  EXPECT_EQ(object_->CreateFindex(name, u"T", u"C", u"ID"), DISP_E_EXCEPTION);
  auto record = TakeLastErrorRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->description, u"Findex name " + name +
                                     u" holds characters that the Windows-1252 code page of "
                                     u"file names lacks");
  EXPECT_EQ(object_->CreateOrder(name, u"T", u"C", u"ID"), DISP_E_EXCEPTION);
  record = TakeLastErrorRecord();
  ASSERT_TRUE(record);
  // 11 is the length of "Order name ", so only the prefix naming the order is compared.
  EXPECT_EQ(record->description.substr(0, 11 + name.size()), u"Order name " + name);
}

TEST_F(DbTest, SetDataPathOfMissingFolderFails) {
  EXPECT_EQ(object_->SetDataPath(u"/no/such/folder"), DISP_E_EXCEPTION);
  EXPECT_NE(TakeDescription().find("Data path does not exist: /no/such/folder"),
            std::string::npos);
}

struct VariantCase {
  const char* name;
  CVariant variant;
  int16_t type;
  int32_t ival;
};

// Empty and Boolean give type 0. Numbers become kValueInt: 2.9 gives 2, -2.9 gives -2 (toward
// zero), and 1e12 is clamped to 2147483647, the int32 maximum. Text becomes kValueWStr.
const VariantCase kVariantCases[] = {
    {"Empty", CVariant{}, 0, 0},
    {"Boolean", CVariant{true}, 0, 0},
    {"Short", CVariant{int16_t{-7}}, kValueInt, -7},
    {"Long", CVariant{int32_t{123456}}, kValueInt, 123456},
    {"FloatTruncated", CVariant{2.9f}, kValueInt, 2},
    {"NegativeDoubleTowardZero", CVariant{-2.9}, kValueInt, -2},
    {"HugeDoubleSaturates", CVariant{1e12}, kValueInt, 2147483647},
    {"Text", CVariant{std::u16string(u"<b>")}, kValueWStr, 0},
};

class VariantToValueTest : public testing::TestWithParam<VariantCase> {};

TEST_P(VariantToValueTest, Converts) {
  const CValue value = db::VariantToValue(GetParam().variant);
  EXPECT_EQ(value.type, GetParam().type);
  // ival and wval are checked only for the type that uses them.
  if (value.type == kValueInt) {
    EXPECT_EQ(value.ival, GetParam().ival);
  }
  if (value.type == kValueWStr) {
    EXPECT_EQ(std::u16string(value.wval), u"<b>");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VariantToValueTest, testing::ValuesIn(kVariantCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbTest, ConnectToServerWithoutServerStaysLocal) {
  // A port nobody listens on: take one from a listener and close it.
  int free_port = 0;
  {
    CFakeServer probe(0, [](const CFakeRequest&) { return std::string(); });
    free_port = probe.Port();
  }
  // The client reads its server port from this setting, so the connect goes to a port with no
  // listener.
  RegistryWrite(kSettingClientSaPort, std::to_string(free_port));
  auto* object = dynamic_cast<db*>(object_.get());
  EXPECT_EQ(object_->ConnectToServer(u"127.0.0.1"), DISP_E_EXCEPTION);
  EXPECT_NE(TakeDescription().find("Error connecting to Norvex Server. Make sure that the Norvex "
                                   "service is running on the specified server: 127.0.0.1"),
            std::string::npos);
  // A failed connect leaves the object local, and GetProgress answers 100 without a server.
  EXPECT_FALSE(object->IsRemote());
  int32_t progress = 0;
  EXPECT_EQ(object_->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress, 100);
}

TEST_F(DbTest, RemoteRequestCarriesItemsAndStatusTextBecomesRecord) {
  // The fake server answers one request per connection.
  CFakeServer server(2, [](const CFakeRequest& request) {
    // Only request 4 gets a status 0 reply. Any other gets status 1 with a text, which must become
    // the record's description word for word.
    return request.number == 4 ? ReplyBytes(0) : ReplyBytes(1, "Refused remotely");
  });
  RegistryWrite(kSettingClientSaPort, std::to_string(server.Port()));
  ASSERT_EQ(object_->ConnectToServer(u"127.0.0.1"), S_OK) << TakeDescription();
  EXPECT_EQ(object_->ConnectToDatabase(u"MyDsn"), S_OK);
  // The first connection was used up by ConnectToDatabase, so SetGroup needs a new one.
  ASSERT_EQ(object_->ConnectToServer(u"127.0.0.1"), S_OK) << TakeDescription();
  EXPECT_EQ(object_->SetGroup(u"G1"), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeDescription(), "Refused remotely");
  // Join waits until both connections are served before the recorded requests are read.
  server.Join();
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].number, 4);
  // The database request carries three texts with the DSN last. SetGroup is request 46 and carries
  // only the group name.
  EXPECT_EQ(server.Requests()[0].texts, (std::vector<std::string>{"", "", "MyDsn"}));
  EXPECT_EQ(server.Requests()[1].number, 46);
  EXPECT_EQ(server.Requests()[1].texts, (std::vector<std::string>{"G1"}));
}

TEST_F(DbTest, TextFunctionsAreRefusedRemotelyAndVersionStaysLocal) {
  CFakeServer server(1, [](const CFakeRequest&) { return ReplyBytes(0); });
  RegistryWrite(kSettingClientSaPort, std::to_string(server.Port()));
  ASSERT_EQ(object_->ConnectToServer(u"127.0.0.1"), S_OK) << TakeDescription();
  EXPECT_EQ(object_->AddFunction(u"body", fncIgnorreText, std::u16string(u"<"),
                                 std::u16string(u">")),
            DISP_E_EXCEPTION);
  // Each text-function call fails on the client with a fixed message and sends nothing. The single
  // recorded request at the end shows this.
  EXPECT_EQ(TakeDescription(), "AddFunction not supported in Norvex Server.");
  EXPECT_EQ(object_->RemoveFunction(u"body"), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeDescription(), "RemoveFunction not supported in Norvex Server.");
  EXPECT_EQ(object_->RemoveAllFunctions(), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeDescription(), "RemoveAllFunctions not supported in Norvex Server.");
  std::u16string version;
  // The version is also answered without a request to the server.
  EXPECT_EQ(object_->GetVersion(&version), S_OK);
  EXPECT_EQ(version, u"5.07");
  // The one request the server answers, so that it ends.
  EXPECT_EQ(object_->SetGroup(u"G1"), S_OK);
  server.Join();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DbTest, BrokenReplyDisconnectsAndNextCallIsLocal) {
  // The server closes the connection without answering.
  CFakeServer server(1, [](const CFakeRequest&) { return std::string(); });
  RegistryWrite(kSettingClientSaPort, std::to_string(server.Port()));
  auto* object = dynamic_cast<db*>(object_.get());
  ASSERT_EQ(object_->ConnectToServer(u"127.0.0.1"), S_OK) << TakeDescription();
  int32_t progress = -1;
  // The empty answer makes the remote GetProgress fail. rfind at position 0 checks that the
  // description starts with this text.
  EXPECT_EQ(object_->GetProgress(&progress), DISP_E_EXCEPTION);
  const std::string description = TakeDescription();
  EXPECT_EQ(description.rfind("Error communicating with Norvex server. The server is no longer "
                              "available. (Module:Sarnic,Method:Unknown)",
                              0),
            0u)
      << description;
  // The broken connection turns the object local again, so the next GetProgress succeeds without a
  // server.
  EXPECT_FALSE(object->IsRemote());
  EXPECT_EQ(object_->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress, 100);
}

}  // namespace
