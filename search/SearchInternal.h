// Helpers shared by the units of the search server: the quote-aware search
// of the statement reader, the token reader of scored key lists and the
// case-insensitive lookup of files in the data tree. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/CodePage.h"

// The first c at or after from that stands outside '...' and outside a
// #...# span; npos when there is none. A doubled quote toggles twice and so
// stays inside its text.
inline size_t FindUnquoted(std::u16string_view text, char16_t c, size_t from) {
  bool in_quote = false;
  bool in_hash = false;
  for (size_t pos = from; pos < text.size(); ++pos) {
    const char16_t here = text[pos];
    if (!in_hash && here == u'\'') {
      in_quote = !in_quote;
    } else if (!in_quote && here == u'#') {
      in_hash = !in_hash;
    } else if (!in_quote && !in_hash && here == c) {
      return pos;
    }
  }
  return std::u16string_view::npos;
}

// The ";"-terminated tokens of a scored key list ("200;(5,9);100;(7);"),
// read quote-aware; leading separators are skipped and a last piece without
// its ";" is no token.
inline std::vector<std::string> SplitScoredKeys(std::string_view keys) {
  std::vector<std::string> tokens;
  size_t pos = keys.find_first_not_of(';');
  while (pos != std::string_view::npos && pos < keys.size()) {
    bool in_quote = false;
    bool in_hash = false;
    size_t end = pos;
    for (; end < keys.size(); ++end) {
      const char here = keys[end];
      if (!in_hash && here == '\'') in_quote = !in_quote;
      else if (!in_quote && here == '#') in_hash = !in_hash;
      else if (!in_quote && !in_hash && here == ';') break;
    }
    if (end >= keys.size()) break;
    tokens.emplace_back(keys.substr(pos, end - pos));
    pos = end + 1;
  }
  return tokens;
}

// The path of file in folder (which ends in "/"): the exact name when it
// exists, else the first entry whose name matches it without regard to
// letter case (names of the data tree are case-insensitive), else the exact
// name, which then does not exist.
inline std::string FindDataFile(const std::string& folder, const std::string& file) {
  std::error_code error;
  const std::string exact = folder + file;
  if (std::filesystem::exists(exact, error)) return exact;
  const std::string wanted = AnsiUpper(file);
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (AnsiUpper(name) == wanted && it->is_regular_file(error)) return folder + name;
  }
  return exact;
}
