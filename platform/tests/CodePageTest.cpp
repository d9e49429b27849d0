/*
 * Checks the single-byte code page conversions declared in platform/CodePage.h: byte to UTF-16 and
 * back, UTF-8 decoding with replacement, text-file decoding, and casing for both widths. Each
 * parameterized suite takes its cases from a table, and gtest names each case after the table's
 * name field, so a failure reads as Bytes/CodePageByteTest.ByteMapsToCharacterAndBack/Euro. Loops
 * over all 256 bytes back up the tables: the mapping must be one-to-one, every byte must
 * round-trip through UTF-16 and UTF-8, and casing must give the same result before or after
 * widening. Characters outside the page are expected to narrow to '?'.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a byte string from ints so that table entries above 0x7F can be written as plain numbers;
// each value is narrowed to char, so 0xE9 becomes the byte 0xE9 whether char is signed or not.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// One byte of the page and the UTF-16 unit it must widen to; byte is an int so that values from
// 0x80 to 0xFF stay positive in the table.
struct ByteCase {
  const char* name;
  int byte;
  char16_t wide;
};

// Mixes ASCII, NUL, the 0x80 to 0x9F block where bytes widen to units of other values, and Latin
// bytes that widen to the same value; the Unassigned entries map to the code point of equal value,
// which keeps the mapping total and reversible.
const ByteCase kByteCases[] = {
    {"Ascii", 'A', u'A'},
    {"Nul", 0x00, 0x0000},
    {"Euro", 0x80, 0x20AC},
    {"Unassigned81", 0x81, 0x0081},
    {"LowQuote", 0x82, 0x201A},
    {"FHook", 0x83, 0x0192},
    {"SCaron", 0x8A, 0x0160},
    {"OeUpper", 0x8C, 0x0152},
    {"Unassigned8D", 0x8D, 0x008D},
    {"ZCaronUpper", 0x8E, 0x017D},
    {"Unassigned8F", 0x8F, 0x008F},
    {"Unassigned90", 0x90, 0x0090},
    {"TradeMark", 0x99, 0x2122},
    {"SCaronLower", 0x9A, 0x0161},
    {"OeLower", 0x9C, 0x0153},
    {"Unassigned9D", 0x9D, 0x009D},
    {"YDiaeresisUpper", 0x9F, 0x0178},
    {"NoBreakSpace", 0xA0, 0x00A0},
    {"Micro", 0xB5, 0x00B5},
    {"SharpS", 0xDF, 0x00DF},
    {"EAcute", 0xE9, 0x00E9},
    {"YDiaeresis", 0xFF, 0x00FF},
};

class CodePageByteTest : public testing::TestWithParam<ByteCase> {};

TEST_P(CodePageByteTest, ByteMapsToCharacterAndBack) {
  const ByteCase& c = GetParam();
  EXPECT_EQ(AnsiToWideChar(static_cast<unsigned char>(c.byte)), c.wide);
  // Cast to unsigned char so that a narrowed 0xFF compares equal to 255 rather than to -1 where
  // char is signed.
  EXPECT_EQ(static_cast<unsigned char>(WideToAnsiChar(c.wide)), c.byte);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CodePageByteTest, testing::ValuesIn(kByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// All 256 bytes in order form one text; it must widen to exactly 256 units, one per byte with no
// surrogates, come back unchanged by every path through UTF-16 and UTF-8, and pass IsAnsiText once
// widened.
TEST(CodePageTest, EveryByteRoundTripsThroughUtf16AndUtf8) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const std::u16string wide = AnsiToWide(all);
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(WideToAnsi(wide), all);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  EXPECT_EQ(Utf8ToWide(AnsiToUtf8(all)), wide);
  EXPECT_EQ(WideToUtf8(wide), AnsiToUtf8(all));
  EXPECT_TRUE(IsAnsiText(wide));
}

// Checks all 256*255/2 = 32640 pairs, so widening is proven one-to-one, which the round trip above
// depends on; the streamed numbers name any two colliding bytes.
TEST(CodePageTest, NoTwoBytesShareACharacter) {
  for (int first = 0; first < 256; ++first) {
    for (int second = first + 1; second < 256; ++second) {
      EXPECT_NE(AnsiToWideChar(static_cast<unsigned char>(first)),
                AnsiToWideChar(static_cast<unsigned char>(second)))
          << first << " " << second;
    }
  }
}

struct MissingCase {
  const char* name;
  char16_t wide;
};

// UTF-16 units with no byte in the page: C1 controls whose byte values the page gives to other
// characters, letters of other scripts, U+FFFD and a lone high surrogate.
const MissingCase kMissingCases[] = {
    {"C1Control80", 0x0080}, {"C1Control82", 0x0082}, {"C1Control9F", 0x009F},
    {"AlphaGreek", 0x03B1},  {"Cyrillic", 0x0416},    {"CapitalFHook", 0x0191},
    {"Replacement", 0xFFFD}, {"LoneHighSurrogate", 0xD800},
};

class CodePageMissingTest : public testing::TestWithParam<MissingCase> {};

// Each unit must narrow to '?' alone and inside a string, and a text holding it after an ASCII
// letter must fail IsAnsiText, so that check cannot stop at the first unit.
TEST_P(CodePageMissingTest, CharacterOutsideThePageBecomesQuestionMark) {
  EXPECT_EQ(WideToAnsiChar(GetParam().wide), '?');
  EXPECT_EQ(WideToAnsi(std::u16string(1, GetParam().wide)), "?");
  EXPECT_FALSE(IsAnsiText(u"A" + std::u16string(1, GetParam().wide)));
}

INSTANTIATE_TEST_SUITE_P(Missing, CodePageMissingTest, testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A surrogate pair is one character, so it narrows to a single '?': three characters in, three
// bytes out.
TEST(CodePageTest, SurrogatePairBecomesOneQuestionMark) {
  EXPECT_EQ(WideToAnsi(u"a\U0001F600b"), "a?b");
}

// Long ASCII runs are converted a block at a time: a character outside
// ASCII (or an invalid one) at any place of a run, and a text that ends
// inside a block, still convert as they do alone.
TEST(CodePageTest, AsciiRunsAroundOtherCharactersConvertAsAlone) {
  // Forty ASCII characters; the loop splits them at every point from 0 to 40, so the inserted
  // characters land at each offset of a block and the tail ends at every length.
  const std::string run = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (size_t at = 0; at <= run.size(); ++at) {
    const std::string head = run.substr(0, at), tail = run.substr(at);
    SCOPED_TRACE(at);
    // é narrows to 0xE9 and α to '?', inserted between head and tail as UTF-16.
    EXPECT_EQ(WideToAnsi(AnsiToWide(head) + u"\u00E9\u03B1" + AnsiToWide(tail)),
              head + "\xE9?" + tail);
    // The same two characters as UTF-8, C3 A9 and CE B1, must give the same bytes.
    EXPECT_EQ(Utf8ToAnsi(head + "\xC3\xA9\xCE\xB1" + tail), head + "\xE9?" + tail);
    // A stray continuation byte becomes one '?'.
    EXPECT_EQ(Utf8ToAnsi(head + "\x80" + tail), head + "?" + tail);
    // A three-byte sequence cut after two bytes becomes one '?', and the ASCII after it is still
    // read; with an empty tail the text ends inside the sequence.
    EXPECT_EQ(Utf8ToAnsi(head + "\xE2\x82" + tail), head + "?" + tail);
  }
}

struct CaseCase {
  const char* name;
  int lower;
  int upper;
};

// Pairs of one letter; a pair with equal bytes has no other case in 1252.
const CaseCase kCaseCases[] = {
    {"Ascii", 'a', 'A'},         {"AGrave", 0xE0, 0xC0},      {"EAcute", 0xE9, 0xC9},
    {"Thorn", 0xFE, 0xDE},       {"SCaron", 0x9A, 0x8A},      {"Oe", 0x9C, 0x8C},
    {"ZCaron", 0x9E, 0x8E},      {"YDiaeresis", 0xFF, 0x9F},  {"SharpSStays", 0xDF, 0xDF},
    {"MicroStays", 0xB5, 0xB5},  {"FHookStays", 0x83, 0x83},  {"DivisionStays", 0xF7, 0xF7},
    {"TimesStays", 0xD7, 0xD7},  {"DigitStays", '7', '7'},
};

class CodePageCaseTest : public testing::TestWithParam<CaseCase> {};

// The byte and wide casing functions must agree pair by pair; for a Stays entry both directions
// return the byte itself.
TEST_P(CodePageCaseTest, BothWidthsCaseAlike) {
  const CaseCase& c = GetParam();
  const char lower = static_cast<char>(c.lower);
  const char upper = static_cast<char>(c.upper);
  EXPECT_EQ(AnsiUpper(lower), upper);
  EXPECT_EQ(AnsiLower(upper), lower);
  const char16_t wide_lower = AnsiToWideChar(static_cast<unsigned char>(c.lower));
  const char16_t wide_upper = AnsiToWideChar(static_cast<unsigned char>(c.upper));
  EXPECT_EQ(WideUpper(wide_lower), wide_upper);
  EXPECT_EQ(WideLower(wide_upper), wide_lower);
}

INSTANTIATE_TEST_SUITE_P(Letters, CodePageCaseTest, testing::ValuesIn(kCaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For every byte, casing then widening must equal widening then casing, so the wide functions
// follow the page's table on the page's characters even where Unicode's mapping differs.
TEST(CodePageTest, CasingCommutesWithConversionForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    EXPECT_EQ(WideUpper(AnsiToWideChar(c)), AnsiToWideChar(static_cast<unsigned char>(AnsiUpper(static_cast<char>(c)))))
        << byte;
    EXPECT_EQ(WideLower(AnsiToWideChar(c)), AnsiToWideChar(static_cast<unsigned char>(AnsiLower(static_cast<char>(c)))))
        << byte;
  }
}

// UTF-16 text is cased by Unicode's simple mapping in every script, and as
// the 1252 table on the characters of 1252. Letters beyond 1252 kept their
// case, so that a wide findex told Αθήνα from αθήνα.
struct WideCaseCase {
  const char* name;
  std::u16string lower, upper;  // each the other's casing
};

// Each pair must convert both ways; Deseret lies beyond U+FFFF, so its letters are surrogate pairs
// and casing must act on the whole pair, and LatinBeyond1252 covers Latin letters the page lacks.
const WideCaseCase kWideCaseCases[] = {
    {"Greek", u"αθήνα ἀλεπού", u"ΑΘΉΝΑ ἈΛΕΠΟΎ"},
    {"Cyrillic", u"мир ёж ґ", u"МИР ЁЖ Ґ"},
    {"Armenian", u"բարեւ", u"ԲԱՐԵՒ"},
    {"FullwidthLatin", u"ａｂｃ", u"ＡＢＣ"},
    {"DeseretOutsideTheFirstPlane", u"\U00010428\U00010429", u"\U00010400\U00010401"},
    {"Latin1252", u"café œ š ž ÿ", u"CAFÉ Œ Š Ž Ÿ"},
    {"LatinBeyond1252", u"łódź ő", u"ŁÓDŹ Ő"},
};

class WideCasingTest : public testing::TestWithParam<WideCaseCase> {};

TEST_P(WideCasingTest, FollowsUnicodeSimpleMapping) {
  const WideCaseCase& c = GetParam();
  EXPECT_EQ(WideUpper(c.lower), c.upper);
  EXPECT_EQ(WideLower(c.upper), c.lower);
  std::u16string in_place = c.lower;
  // The pointer-and-length form must give the same text as WideUpper on a copy.
  WideUpperInPlace(in_place.data(), in_place.size());
  EXPECT_EQ(in_place, c.upper);
}

INSTANTIATE_TEST_SUITE_P(Scripts, WideCasingTest, testing::ValuesIn(kWideCaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where Unicode's mapping leaves 1252 or has no simple capital, the 1252
// table holds: µ (capital Μ in Unicode) and ƒ (Ƒ) stay, ß stays; a lone
// surrogate stays.
TEST(CodePageTest, WideCasingKeepsThePagesFormOnItsCharacters) {
  EXPECT_EQ(WideUpper(u"µ ƒ ß"), u"µ ƒ ß");
  EXPECT_EQ(WideUpper(u'\u00B5'), u'\u00B5');
  // Only the upward direction keeps the page's form: the Greek capital Μ still lowers to the Greek
  // μ (U+03BC), not to the page's µ (U+00B5).
  EXPECT_EQ(WideLower(u'\u039C'), u'\u03BC');
  // A high surrogate followed by 'a' is not a pair: the surrogate is kept and the letter after it
  // is still cased.
  EXPECT_EQ(WideUpper(std::u16string{0xD801, u'a'}), (std::u16string{0xD801, u'A'}));
  // A lone low surrogate passed as a single unit comes back unchanged.
  EXPECT_EQ(WideUpper(u'\xDC28'), u'\xDC28');
}

// The string forms must match the per-character table: é and œ change case, ß (0xDF) keeps its
// form, for bytes and UTF-16 alike.
TEST(CodePageTest, TextCasingUsesTheSameTable) {
  EXPECT_EQ(AnsiUpper(Bytes({'c', 'a', 'f', 0xE9, ' ', 0x9C, 0xDF})),
            Bytes({'C', 'A', 'F', 0xC9, ' ', 0x8C, 0xDF}));
  EXPECT_EQ(AnsiLower(Bytes({'S', 0x8A, 0x9F})), Bytes({'s', 0x9A, 0xFF}));
  EXPECT_EQ(WideUpper(u"café œß"), u"CAFÉ Œß");
  EXPECT_EQ(WideLower(u"ŠŸ"), u"šÿ");
}

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string wide;
  std::string ansi;
};

// Invalid UTF-8 becomes U+FFFD in UTF-16 and '?' in the page; a sequence cut short or an invalid
// lead byte gives one replacement, while an overlong form, an encoded surrogate or a value above
// U+10FFFF gives one per byte, so F4 90 80 80 gives four. The embedded NUL is carried through, so
// length and not a terminator bounds the text.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", u"", ""},
    {"Ascii", "abc", u"abc", "abc"},
    {"TwoByte", "caf\xC3\xA9", u"café", Bytes({'c', 'a', 'f', 0xE9})},
    {"Euro", "\xE2\x82\xAC", u"€", Bytes({0x80})},
    {"ControlRoundTrip", "\xC2\x81", u"\u0081", Bytes({0x81})},
    {"OutsidePage", "\xCE\xB1", u"\u03B1", "?"},
    {"FourByte", "\xF0\x9F\x98\x80", u"\U0001F600", "?"},
    {"StrayContinuation", "a\x80" "b", u"a\uFFFDb", "a?b"},
    {"CutAtEnd", "a\xC3", u"a\uFFFD", "a?"},
    {"CutThreeByteThenAscii", "\xE2\x82z", u"\uFFFDz", "?z"},
    {"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD", "??"},
    {"OverlongThreeByte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", "???"},
    {"Surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "???"},
    {"AboveMaximum", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "????"},
    {"InvalidLead", "\xFF" "x", u"\uFFFDx", "?x"},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
};

class CodePageUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(CodePageUtf8Test, DecodesOrReplaces) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
  EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
}

INSTANTIATE_TEST_SUITE_P(Utf8, CodePageUtf8Test, testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pair becomes one four-byte sequence; a lone low surrogate, or a high surrogate followed by a
// non-surrogate, becomes EF BF BD (U+FFFD), and the unit after it is still encoded.
TEST(CodePageTest, WideToUtf8EncodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8(u"é€"), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::u16string{char16_t(0xD800), u'a'}), "\xEF\xBF\xBD" "a");
}

}  // namespace

// How a text file's bytes are read: marks first, then UTF-16LE when a NUL
// shows there is no mark, then UTF-8 when valid, else 1252.
struct ScriptTextCase {
  const char* name;
  std::string bytes;
  std::u16string text;
};

// The NulWithoutMark case shows that a NUL outweighs the UTF-8 mark: EF BB BF 00 is read as the
// little-endian units BBEF and 00BF. An odd last byte of UTF-16 is dropped with or without a mark,
// so FF FE 'a' 00 'b' gives just "a", and a valid encoded U+FFFD still counts as UTF-8 rather than
// falling back to 1252.
const ScriptTextCase kScriptTextCases[] = {
    {"Ascii", "SET GROUP G1", u"SET GROUP G1"},
    {"Utf8", "cr\xC3\xA8me \xD0\xBC\xD0\xB8\xD1\x80", u"crème мир"},
    {"Utf8WithMark", "\xEF\xBB\xBF" "a\xC3\xA9", u"aé"},
    {"Utf16LittleEndian", std::string("\xFF\xFE" "a\0\x3C\x04", 6), u"aм"},
    {"Utf16BigEndian", std::string("\xFE\xFF\0a\x04\x3C", 6), u"aм"},
    {"Utf16OddByteDropped", std::string("\xFF\xFE" "a\0b", 5), u"a"},
    {"Utf16LittleEndianWithoutMark", std::string("a\0\x3C\x04", 4), u"aм"},
    {"NulWithoutMarkIsUtf16LittleEndian", std::string("\xEF\xBB\xBF\0", 4), u"\uBBEF\u00BF"},
    {"Utf16WithoutMarkOddByteDropped", std::string("a\0b", 3), u"a"},
    {"InvalidUtf8Is1252", "cr\xE8me \x80", u"crème €"},
    {"ReplacementCharacterIsValid", "\xEF\xBF\xBD", u"\uFFFD"},
    {"Empty", "", u""},
};

class ScriptTextTest : public testing::TestWithParam<ScriptTextCase> {};

TEST_P(ScriptTextTest, Decodes) { EXPECT_EQ(TextFileToWide(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTextTest, testing::ValuesIn(kScriptTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts characters, not bytes: "crème" is 6 bytes but 5 characters, a four-byte sequence plus 'x'
// is 2, and an invalid lead byte counts as one character, like the single replacement it decodes
// to.
TEST(CodePageTest, Utf8LengthCountsCharacters) {
  EXPECT_EQ(Utf8Length("cr\xC3\xA8me"), 5u);
  EXPECT_EQ(Utf8Length("\xF0\x9F\x98\x80x"), 2u);
  EXPECT_EQ(Utf8Length("\xFF" "x"), 2u);
}
