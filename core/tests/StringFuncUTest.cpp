// Text utilities: field readers, trims, replacing, separators, blanks
// around "=", ignored spans, casing and timestamps, 8-bit and UTF-16.
#include "core/StringFuncU.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/STDFUN.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

// Conversions between 8-bit and UTF-16 text go through the platform's code page.
std::string Narrow(std::u16string_view text) { return WideToAnsi(text); }
std::u16string Wide(std::string_view text) { return AnsiToWide(text); }

// A CWStr or CStr may hold no text; that reads as "".
std::string ViewText(const CWStr& text) { return text.Text() ? Narrow(text.Text()) : ""; }
std::string ViewText(const CStr& text) { return text.Text() ? text.Text() : ""; }

// The first entry's text of what body throws; "" when it throws nothing.
template <class Body>
std::string ThrownText(Body body) {
  try {
    body();
  } catch (CException& error) {
    return Narrow(error.GetErrorString(200));
  }
  return "";
}

// ---- Field readers: every field a reader yields, then "<none>" and the rest.

enum class Reader { kNextField, kNextFieldChar, kNextFieldHashW, kNextFieldW };

struct FieldCase {
  // Used only as the generated test name.
  const char* name;
  Reader reader;
  const char* source;
  char separator;
  // When nonzero, the delimiters of quoted and hash spans are removed from a field, as the paired
  // cases show.
  int16_t strip;
  std::vector<std::string> fields;  // then the reader yields none
  const char* rest;                 // the source when it yields none
};

// Calls the chosen reader until it yields nothing, collecting each field. Readers consume the
// source in place, so what is left afterwards becomes rest, for example "3 " after "TITLE" in the
// char-reader case.
std::vector<std::string> ReadAll(const FieldCase& c, std::string& rest) {
  std::vector<std::string> fields;
  switch (c.reader) {
    case Reader::kNextField: {
      CStr source(c.source);
      CStr field;
      while (CSTDFUN::NextField(source, field, c.separator, c.strip)) {
        fields.push_back(ViewText(field));
      }
      rest = ViewText(source);
      break;
    }
    case Reader::kNextFieldChar: {
      std::string source(c.source);
      // The buffer is as long as the source plus a terminator, so any field fits.
      std::string field(source.size() + 1, '\0');
      while (CSTDFUN::NextField(source.data(), field.data(), c.separator, c.strip)) {
        fields.push_back(field.c_str());
      }
      rest = source.c_str();
      break;
    }
    case Reader::kNextFieldHashW:
    case Reader::kNextFieldW: {
      CWStr source(Wide(c.source).c_str());
      CWStr field;
      // Going through unsigned char keeps separators above 0x7F in the range U+0080 to U+00FF
      // instead of sign-extending them.
      const char16_t separator = static_cast<unsigned char>(c.separator);
      while (c.reader == Reader::kNextFieldW
                 ? CStringFuncU::NextFieldW(source, field, separator, c.strip)
                 : CStringFuncU::NextFieldHashW(source, field, separator, c.strip)) {
        fields.push_back(ViewText(field));
      }
      rest = ViewText(source);
      break;
    }
  }
  return fields;
}

// A field counts only when a separator, carriage return or line feed ends it: "abc" yields nothing
// and stays as the rest. Leading separators are skipped. Quoted and "#...#" spans keep a separator
// inside, while the char reader treats "#" as a plain separator.
const FieldCase kFieldCases[] = {
    {"WQuotedBlankStays", Reader::kNextFieldW, "CONNECT \"my dsn\" ", ' ', 1,
     {"CONNECT", "my dsn"}, ""},
    {"WDoubledQuoteStripped", Reader::kNextFieldW, "a\"\" ", ' ', 1, {"a'"}, ""},
    {"WDoubledQuoteKept", Reader::kNextFieldW, "a\"\" ", ' ', 0, {"a''"}, ""},
    {"WLastFieldNeedsSeparator", Reader::kNextFieldW, "abc", ' ', 1, {}, "abc"},
    {"WLineEndsEndFields", Reader::kNextFieldW, "a\rb\nc", ' ', 0, {"a", "b"}, "c"},
    {"WLeadingSeparatorsSkipped", Reader::kNextFieldW, "   a  b ", ' ', 0, {"a", "b"}, ""},
    {"HashSpanKeepsSeparator", Reader::kNextField, "#1/1/2001, 2#,x,", ',', 0,
     {"#1/1/2001, 2#", "x"}, ""},
    {"HashSpanStripped", Reader::kNextField, "#1/1/2001, 2#,x,", ',', 1,
     {"1/1/2001, 2", "x"}, ""},
    {"QuotedSeparatorStays", Reader::kNextField, "\"a,b\",c,", ',', 0, {"\"a,b\"", "c"}, ""},
    {"DoubledQuoteIsOne", Reader::kNextField, "a\"\"b,", ',', 0, {"a\"b"}, ""},
    {"WHashSpanIsEqualsProof", Reader::kNextFieldHashW, "d=#1=2#=", '=', 0, {"d", "#1=2#"}, ""},
    {"CharReaderHashIsSeparator", Reader::kNextFieldChar, "TITLE#3 ", '#', 0, {"TITLE"}, "3 "},
    {"CharReaderDoubledQuoteKept", Reader::kNextFieldChar, "a\"\"b#", '#', 0, {"a\"\"b"}, ""},
    {"CharReaderDoubledQuoteStripped", Reader::kNextFieldChar, "a\"\"b#", '#', 1, {"a\"b"}, ""},
    {"CharReaderLineFeedEnds", Reader::kNextFieldChar, "a\nb", '#', 0, {"a"}, "b"},
};

class FieldReaderTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldReaderTest, YieldsFieldsThenNone) {
  const FieldCase& c = GetParam();
  std::string rest;
  EXPECT_EQ(ReadAll(c, rest), c.fields);
  EXPECT_EQ(rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Readers, FieldReaderTest, testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Trims ----

enum class Trim { kSTrimLeft, kSTrimRight, kTrimLeftW, kTrimRightW, kTrimLeftWStr,
                  kTrimRightWStr, kSTrim, kTrimW, kTrimLeftStr, kTrimRightStr };

struct TrimCase {
  const char* name;
  Trim trim;
  const char* text;
  // Used only by kSTrim and kTrimW. Mode 0 trims both ends, 1 only the right, 2 only the left, and
  // 3 changes nothing, as the cases show.
  const char* set;  // the set trims only
  int mode;
  const char* expected;
};

// Each case trims its own 8-bit or UTF-16 copy in place, and the result is always returned as
// 8-bit text.
std::string ApplyTrim(const TrimCase& c) {
  std::string narrow(c.text);
  std::u16string wide = Wide(c.text);
  switch (c.trim) {
    case Trim::kSTrimLeft: STrimLeft(narrow.data()); return narrow.c_str();
    case Trim::kSTrimRight: STrimRight(narrow.data()); return narrow.c_str();
    case Trim::kSTrim: CSTDFUN::STrim(narrow.data(), c.set, c.mode); return narrow.c_str();
    case Trim::kTrimLeftW: TrimLeftW(wide.data()); return Narrow(wide.c_str());
    case Trim::kTrimRightW: TrimRightW(wide.data()); return Narrow(wide.c_str());
    case Trim::kTrimW:
      CStringFuncU::TrimW(wide.data(), Wide(c.set).c_str(), c.mode);
      return Narrow(wide.c_str());
    case Trim::kTrimLeftStr:
    case Trim::kTrimRightStr: {
      CStr text(narrow.c_str());
      if (c.trim == Trim::kTrimLeftStr) {
        CStringFuncU::TrimLeft(text);
      } else {
        CStringFuncU::TrimRight(text);
      }
      return text.Text();
    }
    case Trim::kTrimLeftWStr:
    case Trim::kTrimRightWStr: {
      CWStr text(wide.c_str());
      if (c.trim == Trim::kTrimLeftWStr) {
        CStringFuncU::TrimLeftW(text);
      } else {
        CStringFuncU::TrimRightW(text);
      }
      return ViewText(text);
    }
  }
  return "";
}

// Text of one letter keeps its trailing blanks, and text of blanks only is left unchanged. The
// 8-bit trims remove only spaces, so a tab stays. The wide trims also remove tabs, carriage
// returns and line feeds. Set trims remove every leading or trailing character found in the set,
// down to "" when all are in it.
const TrimCase kTrimCases[] = {
    {"RightOneLetterKeepsBlanks", Trim::kSTrimRight, "a   ", "", 0, "a   "},
    {"RightCutsAfterLastLetter", Trim::kSTrimRight, "ab  ", "", 0, "ab"},
    {"RightBlankOnlyStays", Trim::kSTrimRight, "   ", "", 0, "   "},
    {"RightEmpty", Trim::kSTrimRight, "", "", 0, ""},
    {"RightTabIsNoNarrowBlank", Trim::kSTrimRight, "ab\t", "", 0, "ab\t"},
    {"LeftRemovesBlanks", Trim::kSTrimLeft, "  ab ", "", 0, "ab "},
    {"LeftBlankOnlyStays", Trim::kSTrimLeft, "   ", "", 0, "   "},
    {"WideRightTabsAndLineEnds", Trim::kTrimRightW, "ab \t\r\n", "", 0, "ab"},
    {"WideRightOneLetterKeepsBlanks", Trim::kTrimRightW, "a \t", "", 0, "a \t"},
    {"WideLeftTabs", Trim::kTrimLeftW, "\t\n ab", "", 0, "ab"},
    {"WideLeftBlankOnlyStays", Trim::kTrimLeftW, " \t ", "", 0, " \t "},
    {"WideStrLeft", Trim::kTrimLeftWStr, "  ab", "", 0, "ab"},
    {"WideStrRightOneLetter", Trim::kTrimRightWStr, "a  ", "", 0, "a  "},
    {"WideStrRight", Trim::kTrimRightWStr, "ab  ", "", 0, "ab"},
    {"StrLeftBlankOnlyStays", Trim::kTrimLeftStr, "   ", "", 0, "   "},
    {"StrLeftTwoBlanks", Trim::kTrimLeftStr, "  AB", "", 0, "AB"},
    {"StrLeftTabIsNoBlank", Trim::kTrimLeftStr, "\tAB", "", 0, "\tAB"},
    {"StrRightTwoBlanks", Trim::kTrimRightStr, "AB  ", "", 0, "AB"},
    {"StrRightOneLetterStays", Trim::kTrimRightStr, "A  ", "", 0, "A  "},
    {"StrRightBlankOnlyStays", Trim::kTrimRightStr, "   ", "", 0, "   "},
    {"SetRightCutsToFirst", Trim::kSTrim, "x;;;", ";", 1, "x"},
    {"SetBothAllInSetEmpty", Trim::kSTrim, ";;;", ";", 0, ""},
    {"SetLeftOnly", Trim::kSTrim, ";;x;", ";", 2, "x;"},
    {"SetRightOnly", Trim::kSTrim, ";x;", ";", 1, ";x"},
    {"SetOtherModeNothing", Trim::kSTrim, ";x;", ";", 3, ";x;"},
    {"SetSeveralCharacters", Trim::kSTrim, "-;x;-", ";-", 0, "x"},
    {"WideSetBoth", Trim::kTrimW, ";;x;;", ";", 0, "x"},
    {"WideSetAllInSetEmpty", Trim::kTrimW, ";;", ";", 0, ""},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trims) { EXPECT_EQ(ApplyTrim(GetParam()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Trims, TrimTest, testing::ValuesIn(kTrimCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrimLimitTest, LongerThan1999CharactersIsRefused) {
  // A blank plus 1999 letters is 2000 characters and is refused by all four trims. A blank plus
  // 1998 letters fits and is trimmed.
  std::u16string wide(1999, u'a');
  wide.insert(0, u" ");
  EXPECT_EQ(ThrownText([&] { TrimLeftW(wide.data()); }),
            "String too long (more than 1999 characters) (Module:StringFuncU,Method:TrimLeftW)\r\n");
  EXPECT_EQ(ThrownText([&] { TrimRightW(wide.data()); }),
            "String too long (more than 1999 characters) (Module:StringFuncU,Method:TrimRightW)\r\n");
  std::string narrow(2000, 'a');
  EXPECT_EQ(ThrownText([&] { STrimLeft(narrow.data()); }),
            "String too long (more than 1999 characters) (Module:STDFUN,Method:STrimLeft)\r\n");
  EXPECT_EQ(ThrownText([&] { STrimRight(narrow.data()); }),
            "String too long (more than 1999 characters) (Module:STDFUN,Method:STrimRight)\r\n");

  std::u16string fits = u" " + std::u16string(1998, u'a');
  TrimLeftW(fits.data());
  EXPECT_EQ(std::u16string_view(fits.c_str()), std::u16string(1998, u'a'));
}

// Words never keep a blank (blank, tab, line feed, carriage return),
// whatever their length, 8-bit and UTF-16 alike.
TEST(TrimBlanksTest, OneLetterAndBlankOnlyTextsLoseEveryBlank) {
  EXPECT_EQ(CSTDFUN::TrimBlanks("a   "), "a");
  EXPECT_EQ(CSTDFUN::TrimBlanks("   "), "");
  // Blanks inside the text stay; only blanks at the ends go.
  EXPECT_EQ(CSTDFUN::TrimBlanks(" a b "), "a b");
  EXPECT_EQ(CSTDFUN::TrimBlanks("a \t\r\n"), "a");
  EXPECT_EQ(CSTDFUN::TrimBlanks("\tx\tb\n"), "x\tb");
  EXPECT_EQ(CStringFuncU::TrimBlanksW(u"a \t\r\n"), u"a");
  EXPECT_EQ(CStringFuncU::TrimBlanksW(u" \t "), u"");
  EXPECT_EQ(CStringFuncU::TrimBlanksW(u"\tx"), u"x");
}

// ---- Replacing ----

TEST(ReplaceTest, ReplacementsAreNotSearchedAgain) {
  CStr text("banana");
  // Inserted text is not searched again, so "a" into "aa" turns "banana" into "baanaanaa" instead
  // of looping.
  CSTDFUN::SReplace(text, "a", "aa");
  EXPECT_EQ(ViewText(text), "baanaanaa");

  CWStr wide(u"banana");
  CStringFuncU::ReplaceW(wide, u"an", u"");
  EXPECT_EQ(ViewText(wide), "ba");

  // An empty search text and a search text that never occurs both leave the text unchanged.
  CStringFuncU::ReplaceW(wide, u"", u"x");
  EXPECT_EQ(ViewText(wide), "ba");
  CSTDFUN::SReplace(text, "zz", "y");
  EXPECT_EQ(ViewText(text), "baanaanaa");
}

TEST(ReplaceTest, ReplaceAllStaysWithinItsWorkAreas) {
  // The text buffer has exactly kReplaceAllSize units; "ss" becomes the single sharp s.
  char16_t text[CStringFuncU::kReplaceAllSize] = u"strasse";
  CStringFuncU::ReplaceAllW(text, u"ss", u"\u00df");
  EXPECT_EQ(std::u16string_view(text), u"stra\u00dfe");

  // A result beyond 99 characters would overrun: the text stays.
  std::u16string long_result(60, u'a');
  // The buffer is sized so that only the result overflows: 60 "a" would become 120 "b".
  long_result.resize(CStringFuncU::kReplaceAllSize);
  CStringFuncU::ReplaceAllW(long_result.data(), u"a", u"bb");
  EXPECT_EQ(std::u16string_view(long_result.c_str()), std::u16string(60, u'a'));

  // 150 units is over the limit even though the result would be just as long, so nothing is
  // replaced.
  std::u16string too_long(150, u'a');
  CStringFuncU::ReplaceAllW(too_long.data(), u"a", u"b");
  EXPECT_EQ(too_long, std::u16string(150, u'a'));
}

// ---- Separators ----

struct SeparatorCase {
  const char* name;
  std::u16string spec;
  int add_defaults;
  std::u16string expected;
};

// Names in angle brackets and "%" with three decimal digits become characters, for example "%044"
// gives ",". Two digits or a zero code stay literal, and a blank between "%" and the digits is
// allowed. "<LINE_FEED>" gives a carriage return and "<NEW_LINE>" a line feed. Names are
// case-sensitive, given separators come before the defaults, and a decoded "<" can complete a
// name.
const SeparatorCase kSeparatorCases[] = {
    {"NameAndCode", u"<SPACE>%044", 0, u" ,"},
    {"EmptyWithDefaults", u"", 1, std::u16string(kDefaultSeparators)},
    {"LineFeedNameIsCarriageReturn", u"<LINE_FEED>", 0, u"\r"},
    {"NewLineNameIsLineFeed", u"<NEW_LINE><TAB>", 0, u"\n\t"},
    {"TwoDigitsAfterPercentStay", u"%59", 0, u"%59"},
    {"ZeroCodeStays", u"%000x", 0, u"%000x"},
    {"CodeThenText", u"%059a", 0, u";a"},
    {"BlankBeforeDigits", u"% 59", 0, u";"},
    {"NamesAreCaseSensitive", u"<space>", 0, u"<space>"},
    {"GivenBeforeDefaults", u"#", 1, u"#" + std::u16string(kDefaultSeparators)},
    {"CodeMakesNameAfterDecoding", u"%060SPACE>", 0, u" "},
};

class SeparatorTest : public testing::TestWithParam<SeparatorCase> {};

TEST_P(SeparatorTest, Parses) {
  CWStr text(GetParam().spec.c_str());
  EXPECT_EQ(CStringFuncU::ParseSeparators(text, GetParam().add_defaults), 0);
  EXPECT_EQ(std::u16string(text.Text() ? text.Text() : u""), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Specs, SeparatorTest, testing::ValuesIn(kSeparatorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SeparatorLimitTest, DecodedTextIsCutAt199Characters) {
  // Decoded text is cut to kMaxSeparators characters, here 300 letters down to that limit.
  CWStr text(std::u16string(300, u'x').c_str());
  CStringFuncU::ParseSeparators(text, 0);
  EXPECT_EQ(text.Length(), CStringFuncU::kMaxSeparators);
}

// ---- Blanks around "=" and ignored spans ----

TEST(TrimAroundEqualsTest, QuotedEqualsUntouched) {
  // Blanks around "=" are removed outside quoted and "#...#" spans. With "==" only the blank
  // before the pair goes.
  CWStr text(u"DSN = x; UID = \"a = b\"");
  CStringFuncU::TrimAroundEqualsW(text);
  EXPECT_EQ(ViewText(text), "DSN=x; UID=\"a = b\"");

  CWStr doubled(u"a == b");
  CStringFuncU::TrimAroundEqualsW(doubled);
  EXPECT_EQ(ViewText(doubled), "a== b");

  CWStr dated(u"d = #1 = 2# ");
  CStringFuncU::TrimAroundEqualsW(dated);
  EXPECT_EQ(ViewText(dated), "d=#1 = 2# ");
}

struct IgnoreCase {
  const char* name;
  std::u16string text, start, end, expected;
};

// Each span from the start text through its end text is removed. An unclosed span drops the rest
// of the text, and an empty start or end text changes nothing.
const IgnoreCase kIgnoreCases[] = {
    {"Brackets", u"a[x]b[y]c", u"[", u"]", u"abc"},
    {"UnclosedDropsRest", u"a[x", u"[", u"]", u"a"},
    {"NoStart", u"abc", u"[", u"]", u"abc"},
    // The end text is searched after the start text, not at it.
    {"SameStartAndEnd", u"a--x--b", u"--", u"--", u"ab"},
    {"EmptyStartChangesNothing", u"a[x]b", u"", u"]", u"a[x]b"},
    {"EmptyEndChangesNothing", u"a[x]b", u"[", u"", u"a[x]b"},
};

class IgnoreTextTest : public testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreTextTest, DropsSpans) {
  // The copy is changed in place, and the call returns 0 in every case.
  std::u16string text = GetParam().text;
  EXPECT_EQ(CStringFuncU::IgnoreTextW(text.data(), GetParam().start.c_str(),
                                      GetParam().end.c_str()),
            0);
  EXPECT_EQ(std::u16string(text.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Spans, IgnoreTextTest, testing::ValuesIn(kIgnoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Casing, timestamps, passwords ----

TEST(CasingTest, UpperAndLowerFollowTheCodePage) {
  // Sharp s has no single upper-case code unit and stays, while y with diaeresis maps outside
  // 8-bit to U+0178.
  std::u16string wide = u"stra\u00dfe \u00e9t\u00e9 \u00ff";
  CStringFuncU::UpperW(wide.data());
  EXPECT_EQ(wide, u"STRA\u00dfE \u00c9T\u00c9 \u0178");
  // Every character as the code page upper-cases it alone.
  std::u16string every;
  // Code unit 0 is left out because it would end the text. Converting the whole text must equal
  // converting each unit alone with WideUpper, so the length never changes.
  for (char32_t c = 1; c <= 0xFFFF; ++c) every += static_cast<char16_t>(c);
  std::u16string expected = every;
  for (char16_t& c : expected) c = WideUpper(c);
  CStringFuncU::UpperW(every.data());
  EXPECT_EQ(every, expected);

  std::string narrow = "ab\xe9";
  CSTDFUN::SUpper(narrow.data());
  // The 8-bit forms follow the code page too and round-trip the accented letter.
  EXPECT_EQ(narrow, "AB\xc9");
  CSTDFUN::SLower(narrow.data());
  EXPECT_EQ(narrow, "ab\xe9");
}

TEST(TimestampTextTest, NoLeadingZerosAndNoFraction) {
  // The fields appear to be year, month, day, hour, minute, second and fraction. The text has no
  // zero padding, and the fraction 123 is dropped.
  const CTimestamp timestamp{2001, 3, 7, 9, 5, 0, 123};
  char16_t wide[40];
  EXPECT_EQ(CStringFuncU::TimestampToTextW(&timestamp, wide), 0);
  EXPECT_EQ(std::u16string(wide), u"2001-3-7 9:5:0");

  CStr narrow;
  const CTimestamp negative_year{-5, 12, 31, 23, 59, 59, 0};
  // A negative year keeps its minus sign.
  CSTDFUN::TimestampToText(&negative_year, narrow);
  EXPECT_EQ(ViewText(narrow), "-5-12-31 23:59:59");

  // A null timestamp throws a general error instead of writing anything.
  EXPECT_EQ(ThrownText([&] { CStringFuncU::TimestampToTextW(nullptr, wide); }),
            "General Error (Module:StringFuncU)\r\n");
}

}  // namespace
