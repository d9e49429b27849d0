// A program of one's own that links the object model (Halmora) and uses
// SQLite itself, directly and through the driver manager, built by the
// install tests against the installed library.
//
// With its own file system ("version2", "gaps"), it makes a default SQLite
// file system of its own before the library connects: SQLite's own one as
// version 2 ("version2"), or with the optional methods xCurrentTimeInt64
// and xGetLastError left out ("gaps"). Then it reads a SQLite database
// through the library, where ATTACH is refused, and goes on with SQLite
// connections of its own, where WAL and ATTACH work and the time comes from
// its file system.
//
// Under connection pooling ("program-first", "library-first"), it and the
// library connect with one connection string one after the other, each
// disconnecting before the other connects, in the order the mode names:
// through the library (two connections, one after the other) ATTACH and
// PRAGMA writable_schema=1 are refused, on the program's own connection
// through the driver manager they run.
//
// Usage: own_sqlite version2|gaps|program-first|library-first
// CONNECTION_STRING FOLDER. Exit status 0 with "ok" on standard output;
// otherwise 1 and what failed on standard error.
#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <string>

#include "objectmodel/nvxConnection.h"
#include "tools/tests/support/OwnOdbcConnection.h"

namespace {

int Failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Runs sql on connection; "" when it succeeded, else SQLite's message.
std::string Run(sqlite3* connection, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string text = message != nullptr ? message : "failed";
  sqlite3_free(message);
  return sql + ": " + text;
}

// The first column of the first row of sql, as text.
std::string Value(sqlite3* connection, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return value;
}

std::u16string Widened(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Statements that reach other files and the schema table, which the
// library refuses and the program's own connections run.
std::string Attach(const std::string& folder, const std::string& file) {
  return "ATTACH '" + folder + "/" + file + "' AS other";
}
constexpr char kWritableSchema[] = "PRAGMA writable_schema=1";

// What the library ran of the statements above, each on a connection of
// its own made with connection_string (the second one the pool's), or why
// it did not connect; "" when it refused both. Its connections end before
// this returns.
std::string LibraryRan(const std::string& connection_string, const std::string& folder) {
  for (const std::string& sql : {Attach(folder, "library.db"), std::string(kWritableSchema)}) {
    try {
      auto connection = nvxConnection::Create();
      connection->SetConnectionString(Widened(connection_string));
      auto database = connection->ADOConnection();
      database->Execute(u"SELECT count(*) FROM PACKAGES");
      try {
        database->Execute(Widened(sql));
        return "the library's connection ran " + sql;
      } catch (const std::exception&) {
      }
    } catch (const std::exception& failure) {
      return std::string("through the library: ") + failure.what();
    }
  }
  return "";
}

// Runs the statements above (and DETACH) on a connection of the
// program's own made with connection_string through the driver manager;
// "" when all ran, else what failed. The connection ends before this
// returns.
std::string ProgramRefused(const std::string& connection_string, const std::string& folder) {
  OwnOdbcConnection own;
  std::string failure = own.Connect(connection_string);
  for (const std::string& sql : {Attach(folder, "program.db"), std::string("DETACH other"),
                                 std::string(kWritableSchema)}) {
    if (failure.empty()) failure = own.Run(sql);
  }
  return failure;
}

// The program and the library, in the order that library_first gives,
// under connection pooling.
int OneAfterTheOther(bool library_first, const std::string& connection_string,
                     const std::string& folder) {
  std::string failure;
  for (const bool library : {library_first, !library_first}) {
    if (failure.empty()) {
      failure = library ? LibraryRan(connection_string, folder)
                        : ProgramRefused(connection_string, folder);
    }
  }
  if (!failure.empty()) return Failed(failure);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return Failed(
        "usage: own_sqlite version2|gaps|program-first|library-first CONNECTION_STRING FOLDER");
  }
  const std::string mode = argv[1];
  const std::string folder = argv[3];
  if (sqlite3_initialize() != SQLITE_OK) return Failed("SQLite cannot be initialized");
  if (mode == "program-first" || mode == "library-first") {
    return OneAfterTheOther(mode == "library-first", argv[2], folder);
  }
  static sqlite3_vfs own = *sqlite3_vfs_find("unix");
  own.zName = "own";
  if (mode == "version2") {
    own.iVersion = 2;
  } else {
    own.xCurrentTimeInt64 = nullptr;
    own.xGetLastError = nullptr;
  }
  if (sqlite3_vfs_register(&own, 1) != SQLITE_OK) return Failed("the file system is not taken");

  try {
    auto connection = nvxConnection::Create();
    connection->SetConnectionString(Widened(argv[2]));
    auto database = connection->ADOConnection();
    database->Execute(u"SELECT count(*) FROM PACKAGES");
    bool attached = true;
    try {
      database->Execute(u"ATTACH '" + Widened(folder) + u"/library.db' AS other");
    } catch (const std::exception&) {
      attached = false;
    }
    if (attached) return Failed("the library's connection attached a database file");
  } catch (const std::exception& failure) {
    return Failed(std::string("through the library: ") + failure.what());
  }

  if (sqlite3_vfs_find(nullptr) != &own) {
    return Failed("the program's file system is no longer the default");
  }
  sqlite3* mine = nullptr;
  if (sqlite3_open((folder + "/own.db").c_str(), &mine) != SQLITE_OK) {
    return Failed("the program's own database does not open");
  }
  std::string failure;
  for (const std::string& sql :
       {std::string("CREATE TABLE t (x TEXT)"),
        std::string("INSERT INTO t VALUES (datetime('now'))"),
        "ATTACH '" + folder + "/attached.db' AS other", std::string("CREATE TABLE other.u (y)"),
        std::string("INSERT INTO other.u SELECT x FROM t")}) {
    if (failure.empty()) failure = Run(mine, sql);
  }
  const std::string journal = Value(mine, "PRAGMA main.journal_mode = WAL");
  const std::string copied = Value(mine, "SELECT count(*) FROM other.u WHERE y LIKE '2%'");
  sqlite3_close(mine);
  if (!failure.empty()) return Failed(failure);
  if (journal != "wal") return Failed("journal mode " + journal + " where WAL was asked");
  if (copied != "1") return Failed("the attached database holds " + copied + " rows of this time");
  std::printf("ok\n");
  return 0;
}
