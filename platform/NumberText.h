// Real numbers in text that programs read and write rather than show: the
// values of database columns, scores, settings, files and what one process
// hands another. The C library reads and writes such numbers with the
// decimal point of LC_NUMERIC, and C++ streams with the global locale's, so
// a program that took its numeric locale from a German or Turkish
// environment (a window toolkit does when it starts) would read "2.5" as 2
// and write "2,5". These functions never consult a locale.
//
// What callers may rely on:
// - "." is the decimal point and digits are never grouped, whatever
//   locale the process or the thread has set.
// - ReadNumber takes the whole text: leading white space (blank, tab, line
//   breaks, vertical tab, form feed), an optional "+" or "-", then decimal
//   digits with an optional point and an optional exponent ("2.5", ".5",
//   "5.", "-1.5E+3"), or "inf", "infinity", "nan", "nan(...)" in any
//   letter case; nothing may follow. Hexadecimal forms and a second sign
//   are no number. A number beyond the range of double reads as an
//   infinity of its sign, one too small for the smallest subnormal as a
//   zero of its sign, as the C library's reading gives them.
// - NumberText writes what printf's "%.<significant>g" writes in the "C"
//   locale ("1234.75", "1e+20", "-inf", "nan"); without a count of
//   digits, the shortest text, with or without an exponent, that
//   ReadNumber reads back to the same value ("0.1", "1e+20", "1234.75").
// - CClassicNumbers is for code of others that reads or writes numbers
//   through the C library, such as an ODBC driver turning a value into
//   text with the decimal point of LC_NUMERIC: while it lives, the calling
//   thread has the "C" locale's numbers, every other category as before.
// The functions are pure and thread-safe.
#pragma once

#include <locale.h>

#include <optional>
#include <string>
#include <string_view>

// The number that text holds whole; nothing when it holds none.
std::optional<double> ReadNumber(std::string_view text);

// The shortest text that ReadNumber reads back to value.
std::string NumberText(double value);
// value with significant digits, as "%.<significant>g" writes it.
// significant is taken between 1 and 17 (more digits would only spell out
// the binary fraction).
std::string NumberText(double value, int significant);

// CClassicNumbers gives the calling thread, while it lives, a locale whose
// numbers (LC_NUMERIC) are the "C" locale's and whose other categories are
// those the thread had. When the thread's numbers already have a point and
// no grouping, as in every program of the system, nothing changes. The
// process's locale and other threads are never touched. Otherwise a thread
// that follows the process's locale (has none of its own) makes that
// locale once for each locale the process has (known by the name setlocale
// gives it) and keeps it until the thread ends, so that a guard around
// every value read costs a comparison of that name; a thread with a locale
// of its own gets a copy for each guard. Not copyable; destroyed on the
// thread that made it. Never throws: when no locale can be made (no
// memory), the thread keeps its own.
class CClassicNumbers {
 public:
  CClassicNumbers();
  ~CClassicNumbers();
  CClassicNumbers(const CClassicNumbers&) = delete;
  CClassicNumbers& operator=(const CClassicNumbers&) = delete;

 private:
  // The copy made for this guard (owned); null when none was.
  locale_t numbers_ = static_cast<locale_t>(nullptr);
  // The thread's locale before; null when nothing changed.
  locale_t previous_ = static_cast<locale_t>(nullptr);
};
