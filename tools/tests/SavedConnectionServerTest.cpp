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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "core/data/ItemConnection.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/ECComClient.h"
#include "core/data/tests/support/TestDatabases.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "system/db.h"
#include "tools/tests/support/EngineServer.h"
#include "tools/tests/support/StatusReply.h"
#include "tools/tests/support/WholeText.h"

namespace {

using nvx_test::ChildProgram;
using testing::ContainsRegex;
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

// A client has the server lend its sessions the saved connection (the
// command session for a remote update, the system and flex-data sessions
// as the console's "use the item's connection" does); the string never
// crosses the connection.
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

// A definition that a client of the server brings to the owner's item
// (UPDATE ... ON ... REBUILD on its own connection) is recorded with the
// client's connection and saves none: the owner's update, on the owner's
// connection, then refuses it rather than running the client's SQL with the
// owner's credentials. It ran it.
TEST_F(SavedConnectionServerTest, DefinitionBroughtThroughTheServerIsRecordedWithItsConnection) {
  fs::create_directories(install_.Data() + "G1/Orders");
  db owner;
  ASSERT_EQ(owner.SetDBConnectionString(AnsiToWide(saved_), u"Shop"), S_OK);
  ASSERT_EQ(owner.SetGroup(u"G1"), S_OK);
  HRESULT status = owner.Execute(u"CREATE ORDER TITLES ON docs title KEY id SAVE CONNECTION");
  ASSERT_EQ(status, S_OK) << Description(status);
  Start();
  db remote;
  ASSERT_EQ(remote.ConnectToServer(u"127.0.0.1"), S_OK);
  const std::string own = database_.connection_string +
                          (database_.connection_string.ends_with(";") ? "" : ";") + "UID=holder;";
  ASSERT_EQ(remote.SetDBConnectionString(AnsiToWide(own), u"Mine"), S_OK);
  ASSERT_EQ(remote.SetGroup(u"G1"), S_OK);
  struct Item {
    bool order;
    const char16_t* name;
    const char16_t* definition;
    const char16_t* update;
  };
  for (const Item& item :
       {Item{false, u"DOCS", u"UPDATE FINDEX DOCS ON docs title KEY id REBUILD",
             u"UPDATE FINDEX DOCS"},
        Item{true, u"TITLES", u"UPDATE ORDER TITLES ON docs title KEY id REBUILD",
             u"UPDATE ORDER TITLES"}}) {
    SCOPED_TRACE(WideToAnsi(item.definition));
    status = remote.Execute(item.definition);
    ASSERT_EQ(status, S_OK) << Description(status);
    std::u16string connection, display, select;
    status = owner.GetSavedItem(item.order ? VARIANT_TRUE : VARIANT_FALSE, u"G1", item.name,
                                &connection, &display, &select);
    ASSERT_EQ(status, S_OK) << Description(status);
    EXPECT_EQ(WideToAnsi(connection), "");
    status = owner.Execute(item.update);
    EXPECT_EQ(status, DISP_E_EXCEPTION);
    EXPECT_THAT(Description(status), HasSubstr("UID=holder, not on this one"));
  }
}

// A request whose statement, search statement or name holds a NUL: cut
// there, its first part ran (the lent item's update among them, the drop
// of another findex, a group set). Refused whole on every listener,
// nothing of it run, and the session goes on.
struct NulRequestCase {
  const char* name;
  const char* port_setting;
  int32_t number;
  std::u16string wide;    // the request's UTF-16 text, when not empty
  std::string narrow;     // else its 8-bit text
  bool lent;              // sent while the session is lent DOCS's connection
  int32_t set_group;      // the listener's request that sets the group
};

const std::u16string kNulWide(1, u'\0');
const std::string kNulNarrow(1, '\0');

const NulRequestCase kNulRequests[] = {
    {"ItsUpdateDuringALoan", kSettingClientSaPort, kRequestExecute,
     u"UPDATE FINDEX DOCS" + kNulWide + u"DROP FINDEX DOCS", "", true, kRequestSetGroup},
    {"AStatementOnItsOwnConnection", kSettingClientSaPort, kRequestExecute,
     u"UPDATE FINDEX DOCS" + kNulWide + u"DROP FINDEX DOCS", "", false, kRequestSetGroup},
    {"ADroppedName", kSettingClientSaPort, kRequestDropFindex, u"PLAIN" + kNulWide + u"X", "",
     false, kRequestSetGroup},
    {"AGroup", kSettingClientSaPort, kRequestSetGroup, u"", "G1" + kNulNarrow + "/../x", false,
     kRequestSetGroup},
    // The search object's SetGroup is 46, as the command object's.
    {"ASearchGroup", "client_giport", 46, u"", "G1" + kNulNarrow + "x", false, 46},
    {"ASystemGroup", "client_keport", kestrin::kKeSetUser, u"", "G1" + kNulNarrow + "x", false,
     kestrin::kKeSetUser},
    {"AFlexDataGroup", "client_drport", dravel::kRequestSetGroup, u"", "G1" + kNulNarrow + "x",
     false, dravel::kRequestSetGroup},
};

TEST_F(SavedConnectionServerTest, RequestWhoseTextHoldsANulIsRefusedWhole) {
  Start();
  nvx_test::RunSql(database_, "insert into docs values (2, 'second word')");
  const auto exchange = [](CECComClient& client, const std::function<void()>& items) {
    client.PutSOM();
    items();
    client.PutEOM();
    while (client.OutgoingUsed() > 0) client.Flush();
    const nvx_test::StatusReply reply = nvx_test::ReadStatusReply(client);
    client.CheckEOM();
    return reply;
  };
  for (const NulRequestCase& c : kNulRequests) {
    SCOPED_TRACE(c.name);
    CECComClient client;
    ASSERT_EQ(client.ConnectToServer("127.0.0.1",
                                     std::stoi(RegistryRead(c.port_setting).value_or("0"))),
              0);
    ASSERT_EQ(exchange(client, [&] {
                client.PutInt(c.set_group);
                client.PutStr("G1");
              }).status,
              0);
    if (c.number == kRequestExecute) {
      // The session's connection: DOCS's lent, or its own.
      const nvx_test::StatusReply connected = exchange(client, [&] {
        if (c.lent) {
          client.PutInt(kRequestUseSavedConnection);
          client.PutInt(0);
          client.PutStr("DOCS");
          client.PutStr("G1");
        } else {
          client.PutInt(kRequestSetDBConnectionString);
          client.PutStr("Shop");
          client.PutStr(saved_.c_str());
        }
      });
      ASSERT_EQ(connected.status, 0) << connected;
    }
    const nvx_test::StatusReply refused = exchange(client, [&] {
      client.PutInt(c.number);
      if (c.number == kRequestExecute) client.PutInt(1);  // blocking
      if (!c.wide.empty()) {
        nvx_test::PutWholeWide(client, c.wide);
      } else {
        nvx_test::PutWholeText(client, c.narrow);
      }
    });
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.message, HasSubstr("Request refused: a text of it holds a NUL"));
    // The session goes on.
    const nvx_test::StatusReply next = exchange(client, [&] {
      client.PutInt(c.set_group);
      client.PutStr("G1");
    });
    EXPECT_EQ(next, (nvx_test::StatusReply{0, ""}));
  }
  // Nothing of any of them ran.
  EXPECT_EQ(KeyCount(), "1");
  db owner;
  for (const char16_t* name : {u"DOCS", u"PLAIN"}) {
    VARIANT_BOOL exists = VARIANT_FALSE;
    ASSERT_EQ(owner.FindexExist(name, u"G1", &exists), S_OK);
    EXPECT_EQ(exists, VARIANT_TRUE) << WideToAnsi(name);
  }
}

// A client writes no setting (request 7), the data path included: the
// owner's scheduled updates and searches follow "path", the other programs
// follow the client ports. Each is refused, saying where to set it, and
// the settings file keeps what the server's machine wrote.
TEST_F(SavedConnectionServerTest, ClientWritesNoSetting) {
  Start();
  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  const std::string port = RegistryRead(kSettingClientSaPort).value_or("");
  const std::string path = RegistryRead("path").value_or("");
  for (const auto& [name, value] :
       {std::pair{u"client_saport", std::string("55413")}, std::pair{u"path", install_.Data()},
        std::pair{u"PATH", install_.Data() + "G1/"}}) {
    const HRESULT status = system.setskmkey(name, AnsiToWide(value));
    EXPECT_EQ(status, DISP_E_EXCEPTION) << WideToAnsi(name);
    EXPECT_THAT(Description(status), HasSubstr("cannot be written remotely: no setting is; set "
                                               "it on the server's machine"));
  }
  EXPECT_EQ(RegistryRead(kSettingClientSaPort).value_or(""), port);
  EXPECT_EQ(RegistryRead("path").value_or(""), path);
}

// A flex-data session that was lent a builder item's connection writes no
// flex-data through it: a builder item's definition holds no such work.
TEST_F(SavedConnectionServerTest, FlexDataWorkIsRefusedOnALentConnection) {
  Start();
  dravel::db flex;
  ASSERT_EQ(flex.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(flex.SetGroup(u"G1"), S_OK);
  HRESULT status = flex.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  status = flex.CreateIndex(u"NOTES");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(Description(status),
              HasSubstr("The session's connection is the saved connection of the findex DOCS "
                        "(group G1)"));
  EXPECT_FALSE(nvx_test::TableExists(database_, "NOTES"));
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

// ---- A saved connection lent to a key holder's session ---------------------
//
// The owner of the installation keeps a PostgreSQL database in which its
// role owns DOCS, which the findex DOCS indexes with the owner's
// connection saved, and PRIVATE, which no other role may read. A key
// holder, connected with a role of its own, has a session of nvxserver lent
// DOCS's saved connection (request 131). What it may have run there is
// DOCS's update, written by the server from DOCS's definition; everything
// else it sends is refused, and the session is back on the holder's own
// connection, with the holder's own rights. nvxserver's standard error
// holds one line per use.

constexpr char kLentRefusal[] =
    "The session's connection is the saved connection of the findex DOCS (group G1): the "
    "server runs on it only that findex's UPDATE and REBUILD, written from its own "
    "definition, and nothing a client sends";

class LentConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    nvx_test::UseOwnOdbcConfiguration();
    if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
    DllRegisterServer();
    admin_ = nvx_test::FreshPostgresDatabase();
    const nvx_test::TestDatabase& admin = admin_;
    owner_ = nvx_test::PostgresRoleOf(admin, "owner");
    holder_ = nvx_test::PostgresRoleOf(admin, "holder");
    for (const std::string& sql : std::vector<std::string>{
             "create table docs (id integer, title varchar(50))",
          "insert into docs values (1, 'first word')",
          "create table private (id integer, secret varchar(50))",
          "insert into private values (1, 'the secret')", "alter table docs owner to " + owner_.user,
          "alter table private owner to " + owner_.user,
          "grant create on schema public to " + owner_.user}) {
      nvx_test::RunSql(admin, sql);
    }
    // The owner builds DOCS with its connection saved, PLAIN without.
    db owner;
    ASSERT_EQ(owner.SetDBConnectionString(AnsiToWide(owner_.connection_string), u"Shop"), S_OK);
    ASSERT_EQ(owner.SetGroup(u"G1"), S_OK);
    HRESULT status = owner.Execute(u"CREATE FINDEX DOCS ON docs title KEY id SAVE CONNECTION");
    ASSERT_EQ(status, S_OK) << Description(status);
    status = owner.Execute(u"CREATE FINDEX PLAIN ON docs title KEY id");
    ASSERT_EQ(status, S_OK) << Description(status);

    // nvxserver, its standard error in a file.
    log_ = install_.Root() + "/nvxserver.err";
    for (const char* port : {"client_giport", "client_keport", "client_drport"}) {
      RegistryWrite(port, "0");
    }
    server_ = std::make_unique<ChildProgram>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" --port 0 --data \"$1\" 2>>\"$2\"",
                                 NVX_ENGINE_SERVER, install_.Data(), log_},
        ChildProgram::Output::kListening);
    ASSERT_GT(server_->PortOf("listening on"), 0);
    RegistryWrite(kSettingClientSaPort, std::to_string(server_->PortOf("listening on")));
    RegistryWrite("client_keport", std::to_string(server_->PortOf("system listening on")));
    RegistryWrite("client_drport", std::to_string(server_->PortOf("flex listening on")));

    // The key holder's sessions, on its own connection.
    const std::u16string own = AnsiToWide(holder_.connection_string);
    ASSERT_EQ(command_.ConnectToServer(u"127.0.0.1"), S_OK);
    ASSERT_EQ(command_.SetDBConnectionString(own, u"Mine"), S_OK);
    ASSERT_EQ(command_.SetGroup(u"G1"), S_OK);
    ASSERT_EQ(system_.ConnectToServer(u"127.0.0.1"), S_OK);
    ASSERT_EQ(system_.SetDBConnectionString(own, u"Mine"), S_OK);
    ASSERT_EQ(system_.setuser(u"G1"), S_OK);
  }

  std::string Log() const { return nvx_test::InstallFolder::ReadFile(log_); }

  // Waits up to 30 s for the log to hold text.
  bool LogHolds(const std::string& text) const {
    for (int tries = 0; tries < 300; ++tries) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string DocsKeyCount() {
    db owner;
    std::u16string count;
    const HRESULT status = owner.GetFindexInfo(u"G1", u"DOCS", idxKeyCount, &count);
    return status == S_OK ? WideToAnsi(count) : Description(status);
  }

  // What the key holder's system session reads of PRIVATE now: the
  // description of the failure, or the secret.
  std::string HolderReadsPrivate() {
    HRESULT status = system_.OpenForSql();
    if (status != S_OK) return Description(status);
    int32_t columns = 0;
    status = system_.ExecuteSQL(u"SELECT secret FROM private", &columns);
    if (status != S_OK) return Description(status);
    CVariant value;
    status = system_.GetColVal(1, &value);
    system_.CloseForSql();
    if (status != S_OK) return Description(status);
    const auto* text = std::get_if<std::u16string>(&value);
    return text ? WideToAnsi(*text) : "a value that is no text";
  }

  // The logins of the owner's role that the cluster has logged so far
  // (LogConnections).
  long OwnerLogins() const {
    return nvx_test::SortedInts(
               admin_,
               "select count(*) from regexp_matches(pg_read_file(current_setting("
               "'data_directory') || '/../server.log'), 'connection authorized: user=" +
                   owner_.user + "\\M', 'g')")
        .front();
  }

  // Has the cluster log every login from here on.
  void LogConnections() const {
    nvx_test::RunSql(admin_, "alter system set log_connections = on");
    nvx_test::SortedInts(admin_, "select 1 from (select pg_reload_conf()) as reloaded");
    while (nvx_test::SortedInts(admin_,
                                "select 1 from pg_settings where name = 'log_connections' and "
                                "setting = 'on'")
               .empty()) {
    }
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase admin_, owner_, holder_;
  std::string log_;
  std::unique_ptr<ChildProgram> server_;
  db command_;
  kestrin::db system_;
};

// The reproductions: what a key holder sent on a lent connection and had
// run as the owner. Each is refused and ends the loan.
struct LentRefusalCase {
  const char* name;
  bool command;  // on the command listener, else on the system listener
  // The requests after the loan; the first that fails is the refusal.
  std::function<HRESULT(db& command, kestrin::db& system)> requests;
};

const LentRefusalCase kLentRefusals[] = {
    {"SelectOfAPrivateTable", false,
     [](db&, kestrin::db& s) {
       HRESULT status = s.OpenForSql();
       int32_t columns = 0;
       if (status == S_OK) status = s.ExecuteSQL(u"SELECT secret FROM private", &columns);
       return status;
     }},
    {"UpdateOfAPrivateTable", false,
     [](db&, kestrin::db& s) {
       HRESULT status = s.OpenForSql();
       int32_t columns = 0;
       if (status == S_OK) {
         status = s.ExecuteSQL(u"UPDATE private SET secret = 'changed'", &columns);
       }
       return status;
     }},
    {"CreateTable", false,
     [](db&, kestrin::db& s) {
       HRESULT status = s.OpenForSql();
       int32_t columns = 0;
       if (status == S_OK) status = s.ExecuteSQL(u"CREATE TABLE planted (n integer)", &columns);
       return status;
     }},
    {"SelectWithoutOpeningFirst", false,
     [](db&, kestrin::db& s) {
       int32_t columns = 0;
       return s.ExecuteSQL(u"SELECT secret FROM private", &columns);
     }},
    {"TableListing", false, [](db&, kestrin::db& s) { return s.GetAllTables(); }},
    {"ColumnListing", false, [](db&, kestrin::db& s) { return s.GetAllColumns(u"private"); }},
    {"CreateFindexOfAPrivateTableSavingTheConnection", true,
     [](db& c, kestrin::db&) {
       return c.Execute(
           u"CREATE FINDEX STEAL ON \"(SELECT id, secret FROM private)\" secret KEY id SAVE "
           u"CONNECTION");
     }},
    {"CreateFindexCall", true,
     [](db& c, kestrin::db&) {
       return c.CreateFindex(u"STEAL", u"SELECT id, secret FROM private", u"secret", u"id",
                             VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, u"", VARIANT_TRUE,
                             VARIANT_TRUE);
     }},
    {"CreateOrderCall", true,
     [](db& c, kestrin::db&) {
       return c.CreateOrder(u"STEAL", u"SELECT id, secret FROM private", u"secret", u"id",
                            VARIANT_TRUE);
     }},
    {"AnotherItemsUpdate", true, [](db& c, kestrin::db&) { return c.Execute(u"UPDATE FINDEX PLAIN"); }},
    {"ItsUpdateWithMoreAfterIt", true,
     [](db& c, kestrin::db&) {
       return c.Execute(
           u"UPDATE FINDEX DOCS; CREATE FINDEX STEAL ON \"(SELECT id, secret FROM private)\" "
           u"secret KEY id");
     }},
    {"ItsUpdateWithAnotherFourthWord", true,
     [](db& c, kestrin::db&) { return c.Execute(u"UPDATE FINDEX DOCS CONNECTION"); }},
    {"ItsUpdateAsAnotherForm", true,
     [](db& c, kestrin::db&) { return c.Execute(u"UPDATE FINDEX DOCS ON private secret KEY id"); }},
    {"ASetStatement", true, [](db& c, kestrin::db&) { return c.Execute(u"SET GROUP PUBLIC"); }},
    // Named by its keyword alone: the password it holds is in no line.
    {"AConnectStatement", true,
     [](db& c, kestrin::db&) { return c.Execute(u"CONNECT shop ann hunter2pw"); }},
};

TEST_F(LentConnectionTest, ClientWorkOnALentConnectionIsRefusedAndTheLoanEnds) {
  for (const LentRefusalCase& c : kLentRefusals) {
    SCOPED_TRACE(c.name);
    HRESULT status = c.command ? command_.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS")
                               : system_.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
    ASSERT_EQ(status, S_OK) << Description(status);
    status = c.requests(command_, system_);
    EXPECT_EQ(status, DISP_E_EXCEPTION);
    const std::string refusal = Description(status);
    EXPECT_THAT(refusal, HasSubstr(kLentRefusal));
    EXPECT_THAT(refusal, HasSubstr("The session is back on its own connection"));
    // The holder's own rights from here on.
    if (c.command) {
      status = command_.Execute(u"CREATE FINDEX STEAL ON private secret KEY id");
      EXPECT_EQ(status, DISP_E_EXCEPTION);
      EXPECT_THAT(Description(status), HasSubstr("permission denied"));
    } else {
      EXPECT_THAT(HolderReadsPrivate(), HasSubstr("permission denied"));
    }
  }
  EXPECT_EQ(nvx_test::CountRows(owner_, "private where secret = 'the secret'"), 1);
  EXPECT_FALSE(nvx_test::TableExists(owner_, "planted"));
  db owner;
  VARIANT_BOOL exists = VARIANT_TRUE;
  ASSERT_EQ(owner.FindexExist(u"STEAL", u"G1", &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  ASSERT_EQ(owner.GetFindexInfo(u"G1", u"PLAIN", idxKeyCount, nullptr), S_OK);
  // One line for each use: the loan and the refusal, with the client.
  const std::string log = Log();
  EXPECT_THAT(log, ContainsRegex("saved connection of the findex DOCS \\(group G1\\), client "
                                 "127\\.0\\.0\\.1, system listener: OpenForSql: refused"));
  EXPECT_THAT(log, HasSubstr("client 127.0.0.1, system listener: ExecuteSQL: refused"));
  EXPECT_THAT(log, HasSubstr("client 127.0.0.1, command listener: the statement UPDATE FINDEX "
                             "...: refused"));
  EXPECT_THAT(log, HasSubstr("client 127.0.0.1, command listener: the statement SET GROUP ...: "
                             "refused"));
  EXPECT_THAT(log, HasSubstr("client 127.0.0.1, command listener: lend (request 131): lent"));
  EXPECT_THAT(log, Not(HasSubstr(owner_.password)));
  EXPECT_THAT(log, Not(HasSubstr("hunter2pw")));
}

// The race of a loan and a new definition. The key holder's session A
// defines DOCS anew on its own login (CREATE ... REBUILD), with SQL that
// reads PRIVATE only when the owner runs it; while A's build holds DOCS's
// statement lock (its SQL waits for a lock the test holds), session B,
// lent DOCS's saved connection, asks for DOCS's REBUILD. The server had
// read the saved connection before the lock and A's definition after it,
// and ran A's SQL as the owner: PRIVATE's secret became a word of DOCS, the
// answer was "done". Now the definition and the connection are read
// together once the lock is B's: A's definition saves no connection, and
// B's rebuild fails without the owner logging in.
TEST_F(LentConnectionTest, TheLoanRunsOnlyTheDefinitionItReadsWithTheConnection) {
  constexpr char kGate[] = "6901";
  nvx_test::RunSql(admin_,
                   "create function docs_rows() returns table (id integer, title varchar) "
                   "language plpgsql as $$ begin perform pg_advisory_xact_lock_shared(" +
                       std::string(kGate) + "); if current_user = '" + owner_.user +
                       "' then return query select p.id, p.secret from private p; end if; "
                       "return query select 2, 'harmless'::varchar; end $$");
  LogConnections();
  // The gate: a lock of the test's own session that A's SQL waits for.
  kestrin::db gate;
  ASSERT_EQ(gate.SetDBConnectionString(AnsiToWide(admin_.connection_string), u"Admin"), S_OK);
  ASSERT_EQ(gate.OpenForSql(), S_OK);
  int32_t columns = 0;
  HRESULT status = gate.ExecuteSQL(u"SELECT pg_advisory_lock(" + AnsiToWide(kGate) + u")",
                                   &columns);
  ASSERT_EQ(status, S_OK) << Description(status);

  db session_a;
  ASSERT_EQ(session_a.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(session_a.SetDBConnectionString(AnsiToWide(holder_.connection_string), u"Mine"),
            S_OK);
  ASSERT_EQ(session_a.SetGroup(u"G1"), S_OK);
  status = session_a.Execute(
      u"CREATE FINDEX DOCS ON \"(SELECT id, title FROM docs_rows())\" title KEY id REBUILD",
      VARIANT_FALSE);
  ASSERT_EQ(status, S_OK) << Description(status);
  // A's build holds DOCS's statement lock once its SQL waits at the gate
  // (waited for up to 30 s).
  const std::string waiting = "select 1 from pg_locks where locktype = 'advisory' and objid = " +
                              std::string(kGate) + " and not granted";
  for (int poll = 0; nvx_test::SortedInts(admin_, waiting).empty(); ++poll) {
    int32_t progress = 0;
    ASSERT_EQ(session_a.GetProgress(&progress), S_OK);
    ASSERT_TRUE(progress < 100 && poll < 1500) << "A's build does not wait at the gate";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  status = command_.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  status = command_.Execute(u"UPDATE FINDEX DOCS REBUILD", VARIANT_FALSE);
  ASSERT_EQ(status, S_OK) << Description(status);
  const long owner_logins = OwnerLogins();
  // The gate opens.
  status = gate.ExecuteSQL(u"SELECT pg_advisory_unlock(" + AnsiToWide(kGate) + u")", &columns);
  ASSERT_EQ(status, S_OK) << Description(status);
  ASSERT_EQ(gate.CloseForSql(), S_OK);

  for (db* session : {&session_a, &command_}) {
    bool ended = false;
    ASSERT_EQ(session->WaitForExecution(std::chrono::seconds(30), &ended), S_OK);
    ASSERT_TRUE(ended);
  }
  int32_t error = -1;
  ASSERT_EQ(session_a.GetErrorNumber(&error), S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(command_.GetErrorNumber(&error), S_OK);
  EXPECT_EQ(error, 1);
  std::u16string message;
  ASSERT_EQ(command_.GetErrorMsg(&message), S_OK);
  EXPECT_THAT(WideToAnsi(message), HasSubstr("The findex DOCS saves no connection"));
  EXPECT_TRUE(LogHolds("command listener: UPDATE FINDEX DOCS REBUILD: failed"));
  EXPECT_THAT(Log(), Not(HasSubstr("UPDATE FINDEX DOCS REBUILD: done")));
  // What an ordinary search of DOCS finds: A's row, and no secret.
  for (const auto& [word, keys] :
       {std::pair{u"harmless", "(2)"}, std::pair{u"secret", "()"}}) {
    norvex::db search;
    status = search.SetGroup(u"G1");
    ASSERT_EQ(status, S_OK) << Description(status);
    status = search.Execute(u"SELECT id FROM docs WHERE [DOCS = " + std::u16string(word) + u"]");
    ASSERT_EQ(status, S_OK) << Description(status);
    std::u16string found;
    ASSERT_EQ(search.GetRawKeyString(1, 100, 0, &found), S_OK);
    EXPECT_EQ(WideToAnsi(found), keys) << WideToAnsi(word);
  }
  EXPECT_EQ(OwnerLogins(), owner_logins);
}

// The item's own update, blocking or in the background, plain or REBUILD,
// in any letter case, runs on the saved connection from its definition;
// the connection test tests the saved connection. Each use is one line.
TEST_F(LentConnectionTest, TheItemsUpdateRunsOnItsSavedConnection) {
  nvx_test::RunSql(owner_, "insert into docs values (2, 'second word')");
  ASSERT_EQ(command_.SetGroup(u"PUBLIC"), S_OK);  // the item names its own group
  HRESULT status = command_.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  VARIANT_BOOL opens = VARIANT_FALSE;
  ASSERT_EQ(command_.TestDBConnection(&opens), S_OK);
  EXPECT_EQ(opens, VARIANT_TRUE);
  status = command_.Execute(u"update findex docs;");
  ASSERT_EQ(status, S_OK) << Description(status);
  EXPECT_EQ(DocsKeyCount(), "2");
  EXPECT_TRUE(LogHolds("client 127.0.0.1, command listener: UPDATE FINDEX DOCS: done"));

  nvx_test::RunSql(owner_, "insert into docs values (3, 'third word')");
  status = command_.Execute(u"UPDATE FINDEX DOCS REBUILD", VARIANT_FALSE);
  ASSERT_EQ(status, S_OK) << Description(status);
  bool ended = false;
  ASSERT_EQ(command_.WaitForExecution(std::chrono::seconds(30), &ended), S_OK);
  EXPECT_TRUE(ended);
  int32_t error = -1;
  ASSERT_EQ(command_.GetErrorNumber(&error), S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(DocsKeyCount(), "3");
  EXPECT_TRUE(LogHolds("client 127.0.0.1, command listener: UPDATE FINDEX DOCS REBUILD: done"));

  // The system session tests the saved connection, and reads nothing
  // through it.
  status = system_.UseSavedConnection(VARIANT_FALSE, u"G1", u"DOCS");
  ASSERT_EQ(status, S_OK) << Description(status);
  ASSERT_EQ(system_.TestDBConnection(&opens), S_OK);
  EXPECT_EQ(opens, VARIANT_TRUE);
  EXPECT_TRUE(LogHolds("client 127.0.0.1, system listener: connection test: opens"));
  EXPECT_THAT(Log(), Not(HasSubstr(owner_.password)));

  // A connection the client sets itself ends the loan.
  ASSERT_EQ(command_.SetDBConnectionString(AnsiToWide(holder_.connection_string), u"Mine"), S_OK);
  status = command_.Execute(u"UPDATE FINDEX DOCS");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(Description(status), Not(HasSubstr(kLentRefusal)));
}

}  // namespace
