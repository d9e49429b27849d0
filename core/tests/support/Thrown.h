// What a call threw, for tests that check the error text of a CException.
// Thrown returns the exception the call threw, or records a test failure
// and returns an empty one when it threw nothing; Text gives its whole
// trail as GetErrorString does; ThrownText gives the trail of what a call
// threw as UTF-8, or "" when it threw nothing.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "errors/Exception.h"
#include "platform/CodePage.h"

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

inline std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (CException& failure) {
    return WideToUtf8(failure.GetErrorString(200));
  }
  return "";
}

}  // namespace nvx_test
