#include "platform/CodePage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

namespace {

// The characters of bytes 0x80 to 0x9F; every other byte stands for the
// code point of its own value. 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no
// character of their own and map to the control code point of the same
// value, so that every byte survives a round trip through UTF-16.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

constexpr char16_t kReplacement = u'\uFFFD';

// The one casing table of the code page: each byte's upper and lower form.
// Pairs: a-z/A-Z, 0xE0-0xFE/0xC0-0xDE (without 0xF7 and 0xD7), and
// š/Š 0x9A/0x8A, œ/Œ 0x9C/0x8C, ž/Ž 0x9E/0x8E, ÿ/Ÿ 0xFF/0x9F. Letters whose
// other case 1252 lacks (ß 0xDF, µ 0xB5, ƒ 0x83) stay as they are.
struct CaseTable {
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
};

constexpr CaseTable MakeCaseTable() {
  CaseTable table;
  for (int byte = 0; byte < 256; ++byte) {
    table.upper[byte] = static_cast<unsigned char>(byte);
    table.lower[byte] = static_cast<unsigned char>(byte);
  }
  auto pair = [&table](int lower_byte, int upper_byte) {
    table.upper[lower_byte] = static_cast<unsigned char>(upper_byte);
    table.lower[upper_byte] = static_cast<unsigned char>(lower_byte);
  };
  for (int letter = 'a'; letter <= 'z'; ++letter) pair(letter, letter - 0x20);
  for (int letter = 0xE0; letter <= 0xFE; ++letter) {
    if (letter != 0xF7) pair(letter, letter - 0x20);
  }
  pair(0x9A, 0x8A);
  pair(0x9C, 0x8C);
  pair(0x9E, 0x8E);
  pair(0xFF, 0x9F);
  return table;
}

constexpr CaseTable kCase = MakeCaseTable();

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The byte of a UTF-16 unit, or -1 when 1252 has no such character.
int AnsiByteOf(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c > 0x2122) return -1;  // the highest character of kHighControls
  for (int index = 0; index < 32; ++index) {
    if (kHighControls[index] == c) return 0x80 + index;
  }
  return -1;
}

void AppendCodePoint(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[pos] and advances pos. A sequence that
// is invalid (a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF, a cut-off sequence) yields U+FFFD for its longest
// valid-looking start, and decoding resumes at the first byte that broke it.
char32_t DecodeUtf8(std::string_view text, size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int continuation_count;
  char32_t code_point;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_count = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_count = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }
  for (int index = 0; index < continuation_count; ++index) {
    if (pos >= text.size()) return kReplacement;
    const auto next = static_cast<unsigned char>(text[pos]);
    const unsigned char low = index == 0 ? second_low : 0x80;
    const unsigned char high = index == 0 ? second_high : 0xBF;
    if (next < low || next > high) return kReplacement;
    code_point = (code_point << 6) | (next & 0x3F);
    ++pos;
  }
  return code_point;
}

}  // namespace

char16_t AnsiToWideChar(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kHighControls[c - 0x80];
  return c;
}

char WideToAnsiChar(char16_t c) {
  const int byte = AnsiByteOf(c);
  return static_cast<char>(byte < 0 ? '?' : byte);
}

bool IsAnsiText(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return AnsiByteOf(c) >= 0; });
}

std::optional<COutsideAnsiCharacter> FirstOutsideAnsi(std::u16string_view text) {
  size_t position = 1;
  for (size_t at = 0; at < text.size(); ++at, ++position) {
    const char16_t unit = text[at];
    const bool pair = unit >= 0xD800 && unit < 0xDC00 && at + 1 < text.size() &&
                      text[at + 1] >= 0xDC00 && text[at + 1] < 0xE000;
    if (!pair && AnsiByteOf(unit) >= 0) continue;
    COutsideAnsiCharacter found;
    found.at = at;
    found.units = pair ? 2 : 1;
    found.code = pair ? 0x10000 + ((char32_t(unit) - 0xD800) << 10) +
                            (char32_t(text[at + 1]) - 0xDC00)
                      : char32_t(unit);
    found.position = position;
    return found;
  }
  return std::nullopt;
}

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(AnsiToWideChar(static_cast<unsigned char>(c)));
  return out;
}

size_t WideToAnsi(std::u16string_view text, char* out) {
  // ASCII in blocks of 16 units: a whole block narrowed at once.
  constexpr size_t kBlock = 16;
  size_t written = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (text.size() - pos >= kBlock) {
      char16_t any = 0;
      for (size_t k = 0; k < kBlock; ++k) any |= text[pos + k];
      if (any < 0x80) {
        for (size_t k = 0; k < kBlock; ++k) out[written + k] = static_cast<char>(text[pos + k]);
        written += kBlock;
        pos += kBlock - 1;
        continue;
      }
    }
    const char16_t unit = text[pos];
    if (unit < 0x80) {
      out[written++] = static_cast<char>(unit);
      continue;
    }
    // A surrogate pair is one character that 1252 lacks: one "?".
    if (IsHighSurrogate(unit) && pos + 1 < text.size() && IsLowSurrogate(text[pos + 1])) {
      ++pos;
      out[written++] = '?';
      continue;
    }
    out[written++] = WideToAnsiChar(unit);
  }
  return written;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string out(text.size(), '\0');
  out.resize(WideToAnsi(text, out.data()));
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) AppendCodePoint(out, DecodeUtf8(text, pos));
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char16_t unit = text[pos];
    if (IsHighSurrogate(unit) && pos + 1 < text.size() && IsLowSurrogate(text[pos + 1])) {
      const char32_t code_point =
          0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[pos + 1] - 0xDC00);
      AppendUtf8(out, code_point);
      ++pos;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, kReplacement);  // an unpaired surrogate is no character
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // U+FFFD decodes from exactly its own three bytes; anything else that
    // gives it is a broken sequence.
    if (DecodeUtf8(text, pos) == kReplacement && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) DecodeUtf8(text, pos);
  return count;
}

std::u16string TextFileToWide(std::string_view bytes) {
  const bool marked = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  if (marked || bytes.find('\0') != std::string_view::npos) {
    const bool little = !bytes.starts_with("\xFE\xFF");
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t pos = marked ? 2 : 0; pos + 1 < bytes.size(); pos += 2) {
      const auto first = static_cast<unsigned char>(bytes[pos]);
      const auto second = static_cast<unsigned char>(bytes[pos + 1]);
      out.push_back(static_cast<char16_t>(little ? first | second << 8 : first << 8 | second));
    }
    return out;
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) return Utf8ToWide(bytes.substr(3));
  return IsValidUtf8(bytes) ? Utf8ToWide(bytes) : AnsiToWide(bytes);
}

size_t Utf8ToAnsi(std::string_view text, char* out) {
  // ASCII in blocks of eight bytes: a block without a high bit is copied.
  constexpr size_t kBlock = 8;
  size_t written = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos >= kBlock) {
      uint64_t block;
      std::memcpy(&block, text.data() + pos, kBlock);
      if ((block & 0x8080808080808080ULL) == 0) {
        std::memcpy(out + written, &block, kBlock);
        written += kBlock;
        pos += kBlock;
        continue;
      }
    }
    const char32_t code_point = DecodeUtf8(text, pos);
    out[written++] =
        code_point > 0xFFFF ? '?' : WideToAnsiChar(static_cast<char16_t>(code_point));
  }
  return written;
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out(text.size(), '\0');
  out.resize(Utf8ToAnsi(text, out.data()));
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendUtf8(out, AnsiToWideChar(static_cast<unsigned char>(c)));
  return out;
}

char AnsiUpper(char c) { return static_cast<char>(kCase.upper[static_cast<unsigned char>(c)]); }

char AnsiLower(char c) { return static_cast<char>(kCase.lower[static_cast<unsigned char>(c)]); }

namespace {

enum class Casing { kUpper, kLower };

// Unicode's simple case mapping of one character; a character of 1252 takes
// the 1252 table's form instead, so that both widths agree on it (µ, whose
// Unicode capital lies outside 1252, stays). Every simple mapping keeps a
// character in its plane: the UTF-16 length never changes.
char32_t CaseOf(char32_t c, Casing casing) {
  if (c < 0x10000) {
    const int byte = AnsiByteOf(static_cast<char16_t>(c));
    if (byte >= 0) {
      return AnsiToWideChar(casing == Casing::kUpper ? kCase.upper[byte] : kCase.lower[byte]);
    }
  }
  const UChar32 mapped = casing == Casing::kUpper ? u_toupper(static_cast<UChar32>(c))
                                                  : u_tolower(static_cast<UChar32>(c));
  return (mapped < 0x10000) == (c < 0x10000) ? static_cast<char32_t>(mapped) : c;
}

char16_t CaseOfUnit(char16_t c, Casing casing) {
  // ASCII, the common case, without a lookup.
  if (c < 0x80) {
    if (casing == Casing::kUpper) return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c;
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return c;
  return static_cast<char16_t>(CaseOf(c, casing));
}

// Cases text in place, a surrogate pair as the one character it stands
// for; a lone surrogate stays.
void CaseInPlace(char16_t* text, size_t length, Casing casing) {
  for (size_t at = 0; at < length; ++at) {
    const char16_t c = text[at];
    if (IsHighSurrogate(c) && at + 1 < length && IsLowSurrogate(text[at + 1])) {
      const char32_t code_point =
          0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[at + 1] - 0xDC00);
      const char32_t mapped = CaseOf(code_point, casing) - 0x10000;
      text[at] = static_cast<char16_t>(0xD800 + (mapped >> 10));
      text[++at] = static_cast<char16_t>(0xDC00 + (mapped & 0x3FF));
    } else {
      text[at] = CaseOfUnit(c, casing);
    }
  }
}

}  // namespace

char16_t WideUpper(char16_t c) { return CaseOfUnit(c, Casing::kUpper); }

char16_t WideLower(char16_t c) { return CaseOfUnit(c, Casing::kLower); }

void WideUpperInPlace(char16_t* text, size_t length) { CaseInPlace(text, length, Casing::kUpper); }

std::string AnsiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiUpper(c);
  return out;
}

std::string AnsiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiLower(c);
  return out;
}

std::u16string WideUpper(std::u16string_view text) {
  std::u16string out(text);
  CaseInPlace(out.data(), out.size(), Casing::kUpper);
  return out;
}

std::u16string WideLower(std::u16string_view text) {
  std::u16string out(text);
  CaseInPlace(out.data(), out.size(), Casing::kLower);
  return out;
}
