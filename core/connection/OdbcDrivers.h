// The drivers and data sources of the ODBC configuration as the driver
// manager reads them, and what a driver's library is.
//
// The kind of a driver comes from what its library is, never from its
// name: the library is found where the driver manager will load it and
// read there without loading it (platform/SharedLibrary.h). The driver
// manager loads a library entry as libltdl does:
//  - a full path as given;
//  - a relative path holding a "/" from the working folder of the process;
//  - a bare file name from the driver manager's own folder of drivers
//    ("odbc" beside its libraries), then each folder of LTDL_LIBRARY_PATH,
//    then along the dynamic loader's search path (LD_LIBRARY_PATH, the
//    loader's cache, /lib and /usr/lib).
// The first file found that is a library of this process's kind is the
// driver's library. What it needs decides its kind:
//  - a library that needs the PostgreSQL client library (libpq.so.N) is
//    the PostgreSQL driver, whatever it or its file is called: the client
//    library reads the account's password and service files and its
//    environment, which only the PostgreSQL rules keep out;
//  - a library that needs the SQLite library (libsqlite3.so.N) and names
//    itself libsqlite3odbc* is the SQLite driver; one that needs the SQLite
//    library under another name may be a driver of another database that
//    keeps something of its own in SQLite, to which the SQLite rules (a
//    database file, no server) would leave its own ways to the account's
//    credentials, so it is of a kind we do not know;
//  - any other library is of a kind we do not know, and so is one that is
//    found nowhere or cannot be read (DriverLibrary::fault tells why).
//
// Nothing here fails: an entry that the configuration lacks reads as "".
// Thread-safe (the driver manager's profile calls are).
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "platform/SharedLibrary.h"

// An entry of a section of the ODBC configuration as the driver manager
// reads it: file "odbcinst.ini" for a driver's entries, "odbc.ini" for a
// data source's (the user's and the system's files); "" when there is
// none. Names match in any case.
std::string OdbcEntry(const std::string& section, const char* entry, const char* file);

// What a driver's library is, as far as the keys of its connections go.
enum class DriverKind { kSqlite, kPostgres, kOther };

// The library of a driver and what it is.
struct DriverLibrary {
  // The library as the configuration names it: a registered driver's
  // Driver64 entry where a 64-bit driver manager has one, else its Driver
  // entry; for a name that is no registered driver but holds a "/" (a data
  // source may name its driver's library by its path), the name itself.
  // "" for neither.
  std::string entry;
  // The file that the driver manager loads for entry (resolved as above);
  // "" when none is found.
  std::string file;
  // How file was read: kNone when it was read as a shared library of this
  // process's kind; for no file found, kCannotOpen with ENOENT.
  LibraryFault fault = LibraryFault::kCannotOpen;
  int open_error = ENOENT;  // errno, for kCannotOpen
  DriverKind kind = DriverKind::kOther;
};

// The library of the driver that name registers (or names, as above).
DriverLibrary LibraryOfDriver(const std::string& name);

// Whether name is registered as a driver (it has a library entry).
bool DriverRegistered(const std::string& name);

// The driver of a data source (a registered driver's name or a library
// path, as its Driver entry gives it); nullopt when there is no such
// source.
std::optional<std::string> DataSourceDriver(const std::string& source);
