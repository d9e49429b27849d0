// The system code page: Windows-1252, from one table of our own, with the
// round trips that Windows keeps for 0x81, 0x8D, 0x8F, 0x90 and 0x9D (they
// map to U+0081 and so on). UTF-16 characters that 1252 lacks become "?".
// 8-bit text is upper- and lower-cased by one 1252 table. UTF-16 text is
// cased by Unicode's simple case mapping (every script, a surrogate pair as
// its one character), except that a character of 1252 takes the table's
// form, so that casing a text and converting it commute for every 1252
// character. Casing never changes a text's length. All functions are pure
// and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

char16_t AnsiToWideChar(unsigned char c);
// '?' when 1252 has no such character.
char WideToAnsiChar(char16_t c);

// Whether 1252 holds every character of text: nothing of it would become
// "?" in WideToAnsi.
bool IsAnsiText(std::u16string_view text);

// The first character of a text that 1252 lacks (one that WideToAnsi
// turns into "?"): where it starts in the text, in UTF-16 units; how many
// units it takes (2 for a surrogate pair, which is one character); its
// code point (a lone surrogate's own unit); and its position counted in
// characters from 1, a surrogate pair counting once.
struct COutsideAnsiCharacter {
  size_t at = 0;
  size_t units = 1;
  char32_t code = 0;
  size_t position = 1;
};
// nullopt when IsAnsiText(text).
std::optional<COutsideAnsiCharacter> FirstOutsideAnsi(std::u16string_view text);

std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
// WideToAnsi into out, which has room for text.size() bytes; returns the
// bytes written (a surrogate pair gives one "?", so never more).
size_t WideToAnsi(std::u16string_view text, char* out);
// UTF-8 (as drivers deliver text) to 1252; invalid sequences become "?".
std::string Utf8ToAnsi(std::string_view text);
// Utf8ToAnsi into out, which has room for text.size() bytes; returns the
// bytes written (never more: each character has at least one byte).
size_t Utf8ToAnsi(std::string_view text, char* out);
std::string AnsiToUtf8(std::string_view text);
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);
// The characters of UTF-8 text (code points; an invalid byte counts one).
size_t Utf8Length(std::string_view text);
// The text of a file, the one reading of the text files that people and
// programs write (scripts, rule files, the texts that clients edit):
// UTF-16 (little or big endian) after its byte-order mark; without a mark,
// UTF-16LE when the bytes hold a NUL (which no UTF-8 text file does); else
// UTF-8 after its mark or when the bytes are valid UTF-8, else
// Windows-1252. An odd last byte of UTF-16 is not a whole character and is
// dropped.
std::u16string TextFileToWide(std::string_view bytes);

char AnsiUpper(char c);
char AnsiLower(char c);
// One UTF-16 unit alone: a surrogate stays as it is.
char16_t WideUpper(char16_t c);
char16_t WideLower(char16_t c);
std::string AnsiUpper(std::string_view text);
std::string AnsiLower(std::string_view text);
std::u16string WideUpper(std::u16string_view text);
std::u16string WideLower(std::u16string_view text);
// WideUpper of the length characters at text, in place.
void WideUpperInPlace(char16_t* text, size_t length);
