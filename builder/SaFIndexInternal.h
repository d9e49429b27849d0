// File-name helpers shared by the findex and deleted-key builders: names in
// the Indexes folder match whatever their case (core/CaselessPath.h), and
// unique scratch names.
// Pure functions on paths; they never throw beyond std::bad_alloc. Used only
// inside the builder library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

#include "core/CaselessPath.h"

namespace safindex_internal {

using caseless_path::CaselessPath;
using caseless_path::FindCaseless;
using caseless_path::PathExists;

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
