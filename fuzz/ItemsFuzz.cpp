// Fuzz target: the item-row readers. The input is
//   byte 0      the row layout: bit 0 item 1, bit 1 item 2, bit 2 item 3,
//               bits 3-5 the list length;
//   byte 1      the key type of sort entries (1 + byte % 4);
//   the rest    the file, written to a temporary file.
// The file is read as an item array (CItems::LoadFromFile, replacing and
// appending, and CItems::ReadFromFile through a CMFile), the rows sorted,
// then read again as a sequence of sort entries and of bare item rows
// (CMFile::ReadEntry, ReadItemRow) as the sorts and merges read their work
// files. Every failure must be a CException; a crash, a read out of bounds
// or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/storage/FreeItem.h"
#include "core/storage/MFile.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"

namespace {

// Reads stop here: a file of small rows holds many; the loops must end by
// themselves long before.
constexpr int kMaxRecords = 100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  if (size < 2) return 0;
  const CItemsDef layout(data[0] & 1, data[0] >> 1 & 1, data[0] >> 2 & 1, data[0] >> 3 & 7);
  const int32_t key_type = 1 + data[1] % 4;
  const std::string path = folder.Root() + "fuzz.itm";
  nvx_fuzz::WriteFile(path, {reinterpret_cast<const char*>(data) + 2, size - 2});

  try {
    CItems items(layout);
    items.LoadFromFile(path, 1);
    items.LoadFromFile(path, 0);
    items.SortById();
  } catch (const CException&) {
  }
  try {
    CItems items(layout);
    CMFile file;
    file.GetFile(path, kMFileReadOnly);
    items.ReadFromFile(file);
  } catch (const CException&) {
  }
  try {
    CMFile file;
    file.GetFile(path, kMFileReadOnly);
    CSortEntry entry(&layout);
    entry.Row()->AllocateRow();
    entry.Key().type = key_type;
    for (int record = 0; record < kMaxRecords && file.ReadEntry(entry) == 0; ++record) {
    }
  } catch (const CException&) {
  }
  try {
    CMFile file;
    file.GetFile(path, kMFileReadOnly);
    CItemsRow row(layout);
    row.AllocateRow();
    for (int record = 0; record < kMaxRecords && !file.ReadItemRow(row); ++record) {
    }
  } catch (const CException&) {
  }
  return 0;
}
