#include "core/ConnectionRules.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/Beneath.h"
#include "platform/CodePage.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_rules_mutex;
std::atomic<bool> g_restricted{false};
std::string g_data_root;  // canonical, ending in "/"; guarded by g_rules_mutex

// One attribute of a connection string: the key upper-cased and trimmed,
// the value with its braces taken off, and whether it was braced.
struct Attribute {
  std::string key;
  std::string value;
  bool braced = false;
};

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Splits "KEY=value;KEY={va;lue};..." as the driver manager does: a value
// that starts with "{" runs to the matching "}" ("}}" inside stands for
// one "}").
std::vector<Attribute> Attributes(std::string_view text) {
  std::vector<Attribute> attributes;
  size_t at = 0;
  while (at < text.size()) {
    const size_t equals = text.find('=', at);
    const size_t semicolon = text.find(';', at);
    if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
      const std::string key = Trim(text.substr(at, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - at));
      if (!key.empty()) attributes.push_back({AnsiUpper(key), "", false});
      if (semicolon == std::string_view::npos) break;
      at = semicolon + 1;
      continue;
    }
    const std::string key = AnsiUpper(Trim(text.substr(at, equals - at)));
    size_t value_at = equals + 1;
    while (value_at < text.size() && (text[value_at] == ' ' || text[value_at] == '\t')) ++value_at;
    std::string value;
    const bool braced = value_at < text.size() && text[value_at] == '{';
    if (braced) {
      size_t pos = value_at + 1;
      while (pos < text.size()) {
        if (text[pos] == '}') {
          if (pos + 1 < text.size() && text[pos + 1] == '}') {
            value += '}';
            pos += 2;
            continue;
          }
          break;
        }
        value += text[pos++];
      }
      at = text.find(';', pos);
    } else {
      const size_t end = text.find(';', value_at);
      value = Trim(text.substr(value_at, end == std::string_view::npos ? std::string_view::npos : end - value_at));
      at = end;
    }
    attributes.push_back({key, value, braced});
    if (at == std::string_view::npos) break;
    ++at;
  }
  return attributes;
}

// Splits the text as a driver does that scans for ";key=" and knows no
// braces (the SQLite driver): every ";" ends a value. Each piece's key is
// trimmed, so this reading finds every key such a driver finds.
std::vector<Attribute> PlainAttributes(std::string_view text) {
  std::vector<Attribute> attributes;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find(';', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      attributes.push_back({AnsiUpper(Trim(piece.substr(0, equals))),
                            Trim(piece.substr(equals + 1)), false});
    }
    at = end + 1;
  }
  return attributes;
}

// The drivers (name and attributes, upper-cased) or data sources (name
// and driver name) of the ODBC configuration, as the driver manager lists
// them.
std::vector<std::pair<std::string, std::string>> Registered(bool drivers) {
  std::vector<std::pair<std::string, std::string>> found;
  SQLHENV environment = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) return found;
  SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[512];
  SQLCHAR detail[2048];
  SQLSMALLINT name_length = 0;
  SQLSMALLINT detail_length = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (true) {
    const SQLRETURN ret =
        drivers ? SQLDrivers(environment, direction, name, sizeof name, &name_length, detail,
                             sizeof detail, &detail_length)
                : SQLDataSources(environment, direction, name, sizeof name, &name_length, detail,
                                 sizeof detail, &detail_length);
    if (!SQL_SUCCEEDED(ret)) break;
    // SQLDrivers separates its attributes with NULs.
    std::string attributes(reinterpret_cast<char*>(detail),
                           static_cast<size_t>(std::max<SQLSMALLINT>(0, std::min<SQLSMALLINT>(detail_length, sizeof detail - 1))));
    for (char& c : attributes) {
      if (c == '\0') c = ';';
    }
    found.push_back({AnsiUpper(reinterpret_cast<char*>(name)), AnsiUpper(attributes)});
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return found;
}

std::optional<std::string> RegisteredDriver(const std::string& name) {
  for (const auto& [driver, attributes] : Registered(true)) {
    if (driver == AnsiUpper(name)) return driver + ";" + attributes;
  }
  return std::nullopt;
}

std::optional<std::string> RegisteredSourceDriver(const std::string& name) {
  for (const auto& [source, driver] : Registered(false)) {
    if (source == AnsiUpper(name)) return driver;
  }
  return std::nullopt;
}

bool IsFileDatabaseDriver(const std::string& description) {
  return description.find("SQLITE") != std::string::npos;
}

// Whether a driver reads braced values as the driver manager does; only
// PostgreSQL's is known to.
bool ReadsBraces(const std::string& description) {
  return description.find("PSQLODBC") != std::string::npos;
}

// What path names below the data root, once links are resolved; nullopt
// when it lies outside (or is the root itself).
std::optional<std::string> BelowDataRoot(const std::string& path) {
  std::string root;
  {
    std::lock_guard<std::mutex> hold(g_rules_mutex);
    root = g_data_root;
  }
  if (root.empty()) return std::nullopt;
  std::error_code failure;
  const fs::path wanted = fs::weakly_canonical(fs::absolute(path, failure), failure);
  if (failure) return std::nullopt;
  const std::string candidate = wanted.string() + "/";
  if (candidate.compare(0, root.size(), root) != 0 || candidate.size() <= root.size()) {
    return std::nullopt;
  }
  return candidate.substr(root.size());
}

// Why SQLite last refused a statement on this thread; see TakeSqlRefusal.
thread_local std::string t_sql_refusal;

// The authorizer of every SQLite connection of a restricted process. It
// runs while a statement is prepared, so a refused statement runs no part.
// ATTACH with an empty name is the temporary database of plain VACUUM;
// any other ATTACH (a name that is an expression arrives as null) and
// VACUUM INTO, which attaches its target, reach files.
int AuthorizeSql(void*, int action, const char* first, const char* second, const char*,
                 const char*) {
  if (action == SQLITE_ATTACH && (first == nullptr || *first != '\0')) {
    t_sql_refusal =
        "The server does not attach database files (ATTACH, VACUUM INTO): SQL here is data "
        "access only";
    return SQLITE_DENY;
  }
  // The folder of every connection's temporary files is the process's.
  if (action == SQLITE_PRAGMA && first != nullptr && second != nullptr &&
      ::strcasecmp(first, "temp_store_directory") == 0) {
    t_sql_refusal =
        "The server does not move its temporary files (temp_store_directory): SQL here is data "
        "access only";
    return SQLITE_DENY;
  }
  // load_extension runs a library's code; fts3_tokenizer with two
  // arguments installs a tokenizer from a pointer that the SQL gives.
  if (action == SQLITE_FUNCTION && second != nullptr) {
    for (const char* function : {"load_extension", "fts3_tokenizer"}) {
      if (::strcasecmp(second, function) != 0) continue;
      t_sql_refusal = std::string("The server does not run ") + function +
                      ": SQL here is data access only";
      return SQLITE_DENY;
    }
  }
  return SQLITE_OK;
}

// Run by SQLite on every connection opened after RestrictConnections,
// whoever opens it (our code or a driver). The driver may switch
// extension loading on again after opening; the authorizer still refuses
// the SQL function. A failure here fails the open.
int GuardSqliteConnection(sqlite3* connection, const char** message,
                          const sqlite3_api_routines*) {
  int status = sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (status == SQLITE_OK) status = sqlite3_set_authorizer(connection, AuthorizeSql, nullptr);
  if (status != SQLITE_OK && message != nullptr) {
    *message = sqlite3_mprintf("%s", "the server's SQL guard could not be installed");
  }
  return status;
}

}  // namespace

void RestrictConnections(const std::string& data_root) {
  // SQLite keeps one entry per function, however often it is registered.
  // The cast to void(*)(void) is the form sqlite3_auto_extension takes.
  if (sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&GuardSqliteConnection)) !=
      SQLITE_OK) {
    throw std::runtime_error("the SQLite guard of the server's connections cannot be installed");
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

std::optional<std::string> RefusedDataSource(std::string_view name) {
  if (!g_restricted) return std::nullopt;
  if (!RegisteredSourceDriver(std::string(name))) {
    return "Data source " + std::string(name) +
           " is not one of the server's ODBC configuration";
  }
  return std::nullopt;
}

std::optional<std::string> RefusedConnectionString(std::string_view text) {
  if (!g_restricted) return std::nullopt;
  // The driver manager's reading decides which drivers load.
  const std::vector<Attribute> attributes = Attributes(text);
  std::vector<std::string> drivers;  // descriptions of the named drivers
  for (const Attribute& attribute : attributes) {
    const std::string& value = attribute.value;
    if (attribute.key == "DRIVER") {
      if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos) {
        return "Connection refused: the driver is given as a path (" + value +
               "); name a driver registered in the server's ODBC configuration";
      }
      const std::optional<std::string> registered = RegisteredDriver(value);
      if (!registered) {
        return "Connection refused: driver " + value +
               " is not registered in the server's ODBC configuration";
      }
      drivers.push_back(*registered);
    } else if (attribute.key == "DSN") {
      const std::optional<std::string> driver = RegisteredSourceDriver(value);
      if (!driver) {
        return "Connection refused: data source " + value +
               " is not one of the server's ODBC configuration";
      }
      drivers.push_back(*driver + ";" + RegisteredDriver(*driver).value_or(""));
    }
  }
  std::string all_drivers;
  for (const std::string& driver : drivers) all_drivers += driver + ";";
  // Keys and files, in both readings: a driver that knows no braces finds
  // attributes that the driver manager took for part of a braced value.
  for (const std::vector<Attribute>& reading : {attributes, PlainAttributes(text)}) {
    for (const Attribute& attribute : reading) {
      const std::string& key = attribute.key;
      if (key == "SETUP" || key == "FILEDSN" || key == "SAVEFILE" || key == "LOADEXT") {
        return "Connection refused: the key " + key + " is not accepted by the server";
      }
      if (key != "DATABASE" && key != "DBQ") continue;
      const std::string& value = attribute.value;
      const bool is_path = IsFileDatabaseDriver(all_drivers) ||
                           value.find('/') != std::string::npos ||
                           value.find('\\') != std::string::npos;
      if (!is_path) continue;
      const std::optional<std::string> below = BelowDataRoot(value);
      if (!below) {
        return "Connection refused: the database file " + value +
               " lies outside the server's data folder";
      }
      if (const auto reserved = ReservedComponent(*below)) {
        return "Connection refused: the database file " + value + " lies in the folder " +
               *reserved + ", which is reserved for the server's own use";
      }
    }
  }
  const bool all_read_braces =
      !drivers.empty() && std::all_of(drivers.begin(), drivers.end(), ReadsBraces);
  for (const Attribute& attribute : attributes) {
    if (attribute.braced && !all_read_braces &&
        attribute.value.find_first_of(";=") != std::string::npos) {
      return "Connection refused: the braced value of " + attribute.key +
             " holds \";\" or \"=\", which the driver would read as further attributes";
    }
  }
  return std::nullopt;
}

std::optional<std::string> TakeSqlRefusal() {
  if (t_sql_refusal.empty()) return std::nullopt;
  return std::exchange(t_sql_refusal, std::string());
}
