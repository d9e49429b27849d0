// SQL that a program of the system runs on SQLite is data access only.
// GuardSqlConnections has every SQLite connection that the process opens
// from then on (the SQLite ODBC driver shares the process's libsqlite3, so
// the driver's connections are guarded too) refuse, at prepare time:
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
// schema table or shadow tables, whatever writable_schema says). A wait
// for another connection's lock ends once the waiting thread's stop is
// raised (StopSqlWaitsWithTheirThreads, SqlWaitStop.h).
//
// The connect paths of the library (CVadudDatabase, COdbcSession) call
// GuardSqlConnections before their first connection, so that every
// program, and every program using the engines as libraries, is guarded
// without asking. A refused statement fails with SQLite's "not
// authorized" error; TakeSqlRefusal says why. Thread-safe.
#pragma once

#include <optional>
#include <string>

// Installs the guard, and the stop of lock waits, for every SQLite
// connection opened from now on; a second call does nothing. Throws std::runtime_error when SQLite does not
// take it.
void GuardSqlConnections();

// Why SQLite refused the last statement prepared on this thread (for
// example "The function load_extension is not run: SQL here is data access
// only"), and forgets it; nullopt when nothing was refused since the last
// call.
std::optional<std::string> TakeSqlRefusal();
