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
};

// Why SQLite refused the last statement prepared on this thread (for
// example "The function load_extension is not run: SQL here is data access
// only"), and forgets it; nullopt when nothing was refused since the last
// call.
std::optional<std::string> TakeSqlRefusal();
