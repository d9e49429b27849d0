// Fresh databases for tests that talk to real ODBC drivers.
//
// The first call of any function here points unixODBC at a private
// configuration folder of the test process (ODBCSYSINI for odbcinst.ini,
// ODBCINI for odbc.ini) and registers the SQLite and PostgreSQL drivers
// there; nothing under /etc is read or written. It must come before the
// process's first ODBC call of its own.
//
// FreshSqliteDatabase() makes a new, empty database file in a temporary
// folder. FreshPostgresDatabase() makes a new, empty database in a private
// PostgreSQL cluster that the test process starts on first use (initdb and
// pg_ctl from Debian's postgresql package, a free loopback port, password
// authentication over TCP and peer authentication on its local sockets
// (PostgresLocalSockets), an unprivileged user when the tests run as root)
// and that
// a watchdog process stops and deletes when the test process ends, however
// it ends. Each database comes with a registered data source name and a
// complete connection string. A PostgreSQL data source also names its user
// and password, so that SQLConnect with an empty user and password connects.
//
// Failures throw std::runtime_error with a text that says what to install or
// what went wrong. Tests use DatabaseTest below, which turns a PostgreSQL
// cluster that cannot start into a failure, or into a skip when the
// environment variable NVX_NO_POSTGRES is "1". Not thread-safe: call from
// the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace nvx_test {

enum class DatabaseKind { kSqlite, kPostgres };

// The name under which the test databases register the SQLite driver.
inline constexpr char kSqliteDriverName[] = "NvxSQLite3";

struct TestDatabase {
  DatabaseKind kind = DatabaseKind::kSqlite;
  std::string dsn;                // registered in the private odbc.ini
  std::string connection_string;  // complete, for SQLDriverConnect
  std::string user;               // for connecting by data source name
  std::string password;
  std::string file;  // SQLite: the database file; else empty
};

// Points unixODBC at the private configuration; idempotent.
void UseOwnOdbcConfiguration();
// Registers the driver library under name, and a data source dsn of a
// registered driver, in the private configuration ("[dsn]" then
// "Driver=driver", then the lines of settings, each "Key=Value\n").
void RegisterDriver(const std::string& name, const std::string& library,
                    const std::string& settings = "");
void RegisterDataSource(const std::string& dsn, const std::string& driver,
                        const std::string& settings = "");
// The library file of the SQLite or the PostgreSQL driver that the
// private configuration registers.
std::string DriverLibrary(DatabaseKind kind);

TestDatabase FreshSqliteDatabase();
// The same with the database file in folder (a server's data folder, where
// the engine server may open it).
TestDatabase FreshSqliteDatabaseIn(const std::string& folder);
TestDatabase FreshPostgresDatabase();
// A new login role of db's PostgreSQL cluster, named db.dsn + "_" + role,
// with a password of its own and no right beyond what PUBLIC has: db with
// the connection string, user and password of that role (its data source
// still names the cluster's own user).
TestDatabase PostgresRoleOf(const TestDatabase& db, const std::string& role);
TestDatabase FreshDatabase(DatabaseKind kind);

// Where the private PostgreSQL cluster also listens: its socket folder and
// an abstract socket ("@name"). There the operating-system account of the
// test process logs in as the cluster's user without a password (peer
// authentication), as a server's account may be its database's own role;
// over TCP a password is needed. Starts the cluster on first use.
struct PostgresSockets {
  std::string folder;
  std::string abstract_name;
  int port = 0;
  std::string user;  // the cluster's user, who owns every test database
};
PostgresSockets PostgresLocalSockets();

// NVX_NO_POSTGRES=1: PostgreSQL tests are skipped rather than failed.
bool PostgresDisabled();

// Runs one SQL text on its own connection, with no result wanted.
void RunSql(const TestDatabase& db, std::string_view sql);
// Runs "select count(*) from <table>" and returns the count.
long CountRows(const TestDatabase& db, std::string_view table);
// Runs a query and returns the first column of its rows as whole numbers,
// ascending (none when it has no row).
std::vector<int32_t> SortedInts(const TestDatabase& db, std::string_view sql);
// Whether a table of that name exists.
bool TableExists(const TestDatabase& db, std::string_view table);

std::string KindName(DatabaseKind kind);

// A test that runs once per database kind and gets a fresh database.
class DatabaseTest : public testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override;
  TestDatabase db_;
};

// INSTANTIATE_TEST_SUITE_P(..., testing::ValuesIn(kAllDatabaseKinds), DatabaseKindName)
inline constexpr DatabaseKind kAllDatabaseKinds[] = {DatabaseKind::kSqlite,
                                                     DatabaseKind::kPostgres};
std::string DatabaseKindName(const testing::TestParamInfo<DatabaseKind>& info);

}  // namespace nvx_test
