#include "platform/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tests/support/DecimalCommaLocale.h"

namespace {

// What ReadNumber gives, written shortest ("none" when no number).
std::string ReadAsText(std::string_view text) {
  const std::optional<double> number = ReadNumber(text);
  return number ? NumberText(*number) : "none";
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* read;  // NumberText of the value, or "none"
};

const ReadCase kReadCases[] = {
    {"Point", "2.5", "2.5"},
    {"Fraction", "1234.75", "1234.75"},
    {"LeadingWhiteSpace", " \t\n\v\f\r2.5", "2.5"},
    {"PlusSign", "+7", "7"},
    {"MinusSignAndExponent", "-1.5e3", "-1500"},
    {"UpperExponentWithSign", "1E+20", "1e+20"},
    {"NegativeExponent", "25e-1", "2.5"},
    {"NoWholePart", ".5", "0.5"},
    {"NoFraction", "5.", "5"},
    {"LeadingZeros", "000012.50", "12.5"},
    {"Infinity", "inf", "inf"},
    {"LongInfinityAnyCase", "-Infinity", "-inf"},
    {"NotANumber", "NaN", "nan"},
    {"NotANumberWithText", "nan(123)", "nan"},
    {"Largest", "1.7976931348623157e308", "1.7976931348623157e+308"},
    {"JustBelowOverflow", "0.0001e312", "1e+308"},
    {"Subnormal", "4e-320", "4e-320"},
    {"OverflowIsInfinity", "1e999", "inf"},
    {"NegativeOverflow", "-1e999", "-inf"},
    {"OverflowInTheDigits", "99999999999999999999e290", "inf"},
    {"OverflowAfterLeadingZeros", "0.001e312", "inf"},
    {"ExponentBeyondEveryInteger", "1e99999999999999999999999", "inf"},
    {"UnderflowIsZero", "1e-999", "0"},
    {"NegativeUnderflowKeepsItsSign", "-1e-999", "-0"},
    {"UnderflowBelowTheSmallestSubnormal", "1000e-327", "0"},
    {"NegativeExponentBeyondEveryInteger", "1e-99999999999999999999999", "0"},
    {"Empty", "", "none"},
    {"BlanksOnly", "   ", "none"},
    {"DecimalComma", "1,5", "none"},
    {"GroupedThousands", "1.234.567", "none"},
    {"TrailingBlank", "2.5 ", "none"},
    {"TrailingText", "12abc", "none"},
    {"Hexadecimal", "0x10", "none"},
    {"TwoSigns", "+-1", "none"},
    {"TwoMinusSigns", "--1", "none"},
    {"BlankAfterSign", "- 1", "none"},
    {"SignAlone", "-", "none"},
    {"PointAlone", ".", "none"},
    {"ExponentWithoutDigits", "1e", "none"},
    {"ExponentWithoutMantissa", "e5", "none"},
    {"TwoPoints", "1.2.3", "none"},
    {"InfinityCutShort", "infinit", "none"},
};

class ReadNumberTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadNumberTest, ReadsTheWholeTextOrNothing) {
  EXPECT_EQ(ReadAsText(GetParam().text), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadNumberTest, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What printf writes in the "C" locale, with which files and peers were
// written before.
std::string Printed(double value, int significant) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", significant, value);
  return text;
}

TEST(NumberTextTest, WritesAsPrintfInTheCLocaleAndShortestReadsBack) {
  const double kValues[] = {0.0,
                            -0.0,
                            2.5,
                            1234.75,
                            0.1,
                            2.0 / 3.0,
                            1e20,
                            1e-5,
                            123456789012345678.0,
                            -42.0,
                            4e-320,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double value : kValues) {
    for (int significant : {1, 6, 15, 17}) {
      EXPECT_EQ(NumberText(value, significant), Printed(value, significant))
          << value << " with " << significant;
    }
    const std::optional<double> back = ReadNumber(NumberText(value));
    ASSERT_TRUE(back) << NumberText(value);
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(*back));
    } else {
      EXPECT_EQ(*back, value) << NumberText(value);
      EXPECT_EQ(std::signbit(*back), std::signbit(value)) << NumberText(value);
    }
  }
  EXPECT_EQ(NumberText(0.1), "0.1");
  EXPECT_EQ(NumberText(1e20), "1e+20");
  EXPECT_EQ(NumberText(1234.75), "1234.75");
}

// A program that took German number formats from its environment: the C
// library and the streams read and write a decimal comma, these do not.
TEST(NumberTextTest, DecimalCommaLocaleChangesNothing) {
  const DecimalCommaLocale german;
  ASSERT_EQ(german.Failure(), "");
  // The locale is in force: the C library and the streams follow it.
  ASSERT_EQ(std::strtod("2.5", nullptr), 2.0);
  ASSERT_EQ(Printed(1234.75, 15), "1234,75");
  std::ostringstream streamed;
  streamed << 1234567;
  ASSERT_EQ(streamed.str(), "1.234.567");

  for (const ReadCase& c : kReadCases) EXPECT_EQ(ReadAsText(c.text), c.read) << c.name;
  EXPECT_EQ(NumberText(1234.75), "1234.75");
  EXPECT_EQ(NumberText(1234.75, 15), "1234.75");
  EXPECT_EQ(NumberText(1234567.0, 15), "1234567");
}

// Code of others that converts through the C library (an ODBC driver) gets
// a point on this thread while the guard lives, and only there.
TEST(ClassicNumbersTest, PointOnThisThreadWhileItLives) {
  const DecimalCommaLocale german;
  ASSERT_EQ(german.Failure(), "");
  const std::string process_locale = std::setlocale(LC_ALL, nullptr);
  const size_t character_bytes = MB_CUR_MAX;
  {
    const CClassicNumbers numbers;
    EXPECT_EQ(std::strtod("2.5", nullptr), 2.5);
    EXPECT_EQ(Printed(1234.75, 15), "1234.75");
    EXPECT_EQ(MB_CUR_MAX, character_bytes);  // the character type stays
    {
      const CClassicNumbers nested;
      EXPECT_EQ(Printed(0.5, 15), "0.5");
    }
    EXPECT_EQ(Printed(0.5, 15), "0.5");
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), process_locale);
  }
  EXPECT_EQ(Printed(1234.75, 15), "1234,75");
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), process_locale);
}

// A guard follows the process's locale as it is when the guard is made,
// on every thread: a change of the character type or of the numbers
// after an earlier guard is in force under the next one.
TEST(ClassicNumbersTest, FollowsTheProcessLocaleAsItChanges) {
  const DecimalCommaLocale german;
  ASSERT_EQ(german.Failure(), "");
  const size_t german_character_bytes = MB_CUR_MAX;
  ASSERT_GT(german_character_bytes, 1u);
  const auto read_under_guard = [](size_t character_bytes) {
    const CClassicNumbers numbers;
    EXPECT_EQ(Printed(1234.75, 15), "1234.75");
    EXPECT_EQ(MB_CUR_MAX, character_bytes);
  };
  read_under_guard(german_character_bytes);
  std::setlocale(LC_CTYPE, "C");
  read_under_guard(1);
  std::thread([&] { read_under_guard(1); }).join();
  EXPECT_EQ(Printed(1234.75, 15), "1234,75");
  const DecimalCommaLocale german_again;
  ASSERT_EQ(german_again.Failure(), "");
  read_under_guard(german_character_bytes);
  std::thread([&] { read_under_guard(german_character_bytes); }).join();
}

}  // namespace
