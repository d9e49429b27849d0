// Helpers shared by the object model's units.
#pragma once

#include <string>
#include <string_view>

namespace objectmodel_internal {

// Replaces every occurrence of mark (exact case) in text, left to right;
// replaced text is not searched again.
inline void ReplaceAll(std::u16string& text, std::u16string_view mark, const std::u16string& with) {
  for (size_t at = text.find(mark); at != std::u16string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
}

}  // namespace objectmodel_internal
