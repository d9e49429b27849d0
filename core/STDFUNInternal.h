// Text walks shared by the 8-bit members of CSTDFUN and the UTF-16 members
// of CStringFuncU, written once for both widths: the field reader of the
// system's quoting rules and the masking of passwords. Pure functions on
// standard strings; they never throw beyond std::bad_alloc. Used only inside
// the core library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Value.h"

namespace stdfun_internal {

// The text of a string (empty when it holds none) and setting it whole.
inline std::string_view ViewOf(const CStr& text) {
  return text.Text() ? std::string_view(text.Text()) : std::string_view();
}
inline std::u16string_view ViewOf(const CWStr& text) {
  return text.Text() ? std::u16string_view(text.Text()) : std::u16string_view();
}
inline void Assign(CStr& target, const std::string& text) {
  target.SCopy0(text.c_str(), static_cast<int>(text.size()));
}
inline void Assign(CWStr& target, const std::u16string& text) {
  target.SCopy0(text.c_str(), static_cast<int>(text.size()));
}

// What a doubled double quote ("") in a field becomes.
enum class DoubledQuote {
  kOneQuote,            // one double quote
  kQuotesAsStripped,    // one double quote when stripping, two when not
  kApostrophes,         // one apostrophe when stripping, two when not
};

struct FieldRules {
  bool hash_spans = false;      // #...# spans keep their separators
  bool stop_at_lf = false;      // a line feed also ends the field
  bool stop_at_cr = false;      // a carriage return also ends the field
  DoubledQuote doubled = DoubledQuote::kOneQuote;
};

template <class Char>
struct FieldResult {
  std::basic_string<Char> field;
  size_t consumed = 0;  // characters the source loses, the ending one included
};

// The next field of source; nullopt when the end of the text ended it (the
// source is then to be left unchanged).
template <class Char>
std::optional<FieldResult<Char>> ReadField(std::basic_string_view<Char> source, Char separator,
                                           bool strip_quotes, const FieldRules& rules) {
  constexpr Char kQuote = static_cast<Char>('"');
  constexpr Char kHash = static_cast<Char>('#');
  constexpr Char kApostrophe = static_cast<Char>('\'');
  FieldResult<Char> result;
  size_t pos = 0;
  while (pos < source.size() && source[pos] == separator) ++pos;
  bool in_quotes = false;
  bool in_span = false;
  while (pos < source.size()) {
    const Char c = source[pos];
    if (c == separator && !in_quotes && !in_span) {
      result.consumed = pos + 1;
      return result;
    }
    if ((rules.stop_at_lf && c == static_cast<Char>('\n')) ||
        (rules.stop_at_cr && c == static_cast<Char>('\r'))) {
      result.consumed = pos + 1;
      return result;
    }
    if (c == kQuote && pos + 1 < source.size() && source[pos + 1] == kQuote) {
      switch (rules.doubled) {
        case DoubledQuote::kOneQuote:
          result.field += kQuote;
          break;
        case DoubledQuote::kQuotesAsStripped:
          result.field.append(strip_quotes ? 1 : 2, kQuote);
          break;
        case DoubledQuote::kApostrophes:
          result.field.append(strip_quotes ? 1 : 2, kApostrophe);
          break;
      }
      pos += 2;
      continue;
    }
    if (c == kQuote && !in_span) {
      in_quotes = !in_quotes;
      if (!strip_quotes) result.field += c;
    } else if (rules.hash_spans && c == kHash && !in_quotes) {
      in_span = !in_span;
      if (!strip_quotes) result.field += c;
    } else {
      result.field += c;
    }
    ++pos;
  }
  return std::nullopt;
}

template <class Char>
Char AsciiUpperChar(Char c) {
  return (c >= static_cast<Char>('a') && c <= static_cast<Char>('z'))
             ? static_cast<Char>(c - ('a' - 'A'))
             : c;
}

// Whether text at pos starts with the ASCII word (any case).
template <class Char>
bool StartsWithCaseless(std::basic_string_view<Char> text, size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (size_t index = 0; index < word.size(); ++index) {
    if (AsciiUpperChar(text[pos + index]) != static_cast<Char>(word[index])) return false;
  }
  return true;
}

template <class Char>
bool IsKeyBoundary(Char c) {
  switch (static_cast<char32_t>(c)) {
    case ';': case ' ': case '\t': case '\r': case '\n': case '{': case '"': case '\'':
    case ',': case ':': case '(':
      return true;
    default:
      return false;
  }
}

template <class Char>
bool IsBlank(Char c) {
  return c == static_cast<Char>(' ') || c == static_cast<Char>('\t');
}

// End of a connection-string value starting at pos: a braced value runs to
// its closing "}" ("}}" is an escaped brace), any other to the next ";",
// or, inside a double-quoted statement word (quoted), to the quote that
// closes the word ("" inside it is one quote of the value).
template <class Char>
size_t ValueEnd(std::basic_string_view<Char> text, size_t pos, bool quoted) {
  if (pos < text.size() && text[pos] == static_cast<Char>('{')) {
    size_t index = pos + 1;
    while (index < text.size()) {
      if (text[index] == static_cast<Char>('}')) {
        if (index + 1 < text.size() && text[index + 1] == static_cast<Char>('}')) {
          index += 2;
          continue;
        }
        return index + 1;
      }
      ++index;
    }
    return text.size();
  }
  size_t index = pos;
  while (index < text.size() && text[index] != static_cast<Char>(';')) {
    if (quoted && text[index] == static_cast<Char>('"')) {
      if (index + 1 >= text.size() || text[index + 1] != static_cast<Char>('"')) break;
      ++index;
    }
    ++index;
  }
  return index;
}

// End of one blank-separated word of a statement starting at pos (quoted
// words keep their blanks; "" inside quotes is one quote).
template <class Char>
size_t StatementWordEnd(std::basic_string_view<Char> text, size_t pos) {
  bool in_quotes = false;
  size_t index = pos;
  while (index < text.size()) {
    const Char c = text[index];
    if (c == static_cast<Char>('"')) {
      in_quotes = !in_quotes;
    } else if (!in_quotes && (IsBlank(c) || c == static_cast<Char>(';') ||
                              c == static_cast<Char>('\r') || c == static_cast<Char>('\n'))) {
      break;
    }
    ++index;
  }
  return index;
}

// Whether a connection-string key names a secret: it ends in "PASSWORD"
// or "PWD" in any case (PWD, Password, sslpassword, UPWD, ...).
template <class Char>
bool IsSecretKey(std::basic_string_view<Char> key) {
  for (std::string_view ending : {std::string_view("PASSWORD"), std::string_view("PWD")}) {
    if (key.size() >= ending.size() && StartsWithCaseless(key, key.size() - ending.size(), ending)) {
      return true;
    }
  }
  return false;
}

// Whether text may hold a password: an item whose key names a secret
// (IsSecretKey) with a value, the password word of a CONNECT statement, or
// a call of ConnectToDatabase. A wide net over any text, for choosing the
// mode that a text file is written with (a file that may hold one is for
// its owner alone); never used to mask: passwords are masked by the
// readers that know them (MaskConnectionString, ShownLine,
// CVbScript::MaskLine).
template <class Char>
bool MayHoldPassword(std::basic_string_view<Char> text) {
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (StartsWithCaseless(text, pos, "CONNECTTODATABASE")) return true;
  }
  // Whether text[pos] lies inside a double-quoted word, counted once
  // from the start (SET CONNECTIONSTRING "...;PWD=x" keeps its closing
  // quote).
  bool quoted = false;
  size_t counted = 0;
  auto quoted_at = [&](size_t pos) {
    for (; counted < pos; ++counted) {
      if (text[counted] == static_cast<Char>('"')) quoted = !quoted;
    }
    return quoted;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const bool at_boundary = pos == 0 || IsKeyBoundary(text[pos - 1]);
    if (at_boundary) {
      size_t key_end = pos;
      while (key_end < text.size() && !IsKeyBoundary(text[key_end]) && !IsBlank(text[key_end]) &&
             text[key_end] != static_cast<Char>('=')) {
        ++key_end;
      }
      if (IsSecretKey(text.substr(pos, key_end - pos))) {
        size_t index = key_end;
        while (index < text.size() && IsBlank(text[index])) ++index;
        if (index < text.size() && text[index] == static_cast<Char>('=')) {
          ++index;
          while (index < text.size() && IsBlank(text[index])) ++index;
          if (ValueEnd(text, index, quoted_at(index)) > index) return true;
        }
      }
      if (StartsWithCaseless(text, pos, "CONNECT") && pos + 7 < text.size() &&
          IsBlank(text[pos + 7])) {
        // CONNECT dsn [user [password]]: the third word is a password.
        size_t index = pos + 7;
        for (int word = 0; word < 2; ++word) {
          while (index < text.size() && IsBlank(text[index])) ++index;
          index = StatementWordEnd(text, index);
        }
        size_t start = index;
        while (start < text.size() && IsBlank(text[start])) ++start;
        if (StatementWordEnd(text, start) > start) return true;
      }
    }
    ++pos;
  }
  return false;
}

// Trims. The named blank trims keep their one-character rule: the right
// walk stops before the first character, and a blank-only text stays. The
// set trims cut after wherever the right walk stopped.
inline constexpr size_t kMaxTrimLength = 1999;
// The message of a text beyond kMaxTrimLength.
inline constexpr char kStringTooLong[] = "String too long (more than 1999 characters)";

// New length after the named right trim.
template <class Char, class Pred>
size_t NamedRightLength(std::basic_string_view<Char> text, Pred is_blank) {
  for (size_t pos = text.size(); pos-- > 1;) {
    if (!is_blank(text[pos])) return pos + 1;
  }
  return text.size();
}

// Characters the named left trim removes.
template <class Char, class Pred>
size_t NamedLeftCount(std::basic_string_view<Char> text, Pred is_blank) {
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (!is_blank(text[pos])) return pos;
  }
  return 0;
}

template <class Char, class Pred>
size_t SetRightLength(std::basic_string_view<Char> text, Pred in_set) {
  if (text.empty()) return 0;
  size_t pos = text.size() - 1;
  while (pos >= 1 && in_set(text[pos])) --pos;
  return pos + 1;
}

template <class Char, class Pred>
size_t SetLeftCount(std::basic_string_view<Char> text, Pred in_set) {
  size_t pos = 0;
  while (pos < text.size() && in_set(text[pos])) ++pos;
  return pos;
}

// The set trim of STrim / TrimW on a terminated buffer.
template <class Char>
void TrimSetInPlace(Char* text, std::basic_string_view<Char> set, int mode) {
  if (mode != 0 && mode != 1 && mode != 2) return;
  auto in_set = [set](Char c) { return set.find(c) != std::basic_string_view<Char>::npos; };
  std::basic_string_view<Char> view(text);
  size_t length = view.size();
  if (mode == 0 || mode == 1) length = SetRightLength(view, in_set);
  size_t skip = 0;
  if (mode == 0 || mode == 2) skip = SetLeftCount(view.substr(0, length), in_set);
  std::char_traits<Char>::move(text, text + skip, length - skip);
  text[length - skip] = Char(0);
}

// Every occurrence of search replaced; replacements are not searched again.
template <class Char>
std::basic_string<Char> ReplaceAll(std::basic_string_view<Char> text,
                                   std::basic_string_view<Char> search,
                                   std::basic_string_view<Char> replacement) {
  std::basic_string<Char> result;
  if (search.empty()) return std::basic_string<Char>(text);
  size_t from = 0;
  for (size_t hit = text.find(search); hit != std::basic_string_view<Char>::npos;
       hit = text.find(search, from)) {
    result.append(text.substr(from, hit - from));
    result.append(replacement);
    from = hit + search.size();
  }
  result.append(text.substr(from));
  return result;
}

// Key files of the installation (the stored-connection key, the server
// key) in the home Config folder. Each throws CSTDFUNException with method.
// The Config folder of home, found whatever its case; no trailing "/".
std::string ConfigFolderOf(const std::string& home);
// ConfigFolderOf(home) as every program resolves it before it reads or
// makes a file in it: one of this account's is handed over to the
// installation at its first use in the process (kHomeConfigFolder:
// the installation's group, mode 0750, this account's files in it the
// group's to read but for the saved connections' key, and home the
// group's to pass through); with create, a missing Config, and home, is
// made so. A folder that cannot be used for the installation is refused.
std::string UseConfigFolder(const std::string& home, bool create, std::string_view method);
// Whether the key file at path is the installation's (the server key,
// which every account of the installation reads) or its owner's alone.
enum class KeyReaders { kInstallation, kOwner };
// Reads size bytes of the key file at path; false when it does not exist.
// A key that this account cannot read is named with its owner, group and
// mode, or with the folder on its way that this account may not pass
// through, and what lets it read the key.
bool ReadKeyFile(const std::string& path, unsigned char* key, size_t size, KeyReaders readers,
                 std::string_view method);
// Writes size random bytes under a temporary name with mode and group
// (group < 0: the creator's) and links it to path; when another process
// was first, its file stays.
void CreateKeyFile(const std::string& path, size_t size, int mode, int group,
                   std::string_view method);

}  // namespace stdfun_internal
