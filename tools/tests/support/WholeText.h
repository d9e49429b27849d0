// Text items of a request as they travel, whatever bytes they hold (a NUL
// among them), for requests that a client's own calls cannot send.
// Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "core/wire/Stream.h"

namespace nvx_test {

inline void PutWholeText(CStream& out, const std::string& bytes) {
  out.PutShort(kTagStr);
  out.PutInt(static_cast<int32_t>(bytes.size()));
  out.Put(bytes.data(), static_cast<int>(bytes.size()));
}

inline void PutWholeWide(CStream& out, const std::u16string& text) {
  out.PutShort(kTagWStr);
  out.PutInt(static_cast<int32_t>(text.size()));
  for (const char16_t unit : text) {
    const char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    out.Put(bytes, 2);
  }
}

}  // namespace nvx_test
