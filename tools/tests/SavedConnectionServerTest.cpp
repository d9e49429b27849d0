// What a client of nvxserver may learn of and do with a findex's saved
// connection, and how the search bounds the rule files it reads from the
// data folder: nvxserver runs as a real program on loopback over an
// installation whose findex the owner built here with its connection (and
// a password) saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "builder/db.h"
#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/TestDatabases.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "system/db.h"
#include "tools/tests/support/EngineServer.h"

namespace {

using nvx_test::ChildProgram;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

constexpr char kPassword[] = "s3cret";

std::string Description(HRESULT status) { return nvx_test::ErrorDescription(status); }

class SavedConnectionServerTest : public testing::Test {
 protected:
  void SetUp() override {
    nvx_test::UseOwnOdbcConfiguration();
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
    DllRegisterServer();
    database_ = nvx_test::FreshSqliteDatabaseIn(install_.Data());
    nvx_test::RunSql(database_, "create table docs (id integer, title varchar(50))");
    nvx_test::RunSql(database_, "insert into docs values (1, 'first word')");
    saved_ = database_.connection_string;
    if (!saved_.empty() && saved_.back() != ';') saved_ += ';';
    saved_ += std::string("PWD=") + kPassword + ";";
    // The owner builds DOCS with its connection saved, PLAIN without.
    db owner;
    ASSERT_EQ(owner.SetDBConnectionString(AnsiToWide(saved_), u"Shop"), S_OK);
    ASSERT_EQ(owner.SetGroup(u"G1"), S_OK);
    HRESULT status = owner.Execute(u"CREATE FINDEX DOCS ON docs title KEY id SAVE CONNECTION");
    ASSERT_EQ(status, S_OK) << Description(status);
    status = owner.Execute(u"CREATE FINDEX PLAIN ON docs title KEY id");
    ASSERT_EQ(status, S_OK) << Description(status);
  }

  // nvxserver with its command, search, system and flex-data listeners.
  void Start() { nvx_test::StartEngineServer(server_); }

  std::string KeyCount() {
    db owner;
    std::u16string count;
    const HRESULT status = owner.GetFindexInfo(u"G1", u"DOCS", idxKeyCount, &count);
    return status == S_OK ? WideToAnsi(count) : Description(status);
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase database_;
  std::string saved_;
  std::unique_ptr<ChildProgram> server_;
};

// Request 130 answers every client, loopback included, with the saved
// password masked; the owner's own program on this machine reads it whole.
TEST_F(SavedConnectionServerTest, SavedItemReachesAClientWithItsPasswordMasked) {
  Start();
  db remote;
  ASSERT_EQ(remote.ConnectToServer(u"127.0.0.1"), S_OK);
  std::u16string connection, display, select;
  HRESULT status =
      remote.GetSavedItem(VARIANT_FALSE, u"G1", u"DOCS", &connection, &display, &select);
  ASSERT_EQ(status, S_OK) << Description(status);
  EXPECT_THAT(WideToAnsi(connection), HasSubstr("PWD=***"));
  EXPECT_THAT(WideToAnsi(connection), Not(HasSubstr(kPassword)));
  EXPECT_EQ(WideToAnsi(display), "Shop");
  EXPECT_EQ(WideToAnsi(select), "SELECT * FROM DOCS");

  db owner;
  status = owner.GetSavedItem(VARIANT_FALSE, u"G1", u"DOCS", &connection, &display, &select);
  ASSERT_EQ(status, S_OK) << Description(status);
  EXPECT_EQ(WideToAnsi(connection), saved_);
}

// A client has the server connect its sessions with the saved connection
// (the command session for a remote update, the system and flex-data
// sessions as the console's "use the item's connection" does); the string
// never crosses the connection.
TEST_F(SavedConnectionServerTest, ServerConnectsSessionsWithTheSavedConnectionItself) {
  Start();
  nvx_test::RunSql(database_, "insert into docs values (2, 'second word')");
  db remote;
  ASSERT_EQ(remote.ConnectToServer(u"127.0.0.1"), S_OK);
  HRESULT status = remote.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  ASSERT_EQ(remote.SetGroup(u"G1"), S_OK);
  status = remote.Execute(u"UPDATE FINDEX DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  EXPECT_EQ(KeyCount(), "2");

  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  status = system.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  VARIANT_BOOL opens = VARIANT_FALSE;
  ASSERT_EQ(system.TestDBConnection(&opens), S_OK);
  EXPECT_EQ(opens, VARIANT_TRUE);

  dravel::db flex;
  ASSERT_EQ(flex.ConnectToServer(u"127.0.0.1"), S_OK);
  status = flex.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  EXPECT_EQ(status, S_OK) << Description(status);

  // An item that saves no connection, and one that does not exist, fail.
  status = remote.UseSavedConnection(VARIANT_FALSE, u"G1", u"PLAIN");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(Description(status), HasSubstr("The findex PLAIN saves no connection"));
  EXPECT_EQ(system.UseSavedConnection(VARIANT_FALSE, u"G1", u"NOPE"), DISP_E_EXCEPTION);
  // The system object uses an item's connection through a server only.
  kestrin::db here;
  EXPECT_EQ(here.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS"), DISP_E_EXCEPTION);
}

// The script line a remote console writes in place of a saved password:
// the runner on the server's machine reads the item's connection there.
TEST_F(SavedConnectionServerTest, ScriptNamingTheItemRunsOnItsSavedConnection) {
  nvx_test::RunSql(database_, "insert into docs values (2, 'second word')");
  const std::string script = install_.Root() + "/update.vbs";
  std::ofstream(script, std::ios::binary)
      << "Sub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n  objCmd.SetGroup \"G1\"\r\n"
         "  objCmd.UseSavedConnection False, \"G1\", \"DOCS\"\r\n"
         "  objCmd.Execute \"UPDATE FINDEX DOCS\", True\r\n  Set objCmd = Nothing\r\nEnd Sub\r\n";
  ChildProgram runner(NVX_EXECUTE, {"-s", script}, ChildProgram::Output::kNone);
  const std::string log = nvx_test::InstallFolder::ReadFile(script + ".log");
  EXPECT_EQ(runner.Wait(), 0) << log;
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  EXPECT_EQ(KeyCount(), "2");
}

// A client may write only the data path: the client ports that the other
// programs follow to find their servers are refused, saying where to set
// them.
TEST_F(SavedConnectionServerTest, RemoteSettingsAreTheDataPathOnly) {
  Start();
  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  const std::string port = RegistryRead(kSettingClientSaPort).value_or("");
  const HRESULT status = system.setskmkey(u"client_saport", u"55413");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(Description(status), HasSubstr("set it on the server's machine"));
  EXPECT_EQ(RegistryRead(kSettingClientSaPort).value_or(""), port);
  EXPECT_EQ(system.setskmkey(u"path", AnsiToWide(install_.Data())), S_OK);
}

// A rule file far beyond any real one (60 MB of stop words, pushed into the
// data folder) is refused before it is read: the search fails at once,
// naming the file, and the server's memory does not grow with the file.
TEST_F(SavedConnectionServerTest, OversizedRuleFileIsRefusedBeforeItIsRead) {
  const std::string stops = install_.Data() + "G1/Config/stops.txt";
  fs::create_directories(fs::path(stops).parent_path());
  { std::ofstream(stops) << "THE A AN\r\n"; }
  fs::resize_file(stops, 60u << 20);  // sparse: no 60 MB written
  Start();
  const long memory_before = nvx_test::ProcStatus(server_->Pid(), "VmRSS");
  norvex::db search;
  ASSERT_EQ(search.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(search.SetGroup(u"G1"), S_OK);
  const auto started = std::chrono::steady_clock::now();
  const HRESULT status = search.Execute(u"SELECT id FROM docs WHERE [DOCS = word]");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  const std::string refusal = Description(status);
  EXPECT_THAT(refusal, HasSubstr("The rule file " + stops + " holds 62914560 bytes, more than "
                                 "the 1048576 bytes a rule file may hold"));
  EXPECT_LT(nvx_test::ProcStatus(server_->Pid(), "VmRSS") - memory_before, 40 * 1024) << "kB";

  // Within the bound the search runs as before.
  fs::resize_file(stops, 0);
  { std::ofstream(stops) << "THE A AN\r\n"; }
  EXPECT_EQ(search.Execute(u"SELECT id FROM docs WHERE [DOCS = word]"), S_OK);
}

// What reading a rule file takes counts against the search's memory
// setting: a search that cannot hold it fails naming the setting.
TEST_F(SavedConnectionServerTest, RuleFileMemoryCountsAgainstTheSearchBudget) {
  const std::string stops = install_.Data() + "G1/Config/stops.txt";
  fs::create_directories(fs::path(stops).parent_path());
  {
    std::ofstream out(stops, std::ios::binary);
    for (int word = 0; word < 100000; ++word) out << "W" << word << "\r\n";  // about 800 KB
  }
  RegistryWrite("search_max_bytes", std::to_string(8 << 20));
  Start();
  norvex::db search;
  ASSERT_EQ(search.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(search.SetGroup(u"G1"), S_OK);
  const HRESULT status = search.Execute(u"SELECT id FROM docs WHERE [DOCS = word]");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(Description(status), HasSubstr("search_max_bytes"));
}

}  // namespace
