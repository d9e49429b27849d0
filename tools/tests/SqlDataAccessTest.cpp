// SQL that the engine server runs is data access only: through whichever
// port and form a key holder sends it (system services' plain SQL, findex
// and order sources, flex-data SQL parts, a library that the
// synchronization server stored), the SQLite connections of nvxserver load
// no extension and attach no file. The servers run as real programs on
// loopback; a library built with the tests shows whether it was loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder/db.h"
#include "core/ECComClient.h"
#include "core/GlobalDefs.h"
#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/TestDatabases.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "system/db.h"

namespace {

using nvx_test::ChildProgram;
using testing::HasSubstr;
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

constexpr char kNoExtension[] = "The server does not run load_extension";
constexpr char kNoAttach[] = "The server does not attach database files";

class SqlDataAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    fs::create_directories(install_.Data() + "PUBLIC/Repositories");
    fs::create_directories(install_.Data() + "PUBLIC/Definitions");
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
    server_ = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
        ChildProgram::Output::kListening);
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
  // inserted when the part closes.
  HRESULT FlexRow(const std::string& sql_part) {
    dravel::db flex;
    HRESULT status = flex.ConnectToServer(u"127.0.0.1");
    if (status == S_OK) status = flex.SetDBConnectionString(Wide(database_.connection_string));
    if (status == S_OK) status = flex.CreateIndex(u"NEWS");
    if (status == S_OK) status = flex.InsertIntoIndex(Wide(sql_part), u"words");
    if (status == S_OK) status = flex.CloseIndex();
    return status;
  }

  // The library, replicated by the synchronization server into the data
  // folder as a findex file; the path it has there.
  std::string StoredBySyncServer(const std::string& library) {
    const std::string local = install_.Root() + "/builder/";
    fs::create_directories(local + "PUBLIC/Indexes");
    fs::copy_file(library, local + "PUBLIC/Indexes/LIB.FST", fs::copy_options::overwrite_existing);
    ChildProgram sync(NVX_SYNC_SERVER,
                      std::vector<std::string>{"--port", "0", "--data", install_.Data()},
                      ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
    RegistryWrite(kSettingSyncEnabled, "1");
    RegistryWrite(kSettingSyncServer, "127.0.0.1");
    RegistryWrite(kSettingSyncPort, std::to_string(sync.Port()));
    CGlobalDefs builder;
    builder.SetDataPath(local.c_str());
    CECComClient copy;
    EXPECT_EQ(copy.SynchronizeCopyFile(builder, (local + "PUBLIC/Indexes/LIB.FST").c_str()), 0);
    const std::string stored = install_.Data() + "PUBLIC/Indexes/LIB.FST";
    EXPECT_TRUE(fs::exists(stored));
    return stored;
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase database_;
  std::string marker_;
  std::unique_ptr<ChildProgram> server_;
};

struct CarrierCase {
  const char* name;
  std::function<HRESULT(SqlDataAccessTest&, const std::string& library)> run;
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
     }},
    {"FindexDerivedTableSourceHex",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Statement(
           "CREATE FINDEX E ON \"(SELECT ID, NAME FROM PACKAGES WHERE load_extension(CAST(" +
           HexLiteral(lib) + " AS TEXT)) IS NULL)\" NAME KEY ID");
     }},
    {"OrderDerivedTableSourceHex",
     [](SqlDataAccessTest& t, const std::string& lib) {
       return t.Statement(
           "CREATE ORDER O ON \"(SELECT ID, NAME FROM PACKAGES WHERE load_extension(CAST(" +
           HexLiteral(lib) + " AS TEXT)) IS NULL)\" NAME KEY ID");
     }},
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
    EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr(kNoExtension)) << c.name;
    EXPECT_FALSE(fs::exists(marker_)) << c.name << ": the server ran the library";
  }
  // A program that its user runs keeps the rights of the user's account.
  Sql(std::string("SELECT load_extension('") + NVX_MARKER_LIBRARY + "')", false);
  EXPECT_TRUE(fs::exists(marker_)) << "the library does not show that it was loaded";
}

struct AttachCase {
  const char* name;
  const char* sql;          // "<root>" stands for the test's folder, outside the data folder
  const char* created;      // the file the statement would make; "" for none
  const char* refusal;      // nullptr: the statement runs
};

const AttachCase kAttachCases[] = {
    {"Attach", "ATTACH '<root>/attached.db' AS other", "attached.db", kNoAttach},
    {"AttachByExpression", "ATTACH '<root>/' || 'attached.db' AS other", "attached.db", kNoAttach},
    {"VacuumInto", "VACUUM INTO '<root>/copy.db'", "copy.db", kNoAttach},
    {"VacuumIntoByExpression", "VACUUM INTO ('<root>/' || 'copy.db')", "copy.db", kNoAttach},
    {"TokenizerFromAPointer", "SELECT fts3_tokenizer('simple', x'0000000000000000')", "",
     "The server does not run fts3_tokenizer"},
    {"TemporaryFilesOfEveryConnectionMoved", "PRAGMA temp_store_directory = '<root>'", "",
     "The server does not move its temporary files"},
    {"PlainVacuumStillCompacts", "VACUUM", "", nullptr},
};

TEST_F(SqlDataAccessTest, StatementsReachingFilesOrPointersAreRefused) {
  const std::string root = install_.Root();
  for (const AttachCase& c : kAttachCases) {
    std::string sql = c.sql;
    for (size_t at; (at = sql.find("<root>")) != std::string::npos;) sql.replace(at, 6, root);
    const HRESULT status = Sql(sql);
    const std::string text = nvx_test::ErrorDescription(status);
    if (c.refusal == nullptr) {
      EXPECT_EQ(status, S_OK) << c.name << ": " << text;
      continue;
    }
    EXPECT_EQ(status, DISP_E_EXCEPTION) << c.name;
    EXPECT_THAT(text, HasSubstr(c.refusal)) << c.name;
    if (*c.created != '\0') {
      EXPECT_FALSE(fs::exists(root + "/" + c.created)) << c.name;
    }
  }
  // Locally the user's own rights hold.
  EXPECT_EQ(Sql("VACUUM INTO '" + root + "/copy.db'", false), S_OK);
  EXPECT_TRUE(fs::exists(root + "/copy.db"));
}

}  // namespace
