// Fuzz target: the deleted-key file reader. The input is a ".del" file,
// written to a temporary file and read with CSaDelete::ReadKeys, as every
// deletion and every search that drops deleted keys reads it. Every
// failure must be a CException; a crash or a read out of bounds is a
// finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "builder/SaDelete.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  const std::string path = folder.Root() + "fuzz.del";
  nvx_fuzz::WriteFile(path, {reinterpret_cast<const char*>(data), size});
  try {
    CSaDelete::ReadKeys(path);
  } catch (const CException&) {
  }
  return 0;
}
