// SQL that a program of the system runs on SQLite is data access only.
// A guarded SQLite connection (below: the library's own, whether our code
// or the SQLite ODBC driver, which shares the process's libsqlite3, opens
// it) refuses, at prepare time:
//  - the functions load_extension (a library's code) and fts3_tokenizer
//    (a tokenizer taken from a pointer that the SQL gives);
//  - ATTACH of any file (VACUUM INTO attaches its target too) and DETACH;
//    plain VACUUM, which attaches an unnamed temporary database, still
//    works;
//  - every pragma that is not on the list of pragmas that only read, or
//    that set only the connection's own state: a pragma that changes the
//    database file for every later connection (journal_mode, page_size,
//    auto_vacuum, user_version, application_id, writable_schema,
//    locking_mode, encoding, schema_version) may be read, not set, and
//    temp_store_directory and data_store_directory (folders of the whole
//    process) are refused outright.
// Extension loading through the C interface is switched off on each
// connection, and the connection is made defensive (no writes to the
// schema table or shadow tables, whatever writable_schema says).
//
// The guard reaches only the library's own connections: those that SQLite
// opens on a thread while a CGuardedSqlConnect of that thread lives, which
// the connect paths of the library (CVadudDatabase::ConnectHandle,
// COdbcSession) hold around the driver manager's connect (the SQLite ODBC
// driver opens its connection there, on the calling thread, with the
// process's libsqlite3). A program of one's own that links the library
// keeps its own SQLite connections as they are (ATTACH, WAL, extensions
// as it allows them); in the system's programs SQLite is reached through
// those paths alone.
//
// Under connection pooling (unixODBC's Pooling=Yes) the driver manager
// keeps a disconnected connection open and hands it to the next connect
// with the same connection string, in any part of the process, and no
// SQLite connection opens then. The library therefore runs SQL only on a
// SQLite connection that it saw opened under its guard: one opened during
// the connect, or one opened so before and still open, which the pool
// handed back (CGuardedSqlConnect::Guarded). Its connection strings for
// the SQLite driver carry a pair of its own (LibraryConnectionString,
// core/connection/ConnectionRules.h), so the pool never hands a program's
// connection to the library nor the library's to the program.
//
// GuardSqlConnections installs the guard in the process (the connect
// paths call it before their first connection). A refused statement fails
// with SQLite's "not authorized" error; TakeSqlRefusal says why.
// Thread-safe.
#pragma once

#include <optional>
#include <string>

// Installs the guard for the connections opened under a CGuardedSqlConnect
// from now on; a second call does nothing. Throws std::runtime_error when
// SQLite does not take it.
void GuardSqlConnections();

// While it lives, the SQLite connections that the calling thread opens are
// the library's own, and guarded (once GuardSqlConnections has run). Made
// and ended on one thread, around the driver manager's connect; may nest.
class CGuardedSqlConnect {
 public:
  CGuardedSqlConnect();
  ~CGuardedSqlConnect();
  CGuardedSqlConnect(const CGuardedSqlConnect&) = delete;
  CGuardedSqlConnect& operator=(const CGuardedSqlConnect&) = delete;

  // Whether the SQLite connection that a connect made under this guard
  // has just brought is guarded: a SQLite connection opened on this thread
  // since the guard began (it is remembered, for as long as it stays open,
  // as the one of driver_connection), or else driver_connection is the
  // driver's handle of a connection so remembered (the pool handed back a
  // connection of the library's own). driver_connection: the driver's own
  // handle of the connection (ODBC's SQL_DRIVER_HDBC), which stays one
  // for a pooled connection's life. Asked once, right after the connect,
  // on the thread that connected; false also before GuardSqlConnections.
  bool Guarded(const void* driver_connection);
};

// Why SQLite refused the last statement prepared on this thread (for
// example "The function load_extension is not run: SQL here is data access
// only"), and forgets it; nullopt when nothing was refused since the last
// call.
std::optional<std::string> TakeSqlRefusal();
