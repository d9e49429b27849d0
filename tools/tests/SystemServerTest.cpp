// The engine server's system-services listener end to end: nvxserver runs
// as a real program; a system-services object connects to it on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/ServerAuth.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/FolderSwapper.h"
#include "system/db.h"
#include "tools/RequestServer.h"
#include "tools/VbScript.h"

namespace {

using kestrin::db;
using nvx_test::ChildProgram;
namespace fs = std::filesystem;

std::string LastError() {
  const auto record = TakeLastErrorRecord();
  return record ? WideToAnsi(record->description) : "";
}

std::u16string Wide(const std::string& text) { return AnsiToWide(text); }

class SystemServerTest : public testing::Test {
 protected:
  void SetUp() override {
    nvx_test::UseOwnOdbcConfiguration();
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
    outside_ = install_.Root() + "/outside/";
    fs::create_directories(outside_ + "keep");
    std::ofstream(outside_ + "keep/precious.txt") << "x";
    fs::create_directory_symlink(outside_ + "keep", install_.Data() + "Linked");
    fs::create_symlink(outside_ + "keep/precious.txt", install_.Data() + "PUBLIC/Config/link.txt");
    RegistryWrite(kestrin::kSettingClientKePort, "0");
    server_ = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
        ChildProgram::Output::kFirstLine);
    ASSERT_EQ(server_->FirstLine().rfind("system listening on ", 0), 0u) << server_->FirstLine();
    RegistryWrite(kestrin::kSettingClientKePort, std::to_string(server_->Port()));
    ASSERT_EQ(remote_.ConnectToServer(u"127.0.0.1"), S_OK) << LastError();
  }

  nvx_test::InstallFolder install_;
  std::string outside_;
  std::unique_ptr<ChildProgram> server_;
  db remote_;
};

struct RefusalCase {
  const char* name;
  std::function<HRESULT(db&, const std::string& data, const std::string& outside)> call;
  const char* error;
};

const char kOutside[] = "outside the server's data folder";

const RefusalCase kRefusals[] = {
    {"ListingOutside",
     [](db& o, const std::string&, const std::string& out) {
       std::u16string t;
       return o.GetAllGroups(Wide(out + "*"), &t);
     },
     kOutside},
    {"ListingThroughALink",
     [](db& o, const std::string& data, const std::string&) {
       std::u16string t;
       return o.GetAllFiles(Wide(data + "Linked/*"), u"*", &t);
     },
     kOutside},
    {"LoadThroughALinkedFile",
     [](db& o, const std::string& data, const std::string&) {
       std::u16string t;
       return o.LoadText(Wide(data + "PUBLIC/Config/link.txt"), &t);
     },
     kOutside},
    {"SaveWithDotDot",
     [](db& o, const std::string& data, const std::string&) {
       return o.SaveText(Wide(data + "../outside/new.txt"), u"x");
     },
     kOutside},
    {"DeleteFileOutside",
     [](db& o, const std::string&, const std::string& out) {
       return o.DeleteFile(Wide(out + "keep/precious.txt"));
     },
     kOutside},
    {"DeleteGroupThatLinksOutside",
     [](db& o, const std::string&, const std::string&) { return o.DeleteGroup(u"Linked"); },
     kOutside},
    {"DeleteGroupWithAPathInItsName",
     [](db& o, const std::string&, const std::string&) { return o.DeleteGroup(u"../outside"); },
     "Invalid group name"},
    {"CreateGroupOutside",
     [](db& o, const std::string&, const std::string& out) {
       return o.CreateGroup(Wide(out + "NewGroup"));
     },
     kOutside},
    {"CreateDatabaseOutside",
     [](db& o, const std::string&, const std::string& out) {
       return o.DoAccessOperation(Wide(out + "x.db"), 1);
     },
     kOutside},
    {"DataPathOutside",
     [](db& o, const std::string&, const std::string& out) { return o.SetDataPath(Wide(out)); },
     "Data path is outside the server's data folder"},
    {"HomeSetting",
     [](db& o, const std::string&, const std::string& out) {
       return o.setskmkey(u"home", Wide(out));
     },
     "cannot be written remotely"},
    {"PathSettingOutside",
     [](db& o, const std::string&, const std::string& out) {
       return o.setskmkey(u"path", Wide(out));
     },
     "cannot be written remotely"},
    // The owner's scheduled updates and searches follow "path": a folder
    // inside the data folder that a key holder filled would have them run
    // its definitions with the owner's credentials and answer its rows.
    {"PathSettingInside",
     [](db& o, const std::string& data, const std::string&) {
       return o.setskmkey(u"path", Wide(data + "G1/"));
     },
     "The setting \"path\" cannot be written remotely: no setting is; set it on the server's "
     "machine"},
    {"PathSettingTheDataFolder",
     [](db& o, const std::string& data, const std::string&) {
       return o.setskmkey(u"Path", Wide(data));
     },
     "set it on the server's machine"},
    // Programs follow the client ports to find their servers: a client
    // could send the installation's other clients to a listener of its own.
    {"CommandPortSetting",
     [](db& o, const std::string&, const std::string&) {
       return o.setskmkey(u"client_saport", u"55413");
     },
     "The setting \"client_saport\" cannot be written remotely: no setting is; set it on the "
     "server's machine"},
    {"UnknownSetting",
     [](db& o, const std::string&, const std::string&) {
       return o.setskmkey(u"replica_retry_interval", u"0");
     },
     "set it on the server's machine"},
    {"SystemPortSettingInAnotherCase",
     [](db& o, const std::string&, const std::string&) {
       return o.setskmkey(u"CLIENT_KEPORT", u"7001");
     },
     "set it on the server's machine"},
    {"SearchPortSetting",
     [](db& o, const std::string&, const std::string&) {
       return o.setskmkey(u"client_giport", u"7002");
     },
     "set it on the server's machine"},
    {"FlexPortSetting",
     [](db& o, const std::string&, const std::string&) {
       return o.setskmkey(u"client_drport", u"7003");
     },
     "set it on the server's machine"},
    {"LockFolderSetting",
     [](db& o, const std::string&, const std::string& out) {
       return o.setskmkey(u"lock_folder", Wide(out));
     },
     "set it on the server's machine"},
    {"TraceLevelOfTheInstallation",
     [](db& o, const std::string&, const std::string&) { return o.SetTraceLevel(3); },
     "The trace level cannot be set remotely"},
};

TEST_F(SystemServerTest, RequestsReachingOutsideTheFoldersAreRefused) {
  for (const RefusalCase& c : kRefusals) {
    EXPECT_EQ(c.call(remote_, install_.Data(), outside_), DISP_E_EXCEPTION) << c.name;
    EXPECT_NE(LastError().find(c.error), std::string::npos) << c.name;
    EXPECT_TRUE(remote_.IsRemote()) << c.name;
  }
  EXPECT_TRUE(fs::exists(outside_ + "keep/precious.txt"));
  EXPECT_FALSE(fs::exists(outside_ + "new.txt"));
  EXPECT_EQ(RegistryRead("home").value_or(""), install_.Home());
  EXPECT_EQ(RegistryRead("path").value_or(""), install_.Data());
  EXPECT_EQ(RegistryRead("replica_retry_interval"), std::nullopt);
  EXPECT_FALSE(fs::exists(install_.Home() + "log/traceStat.log"));
}

// What the home folder holds beside the data folder: the server's key, the
// scheduled tasks' scripts and the logs; and the settings file, even where
// a name for it lies inside the data folder.
struct HomeCase {
  const char* name;
  std::function<HRESULT(db&, const nvx_test::InstallFolder&)> call;
  bool allowed;
};

const HomeCase kHomeCases[] = {
    {"RewriteATaskScript",
     [](db& o, const nvx_test::InstallFolder& i) {
       return o.SaveText(Wide(i.Home() + "Tasks/nightly.vbs"), u"DRIVER=/tmp/x.so");
     },
     false},
    {"ReadTheServerKey",
     [](db& o, const nvx_test::InstallFolder&) {
       std::u16string t;
       return o.LoadText(Wide(ServerKeyPath()), &t);
     },
     false},
    {"DeleteTheServerKey",
     [](db& o, const nvx_test::InstallFolder&) { return o.DeleteFile(Wide(ServerKeyPath())); },
     false},
    {"ListTheConfigFolder",
     [](db& o, const nvx_test::InstallFolder& i) {
       std::u16string t;
       return o.GetAllFiles(Wide(i.Home() + "Config/*"), u"*", VARIANT_TRUE, &t);
     },
     false},
    {"ReadTheSettingsThroughAHardLinkInData",
     [](db& o, const nvx_test::InstallFolder& i) {
       std::u16string t;
       return o.LoadText(Wide(i.Data() + "PUBLIC/Config/settings.txt"), &t);
     },
     false},
    {"WriteALog",
     [](db& o, const nvx_test::InstallFolder& i) {
       return o.SaveText(Wide(i.Home() + "log/planted.log"), u"x");
     },
     false},
    {"ReadALog",
     [](db& o, const nvx_test::InstallFolder& i) {
       std::u16string t;
       return o.LoadText(Wide(i.Home() + "log/server.log"), &t);
     },
     true},
};

TEST_F(SystemServerTest, HomeIsOutOfReachButItsLogsMayBeRead) {
  fs::create_directories(install_.Home() + "Tasks");
  std::ofstream(install_.Home() + "Tasks/nightly.vbs") << "Sub Main\nEnd Sub\n";
  std::ofstream(install_.Home() + "log/server.log") << "\xFF\xFEo\0k\0";
  fs::create_hard_link(RegistryFilePath(), install_.Data() + "PUBLIC/Config/settings.txt");
  const std::string key = nvx_test::InstallFolder::ReadFile(ServerKeyPath());
  const std::string settings = nvx_test::InstallFolder::ReadFile(RegistryFilePath());
  for (const HomeCase& c : kHomeCases) {
    const HRESULT status = c.call(remote_, install_);
    const std::string error = LastError();
    if (c.allowed) {
      EXPECT_EQ(status, S_OK) << c.name << ": " << error;
      continue;
    }
    EXPECT_EQ(status, DISP_E_EXCEPTION) << c.name;
    EXPECT_NE(error.find(kOutside), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(install_.Home() + "Tasks/nightly.vbs"),
            "Sub Main\nEnd Sub\n");
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(ServerKeyPath()), key);
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(RegistryFilePath()), settings);
  EXPECT_FALSE(fs::exists(install_.Home() + "log/planted.log"));
}

// A member swaps a folder of the data folder with a link to a folder
// outside, over and over, while text files in it are saved and deleted:
// nothing outside is written or deleted.
TEST_F(SystemServerTest, FolderSwappedForALinkDuringRequestsLeadsNowhereOutside) {
  const std::string inside = install_.Data() + "SW", link = install_.Data() + "SWLINK",
                    away = outside_ + "SW";
  for (const std::string& folder : {inside, away}) fs::create_directories(folder + "/Config");
  std::ofstream(away + "/victim.txt") << "keep";
  fs::create_directory_symlink(away, link);
  nvx_test::FolderSwapper swapper(inside, link);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 300 && std::chrono::steady_clock::now() < end; ++round) {
    remote_.SaveText(Wide(inside + "/Config/planted.txt"), u"x");
    remote_.SaveText(Wide(inside + "/victim.txt"), u"v");
    remote_.DeleteFile(Wide(inside + "/victim.txt"));
    TakeLastErrorRecord();
  }
  EXPECT_GT(swapper.Stop(), 0);
  EXPECT_FALSE(fs::exists(away + "/Config/planted.txt"));
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(away + "/victim.txt"), "keep");
}

// The synchronization server's receive folder in a data folder that it
// shares with the engine server: no file request reaches it, by any case of
// its name, anywhere in a path, or through a link; listings leave it out.
struct ReservedCase {
  const char* name;
  std::function<HRESULT(db&, const std::string& data)> call;
  const char* error;
};

const char kReserved[] = "which is reserved for the server's own use";

const ReservedCase kReservedCases[] = {
    {"DeleteTheFolder",
     [](db& o, const std::string& d) { return o.DeleteFile(Wide(d + ".receive")); }, kReserved},
    {"DeleteAReceivedFile",
     [](db& o, const std::string& d) { return o.DeleteFile(Wide(d + ".RECEIVE/tmp1.tmp")); },
     kReserved},
    {"DeleteAsGroup", [](db& o, const std::string&) { return o.DeleteGroup(u".Receive"); },
     kReserved},
    {"CreateAsGroup",
     [](db& o, const std::string& d) { return o.CreateGroup(Wide(d + ".receive")); }, kReserved},
    {"SaveInto",
     [](db& o, const std::string& d) { return o.SaveText(Wide(d + ".receive/planted.txt"), u"x"); },
     kReserved},
    {"LoadFrom",
     [](db& o, const std::string& d) {
       std::u16string t;
       return o.LoadText(Wide(d + ".receive/tmp1.tmp"), &t);
     },
     kReserved},
    {"List",
     [](db& o, const std::string& d) {
       std::u16string t;
       return o.GetAllFiles(Wide(d + ".receive/*"), u"*", VARIANT_TRUE, &t);
     },
     kReserved},
    {"NameInsideAGroup",
     [](db& o, const std::string& d) {
       return o.SaveText(Wide(d + "PUBLIC/.receive/planted.txt"), u"x");
     },
     kReserved},
    {"DesktopDatabase",
     [](db& o, const std::string& d) { return o.DoAccessOperation(Wide(d + ".receive/x.db"), 1); },
     kReserved},
    {"DataPath",
     [](db& o, const std::string& d) { return o.SetDataPath(Wide(d + ".Receive")); }, kReserved},
    {"ThroughALink",
     [](db& o, const std::string& d) {
       std::u16string t;
       return o.LoadText(Wide(d + "ToReceive/tmp1.tmp"), &t);
     },
     kOutside},
};

TEST_F(SystemServerTest, ReceiveFolderIsReachedByNoFileRequest) {
  fs::create_directories(install_.Data() + ".receive");
  std::ofstream(install_.Data() + ".receive/tmp1.tmp") << "received";
  fs::create_directory_symlink(".receive", install_.Data() + "ToReceive");
  for (const ReservedCase& c : kReservedCases) {
    EXPECT_EQ(c.call(remote_, install_.Data()), DISP_E_EXCEPTION) << c.name;
    EXPECT_NE(LastError().find(c.error), std::string::npos) << c.name;
  }
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(install_.Data() + ".receive/tmp1.tmp"), "received");
  EXPECT_FALSE(fs::exists(install_.Data() + ".receive/planted.txt"));
  EXPECT_EQ(RegistryRead("path").value_or(""), install_.Data());
  std::u16string groups;
  ASSERT_EQ(remote_.GetAllGroups(Wide(install_.Data() + "*"), &groups), S_OK) << LastError();
  EXPECT_EQ(WideToAnsi(groups).find(".receive"), std::string::npos) << WideToAnsi(groups);
  EXPECT_NE(WideToAnsi(groups).find("PUBLIC"), std::string::npos) << WideToAnsi(groups);
}

TEST_F(SystemServerTest, RequestsInsideTheFoldersWork) {
  std::u16string text;
  ASSERT_EQ(remote_.GetPath(patFullPathHome, &text), S_OK) << LastError();
  EXPECT_EQ(WideToAnsi(text), install_.Home());
  ASSERT_EQ(remote_.CreateGroup(Wide(install_.Data() + "Sales")), S_OK) << LastError();
  const std::string rules = install_.Data() + "Sales/Config/lang.txt";
  ASSERT_EQ(remote_.SaveText(Wide(rules), u"\u00e4=ae"), S_OK) << LastError();
  ASSERT_EQ(remote_.CheckRules(Wide(rules)), S_OK) << LastError();
  ASSERT_EQ(remote_.LoadText(Wide(rules), &text), S_OK) << LastError();
  EXPECT_EQ(text, u"\u00c4 = AE\r\n");
  // Texts longer than one buffer of the message stream travel whole.
  std::u16string long_text;
  for (int line = 0; line < 2000; ++line) long_text += u"stra\u00dfe - strasse\r\n";
  const std::string stops = install_.Data() + "Sales/Config/stops.txt";
  ASSERT_EQ(remote_.SaveText(Wide(stops), long_text), S_OK) << LastError();
  ASSERT_EQ(remote_.LoadText(Wide(stops), &text), S_OK) << LastError();
  EXPECT_EQ(text, long_text);
  ASSERT_EQ(remote_.DeleteFile(Wide(stops)), S_OK) << LastError();
  // A script written on the server's machine reaches a client with its
  // password masked; a text beyond the bound is refused before it is read.
  const std::string script = install_.Data() + "Sales/update.vbs";
  std::ofstream(script) << "  objCmd.SetDBConnectionString \"DSN=shop;UID=ann;PWD=s3cret;\"\r\n";
  ASSERT_EQ(remote_.LoadText(Wide(script), &text), S_OK) << LastError();
  EXPECT_EQ(WideToAnsi(text), "  objCmd.SetDBConnectionString \"DSN=shop;UID=ann;PWD=***;\"\r\n");
  fs::resize_file(script, (4u << 20) + 1);
  EXPECT_EQ(remote_.LoadText(Wide(script), &text), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("Cannot read file " + script + ": it holds 4194305 bytes, more than "
                             "the 4194304 bytes such a file may hold"),
            std::string::npos);
  fs::remove(script);
  ASSERT_EQ(remote_.GetAllFiles(Wide(install_.Data() + "Sales/Config/*"), u".txt",
                                VARIANT_TRUE, &text),
            S_OK)
      << LastError();
  EXPECT_EQ(text, u"lang.txt;");
  // A client writes no setting: the data path and the ports stay as the
  // server's machine set them; a session's own data path is SetDataPath.
  const std::string port_before = RegistryRead("client_saport").value_or("");
  EXPECT_EQ(remote_.setskmkey(u"client_saport", u"7010"), DISP_E_EXCEPTION);
  EXPECT_EQ(RegistryRead("client_saport").value_or(""), port_before);
  EXPECT_EQ(remote_.setskmkey(u"path", Wide(install_.Data() + "Sales/")), DISP_E_EXCEPTION);
  EXPECT_EQ(RegistryRead("path").value_or(""), install_.Data());
  ASSERT_EQ(remote_.SetDataPath(Wide(install_.Data() + "Sales/")), S_OK) << LastError();
  ASSERT_EQ(remote_.SetDataPath(Wide(install_.Data())), S_OK) << LastError();
  ASSERT_EQ(remote_.DeleteGroup(u"Sales"), S_OK) << LastError();
  EXPECT_FALSE(fs::exists(install_.Data() + "Sales"));

  // A statement and its values travel through the session.
  const nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(database, "create table t (id integer, name varchar(10))");
  nvx_test::RunSql(database, "insert into t values (7, null)");
  // The server reaches databases through its registered data sources.
  ASSERT_EQ(remote_.SetDBConnectionString(Wide("DSN=" + database.dsn + ";")), S_OK);
  ASSERT_EQ(remote_.OpenForSql(), S_OK) << LastError();
  int32_t columns = 0;
  ASSERT_EQ(remote_.ExecuteSQL(u"select id, name from t", &columns), S_OK) << LastError();
  EXPECT_EQ(columns, 2);
  CVariant value;
  ASSERT_EQ(remote_.GetColVal(1, &value), S_OK) << LastError();
  EXPECT_EQ(std::get<int32_t>(value), 7);
  ASSERT_EQ(remote_.GetColVal(2, &value), S_OK) << LastError();
  EXPECT_EQ(std::get<std::u16string>(value), u"null");
  ASSERT_EQ(remote_.MoveNext(), S_OK);
  VARIANT_BOOL end = 0;
  ASSERT_EQ(remote_.get_EOF(&end), S_OK);
  EXPECT_EQ(end, 1);
  ASSERT_EQ(remote_.Close(), S_OK);
}

// Whether a connection of this process can write the database file now:
// none while a statement of another holds its read lock.
bool FileFree(sqlite3* file) {
  if (sqlite3_exec(file, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_exec(file, "COMMIT", nullptr, nullptr, nullptr);
  return true;
}

// Waits (bounded) until FileFree(file) says free.
bool BecomesFree(sqlite3* file, bool free) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (FileFree(file) == free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A statement whose client has gone is cancelled: a client killed while
// its statement runs (reading the database, which it holds locked) leaves
// the database free again, where the statement would have run for hours.
TEST_F(SystemServerTest, StatementWhoseClientWasKilledIsCancelled) {
  const nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(database, "create table t (id integer)");
  nvx_test::RunSql(database, "insert into t values (1)");
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.file.c_str(), &file, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  const pid_t client = ::fork();
  if (client == 0) {
    db statement;
    int32_t columns = 0;
    if (Failed(statement.ConnectToServer(u"127.0.0.1")) ||
        Failed(statement.SetDBConnectionString(Wide("DSN=" + database.dsn + ";"))) ||
        Failed(statement.OpenForSql())) {
      ::_exit(2);
    }
    statement.ExecuteSQL(
        u"with recursive c(x) as (select 1 union all select x + 1 from c "
        u"limit 1000000000000) select count(*) from c, t",
        &columns);
    ::_exit(0);
  }
  // The statement runs.
  EXPECT_TRUE(BecomesFree(file, false));
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  EXPECT_TRUE(BecomesFree(file, true));
  sqlite3_close(file);
}

// A lock on a database held by a connection of this process (another
// process than the server) for its lifetime: SQLite's lock on the whole
// file, PostgreSQL's on table t.
class HeldDatabaseLock {
 public:
  explicit HeldDatabaseLock(const nvx_test::TestDatabase& database) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_);
    SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                  0);
    SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_);
    std::string text = database.connection_string;
    held_ = SQL_SUCCEEDED(SQLDriverConnect(connection_, nullptr,
                                           reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    const bool sqlite = database.kind == nvx_test::DatabaseKind::kSqlite;
    for (const char* sql : sqlite ? std::vector<const char*>{"BEGIN EXCLUSIVE"}
                                  : std::vector<const char*>{"BEGIN",
                                                             "LOCK TABLE t IN ACCESS EXCLUSIVE "
                                                             "MODE"}) {
      held_ = held_ && Run(sql);
    }
  }
  ~HeldDatabaseLock() {
    Run("COMMIT");
    SQLDisconnect(connection_);
    SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  }
  HeldDatabaseLock(const HeldDatabaseLock&) = delete;
  HeldDatabaseLock& operator=(const HeldDatabaseLock&) = delete;

  bool Held() const { return held_; }

 private:
  bool Run(const char* sql) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement);
    const bool ran = SQL_SUCCEEDED(
        SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS));
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return ran;
  }

  SQLHENV environment_ = SQL_NULL_HENV;
  SQLHDBC connection_ = SQL_NULL_HDBC;
  bool held_ = false;
};

// A statement waiting for a database that another process holds locked
// gives its session back once its client is killed, where it would wait
// out the data source's busy time-out (minutes with SQLite) or the lock
// (PostgreSQL): on a listener of one session the next client is served
// while the lock is still held, and the statement never runs. With SQLite
// a read waits in its preparation (the schema is read under the lock), a
// write in its execution, and a connection (OpenForSql) in its opening.
TEST_F(SystemServerTest, StatementWaitingOnALockedDatabaseEndsWithItsClient) {
  RegistryWrite(kSettingMaxSessions, "1");
  RegistryWrite(kestrin::kSettingClientKePort, "0");
  ChildProgram single(NVX_ENGINE_SERVER,
                      std::vector<std::string>{"--port", "0", "--data", install_.Data()},
                      ChildProgram::Output::kFirstLine);
  ASSERT_EQ(single.FirstLine().rfind("system listening on ", 0), 0u) << single.FirstLine();
  RegistryWrite(kestrin::kSettingClientKePort, std::to_string(single.Port()));
  ASSERT_EQ(remote_.DisconnectFromServer(), S_OK);

  for (const nvx_test::DatabaseKind kind : nvx_test::kAllDatabaseKinds) {
    if (kind == nvx_test::DatabaseKind::kPostgres && nvx_test::PostgresDisabled()) continue;
    const nvx_test::TestDatabase database = nvx_test::FreshDatabase(kind);
    nvx_test::RunSql(database, "create table t (id integer)");
    nvx_test::RunSql(database, "insert into t values (1)");
    // nullptr: the wait is the connection's own (OpenForSql), which reads
    // a SQLite database too; connecting to PostgreSQL waits on no table.
    for (const char16_t* sql : {u"select count(*) from t", u"insert into t values (2)",
                                static_cast<const char16_t*>(nullptr)}) {
      if (sql == nullptr && kind != nvx_test::DatabaseKind::kSqlite) continue;
      const std::string name =
          nvx_test::KindName(kind) + " " + (sql != nullptr ? WideToAnsi(sql) : "OpenForSql");
      // The client gets as far as its waiting request, then sends that
      // once the database is locked.
      int connected[2];
      int locked[2];
      ASSERT_EQ(::pipe(connected), 0);
      ASSERT_EQ(::pipe(locked), 0);
      const pid_t client = ::fork();
      if (client == 0) {
        db statement;
        int32_t columns = 0;
        char go = 0;
        if (Failed(statement.ConnectToServer(u"127.0.0.1")) ||
            Failed(statement.SetDBConnectionString(Wide("DSN=" + database.dsn + ";"))) ||
            (sql != nullptr && Failed(statement.OpenForSql())) ||
            ::write(connected[1], "c", 1) != 1 || ::read(locked[0], &go, 1) != 1) {
          ::_exit(2);
        }
        if (sql != nullptr) {
          statement.ExecuteSQL(sql, &columns);
        } else {
          statement.OpenForSql();
        }
        ::_exit(0);
      }
      ::close(connected[1]);
      ::close(locked[0]);
      char sent = 0;
      EXPECT_EQ(::read(connected[0], &sent, 1), 1) << name;
      ::close(connected[0]);
      {
        const HeldDatabaseLock lock(database);
        ASSERT_TRUE(lock.Held()) << name;
        EXPECT_EQ(::write(locked[1], "l", 1), 1) << name;
        ::close(locked[1]);
        // Let the statement reach its wait; killed earlier, it never waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(client, SIGKILL);
        int status = 0;
        ::waitpid(client, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << name << ": the client ended before it was killed";

        db next;
        std::u16string groups;
        EXPECT_EQ(next.ConnectToServer(u"127.0.0.1"), S_OK) << name << ": " << LastError();
        EXPECT_EQ(next.GetAllGroups(Wide(install_.Data() + "*"), &groups), S_OK)
            << name << ": " << LastError();
        EXPECT_EQ(next.DisconnectFromServer(), S_OK) << name;
      }
      EXPECT_EQ(nvx_test::CountRows(database, "t"), 1) << name;
    }
  }
}

}  // namespace

namespace {

// LoadText hands a client a text of the data folder with each password
// masked by the reader of its form, whatever the file's encoding, and
// refuses a file it cannot read as text rather than hand it out unmasked.
struct LoadTextCase {
  const char* name;
  std::string bytes;
  std::u16string shown;  // the text LoadText gives
  const char* refusal;   // part of the refusal; nullptr when it gives the text
};

std::string Utf16WithMark(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

const std::u16string kLag =
    u"The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
    u"files are sent again";

const LoadTextCase kLoadTexts[] = {
    {"Utf8Script",
     "Sub Main\r\n  o.ConnectToDatabase \"OWNPG\", \"owner\", \"s3cret\"\r\n  o.SetGroup "
     "\"Gr\xC3\xBC\xC3\x9F" "e\"\r\nEnd Sub\r\n",
     u"Sub Main\r\n  o.ConnectToDatabase \"OWNPG\", \"owner\", \"***\"\r\n  o.SetGroup "
     u"\"Gr\u00fc\u00dfe\"\r\nEnd Sub\r\n",
     nullptr},
    {"Utf16Script",
     Utf16WithMark(u"  o.ConnectToDatabase \"d\", \"u\", \"s3cret\"\r\nCONNECT d u s3cret; SET "
                   u"CONNECTIONSTRING \"DSN=\u0100;PWD=s3cret\""),
     u"  o.ConnectToDatabase \"d\", \"u\", \"***\"\r\nCONNECT d u ***; SET CONNECTIONSTRING "
     u"\"DSN=\u0100;PWD=***",
     nullptr},
    {"Cp1252Log",
     "3: o.ConnectToDatabase \"d\", \"u\", \"s3cret\"\r\n3: ERROR Caf\xE9: the password is "
     "wrong\r\n",
     u"3: o.ConnectToDatabase \"d\", \"u\", \"***\"\r\n3: ERROR Caf\u00e9: the password is "
     u"wrong\r\n",
     nullptr},
    // A script's comment is masked as its line; the statements of a line
    // are read before anything in it is masked. A statement may begin after
    // every ";": what the last word of a CONNECT there would take (a quote
    // left open and the rest of the line) is masked.
    {"ScriptCommentAndTwoStatements",
     "' objCmd.ConnectToDatabase \"SHOP\", \"sa\", \"CommentPW11\"\r\n"
     "  objCmd.Execute \"CONNECT SHOP sa \"\"PWD=abc\"\";CONNECT SHOP sa \"\"open "
     "Sesame1X\"\"\", True\r\n"
     "SET CONNECTIONSTRING \"DSN=x;PWD=abc\";CONNECT dsn user \"secret;pw\"\r\n",
     u"' objCmd.ConnectToDatabase \"SHOP\", \"sa\", \"***\"\r\n"
     u"  objCmd.Execute \"CONNECT SHOP sa ***;CONNECT SHOP sa ***\r\n"
     u"SET CONNECTIONSTRING \"DSN=x;PWD=***;CONNECT dsn user ***\r\n",
     nullptr},
    // A quote inside a braced password and a bracket inside a search's SQL
    // literal open nothing; a quote left open in a condition hides nothing.
    {"QuotesAndBracketsOfStatements",
     "SET CONNECTIONSTRING DSN=D;PWD={ab\"cd};CONNECT D sa \"Quo;Leak222\"\r\n"
     "SELECT ID FROM P WHERE [P = 'vim'] AND N <> 'a[b'; CONNECT D sa Secret1\r\n"
     "SELECT ID FROM P WHERE [P = 'x] ; CONNECT D sa Secret2\r\n",
     u"SET CONNECTIONSTRING DSN=D;PWD=***;CONNECT D sa ***\r\n"
     u"SELECT ID FROM P WHERE [P = 'vim'] AND N <> 'a[b'; CONNECT D sa ***\r\n"
     u"SELECT ID FROM P WHERE [P = 'x] ; CONNECT D sa ***\r\n",
     nullptr},
    {"MessagesUnchanged", WideToUtf8(kLag) + "\r\nPWD files and passwords stay", kLag +
     u"\r\nPWD files and passwords stay", nullptr},
    {"NulInUtf8", std::string("o.ConnectToDatabase \"d\", \"u\", \"s3cret\"") + '\0' + "x", u"",
     "holds a NUL byte"},
    {"LoneSurrogate", Utf16WithMark(u"PWD=\xD800x"), u"", "lone surrogate"},
};

// A group's rule files hold words, never a connection: LoadText hands
// them out as they are, so that the console's editor saves back what the
// file held and what the check wrote, never a masked text; the same text
// in any other file is masked.
TEST_F(SystemServerTest, RuleFilesGoAsTheyAreAndAreSavedBackUnchanged) {
  ASSERT_EQ(remote_.CreateGroup(Wide(install_.Data() + "Rules")), S_OK) << LastError();
  const std::string config = install_.Data() + "Rules/Config/";
  const std::u16string words = u"PWD=x\r\nCONNECT a b c\r\n= d\r\npassword = open\r\n";
  std::u16string text;
  // The editor's save of checked rules: the text to a copy, the check,
  // the checked copy's text to the rule file.
  for (const char* name : {"sound.txt", "lang.txt"}) {
    const std::u16string rules = Wide(config + name);
    const std::u16string check = RuleCheckPath(rules);
    ASSERT_EQ(remote_.SaveText(check, words), S_OK) << LastError();
    ASSERT_EQ(remote_.CheckRules(check), S_OK) << LastError();
    ASSERT_EQ(remote_.LoadText(check, &text), S_OK) << LastError();
    ASSERT_EQ(remote_.SaveText(rules, text), S_OK) << LastError();
    ASSERT_EQ(remote_.DeleteFile(check), S_OK) << LastError();
    ASSERT_EQ(remote_.LoadText(rules, &text), S_OK) << LastError();
    EXPECT_EQ(WideToUtf8(text), "PWD = X\r\nCONNECT - B\r\nC = D\r\nPASSWORD = OPEN\r\n")
        << name;
  }
  ASSERT_EQ(remote_.SaveText(Wide(config + "STOPS.TXT"), words), S_OK) << LastError();
  ASSERT_EQ(remote_.LoadText(Wide(config + "STOPS.TXT"), &text), S_OK) << LastError();
  EXPECT_EQ(text, words);
  ASSERT_EQ(remote_.SaveText(Wide(config + "notes.txt"), words), S_OK) << LastError();
  ASSERT_EQ(remote_.LoadText(Wide(config + "notes.txt"), &text), S_OK) << LastError();
  EXPECT_EQ(WideToUtf8(text), "PWD=***\r\nCONNECT a b ***\r\n= d\r\npassword = ***\r\n");
}

TEST_F(SystemServerTest, LoadTextMasksPasswordsWhateverTheEncoding) {
  for (const LoadTextCase& c : kLoadTexts) {
    const std::string path = install_.Data() + "PUBLIC/" + c.name + ".txt";
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::u16string text;
    const HRESULT status = remote_.LoadText(Wide(path), &text);
    if (c.refusal == nullptr) {
      ASSERT_EQ(status, S_OK) << c.name << ": " << LastError();
      EXPECT_EQ(WideToUtf8(text), WideToUtf8(c.shown)) << c.name;
    } else {
      EXPECT_EQ(status, DISP_E_EXCEPTION) << c.name << ": " << WideToUtf8(text);
      EXPECT_NE(LastError().find(c.refusal), std::string::npos) << c.name;
    }
  }
}

}  // namespace
