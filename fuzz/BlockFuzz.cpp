// Fuzz target: the block-file and block readers. The input is
//   byte 0      the block size in units of 64 bytes (1 + byte % 64);
//   byte 1      plan length n;
//   n bytes     the plan: each byte picks the next typed read of a block;
//   the rest    the file, written to a temporary file.
// The file is opened read-only (CBFile mode 3); every block is read and
// walked with the plan's reads (ints, timestamps, 8-bit and UTF-16 texts,
// typed values, sort-entry keys, column lists, moves). Every failure must
// be a CException; a crash or a read out of bounds is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/Collection.h"
#include "core/storage/FreeItem.h"
#include "core/Value.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"

namespace {

// One read of the plan inside block.
void Read(CBlock& block, uint8_t pick) {
  const int32_t argument = pick / 16;
  switch (pick % 12) {
    case 0: { int32_t value = 0; block.ReadInt(value); break; }
    case 1: block.ReadInt(); break;
    case 2: { CTimestamp value{}; block.ReadDate(value); break; }
    case 3: { CStr text; block.ReadStr(text); break; }
    case 4: { CWStr text; block.ReadStrW(text); break; }
    case 5: {
      CValue value;
      value.type = 1 + argument % 4;
      block.ReadValue(value);
      break;
    }
    case 6: {
      CSortEntry entry;
      entry.Key().type = 1 + argument % 4;
      block.ReadRow(entry);
      break;
    }
    case 7: { CSafeArray list; block.ReadList(list); break; }
    case 8: block.MoveTo(argument); break;
    case 9: block.IsEnd(); break;
    case 10: block.GetLink(); break;
    default: block.MoveTo(1); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  if (size < 2) return 0;
  const int32_t units = 1 + data[0] % 64;
  const size_t plan_length = std::min<size_t>(data[1], size - 2);
  const std::vector<uint8_t> plan(data + 2, data + 2 + plan_length);
  const std::string path = folder.Root() + "fuzz.blk";
  nvx_fuzz::WriteFile(path, {reinterpret_cast<const char*>(data) + 2 + plan_length,
                             size - 2 - plan_length});
  try {
    CBFile file;
    file.OpenFile(path, 3, units);
    CBlock block(units);
    for (int32_t block_no = 0; block_no < file.GetBlockCount(); ++block_no) {
      try {
        file.MoveToBlock(block_no);
        file.ReadBlock(block);
        for (uint8_t pick : plan) Read(block, pick);
      } catch (const CException&) {
      }
    }
  } catch (const CException&) {
  }
  return 0;
}
