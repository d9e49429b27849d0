#include "core/CaselessPath.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/CodePage.h"

namespace caseless_path {

bool PathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> FindCaseless(const std::string& folder, std::string_view name) {
  std::string exact = folder + std::string(name);
  if (PathExists(exact)) return exact;
  const std::string wanted = AnsiUpper(name);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string found = entry->path().filename().string();
    if (AnsiUpper(found) == wanted) return folder + found;
  }
  return std::nullopt;
}

std::string CaselessPath(const std::string& folder, std::string_view name) {
  return FindCaseless(folder, name).value_or(folder + std::string(name));
}

}  // namespace caseless_path
