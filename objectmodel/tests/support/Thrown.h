// What an object-model call threw: ThrownBy returns the nvxException, or
// records a test failure and returns one numbered 0 when nothing was
// thrown; ThrownNumber gives only its number, 0 when nothing was thrown.
#pragma once

#include <gtest/gtest.h>

#include "objectmodel/nvxError.h"

namespace nvx_test {

template <class Call>
nvxException ThrownBy(Call call) {
  try {
    call();
  } catch (const nvxException& caught) {
    return caught;
  }
  ADD_FAILURE() << "nothing was thrown";
  return nvxException(0, "", u"");
}

template <class Call>
int32_t ThrownNumber(Call call) {
  try {
    call();
  } catch (const nvxException& caught) {
    return caught.Number();
  }
  return 0;
}

}  // namespace nvx_test
