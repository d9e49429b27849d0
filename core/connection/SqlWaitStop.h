// A wait of SQLite for a lock that another connection holds ends once the
// waiting thread's stop (platform/Interrupt.h) is raised: its client has
// gone, so the statement's answer has no reader.
//
// SQLite waits for a lock by calling the connection's busy handler
// between tries; the SQLite ODBC driver installs its own, which sleeps
// until the data source's busy time-out, and neither it nor SQLite's
// interrupt ends that sleep early. StopSqlWaitsWithTheirThreads makes the
// process's default SQLite file system (VFS) one that hands every call to
// the one it replaces, except that a try for a lock (of the database file,
// or of a write-ahead log's shared memory) made by a thread whose stop is
// raised fails at once with SQLITE_INTERRUPT instead of being tried: the
// busy handler then sleeps once more (the driver's sleeps are 10 ms) and
// the statement ends as an interrupted one, its transaction rolled back.
// A thread without a stop, or one whose stop is down, locks as before.
//
// Every connection opened with the default file system afterwards is
// covered, whoever opens it (our code or a driver that shares the
// process's libsqlite3). Thread-safe; a second call does nothing.
#pragma once

// Installs the file system; throws std::runtime_error when SQLite does not
// take it.
void StopSqlWaitsWithTheirThreads();
