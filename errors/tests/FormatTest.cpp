/*
 * Tests FormatTyped and FormatTypedAnsi, which fill %s, %S, %i and %d from a list of typed
 * CErrorArg values and cut the result to a limit. Table-driven cases cover how each directive
 * matches an argument kind under the two styles. Other cases cover what stays literal, and the
 * unit or byte limit, including surrogate pairs that would straddle it.
 */
#include "errors/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace {

// One format with its typed arguments, the style that decides which of %s and %S is wide, and the
// expected text.
struct FormatCase {
  const char* name;
  std::u16string format;
  std::vector<CErrorArg> args;
  FormatStyle style;
  std::u16string expected;
};

const std::string kNarrowName = "ORDERS";
const std::u16string kWideName = u"Bestellungen";

// In kError, %s takes wide and %S narrow text; kTrace swaps them. A directive with a missing or
// wrong-kind argument stays literal yet uses that argument up, so "%i %s" with x and y gives "%i
// y". Surplus arguments are ignored, and argument text is never read as a format.
const FormatCase kFormatCases[] = {
    {"PlainText", u"no directives", {}, FormatStyle::kError, u"no directives"},
    {"Empty", u"", {}, FormatStyle::kError, u""},
    {"ErrorWide", u"[%s]", {CErrorArg(u"wide")}, FormatStyle::kError, u"[wide]"},
    {"ErrorNarrow", u"[%S]", {CErrorArg("narrow")}, FormatStyle::kError, u"[narrow]"},
    {"TraceNarrow", u"[%s]", {CErrorArg("narrow")}, FormatStyle::kTrace, u"[narrow]"},
    {"TraceWide", u"[%S]", {CErrorArg(u"wide")}, FormatStyle::kTrace, u"[wide]"},
    {"Integer", u"%i/%d", {CErrorArg(-42), CErrorArg(7)}, FormatStyle::kError, u"-42/7"},
    {"IntegerLimits", u"%i %i", {CErrorArg(INT32_MIN), CErrorArg(INT32_MAX)},
     FormatStyle::kError, u"-2147483648 2147483647"},
    {"Percent", u"100%% done", {}, FormatStyle::kError, u"100% done"},
    {"PercentTakesNoArgument", u"%%%i", {CErrorArg(5)}, FormatStyle::kError, u"%5"},
    {"MissingArgumentIsLiteral", u"a %s b %S c %i", {}, FormatStyle::kError, u"a %s b %S c %i"},
    {"WideWhereNarrowExpected", u"%S", {CErrorArg(u"wide")}, FormatStyle::kError, u"%S"},
    {"NarrowWhereWideExpected", u"%s", {CErrorArg("narrow")}, FormatStyle::kError, u"%s"},
    {"IntegerWhereTextExpected", u"%s", {CErrorArg(3)}, FormatStyle::kError, u"%s"},
    {"TextWhereIntegerExpected", u"%i", {CErrorArg("3")}, FormatStyle::kError, u"%i"},
    {"MismatchPassesItsArgumentOver", u"%i %s", {CErrorArg(u"x"), CErrorArg(u"y")},
     FormatStyle::kError, u"%i y"},
    {"SurplusArgumentsIgnored", u"%s", {CErrorArg(u"a"), CErrorArg(u"b")}, FormatStyle::kError,
     u"a"},
    {"UnknownDirectivesStay", u"%x %n %p %c %f %ls %5i", {CErrorArg(1)}, FormatStyle::kError,
     u"%x %n %p %c %f %ls %5i"},
    {"MarkersStay", u"%MODULE %METHOD %1", {CErrorArg(u"a")}, FormatStyle::kError,
     u"%MODULE %METHOD %1"},
    {"PercentAtEnd", u"50%", {CErrorArg(u"a")}, FormatStyle::kError, u"50%"},
    {"ArgumentTextIsNotAFormat", u"%s", {CErrorArg(u"%s%i%%")}, FormatStyle::kError,
     u"%s%i%%"},
    {"NarrowIsWindows1252", u"%S", {CErrorArg("caf\xE9 \x80")}, FormatStyle::kError,
     u"café €"},
    {"EmptyArguments", u"<%s><%S>", {CErrorArg(u""), CErrorArg("")}, FormatStyle::kError,
     u"<><>"},
    {"NullTexts", u"<%s><%S>", {CErrorArg(static_cast<const char16_t*>(nullptr)),
                                 CErrorArg(static_cast<const char*>(nullptr))},
     FormatStyle::kError, u"<><>"},
    {"StringObjects", u"%S %s", {CErrorArg(kNarrowName), CErrorArg(kWideName)},
     FormatStyle::kError, u"ORDERS Bestellungen"},
};

class FormatTypedTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTypedTest, FormatsTypedArguments) {
  const FormatCase& c = GetParam();
  // 2047 is the limit that CException entries use, far above any case here.
  EXPECT_EQ(FormatTyped(c.format, c.args, 2047, c.style), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Directives, FormatTypedTest, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
  const char* name;
  std::u16string format;
  std::u16string argument;
  size_t max_units;
  std::u16string expected;
};

// The limit counts UTF-16 units. A surrogate pair that would straddle it is dropped whole: "ab"
// plus a two-unit pair under a limit of 3 gives "ab". A literal directive is cut like any other
// text.
const CutCase kCutCases[] = {
    {"ShortFits", u"ab%s", u"cd", 4, u"abcd"},
    {"CutInFormat", u"abcdef", u"", 3, u"abc"},
    {"CutInArgument", u"ab%s!", u"cdef", 4, u"abcd"},
    {"ZeroUnits", u"abc%s", u"x", 0, u""},
    {"NoPracticalLimit", u"ab%s", u"cd", SIZE_MAX, u"abcd"},
    {"PairNotSplit", u"ab%s", u"\U0001F600", 3, u"ab"},
    {"PairFits", u"ab%s", u"\U0001F600", 4, u"ab\U0001F600"},
    {"LiteralDirectiveCut", u"ab%s", u"", 3, u"ab%"},
};

class FormatCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(FormatCutTest, CutsAtTheLimit) {
  const CutCase& c = GetParam();
  // An empty argument means no argument at all, so %s stays literal in LiteralDirectiveCut before
  // the cut leaves "ab%".
  const std::vector<CErrorArg> args = c.argument.empty()
                                          ? std::vector<CErrorArg>{}
                                          : std::vector<CErrorArg>{CErrorArg(c.argument)};
  EXPECT_EQ(FormatTyped(c.format, args, c.max_units, FormatStyle::kError), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, FormatCutTest, testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatTest, HugeArgumentIsCutAtTheBuffer) {
  const std::string huge(100000, 'x');
  const std::vector<CErrorArg> args{CErrorArg(huge)};
  // Six units of format text plus 100000 units of argument are cut to 2047, so the result ends
  // inside the argument.
  const std::u16string result = FormatTyped(u"name: %S", args, 2047, FormatStyle::kError);
  ASSERT_EQ(result.size(), 2047u);
  EXPECT_EQ(result.substr(0, 6), u"name: ");
  EXPECT_EQ(result.back(), u'x');
}

TEST(FormatTest, AnsiFormOfTraceLines) {
  const std::vector<CErrorArg> args{CErrorArg("caf\xE9"), CErrorArg(u"\u03B1\U0001F600"),
                                    CErrorArg(3)};
  EXPECT_EQ(FormatTypedAnsi("%s %S %i \x80", args, 1023, FormatStyle::kTrace),
            "caf\xE9 ?? 3 \x80");
}

TEST(FormatTest, AnsiFormIsCutAtItsByteLimit) {
  const std::string long_text(5000, 'y');
  const std::vector<CErrorArg> args{CErrorArg(long_text)};
  // The limit here is 1023 bytes: 7 bytes of prefix plus 5000 argument bytes are cut to exactly
  // 1023.
  const std::string result = FormatTypedAnsi("Value: %s", args, 1023, FormatStyle::kTrace);
  EXPECT_EQ(result.size(), 1023u);
  EXPECT_EQ(result.substr(0, 7), "Value: ");
}

}  // namespace
