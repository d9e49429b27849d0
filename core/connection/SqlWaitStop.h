// A wait of SQLite for a lock that another connection holds ends once the
// waiting thread's stop (platform/Interrupt.h) is raised: its client has
// gone, so the statement's answer has no reader.
//
// SQLite waits for a lock by calling the connection's busy handler
// between tries; the SQLite ODBC driver installs its own, which sleeps
// until the data source's busy time-out, and neither it nor SQLite's
// interrupt ends that sleep early. StopSqlWaitsWithTheirThreads puts a
// file system (VFS) in front of SQLite's own one (the "unix" file system
// that SQLite registers itself, found by its name) that hands every call
// on to it, except that a try for a lock (of the database file, or of a
// write-ahead log's shared memory) made by a thread whose stop is raised
// fails at once with SQLITE_INTERRUPT instead of being tried: the busy
// handler then sleeps once more (the driver's sleeps are 10 ms) and the
// statement ends as an interrupted one, its transaction rolled back. A
// thread without a stop, or one whose stop is down, locks as before. A
// method that SQLite's file system or one of its files leaves out (NULL)
// is left out of the wrapper too, and each version is the wrapped one's.
//
// Only a process that raises stops installs it (the servers, when they
// start listening: tools/RequestServer.h); the wrapper becomes the default
// file system only while SQLite's own one is the default, so a program
// that chose a file system of its own keeps it. Every connection opened
// with the default file system afterwards is covered, whoever opens it
// (our code or a driver that shares the process's libsqlite3).
// Thread-safe; a second call does nothing and answers as the first.
#pragma once

// Installs the wrapper; false (nothing installed, lock waits run out their
// busy time-out) when SQLite cannot be initialized, has no file system
// named "unix", or another file system is the default.
bool StopSqlWaitsWithTheirThreads();
