/*
 * Finds the library file that the driver manager would load for a registered ODBC driver and tells
 * its kind from that file's identity: the libraries it needs and the name it gives itself.
 * LibraryOfDriver reads the driver's library entry from odbcinst.ini through LibraryEntry,
 * resolves it to a file through LibraryFile, then reads the file with ReadLibraryIdentity.
 * LibraryFile searches the driver manager's own "odbc" folder first, then LTDL_LIBRARY_PATH, then
 * the loader's path. DriverFolder is worked out once per process and then shared.
 */
#include "core/connection/OdbcDrivers.h"

#include <dlfcn.h>
#include <odbcinst.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A library entry of a registered driver; "" when the name is not
// registered.
std::string LibraryEntry(const std::string& name) {
  // On a 64-bit build a Driver64 entry wins, and Driver is read only when Driver64 is empty.
  if constexpr (sizeof(void*) == 8) {
    std::string library = OdbcEntry(name, "Driver64", "odbcinst.ini");
    if (!library.empty()) return library;
  }
  return OdbcEntry(name, "Driver", "odbcinst.ini");
}

// The driver manager's own folder of drivers: "odbc" beside its libraries;
// "" when they cannot be found.
const std::string& DriverFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    // dladdr on a driver-manager function gives the file of the library that holds it. canonical
    // resolves links, so the "odbc" folder sits beside the real library rather than beside a link
    // to it.
    if (::dladdr(reinterpret_cast<void*>(&SQLGetPrivateProfileString), &info) == 0 ||
        info.dli_fname == nullptr) {
      return std::string();
    }
    std::error_code failure;
    const fs::path manager = fs::canonical(info.dli_fname, failure);
    return failure ? std::string() : (manager.parent_path() / "odbc").string();
  }();
  return folder;
}

// The folders of a search path variable, as libltdl splits it (":"; an
// empty entry names no folder).
std::vector<std::string> Folders(const char* variable) {
  std::vector<std::string> folders;
  const char* value = std::getenv(variable);
  std::string_view rest = value != nullptr ? value : "";
  while (!rest.empty()) {
    const size_t end = rest.find(':');
    // An end of 0 is an empty entry and adds nothing, so "a::b" gives "a" and "b". When end is
    // npos, substr takes the whole remaining text.
    if (end != 0) folders.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return folders;
}

// The file that the driver manager loads for a library entry (see the
// header); "" when none is found.
std::string LibraryFile(const std::string& entry) {
  if (entry.empty()) return "";
  // An entry containing "/" is a path and is not searched; a relative one is made absolute against
  // the current working directory.
  if (entry.find('/') != std::string::npos) {
    std::error_code failure;
    const fs::path file = fs::absolute(entry, failure);
    return failure ? std::string() : file.string();
  }
  std::vector<std::string> folders;
  if (!DriverFolder().empty()) folders.push_back(DriverFolder());
  for (std::string& folder : Folders("LTDL_LIBRARY_PATH")) folders.push_back(std::move(folder));
  for (const std::string& folder : folders) {
    const std::string file = folder + "/" + entry;
    // A folder counts only when the file's identity can be read, so an unreadable or foreign file
    // lets the search go on.
    if (ReadLibraryIdentity(file).identity) return file;
  }
  return FindLibraryAlongLoaderPath(entry).value_or("");
}

}  // namespace

std::string OdbcEntry(const std::string& section, const char* entry, const char* file) {
  char value[4096] = {0};
  if (section.empty()) return "";
  const int length = SQLGetPrivateProfileString(section.c_str(), entry, "", value,
                                                static_cast<int>(sizeof value), file);
  // A returned length that is too large is clamped to sizeof value - 1, so the copy never reads
  // past the buffer.
  return length > 0 ? std::string(value, static_cast<size_t>(std::min<int>(length, sizeof value - 1)))
                    : std::string();
}

DriverLibrary LibraryOfDriver(const std::string& name) {
  DriverLibrary library;
  library.entry = LibraryEntry(name);
  // An unregistered name holding "/" is taken as the library path itself.
  if (library.entry.empty() && name.find('/') != std::string::npos) library.entry = name;
  library.file = LibraryFile(library.entry);
  if (library.file.empty()) return library;
  const LibraryRead read = ReadLibraryIdentity(library.file);
  library.fault = read.fault;
  library.open_error = read.open_error;
  // A file whose identity cannot be read keeps its default kind, but the fault and the open error
  // are reported.
  if (!read.identity) return library;
  const LibraryIdentity& identity = *read.identity;
  const auto needs = [&](std::string_view prefix) {
    return std::any_of(identity.needed.begin(), identity.needed.end(),
                       [&](const std::string& needed) { return needed.starts_with(prefix); });
  };
  // The PostgreSQL test comes first, so a library needing libpq is PostgreSQL even if its soname
  // starts with libsqlite3odbc.
  if (needs("libpq.so.")) {
    library.kind = DriverKind::kPostgres;
  } else if (needs("libsqlite3.so.") && identity.soname.starts_with("libsqlite3odbc")) {
    library.kind = DriverKind::kSqlite;
  }
  return library;
}

bool DriverRegistered(const std::string& name) { return !LibraryEntry(name).empty(); }

std::optional<std::string> DataSourceDriver(const std::string& source) {
  // Reads the data source's Driver entry from odbc.ini; an empty or absent entry yields nullopt.
  std::string driver = OdbcEntry(source, "Driver", "odbc.ini");
  return driver.empty() ? std::nullopt : std::optional<std::string>(std::move(driver));
}
