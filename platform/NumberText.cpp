#include "platform/NumberText.h"

#include <langinfo.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace {

// What the C library's reading skips before a number in the "C" locale.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Whether a decimal number text that lies outside the range of double lies
// above it (else below the smallest subnormal): the power of ten of its
// first nonzero digit, exponent included, is at least 0. Such a number is
// at least 1e308 or below 1e-323, so the power alone decides. text is
// digits with an optional point, then optionally "e" or "E", an optional
// sign and digits, as std::from_chars read it.
bool AboveRange(std::string_view text) {
  const size_t exponent_at = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponent_at);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // a zero lies in range
  int64_t power = first < point ? static_cast<int64_t>(point - first) - 1
                                : -static_cast<int64_t>(first - point);
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    // Capped far beyond any double, so that no exponent text overflows.
    constexpr int64_t kCap = int64_t{1} << 40;
    int64_t exponent = 0;
    for (char digit : digits) exponent = std::min(exponent * 10 + (digit - '0'), kCap);
    power += negative ? -exponent : exponent;
  }
  return power >= 0;
}

}  // namespace

std::optional<double> ReadNumber(std::string_view text) {
  const size_t start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  // std::from_chars would take a "-" of its own: a second sign.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] =
      std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    value = AboveRange(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string NumberText(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  assert(error == std::errc());  // the shortest form of a double has at most 24 characters
  return std::string(text, end);
}

std::string NumberText(double value, int significant) {
  // More than 17 digits tell nothing more of a double, and would not fit.
  significant = std::clamp(significant, 1, 17);
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, significant);
  assert(error == std::errc());  // 17 digits, a sign, a point and an exponent fit
  return std::string(text, end);
}

namespace {

constexpr locale_t kNoLocale = static_cast<locale_t>(nullptr);

// Whether the calling thread's numbers have a point and no grouping.
bool ClassicNumbersInForce() {
  return std::strcmp(::nl_langinfo(RADIXCHAR), ".") == 0 && ::nl_langinfo(THOUSEP)[0] == '\0';
}

// A copy of base (LC_GLOBAL_LOCALE: the process's locale) with the "C"
// locale's numbers, owned by the caller; kNoLocale when none can be made.
locale_t WithClassicNumbers(locale_t base) {
  const locale_t copy = ::duplocale(base);
  if (copy == kNoLocale) return kNoLocale;
  // newlocale takes over the copy when it succeeds.
  const locale_t numbers = ::newlocale(LC_NUMERIC_MASK, "C", copy);
  if (numbers == kNoLocale) ::freelocale(copy);
  return numbers;
}

// The process's locale with the "C" locale's numbers, made once on a
// thread for each locale that the process has, known by the name that
// setlocale gives it and changes with it; freed when the thread ends.
class CProcessClassicNumbers {
 public:
  CProcessClassicNumbers() = default;
  ~CProcessClassicNumbers() {
    if (numbers_ != kNoLocale) ::freelocale(numbers_);
  }
  CProcessClassicNumbers(const CProcessClassicNumbers&) = delete;
  CProcessClassicNumbers& operator=(const CProcessClassicNumbers&) = delete;

  // The locale to read under while the process's locale is the one named
  // name; kNoLocale when none can be made. Called on a thread that follows
  // the process's locale.
  locale_t For(const char* name) noexcept {
    if (numbers_ != kNoLocale && name != nullptr && name_ == name) return numbers_;
    if (numbers_ != kNoLocale) ::freelocale(numbers_);
    numbers_ = WithClassicNumbers(LC_GLOBAL_LOCALE);
    try {
      name_ = name != nullptr ? name : "";
    } catch (...) {
      // Without memory for the name the locale is made again next time.
      name_.clear();
    }
    return numbers_;
  }

 private:
  std::string name_;
  locale_t numbers_ = kNoLocale;
};

}  // namespace

CClassicNumbers::CClassicNumbers() {
  if (ClassicNumbersInForce()) return;
  const locale_t current = ::uselocale(kNoLocale);
  if (current == LC_GLOBAL_LOCALE) {
    thread_local CProcessClassicNumbers process;
    const locale_t numbers = process.For(std::setlocale(LC_ALL, nullptr));
    if (numbers != kNoLocale) previous_ = ::uselocale(numbers);
    return;
  }
  // A locale of the thread's own: a copy of it, made for this guard.
  numbers_ = WithClassicNumbers(current);
  if (numbers_ != kNoLocale) previous_ = ::uselocale(numbers_);
}

CClassicNumbers::~CClassicNumbers() {
  if (previous_ != kNoLocale) ::uselocale(previous_);
  if (numbers_ != kNoLocale) ::freelocale(numbers_);
}
