// CStringFuncU: static functions on UTF-16 text: casing, replacing, trims,
// the field readers of the system's quoting rules, separator
// specifications, blanks around "=", dropping spans for the text functions
// and timestamps as text.
//
// Field rules (NextFieldW, NextFieldHashW and CSTDFUN::NextField): leading
// separators are skipped; a field ends at the separator outside quotes (and
// outside #...# spans where the reader has them); a doubled double quote is
// one character pair; a single double quote switches quoting and stays in
// the field unless stripQuotes is set; a field that the end of the text
// ends is no field: the reader returns nullptr and leaves the source as it
// was, so callers append a separator first.
//
// All members are static and keep no state; any thread may call them.
// Failures raise CStringFuncUException (module word "StringFuncU").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(StringFuncU);

// The separators of a findex when none are given: ; , . ( ) " ? ! : - blank
// CR tab LF.
inline constexpr std::u16string_view kDefaultSeparators = u";,.()\"?!:- \r\t\n";

// The blanks that no word keeps at either end, 8-bit and UTF-16 alike:
// blank, tab, line feed and carriage return.
inline constexpr std::string_view kWordBlanks = " \t\n\r";
inline constexpr std::u16string_view kWordBlanksW = u" \t\n\r";

class CStringFuncU {
 public:
  // ReplaceAllW works in areas of this many characters (with the zero).
  static constexpr size_t kReplaceAllSize = 100;
  // ParseSeparators keeps at most this many characters of decoded text.
  static constexpr size_t kMaxSeparators = 199;

  // Requires: result holds at least 40 characters. A null timestamp raises
  // the bare wrap form "General Error (Module:StringFuncU)".
  static int TimestampToTextW(const CTimestamp* timestamp, char16_t* result);
  static char16_t* UpperW(char16_t* text);
  // Replaces every occurrence in a buffer of at least kReplaceAllSize
  // characters. A text, or a result, longer than 99 characters is left
  // unchanged.
  static void ReplaceAllW(char16_t* text, const char16_t* search, const char16_t* replacement);
  static void ReplaceW(CWStr& text, const char16_t* search, const char16_t* replacement);
  // Decodes "%nnn" codes (cut to kMaxSeparators characters), then the names
  // <SPACE>, <TAB>, <LINE_FEED> (CR) and <NEW_LINE> (LF); addDefaults 1
  // appends kDefaultSeparators. Returns 0.
  static int ParseSeparators(CWStr& separators, int addDefaults);
  // As CSTDFUN::STrim.
  static int TrimW(char16_t* text, const char16_t* set, int mode);
  // Removes blanks around each "=" outside quotes and #...# spans.
  static void TrimAroundEqualsW(CWStr& text);
  // Blank, LF, CR and tab are blanks; a blank-only text stays; the right
  // trim never looks at the first character.
  static void TrimLeftW(CWStr& text);
  static void TrimRightW(CWStr& text);
  // The same on 8-bit text, blanks (32) only, as STrimLeft and STrimRight.
  static void TrimLeft(CStr& text);
  static void TrimRight(CStr& text);
  // Removes every leading and trailing blank (kWordBlanksW), also of
  // one-letter and blank-only texts: the trim for words.
  static std::u16string TrimBlanksW(std::u16string_view text);
  // "" gives one double quote; #...# spans.
  static const char16_t* NextFieldHashW(CWStr& source, CWStr& field, char16_t separator,
                                        int16_t stripQuotes);
  // CR and LF also end a field; "" gives one apostrophe when the quotes are
  // stripped, two when they stay; no spans.
  static const char16_t* NextFieldW(CWStr& source, CWStr& field, char16_t separator,
                                    int16_t stripQuotes);
  // The step of the sub-text and replace-text functions: changes nothing.
  static int SubTextW(CWStr& text, const char16_t* first, const char16_t* second);
  // Removes every span from a start text to the next end text after it (a
  // start text without an end drops the rest). An empty start or end text
  // changes nothing. In place; the result is never longer. Returns 0.
  static int IgnoreTextW(char16_t* text, const char16_t* start, const char16_t* end);
  // The tokens of a rule file's text: the runs of characters between
  // blanks, carriage returns and line feeds (a tab is part of a token).
  static std::vector<std::u16string> RuleTokensW(std::u16string_view text);
};

// Remove leading / trailing blanks (blank, LF, CR, tab) of a terminated
// text of at most 1999 characters ("String too long" beyond).
void TrimLeftW(char16_t* text);
void TrimRightW(char16_t* text);

// A text read as a whole number of 32 bits, as keys are: ReadWholeNumber.
struct CWholeNumber {
  enum class CKind {
    kNumber,     // value holds it
    kMalformed,  // any text but an optional "+" or "-" and decimal digits
    kBeyond,     // such a text whose number lies beyond -2147483648 to 2147483647
  };
  CKind kind = CKind::kMalformed;
  int32_t value = 0;
};

// The one reading of a whole number of 32 bits that a person writes (a key
// of DELETE FROM FINDEX): an optional "+" or "-", then the decimal digits
// 0 to 9, nothing before, between or after them (no blank, point, exponent
// or other digits); leading zeros are allowed. Every number from
// -2147483648 to 2147483647 reads; a longer one is told apart from a text
// that is no number, so that it can be refused as such.
CWholeNumber ReadWholeNumber(std::u16string_view text);

// A script's text expression of text: each double quote doubled, the whole
// between double quotes; a line break is written as a constant joined to
// the texts around it ("a" & vbCrLf & "b"; a lone CR vbCr, a lone LF
// vbLf), since a text literal cannot span lines. The code sample and the
// script runner's masked lines write texts so.
std::u16string ScriptText(std::u16string_view text);
