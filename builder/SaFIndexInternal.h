// File-name helpers shared by the findex and deleted-key builders: names in
// the Indexes folder match whatever their case, and unique scratch names.
// Pure functions on paths; they never throw beyond std::bad_alloc. Used only
// inside the builder library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace safindex_internal {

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

// "tmp" followed by six letters and digits, for a new file of folder.
inline std::string ScratchName(std::mt19937& generator) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string name = "tmp";
  for (int index = 0; index < 6; ++index) name += kChars[pick(generator)];
  return name;
}

// Gives source a second name "tmpXXXXXX" in folder that named no file
// before (link(2) refuses an existing name, so no other writer's file is
// taken over). Returns the new path, or nullopt with errno set.
inline std::optional<std::string> LinkUnique(const std::string& source, const std::string& folder) {
  std::random_device seed;
  std::mt19937 generator(seed());
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = folder + ScratchName(generator);
    if (::link(source.c_str(), path.c_str()) == 0) return path;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

}  // namespace safindex_internal
