// Fuzz target: the build-statement parser. The input is a statement list
// as UTF-16LE; it is parsed statement by statement (CSaCmd::Execute, which
// only parses and checks the command here: nothing reaches a database) and
// once more whole as one statement (TranslateW). Every failure must be a
// CException; anything else, a crash or a read out of bounds is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "builder/SaCmd.h"
#include "core/GlobalDefs.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvx_fuzz::FuzzFolder::Instance();
  const std::u16string statements =
      nvx_fuzz::Utf16Of({reinterpret_cast<const char*>(data), size});
  CGlobalDefs settings;
  CSaCmd command(settings);
  try {
    command.Execute(statements.c_str());
  } catch (const CException&) {
  }
  try {
    command.TranslateW(statements.c_str());
    std::string columns;
    command.FindexHeader->GetColumnList(columns);
    command.OrderHeader->GetColumnList(columns);
  } catch (const CException&) {
  }
  return 0;
}
