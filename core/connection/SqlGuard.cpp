#include "core/connection/SqlGuard.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

constexpr char kDataAccessOnly[] = ": SQL here is data access only";

// Pragmas that read, or set only the state of the connection that runs
// them, with or without a value. Sorted, for the binary search.
constexpr std::array<std::string_view, 49> kConnectionPragmas = {
    "analysis_limit",      "automatic_index",     "busy_timeout",
    "cache_size",          "cache_spill",         "case_sensitive_like",
    "cell_size_check",     "checkpoint_fullfsync", "collation_list",
    "compile_options",     "count_changes",       "data_version",
    "database_list",       "defer_foreign_keys",  "empty_result_callbacks",
    "foreign_key_check",   "foreign_key_list",    "foreign_keys",
    "freelist_count",      "full_column_names",   "fullfsync",
    "function_list",       "ignore_check_constraints", "index_info",
    "index_list",          "index_xinfo",         "integrity_check",
    "journal_size_limit",  "legacy_alter_table",  "max_page_count",
    "mmap_size",           "module_list",         "page_count",
    "pragma_list",         "query_only",          "quick_check",
    "read_uncommitted",    "recursive_triggers",  "reverse_unordered_selects",
    "secure_delete",       "short_column_names",  "shrink_memory",
    "synchronous",         "table_info",          "table_list",
    "table_xinfo",         "temp_store",          "threads",
    "wal_autocheckpoint",
};

// Pragmas whose value is kept in the database file (or its locks) for
// every later connection: read, never set. Sorted.
constexpr std::array<std::string_view, 9> kFilePragmas = {
    "application_id", "auto_vacuum",    "encoding",
    "journal_mode",   "locking_mode",   "page_size",
    "schema_version", "user_version",   "writable_schema",
};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, const char* name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::binary_search(list.begin(), list.end(), std::string_view(lower));
}

// Why SQLite last refused a statement on this thread; see TakeSqlRefusal.
thread_local std::string t_sql_refusal;

int Deny(std::string reason) {
  t_sql_refusal = std::move(reason) + kDataAccessOnly;
  return SQLITE_DENY;
}

// The authorizer of every guarded connection. It runs while a statement is
// prepared, so a refused statement runs no part. ATTACH with an empty name
// is the temporary database of plain VACUUM; any other ATTACH (a name that
// is an expression arrives as null) and VACUUM INTO, which attaches its
// target, reach files.
int AuthorizeSql(void*, int action, const char* first, const char* second, const char*,
                 const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      if (first != nullptr && *first == '\0') return SQLITE_OK;
      return Deny("Database files are not attached (ATTACH, VACUUM INTO)");
    case SQLITE_DETACH:
      return Deny("DETACH is not run");
    case SQLITE_PRAGMA: {
      const char* name = first != nullptr ? first : "";
      if (Listed(kConnectionPragmas, name)) return SQLITE_OK;
      if (second == nullptr && Listed(kFilePragmas, name)) return SQLITE_OK;
      if (Listed(kFilePragmas, name)) {
        return Deny(std::string("PRAGMA ") + name +
                    " is not set: it changes the database file for every connection");
      }
      return Deny(std::string("PRAGMA ") + name + " is not run");
    }
    case SQLITE_FUNCTION:
      for (const char* function : {"load_extension", "fts3_tokenizer"}) {
        if (second == nullptr || ::strcasecmp(second, function) != 0) continue;
        return Deny(std::string("The function ") + function + " is not run");
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// How many CGuardedSqlConnect of this thread live: the connections opened
// meanwhile are the library's.
thread_local int t_guarded_connects = 0;

// The guarded connection that this thread opened last since its latest
// CGuardedSqlConnect began; see CGuardedSqlConnect::Guarded.
thread_local sqlite3* t_opened_connection = nullptr;

// The guarded connections that are open and whose driver handles are
// known (CGuardedSqlConnect::Guarded), each with its driver handle: the
// connections that the driver manager's pool may hand back to the library.
std::mutex g_open_mutex;
std::map<sqlite3*, const void*> g_open_connections;

// SQLite ends a collation when its connection closes: the collation that
// every guarded connection gets tells when it closes, which no other
// callback of this SQLite version does. It compares as BINARY does.
constexpr char kClosingCollation[] = "nvx_library_connection";

int CompareBytes(void*, int left_size, const void* left, int right_size, const void* right) {
  const int common = std::memcmp(left, right, static_cast<size_t>(std::min(left_size, right_size)));
  return common != 0 ? common : left_size - right_size;
}

void ForgetConnection(void* connection) {
  const std::lock_guard<std::mutex> hold(g_open_mutex);
  g_open_connections.erase(static_cast<sqlite3*>(connection));
}

// Run by SQLite on every connection opened after GuardSqlConnections,
// whoever opens it; it guards those opened under a CGuardedSqlConnect (our
// code or a driver called from there) and leaves the rest alone. A driver
// that switches extension loading on again after opening still meets the
// authorizer for the SQL function. A failure here fails the open.
int GuardSqliteConnection(sqlite3* connection, const char** message,
                          const sqlite3_api_routines*) {
  if (t_guarded_connects == 0) return SQLITE_OK;
  int status = sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (status == SQLITE_OK) {
    status = sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  }
  if (status == SQLITE_OK) status = sqlite3_set_authorizer(connection, AuthorizeSql, nullptr);
  if (status == SQLITE_OK) {
    status = sqlite3_create_collation_v2(connection, kClosingCollation, SQLITE_UTF8, connection,
                                         CompareBytes, ForgetConnection);
  }
  if (status == SQLITE_OK) t_opened_connection = connection;
  if (status != SQLITE_OK && message != nullptr) {
    *message = sqlite3_mprintf("%s", "the SQL guard of the connection could not be installed");
  }
  return status;
}

}  // namespace

void GuardSqlConnections() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // SQLite keeps one entry per function, however often it is registered.
    // The cast to void(*)(void) is the form sqlite3_auto_extension takes.
    if (sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&GuardSqliteConnection)) !=
        SQLITE_OK) {
      throw std::runtime_error("the SQL guard of the process's connections cannot be installed");
    }
  });
}

CGuardedSqlConnect::CGuardedSqlConnect() {
  ++t_guarded_connects;
  t_opened_connection = nullptr;
}

CGuardedSqlConnect::~CGuardedSqlConnect() {
  if (--t_guarded_connects == 0) t_opened_connection = nullptr;
}

bool CGuardedSqlConnect::Guarded(const void* driver_connection) {
  const std::lock_guard<std::mutex> hold(g_open_mutex);
  if (sqlite3* opened = std::exchange(t_opened_connection, nullptr)) {
    g_open_connections[opened] = driver_connection;
    return true;
  }
  return driver_connection != nullptr &&
         std::any_of(g_open_connections.begin(), g_open_connections.end(),
                     [driver_connection](const std::pair<sqlite3* const, const void*>& open) {
                       return open.second == driver_connection;
                     });
}

std::optional<std::string> TakeSqlRefusal() {
  if (t_sql_refusal.empty()) return std::nullopt;
  return std::exchange(t_sql_refusal, std::string());
}
