#include "core/connection/ConnectionRules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/connection/FolderTokens.h"
#include "core/connection/OdbcDrivers.h"
#include "core/connection/PostgresEnvironment.h"
#include "core/connection/SqlGuard.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFile = kNoFilePath;

std::mutex g_rules_mutex;
std::atomic<bool> g_restricted{false};
std::string g_data_root;  // canonical, ending in "/"; guarded by g_rules_mutex

std::string DataRoot() {
  std::lock_guard<std::mutex> hold(g_rules_mutex);
  return g_data_root;
}

// ---- Reading and writing a connection string -------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether c is a control character as the reading of connection strings
// counts them: C0 or DEL. (The five C1 characters that Windows-1252 keeps
// for its unassigned bytes, such as U+0081, stay a login's characters.)
bool IsControlCharacter(char16_t c) { return c < 0x20 || c == 0x7F; }

// What a refusal calls the control character c.
std::string ControlCharacterName(char16_t c) {
  return c == u'\t'   ? "a tab"
         : c == u'\r' ? "a carriage return"
         : c == u'\n' ? "a line feed"
                      : "a control character";
}

bool IsKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The pairs of text in the one reading of this system, or why it has none:
//  - pairs are separated by ";"; empty pieces (runs of ";") count for
//    nothing; blanks around keys and values are dropped;
//  - a key is a name of letters, digits and "_", followed by "=";
//  - a value whose first non-blank character is "{" runs to the matching
//    "}" ("}}" inside stands for "}"), and only blanks may follow that
//    brace before the next ";" or the end;
//  - no control character other than a tab appears anywhere.
// One pass over text: linear in its length.
struct ReadPairs {
  std::vector<ConnectionPair> pairs;
  std::string refusal;
};

constexpr char kControlCharacter[] =
    "the connection string holds a control character (a NUL, a line break or the like)";

// Where the value of a pair stands in the text read: [begin, end), its
// braces included.
struct ValueSpan {
  size_t begin = 0;
  size_t end = 0;
};

// How ScanPairs reads a text.
enum class PairReading {
  // A connection string to use: the reading above; the first fault stops
  // it, with why in the result.
  kStrict,
  // A connection string to show (a saved one, a display name): it reads
  // on where the strict reading stops. Control characters count as
  // characters, a key is the name that stands right before "=" (words
  // before it are passed over), a piece that is no pair (no "=", no name
  // right before it) is passed over to the next ";", a braced value that
  // is never closed runs to the end, and text after a closing brace
  // belongs to the value up to the next ";".
  kLenient,
  // A line that a person or a remote client reads (a log or trace line,
  // an error text, an answer), in which pairs stand among other words:
  // read as kLenient, but only the pairs that name a password are read
  // (the reading goes on right after the "=" of any other, so that a pair
  // inside its value is read too), and a value runs as far as the driver
  // manager would read it: a braced one to its closing brace ("}}" inside
  // it stands for "}") and on to the next ";", any other to the next ";",
  // blanks and quotes included (a quote that closed the text around the
  // pair is masked with it: it is only shown); either ends at the end of
  // its line, where every statement ends.
  kLine,
};

// Whether a key names a password: PWD or PASSWORD, or a driver's key that
// ends in one of them (SSLPassword, ...), in any case.
bool IsPasswordKey(std::string_view key) {
  const std::string upper = AnsiUpper(key);
  return upper.ends_with("PWD") || upper.ends_with("PASSWORD");
}

// The reading above, pair by pair, as reading says: found(pair, span) for
// each pair read. One pass over text: linear in its length (a line's
// value is read only for a pair that names a password, and the reading
// goes on after it).
template <class Char, class Found>
std::string ScanPairs(std::basic_string_view<Char> text, PairReading reading, Found found) {
  const bool lenient = reading != PairReading::kStrict;
  const bool line = reading == PairReading::kLine;
  const auto is = [](Char c, char ascii) { return c == static_cast<Char>(ascii); };
  const auto blank = [&](Char c) { return is(c, ' ') || is(c, '\t'); };
  const auto line_end = [&](Char c) { return is(c, '\r') || is(c, '\n'); };
  if (!lenient) {
    for (const Char c : text) {
      const auto code = static_cast<std::make_unsigned_t<Char>>(c);
      if ((code < 0x20 && !is(c, '\t')) || code == 0x7F) {
        return kControlCharacter;
      }
    }
  }
  const auto next_piece = [&](size_t at) {
    while (at < text.size() && !is(text[at], ';')) ++at;
    return at;
  };
  size_t at = 0;
  while (at < text.size()) {
    if (is(text[at], ';') || blank(text[at])) {
      ++at;
      continue;
    }
    const size_t key_at = at;
    while (at < text.size() && !is(text[at], '=') && !is(text[at], ';')) ++at;
    if (at == text.size() || is(text[at], ';')) {
      if (lenient) continue;
      return "a part of the connection string holds no \"=\": each part is key=value";
    }
    ConnectionPair pair;
    size_t key_end = at;
    while (key_end > key_at && blank(text[key_end - 1])) --key_end;
    size_t name_at = key_at;
    if (lenient) {
      // The name that stands right before "=" (a display name such as
      // "Items PWD=x" holds one after other words).
      name_at = key_end;
      while (name_at > key_at &&
             static_cast<std::make_unsigned_t<Char>>(text[name_at - 1]) < 0x80 &&
             IsKeyCharacter(static_cast<char>(text[name_at - 1]))) {
        --name_at;
      }
    }
    bool named = key_end > name_at;
    for (size_t index = name_at; index < key_end; ++index) {
      const auto code = static_cast<std::make_unsigned_t<Char>>(text[index]);
      named = named && code < 0x80 && IsKeyCharacter(static_cast<char>(code));
      pair.key += sizeof(Char) == 1 || code < 0x80 ? static_cast<char>(code) : '?';
    }
    if (!named) {
      if (line) {
        ++at;
      } else if (lenient) {
        at = next_piece(at);
      } else {
        return "the key \"" + pair.key +
               "\" is not accepted: a key is a name of letters, digits and \"_\"";
      }
      continue;
    }
    ++at;  // "="
    // A line's pair that names no password: its value may hold other
    // pairs, which the reading goes on to read.
    if (line && !IsPasswordKey(pair.key)) continue;
    while (at < text.size() && blank(text[at])) ++at;
    ValueSpan span{at, at};
    std::basic_string<Char> value;
    if (at < text.size() && is(text[at], '{')) {
      ++at;
      bool closed = false;
      while (at < text.size() && !(line && line_end(text[at]))) {
        if (is(text[at], '}')) {
          if (at + 1 < text.size() && is(text[at + 1], '}')) {
            value += text[at];
            at += 2;
            continue;
          }
          closed = true;
          ++at;
          break;
        }
        value += text[at++];
      }
      span.end = at;
      if (!closed && !lenient) return "the braced value of " + pair.key + " has no closing brace";
      if (line) {
        // Text after the closing brace up to the next ";" belongs to the
        // value, as the lenient reading takes it.
        while (at < text.size() && !is(text[at], ';') && !line_end(text[at])) ++at;
        span.end = at;
      }
      while (!line && at < text.size() && blank(text[at])) ++at;
      if (!line && at < text.size() && !is(text[at], ';')) {
        if (!lenient) {
          return "text follows the closing brace of the value of " + pair.key +
                 " before the next \";\"";
        }
        at = next_piece(at);
        span.end = at;
      }
    } else if (line) {
      while (at < text.size() && !is(text[at], ';') && !line_end(text[at])) ++at;
      span.end = at;
    } else {
      at = next_piece(at);
      size_t value_end = at;
      while (value_end > span.begin && blank(text[value_end - 1])) --value_end;
      span.end = value_end;
      value = text.substr(span.begin, span.end - span.begin);
    }
    if constexpr (sizeof(Char) == 1) {
      if (!line) pair.value = std::move(value);
    }
    found(std::move(pair), span);
  }
  return {};
}

ReadPairs Read(std::string_view text) {
  ReadPairs read;
  read.refusal = ScanPairs(text, PairReading::kStrict, [&](ConnectionPair pair, ValueSpan) {
    read.pairs.push_back(std::move(pair));
  });
  if (!read.refusal.empty()) read.pairs.clear();
  return read;
}

// The text with the value of every pair that names a password, as reading
// reads it, replaced by kPasswordMask.
template <class Char>
std::basic_string<Char> MaskedPairs(std::basic_string_view<Char> text, PairReading reading) {
  std::basic_string<Char> out;
  size_t copied = 0;
  ScanPairs(text, reading, [&](const ConnectionPair& pair, ValueSpan span) {
    if (!IsPasswordKey(pair.key) || span.end == span.begin) return;
    out.append(text.substr(copied, span.begin - copied));
    for (const char c : kPasswordMask) out += static_cast<Char>(c);
    copied = span.end;
  });
  out.append(text.substr(copied));
  return out;
}

// ---- The keys of each kind of driver ---------------------------------------

// What a key is for, which decides what else is checked.
enum class KeyRole {
  kName,      // DSN, DRIVER: names of the ODBC configuration
  kAccount,   // a user, a password, our own WideText: may go with a data source
  kDatabase,  // the database: a file inside the data folder where it is a file
  kServer,    // a host name or address, or a port
  kOption,    // a plain option of reading and typing data
};

struct AdmittedKey {
  const char* key;  // upper case
  KeyRole role;
};

// Keep these lists in step with the header comment and with
// tools/doc/server_security.md.
constexpr AdmittedKey kEveryDriverKeys[] = {
    {"DSN", KeyRole::kName},     {"DRIVER", KeyRole::kName},       {"UID", KeyRole::kAccount},
    {"PWD", KeyRole::kAccount},  {"WIDETEXT", KeyRole::kAccount},
};

// The SQLite driver's documented keys but its trace file (TraceFile), its
// extensions (LoadExt) and the pragmas that it sets on the database file
// for every later connection (JournalMode, SyncPragma).
constexpr AdmittedKey kSqliteKeys[] = {
    {"DATABASE", KeyRole::kDatabase}, {"TIMEOUT", KeyRole::kOption},
    {"STEPAPI", KeyRole::kOption},    {"NOTXN", KeyRole::kOption},
    {"NOWCHAR", KeyRole::kOption},    {"NOCREAT", KeyRole::kOption},
    {"LONGNAMES", KeyRole::kOption},  {"SHORTNAMES", KeyRole::kOption},
    {"FKSUPPORT", KeyRole::kOption},  {"BIGINT", KeyRole::kOption},
    {"JDCONV", KeyRole::kOption},
};

// The PostgreSQL driver's documented keys that reach the database and
// shape how its data are read, by their full names; not its logs (Debug,
// CommLog), the libpq pass-through (Pqopt), statements run at connect
// (ConnSettings), bit sets of options (AB, CX) or any two-letter
// abbreviation.
constexpr AdmittedKey kPostgresKeys[] = {
    {"SERVER", KeyRole::kServer},
    {"SERVERNAME", KeyRole::kServer},
    {"PORT", KeyRole::kServer},
    {"DATABASE", KeyRole::kDatabase},
    {"USERNAME", KeyRole::kAccount},
    {"PASSWORD", KeyRole::kAccount},
    {"SSLMODE", KeyRole::kOption},
    {"READONLY", KeyRole::kOption},
    {"PROTOCOL", KeyRole::kOption},
    {"FETCH", KeyRole::kOption},
    {"SOCKET", KeyRole::kOption},
    {"UNIQUEINDEX", KeyRole::kOption},
    {"UNKNOWNSIZES", KeyRole::kOption},
    {"USEDECLAREFETCH", KeyRole::kOption},
    {"TEXTASLONGVARCHAR", KeyRole::kOption},
    {"UNKNOWNSASLONGVARCHAR", KeyRole::kOption},
    {"BOOLSASCHAR", KeyRole::kOption},
    {"MAXVARCHARSIZE", KeyRole::kOption},
    {"MAXLONGVARCHARSIZE", KeyRole::kOption},
    {"FAKEOIDINDEX", KeyRole::kOption},
    {"SHOWOIDCOLUMN", KeyRole::kOption},
    {"ROWVERSIONING", KeyRole::kOption},
    {"SHOWSYSTEMTABLES", KeyRole::kOption},
    {"PARSE", KeyRole::kOption},
    {"EXTRASYSTABLEPREFIXES", KeyRole::kOption},
    {"UPDATABLECURSORS", KeyRole::kOption},
    {"LFCONVERSION", KeyRole::kOption},
    {"TRUEISMINUS1", KeyRole::kOption},
    {"BI", KeyRole::kOption},
    {"BYTEAASLONGVARBINARY", KeyRole::kOption},
    {"USESERVERSIDEPREPARE", KeyRole::kOption},
    {"LOWERCASEIDENTIFIER", KeyRole::kOption},
    {"KEEPALIVETIME", KeyRole::kOption},
    {"KEEPALIVEINTERVAL", KeyRole::kOption},
    {"NUMERICAS", KeyRole::kOption},
    {"OPTIONALERRORS", KeyRole::kOption},
    {"BATCHSIZE", KeyRole::kOption},
    {"IGNORETIMEOUT", KeyRole::kOption},
};

// A driver whose keys we do not know is reached only through a data
// source, to which a string adds only the keys of every driver.
std::optional<KeyRole> RoleOf(DriverKind kind, const std::string& key) {
  using Keys = std::span<const AdmittedKey>;
  const Keys own = kind == DriverKind::kSqlite     ? Keys(kSqliteKeys)
                   : kind == DriverKind::kPostgres ? Keys(kPostgresKeys)
                                                   : Keys();
  for (const Keys keys : {Keys(kEveryDriverKeys), own}) {
    for (const AdmittedKey& admitted : keys) {
      if (key == admitted.key) return admitted.role;
    }
  }
  return std::nullopt;
}

// ---- Database files ---------------------------------------------------------

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// text with its %HH escapes decoded as SQLite decodes a URI's (and the
// PostgreSQL driver a data source's password); nullopt for an escape that
// is not one or that stands for NUL.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string decoded;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    if (at + 2 >= text.size() || !IsHexDigit(text[at + 1]) || !IsHexDigit(text[at + 2])) {
      return std::nullopt;
    }
    const char byte =
        static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
    if (byte == '\0') return std::nullopt;
    decoded += byte;
    at += 2;
  }
  return decoded;
}

// Where a "file:" URI (as SQLite reads it, with its scheme in lower case)
// leads: the path it names, decoded; a reason instead when it names a
// host, holds a bad escape or takes a parameter other than mode (ro, rw,
// rwc) and cache (shared, private), which could choose where or how the
// file is reached.
struct UriFile {
  std::string path;
  std::string refusal;
};

UriFile UriPath(std::string_view uri) {
  std::string_view rest = uri.substr(5);  // after "file:"
  const size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  std::string_view query;
  if (path_end != std::string_view::npos && rest[path_end] == '?') {
    query = rest.substr(path_end + 1);
    query = query.substr(0, query.find('#'));
  }
  if (path.substr(0, 2) == "//") {
    const std::string_view authority = path.substr(2, path.find('/', 2) - 2);
    if (!authority.empty() && authority != "localhost") {
      return {"", "the database URI " + std::string(uri) + " names the host " +
                      std::string(authority)};
    }
    path = path.substr(2 + authority.size());
  }
  const std::optional<std::string> decoded = PercentDecoded(path);
  if (!decoded) {
    return {"", "the database URI " + std::string(uri) +
                    " holds an escape that is not one or a NUL"};
  }
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    const std::string name(pair.substr(0, equals));
    const std::string value(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    const bool admitted = (name == "mode" && (value == "ro" || value == "rw" || value == "rwc")) ||
                          (name == "cache" && (value == "shared" || value == "private"));
    if (!admitted) {
      return {"", "the parameter " + name + " of the database URI " + std::string(uri) +
                      " is not accepted (mode ro, rw or rwc and cache are)"};
    }
  }
  return {*decoded, ""};
}

// The driver that a connection string names, directly or through a data
// source.
struct NamedDriver {
  DriverKind kind = DriverKind::kOther;
  std::string source;  // the data source whose driver it is; "" for DRIVER=
};

constexpr std::string_view kFolderTokens[] = {kHomeToken, kDataToken, kDataStoreToken};

// Why a database value may not be used: a file database (the SQLite
// driver's) must be a full path or a URI naming one, and lie inside
// data_root when it is given.
std::optional<std::string> DatabaseRefusal(const std::string& value, DriverKind kind,
                                           const std::optional<std::string>& data_root) {
  if (kind != DriverKind::kSqlite) return std::nullopt;
  std::string path = value;
  if (value.rfind("file:", 0) == 0) {
    UriFile file = UriPath(value);
    if (!file.refusal.empty()) return file.refusal;
    path = std::move(file.path);
  }
  // A program of this machine expands a folder's placeholder to a full
  // path when it connects; a server's strings come here expanded.
  const bool placeholder = !data_root && std::any_of(
      std::begin(kFolderTokens), std::end(kFolderTokens),
      [&](std::string_view token) { return path.starts_with(token); });
  if (placeholder) return std::nullopt;
  if (path.empty() || path.front() != '/') {
    return "the database file " + value + " is not given as a full path";
  }
  if (!data_root) return std::nullopt;
  const std::optional<std::string> below = RealPathBelow(*data_root, path, false);
  if (!below) return "the database file " + value + " lies outside the server's data folder";
  if (const auto reserved = ReservedComponent(*below)) {
    return "the database file " + value + " lies in the folder " + *reserved +
           ", which is reserved for the server's own use";
  }
  return std::nullopt;
}

// The file that a SQLite database value names: the path itself, or the
// path of a "file:" URI; "" for none, for an in-memory database, for a URI
// that cannot be read (refused or left to the driver) and for a folder's
// placeholder that is expanded only when connecting.
std::string DatabaseFileOf(std::string_view value) {
  std::string path(value);
  if (value.starts_with("file:")) {
    UriFile file = UriPath(value);
    path = file.refusal.empty() ? std::move(file.path) : std::string();
  }
  const bool placeholder =
      std::any_of(std::begin(kFolderTokens), std::end(kFolderTokens),
                  [&](std::string_view token) { return path.starts_with(token); });
  if (placeholder || path == ":memory:") return "";
  return path;
}

// ---- Servers ----------------------------------------------------------------

bool IsHostCharacter(char c) {
  return IsKeyCharacter(c) || c == '.' || c == '-' || c == ':';
}

// Why a server or port value (key upper-cased) may not be used. The
// PostgreSQL client library connects over a local socket for an empty
// host, one that starts with "/" (a socket folder) or "@" (an abstract
// socket), and tries each host of a list separated by "," (an empty entry
// being a local socket again): a PostgreSQL server is one host name or
// address (letters, digits, ".", "-", "_" and the ":" of an IPv6
// address), and its port a number from 1 to 65535. Only the PostgreSQL
// driver's keys name a server.
std::optional<std::string> ServerRefusal(const std::string& key, const std::string& value) {
  if (value.find('/') != std::string::npos) {
    return "the server " + value + " is given as a path; name a host or an address";
  }
  if (key == "PORT") {
    const bool digits = !value.empty() && value.size() <= 5 &&
                        std::all_of(value.begin(), value.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(value) < 1 || std::stoi(value) > 65535) {
      return "the port \"" + value + "\" is not a number from 1 to 65535";
    }
    return std::nullopt;
  }
  if (value.empty()) {
    return "the server (" + key +
           ") is empty, which connects over a local socket; name a host or an address";
  }
  if (!std::all_of(value.begin(), value.end(), IsHostCharacter)) {
    return "the server " + value +
           " is not one host name or address (a local or abstract socket or a list of hosts is "
           "not accepted)";
  }
  return std::nullopt;
}

// Why pairs that name a driver (no data source) leave the driver to pick
// the place they reach: the PostgreSQL driver connects over a local
// socket without a server, where the database server may take the
// process's own account for the user; the SQLite driver makes a database
// of its own in the working folder without a database file. A data source
// reaches what the ODBC configuration defines.
std::optional<std::string> MissingPlace(std::span<const ConnectionPair> pairs, DriverKind kind) {
  if (kind == DriverKind::kPostgres && !PairValue(pairs, "SERVER") &&
      !PairValue(pairs, "SERVERNAME")) {
    return std::string(
        "the connection string names no server (SERVER): the PostgreSQL driver would connect "
        "over a local socket; name a host or an address");
  }
  if (kind == DriverKind::kSqlite && !PairValue(pairs, "DATABASE")) {
    return std::string(
        "the connection string names no database (DATABASE): the SQLite driver would make a "
        "database of its own in the working folder; name the database file");
  }
  return std::nullopt;
}

// Why pairs to the PostgreSQL driver name no user: without one the driver
// logs in as the account that runs the program, which a database
// server's ident or peer authentication takes for that account. A data
// source may name its user in its own settings (Username).
std::optional<std::string> MissingUser(std::span<const ConnectionPair> pairs,
                                       const NamedDriver& driver) {
  for (const std::string_view key : {"UID", "USERNAME"}) {
    const std::optional<std::string_view> user = PairValue(pairs, key);
    if (user && !user->empty()) return std::nullopt;
  }
  if (!driver.source.empty() && !OdbcEntry(driver.source, "Username", "odbc.ini").empty()) {
    return std::nullopt;
  }
  return std::string(
      "the connection string names no user (UID): the PostgreSQL driver would log in as the "
      "account that runs the program; name the user");
}

// Why one pair (key upper-cased) may not reach the driver named.
std::optional<std::string> PairRefusal(const std::string& key, const std::string& value,
                                       const NamedDriver& driver,
                                       const std::optional<std::string>& data_root) {
  const std::optional<KeyRole> role = RoleOf(driver.kind, key);
  if (!role) {
    return "the key " + key +
           " is not accepted: a connection holds only the keys that data access needs";
  }
  if (!driver.source.empty() && *role != KeyRole::kAccount && key != "DSN") {
    return "the key " + key + " cannot be added to data source " + driver.source +
           ", which is used as the ODBC configuration defines it";
  }
  if (role == KeyRole::kDatabase) return DatabaseRefusal(value, driver.kind, data_root);
  if (role == KeyRole::kServer) return ServerRefusal(key, value);
  return std::nullopt;
}

// Why the library of driver name (a registered name, or a library path
// that a data source gives) tells nothing of what it is: the driver is
// not registered, or its library is found nowhere or cannot be read where
// the driver manager loads it, and why.
std::string UnreadableLibrary(const std::string& name, const DriverLibrary& library) {
  constexpr char kRegister[] = "; register the driver with the full path of its library";
  if (library.entry.empty()) {
    return "its driver " + name + " is not registered in the ODBC configuration";
  }
  if (library.file.empty()) {
    return "the library " + library.entry + " of driver " + name +
           " is found nowhere the driver manager looks for it (its folder of drivers, "
           "LTDL_LIBRARY_PATH, LD_LIBRARY_PATH and the loader's cache)" + kRegister;
  }
  const std::string where =
      "the library of driver " + name + " at " + library.file +
      (library.file != library.entry ? " (registered as " + library.entry + ")" : "") +
      ", where the driver manager loads it, ";
  switch (library.fault) {
    case LibraryFault::kCannotOpen:
      if (library.open_error == ENOENT) {
        return where + "does not exist (" + std::strerror(ENOENT) + ")" + kRegister;
      }
      if (library.open_error == EACCES) {
        return where + "cannot be read by this account (" + std::strerror(EACCES) +
               "); let the account read it";
      }
      return where + "cannot be opened (" + std::strerror(library.open_error) + ")";
    case LibraryFault::kNotRegularFile:
      return where + "is not a regular file" + kRegister;
    case LibraryFault::kNotOwnLibrary:
    case LibraryFault::kNone:
      break;
  }
  return where + "is not a shared library that this program could load, or is damaged";
}

// What a connection string is checked against.
struct Rules {
  bool allow_list = false;                // keys by the driver's list, drivers registered
  bool data_folder = false;               // read back from the data folder
  bool configured_sources = false;        // a data source must be the configuration's
  std::optional<std::string> data_root;  // file databases inside it, when given
};

// Keys that the driver manager itself acts on, beyond naming the driver.
constexpr std::string_view kManagerKeys[] = {"FILEDSN", "SAVEFILE"};

// Two names of one thing, which drivers read as one key: given both, which
// one a driver takes is its own choice.
constexpr std::pair<std::string_view, std::string_view> kOneKeyTwoNames[] = {
    {"UID", "USERNAME"}, {"PWD", "PASSWORD"},     {"SERVER", "SERVERNAME"},
    {"DATABASE", "DBQ"}, {"CONNSETTINGS", "A6"}};

// A value that every reader takes as written when it stands plain after
// "KEY=": the driver manager and the PostgreSQL driver take a leading "{"
// for a brace and drop blanks at the ends, the SQLite driver keeps them,
// and every reader ends a value at ";".
bool WritablePlain(std::string_view value) {
  return value.find(';') == std::string_view::npos && (value.empty() || value.front() != '{') &&
         (value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
}

// "{value}" with "}" doubled, as the driver manager and the PostgreSQL
// driver read a password.
std::string Braced(std::string_view value) {
  std::string braced = "{";
  for (const char c : value) {
    braced += c;
    if (c == '}') braced += '}';
  }
  return braced + "}";
}

// The PostgreSQL driver runs the statements of its ConnSettings (short
// name A6) when it connects, and reads the client encoding that they set:
// told one there, it neither takes one from the locale of the environment
// nor sets the process's character type back to the environment's, as it
// does otherwise (a program run with no locale then read no text beyond
// ASCII, one in a Latin-1 locale none beyond Latin-1). Every PostgreSQL
// string is written with a ConnSettings that ends with this statement, so
// that text reads the same whatever the environment and locale of the
// program.
constexpr std::string_view kUtf8ClientEncoding = "SET client_encoding TO 'UTF8'";

// A data source's own ConnSettings, as the PostgreSQL driver reads its
// entry in odbc.ini: "+" stands for a blank and "%XX" for a byte.
std::string SourceConnectStatements(const std::string& source) {
  if (source.empty()) return {};
  const std::string entry = OdbcEntry(source, "ConnSettings", "odbc.ini");
  std::string statements;
  for (size_t at = 0; at < entry.size(); ++at) {
    if (entry[at] == '+') {
      statements += ' ';
    } else if (entry[at] == '%' && at + 2 < entry.size() &&
               std::isxdigit(static_cast<unsigned char>(entry[at + 1])) &&
               std::isxdigit(static_cast<unsigned char>(entry[at + 2]))) {
      statements += static_cast<char>(std::stoi(entry.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      statements += entry[at];
    }
  }
  return statements;
}

// The ConnSettings written for the PostgreSQL driver: own (the string's
// own statements, else those of its data source, which the string's pair
// replaces) and then kUtf8ClientEncoding, last, so that it holds whatever
// they set.
std::string PostgresConnectStatements(std::string_view own) {
  std::string statements(own);
  if (!statements.empty()) statements += ";";
  return statements + std::string(kUtf8ClientEncoding);
}

// A ConnSettings pair as PostgresConnectStatements wrote it, in a string
// read again (a program's settings, a script), holds only what the string
// itself said: kUtf8ClientEncoding, and the data source's statements that
// it repeats, are written anew, never taken from the text; a pair that
// held nothing else goes.
void TakeOffWrittenStatements(std::vector<ConnectionPair>& pairs) {
  const auto pair = std::find_if(pairs.begin(), pairs.end(), [](const ConnectionPair& each) {
    return AnsiUpper(each.key) == "CONNSETTINGS";
  });
  if (pair == pairs.end()) return;
  const std::string ending = ";" + std::string(kUtf8ClientEncoding);
  if (pair->value != kUtf8ClientEncoding && !pair->value.ends_with(ending)) return;
  const std::string own = pair->value == kUtf8ClientEncoding
                              ? std::string()
                              : pair->value.substr(0, pair->value.size() - ending.size());
  const std::optional<std::string_view> source = PairValue(pairs, "DSN");
  if (own.empty() || (source && own == SourceConnectStatements(std::string(*source)))) {
    pairs.erase(pair);
  } else {
    pair->value = own;
  }
}

// ---- The values of a login --------------------------------------------------

// The longest user name, in the bytes that the server receives (UTF-8),
// that a PostgreSQL server keeps whole: it keeps NAMEDATALEN - 1 = 63 bytes
// of a name and drops the rest without a word (the driver would carry 255),
// so a login with a longer one would be tried as a role whose name nobody
// gave.
constexpr size_t kPostgresUserBytes = 63;

// Why a user name of bytes bytes, as the PostgreSQL server receives it,
// named by what ("the user name (UID)"), may not reach it: it is longer
// than the server keeps.
std::optional<std::string> LongUserRefusal(const std::string& what, size_t bytes) {
  if (bytes <= kPostgresUserBytes) return std::nullopt;
  return what + " is " + std::to_string(bytes) +
         " bytes long as the server receives it; a PostgreSQL server keeps at most " +
         std::to_string(kPostgresUserBytes) +
         " bytes of a user name and would cut it, so that a login would be tried with a name "
         "nobody gave";
}

// Why value, a user name (user) or a password as the driver reads it,
// named by what ("the user name (UID)", "the password (Password of data
// source X)"), may not be sent: it holds a control character (its
// position is named, no character of the value), or it is a user name for
// the PostgreSQL driver (postgres) of more than sent_bytes bytes as the
// server receives it.
std::optional<std::string> LoginValueRefusal(const std::string& what, std::string_view value,
                                             bool user, bool postgres, size_t sent_bytes) {
  for (size_t at = 0; at < value.size(); ++at) {
    const char16_t c = static_cast<unsigned char>(value[at]);
    if (IsControlCharacter(c)) {
      return what + " holds " + ControlCharacterName(c) + " at position " +
             std::to_string(at + 1) +
             " (the value is not shown): no login is tried with a user name or a password that "
             "holds a control character";
    }
  }
  if (user && postgres) return LongUserRefusal(what, sent_bytes);
  return std::nullopt;
}

// Why the user and password options of the PostgreSQL driver's
// pass-through options (options, named by where: "PQOPT", "pqopt of data
// source X") may not be sent: they are checked as a string's own user
// name and password are (LoginValueRefusal; a value of a string's pair
// reaches the server in UTF-8, ansi set, one of the ODBC configuration as
// its file holds it); options that cannot be read as the client library
// reads them (ReadClientOptions) are refused, since they cannot be
// checked.
std::optional<std::string> PassThroughLoginRefusal(const std::string& where,
                                                   std::string_view options, bool ansi) {
  const ClientOptions read = ReadClientOptions(options);
  if (read.refusal) {
    return "the pass-through options of the PostgreSQL client library (" + where +
           ") cannot be read: " + *read.refusal;
  }
  for (const ClientOption& option : read.options) {
    const bool user = option.keyword == "user";
    if (!user && option.keyword != "password") continue;
    const std::string what = std::string(user ? "the user name (" : "the password (") +
                             option.keyword + " in " + where + ")";
    const size_t sent = ansi ? AnsiToUtf8(option.value).size() : option.value.size();
    if (auto refused = LoginValueRefusal(what, option.value, user, true, sent)) return refused;
  }
  return std::nullopt;
}

// Why the login values that data source source of the PostgreSQL driver
// gives in the ODBC configuration may not be sent: its Username where the
// connection gives no user (user_given false), its Password where it gives
// no password, both read as the driver reads them (SQLGetPrivateProfileString,
// names in any case; the driver decodes the Password entry's %HH escapes
// and reads "+" as a blank, so an escape is checked as the byte it stands
// for, and one that is no escape of two hex digits, or stands for NUL, is
// refused: the driver would send a password that nobody gave), and the
// user and password of its pass-through options (pqopt), checked as a
// string's own (LoginValueRefusal). The refusal names the data source and
// the entry, never a password.
std::optional<std::string> SourceLoginRefusal(const std::string& source, bool user_given,
                                              bool password_given) {
  const std::string of = " of data source " + source + " in the ODBC configuration";
  if (!user_given) {
    const std::string user = OdbcEntry(source, "Username", "odbc.ini");
    if (auto refused = LoginValueRefusal("the user name (Username" + of + ")", user, true, true,
                                         user.size())) {
      return refused;
    }
  }
  if (!password_given) {
    const std::string what = "the password (Password" + of + ")";
    const std::optional<std::string> password =
        PercentDecoded(OdbcEntry(source, "Password", "odbc.ini"));
    if (!password) {
      return what + " holds a \"%\" that the driver would not read as an escape of two hex "
                    "digits, or one that stands for NUL (the value is not shown): no login is "
                    "tried with a password other than the one given; write \"%\" as %25";
    }
    if (auto refused = LoginValueRefusal(what, *password, false, true, password->size())) {
      return refused;
    }
  }
  const std::string options = OdbcEntry(source, "pqopt", "odbc.ini");
  if (options.empty()) return std::nullopt;
  return PassThroughLoginRefusal("pqopt" + of, options, false);
}

// Whether pairs give a value (not empty) under one of keys (upper case).
bool GivesValue(std::span<const ConnectionPair> pairs,
                std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) {
    const std::optional<std::string_view> value = PairValue(pairs, key);
    return value && !value->empty();
  });
}

// The string for the driver manager, written from text's pairs once they
// pass rules, or why text may not be used.
CheckedConnection Check(std::string_view text, Rules rules) {
  CheckedConnection checked;
  if (text.size() > kMaxConnectionStringBytes) {
    checked.refusal = "the connection string is " + std::to_string(text.size()) +
                      " bytes long; at most " + std::to_string(kMaxConnectionStringBytes) +
                      " are accepted";
    return checked;
  }
  ReadPairs read = Read(text);
  if (!read.refusal.empty()) {
    checked.refusal = std::move(read.refusal);
    return checked;
  }
  // A string written from the data folder before, wherever it comes from
  // now, follows the rules of the data folder again; its mark is written
  // anew below.
  const auto mark = std::find_if(read.pairs.begin(), read.pairs.end(), IsDataFolderMark);
  if (mark != read.pairs.end()) {
    read.pairs.erase(mark);
    rules.data_folder = true;
    rules.allow_list = true;
  }
  TakeOffWrittenStatements(read.pairs);
  // Keys once each; one data source or one driver.
  std::unordered_set<std::string> seen;
  const ConnectionPair* source = nullptr;
  const ConnectionPair* driver_pair = nullptr;
  for (const ConnectionPair& pair : read.pairs) {
    const std::string key = AnsiUpper(pair.key);
    if (std::find(std::begin(kManagerKeys), std::end(kManagerKeys), key) !=
        std::end(kManagerKeys)) {
      checked.refusal = "the key " + key +
                        " is not accepted: it has the driver manager read or write a file of "
                        "connection settings";
      return checked;
    }
    if (!seen.insert(key).second) {
      checked.refusal = "the key " + key + " is given more than once";
      return checked;
    }
    if (key == "DSN") source = &pair;
    if (key == "DRIVER") driver_pair = &pair;
  }
  for (const auto& [name, other_name] : kOneKeyTwoNames) {
    if (seen.contains(std::string(name)) && seen.contains(std::string(other_name))) {
      checked.refusal = "the keys " + std::string(name) + " and " + std::string(other_name) +
                        " name the same thing; give one";
      return checked;
    }
  }
  if (source != nullptr && driver_pair != nullptr) {
    checked.refusal =
        "the connection string names both a data source (DSN) and a driver (DRIVER); name one";
    return checked;
  }
  // An empty name would leave the driver manager to pick one.
  if ((source != nullptr && source->value.empty()) ||
      (driver_pair != nullptr && driver_pair->value.empty())) {
    checked.refusal = source != nullptr ? "the connection string names no data source (DSN=)"
                                        : "the connection string names no driver (DRIVER=)";
    return checked;
  }
  NamedDriver driver;
  if (driver_pair != nullptr) {
    const std::string& name = driver_pair->value;
    if (rules.allow_list && name.find_first_of("/\\") != std::string::npos) {
      checked.refusal = "the driver is given as a path (" + name +
                        "); name a driver registered in the ODBC configuration";
      return checked;
    }
    if (rules.allow_list && !DriverRegistered(name)) {
      checked.refusal = "driver " + name + " is not registered in the ODBC configuration";
      return checked;
    }
    const DriverLibrary library = LibraryOfDriver(name);
    driver.kind = library.kind;
    if (rules.allow_list && library.fault != LibraryFault::kNone) {
      checked.refusal = "driver " + name + " is of a kind this system does not know: " +
                        UnreadableLibrary(name, library);
      return checked;
    }
    if (rules.allow_list && driver.kind == DriverKind::kOther) {
      checked.refusal = "driver " + name +
                        " is of a kind this system does not know (its library is neither the "
                        "SQLite nor the PostgreSQL driver), so its keys cannot be checked; a data "
                        "source that an administrator defines for it serves it";
      return checked;
    }
  } else {
    // No data source named: the driver manager's default one.
    driver.source = source != nullptr ? source->value : "DEFAULT";
    const std::optional<std::string> source_driver = DataSourceDriver(driver.source);
    if (!source_driver && rules.configured_sources && source != nullptr) {
      checked.refusal =
          "data source " + driver.source + " is not one of the server's ODBC configuration";
      return checked;
    }
    const DriverLibrary library = LibraryOfDriver(source_driver.value_or(""));
    driver.kind = library.kind;
    // Its kind decides which rules keep the account out of the connection.
    if (rules.data_folder && source_driver && library.fault != LibraryFault::kNone) {
      checked.refusal = "data source " + driver.source +
                        " cannot serve a connection read back from the data folder: " +
                        UnreadableLibrary(*source_driver, library);
      return checked;
    }
  }
  std::string written;
  // What the PostgreSQL driver receives of the pairs (CheckedConnection::sent).
  std::string sent;
  for (const ConnectionPair& pair : read.pairs) {
    const std::string key = AnsiUpper(pair.key);
    if (rules.allow_list) {
      if (auto refused = PairRefusal(key, pair.value, driver, rules.data_root)) {
        checked.refusal = std::move(*refused);
        return checked;
      }
    }
    // Its statements at connect are written with ours, below.
    if (driver.kind == DriverKind::kPostgres && (key == "CONNSETTINGS" || key == "A6")) continue;
    // The PostgreSQL driver reads a password braced (and decodes "%" and
    // "+" in one that is not); every other value it takes as written.
    const bool braced_password =
        driver.kind == DriverKind::kPostgres && (key == "PWD" || key == "PASSWORD");
    if (!braced_password && !WritablePlain(pair.value)) {
      checked.refusal = "the value of " + key +
                        " holds \";\", a brace at its start or blanks at its ends, which the "
                        "driver would read as further attributes or another value";
      return checked;
    }
    // A user name or a password, to every driver; the pass-through options'
    // ones to the PostgreSQL driver, which hands them to the server over
    // the string's own.
    const bool user = key == "UID" || key == "USERNAME";
    if (user || IsPasswordKey(key)) {
      if (auto refused = LoginValueRefusal(
              std::string(user ? "the user name (" : "the password (") + key + ")", pair.value,
              user, driver.kind == DriverKind::kPostgres, AnsiToUtf8(pair.value).size())) {
        checked.refusal = std::move(*refused);
        return checked;
      }
    }
    if (driver.kind == DriverKind::kPostgres && key == kPostgresPassThroughKey) {
      if (auto refused = PassThroughLoginRefusal(key, pair.value, true)) {
        checked.refusal = std::move(*refused);
        return checked;
      }
    }
    written += pair.key + "=" + (braced_password ? Braced(pair.value) : pair.value) + ";";
    if (driver.kind == DriverKind::kPostgres) {
      const std::string value =
          key == "DSN" || key == "DRIVER" ? pair.value : AnsiToUtf8(pair.value);
      sent += pair.key + "=" + (braced_password ? Braced(value) : value) + ";";
    }
  }
  // What the data source gives of the login where the string does not.
  if (driver.kind == DriverKind::kPostgres && !driver.source.empty()) {
    if (auto refused = SourceLoginRefusal(driver.source, GivesValue(read.pairs, {"UID", "USERNAME"}),
                                          GivesValue(read.pairs, {"PWD", "PASSWORD"}))) {
      checked.refusal = std::move(*refused);
      return checked;
    }
  }
  if (rules.allow_list && driver.source.empty()) {
    if (auto missing = MissingPlace(read.pairs, driver.kind)) {
      checked.refusal = std::move(*missing);
      return checked;
    }
  }
  if (rules.allow_list && driver.kind == DriverKind::kPostgres) {
    if (auto missing = MissingUser(read.pairs, driver)) {
      checked.refusal = std::move(*missing);
      return checked;
    }
  }
  if (rules.data_folder && driver.kind == DriverKind::kPostgres) {
    if (!g_restricted) {
      if (auto ambient = PostgresEnvironmentRefusal(read.pairs, driver.source)) {
        checked.refusal = std::move(*ambient);
        return checked;
      }
    }
    const std::string options = PostgresPassThroughOptions(read.pairs, driver.source);
    const std::string pass_through =
        "pqopt=" + (WritablePlain(options) ? options : Braced(options)) + ";";
    written += pass_through;
    sent += pass_through;
    checked.account_kept_out = true;
  }
  if (driver.kind == DriverKind::kPostgres) {
    std::optional<std::string_view> own = PairValue(read.pairs, "CONNSETTINGS");
    if (!own) own = PairValue(read.pairs, "A6");
    // A data source's own statements are its file's bytes, sent as they are.
    const std::string statements = PostgresConnectStatements(
        own ? std::string(*own) : SourceConnectStatements(driver.source));
    written += "ConnSettings=" + Braced(statements) + ";";
    sent += "ConnSettings=" + Braced(own ? AnsiToUtf8(statements) : statements) + ";";
  } else {
    sent = written;
  }
  if (driver.kind == DriverKind::kSqlite) {
    checked.database_file = DatabaseFileOf(PairValue(read.pairs, "DATABASE").value_or(""));
    checked.sqlite_driver = true;
  }
  checked.postgres_driver = driver.kind == DriverKind::kPostgres;
  checked.pairs = std::move(read.pairs);
  checked.written = std::move(written);
  checked.sent = std::move(sent);
  return checked;
}

// A database file that the opening connection has just created (this
// process's, still empty: SQLite writes its header later) takes the
// installation's mode, whatever the umask; its journals take the file's
// mode from then on. Other files are left as they are.
void ShareNewDatabaseFile(sqlite3* connection) {
  const char* path = sqlite3_db_filename(connection, "main");
  if (path == nullptr || *path == '\0') return;
  const FileDescriptor file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!file.Valid() || ::fstat(file.Get(), &info) != 0) return;
  if (S_ISREG(info.st_mode) && info.st_size == 0 && info.st_uid == ::geteuid() &&
      (info.st_mode & 07777) != kInstallationFileMode) {
    ::fchmod(file.Get(), kInstallationFileMode);
  }
}

// Run by SQLite on every connection opened after RestrictConnections; a
// failure here fails the open.
int ShareNewDatabaseFiles(sqlite3* connection, const char**, const sqlite3_api_routines*) {
  ShareNewDatabaseFile(connection);
  return SQLITE_OK;
}

// The process connects with no credentials of its account: the PostgreSQL
// client library reads no password, service or certificate file of its
// home and no other PG* setting, and Kerberos finds no ticket cache or key
// table.
void DropAmbientCredentials() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("PG")) names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  for (const char* name : {"PGPASSFILE", "PGSERVICEFILE", "PGSYSCONFDIR", "PGSSLCERT", "PGSSLKEY",
                           "PGSSLROOTCERT", "PGSSLCRL", "PGSSLCRLDIR", "KRB5_CLIENT_KTNAME"}) {
    ::setenv(name, kNoFile, 1);
  }
  ::setenv("KRB5CCNAME", (std::string("FILE:") + kNoFile).c_str(), 1);
}

}  // namespace

void RestrictConnections(const std::string& data_root) {
  DropAmbientCredentials();
  GuardSqlConnections();
  // SQLite keeps one entry per function, however often it is registered.
  if (sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&ShareNewDatabaseFiles)) !=
      SQLITE_OK) {
    throw std::runtime_error("the file mode of the server's new databases cannot be set");
  }
  std::string root;
  if (!data_root.empty()) {
    std::error_code failure;
    root = fs::weakly_canonical(fs::absolute(data_root, failure), failure).string();
    if (failure) root.clear();
    if (!root.empty() && root.back() != '/') root += '/';
  }
  std::lock_guard<std::mutex> hold(g_rules_mutex);
  g_data_root = root;
  g_restricted = true;
}

bool ConnectionsRestricted() { return g_restricted; }

std::optional<std::string> RefusedDataSource(std::string_view name, std::string_view user) {
  if (!g_restricted) return std::nullopt;
  const std::optional<std::string> driver = DataSourceDriver(std::string(name));
  if (!driver) {
    return "Data source " + std::string(name) +
           " is not one of the server's ODBC configuration";
  }
  if (LibraryOfDriver(*driver).kind == DriverKind::kPostgres) {
    const ConnectionPair pairs[] = {{"UID", std::string(user)}};
    if (auto missing = MissingUser(pairs, NamedDriver{DriverKind::kPostgres, std::string(name)})) {
      return "Connection refused: " + *missing;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> PairValue(std::span<const ConnectionPair> pairs,
                                          std::string_view key) {
  for (const ConnectionPair& pair : pairs) {
    if (AnsiUpper(pair.key) == key) return pair.value;
  }
  return std::nullopt;
}

std::optional<std::string> MissingDatabaseFile(const CheckedConnection& checked) {
  struct stat info;
  if (checked.database_file.empty() || ::stat(checked.database_file.c_str(), &info) == 0 ||
      (errno != ENOENT && errno != ENOTDIR)) {
    return std::nullopt;
  }
  return "the database file " + checked.database_file +
         " does not exist (the SQLite driver would make an empty database there); name an "
         "existing database file";
}

std::optional<std::string> RefusedNul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return std::string("Connection refused: ") + kControlCharacter;
}

namespace {

const char* LoginValueName(LoginValue value) {
  return value == LoginValue::kDataSource ? "data source name"
         : value == LoginValue::kUser     ? "user name"
         : value == LoginValue::kPassword ? "password"
                                          : "connection string";
}

// Where in text the first control character of a login's value stands:
// in the text itself for a data source, a user or a password; for a connection
// string in the value of a pair that names a user (UID, USERNAME) or a
// password (IsPasswordKey), with that pair's key. There a tab around a
// key or a value is a blank, as the reading drops it; one inside a value
// belongs to it.
struct LoginControl {
  size_t at = 0;
  std::string key;
};
std::optional<LoginControl> FirstLoginControl(std::u16string_view text, LoginValue value) {
  if (value != LoginValue::kConnectionString) {
    const auto found = std::find_if(text.begin(), text.end(), IsControlCharacter);
    if (found == text.end()) return std::nullopt;
    return LoginControl{static_cast<size_t>(found - text.begin()), {}};
  }
  std::optional<LoginControl> first;
  ScanPairs(text, PairReading::kLenient, [&](const ConnectionPair& pair, ValueSpan span) {
    const std::string key = AnsiUpper(pair.key);
    if (first || (key != "UID" && key != "USERNAME" && !IsPasswordKey(key))) return;
    for (size_t at = span.begin; at < span.end; ++at) {
      if (IsControlCharacter(text[at])) {
        first = LoginControl{at, key};
        return;
      }
    }
  });
  return first;
}

// The position of text[at] counted in characters from 1 (a surrogate
// pair is one character), as FirstOutsideAnsi counts it.
size_t CharacterPosition(std::u16string_view text, size_t at) {
  size_t position = 1;
  for (size_t unit = 0; unit < at; ++unit) {
    const bool pair_second = unit > 0 && text[unit] >= 0xDC00 && text[unit] <= 0xDFFF &&
                             text[unit - 1] >= 0xD800 && text[unit - 1] <= 0xDBFF;
    if (!pair_second) ++position;
  }
  return position;
}

// The refusal of a control character in a user name or a password (see
// LoginTextRefusal). No character of the value is shown: a tab typed
// between two of CONNECT's words makes them one, so a data source or a
// user name may hold the password.
std::u16string ControlRefusal(const LoginControl& control, std::u16string_view text,
                              LoginValue value, std::string_view where) {
  const std::string what = ControlCharacterName(text[control.at]);
  std::string refusal = "The " + std::string(LoginValueName(value)) + " given to " +
                        std::string(where) + " holds " + what + " at position " +
                        std::to_string(CharacterPosition(text, control.at));
  if (!control.key.empty()) refusal += ", in the value of " + control.key;
  refusal += " (the value is not shown): no login is tried with a " +
             std::string(value == LoginValue::kConnectionString ? "user name or a password"
                                                                : LoginValueName(value)) +
             " that holds a control character";
  if (where == "CONNECT") {
    refusal += "; CONNECT's words are separated by blanks, never by tabs";
  }
  return AnsiToWide(refusal);
}

}  // namespace

std::optional<std::u16string> LoginTextRefusal(std::u16string_view text, LoginValue value,
                                               std::string_view where) {
  if (const std::optional<LoginControl> control = FirstLoginControl(text, value)) {
    return ControlRefusal(*control, text, value, where);
  }
  const std::optional<COutsideAnsiCharacter> outside = FirstOutsideAnsi(text);
  if (!outside) return std::nullopt;
  const std::string position = std::to_string(outside->position);
  const char* what = LoginValueName(value);
  std::u16string refusal = AnsiToWide("The " + std::string(what) + " given to " +
                                     std::string(where) + " holds ");
  if (value == LoginValue::kDataSource || value == LoginValue::kUser) {
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(outside->code));
    refusal += u"the character '" + std::u16string(text.substr(outside->at, outside->units)) +
               AnsiToWide("' (" + std::string(number) + ") at position " + position +
                         ", which Windows-1252 cannot hold");
  } else {
    refusal += AnsiToWide("a character that Windows-1252 cannot hold at position " + position);
    if (value == LoginValue::kConnectionString) {
      // The pair whose value holds it, as the string is read to be shown.
      std::string key;
      ScanPairs(text, PairReading::kLenient, [&](const ConnectionPair& pair, ValueSpan span) {
        if (outside->at >= span.begin && outside->at < span.end) key = pair.key;
      });
      refusal += AnsiToWide(key.empty() ? ", outside the value of any pair"
                                       : ", in the value of " + AnsiUpper(key));
    }
    refusal += u" (the character is not shown)";
  }
  return refusal + AnsiToWide(": no login is tried with a " + std::string(what) +
                             " other than the one given");
}

std::optional<std::u16string> LoginRefusal(std::u16string_view source, std::u16string_view user,
                                           std::u16string_view password, std::string_view where) {
  if (auto refused = LoginTextRefusal(source, LoginValue::kDataSource, where)) return refused;
  if (auto refused = LoginTextRefusal(user, LoginValue::kUser, where)) return refused;
  if (auto refused = LoginTextRefusal(password, LoginValue::kPassword, where)) return refused;
  // A user name longer than the server keeps, and what the data source
  // gives of the login where none is given, as its string would be refused
  // (Check) when it connects.
  const std::string name = WideToAnsi(source);
  const std::optional<std::string> driver = DataSourceDriver(name);
  if (!driver || LibraryOfDriver(*driver).kind != DriverKind::kPostgres) return std::nullopt;
  if (auto refused =
          LongUserRefusal("the user name (UID)", AnsiToUtf8(WideToAnsi(user)).size())) {
    return AnsiToWide("The user name given to " + std::string(where) + " is refused: " + *refused);
  }
  // The lower-case word "empty" stands for none (CVadudDatabase::Connect).
  const auto given = [](std::u16string_view value) { return !value.empty() && value != u"empty"; };
  if (auto refused = SourceLoginRefusal(name, given(user), given(password))) {
    return AnsiToWide("The data source given to " + std::string(where) + " is refused: " +
                      *refused);
  }
  return std::nullopt;
}

std::string MaskConnectionString(std::string_view text) {
  return MaskedPairs(text, PairReading::kLenient);
}

std::u16string MaskConnectionString(std::u16string_view text) {
  return MaskedPairs(text, PairReading::kLenient);
}

std::string MaskPasswordPairs(std::string_view text) {
  return MaskedPairs(text, PairReading::kLine);
}

std::u16string MaskPasswordPairs(std::u16string_view text) {
  return MaskedPairs(text, PairReading::kLine);
}

namespace {

// Where MaskedPairs(text, reading) masks text.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::u16string_view text,
                                                     PairReading reading) {
  std::vector<std::pair<size_t, size_t>> spans;
  ScanPairs(text, reading, [&](const ConnectionPair& pair, ValueSpan span) {
    if (IsPasswordKey(pair.key) && span.end > span.begin) spans.emplace_back(span.begin, span.end);
  });
  return spans;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> PasswordPairSpans(std::u16string_view text) {
  return PasswordSpans(text, PairReading::kLine);
}

std::vector<std::pair<size_t, size_t>> ConnectionStringPasswordSpans(std::u16string_view text) {
  return PasswordSpans(text, PairReading::kLenient);
}

namespace {

// gss_krb5_ccache_name of the Kerberos library that the PostgreSQL client
// library uses (one library of that name per process): sets the ticket
// cache name of the calling thread, or with nullptr gives the thread the
// default back. nullptr where the library is not installed.
using TicketCacheNameCall = uint32_t (*)(uint32_t* minor, const char* name, const char** old);

TicketCacheNameCall TicketCacheName() {
  static const TicketCacheNameCall call = [] {
    void* library = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return library == nullptr ? nullptr
                              : reinterpret_cast<TicketCacheNameCall>(
                                    ::dlsym(library, "gss_krb5_ccache_name"));
  }();
  return call;
}

}  // namespace

CAccountTicketsOut::CAccountTicketsOut(bool active) {
  const TicketCacheNameCall call = active ? TicketCacheName() : nullptr;
  uint32_t minor = 0;
  set_ = call != nullptr && call(&minor, (std::string("FILE:") + kNoFile).c_str(), nullptr) == 0;
}

CAccountTicketsOut::~CAccountTicketsOut() {
  uint32_t minor = 0;
  if (set_) TicketCacheName()(&minor, nullptr, nullptr);
}

CheckedConnection CheckConnectionString(std::string_view text, ConnectionOrigin origin) {
  Rules rules;
  if (g_restricted) {
    rules.allow_list = true;
    rules.configured_sources = true;
    rules.data_root = DataRoot();
  }
  if (origin == ConnectionOrigin::kDataFolder) {
    rules.allow_list = true;
    rules.data_folder = true;
  }
  return Check(text, rules);
}

std::optional<std::string> UnsavableConnection(std::string_view text) {
  return CheckConnectionString(text, ConnectionOrigin::kDataFolder).refusal;
}

std::string LibraryConnectionString(const CheckedConnection& checked, std::string text) {
  if (!checked.sqlite_driver && !checked.postgres_driver) return text;
  // Drawn once: a program cannot foresee it, and the library's connections
  // of one string may still share the pool among themselves.
  static const std::string pair = [] {
    std::random_device source;
    std::uniform_int_distribution<uint64_t> draw;
    char text[64];
    std::snprintf(text, sizeof text, "LibraryConnection=%016llx%016llx;",
                  static_cast<unsigned long long>(draw(source)),
                  static_cast<unsigned long long>(draw(source)));
    return std::string(text);
  }();
  return text + pair;
}

std::optional<CheckedConnection> SourceConnection(const std::string& source,
                                                  std::string_view user,
                                                  std::string_view password) {
  const std::optional<std::string> driver = DataSourceDriver(source);
  if (!driver) return std::nullopt;
  const DriverKind kind = LibraryOfDriver(*driver).kind;
  if (kind != DriverKind::kPostgres && kind != DriverKind::kSqlite) return std::nullopt;
  std::string text = "DSN=" + Braced(source) + ";";
  if (!user.empty()) text += "UID=" + Braced(user) + ";";
  if (!password.empty()) text += "PWD=" + Braced(password) + ";";
  return CheckConnectionString(text, ConnectionOrigin::kLocal);
}
