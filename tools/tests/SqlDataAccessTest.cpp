// SQL that the engine server runs is data access only: through whichever
// port and form a key holder sends it (system services' plain SQL, findex
// and order sources, flex-data SQL parts, a library that the
// synchronization server stored), the SQLite connections of nvxserver load
// no extension and attach no file; and the connection strings of the
// engine, system-services and flex-data listeners hold only the keys that
// data access needs and name every place they reach, so that no driver
// writes a log or trace, loads a library, opens a file outside the data
// folder or picks a local socket or a database file itself. The servers run as real
// programs on loopback (started, as a service unit may start them, inside
// their data folder); a library built with the tests shows whether it was
// loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "core/storage/BFile.h"
#include "core/wire/ECComClient.h"
#include "core/storage/HighStructures.h"
#include "core/connection/ConnectionRules.h"
#include "core/GlobalDefs.h"
#include "core/data/ConnectionIdentity.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/data/tests/support/TestDatabases.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/TaskScheduler.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "system/db.h"
#include "tools/tests/support/PatchedLibrary.h"
#include "tools/tests/support/RunProgram.h"
#include "tools/tests/support/StatusReply.h"

namespace {

using nvx_test::ChildProgram;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

std::u16string Wide(const std::string& text) { return AnsiToWide(text); }

// X'...': a text that survives the upper-casing of statements.
std::string HexLiteral(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex = "X'";
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex + "'";
}

constexpr char kNoExtension[] = "The function load_extension is not run";
constexpr char kNoAttach[] = "Database files are not attached";

class SqlDataAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    fs::create_directories(install_.Data() + "PUBLIC/Repositories");
    fs::create_directories(install_.Data() + "PUBLIC/Definitions");
    fs::create_directories(install_.Data() + "PUBLIC/Orders");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
    database_ = nvx_test::FreshSqliteDatabaseIn(install_.Data());
    nvx_test::RunSql(database_, "create table PACKAGES (ID integer, NAME varchar(40))");
    nvx_test::RunSql(database_, "insert into PACKAGES values (1, 'alpha')");
    nvx_test::RunSql(database_, "create table NEWS (title varchar(200), Repository_ID integer, "
                                "repository_chunk_id integer, added varchar(40))");
    marker_ = install_.Root() + "/loaded";
    ::setenv("NVX_TEST_MARKER", marker_.c_str(), 1);
    RegistryWrite(kestrin::kSettingClientKePort, "0");
    RegistryWrite(dravel::kSettingClientDrPort, "0");
    // The server starts inside its data folder, with the common umask.
    const fs::path held_folder = fs::current_path();
    const mode_t held_mask = ::umask(022);
    fs::current_path(install_.Data());
    server_ = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
        ChildProgram::Output::kListening);
    fs::current_path(held_folder);
    ::umask(held_mask);
    ASSERT_GT(server_->PortOf("listening on "), 0);
    RegistryWrite(kSettingClientSaPort, std::to_string(server_->PortOf("listening on ")));
    RegistryWrite(kestrin::kSettingClientKePort,
                  std::to_string(server_->PortOf("system listening on ")));
    RegistryWrite(dravel::kSettingClientDrPort,
                  std::to_string(server_->PortOf("flex listening on ")));
    DllRegisterServer();
  }

  void TearDown() override { ::unsetenv("NVX_TEST_MARKER"); }

 public:
  // Plain SQL through system services, remotely or locally.
  HRESULT Sql(const std::string& sql, bool remote = true) {
    kestrin::db system;
    if (remote && system.ConnectToServer(u"127.0.0.1") != S_OK) return E_FAIL;
    HRESULT status = system.SetDBConnectionString(Wide("DSN=" + database_.dsn + ";"));
    if (status == S_OK) status = system.OpenForSql();
    int32_t columns = 0;
    if (status == S_OK) status = system.ExecuteSQL(Wide(sql), &columns);
    return status;
  }

  // A statement through the engine port, on the database.
  HRESULT Statement(const std::string& statement) {
    db engine;
    HRESULT status = engine.ConnectToServer(u"127.0.0.1");
    if (status == S_OK) status = engine.Execute(Wide("SET CONNECTIONSTRING \"DSN=" + database_.dsn + "\""));
    if (status == S_OK) status = engine.Execute(u"SET GROUP PUBLIC");
    if (status == S_OK) status = engine.Execute(Wide(statement));
    return status;
  }

  // One row of a flex-data index whose SQL part is sql_part; its rows are
  // inserted, on the connection, when the part closes.
  HRESULT FlexRow(const std::string& sql_part) {
    return FlexRowOn(database_.connection_string, sql_part);
  }
  // A connection of the engine listener (tested) and of the system
  // listener (opened for SQL) on connection.
  static HRESULT EngineConnects(const std::string& connection) {
    db engine;
    HRESULT status = engine.ConnectToServer(u"127.0.0.1");
    if (status == S_OK) status = engine.SetDBConnectionString(Wide(connection));
    VARIANT_BOOL works = VARIANT_FALSE;
    if (status == S_OK) status = engine.TestDBConnection(&works);
    return status;
  }
  static HRESULT SystemOpensForSql(const std::string& connection) {
    kestrin::db system;
    HRESULT status = system.ConnectToServer(u"127.0.0.1");
    if (status == S_OK) status = system.SetDBConnectionString(Wide(connection));
    if (status == S_OK) status = system.OpenForSql();
    return status;
  }
  HRESULT FlexRowOn(const std::string& connection, const std::string& sql_part) {
    dravel::db flex;
    HRESULT status = flex.ConnectToServer(u"127.0.0.1");
    if (status == S_OK) status = flex.SetDBConnectionString(Wide(connection));
    if (status == S_OK) status = flex.CreateIndex(u"NEWS");
    if (status == S_OK) status = flex.InsertIntoIndex(Wide(sql_part), u"words");
    if (status == S_OK) status = flex.CloseIndex();
    return status;
  }

  // The library, replicated by the synchronization server into the data
  // folder as a flex-data chunk file (whose bytes are the builder's to
  // choose); the path it has there.
  std::string StoredBySyncServer(const std::string& library) {
    const std::string local = install_.Root() + "/builder/";
    fs::create_directories(local + "PUBLIC/Indexes");
    fs::copy_file(library, local + "PUBLIC/Indexes/LIB.CHK", fs::copy_options::overwrite_existing);
    ChildProgram sync(NVX_SYNC_SERVER,
                      std::vector<std::string>{"--port", "0", "--data", install_.Data()},
                      ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
    RegistryWrite(kSettingSyncEnabled, "1");
    RegistryWrite(kSettingSyncServer, "127.0.0.1");
    RegistryWrite(kSettingSyncPort, std::to_string(sync.Port()));
    CGlobalDefs builder;
    builder.SetDataPath(local.c_str());
    CECComClient copy;
    EXPECT_EQ(copy.SynchronizeCopyFile(builder, (local + "PUBLIC/Indexes/LIB.CHK").c_str()), 0);
    const std::string stored = install_.Data() + "PUBLIC/Indexes/LIB.CHK";
    EXPECT_TRUE(fs::exists(stored));
    return stored;
  }

  // Runs the statements with nvxExecute, as the installation's owner runs
  // a scheduled update on its own machine.
  nvx_test::ProgramRun Execute(const std::string& statements) {
    const std::string script = install_.Root() + "/statements.txt";
    std::ofstream(script, std::ios::trunc) << statements;
    return nvx_test::RunExecuteScript(script);
  }

  // The file of the group whose name is file_name in any case.
  std::string GroupFile(const std::string& file_name) {
    for (const auto& entry : fs::recursive_directory_iterator(install_.Data() + "PUBLIC")) {
      if (AnsiUpper(entry.path().filename().string()) == AnsiUpper(file_name)) {
        return entry.path().string();
      }
    }
    ADD_FAILURE() << file_name << " not found";
    return install_.Root() + "/missing";
  }

  // Rewrites block 0 of a findex (name.sdx) or an order (name.sri), as a
  // copy that a client pushed through the synchronization server would
  // hold it.
  template <class Header>
  void RewriteHeader(const std::string& file_name, const std::function<void(Header&)>& change) {
    CBFile file;
    file.OpenFile(GroupFile(file_name), 2, 64);
    Header header;
    header.ReadInfo(file);
    change(header);
    header.WriteInfo(file);
    file.CloseFile();
  }

  template <class Header>
  Header StoredHeader(const std::string& file_name) {
    CBFile file;
    file.OpenFile(GroupFile(file_name), 3, 64);
    Header header;
    header.ReadInfo(file);
    file.CloseFile();
    return header;
  }

  // A findex name of the group PUBLIC whose saved connection is connection
  // (a key holder's), defined on that connection as a CREATE on it would
  // record.
  void SaveConnectionOf(const std::string& name, const std::string& connection) {
    const nvx_test::ProgramRun created =
        Execute("SET CONNECTIONSTRING \"DSN=" + database_.dsn + "\"\nSET GROUP PUBLIC\nCREATE FINDEX " +
                name + " ON PACKAGES NAME KEY ID SAVE CONNECTION\n");
    ASSERT_EQ(created.status, 0) << created.err;
    const CheckedConnection checked = CheckConnectionString(connection, ConnectionOrigin::kLocal);
    ASSERT_FALSE(checked.refusal) << *checked.refusal;
    RewriteHeader<CIndexHeader>(name + ".sdx", [&](CIndexHeader& header) {
      header.DBConnectionString = connection;
      header.defined_on_ = ConnectionIdentity(checked.pairs);
    });
  }

  // A task of the installation's tasks folder that runs program with
  // parameters; the folder.
  std::string Task(const std::string& name, const std::string& program,
                   const std::string& parameters) {
    const std::string tasks = install_.Root() + "/tasks";
    fs::create_directories(tasks);
    const std::string crontab = install_.Root() + "/crontab";
    std::ofstream(crontab) << "#!/bin/sh\ncat >/dev/null; exit 0\n";
    fs::permissions(crontab, fs::perms::owner_all);
    CTaskSchedulerSettings settings;
    settings.tasks_folder = tasks;
    settings.runner_program = NVX_TASKRUN;
    settings.crontab_program = crontab;
    CTaskScheduler scheduler(settings);
    const std::shared_ptr<CScheduledTask> task = scheduler.NewTask(name);
    task->SetApplicationName(program);
    task->SetParameters(parameters);
    task->Save();
    return tasks;
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase database_;
  std::string marker_;
  std::unique_ptr<ChildProgram> server_;
};

// A definition's SQL is checked before it reaches the database; other SQL
// meets the guard of the connection.
constexpr char kDefinitionCalls[] = "it calls load_extension";

struct CarrierCase {
  const char* name;
  std::function<HRESULT(SqlDataAccessTest&, const std::string& library)> run;
  const char* refusal = kNoExtension;
};

const CarrierCase kCarriers[] = {
    {"ExecuteSql",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Sql("SELECT load_extension('" + lib + "')");
     }},
    {"ExecuteSqlUpperCaseHex",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Sql("SELECT LOAD_EXTENSION(CAST(" + HexLiteral(lib) + " AS TEXT))");
     }},
    {"FindexDerivedTableSource",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Statement("CREATE FINDEX E ON \"(SELECT ID, NAME FROM PACKAGES WHERE load_extension('" +
                          lib + "') IS NULL)\" NAME KEY ID");
     },
     kDefinitionCalls},
    {"FindexDerivedTableSourceHex",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Statement(
           "CREATE FINDEX E ON \"(SELECT ID, NAME FROM PACKAGES WHERE load_extension(CAST(" +
           HexLiteral(lib) + " AS TEXT)) IS NULL)\" NAME KEY ID");
     },
     kDefinitionCalls},
    {"OrderDerivedTableSourceHex",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Statement(
           "CREATE ORDER O ON \"(SELECT ID, NAME FROM PACKAGES WHERE load_extension(CAST(" +
           HexLiteral(lib) + " AS TEXT)) IS NULL)\" NAME KEY ID");
     },
     kDefinitionCalls},
    {"FlexSqlPart",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.FlexRow("load_extension('" + lib + "')");
     }},
    {"LibraryStoredBySyncServer",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Sql("SELECT load_extension('" + t.StoredBySyncServer(lib) + "')");
     }},
};

TEST_F(SqlDataAccessTest, NoCarrierLoadsAnExtensionInTheServer) {
  for (const CarrierCase& c : kCarriers) {
    fs::remove(marker_);
    const HRESULT status = c.run(*this, NVX_MARKER_LIBRARY);
    EXPECT_EQ(status, DISP_E_EXCEPTION) << c.name;
    EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr(c.refusal)) << c.name;
    EXPECT_FALSE(fs::exists(marker_)) << c.name << ": the server ran the library";
  }
  // A program that its user runs is guarded alike.
  const HRESULT local = Sql(std::string("SELECT load_extension('") + NVX_MARKER_LIBRARY + "')", false);
  EXPECT_EQ(local, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(local), HasSubstr(kNoExtension));
  EXPECT_FALSE(fs::exists(marker_)) << "the local program ran the library";
  // The library shows it when it is loaded.
  void* loaded = ::dlopen(NVX_MARKER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr);
  ::dlclose(loaded);
  EXPECT_TRUE(fs::exists(marker_)) << "the library does not show that it was loaded";
}

struct AttachCase {
  const char* name;
  const char* sql;          // "<root>" stands for the test's folder, outside the data folder
  const char* created;      // the file the statement would make; "" for none
  const char* refusal;      // nullptr: the statement runs
};

constexpr char kFilePragma[] = "it changes the database file for every connection";

const AttachCase kAttachCases[] = {
    {"Attach", "ATTACH '<root>/attached.db' AS other", "attached.db", kNoAttach},
    {"AttachByExpression", "ATTACH '<root>/' || 'attached.db' AS other", "attached.db", kNoAttach},
    {"VacuumInto", "VACUUM INTO '<root>/copy.db'", "copy.db", kNoAttach},
    {"VacuumIntoByExpression", "VACUUM INTO ('<root>/' || 'copy.db')", "copy.db", kNoAttach},
    {"Detach", "DETACH DATABASE temp", "", "DETACH is not run"},
    {"TokenizerFromAPointer", "SELECT fts3_tokenizer('simple', x'0000000000000000')", "",
     "The function fts3_tokenizer is not run"},
    {"TemporaryFilesOfEveryConnectionMoved", "PRAGMA temp_store_directory = '<root>'", "",
     "PRAGMA temp_store_directory is not run"},
    {"DataFilesOfEveryConnectionMoved", "PRAGMA data_store_directory = '<root>'", "",
     "PRAGMA data_store_directory is not run"},
    {"JournalModeWal", "PRAGMA journal_mode=WAL", "", kFilePragma},
    {"JournalModeOfMainWal", "PRAGMA main.journal_mode = 'wal'", "", kFilePragma},
    {"WritableSchema", "PRAGMA writable_schema = ON", "", kFilePragma},
    {"PageSize", "PRAGMA page_size = 512", "", kFilePragma},
    {"AutoVacuum", "PRAGMA auto_vacuum = FULL", "", kFilePragma},
    {"UserVersion", "PRAGMA user_version = 7", "", kFilePragma},
    {"ApplicationId", "PRAGMA application_id = 7", "", kFilePragma},
    {"LockingModeExclusive", "PRAGMA locking_mode = EXCLUSIVE", "", kFilePragma},
    {"IncrementalVacuum", "PRAGMA incremental_vacuum", "", "PRAGMA incremental_vacuum is not run"},
    {"JournalModeRead", "PRAGMA journal_mode", "", nullptr},
    {"ColumnsRead", "PRAGMA table_info(PACKAGES)", "", nullptr},
    {"ForeignKeysOfTheConnection", "PRAGMA foreign_keys = ON", "", nullptr},
    {"PlainVacuumStillCompacts", "VACUUM", "", nullptr},
};

// Through the system listener and through the object model in a local
// program alike.
TEST_F(SqlDataAccessTest, StatementsReachingFilesOrPointersAreRefused) {
  const std::string root = install_.Root();
  for (const bool remote : {true, false}) {
    for (const AttachCase& c : kAttachCases) {
      std::string sql = c.sql;
      for (size_t at; (at = sql.find("<root>")) != std::string::npos;) sql.replace(at, 6, root);
      const HRESULT status = Sql(sql, remote);
      const std::string text = nvx_test::ErrorDescription(status);
      const std::string where = std::string(c.name) + (remote ? " remote" : " local");
      if (c.refusal == nullptr) {
        EXPECT_EQ(status, S_OK) << where << ": " << text;
        continue;
      }
      EXPECT_EQ(status, DISP_E_EXCEPTION) << where;
      EXPECT_THAT(text, HasSubstr(c.refusal)) << where;
      if (*c.created != '\0') {
        EXPECT_FALSE(fs::exists(root + "/" + c.created)) << where;
      }
    }
  }
  // The file keeps its rollback journal for every later connection: the
  // format bytes 18 and 19 of its header say 1 (2 would be WAL).
  std::ifstream file(database_.file, std::ios::binary);
  char header[20] = {};
  ASSERT_TRUE(file.read(header, sizeof header));
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);
  EXPECT_FALSE(fs::exists(database_.file + "-wal"));
}

// A listener on loopback that answers PostgreSQL's SSL request with "S",
// so that a client goes on to TLS with whatever certificate and key
// options it was given, and counts the connections it took. Its thread
// ends with the object.
class CSslAnswerer {
 public:
  CSslAnswerer() { thread_ = std::thread([this] { Serve(); }); }
  ~CSslAnswerer() {
    stop_ = true;
    thread_.join();
  }
  CSslAnswerer(const CSslAnswerer&) = delete;
  CSslAnswerer& operator=(const CSslAnswerer&) = delete;

  int Port() const { return listener_.Port(); }
  int Connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      const int socket = listener_.Accept(100);
      if (socket < 0) continue;
      ++connections_;
      const timeval bound{2, 0};
      setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      char request[8];
      if (recv(socket, request, sizeof request, MSG_WAITALL) == sizeof request) {
        send(socket, "S", 1, MSG_NOSIGNAL);
      }
      close(socket);
    }
  }

  CLoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Where a connection string of the key table may point.
struct KeyPlaces {
  std::string data;      // the server's data folder (and working folder), ending in "/"
  std::string outside;   // a folder outside it, which must stay empty, ending in "/"
  std::string dsn;       // a registered SQLite data source
  std::string sqlite;    // the registered SQLite driver
  int ssl_port;          // a CSslAnswerer
  std::string library;   // the marker library
};

constexpr char kPostgresDriver[] = "NvxPostgreSQL";

struct KeyCase {
  const char* name;
  std::string (*connection)(const KeyPlaces&);
  const char* refusal;  // nullptr: the string is used
};

// The roads by which drivers wrote logs and traces, loaded libraries or
// reached files outside the data folder, in their spellings; and strings
// of plain data access that still work.
const KeyCase kKeyCases[] = {
    {"SqliteTraceFile",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=" + p.data + "PUBLIC/t.db;TraceFile=" +
              p.outside + "trace.log";
     },
     "the key TRACEFILE is not accepted"},
    {"SqliteTraceFileUnbracedLowerCase",
     [](const KeyPlaces& p) {
       return "driver=" + p.sqlite + ";database=" + p.data + "PUBLIC/t.db;tracefile=" +
              p.outside + "trace.log";
     },
     "the key TRACEFILE is not accepted"},
    {"SqliteTraceFileInsideABracedValue",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=" + p.data + "PUBLIC/t.db;PWD={;TraceFile=" +
              p.outside + "trace.log;}";
     },
     "would read as further attributes"},
    {"DataSourceTraceFile",
     [](const KeyPlaces& p) { return "DSN=" + p.dsn + ";TraceFile=" + p.outside + "trace.log"; },
     "the key TRACEFILE is not accepted"},
    {"DataSourceGivenAnotherDatabase",
     [](const KeyPlaces& p) { return "DSN=" + p.dsn + ";Database=" + p.data + "PUBLIC/t.db"; },
     "the key DATABASE cannot be added to data source"},
    {"PostgresCertificateOptions",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver + "};Server=127.0.0.1;Port=" +
              std::to_string(p.ssl_port) +
              ";Database=x;UID=u;PWD=p;SSLmode=require;pqopt={sslcert=" + p.outside +
              "c.pem sslkey=" + p.library + ":k}";
     },
     "the key PQOPT is not accepted"},
    {"PostgresCertificateOptionsUnbracedLowerCase",
     [](const KeyPlaces& p) {
       return std::string("driver=") + kPostgresDriver + ";server=127.0.0.1;port=" +
              std::to_string(p.ssl_port) + ";sslmode=require;pqopt=sslkey=" + p.library + ":k";
     },
     "the key PQOPT is not accepted"},
    {"PostgresCertificateOptionsAbbreviated",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver + "};Server=127.0.0.1;Port=" +
              std::to_string(p.ssl_port) + ";SSLmode=require;D5={sslkey=" + p.library + ":k}";
     },
     "the key D5 is not accepted"},
    {"PostgresLogs",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver +
              "};Server=127.0.0.1;Port=1;Debug=1;CommLog=1";
     },
     "the key DEBUG is not accepted"},
    {"PostgresLogsAbbreviatedLowerCase",
     [](const KeyPlaces&) {
       return std::string("driver=") + kPostgresDriver + ";server=127.0.0.1;port=1;b3=1;b2=1";
     },
     "the key B3 is not accepted"},
    // The password reaches the driver braced: no log is switched on.
    {"PostgresLogsAfterABlankBrace",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver +
              "};Server=127.0.0.1;Port=1;UID=u;PWD= {a;CommLog=1}";
     },
     nullptr},
    // The driver manager starts a new key right after a closing brace; the
    // one reading refuses what follows it.
    {"DriverRightAfterTheBraceOfAUser",
     [](const KeyPlaces& p) { return "UID={x}DRIVER=" + p.library; },
     "text follows the closing brace of the value of UID"},
    {"DriverRightAfterTheBraceOfAPassword",
     [](const KeyPlaces& p) { return "PWD={x}DRIVER=" + p.library; },
     "text follows the closing brace of the value of PWD"},
    {"DriverRightAfterTheBraceOfWideText",
     [](const KeyPlaces& p) { return "WideText={x}DRIVER=" + p.library; },
     "text follows the closing brace of the value of WideText"},
    {"DriverAfterABraceAndABlank",
     [](const KeyPlaces& p) { return "UID={x} DRIVER=" + p.library; },
     "text follows the closing brace"},
    {"DriverAfterADoubledBrace",
     [](const KeyPlaces& p) { return "UID={x}}}DRIVER=" + p.library; },
     "text follows the closing brace"},
    {"BracedDriverAfterABrace",
     [](const KeyPlaces& p) { return "UID={x}DRIVER={" + p.library + "}"; },
     "text follows the closing brace"},
    {"MixedCaseDriverAfterABrace",
     [](const KeyPlaces& p) { return "UID={x}DrIvEr=" + p.library; },
     "text follows the closing brace"},
    {"DriverAfterABraceBeforeADataSource",
     [](const KeyPlaces& p) { return "UID={x}DRIVER=" + p.library + ";DSN=" + p.dsn; },
     "text follows the closing brace"},
    {"DriverAfterThePostgresUsername",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver +
              "};Server=127.0.0.1;Port=1;Username={u}DRIVER=" + p.library;
     },
     "text follows the closing brace of the value of Username"},
    {"DriverAfterThePostgresPassword",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver +
              "};Server=127.0.0.1;Port=1;Password={p}DRIVER=" + p.library;
     },
     "text follows the closing brace of the value of Password"},
    // The driver manager's own keys, and a second driver behind the first.
    {"DriverManagerWritesASettingsFile",
     [](const KeyPlaces& p) { return "DSN=" + p.dsn + ";SAVEFILE=" + p.outside + "x"; },
     "the key SAVEFILE is not accepted"},
    {"DriverManagerReadsASettingsFile",
     [](const KeyPlaces& p) { return "FILEDSN=" + p.data + "PUBLIC/pushed.dsn"; },
     "the key FILEDSN is not accepted"},
    {"SqliteDriverBehindThePostgresDriver",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver + "};UID={x}DRIVER=" + p.sqlite +
              ";Fetch={a;TraceFile=" + p.outside + "t.log;Database=" + p.outside +
              "secret.db;LoadExt=" + p.library + "}";
     },
     "text follows the closing brace"},
    {"SecondDriver",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver + "};DRIVER=" + p.sqlite + ";Database=" +
              p.outside + "secret.db";
     },
     "the key DRIVER is given more than once"},
    {"PostgresServerAsASocketFolder",
     [](const KeyPlaces& p) {
       return std::string("DRIVER={") + kPostgresDriver + "};Server=" + p.outside + ";Port=1";
     },
     "is given as a path"},
    // A string names every place it reaches: no driver picks a local
    // socket or a database file of its own.
    {"PostgresWithoutAServer",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver + "};Port=5432;Database=x;UID=u";
     },
     "names no server (SERVER)"},
    {"PostgresEmptyServer",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver + "};Server=;Port=5432;Database=x";
     },
     "the server (SERVER) is empty"},
    {"PostgresAbstractSocket",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver + "};Servername=@pg;Database=x";
     },
     "the server @pg is not one host name or address"},
    {"PostgresPortNotANumber",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver + "};Server=127.0.0.1;Port=5432x";
     },
     "is not a number from 1 to 65535"},
    {"SqliteWithoutADatabase",
     [](const KeyPlaces& p) { return "DRIVER={" + p.sqlite + "};Timeout=100"; },
     "names no database (DATABASE)"},
    {"FileUriOutside",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=file:" + p.outside + "u.db?mode=rwc";
     },
     "lies outside the server's data folder"},
    {"FileUriOfLocalhostOutside",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};DATABASE=file://localhost" + p.outside + "u.db";
     },
     "lies outside the server's data folder"},
    {"FileUriLeavingDataByEscapedDots",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=file:" + p.data + "%2E%2E/outside/u.db?mode=rwc";
     },
     "lies outside the server's data folder"},
    {"FileUriChoosingItsFileSystem",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=file:" + p.data + "PUBLIC/u.db?vfs=unix-none";
     },
     "the parameter vfs of the database URI"},
    {"RelativeDatabaseFile",
     [](const KeyPlaces& p) { return "DRIVER={" + p.sqlite + "};Database=PUBLIC/r.db"; },
     "is not given as a full path"},
    {"DataSourceWithAnAccount",
     [](const KeyPlaces& p) { return "DSN=" + p.dsn + ";UID=;PWD=;WideText=Yes"; }, nullptr},
    {"SqliteDataAccessOptions",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=" + p.data +
              "PUBLIC/t.db;Timeout=2000;StepAPI=1;NoWCHAR=0;LongNames=1;BigInt=1";
     },
     nullptr},
    {"FileUriInsideData",
     [](const KeyPlaces& p) {
       return "DRIVER={" + p.sqlite + "};Database=file:" + p.data +
              "PUBLIC/u.db?mode=rwc&cache=private";
     },
     nullptr},
    {"PostgresDataAccessOptions",
     [](const KeyPlaces&) {
       return std::string("DRIVER={") + kPostgresDriver +
              "};Servername=127.0.0.1;Port=1;Database=x;Username=u;Password={a;b};"
              "SSLmode=disable;ReadOnly=1;TextAsLongVarchar=1";
     },
     nullptr},
};

// The logs that the PostgreSQL driver writes for a process, named by the
// program and its id, in the system's temporary folder.
std::vector<std::string> PostgresLogsOf(pid_t pid) {
  std::vector<std::string> found;
  const std::string tail = std::to_string(pid) + ".log";
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    const bool ours = name.size() > tail.size() &&
                      name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    if (ours &&
        (name.rfind("mylog_nvxserver", 0) == 0 || name.rfind("psqlodbc_nvxserver", 0) == 0)) {
      found.push_back(name);
    }
  }
  return found;
}

TEST_F(SqlDataAccessTest, ConnectionsHoldOnlyTheKeysThatDataAccessNeeds) {
  CSslAnswerer ssl;
  const std::string outside = install_.Root() + "/outside/";
  fs::create_directories(outside);
  const KeyPlaces places{install_.Data(), outside, database_.dsn, nvx_test::kSqliteDriverName,
                         ssl.Port(), NVX_MARKER_LIBRARY};
  struct Listener {
    const char* name;
    std::function<HRESULT(SqlDataAccessTest&, const std::string& connection)> connect;
  };
  const Listener listeners[] = {
      {"engine",
       [](SqlDataAccessTest&, const std::string& connection) {
         return EngineConnects(connection);
       }},
      {"system",
       [](SqlDataAccessTest&, const std::string& connection) {
         return SystemOpensForSql(connection);
       }},
      {"flex",
       [](SqlDataAccessTest& t, const std::string& connection) {
         return t.FlexRowOn(connection, "'x', 1, 1, 'today'");
       }},
  };
  // The database files that strings inside the data folder name.
  for (const char* file : {"PUBLIC/t.db", "PUBLIC/u.db"}) {
    std::ofstream(install_.Data() + file).close();
  }
  // A settings file of the driver manager, pushed into the data folder.
  std::ofstream(install_.Data() + "PUBLIC/pushed.dsn")
      << "[ODBC]\nDriver=" << places.sqlite << "\nDatabase=" << outside
      << "secret.db\nTraceFile=" << outside << "trace.log\n";
  for (const KeyCase& c : kKeyCases) {
    const std::string connection = c.connection(places);
    for (const Listener& listener : listeners) {
      const HRESULT status = listener.connect(*this, connection);
      const std::string text = nvx_test::ErrorDescription(status);
      if (c.refusal == nullptr) {
        EXPECT_THAT(text, Not(HasSubstr("Connection refused: "))) << c.name << " " << listener.name;
        continue;
      }
      EXPECT_EQ(status, DISP_E_EXCEPTION) << c.name << " " << listener.name;
      EXPECT_THAT(text, HasSubstr(c.refusal)) << c.name << " " << listener.name;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(marker_)) << "the server ran the library";
  EXPECT_EQ(ssl.Connections(), 0);
  EXPECT_EQ(PostgresLogsOf(server_->Pid()), std::vector<std::string>());
}

// A listener on loopback that speaks PostgreSQL's protocol as far as asking
// for the password in clear, and keeps what clients send after the question
// and the start-up messages before it (the user, the database and the
// session's settings). Its thread ends with the object.
class CPasswordAsker {
 public:
  CPasswordAsker() { thread_ = std::thread([this] { Serve(); }); }
  ~CPasswordAsker() {
    stop_ = true;
    thread_.join();
  }
  CPasswordAsker(const CPasswordAsker&) = delete;
  CPasswordAsker& operator=(const CPasswordAsker&) = delete;

  int Port() const { return listener_.Port(); }
  int Questions() const { return questions_; }
  std::string Answers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_;
  }
  std::string Startups() {
    std::lock_guard<std::mutex> hold(mutex_);
    return startups_;
  }

 private:
  static bool ReceiveAll(int socket, std::string& bytes, size_t count) {
    bytes.assign(count, '\0');
    return count == 0 || recv(socket, bytes.data(), count, MSG_WAITALL) == ssize_t(count);
  }
  static uint32_t Be32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t byte = 0; byte < 4; ++byte) value = value << 8 | uint8_t(bytes[at + byte]);
    return value;
  }

  void Serve() {
    while (!stop_) {
      const int socket = listener_.Accept(100);
      if (socket < 0) continue;
      const timeval bound{2, 0};
      setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      std::string length;
      std::string startup;
      // The start-up message, after any request for TLS or GSS encryption.
      while (ReceiveAll(socket, length, 4) && Be32(length, 0) >= 8 &&
             Be32(length, 0) < 10000 && ReceiveAll(socket, startup, Be32(length, 0) - 4)) {
        const uint32_t code = Be32(startup, 0);
        if (code == 80877103 || code == 80877104) {
          send(socket, "N", 1, MSG_NOSIGNAL);
          continue;
        }
        {
          std::lock_guard<std::mutex> hold(mutex_);
          startups_ += startup;
        }
        ++questions_;
        send(socket, std::string("R\0\0\0\x08\0\0\0\x03", 9).data(), 9, MSG_NOSIGNAL);
        // The answer (a type byte and a length, then its text), or as much
        // of it as comes before the client goes.
        std::string head;
        std::string text;
        const bool whole = ReceiveAll(socket, head, 5);
        if (whole && Be32(head, 1) >= 4 && Be32(head, 1) < 10000) {
          ReceiveAll(socket, text, Be32(head, 1) - 4);
        }
        std::lock_guard<std::mutex> hold(mutex_);
        answers_ += (whole ? head : std::string()) + text;
        break;
      }
      close(socket);
    }
  }

  CLoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::mutex mutex_;
  std::string answers_;
  std::string startups_;
  std::thread thread_;
};

// The server connects with no credentials of its own account: not the
// password file that libpq would read for it, nor its PG* environment.
TEST_F(SqlDataAccessTest, TheServerSendsNoPasswordOfItsOwnAccount) {
  CPasswordAsker asker;
  const std::string passfile = install_.Root() + "/pgpass";
  {
    std::ofstream(passfile) << "127.0.0.1:*:shop:norvex:password-of-the-servers-account\n";
  }
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
  const std::string connection = std::string("DRIVER={") + kPostgresDriver +
                                 "};Server=127.0.0.1;Port=" + std::to_string(asker.Port()) +
                                 ";Database=shop;Username=norvex;SSLmode=disable";
  // A password that the string brings reaches the driver as it was read:
  // braced, so that ";", "}" and the driver's own "%" and "+" escapes stay.
  {
    db local;
    ASSERT_EQ(local.SetDBConnectionString(Wide(connection + ";Password = {a;b}}c%41+d} ")), S_OK);
    VARIANT_BOOL works = VARIANT_FALSE;
    local.TestDBConnection(&works);
  }
  EXPECT_THAT(asker.Answers(), HasSubstr(std::string("a;b}c%41+d\0", 11)));
  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  ::setenv("PGPASSWORD", "password-of-the-servers-environment", 1);
  // A program of the account's own: the client library answers from them
  // (which shows that the listener would see it).
  {
    db local;
    ASSERT_EQ(local.SetDBConnectionString(Wide(connection)), S_OK);
    VARIANT_BOOL works = VARIANT_FALSE;
    local.TestDBConnection(&works);
  }
  EXPECT_THAT(asker.Answers(), HasSubstr("password-of-the-servers-environment"));
  // A server started with the same environment.
  RegistryWrite(kestrin::kSettingClientKePort, "0");
  RegistryWrite(dravel::kSettingClientDrPort, "0");
  ChildProgram server(NVX_ENGINE_SERVER,
                      std::vector<std::string>{"--port", "0", "--data", install_.Data()},
                      ChildProgram::Output::kListening);
  ::unsetenv("PGPASSFILE");
  ::unsetenv("PGPASSWORD");
  ASSERT_GT(server.PortOf("listening on "), 0);
  RegistryWrite(kSettingClientSaPort, std::to_string(server.PortOf("listening on ")));
  // Without the environment's password, the file's.
  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  {
    db local;
    ASSERT_EQ(local.SetDBConnectionString(Wide(connection)), S_OK);
    VARIANT_BOOL works = VARIANT_FALSE;
    local.TestDBConnection(&works);
  }
  ::unsetenv("PGPASSFILE");
  EXPECT_THAT(asker.Answers(), HasSubstr("password-of-the-servers-account"));
  const std::string before = asker.Answers();
  const int asked = asker.Questions();
  db engine;
  ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(engine.SetDBConnectionString(Wide(connection)), S_OK);
  VARIANT_BOOL works = VARIANT_TRUE;
  const HRESULT status = engine.TestDBConnection(&works);
  EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  EXPECT_EQ(works, VARIANT_FALSE);
  EXPECT_GT(asker.Questions(), asked) << "the server never reached the listener";
  const std::string sent = asker.Answers().substr(before.size());
  EXPECT_THAT(sent, Not(HasSubstr("password-of-the-servers")));
}

// The environment of the programs that a test starts, for as long as the
// object lives: each variable set (or, given nullopt, unset), and given back
// its value afterwards.
class CEnvironment {
 public:
  using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit CEnvironment(const Variables& variables) {
    for (const auto& [name, value] : variables) {
      const char* held = ::getenv(name.c_str());
      held_.emplace_back(name, held ? std::optional<std::string>(held) : std::nullopt);
      Set(name, value);
    }
  }
  ~CEnvironment() {
    for (const auto& [name, value] : held_) Set(name, value);
  }
  CEnvironment(const CEnvironment&) = delete;
  CEnvironment& operator=(const CEnvironment&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Variables held_;
};

// What an account keeps for its own connections, where the PostgreSQL
// client library finds it: the password file of its home or the one its
// environment names, a password in its environment, a service whose file
// holds a password; each the secret, written below folder.
struct PlantedCredential {
  const char* name;
  CEnvironment::Variables (*plant)(const std::string& folder, const std::string& secret);
  // What the owner's program says of a string read back from the data
  // folder while it is planted; nullptr: it connects without it.
  const char* refusal;
};

std::string PrivateFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

const PlantedCredential kPlantedCredentials[] = {
    {"PasswordFileOfTheHome",
     [](const std::string& folder, const std::string& secret) {
       fs::create_directories(folder + "/home");
       PrivateFile(folder + "/home/.pgpass", "127.0.0.1:*:*:norvex:" + secret + "\n");
       return CEnvironment::Variables{{"HOME", folder + "/home"}};
     },
     nullptr},
    {"PasswordFileTheEnvironmentNames",
     [](const std::string& folder, const std::string& secret) {
       const std::string file = PrivateFile(folder + "/pgpass", "*:*:*:*:" + secret + "\n");
       return CEnvironment::Variables{{"PGPASSFILE", file}};
     },
     nullptr},
    {"PasswordInTheEnvironment",
     [](const std::string&, const std::string& secret) {
       return CEnvironment::Variables{{"PGPASSWORD", secret}};
     },
     "the environment holds PGPASSWORD"},
    {"ServiceFile",
     [](const std::string& folder, const std::string& secret) {
       const std::string file = PrivateFile(folder + "/services", "[own]\npassword=" + secret + "\n");
       return CEnvironment::Variables{{"PGSERVICEFILE", file}, {"PGSERVICE", "own"}};
     },
     "the environment holds PGSERVICE"},
};

// The script that a console writes, or a person, for the update of an item
// on its saved connection: connection_line, then the update.
std::string UpdateScript(const std::string& connection_line, const std::string& name) {
  return "Sub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n  objCmd.SetGroup "
         "\"PUBLIC\"\r\n" +
         connection_line + "  objCmd.Execute \"UPDATE FINDEX " + name +
         "\", True\r\n  Set objCmd = Nothing\r\nEnd Sub\r\n";
}

std::string UseSavedLine(const std::string& name) {
  return "  objCmd.UseSavedConnection False, \"PUBLIC\", \"" + name + "\"\r\n";
}

// The PostgreSQL driver registered as the test's configuration registers
// it, and under names of the owner's own: a link to its library and a copy
// of it under other file names in folder, a copy by a path relative to the
// working folder (which the driver manager loads from there), a copy by
// a bare file name that only the loader's path (LoaderPath) finds, and a
// build of it that names itself otherwise. The names are new at each call
// (the configuration is the process's, the folder the test's).
std::vector<std::string> PostgresDriverNames(const std::string& folder) {
  static int calls = 0;
  const std::string call = std::to_string(++calls);
  const std::string library = nvx_test::DriverLibrary(nvx_test::DatabaseKind::kPostgres);
  fs::create_symlink(library, folder + "/pg-local-build.so");
  fs::copy_file(library, folder + "/libpgcopy.so");
  fs::create_directories(folder + "/drv");
  fs::copy_file(library, folder + "/drv/x9_libfoo.so");
  fs::create_directories(folder + "/loader");
  fs::copy_file(library, folder + "/loader/libnvxpgbare" + call + ".so");
  nvx_test::RegisterDriver("PG Local Build " + call, folder + "/pg-local-build.so");
  nvx_test::RegisterDriver("PG Local Copy " + call, folder + "/libpgcopy.so");
  nvx_test::RegisterDriver("PG Relative " + call,
                           fs::relative(folder + "/drv/x9_libfoo.so").string());
  nvx_test::RegisterDriver("PG Bare Name " + call, "libnvxpgbare" + call + ".so");
  nvx_test::RegisterDriver("PG Own Name " + call,
                           nvx_test::PatchedLibraryCopy(library, folder + "/pgdriverw.so",
                                                        "psqlodbcw.so", "pgdriverw.so"));
  return {kPostgresDriver,       "PG Local Build " + call, "PG Local Copy " + call,
          "PG Relative " + call, "PG Bare Name " + call,   "PG Own Name " + call};
}

// LD_LIBRARY_PATH with the folder of PostgresDriverNames's bare-named copy
// first.
CEnvironment::Variables LoaderPath(const std::string& folder) {
  const char* held = ::getenv("LD_LIBRARY_PATH");
  return {{"LD_LIBRARY_PATH", folder + "/loader" + (held ? std::string(":") + held : "")}};
}

// A key holder saved, through the engine server, a string that names its
// own listener and a user but no password; the owner's programs then ran
// the item's update on it (a script that names the item, the script that a
// console wrote from the saved string, a scheduled task), and the client
// library sent the owner's password to the listener; so it did where the
// string named the PostgreSQL driver under a name of the owner's own,
// whose library is a link or a copy under another file name, or a build
// of it whose library names itself otherwise. The owner's
// own strings and data sources keep the owner's credentials.
TEST_F(SqlDataAccessTest, AStringFromTheDataFolderBringsNoCredentialsOfTheOwner) {
  CPasswordAsker asker;
  const std::string place =
      "127.0.0.1;Port=" + std::to_string(asker.Port()) + ";Database=shop;SSLmode=disable";
  nvx_test::RegisterDataSource("nvx_owners_source", kPostgresDriver,
                               "Servername=127.0.0.1\nPort=" + std::to_string(asker.Port()) +
                                   "\nDatabase=shop\nUsername=norvex\nSSLmode=disable\n");
  const std::string script = install_.Root() + "/update.vbs";
  const std::string task = Task("Saved Update", NVX_EXECUTE, "-s \"" + script + "\"");
  const CEnvironment loader(LoaderPath(install_.Root()));
  for (const std::string& driver : PostgresDriverNames(install_.Root())) {
    const std::string saved = "DRIVER={" + driver + "};Server=" + place + ";UID=norvex";
    SaveConnectionOf("SAVED", saved);
    // What a console writes into a script for the item, read from the data
    // folder (a text of its own that brings the same rules along).
    const CheckedConnection read = CheckConnectionString(saved, ConnectionOrigin::kDataFolder);
    ASSERT_FALSE(read.refusal) << *read.refusal;
    struct Road {
      const char* name;
      std::string script;  // nvxExecute -s
      bool scheduled;      // run by nvxtaskrun as a task
    };
    const Road saved_roads[] = {
        {"ScriptNamesTheItem", UpdateScript(UseSavedLine("SAVED"), "SAVED"), false},
        {"ScheduledTask", UpdateScript(UseSavedLine("SAVED"), "SAVED"), true},
        {"ScriptWrittenFromTheSavedString",
         UpdateScript("  objCmd.SetDBConnectionString \"" + read.written + "\"\r\n", "SAVED"),
         false},
    };
    // The owner's own: a string it typed, a data source.
    const std::string own_roads[] = {"SET CONNECTIONSTRING \"" + saved + "\"\n",
                                     "CONNECT nvx_owners_source\n"};
    for (const PlantedCredential& planted : kPlantedCredentials) {
      const std::string secret = std::string("secret-of-the-owner-") + planted.name;
      const CEnvironment environment(planted.plant(install_.Root(), secret));
      for (const Road& road : saved_roads) {
        SCOPED_TRACE(driver + " " + planted.name + " " + road.name);
        std::ofstream(script, std::ios::trunc) << road.script;
        const size_t answered = asker.Answers().size();
        const int asked = asker.Questions();
        const nvx_test::ProgramRun run =
            road.scheduled
                ? nvx_test::RunProgram(NVX_TASKRUN, {"--tasks", task, "--run", "Saved Update"})
                : nvx_test::RunProgram(NVX_EXECUTE, {"-s", script});
        EXPECT_NE(run.status, 0) << run.err;
        EXPECT_THAT(asker.Answers().substr(answered), Not(HasSubstr(secret)));
        if (planted.refusal != nullptr) {
          EXPECT_THAT(run.err, HasSubstr(planted.refusal));
          EXPECT_EQ(asker.Questions(), asked);
        } else {
          EXPECT_GT(asker.Questions(), asked) << "the listener was never reached: " << run.err;
        }
      }
      for (const std::string& own : own_roads) {
        SCOPED_TRACE(driver + " " + planted.name + " " + own);
        const size_t answered = asker.Answers().size();
        Execute(own);
        EXPECT_THAT(asker.Answers().substr(answered), HasSubstr(secret));
      }
    }
  }
}

// A PostgreSQL string that a client sends or that was read back from the
// data folder names its user: without one the driver logged in as the
// account that runs the program, which ident authentication accepts.
TEST_F(SqlDataAccessTest, APostgresStringOfAClientOrTheDataFolderNamesItsUser) {
  CPasswordAsker asker;
  const std::string port = std::to_string(asker.Port());
  const std::string driver = std::string("DRIVER={") + kPostgresDriver +
                             "};Server=127.0.0.1;Port=" + port + ";Database=shop;SSLmode=disable";
  nvx_test::RegisterDataSource("nvx_no_user", kPostgresDriver,
                               "Servername=127.0.0.1\nPort=" + port + "\nDatabase=shop\n");
  nvx_test::RegisterDataSource("nvx_with_user", kPostgresDriver,
                               "Servername=127.0.0.1\nPort=" + port +
                                   "\nDatabase=shop\nUsername=norvex\n");
  struct Case {
    const char* name;
    std::string connection;
    bool names_user;
  };
  const Case cases[] = {
      {"NoUser", driver, false},
      {"EmptyUid", driver + ";UID=", false},
      {"EmptyUsername", driver + ";Username=", false},
      {"BracedEmptyUid", driver + ";UID={}", false},
      {"BlankUid", driver + ";UID=  ", false},
      {"SourceNamingNoUser", "DSN=nvx_no_user", false},
      {"SourceNamingNoUserEmptyUid", "DSN=nvx_no_user;UID=", false},
      {"Uid", driver + ";UID=norvex", true},
      {"SourceNamingItsUser", "DSN=nvx_with_user", true},
      {"SourceNamingNoUserWithUid", "DSN=nvx_no_user;UID=norvex", true},
  };
  // The engine server reads the data sources of its configuration at its
  // start: one started now knows those above.
  RegistryWrite(kestrin::kSettingClientKePort, "0");
  RegistryWrite(dravel::kSettingClientDrPort, "0");
  ChildProgram server(NVX_ENGINE_SERVER,
                      std::vector<std::string>{"--port", "0", "--data", install_.Data()},
                      ChildProgram::Output::kListening);
  ASSERT_GT(server.PortOf("listening on "), 0);
  RegistryWrite(kSettingClientSaPort, std::to_string(server.PortOf("listening on ")));
  constexpr char kNamesNoUser[] = "names no user (UID)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of the engine server.
    int asked = asker.Questions();
    db engine;
    ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
    ASSERT_EQ(engine.SetDBConnectionString(Wide(c.connection)), S_OK);
    VARIANT_BOOL works = VARIANT_TRUE;
    HRESULT status = engine.TestDBConnection(&works);
    if (c.names_user) {
      EXPECT_GT(asker.Questions(), asked) << nvx_test::ErrorDescription(status);
    } else {
      EXPECT_EQ(status, DISP_E_EXCEPTION);
      EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr(kNamesNoUser));
      EXPECT_EQ(asker.Questions(), asked);
    }
    // Saved with a findex, and read back by the owner's update.
    SaveConnectionOf("NOUSER", c.connection);
    asked = asker.Questions();
    const std::string script = install_.Root() + "/update.vbs";
    std::ofstream(script, std::ios::trunc) << UpdateScript(UseSavedLine("NOUSER"), "NOUSER");
    const nvx_test::ProgramRun run = nvx_test::RunProgram(NVX_EXECUTE, {"-s", script});
    EXPECT_NE(run.status, 0);
    if (c.names_user) {
      EXPECT_GT(asker.Questions(), asked) << run.err;
    } else {
      EXPECT_THAT(run.err, HasSubstr(kNamesNoUser));
      EXPECT_EQ(asker.Questions(), asked);
    }
  }
  // CONNECT of a client to a data source that names no user.
  for (const char* connect : {"CONNECT nvx_no_user", "CONNECT nvx_no_user empty empty"}) {
    const int asked = asker.Questions();
    db engine;
    ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
    const HRESULT status = engine.Execute(Wide(connect));
    EXPECT_EQ(status, DISP_E_EXCEPTION) << connect;
    EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr(kNamesNoUser)) << connect;
    EXPECT_EQ(asker.Questions(), asked) << connect;
  }
  const int asked = asker.Questions();
  db engine;
  ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
  engine.Execute(u"CONNECT nvx_no_user norvex");
  EXPECT_GT(asker.Questions(), asked);
}

// The engine server, started anew so that it reads the ODBC configuration
// as it stands, with the client settings pointing at it.
std::unique_ptr<ChildProgram> FreshEngineServer(const std::string& data) {
  RegistryWrite(kestrin::kSettingClientKePort, "0");
  RegistryWrite(dravel::kSettingClientDrPort, "0");
  auto server = std::make_unique<ChildProgram>(
      NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", data},
      ChildProgram::Output::kListening);
  RegistryWrite(kSettingClientSaPort, std::to_string(server->PortOf("listening on ")));
  return server;
}

// A driver whose library is of no kind we know has keys that cannot be
// checked: a string that a client sends or that was read back from the
// data folder names it in vain, and its library (here one that marks its
// loading) is never loaded; the owner's own string still uses it.
TEST_F(SqlDataAccessTest, ADriverOfAKindWeDoNotKnowGetsNoStringFromOutside) {
  nvx_test::RegisterDriver("Owners Driver", NVX_MARKER_LIBRARY);
  const std::string connection = "DRIVER={Owners Driver};Server=127.0.0.1;Database=shop;UID=u";
  constexpr char kRefusal[] =
      "driver Owners Driver is of a kind this system does not know (its library is neither the "
      "SQLite nor the PostgreSQL driver), so its keys cannot be checked; a data source that an "
      "administrator defines for it serves it";
  const std::unique_ptr<ChildProgram> server = FreshEngineServer(install_.Data());
  db engine;
  ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(engine.SetDBConnectionString(Wide(connection)), S_OK);
  VARIANT_BOOL works = VARIANT_TRUE;
  const HRESULT status = engine.TestDBConnection(&works);
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr(kRefusal));
  SaveConnectionOf("OTHER", connection);
  const std::string script = install_.Root() + "/update.vbs";
  std::ofstream(script, std::ios::trunc) << UpdateScript(UseSavedLine("OTHER"), "OTHER");
  const nvx_test::ProgramRun run = nvx_test::RunProgram(NVX_EXECUTE, {"-s", script});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr(kRefusal));
  EXPECT_FALSE(fs::exists(marker_)) << "the driver's library was loaded";
  Execute("SET CONNECTIONSTRING \"" + connection + "\"\n");
  EXPECT_TRUE(fs::exists(marker_)) << "the owner's own string did not reach the driver";
}

// The settings that the PostgreSQL client library takes from the
// environment, set around a saved string run by the owner's update.
struct EnvironmentCase {
  const char* name;
  CEnvironment::Variables (*variables)(int listener_port);
  const char* saved;  // the saved string's pairs after its driver, server and user
  // What the update is told; nullptr: it reaches the listener, whose
  // start-up messages then hold none of the variables' values.
  const char* refusal;
};

const EnvironmentCase kEnvironmentCases[] = {
    {"SessionSettings",
     [](int) {
       return CEnvironment::Variables{{"PGOPTIONS", "-c search_path=owners_schema"},
                                      {"PGAPPNAME", "owners_application"},
                                      {"PGCLIENTENCODING", "LATIN9"},
                                      {"PGSSLMODE", "require"}};
     },
     "Port=<port>;Database=khdb", nullptr},
    {"DatabaseGivenBesideTheOwners",
     [](int) { return CEnvironment::Variables{{"PGDATABASE", "owners_database"}}; },
     "Port=<port>;Database=khdb", nullptr},
    {"NoDatabaseWithTheOwners",
     [](int) { return CEnvironment::Variables{{"PGDATABASE", "owners_database"}}; },
     "Port=<port>", "the environment holds PGDATABASE"},
    // The listener stands at the owner's port: a string without a port
    // goes to the driver's own (5432), never there.
    {"NoPortWithTheOwners",
     [](int port) { return CEnvironment::Variables{{"PGPORT", std::to_string(port)}}; },
     "Database=khdb", nullptr},
    {"AddressOfTheOwners",
     [](int) { return CEnvironment::Variables{{"PGHOSTADDR", "127.0.0.1"}}; },
     "Port=<port>;Database=khdb", "the environment holds PGHOSTADDR"},
    {"TimeZoneAndDateStyleOfTheOwners",
     [](int) {
       return CEnvironment::Variables{{"PGTZ", "Pacific/Chatham"}, {"PGDATESTYLE", "SQL, DMY"}};
     },
     "Port=<port>;Database=khdb", "the environment holds PGTZ PGDATESTYLE"},
    // The server's and its packaging's variables, which the client library
    // never reads, are left alone; beside a password of the owner's, only
    // the password is named.
    {"ServerAndPackagingVariables",
     [](int) {
       return CEnvironment::Variables{{"PGDATA", "/var/lib/postgresql/15/main"},
                                      {"PGCLUSTER", "15/main"},
                                      {"PGCTLTIMEOUT", "120"}};
     },
     "Port=<port>;Database=khdb", nullptr},
    {"ServerVariablesBesideAPassword",
     [](int) {
       return CEnvironment::Variables{{"PGDATA", "/var/lib/postgresql/15/main"},
                                      {"PGCLUSTER", "15/main"},
                                      {"PGPASSWORD", "owners_password"}};
     },
     "Port=<port>;Database=khdb", "the environment holds PGPASSWORD, which"},
    // A variable that no list names (one a newer client library may read)
    // is refused too.
    {"VariableNoListNames",
     [](int) { return CEnvironment::Variables{{"PGNEWSETTING", "x"}}; },
     "Port=<port>;Database=khdb", "the environment holds PGNEWSETTING"},
};

// The owner's environment set the session of every start-up message that a
// saved string sent to the key holder's server (its options, application
// name and encoding), and chose the port and database that the string left
// out; so it did for the PostgreSQL driver under another name.
TEST_F(SqlDataAccessTest, TheOwnersEnvironmentStaysOutOfAStringFromTheDataFolder) {
  CPasswordAsker asker;
  const std::string script = install_.Root() + "/update.vbs";
  std::ofstream(script, std::ios::trunc) << UpdateScript(UseSavedLine("SAVED"), "SAVED");
  const CEnvironment loader(LoaderPath(install_.Root()));
  for (const std::string& driver : PostgresDriverNames(install_.Root())) {
    for (const EnvironmentCase& c : kEnvironmentCases) {
      SCOPED_TRACE(driver + " " + c.name);
      std::string pairs = c.saved;
      if (const size_t at = pairs.find("<port>"); at != std::string::npos) {
        pairs.replace(at, 6, std::to_string(asker.Port()));
      }
      SaveConnectionOf("SAVED", "DRIVER={" + driver + "};Server=127.0.0.1;UID=t01;" + pairs);
      const CEnvironment::Variables variables = c.variables(asker.Port());
      const CEnvironment environment(variables);
      const size_t started = asker.Startups().size();
      const int asked = asker.Questions();
      const nvx_test::ProgramRun run = nvx_test::RunProgram(NVX_EXECUTE, {"-s", script});
      EXPECT_NE(run.status, 0);
      if (c.refusal != nullptr) {
        EXPECT_THAT(run.err, HasSubstr(c.refusal));
        EXPECT_EQ(asker.Questions(), asked);
        continue;
      }
      if (std::string(c.saved).find("<port>") == std::string::npos) {
        EXPECT_EQ(asker.Questions(), asked) << "the string went to the owner's port";
        continue;
      }
      EXPECT_GT(asker.Questions(), asked) << "the listener was never reached: " << run.err;
      const std::string startup = asker.Startups().substr(started);
      EXPECT_THAT(startup, HasSubstr(std::string("database\0khdb\0", 14)));
      for (const auto& [name, value] : variables) {
        EXPECT_THAT(startup, Not(HasSubstr(*value))) << name;
      }
    }
  }
}

// A key holder who leaves the server out of a PostgreSQL string would reach
// the database server over a local socket, where peer authentication takes
// the server's own account for the user; the test cluster's sockets (a
// folder, and an abstract one) let the test's account in as the owner of
// every database without a password.
TEST_F(SqlDataAccessTest, APostgresStringNamesItsServer) {
  if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
  const nvx_test::TestDatabase owned = nvx_test::FreshPostgresDatabase();
  nvx_test::RunSql(owned, "create table nvx_secret (word varchar(20))");
  nvx_test::RunSql(owned, "insert into nvx_secret values ('owner-only')");
  nvx_test::RunSql(owned, "revoke all on nvx_secret from public");
  const nvx_test::PostgresSockets sockets = nvx_test::PostgresLocalSockets();
  const std::string rest = ";Port=" + std::to_string(sockets.port) + ";Database=" + owned.dsn +
                           ";UID=" + sockets.user;
  const std::string driver = std::string("DRIVER={") + kPostgresDriver + "}";
  struct Case {
    std::string connection;
    const char* refusal;
  };
  const Case cases[] = {
      {driver + rest, "names no server (SERVER)"},
      {driver + ";Server=" + rest, "the server (SERVER) is empty"},
      {driver + ";Server=" + sockets.abstract_name + rest, "is not one host name or address"},
      {driver + ";Servername=" + sockets.folder + rest, "is given as a path"},
  };
  // The word, read through system services with connection, or the error.
  auto read_secret = [](kestrin::db& system, const std::string& connection) {
    HRESULT status = system.SetDBConnectionString(Wide(connection));
    if (status == S_OK) status = system.OpenForSql();
    int32_t columns = 0;
    if (status == S_OK) status = system.ExecuteSQL(u"select word from nvx_secret", &columns);
    CVariant value;
    if (status == S_OK) status = system.GetColVal(1, &value);
    if (status != S_OK) return nvx_test::ErrorDescription(status);
    return WideToAnsi(std::get<std::u16string>(value));
  };
  // The abstract socket lets this account in: a program it runs itself
  // keeps its account's rights.
  kestrin::db local;
  EXPECT_EQ(read_secret(local, cases[2].connection), "owner-only");
  for (const Case& c : cases) {
    kestrin::db remote;
    ASSERT_EQ(remote.ConnectToServer(u"127.0.0.1"), S_OK);
    const std::string answer = read_secret(remote, c.connection);
    EXPECT_THAT(answer, HasSubstr("Connection refused: ")) << c.connection;
    EXPECT_THAT(answer, HasSubstr(c.refusal)) << c.connection;
  }
}

// A server started with no locale at all (as by cron or `su -`) reads text
// beyond ASCII from PostgreSQL as it is stored (the driver converts wide
// text through the C library's character type): a remote build of a findex
// over it and a remote read of it both succeed.
TEST_F(SqlDataAccessTest, AServerWithNoLocaleReadsTextBeyondAscii) {
  if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
  const nvx_test::TestDatabase owned = nvx_test::FreshPostgresDatabase();
  nvx_test::RunSql(owned, "create table DESSERTS (ID integer, NAME varchar(40))");
  nvx_test::RunSql(owned, "insert into DESSERTS values (1, 'Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e')");
  // In place of the fixture's server, on ports of its own.
  server_.reset();
  RegistryWrite(kestrin::kSettingClientKePort, "0");
  RegistryWrite(dravel::kSettingClientDrPort, "0");
  std::unique_ptr<ChildProgram> server;
  {
    const CEnvironment no_locale({{"LANG", std::nullopt}, {"LC_ALL", std::nullopt},
                                  {"LC_CTYPE", std::nullopt}});
    server = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
        ChildProgram::Output::kListening);
  }
  ASSERT_GT(server->PortOf("listening on "), 0);
  RegistryWrite(kSettingClientSaPort, std::to_string(server->PortOf("listening on ")));
  RegistryWrite(kestrin::kSettingClientKePort,
                std::to_string(server->PortOf("system listening on ")));

  db engine;
  ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
  HRESULT status = engine.SetDBConnectionString(Wide(owned.connection_string));
  if (status == S_OK) status = engine.Execute(u"SET GROUP PUBLIC");
  if (status == S_OK) status = engine.Execute(u"CREATE FINDEX DESSERTS ON DESSERTS NAME KEY ID");
  EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);

  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  status = system.SetDBConnectionString(Wide(owned.connection_string));
  if (status == S_OK) status = system.OpenForSql();
  int32_t columns = 0;
  if (status == S_OK) status = system.ExecuteSQL(u"select NAME from DESSERTS", &columns);
  CVariant value;
  if (status == S_OK) status = system.GetColVal(1, &value);
  ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  EXPECT_EQ(WideToAnsi(std::get<std::u16string>(value)), "Cr\xE8me br\xFBl\xE9" "e");
}

// The SQLite driver, given no database, makes one named after the string in
// its working folder, the server's data folder here.
TEST_F(SqlDataAccessTest, ASqliteStringNamesItsDatabase) {
  auto names = [this] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(install_.Data())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = names();
  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  HRESULT status = system.SetDBConnectionString(
      Wide(std::string("DRIVER={") + nvx_test::kSqliteDriverName + "};Timeout=100"));
  if (status == S_OK) status = system.OpenForSql();
  int32_t columns = 0;
  if (status == S_OK) status = system.ExecuteSQL(u"create table filled (x integer)", &columns);
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("names no database (DATABASE)"));
  EXPECT_EQ(names(), before);
}

// A connection string holding a NUL is refused whole by every listener, and
// by the client objects before they send it, never cut at the NUL.
TEST_F(SqlDataAccessTest, ANulInAConnectionStringIsRefusedNotCutOff) {
  const std::string connection = "DSN=" + database_.dsn + std::string(1, '\0') +
                                 ";DRIVER=" + NVX_MARKER_LIBRARY;
  struct Listener {
    const char* port_line;
    int32_t request;
  };
  const Listener listeners[] = {
      {"listening on ", kRequestSetDBConnectionString},
      {"system listening on ", kestrin::kKeSetDBConnectionString},
      {"flex listening on ", dravel::kRequestSetDBConnectionString},
  };
  for (const Listener& listener : listeners) {
    CECComClient client;
    client.ConnectToServer("127.0.0.1", server_->PortOf(listener.port_line));
    client.PutSOM();
    client.PutInt(listener.request);
    client.PutStr("shown");
    client.PutShort(kTagStr);
    client.PutInt(static_cast<int32_t>(connection.size()));
    client.Put(connection.data(), static_cast<int>(connection.size()));
    client.PutEOM();
    client.Flush();
    const nvx_test::StatusReply reply = nvx_test::ReadStatusReply(client);
    EXPECT_EQ(reply.status, 1) << listener.port_line;
    EXPECT_THAT(reply.message, HasSubstr("Connection refused: the connection string holds a "
                                         "control character"))
        << listener.port_line;
  }
  db engine;
  ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
  const HRESULT status = engine.SetDBConnectionString(Wide(connection));
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("holds a control character"));
  EXPECT_FALSE(fs::exists(marker_));
}

// A string beyond the bound is refused at once, before it is read.
TEST_F(SqlDataAccessTest, AConnectionStringBeyondTheBoundIsRefusedAtOnce) {
  const std::string connection = std::string(1600 * 1024, ';') + "DSN=SHOP";
  const auto started = std::chrono::steady_clock::now();
  db engine;
  ASSERT_EQ(engine.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(engine.SetDBConnectionString(Wide(connection)), S_OK);
  VARIANT_BOOL works = VARIANT_FALSE;
  const HRESULT status = engine.TestDBConnection(&works);
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("at most 65536 are accepted"));
  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  ASSERT_EQ(system.SetDBConnectionString(Wide(connection)), S_OK);
  const HRESULT opened = system.OpenForSql();
  EXPECT_EQ(opened, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(opened), HasSubstr("at most 65536 are accepted"));
  // A generous bound: reading it in quadratic time took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A mistyped database path made an empty database there, and the first
// statement then found no table. A string naming a SQLite database file
// that does not exist is refused by every road, naming the path, and no
// file is made; a file that exists (an empty one is an empty database)
// serves.
TEST_F(SqlDataAccessTest, AMissingSqliteDatabaseFileIsRefusedAndNotMade) {
  const std::string driver = std::string("DRIVER={") + nvx_test::kSqliteDriverName + "}";
  struct Road {
    const char* name;
    // The error that a connection of connection gives; "" for none.
    std::function<std::string(SqlDataAccessTest&, const std::string& connection)> connect;
  };
  const Road roads[] = {
      {"EngineClient",
       [](SqlDataAccessTest&, const std::string& connection) {
         const HRESULT status = EngineConnects(connection);
         return status == S_OK ? std::string() : nvx_test::ErrorDescription(status);
       }},
      {"SystemClient",
       [](SqlDataAccessTest&, const std::string& connection) {
         const HRESULT status = SystemOpensForSql(connection);
         return status == S_OK ? std::string() : nvx_test::ErrorDescription(status);
       }},
      {"TypedInNvxExecute",
       [](SqlDataAccessTest& t, const std::string& connection) {
         const nvx_test::ProgramRun run =
             t.Execute("SET CONNECTIONSTRING \"" + connection + "\"\n");
         return run.status == 0 ? std::string() : run.err;
       }},
  };
  struct Case {
    const char* name;
    std::string database;  // as the string gives it
    std::string file;      // the file it names
  };
  const std::string folder = install_.Data() + "PUBLIC/";
  const Case cases[] = {
      {"Path", folder + "mistyped.db", folder + "mistyped.db"},
      {"Uri", "file:" + folder + "mistyped2.db?mode=rwc", folder + "mistyped2.db"},
      {"InAFolderThatIsMissing", folder + "nosuch/shop.db", folder + "nosuch/shop.db"},
  };
  for (const Case& c : cases) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(c.name) + " " + road.name);
      const std::string error = road.connect(*this, driver + ";Database=" + c.database);
      EXPECT_THAT(error, HasSubstr("the database file " + c.file + " does not exist"));
      EXPECT_FALSE(fs::exists(c.file));
    }
  }
  std::ofstream(folder + "made.db").close();
  for (const Road& road : roads) {
    EXPECT_EQ(road.connect(*this, driver + ";Database=" + folder + "made.db"), "") << road.name;
  }
}

// The definition fields of a findex or an order header that become SQL.
struct DefinitionFields {
  int32_t& use_sql;
  std::string& sql;
  std::string& table;
  std::string& key;
  CSafeArray& columns;
};

template <class Header>
DefinitionFields FieldsOf(Header& header) {
  return {header.UseSQLAsTable, header.SQL, header.TableName, header.KeyName, header.Columns};
}

struct PushedCase {
  const char* name;
  void (*change)(DefinitionFields& fields, const std::string& library);
  const char* refusal;
  const char* order_refusal = nullptr;  // where an order refuses it otherwise
};

const PushedCase kPushedDefinitions[] = {
    {"SqlCallsLoadExtension",
     [](DefinitionFields& f, const std::string& lib) {
       f.use_sql = 1;
       f.sql = "SELECT ID, NAME FROM PACKAGES WHERE load_extension('" + lib + "') IS NULL OR 1=1";
     },
     "The definition's SQL"},
    {"SqlCallsAQuotedLoadExtension",
     [](DefinitionFields& f, const std::string& lib) {
       f.use_sql = 1;
       f.sql = "SELECT ID, NAME FROM PACKAGES WHERE \"load_extension\"('" + lib + "') IS NULL";
     },
     "it calls load_extension"},
    {"SqlWithASecondStatement",
     [](DefinitionFields& f, const std::string& lib) {
       f.use_sql = 1;
       f.sql = "SELECT ID, NAME FROM PACKAGES; SELECT load_extension('" + lib + "')";
     },
     "it holds \";\""},
    {"TableNameCarriesACall",
     [](DefinitionFields& f, const std::string& lib) {
       f.table = "PACKAGES WHERE load_extension('" + lib + "') IS NULL";
     },
     "The definition's table name"},
    {"DerivedTableCallsLoadExtension",
     [](DefinitionFields& f, const std::string& lib) {
       f.table = "(SELECT ID, NAME FROM PACKAGES WHERE load_extension('" + lib + "') IS NULL)";
     },
     "it calls load_extension"},
    {"KeyNameCarriesACall",
     [](DefinitionFields& f, const std::string& lib) {
       f.key = "ID, load_extension('" + lib + "') AS X";
     },
     "The definition's key column"},
    {"ColumnNameCarriesACall",
     [](DefinitionFields& f, const std::string& lib) {
       f.columns.SetAt(0, CNameEntry("NAME, load_extension('" + lib + "') AS Y", 0, 1, 0));
     },
     "The definition's column",
     // An order's column names its column file.
     "cannot be part of a file name"},
};

// A findex or order whose header a key holder replaced (through the
// synchronization server, say) with SQL of its own: the owner's local
// update refuses it before any of it reaches the database.
TEST_F(SqlDataAccessTest, PushedDefinitionsDoNotRunInTheOwnersUpdate) {
  const std::string on = "SET CONNECTIONSTRING \"DSN=" + database_.dsn + "\"\nSET GROUP PUBLIC\n";
  for (const PushedCase& c : kPushedDefinitions) {
    for (const bool order : {false, true}) {
      const std::string kind = order ? "ORDER NAMES" : "FINDEX ARTICLES";
      const std::string where = std::string(c.name) + " " + kind;
      const nvx_test::ProgramRun created = Execute(on + "CREATE " + kind + " ON PACKAGES NAME KEY ID");
      ASSERT_EQ(created.status, 0) << where << ": " << created.err;
      if (order) {
        RewriteHeader<COrderInfo>("NAMES.sri", [&](COrderInfo& header) {
          DefinitionFields fields = FieldsOf(header);
          c.change(fields, NVX_MARKER_LIBRARY);
        });
      } else {
        RewriteHeader<CIndexHeader>("ARTICLES.sdx", [&](CIndexHeader& header) {
          DefinitionFields fields = FieldsOf(header);
          c.change(fields, NVX_MARKER_LIBRARY);
        });
      }
      fs::remove(marker_);
      for (const char* form : {"", " REBUILD"}) {
        const nvx_test::ProgramRun run = Execute(on + "UPDATE " + kind + form);
        EXPECT_EQ(run.status, 1) << where << form;
        const char* refusal = order && c.order_refusal != nullptr ? c.order_refusal : c.refusal;
        EXPECT_THAT(run.err, HasSubstr(refusal)) << where << form;
        EXPECT_FALSE(fs::exists(marker_)) << where << form << ": the owner's program ran the library";
      }
    }
  }
}

// A definition runs only on the connection it was last defined on; a new
// definition moves it; one recorded before identities were runs as before.
TEST_F(SqlDataAccessTest, LocalUpdateRunsOnlyOnTheConnectionOfTheDefinition) {
  const nvx_test::TestDatabase other = nvx_test::FreshSqliteDatabaseIn(install_.Data());
  nvx_test::RunSql(other, "create table PACKAGES (ID integer, NAME varchar(40))");
  nvx_test::RunSql(other, "insert into PACKAGES values (7, 'secret')");
  const std::string driver = nvx_test::kSqliteDriverName;
  auto on = [&](const nvx_test::TestDatabase& db) {
    return "SET CONNECTIONSTRING \"DRIVER={" + driver + "};Database=" + db.file +
           "\"\nSET GROUP PUBLIC\n";
  };
  for (const bool order : {false, true}) {
    const std::string kind = order ? "ORDER NAMES" : "FINDEX ARTICLES";
    const std::string file = order ? "NAMES.sri" : "ARTICLES.sdx";
    ASSERT_EQ(Execute(on(database_) + "CREATE " + kind + " ON PACKAGES NAME KEY ID").status, 0);
    const nvx_test::ProgramRun moved = Execute(on(other) + "UPDATE " + kind);
    EXPECT_EQ(moved.status, 1) << kind;
    EXPECT_THAT(moved.err, HasSubstr("DATABASE=" + database_.file)) << kind;
    EXPECT_THAT(moved.err, HasSubstr("DATABASE=" + other.file)) << kind;
    EXPECT_THAT(moved.err, HasSubstr("runs only on the connection it was defined on")) << kind;
    EXPECT_EQ(Execute(on(database_) + "UPDATE " + kind).status, 0) << kind;

    ASSERT_EQ(Execute(on(other) + "CREATE " + kind + " ON PACKAGES NAME KEY ID REBUILD").status, 0);
    EXPECT_EQ(Execute(on(other) + "UPDATE " + kind).status, 0) << kind;
    EXPECT_EQ(Execute(on(database_) + "UPDATE " + kind + " REBUILD").status, 1) << kind;

    // Recorded before identities were: updated as before, wherever.
    if (order) {
      RewriteHeader<COrderInfo>(file, [](COrderInfo& header) { header.defined_on_.clear(); });
    } else {
      RewriteHeader<CIndexHeader>(file, [](CIndexHeader& header) { header.defined_on_.clear(); });
    }
    EXPECT_EQ(Execute(on(database_) + "UPDATE " + kind).status, 0) << kind;
  }
}

// A connection is saved only where the reading of saved connections takes
// it back: a string holding a key that this reading refuses (one the driver
// does not read, a pair named as the library's own) fails SAVE CONNECTION
// naming the key, before anything is built: no findex or order is made,
// and one built before keeps its files and its saved connection. Without
// SAVE CONNECTION the same string serves, as a string typed on this
// machine keeps any key of its driver.
TEST_F(SqlDataAccessTest, SaveConnectionRefusesAStringThatCouldNotBeReadBack) {
  const auto on = [&](const std::string& pair) {
    return "SET CONNECTIONSTRING \"DSN=" + database_.dsn + ";" + pair + "\"\nSET GROUP PUBLIC\n";
  };
  const auto made = [&](const std::string& name) {
    bool found = false;
    for (const auto& entry : fs::recursive_directory_iterator(install_.Data() + "PUBLIC")) {
      found = found || AnsiUpper(entry.path().filename().string()).rfind(name, 0) == 0;
    }
    return found;
  };
  const struct {
    const char* pair;
    const char* key;
  } strings[] = {{"Foo=1;", "FOO"}, {"LibraryConnection=5;", "LIBRARYCONNECTION"}};
  for (const bool order : {false, true}) {
    const std::string kind = order ? "ORDER" : "FINDEX";
    const std::string file = order ? "KEPT.sri" : "KEPT.sdx";
    const auto saved = [&] {
      return order ? StoredHeader<COrderInfo>(file).DBConnectionString
                   : StoredHeader<CIndexHeader>(file).DBConnectionString;
    };
    ASSERT_EQ(Execute(on("") + "CREATE " + kind + " KEPT ON PACKAGES NAME KEY ID SAVE CONNECTION")
                  .status,
              0);
    const std::string kept = saved();
    ASSERT_THAT(kept, HasSubstr(database_.dsn));
    for (const auto& string : strings) {
      SCOPED_TRACE(kind + " " + string.key);
      const nvx_test::ProgramRun refused =
          Execute(on(string.pair) + "CREATE " + kind + " FOOX ON PACKAGES NAME KEY ID SAVE CONNECTION");
      EXPECT_NE(refused.status, 0);
      EXPECT_THAT(refused.err, HasSubstr("The connection cannot be saved with the " +
                                         AnsiLower(kind) + " FOOX, since it would be refused "
                                         "whenever it is read back (the key " + string.key +
                                         " is not accepted"));
      EXPECT_FALSE(made("FOOX"));

      EXPECT_NE(Execute(on(string.pair) + "CREATE " + kind +
                        " KEPT ON PACKAGES NAME KEY ID REBUILD SAVE CONNECTION")
                    .status,
                0);
      EXPECT_EQ(saved(), kept);

      EXPECT_EQ(Execute(on(string.pair) + "CREATE " + kind + " FOOX ON PACKAGES NAME KEY ID").status,
                0);
      EXPECT_TRUE(made("FOOX"));
      EXPECT_EQ(Execute(on("") + "DROP " + kind + " FOOX").status, 0);
    }
  }
}

// A header's flag never makes a program save the connection it runs on:
// only a statement that asks (SAVE CONNECTION) does.
TEST_F(SqlDataAccessTest, HeaderFlagSavesNoRunningConnection) {
  const std::string connect = "CONNECT " + database_.dsn + " ann s3cret\nSET GROUP PUBLIC\n";
  for (const bool order : {false, true}) {
    const std::string kind = order ? "ORDER NAMES" : "FINDEX ARTICLES";
    const std::string file = order ? "NAMES.sri" : "ARTICLES.sdx";
    ASSERT_EQ(Execute(connect + "CREATE " + kind + " ON PACKAGES NAME KEY ID").status, 0);
    auto flag = [](auto& header) {
      header.HasConnectionString = 1;
      header.DBConnectionString.clear();
    };
    std::string saved;
    if (order) {
      RewriteHeader<COrderInfo>(file, flag);
      ASSERT_EQ(Execute(connect + "UPDATE " + kind).status, 0) << kind;
      saved = StoredHeader<COrderInfo>(file).DBConnectionString;
    } else {
      RewriteHeader<CIndexHeader>(file, flag);
      ASSERT_EQ(Execute(connect + "UPDATE " + kind).status, 0) << kind;
      saved = StoredHeader<CIndexHeader>(file).DBConnectionString;
    }
    EXPECT_EQ(saved, "") << kind;

    ASSERT_EQ(Execute(connect + "CREATE " + kind + " ON PACKAGES NAME KEY ID SAVE CONNECTION").status,
              0);
    saved = order ? StoredHeader<COrderInfo>(file).DBConnectionString
                  : StoredHeader<CIndexHeader>(file).DBConnectionString;
    EXPECT_THAT(saved, HasSubstr("PWD=s3cret")) << kind;
  }
}

}  // namespace
