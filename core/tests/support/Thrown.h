// What a call threw, for tests that check the error text of a CException.
// Thrown returns the exception the call threw, or records a test failure
// and returns an empty one when it threw nothing; Text gives its whole
// trail as GetErrorString does.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "errors/Exception.h"

namespace nvx_test {

template <class Call>
CException Thrown(Call call) {
  try {
    call();
  } catch (const CException& caught) {
    return caught;
  }
  ADD_FAILURE() << "nothing was thrown";
  return CException(u"Test", nullptr, nullptr);
}

inline std::u16string Text(CException error) { return error.GetErrorString(200); }

}  // namespace nvx_test
