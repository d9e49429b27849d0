// Key numbers as decimal text, written in place into 8-bit or UTF-16
// buffers: the key strings of result pages and the key lists of rewritten
// SQL. Header-only; nothing fails.
#pragma once

#include <cstdint>

// The longest text of an int32_t: "-2147483648".
inline constexpr int kMaxKeyChars = 11;

// The number of decimal digits of value.
inline int DecimalDigits(uint32_t value) {
  int digits = 1;
  for (;;) {
    if (value < 10) return digits;
    if (value < 100) return digits + 1;
    if (value < 1000) return digits + 2;
    if (value < 10000) return digits + 3;
    value /= 10000;
    digits += 4;
  }
}

// Writes value in decimal ("-" for negatives, no leading zeros) at out,
// which has room for kMaxKeyChars characters; returns the end. Each
// character of the text is ASCII, so Char may be char or char16_t.
template <class Char>
[[gnu::always_inline]] inline Char* WriteKeyNumber(Char* out, int32_t value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // In unsigned arithmetic: the magnitude of INT32_MIN fits.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *out++ = Char('-');
    magnitude = 0u - magnitude;
  }
  Char* const end = out + DecimalDigits(magnitude);
  Char* at = end;
  while (magnitude >= 100) {
    const uint32_t pair = (magnitude % 100) * 2;
    magnitude /= 100;
    at[-1] = Char(kPairs[pair + 1]);
    at[-2] = Char(kPairs[pair]);
    at -= 2;
  }
  if (magnitude >= 10) {
    at[-1] = Char(kPairs[magnitude * 2 + 1]);
    at[-2] = Char(kPairs[magnitude * 2]);
  } else {
    at[-1] = Char('0' + magnitude);
  }
  return end;
}
