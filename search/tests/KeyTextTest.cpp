/*
 * Checks that WriteKeyNumber, in its char and char16_t forms, writes each 32-bit value exactly as
 * std::to_chars does and returns the end of what it wrote.
 */
#include "search/KeyText.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// The writer against std::to_chars, in 8-bit text and in UTF-16, on every
// length of number, both signs and the ends of the range.
TEST(KeyTextTest, WritesAsToChars) {
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // The values cover each digit count from 1 to 10, both signs, and kMin, whose magnitude no
  // positive int32_t can hold.
  const int32_t values[] = {0,          1,          -1,         9,          10,
                            -10,        99,         100,        -100,       999,
                            1000,       12345,      -54321,     99999,      100000,
                            999999,     1000000,    9999999,    10000000,   99999999,
                            100000000,  999999999,  1000000000, -999999999, -1000000000,
                            2000000009, kMax - 1,   kMax,       kMin + 1,   kMin};
  for (int32_t value : values) {
    // The longest text is "-2147483648" at 11 characters, so 16 is always enough for to_chars.
    char expected[16];
    const std::string want(expected, std::to_chars(expected, expected + 16, value).ptr);
    char narrow[kMaxKeyChars];
    EXPECT_EQ(std::string(narrow, WriteKeyNumber(narrow, value)), want) << value;
    char16_t wide[kMaxKeyChars];
    // The expected text holds only digits and '-', so widening each char gives the UTF-16 form.
    EXPECT_EQ(std::u16string(wide, WriteKeyNumber(wide, value)),
              std::u16string(want.begin(), want.end()))
        << value;
  }
}

}  // namespace
