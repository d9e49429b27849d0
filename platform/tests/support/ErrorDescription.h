// The text of a failed call's error record in the tests. Header-only.
#pragma once

#include <string>

#include "platform/CodePage.h"
#include "platform/ComStatus.h"

namespace nvx_test {

// The description of the error record that a failed call left, as 8-bit
// text; taking it clears the record. "<no record>" when the call failed
// without one, "" when it did not fail.
inline std::string ErrorDescription(HRESULT status) {
  if (!Failed(status)) return "";
  const auto record = TakeLastErrorRecord();
  return record ? WideToAnsi(record->description) : "<no record>";
}

}  // namespace nvx_test
