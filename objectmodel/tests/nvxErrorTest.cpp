// The object model's errors and warnings: numbers, texts, placeholders,
// raising again, and engine failures carried unchanged.
#include <gtest/gtest.h>

#include "objectmodel/nvxError.h"
#include "objectmodel/tests/support/Thrown.h"
#include "platform/CodePage.h"

namespace {

using nvx_test::ThrownBy;

TEST(nvxErrorTest, ErrorsCarryTheirNumberAndText) {
  nvxError error;
  // The raise runs inside ThrownBy so the test can read the thrown exception's number, source and
  // text.
  const nvxException failure = ThrownBy([&] { error.RaiseError(errINVALID_NORVEX_SQL); });
  EXPECT_EQ(failure.Number(), 7001);
  EXPECT_EQ(failure.Source(), "Halmora");
  EXPECT_EQ(failure.Description(),
            u"The provided SQL Statement is not a valid Norvex SQL Statement");
  // The error object still holds the raised number after the exception has left it.
  EXPECT_EQ(error.LastNumber(), 7001);
}

struct WarningCase {
  const char* name;
  std::u16string p1, p2, p3;
  std::u16string ending;  // the text after "DSN list. "
};

// Each raise replaces %1, %2 and %3 in turn over the whole text, so a mark brought in by an
// earlier parameter is filled by a later one: "%2", then "%3", then "three". A %1 brought in by
// the first parameter stays, because %1 has already been replaced by then.
const WarningCase kWarningCases[] = {
    {"OneParameter", u"A, B", u"", u"", u"A, B"},
    {"SecondInsideFirst", u"X %2 Y", u"two", u"", u"X two Y"},
    {"ThirdInsideSecondInsideFirst", u"%2", u"%3", u"three", u"three"},
    {"NoParameter", u"", u"", u"", u""},
    {"MarkInsideItsOwnParameterStays", u"%1", u"", u"", u"%1"},
};

class WarningTest : public testing::TestWithParam<WarningCase> {};

TEST_P(WarningTest, PlaceholdersAreReplacedInOrderOverTheWholeText) {
  const WarningCase& c = GetParam();
  nvxError error;
  const nvxException failure =
      ThrownBy([&] { error.RaiseWarning(warDSN_NOT_ADDED, c.p1, c.p2, c.p3); });
  EXPECT_EQ(failure.Number(), 8000);
  EXPECT_EQ(failure.Description(),
            u"The following DSN names were not added to the list, because their names were "
            u"already in the DSN list. " +
                c.ending);
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(Warnings, WarningTest, testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes the thread's own error object, which the runtime error and the engine failure below leave
// holding 7004.
TEST(nvxErrorTest, ReRaiseRepeatsTheLastErrorAfterOtherFailures) {
  nvxError& error = nvxError::ThreadError();
  ThrownBy([&] { error.RaiseError(errINDEX_DOES_NOT_EXIST); });
  ThrownBy([] { RaiseRuntimeError(kErrOverflow); });
  ThrownBy([] { CheckEngine(FailWithErrorRecord("Sarnic.db.5.0", u"engine")); });
  const nvxException again = ThrownBy([&] { error.ReRaise(); });
  EXPECT_EQ(again.Number(), 7004);
  EXPECT_EQ(again.Description(), u"Index does not exist in the current group");
}

// 7999 has no text, and 7001 is an error number with no warning text. Each raises
// kErrResourceNotFound and leaves LastNumber at 0.
TEST(nvxErrorTest, ANumberWithoutTextRaisesResourceNotFound) {
  nvxError error;
  EXPECT_EQ(ThrownBy([&] { error.RaiseError(static_cast<nvxErrorNumbers>(7999)); }).Number(),
            kErrResourceNotFound);
  EXPECT_EQ(ThrownBy([&] { error.RaiseWarning(static_cast<nvxWarningNumbers>(7001)); }).Number(),
            kErrResourceNotFound);
  EXPECT_EQ(error.LastNumber(), 0);
}

TEST(nvxErrorTest, RuntimeErrorsHaveShortTexts) {
  EXPECT_EQ(ThrownBy([] { RaiseRuntimeError(kErrOverflow); }).Description(), u"Overflow");
  EXPECT_EQ(ThrownBy([] { RaiseRuntimeError(kErrInvalidArgument); }).Description(),
            u"Invalid argument");
  // A detail, when given, follows the short text after a colon.
  EXPECT_EQ(ThrownBy([] { RaiseRuntimeError(kErrTypeMismatch, u"score"); }).Description(),
            u"Type mismatch: score");
  EXPECT_EQ(ThrownBy([] { RaiseRuntimeError(kErrDuplicateKey); }).Number(), 457);
}

TEST(nvxErrorTest, EngineFailureKeepsStatusSourceAndDescription) {
  // A success status returns without throwing.
  CheckEngine(S_OK);
  const nvxException failure = ThrownBy(
      [] { CheckEngine(FailWithErrorRecord("Norvex.db.5.0", u"Findex DOCS does not exist")); });
  EXPECT_EQ(failure.Number(), DISP_E_EXCEPTION);
  EXPECT_EQ(failure.Source(), "Norvex.db.5.0");
  EXPECT_EQ(failure.Description(), u"Findex DOCS does not exist");
  // CheckEngine takes the engine's error record into the exception, so none is left to read
  // afterwards.
  EXPECT_FALSE(TakeLastErrorRecord().has_value());
}

}  // namespace
