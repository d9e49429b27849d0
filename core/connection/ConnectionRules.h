// What a server lets its clients connect to, and what SQL may do there. A
// server process restricts its connections once at start
// (RestrictConnections); from then on every ODBC connection of the process
// (CVadudDatabase::Connect) is checked before the driver manager sees it.
//
// A connection string holds only the keys that data access needs, by a
// list per kind of registered driver. What the driver's library is decides
// its kind (the library the driver manager loads for it, found where it
// finds it: the file behind any links, read without loading it;
// core/connection/OdbcDrivers.h): a library that needs the PostgreSQL
// client library is the PostgreSQL driver, whatever it is called; the
// SQLite driver's library names itself libsqlite3odbc* and needs the
// SQLite library; any other library, or one that cannot be read, is of a
// kind we do not know, whatever its file is called:
//  - every driver: DSN and DRIVER, UID and PWD, and our own WideText;
//  - the SQLite driver: the database file, and Timeout, StepAPI, NoTXN,
//    NoWCHAR, NoCreat, LongNames, ShortNames, FKSupport, BigInt, JDConv;
//  - the PostgreSQL driver: Server (Servername), Port, Database, Username,
//    Password, SSLmode, and its plain options of reading and typing data
//    (ReadOnly, Fetch, TextAsLongVarchar, timeouts of keep-alives, ...);
//  - a driver of a kind we do not know: none beyond those, and it is
//    reached only through a data source (its keys cannot be checked).
// Every other key (driver logs and traces, option pass-throughs such as
// pqopt, setup and extension keys, abbreviations, keys the lists do not
// know) is refused with a message that names it. Further:
//  - a data source must be one of the ODBC configuration's, and it is used
//    as the configuration defines it: the string adds only a user, a
//    password and WideText to it (a string naming neither a data source
//    nor a driver is the driver manager's default data source);
//  - a driver must be named as registered there (never a library path),
//    and be of a kind we know: a data source that an administrator
//    defines serves a driver of any other kind, but for a string read
//    back from the data folder, refused through a data source whose
//    driver's library cannot be read (its kind decides the rules that
//    keep the account out), with a message naming the path and why it
//    cannot be read (it does not exist, this account may not read it, it
//    is no library);
//  - a string names every place it reaches: one naming a driver (not a
//    data source) names the PostgreSQL driver's server (SERVER or
//    SERVERNAME) and the SQLite driver's database, so that no driver
//    picks a local socket or a file of its own; a PostgreSQL server is
//    one host name or address (never empty, a socket folder, an abstract
//    "@" socket or a list of hosts) and its port a number from 1 to
//    65535;
//  - a file database (the SQLite driver's database) is a full path, or a
//    "file:" URI read as the full path it names with no parameters but
//    mode (ro, rw, rwc) and cache; it must lie, once ".." and links are
//    resolved, inside the server's data folder.
//
// Every connection string of every program (a client's, one read back
// from the data folder, one that a person of this machine typed or a
// script holds) is read once, by one reader, and the driver manager
// receives only the string that CheckConnectionString writes afresh from
// the pairs it read and checked; no byte of the original reaches it
// otherwise. The reading: pairs separated by ";" (empty pieces count for
// nothing), blanks around keys and values dropped, a key a name of
// letters, digits and "_", a value whose first non-blank is "{" running to
// its closing brace ("}}" standing for "}") with nothing but blanks after
// it before the next ";". A string longer than kMaxConnectionStringBytes,
// one holding a control character other than a tab, a key given twice
// (also under two of its names: UID and USERNAME, PWD and PASSWORD,
// SERVER and SERVERNAME, DATABASE and DBQ, which drivers read as one),
// both a data source and a driver, an empty data source or driver name,
// and the driver manager's own keys
// FILEDSN and SAVEFILE are refused in every program. The written string is
// "key=value;" for each pair, read alike by the driver manager and the
// drivers: values plain, but for a password to the PostgreSQL driver,
// which is braced; a value that cannot be written so (";", a brace at its
// start or blanks at its ends) is refused. Every string that reaches the
// PostgreSQL driver is written with ConnSettings={...}: the statements
// that the driver runs when it connects (the string's own ConnSettings or
// A6, which only a string that a person of this machine typed may hold,
// else its data source's), followed by one that sets the client encoding
// to UTF8, so that the driver reads text as UTF-8 whatever the locale of
// the program and of its environment. Read again, the pair gives back only
// what the string itself said.
//
// No login is tried with a user name or a password other than the one
// given, in every program and whatever the origin: a user name (UID,
// USERNAME) or a password (PWD, PASSWORD, a driver's key ending in one of
// them) holding a control character is refused; so are, for the PostgreSQL
// driver, the user and password options of its pass-through key (Pqopt,
// read as the PostgreSQL client library reads its keyword=value options,
// which the driver hands it over the string's own; options it cannot read
// so, the URI form included, are refused), and what a data source of that
// driver gives in the ODBC configuration where the string gives none (its
// Username, its Password, the user and password of its pqopt, read as the
// driver reads them). A user name for the PostgreSQL driver is at most 63
// bytes as the server receives it (UTF-8): a server keeps no more of it
// and would log in as the role named by the first 63. A refusal names the
// key (and the data source), never a character of the value.
//
// SQL is data access only on every connection that the library opens
// (core/connection/SqlGuard.h); RestrictConnections installs that guard
// too, and has a database file
// that a connection of the process creates all the same (one removed
// between MissingDatabaseFile and the connection) get the installation's
// mode (0660), whatever the umask.
//
// A server process also connects with no credentials of its own account:
// RestrictConnections points the PostgreSQL client library's password,
// service and certificate files at nothing and drops the rest of its
// environment (PGPASSWORD, PGUSER, PGHOST, ...) and the Kerberos ticket
// cache, so that only the client's string or a data source of the
// server's configuration brings credentials.
//
// Programs that never call RestrictConnections (local programs run by
// their own user) keep their account's rights for a string that a person
// of this machine typed (any key of the driver, any driver) and for a data
// source (CONNECT); a string read back from the data folder follows the
// lists as for a restricted process.
//
// A string read back from the data folder brings no credentials of the
// account that runs the program, in every program, as a server's strings
// bring none: to the PostgreSQL driver it is written with the driver's
// pass-through of client-library options, set by this system alone to
// point the password file, the client certificate and key, the root
// certificate and the revocation lists at a path that names no file, to
// negotiate no encryption with the account's Kerberos tickets, and to fix
// every other setting that the client library would take from the
// account's environment (PGOPTIONS, PGAPPNAME, PGCLIENTENCODING, ...; a
// port that neither the string nor its data source gives is 5432), for
// that one connection (a data source's own pass-through options follow, so
// that its settings stay); it is connected with the account's Kerberos
// ticket cache out of the connecting thread's reach (CAccountTicketsOut);
// and a program that is not restricted refuses it, naming the variable,
// while its environment holds what no option of one connection takes away
// (PGHOST, PGDATABASE or PGPASSWORD where the string and its data source
// give no server, database or password; PGSERVICE, PGHOSTADDR, PGTZ and
// the others that core/connection/PostgresEnvironment.h lists, and every
// PG* name it does not know, always; the server's own variables, such as
// PGDATA and PGCLUSTER, which the client library never reads, are left
// alone). The pass-through pair marks
// the string: wherever the written string goes (a program's settings, a
// script that a console writes, a session's connection), it is read as one
// from the data folder again, whatever origin its reader names.
//
// A PostgreSQL string that follows the lists (a client's, one from the
// data folder) names its user (UID or USERNAME, or a data source that
// names one in its settings): without one the driver logs in as the
// account that runs the program. A restricted process refuses CONNECT to a
// PostgreSQL data source without a user likewise.
// Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connection/SqlGuard.h"

// Requires: called before the process's first connection. data_root: the
// server's data folder ("" refuses every file database). Throws
// std::runtime_error when the SQLite guard cannot be installed.
void RestrictConnections(const std::string& data_root);
bool ConnectionsRestricted();

// The longest connection string that is read at all.
inline constexpr size_t kMaxConnectionStringBytes = 64 * 1024;

// Where a connection string comes from.
enum class ConnectionOrigin {
  // A person of this machine, or a script or setting of the installation.
  kLocal,
  // The data folder: a findex's or an order's saved connection, which a
  // client of a server may have put there.
  kDataFolder,
};

// One pair of a connection string as the reading above gives it: the key
// as written, the value with its braces taken off ("}}" read as "}").
struct ConnectionPair {
  std::string key;
  std::string value;
};

// The value of the pair whose key is key (upper case; keys match in any
// case); nullopt when pairs hold none.
std::optional<std::string_view> PairValue(std::span<const ConnectionPair> pairs,
                                          std::string_view key);

// The pairs of text as read and checked, and the string for
// SQLDriverConnect written from them; or, instead, why text may not be
// used (the reason names what is refused, never a password), with no
// pairs and nothing written. Whatever else a program needs to know of a
// connection string (whose data it reaches, its options, its display
// name) it takes from these pairs, never from a reading of its own. In a
// restricted process every string follows the lists, with file databases
// inside its data folder and data sources of its configuration only.
// Otherwise a string from the data folder follows the lists (file
// databases anywhere, a data source the configuration lacks left to the
// driver manager), and a local one keeps any key of its driver. A string
// holding the mark of the data folder (above) is read as one from it
// whatever origin says; the pairs never hold the mark, which is written
// anew.
struct CheckedConnection {
  std::vector<ConnectionPair> pairs;
  std::string written;
  std::optional<std::string> refusal;
  // The string was read back from the data folder and reaches the
  // PostgreSQL driver: connect with it under CAccountTicketsOut.
  bool account_kept_out = false;
  // The database file that the string names to the SQLite driver (its
  // DATABASE, a "file:" URI read as the path it names); "" for none, for
  // an in-memory database and for a folder's placeholder not yet expanded.
  std::string database_file;
  // The string reaches the SQLite driver (directly or through its data
  // source).
  bool sqlite_driver = false;
  // The string reaches the PostgreSQL driver (directly or through its data
  // source).
  bool postgres_driver = false;
  // The bytes that SQLDriverConnect receives: written, except where the
  // string reaches the PostgreSQL driver, which hands its values (a user,
  // a password, a database) on to the server byte for byte and tells the
  // server they are UTF-8: there the value of each of the string's own
  // pairs is written in UTF-8, while the names that the driver manager
  // looks up in the ODBC configuration (DSN, DRIVER) stay as written, so
  // that it finds the entries that these rules read. The characters are
  // those that were checked either way.
  std::string sent;
};
CheckedConnection CheckConnectionString(std::string_view text, ConnectionOrigin origin);

// Why text may not be saved with a findex or an order (SAVE CONNECTION,
// the console's save, the save flag of a create call): the reading of a
// connection read back from the data folder (CheckConnectionString with
// ConnectionOrigin::kDataFolder) refuses it, and would refuse it every
// time the item's connection is used (a group's script, an update on the
// item's connection). The reason names the key (or what else it
// refuses); nullopt when that reading takes text.
std::optional<std::string> UnsavableConnection(std::string_view text);

// The string that the driver manager receives when the library connects
// with checked: text, the checked string in the bytes of the call that
// sends it (checked.sent for the 8-bit call, checked.written read as UTF-8
// for the wide one), and for the SQLite and the PostgreSQL driver a pair of
// the library's own after it, LibraryConnection=<a number drawn once per
// process>, which neither driver reads (each passes over a key it does not
// know). Under connection pooling the driver manager hands a disconnected
// connection only to a connect with the same string, so the library never
// gets a connection that a program of one's own made (its strings hold no
// such pair) and the program never gets one of the library's. The
// library's SQLite connections carry the library's rules
// (core/connection/SqlGuard.h); its PostgreSQL sessions carry the session
// settings that the driver ran when it opened them (the ConnSettings that
// CheckConnectionString writes, with the client encoding UTF8), which a
// program's SET on its own session would otherwise have changed for the
// library, since the driver runs them only when it opens a session, never
// when the pool hands one back. Added only after text was checked, so that
// the allow-list never sees it (a string of one's own that holds the key is
// refused there as any key it does not know). Never shown, saved or handed
// out: what programs and scripts get is checked.written.
std::string LibraryConnectionString(const CheckedConnection& checked, std::string text);

// A data source of the PostgreSQL or the SQLite driver is connected with a
// string, never with SQLConnect(source, user, password): the PostgreSQL
// driver so that it is told the client encoding as every PostgreSQL string
// tells it (above), and both so that the string carries the library's pair
// (LibraryConnectionString). The string with source, user
// and password (each left out when empty, as SQLConnect leaves the data
// source's own), checked and written as a local one. nullopt for a data
// source of any other driver, which SQLConnect serves.
std::optional<CheckedConnection> SourceConnection(const std::string& source,
                                                  std::string_view user,
                                                  std::string_view password);

// Why a connection of checked may not be made: the SQLite driver makes a
// database file that does not exist when it connects, so a mistyped path
// would leave an empty database there and the first statement would find
// no table. A string naming a database file that does not exist (see
// database_file) is refused, naming the path; nullopt otherwise. Asked
// right before connecting, with every placeholder expanded; a new database
// file is made by creating one (CVadudDatabase::AccessOperation), a
// group's default data store by choosing it (CSTDFUN::SetDBConnectionString).
std::optional<std::string> MissingDatabaseFile(const CheckedConnection& checked);

// Why a connection string may not be stored as a C text, which would end
// at its first NUL and so hide the rest from the reading above: it holds
// a NUL ("Connection refused: the connection string holds a control
// character ..."); nullopt when it holds none. Programs that receive a
// connection string whole (a request, a call) ask this before they store
// it.
std::optional<std::string> RefusedNul(std::string_view text);

// Which value of a login a text is, for LoginTextRefusal.
enum class LoginValue { kDataSource, kUser, kPassword, kConnectionString };

// Why text, given as value to where (a statement or a call: "CONNECT",
// "SetDBConnectionString", ...), is not used: it holds a character that
// Windows-1252, the text of the settings and of the stored connections,
// cannot hold, and no login is ever tried with a name, a password or a
// string other than the one given (a "?" in the character's place). The
// refusal names the value, where, and the first such character's
// position, counted in characters from 1. It shows the character of a
// data source or user name only: never one of a password, and for a
// connection string the key of the pair whose value holds it instead
// (that value may be a password). nullopt when 1252 holds every character
// of text. Before that, a data source name, a user name or a password
// (for a connection string: the value of a pair that names a user, UID or
// USERNAME, or a password) holding a control character (a tab, a line
// break, any other below U+0020, or DEL) is refused, naming its position and,
// for a string, the pair's key, and showing no character of the value: a
// tab typed between CONNECT's user and password would make them one user
// name, which a database server logs when it refuses the login. For where "CONNECT" the
// refusal says that CONNECT's words are separated by blanks. Asked before
// anything is stored or sent.
std::optional<std::u16string> LoginTextRefusal(std::u16string_view text, LoginValue value,
                                               std::string_view where);
// LoginTextRefusal of a data source name, a user and a password given
// together to where: the first that is refused, in that order; then, for
// a data source of the PostgreSQL driver, a user name longer than the
// server keeps (63 bytes of UTF-8; it would cut a longer one), naming the
// limit, and what the data source gives of the login in the ODBC
// configuration (its Username where no user is given, its Password where
// no password is, the user and password of its pqopt), naming the data
// source and the entry: as the string of the connection would be refused
// (CheckConnectionString). A user or password of "" or "empty" is none.
std::optional<std::u16string> LoginRefusal(std::u16string_view source, std::u16string_view user,
                                           std::u16string_view password, std::string_view where);

// What stands for a password wherever one is masked.
inline constexpr std::string_view kPasswordMask = "***";

// The text with the value of every pair whose key names a password (PWD,
// PASSWORD, or a driver's key ending in one of them, in any case; braced or
// not) replaced by kPasswordMask; every other character stays as it is.
// The text is read as CheckConnectionString reads pairs, but on past what
// that reading refuses: control characters count as characters, a key is
// the name right before "=" (words before it are kept: "Items PWD=x"), a
// piece that is no pair is kept as it stands up to the next ";", a braced value
// without its closing brace runs to the end, and text after a closing
// brace belongs to the value up to the next ";". For a connection string
// (or a display name) that a trace line, a message or an answer shows;
// never for free text.
std::string MaskConnectionString(std::string_view text);
std::u16string MaskConnectionString(std::u16string_view text);

// The pass over pairs of every line a person or a remote client reads (a
// log or trace line, an error text, an answer, a text handed out; it is
// part of ShownLine, core/connection/ShownLine.h), whatever statement, script or
// message holds it: the value of every pair that names a password (as
// MaskConnectionString reads keys: the name right before "=", blanks
// around "=" passed over) replaced by kPasswordMask. A value runs as far as
// the driver manager reads it: a braced one to its closing brace ("}}"
// inside it stands for "}"; quotes and brackets inside it are characters)
// and on to the next ";", any other to the next ";", blanks and quotes
// included (so a quote that closed the text around it is masked with it);
// either ends at the end of its line at the latest (a line end ends every
// statement, so no password reaches the next line). No other character
// changes: words that are no such pair stay as they are.
std::string MaskPasswordPairs(std::string_view text);
std::u16string MaskPasswordPairs(std::u16string_view text);
// Where MaskPasswordPairs masks text: [begin, end) of each value it
// replaces, in order. For a program that shows pieces of one text apart
// (statements cut from a script): a braced value that runs on past a ";"
// is masked in every piece it reaches.
std::vector<std::pair<size_t, size_t>> PasswordPairSpans(std::u16string_view text);
// Where MaskConnectionString masks text, in the same form.
std::vector<std::pair<size_t, size_t>> ConnectionStringPasswordSpans(std::u16string_view text);

// Why the data source name may not be used by a restricted process with
// user (SQLConnect; "" for none); nullopt when it may (always in a
// process that is not restricted).
std::optional<std::string> RefusedDataSource(std::string_view name, std::string_view user);

// While it lives with active true, the Kerberos library finds no ticket
// cache of the account on the calling thread (its cache name for the
// thread names no file), so that the PostgreSQL client library, which
// authenticates on the connecting thread, brings none of the account's
// tickets to that connection; other threads keep theirs. Nothing is done
// where no Kerberos library is installed. Made and ended on one thread,
// around SQLDriverConnect of a CheckedConnection whose account_kept_out
// is set.
class CAccountTicketsOut {
 public:
  explicit CAccountTicketsOut(bool active);
  ~CAccountTicketsOut();
  CAccountTicketsOut(const CAccountTicketsOut&) = delete;
  CAccountTicketsOut& operator=(const CAccountTicketsOut&) = delete;

 private:
  bool set_ = false;
};
