// What a server lets its clients connect to. A server process restricts
// its connections once at start (RestrictConnections); from then on every
// ODBC connection of the process (CVadudDatabase::Connect) is checked
// before the driver manager sees it:
//  - a data source must be one of the ODBC configuration's;
//  - a driver must be named as registered there (never a library path);
//  - no key that loads code or reads or writes configuration files
//    (SETUP, FILEDSN, SAVEFILE, and the SQLite driver's LOADEXT);
//  - a file database (DATABASE, DBQ: any value with a path separator, and
//    every value for a file-database driver such as SQLite) must lie,
//    once ".." and links are resolved, inside the server's data folder.
// Programs that never call RestrictConnections (local programs run by
// their own user) keep every right their account has. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Requires: called before the process's first connection. data_root: the
// server's data folder ("" refuses every file database).
void RestrictConnections(const std::string& data_root);
bool ConnectionsRestricted();

// Why the connection string or data source name may not be used by a
// restricted process; nullopt when it may (always in a process that is not
// restricted).
std::optional<std::string> RefusedConnectionString(std::string_view text);
std::optional<std::string> RefusedDataSource(std::string_view name);
