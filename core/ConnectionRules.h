// What a server lets its clients connect to, and what SQL may do there. A
// server process restricts its connections once at start
// (RestrictConnections); from then on every ODBC connection of the process
// (CVadudDatabase::Connect) is checked before the driver manager sees it:
//  - a data source must be one of the ODBC configuration's;
//  - a driver must be named as registered there (never a library path);
//  - no key that loads code or reads or writes configuration files
//    (SETUP, FILEDSN, SAVEFILE, and the SQLite driver's LOADEXT);
//  - a file database (DATABASE, DBQ: any value with a path separator, and
//    every value for a file-database driver such as SQLite) must lie,
//    once ".." and links are resolved, inside the server's data folder.
// A connection string is read twice: as the driver manager reads it
// (a value in braces runs to its closing brace) and as a driver that
// scans for ";key=" reads it (braces mean nothing); the keys and files of
// both readings are checked. A braced value holding ";" or "=" is refused
// unless every driver the string names reads braces (only PostgreSQL's is
// known to; the SQLite driver does not).
//
// SQL is data access only: RestrictConnections also has every SQLite
// connection that the process opens from then on (the SQLite ODBC driver
// shares the process's libsqlite3) refuse, at prepare time, the function
// load_extension (and fts3_tokenizer, which takes a pointer from the SQL),
// ATTACH of any file (VACUUM INTO attaches its target too) and setting
// temp_store_directory (a folder for every connection's temporary files);
// plain VACUUM, which attaches an unnamed temporary database, still works. A refused statement fails with SQLite's "not authorized" error;
// TakeSqlRefusal says why.
//
// Programs that never call RestrictConnections (local programs run by
// their own user) keep every right their account has. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Requires: called before the process's first connection. data_root: the
// server's data folder ("" refuses every file database). Throws
// std::runtime_error when the SQLite guard cannot be installed.
void RestrictConnections(const std::string& data_root);
bool ConnectionsRestricted();

// Why the connection string or data source name may not be used by a
// restricted process; nullopt when it may (always in a process that is not
// restricted).
std::optional<std::string> RefusedConnectionString(std::string_view text);
std::optional<std::string> RefusedDataSource(std::string_view name);

// Why SQLite refused the last statement prepared on this thread (for
// example "The server does not run load_extension: SQL here is data
// access only"), and forgets it; nullopt when nothing was refused since
// the last call.
std::optional<std::string> TakeSqlRefusal();
