// The typed printf-style formatter of error messages and trace lines.
//
// Arguments are CErrorArg values (errors/Exception.h), never a C varargs
// list, so a format can never make the formatter read memory it was not
// given. Directives:
//   "%s"  a text: UTF-16 with FormatStyle::kError, 8-bit with kTrace
//   "%S"  a text of the other width: 8-bit with kError, UTF-16 with kTrace
//   "%i", "%d"  an int32, in decimal
//   "%%"  one "%"
// Each of "%s", "%S", "%i", "%d" takes the next argument. When there is no
// next argument, or it is of another kind, the directive is printed as it
// stands (for example "%s") and the argument, if any, is passed over. Any
// other "%" sequence ("%1", "%MODULE", "%x", a "%" at the end) is printed
// as it stands and takes no argument. 8-bit texts are Windows-1252 and are
// widened through the code page. Texts that come from files (the message
// catalogue) are only ever used as formats here: nothing in them is code.
//
// The result holds at most max_units UTF-16 code units (a buffer of N
// characters with its terminator is max_units = N - 1); a longer result is
// cut there, never in the middle of a surrogate pair. Pure and thread-safe;
// throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "errors/Exception.h"

enum class FormatStyle {
  kError,  // "%s" UTF-16, "%S" 8-bit: exception messages
  kTrace,  // "%s" 8-bit, "%S" UTF-16: trace lines
};

std::u16string FormatTyped(std::u16string_view format, std::span<const CErrorArg> args,
                           size_t max_units, FormatStyle style);

// The 8-bit form for trace lines: the format is Windows-1252 text, the
// result is converted back to 1252 ("?" for characters 1252 lacks) and holds
// at most max_bytes bytes (1023 for a buffer of 1024).
std::string FormatTypedAnsi(std::string_view format, std::span<const CErrorArg> args,
                            size_t max_bytes, FormatStyle style);
