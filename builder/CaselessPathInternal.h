// Lookups of existing files whatever the case of their names, shared by the
// findex, deleted-key and order units of the builder: names match as on the
// original file system, and new files take the spelling given. Pure
// functions on paths; they never throw beyond std::bad_alloc. Used only
// inside the builder library.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/CodePage.h"

namespace builder_internal {

inline bool PathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The path of the entry of folder (ending in "/") whose name equals
// file_name in any case of the code page; the exact spelling wins. nullopt
// when there is none.
inline std::optional<std::string> FindCaseless(const std::string& folder,
                                               std::string_view file_name) {
  std::string exact = folder + std::string(file_name);
  if (PathExists(exact)) return exact;
  const std::string wanted = AnsiUpper(file_name);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (AnsiUpper(name) == wanted) return folder + name;
  }
  return std::nullopt;
}

// The existing file of that name in any case, else folder + file_name as
// given (the spelling of a new file).
inline std::string CaselessPath(const std::string& folder, std::string_view file_name) {
  return FindCaseless(folder, file_name).value_or(folder + std::string(file_name));
}

}  // namespace builder_internal
