// The system-services object: registration, local operations on a test
// installation, and the requests and replies of its remote mode.
#include "system/db.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/wire/ServerAuth.h"
#include "core/Trace.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/RecordingServer.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

using kestrin::db;
using kestrin::Idb;
using Items = CEngineServer::Items;
namespace fs = std::filesystem;

// Also checks that every error record names the versioned ProgID as its source. Otherwise it
// returns the description as 8-bit text, or "<no record>".
std::string LastError() {
  const auto record = TakeLastErrorRecord();
  if (!record) return "<no record>";
  EXPECT_EQ(record->source, kestrin::kKestrinVersionedProgId);
  return WideToAnsi(record->description);
}

// Splits a 16-bit value into two bytes, low byte first. For example, Short(2001), that is 0x07D1,
// gives 0xD1 then 0x07.
std::string Short(int16_t value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

TEST(KestrinRegistrationTest, BothProgIdsCreateAnObjectThatKnowsTheHomeFolder) {
  nvx_test::InstallFolder install;
  // Both the short ProgID and the versioned one must yield an object that reports the
  // installation's home folder and version 5.07.
  for (const char* progid : {"Kestrin.db", "KESTRIN.DB.5.0"}) {
    const std::shared_ptr<Idb> system = CreateObject<Idb>(progid);
    ASSERT_NE(system, nullptr) << progid;
    std::u16string home;
    ASSERT_EQ(system->GetPath(patFullPathHome, &home), S_OK) << LastError();
    EXPECT_EQ(WideToAnsi(home), install.Home());
    std::u16string version;
    ASSERT_EQ(system->GetVersion(&version), S_OK);
    EXPECT_EQ(version, u"5.07");
  }
}

// ---- Local operations ----

class KestrinLocalTest : public testing::Test {
 protected:
  // Records a failure, with the error text, when the status is not S_OK, and returns the text
  // converted to 8 bits either way.
  std::string Text(HRESULT status, const std::u16string& text) {
    EXPECT_EQ(status, S_OK) << LastError();
    return WideToAnsi(text);
  }
  nvx_test::InstallFolder install_;
  // The object is made directly as a db, not through a ProgID.
  db object_;
};

TEST_F(KestrinLocalTest, FoldersOfTheLayout) {
  std::u16string folder;
  EXPECT_EQ(Text(object_.GetPath(patFullDataPath, &folder), folder), install_.Data());
  // The configuration folder lies in the PUBLIC group below the data folder.
  EXPECT_EQ(Text(object_.GetPath(patFullPathConfig, &folder), folder),
            install_.Data() + "PUBLIC/Config/");
  ASSERT_EQ(object_.setuser(u"Sales"), S_OK);
  // After setuser, group-specific paths such as the indexes folder use the named group.
  EXPECT_EQ(Text(object_.GetPath(patFullPathIndexes, &folder), folder),
            install_.Data() + "Sales/Indexes/");
  // An enum value the test expects to be unknown gives an empty path with S_OK, not an error.
  EXPECT_EQ(Text(object_.GetPath(static_cast<patPathEnum>(17), &folder), folder), "");

  // A data path that does not exist is refused, and the message names the path.
  EXPECT_EQ(object_.SetDataPath(u"/no/such/folder"), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("Data path does not exist: /no/such/folder"), std::string::npos);
  const std::string other = install_.Root() + "/other";
  fs::create_directory(other);
  ASSERT_EQ(object_.SetDataPath(AnsiToWide(other)), S_OK) << LastError();
  // The stored data path gets a trailing slash.
  EXPECT_EQ(Text(object_.GetPath(patFullDataPath, &folder), folder), other + "/");
}

TEST_F(KestrinLocalTest, GroupsAreCreatedListedAndDeleted) {
  std::u16string list;
  ASSERT_EQ(object_.CreateGroup(AnsiToWide(install_.Data() + "Sales")), S_OK) << LastError();
  // Group names are compared without regard to case, so SALES clashes with the existing Sales.
  EXPECT_EQ(object_.CreateGroup(AnsiToWide(install_.Data() + "SALES")), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("exists already"), std::string::npos);
  // The "*" pattern lists the group folders, each followed by ";".
  EXPECT_EQ(Text(object_.GetAllGroups(AnsiToWide(install_.Data() + "*"), &list), list),
            "Sales;");

  // An empty name, "..", a slash, a backslash and a tab are all refused with the same message.
  for (const std::u16string name : {u"", u"..", u"a/b", u"a\\b", u"x\ty"}) {
    EXPECT_EQ(object_.DeleteGroup(name), DISP_E_EXCEPTION);
    EXPECT_NE(LastError().find("Invalid group name"), std::string::npos);
  }
  // Creating the group also made a Config subfolder. Deleting by the lower-case name removes the
  // whole folder, contents included.
  EXPECT_TRUE(fs::is_directory(install_.Data() + "Sales/Config"));
  ASSERT_EQ(object_.DeleteGroup(u"sales"), S_OK) << LastError();
  EXPECT_FALSE(fs::exists(install_.Data() + "Sales"));
  // Deleting a group that is gone fails with the removal error.
  EXPECT_EQ(object_.DeleteGroup(u"Sales"), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("Cannot remove directory"), std::string::npos);
}

TEST_F(KestrinLocalTest, TextFilesAndFileLists) {
  const std::string folder = install_.Data() + "PUBLIC/Config/";
  install_.MakeGroup("PUBLIC");
  // The CRLF in the saved text is read back unchanged.
  ASSERT_EQ(object_.SaveText(AnsiToWide(folder + "Stops.TXT"), u"der\r\ndie"), S_OK)
      << LastError();
  std::u16string text;
  ASSERT_EQ(object_.LoadText(AnsiToWide(folder + "Stops.TXT"), &text), S_OK) << LastError();
  EXPECT_EQ(text, u"der\r\ndie");
  // The extension filter ignores case, so ".txt" matches Stops.TXT. Without the flag the extension
  // is dropped from each name; with VARIANT_TRUE it is kept.
  EXPECT_EQ(Text(object_.GetAllFiles(AnsiToWide(folder + "*"), u".txt", &text), text), "Stops;");
  EXPECT_EQ(Text(object_.GetAllFiles(AnsiToWide(folder + "*"), u".txt", VARIANT_TRUE, &text),
                 text),
            "Stops.TXT;");
  ASSERT_EQ(object_.DeleteFile(AnsiToWide(folder + "Stops.TXT")), S_OK) << LastError();
  // A second delete, and loading a deleted file, both fail with messages naming the action.
  EXPECT_EQ(object_.DeleteFile(AnsiToWide(folder + "Stops.TXT")), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("Cannot delete file"), std::string::npos);
  EXPECT_EQ(object_.LoadText(AnsiToWide(folder + "Stops.TXT"), &text), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("Cannot open file"), std::string::npos);

  ASSERT_EQ(object_.SaveText(AnsiToWide(folder + "lang.txt"), u"a=b c"), S_OK);
  // CheckRules reads the saved file and refuses this content; the message must name rule 2.
  EXPECT_EQ(object_.CheckRules(AnsiToWide(folder + "lang.txt")), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("rule 2 has no operator"), std::string::npos);
}

TEST_F(KestrinLocalTest, TraceLevelIsAFileBelowTheHomeFolder) {
  const std::string file = install_.Home() + "log/traceStat.log";
  int32_t level = -1;
  ASSERT_EQ(object_.GetTraceLevel(&level), S_OK) << LastError();
  // With no level file yet, the level reads as 0.
  EXPECT_EQ(level, 0);
  ASSERT_EQ(object_.SetTraceLevel(2), S_OK) << LastError();
  // Setting a level writes exactly "TRACE LEVEL 2" into traceStat.log under the home folder's log
  // folder.
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(file), "TRACE LEVEL 2");
  ASSERT_EQ(object_.GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, 2);
  // Only 0 to 3 are accepted. The refused values leave the file as it was, as the check at 532
  // shows.
  for (const int32_t bad : {-1, 4, 12}) {
    EXPECT_EQ(object_.SetTraceLevel(bad), DISP_E_EXCEPTION);
    EXPECT_NE(LastError().find("levels are 0 to 3"), std::string::npos);
  }
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(file), "TRACE LEVEL 2");
  // Reading accepts lower case and a trailing newline.
  std::ofstream(file) << "trace level 3\n";
  ASSERT_EQ(object_.GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, 3);
  // Resets the process-wide trace flags at the end, so later tests in the same process start from
  // zero.
  SetGlobalTraceFlags(0, 0, 0);
}

TEST_F(KestrinLocalTest, NamedSettings) {
  std::u16string value;
  ASSERT_EQ(object_.setskmkey(u"client_keport", u"7021"), S_OK) << LastError();
  // Keys are looked up without regard to case, and a missing key reads as empty text.
  EXPECT_EQ(Text(object_.getskmkey(u"CLIENT_KEPORT", &value), value), "7021");
  EXPECT_EQ(Text(object_.getskmkey(u"nothing", &value), value), "");
  // A stored value of 500 characters reads as empty, while 499 characters read back whole.
  RegistryWrite("long", std::string(500, 'x'));
  EXPECT_EQ(Text(object_.getskmkey(u"long", &value), value), "");
  RegistryWrite("long", std::string(499, 'x'));
  EXPECT_EQ(Text(object_.getskmkey(u"long", &value), value).size(), 499u);
  EXPECT_EQ(Text(object_.getexplorepath(u"other", &value), value), "");
  // An empty name gives a browser path that is either empty or an xdg-open path, depending on the
  // machine.
  const std::string browser = Text(object_.getexplorepath(u"", &value), value);
  EXPECT_TRUE(browser.empty() || browser.ends_with("/xdg-open")) << browser;

  // Without a settings file nothing is written and nothing reported.
  fs::remove(RegistryFilePath());
  // With the settings file removed, the call still returns S_OK and does not create the file
  // again.
  ASSERT_EQ(object_.setskmkey(u"path", u"/x"), S_OK) << LastError();
  EXPECT_FALSE(fs::exists(RegistryFilePath()));
}

TEST_F(KestrinLocalTest, WorkerFailureIsWrappedBehindTheOperationsMethodWord) {
  CKeStartPoint session;
  const std::string group = install_.Data() + "Sales";
  // The first CreateGroup succeeds; the second, for the same folder, must throw.
  session.CreateGroup(group.c_str());
  try {
    session.CreateGroup(group.c_str());
    FAIL() << "an existing group was created again";
  } catch (CKeStartPointException& failure) {
    // The trail holds two module/method entries, the outer one for KeStartPoint and the inner one
    // for STDFUN, both with the method word CreateGroup.
    const std::string trail = WideToAnsi(failure.GetErrorString(200));
    EXPECT_NE(trail.find("General Error (Module:KeStartPoint,Method:CreateGroup)"),
              std::string::npos)
        << trail;
    EXPECT_NE(trail.find("(Module:STDFUN,Method:CreateGroup)"), std::string::npos) << trail;
  }
  // Operations without a method word of their own raise nothing.
  EXPECT_EQ(session.BuildPackage(), 0);
  int32_t end = 0;
  EXPECT_EQ(session.get_EOF(end), 0);
  EXPECT_EQ(end, 1);
}

// ---- Remote mode ----

struct WireCase {
  const char* name;
  std::function<HRESULT(db&)> call;
  Items sent;
  std::string reply;  // items after status 0
};

// Each request starts with its integer number, then the arguments in the order the server reads
// them, which is not always the parameter order. For example, ConnectToDatabase sends the
// password, then the user, then the data source.
const WireCase kWireCases[] = {
    {"SetUser", [](db& o) { return o.setuser(u"PUBLIC"); }, {"i:3", "s:PUBLIC"}, ""},
    {"ConnectToDatabasePasswordFirst",
     [](db& o) { return o.ConnectToDatabase(u"dsn", u"uid", u"pwd"); },
     {"i:4", "s:pwd", "s:uid", "s:dsn"}, ""},
    {"SetSkmKeyInParameterOrder", [](db& o) { return o.setskmkey(u"path", u"/d/"); },
     {"i:7", "s:path", "s:/d/"}, ""},
    {"ExecuteSqlAsUtf16", [](db& o) { int32_t n; return o.ExecuteSQL(u"select 1", &n); },
     {"i:9", "w:select 1"}, IntItem(1)},
    {"GetAllFilesFlagTypePath",
     [](db& o) { std::u16string t; return o.GetAllFiles(u"p/*", u".txt", VARIANT_TRUE, &t); },
     {"i:72", "i:1", "s:.txt", "s:p/*"}, StrItem("a.txt;")},
    {"SaveTextTextFirst", [](db& o) { return o.SaveText(u"p.txt", u"text"); },
     {"i:44", "w:text", "s:p.txt"}, ""},
    {"DoAccessOperationOperationFirst", [](db& o) { return o.DoAccessOperation(u"f.db", 2); },
     {"i:87", "i:2", "s:f.db"}, ""},
    {"SetDBConnectionStringDisplayNameFirst",
     [](db& o) { return o.SetDBConnectionString(u"DSN=x;", u"Shown"); },
     {"i:95", "s:Shown", "s:DSN=x;"}, ""},
    {"GetPathKind", [](db& o) { std::u16string t; return o.GetPath(patFullPathHome, &t); },
     {"i:106", "i:8"}, StrItem("/home/")},
    {"DataSourcesOfAKind",
     [](db& o) { std::u16string t; return o.GetAllDSNAndDrivers(kestrin::nvxDSNSystem, &t); },
     {"i:86", "i:1"}, StrItem("")},
    {"MoveNextSendsOnlyItsNumber", [](db& o) { return o.MoveNext(); }, {"i:14"}, ""},
    {"LoadText", [](db& o) { std::u16string t; return o.LoadText(u"r.txt", &t); },
     {"i:43", "s:r.txt"}, WideItem(u"x")},
    {"DeleteGroup", [](db& o) { return o.DeleteGroup(u"G1"); }, {"i:40", "s:G1"}, ""},
    {"SetTraceLevel", [](db& o) { return o.SetTraceLevel(1); }, {"i:35", "i:1"}, ""},
};

class KestrinRemoteTest : public testing::Test {
 protected:
  void Connect(db& object, int port) {
    // ConnectToServer reads the port from this setting, so it is set to the test server's port
    // first.
    settings_.Set(kestrin::kSettingClientKePort, std::to_string(port));
    ASSERT_EQ(object.ConnectToServer(u"127.0.0.1"), S_OK) << LastError();
    ASSERT_TRUE(object.IsRemote());
  }
  CTestSettings settings_;
};

TEST_F(KestrinRemoteTest, SetUserWritesTheDocumentedFrame) {
  CLoopbackListener listener;
  std::string received;
  const CServerKey key = LoadServerKey(true);
  std::thread server([&] {
    // Loopback sessions are not sealed: after the handshake the bytes of
    // the messages travel as they are.
    CECComClient peer;
    // The thread accepts one authenticated connection, reads up to 24 bytes and replies with a
    // plain success.
    const int socket = listener.AcceptAuthenticated(key, peer);
    if (socket < 0) return;
    char bytes[24];
    size_t got = 0;
    // recv may return fewer bytes than asked for, so the loop reads until 24 bytes have arrived or
    // the peer closes.
    while (got < sizeof bytes) {
      const ssize_t n = ::recv(socket, bytes + got, sizeof bytes - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    received.assign(bytes, got);
    const std::string reply = Ok();
    ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  db object;
  Connect(object, listener.Port());
  EXPECT_EQ(object.setuser(u"PUBLIC"), S_OK) << LastError();
  // Joining first ensures received is fully written before it is compared.
  server.join();
  // The 24 bytes, which include the text PUBLIC, must match the frame byte for byte.
  const std::string expected("\x0A\x00\x03\x00\x03\x00\x00\x00\x01\x00\x03\x00\x06\x00\x00\x00"
                             "PUBLIC\x09\x00",
                             24);
  EXPECT_EQ(received, expected);
}

TEST_F(KestrinRemoteTest, ArgumentsTravelInTheirFixedOrder) {
  // Replies to each request with the reply of the case whose items match. An unknown request gets
  // a reply with status 1 and a message, which makes that call fail.
  CEngineServer server([](const Items& items) {
    for (const WireCase& c : kWireCases) {
      if (c.sent == items) return Ok(c.reply);
    }
    return kSom + IntItem(1) + StrItem("unexpected request") + kEom;
  });
  db object;
  Connect(object, server.Port());
  // The cases run in array order, and each call must return S_OK.
  for (const WireCase& c : kWireCases) EXPECT_EQ(c.call(object), S_OK) << c.name << LastError();
  std::u16string version;
  // GetVersion sends nothing, because the recorded requests must equal exactly the cases' item
  // lists.
  ASSERT_EQ(object.GetVersion(&version), S_OK);  // always local
  EXPECT_EQ(version, u"5.07");
  ASSERT_EQ(object.DisconnectFromServer(), S_OK);
  server.Join();
  std::vector<Items> expected;
  for (const WireCase& c : kWireCases) expected.push_back(c.sent);
  EXPECT_EQ(server.Requests(), expected);
}

TEST_F(KestrinRemoteTest, RepliesAreConvertedAsTheLocalResultsAre) {
  // The timestamp item is a tag, then six 16-bit fields and a 32-bit zero; the fields read back as
  // the text expected at 707.
  const std::string timestamp = std::string("\x05\x00", 2) + Short(2001) + Short(3) + Short(5) +
                                Short(9) + Short(7) + Short(0) + Le32(0);
  const std::string kValue("\x06\x00", 2);
  const std::string kShortTag("\x04\x00", 2);
  int replies = 0;
  CEngineServer server([&](const Items& items) {
    ++replies;
    // replies counts every request, so only the first request gets 0 and later ones get 1. The two
    // TestDBConnection calls below expect VARIANT_TRUE, then VARIANT_FALSE.
    if (items[0] == "i:16") return Ok(IntItem(replies == 1 ? 0 : 1));
    if (items[0] == "i:17") return Ok(IntItem(1));
    // GetColVal requests carry the column number; each reply is a value item with a 16-bit type
    // field.
    if (items == Items{"i:10", "i:1"}) return Ok(kValue + kShortTag + Short(3) + timestamp);
    if (items == Items{"i:10", "i:2"}) return Ok(kValue + kShortTag + Short(1) + IntItem(-2));
    if (items == Items{"i:10", "i:3"}) return Ok(kValue + kShortTag + Short(2) + StrItem("null"));
    // Request 12 gets a failure reply with status 5 and the message "Column refused".
    if (items[0] == "i:12") return kSom + IntItem(5) + StrItem("Column refused") + kEom;
    return Ok(IntItem(0));
  });
  db object;
  Connect(object, server.Port());
  // The 5 is neither flag value, so an unwritten result would show.
  VARIANT_BOOL flag = 5;
  ASSERT_EQ(object.TestDBConnection(&flag), S_OK) << LastError();
  EXPECT_EQ(flag, VARIANT_TRUE);
  ASSERT_EQ(object.TestDBConnection(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  ASSERT_EQ(object.get_EOF(&flag), S_OK);
  EXPECT_EQ(flag, 1);
  CVariant value;
  ASSERT_EQ(object.GetColVal(1, &value), S_OK) << LastError();
  EXPECT_EQ(std::get<std::u16string>(value), u"2001-3-5 9:7:0");
  ASSERT_EQ(object.GetColVal(2, &value), S_OK);
  EXPECT_EQ(std::get<int32_t>(value), -2);
  ASSERT_EQ(object.GetColVal(3, &value), S_OK);
  EXPECT_EQ(std::get<std::u16string>(value), u"null");

  // A failure reply keeps the connection and sets no result.
  int32_t type = 77;
  // The failure reply comes back as DISP_E_EXCEPTION, with the server's message as the error
  // description.
  EXPECT_EQ(object.GetColType(1, &type), DISP_E_EXCEPTION);
  EXPECT_EQ(LastError(), "Column refused");
  // The output is left untouched, and the object stays remote.
  EXPECT_EQ(type, 77);
  EXPECT_TRUE(object.IsRemote());
  object.DisconnectFromServer();
}

TEST(KestrinValueTest, OtherValueTypesLeaveTheVariantUntouched) {
  CValue value;
  // A value of a type the conversion does not handle leaves the variant as it was. A string value
  // then replaces it.
  value.type = 9;
  CVariant variant = int32_t{5};
  db::ValueToVariant(value, variant);
  EXPECT_EQ(std::get<int32_t>(variant), 5);
  value.SetStrW(u"\u20ac");
  db::ValueToVariant(value, variant);
  EXPECT_EQ(std::get<std::u16string>(variant), u"\u20ac");
}

TEST_F(KestrinRemoteTest, ABrokenConnectionMakesTheObjectLocalAgain) {
  settings_.Set("path", "/srv/norvex-data/");
  // The server answers every request with nothing at all.
  CEngineServer server([](const Items&) { return std::string(); });
  db object;
  Connect(object, server.Port());
  std::u16string folder;
  EXPECT_EQ(object.GetPath(patFullDataPath, &folder), DISP_E_EXCEPTION);
  // rfind from position 0 returns 0 only when the message begins with the given text.
  EXPECT_EQ(LastError().rfind(
                "Error communicating with Norvex server. The server is no longer available.", 0),
            0u);
  // After the failure the object is local, so the next GetPath answers from the local "path"
  // setting.
  EXPECT_FALSE(object.IsRemote());
  ASSERT_EQ(object.GetPath(patFullDataPath, &folder), S_OK) << LastError();
  EXPECT_EQ(WideToAnsi(folder), "/srv/norvex-data/");
}

TEST_F(KestrinRemoteTest, ConnectingWhereNoServerListensFailsAndStaysLocal) {
  int free_port = 0;
  {
    // The probe takes a free port and closes at the end of the block, so nothing listens on that
    // port afterwards.
    CLoopbackListener probe;
    free_port = probe.Port();
  }
  db object;
  settings_.Set(kestrin::kSettingClientKePort, std::to_string(free_port));
  // Both an address where nothing listens and a name that is not an address fail, name the host in
  // the message and leave the object local.
  for (const std::u16string host : {u"127.0.0.1", u"not-an-address"}) {
    EXPECT_EQ(object.ConnectToServer(host), DISP_E_EXCEPTION);
    EXPECT_NE(LastError().find("Make sure that the Norvex service is running on the specified "
                               "server: " + WideToAnsi(host)),
              std::string::npos);
    EXPECT_FALSE(object.IsRemote());
  }
}

}  // namespace
