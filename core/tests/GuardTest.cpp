// The guard of public methods: own exceptions pass, other CExceptions are
// wrapped, anything else is traced and becomes the unknown exception.
#include "core/Guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/tests/support/InstallFolder.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

// Declares CGuardProbeException and CGuardProbeUnknownException, the pair each guard in these
// tests is given; its module name GuardProbe is in every expected trail.
NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GuardProbe);
// Only CInnerException is needed here: it stands for an exception of another unit, which the guard
// wraps instead of passing on.
NVX_EXCEPTION_CLASS(Inner);
// A second guarded unit, so that one guard can run inside another.
NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(Deep);

template <class Exception>
std::string Trail(Exception& error) {
  // Each line of the trail ends in "\r\n"; a wrapper's line comes first and its cause follows.
  return WideToAnsi(error.GetErrorString(200));
}

TEST(GuardTest, ResultsPassThrough) {
  EXPECT_EQ((GuardMethod<CGuardProbeException, CGuardProbeUnknownException>(
                "Run", [] { return 42; })),
            42);
  // A move-only result such as a unique_ptr must also come back through the guard.
  auto owned = GuardMethod<CGuardProbeException, CGuardProbeUnknownException>(
      "Run", [] { return std::make_unique<int>(7); });
  EXPECT_EQ(*owned, 7);
  int calls = 0;
  // A callable that returns nothing is accepted and runs exactly once.
  GuardMethod<CGuardProbeException, CGuardProbeUnknownException>("Run", [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(GuardTest, OwnExceptionPassesUnchanged) {
  try {
    GuardMethod<CGuardProbeException, CGuardProbeUnknownException>(
        "Run", []() -> int { throw CGuardProbeException("Bad thing", "Inside", nullptr); });
    FAIL() << "nothing thrown";
  } catch (CGuardProbeException& error) {
    // The trail names the thrower's method "Inside", not the guard's "Run", so the exception was
    // not wrapped again.
    EXPECT_EQ(Trail(error), "Bad thing (Module:GuardProbe,Method:Inside)\r\n");
  }
}

TEST(GuardTest, OtherExceptionIsWrappedWithTheMethod) {
  try {
    GuardMethod<CGuardProbeException, CGuardProbeUnknownException>(
        "Run", []() -> int { throw CInnerException("Deep", "Low", nullptr); });
    FAIL() << "nothing thrown";
  } catch (CGuardProbeException& error) {
    // The wrapper carries the generic text and the guard's method name, and the original error
    // follows on the next line.
    EXPECT_EQ(Trail(error),
              "General Error (Module:GuardProbe,Method:Run)\r\n"
              "Deep (Module:Inner,Method:Low)\r\n");
  }
}

// The unknown exception of a unit below stays a fatal error: the guard
// turns it into its own unknown exception, never into an ordinary error.
TEST(GuardTest, AnUnknownExceptionFromBelowStaysUnknown) {
  nvx_test::InstallFolder install;
  try {
    GuardMethod<CGuardProbeException, CGuardProbeUnknownException>("Outer", []() -> int {
      return GuardMethod<CDeepException, CDeepUnknownException>(
          "Low", []() -> int { throw std::runtime_error("boom"); });
    });
    FAIL() << "nothing thrown";
  } catch (CGuardProbeUnknownException& error) {
    // Only the outer guard's line is in the trail; the inner unit's unknown exception is not
    // listed beneath it.
    EXPECT_EQ(WideToAnsi(error.GetErrorString(200)),
              WideToAnsi(kUnknownExceptionText) + " (Module:GuardProbe,Method:Outer)\r\n");
  } catch (CException& error) {
    FAIL() << "caught as an ordinary error: " << Trail(error);
  }
}

TEST(GuardTest, AnythingElseIsTracedAndBecomesUnknown) {
  // Turning an exception into the unknown exception writes trace files, which are read from this
  // folder below.
  nvx_test::InstallFolder install;
  try {
    GuardMethod<CGuardProbeException, CGuardProbeUnknownException>(
        "OpenTable", []() -> int { throw std::runtime_error("boom"); });
    FAIL() << "nothing thrown";
  } catch (CGuardProbeUnknownException& error) {
    EXPECT_NE(Trail(error).find(WideToAnsi(kUnknownExceptionText)), std::string::npos);
  }
  // Each of these trace files must hold the trace line, with the class name lacking its C prefix
  // and the guarded method.
  for (const char* word : {"ZIRORUDE", "SALIB", "ZOZED", "DRLIB"}) {
    const std::string text =
        nvx_test::InstallFolder::ReadFile(install.TraceFile(word));
    EXPECT_NE(text.find(" GuardProbeUnknownException - *** UNKNOWN EXCEPTION *** "
                        "(Method:OpenTable)\r\n"),
              std::string::npos)
        << word << ": " << text;
  }
}

}  // namespace
