// Fuzz target: the message stream reading a peer's bytes. The input is
//   byte 0      chunk size c (0 counts as 1): the peer's bytes arrive in
//               pieces of c bytes, one piece per Refill;
//   byte 1      plan length n;
//   n bytes     the plan: each byte picks the next read (see kReads);
//   the rest    the peer's bytes.
// The stream reads a start mark, follows the plan and reads an end mark,
// as a server reading one request does. Received file items go to the
// fuzz folder and are removed by the stream. Every failure must be a
// CStreamException; anything else, a crash, a hang or a read out of bounds
// is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/wire/Stream.h"
#include "core/Value.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"

namespace {

// A stream whose peer is the fuzz input: Refill hands out the next piece
// and reports a time-out when the input is used up; Flush drops what is
// sent.
class CFuzzStream : public CStream {
 public:
  CFuzzStream(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

 protected:
  int Refill() override {
    if (bytes_.empty()) return 1;
    const size_t n = std::min(piece_, bytes_.size());
    push_back(incoming_, bytes_.data(), static_cast<int32_t>(n));
    bytes_.remove_prefix(n);
    return 0;
  }
  int Flush() override {
    outgoing_.used = 0;
    return 0;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

// One read of the plan.
void Read(CFuzzStream& stream, uint8_t pick) {
  switch (pick % 16) {
    case 0: { CStr text; stream.Get(text, true); break; }
    case 1: { CWStr text; stream.Get(text, true); break; }
    case 2: { int value = 0; stream.Get(value, true); break; }
    case 3: { int16_t value = 0; stream.Get(value, true); break; }
    case 4: { CTimestamp value{}; stream.Get(value, true); break; }
    case 5: { CValue value; stream.Get(value, true); break; }
    case 6: { CSimpleFile record; stream.Get(record, true); break; }
    case 7: stream.GetFileList(true); break;
    case 8: stream.GetInt(); break;
    case 9: stream.GetStr(); break;
    case 10: stream.GetWStr(); break;
    case 11: stream.ResetReplySlots(); break;
    case 12: { char raw[8]; stream.Get(raw, 1 + pick / 16 % 8); break; }
    case 13: stream.ClearData(static_cast<int16_t>(1 + pick / 16 % 10)); break;
    case 14: stream.CheckDataType(static_cast<int16_t>(1 + pick / 16 % 10)); break;
    default: { CStr text; stream.Get(text, false); break; }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  if (size < 2) return 0;
  const size_t piece = std::max<size_t>(data[0], 1);
  const size_t plan_length = std::min<size_t>(data[1], size - 2);
  const std::vector<uint8_t> plan(data + 2, data + 2 + plan_length);
  const std::string_view peer(reinterpret_cast<const char*>(data) + 2 + plan_length,
                              size - 2 - plan_length);
  CFuzzStream stream(peer, piece);
  stream.SetReceiveFolder(folder.Root());
  try {
    stream.CheckSOM();
    for (uint8_t pick : plan) Read(stream, pick);
    stream.CheckEOM();
  } catch (const CException&) {
  }
  return 0;
}
