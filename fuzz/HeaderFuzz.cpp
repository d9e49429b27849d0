// Fuzz target: the findex and order headers in block 0. The input is a
// block file (64 units, as findexes and orders are written), written to a
// temporary file and opened read-only; block 0 is read as a findex header
// (CIndexHeader::ReadInfo) and as an order header (COrderInfo::ReadInfo),
// and what was read is listed and traced. Every failure must be a
// CException; a crash or a read out of bounds is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  const std::string path = folder.Root() + "fuzz.sdx";
  nvx_fuzz::WriteFile(path, {reinterpret_cast<const char*>(data), size});
  try {
    CBFile file;
    file.OpenFile(path, 3, 64);
    try {
      CIndexHeader header;
      header.ReadInfo(file);
      std::string columns;
      header.GetColumnList(columns);
      header.Trace();
    } catch (const CException&) {
    }
    try {
      COrderInfo order;
      order.ReadInfo(file);
      std::string columns;
      order.GetColumnList(columns);
      order.Trace();
    } catch (const CException&) {
    }
  } catch (const CException&) {
  }
  return 0;
}
