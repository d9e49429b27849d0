// Fuzz target: the statement cutter and the shown-line sink. The input is
// read twice: as a line of Windows-1252 text, which CutStatements must cut
// into pieces that cover it in order and ShownLine must read whole; and as
// the choices of a generated line of statements that carry passwords
// (core/connection/tests/support/PasswordLines.h), of which no word may
// be shown and which, written as the language means it, must be cut into
// its statements. A fault prints the line and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "core/connection/ShownLine.h"
#include "core/connection/StatementList.h"
#include "core/connection/tests/support/PasswordLines.h"
#include "platform/CodePage.h"

namespace {

[[noreturn]] void Fault(const std::string& what) {
  std::cerr << what << std::endl;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text = AnsiToWide(bytes);
  size_t expected_begin = 0;
  for (const CStatementPiece& piece : CutStatements(text)) {
    if (piece.begin != expected_begin || piece.end < piece.begin || piece.end > text.size()) {
      Fault("a piece out of order in the line of " + std::to_string(size) + " bytes");
    }
    expected_begin = piece.end + 1;
  }
  if (expected_begin != text.size() + 1) Fault("the pieces do not reach the end of the line");
  ShownLine(bytes);

  nvx_test::CLineChoices choices(std::span<const uint8_t>(data, size));
  const std::string fault = nvx_test::PasswordLineFault(nvx_test::MakePasswordLine(choices));
  if (!fault.empty()) Fault(fault);
  return 0;
}
