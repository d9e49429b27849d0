// The names of a findex's companions: the findexes that an update adds
// beside a findex and that searches read with it, each a file pair of its
// own in the Indexes folder (see builder/doc/findex_format.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A companion of findex F is "F" + kCompanionMark + n, n = 1, 2, ...
inline constexpr char kCompanionMark[] = "_ADD_";
// The name of companion number of findex; number 0 is findex itself.
inline std::string CompanionName(const std::string& findex, int32_t number) {
  return number == 0 ? findex : findex + kCompanionMark + std::to_string(number);
}
// The findex whose companion name is: "F" for "F_ADD_<digits>" (the mark in
// any case); nullopt for any other name.
inline std::optional<std::string> CompanionOwner(const std::string& name) {
  const std::string_view mark = kCompanionMark;
  for (size_t at = name.size(); at-- > 1;) {
    if (name[at] < '0' || name[at] > '9') {
      if (at + 1 == name.size() || at + 1 < mark.size() + 1) return std::nullopt;
      const size_t start = at + 1 - mark.size();
      for (size_t i = 0; i < mark.size(); ++i) {
        const char c = name[start + i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != mark[i]) {
          return std::nullopt;
        }
      }
      return name.substr(0, start);
    }
  }
  return std::nullopt;
}
