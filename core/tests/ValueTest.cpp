/*
 * Tests of the text buffers CStr and CWStr, of CValue and of CColumnValues, pinning their exact
 * capacity growth, which units survive partial copies, the copy and compare rules of each value
 * type, and the limits of a row. Failures are raised as CValueException, and ValueErrorText turns
 * each call into the text of its first entry, so one string comparison checks both that it threw
 * and what it said. Messages end in "(Module:Value,Method:<name>)", and calls without their own
 * message use the general form built by WrapText. Each test builds its own objects, so none
 * depends on the order of the others.
 */
#include "core/Value.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

// The first entry of the CValueException that `action` raises, or a note
// that none (or another exception) came.
std::string ValueErrorText(const std::function<void()>& action) {
  // CValueException is caught first, so any other exception only yields the marker text.
  try {
    action();
  } catch (const CValueException& error) {
    if (error.GetErrors().size() == 0) return "<no entries>";
    return WideToAnsi(error.GetErrors()[0].text);
  } catch (...) {
    return "<other exception>";
  }
  // Reached only when action returned normally.
  return "<nothing thrown>";
}

// For example WrapText("CStr::GetChar") gives "General Error (Module:Value,Method:CStr::GetChar)".
std::string WrapText(const char* method) {
  return std::string("General Error (Module:Value,Method:") + method + ")";
}

// ---------------------------------------------------------------- CStr

TEST(CStrTest, InitialStatesFollowTheirConstruction) {
  // A default text has room for 200 units and is unassigned, while one built from text gets
  // exactly its length plus the terminator: "hello" has 5 units and capacity 6.
  CStr empty;
  EXPECT_EQ(empty.Capacity(), 200u);
  EXPECT_FALSE(empty.Assigned());
  EXPECT_STREQ(empty.Text(), "");

  CStr text("hello");
  EXPECT_EQ(text.Capacity(), 6u);
  EXPECT_TRUE(text.Assigned());
  EXPECT_STREQ(text.Text(), "hello");

  CWStr wide_empty;
  EXPECT_EQ(wide_empty.Capacity(), 200u);
  EXPECT_FALSE(wide_empty.Assigned());
  CWStr wide(u"hello");
  EXPECT_EQ(wide.Capacity(), 6u);
  EXPECT_EQ(std::u16string(wide.Text()), u"hello");
}

TEST(CStrTest, AppendKeepsBufferUntilCapacityIsReached) {
  // 199 units: 198 fit in the default 200 with their terminator, while all 199 with terminate set
  // force a reallocation.
  const std::string bytes(199, 'a');
  CStr fits;
  const char* const buffer = fits.Text();
  fits.SCat(bytes.c_str(), 198, false);
  EXPECT_EQ(fits.Text(), buffer);
  EXPECT_EQ(fits.Capacity(), 200u);
  EXPECT_EQ(fits.Length(), 198u);
  EXPECT_FALSE(fits.Assigned());  // appending does not change the flag

  CStr grows;
  grows.SCat(bytes.c_str(), 199, true);
  EXPECT_EQ(grows.Capacity(), 200u);  // reallocated to L + n + 2, capacity L + n + 1
  EXPECT_EQ(grows.Length(), 199u);
  // n 0 appends the whole source; this one unit takes the text past its capacity, which grows to
  // 202.
  grows.SCat("b", 0, false);
  EXPECT_EQ(grows.Capacity(), 202u);
  EXPECT_EQ(grows.GetChar(199), 'b');
}

TEST(CStrTest, CopyKeepsTailBeyondCopiedBytes) {
  CStr target("xyz12345");
  // SCopy writes just n units and leaves the rest of the buffer and the capacity of 9 alone;
  // SCopy0 also writes a zero after them.
  target.SCopy("abcdef", 3);
  EXPECT_STREQ(target.Text(), "abc12345");
  EXPECT_EQ(target.Capacity(), 9u);

  CStr terminated("xyz12345");
  terminated.SCopy0("abcdef", 3);
  EXPECT_STREQ(terminated.Text(), "abc");
}

TEST(CStrTest, CopyWholeAndRanges) {
  CStr whole("a much longer previous text");
  // n 0 copies the whole source with its terminator, so the old longer text ends after "short".
  whole.SCopy("short", 0);
  EXPECT_STREQ(whole.Text(), "short");

  CStr source("hello");
  CStr range;
  // An end of 0 means the source's end; otherwise the end is exclusive, so 1 to 3 copies two
  // units.
  range.SCopy(source, 2, 0);
  EXPECT_STREQ(range.Text(), "llo");
  range.SCopy(source, 1, 3);
  EXPECT_STREQ(range.Text(), "elo");  // two bytes over the start, the tail "o\0" kept
  range.SCopy(source, 7, 9);          // beyond the source's end: zeros
  EXPECT_STREQ(range.Text(), "");
}

TEST(CStrTest, CopyFillsZerosPastShortSourceAndGrowsExactly) {
  CStr target("abcdefgh");
  // The source ends after 2 units, so units 2 to 4 become zeros and unit 5 onward keep what they
  // held.
  target.SCopy("xy", 5);
  EXPECT_STREQ(target.Text(), "xy");
  EXPECT_EQ(target.Text()[5], 'f');  // units from n on keep what they held
  EXPECT_EQ(target.Text()[6], 'g');

  CStr small("ab");
  // Five units into capacity 3 grow it to exactly n + 1.
  small.SCopy("0123456789", 5);
  EXPECT_EQ(small.Capacity(), 6u);
  // Growing leaves the buffer terminated after the copied bytes.
  EXPECT_STREQ(small.Text(), "01234");
}

// The last copy reads 40 units from inside the buffer it must replace, so the old bytes have to be
// read before the old buffer goes; capacity becomes n + 1 = 41.
TEST(CStrTest, CopyFromOwnTextSurvivesGrowth) {
  CStr text("abc");
  text.SCopy(text.Text(), 0);
  EXPECT_STREQ(text.Text(), "abc");
  text.SCat(text, 0, false);
  EXPECT_STREQ(text.Text(), "abcabc");
  text.SCopy(text.Text() + 1, 40);
  EXPECT_STREQ(text.Text(), "bcabc");
  EXPECT_EQ(text.Capacity(), 41u);
}

// With terminate set the appended units are followed by two zeros, which the next plain append
// overwrites.
TEST(CStrTest, AppendWithTerminateLeavesSecondZero) {
  CStr text("ab");
  text.SCat("cd", 0, true);
  EXPECT_STREQ(text.Text(), "abcd");
  EXPECT_EQ(text.Capacity(), 6u);  // L + n + 1 with n = 3
  EXPECT_EQ(text.Text()[4], '\0');
  EXPECT_EQ(text.Text()[5], '\0');

  text.SCat("xyz", 2, false);
  EXPECT_STREQ(text.Text(), "abcdxy");
}

// AddChar marks an unassigned text as assigned; a full text ("ab", capacity 3) grows by ten, to
// 13.
TEST(CStrTest, AddCharStartsEmptyTextAndGrowsByTen) {
  CStr text;
  text.AddChar('q');
  EXPECT_STREQ(text.Text(), "q");
  EXPECT_TRUE(text.Assigned());

  CStr full("ab");
  full.AddChar('c');
  EXPECT_STREQ(full.Text(), "abc");
  EXPECT_EQ(full.Capacity(), 13u);
}

// Indexes 0 to Length are readable, the terminator included; one past it raises the general error.
TEST(CStrTest, GetCharBoundsAndErrors) {
  CStr text("abc");
  EXPECT_EQ(text.GetChar(0), 'a');
  EXPECT_EQ(text.GetChar(3), '\0');
  EXPECT_EQ(ValueErrorText([&] { text.GetChar(4); }), WrapText("CStr::GetChar"));
}

// Reset frees the buffer, so calls that need it raise; a second Reset on an empty text is allowed,
// and a later copy allocates again, 7 units for five.
TEST(CStrTest, ResetEmptiesAndCopiesAllocateAgain) {
  CStr text("abc");
  text.Reset();
  EXPECT_EQ(text.Capacity(), 0u);
  EXPECT_EQ(text.Text(), nullptr);
  EXPECT_FALSE(text.Assigned());
  EXPECT_EQ(ValueErrorText([&] { text.GetWideString(); }), WrapText("CStr::GetWideString"));
  EXPECT_EQ(ValueErrorText([&] { text.GetChar(0); }), WrapText("CStr::GetChar"));
  text.Reset();

  text.SCopy("again", 0);
  EXPECT_STREQ(text.Text(), "again");
  EXPECT_EQ(text.Capacity(), 7u);
}

// A negative n and a range whose end lies before its start are both refused, and the text keeps
// its old content.
TEST(CStrTest, NegativeCountsAreRefused) {
  CStr text("abc");
  EXPECT_EQ(ValueErrorText([&] { text.SCopy("x", -1); }),
            "Invalid text length -1 (Module:Value,Method:CStr::SCopy)");
  EXPECT_NE(ValueErrorText([&] { text.SCopy(text, 3, 1); }).find("Method:CStr::SCopy"),
            std::string::npos);
  EXPECT_STREQ(text.Text(), "abc");
}

// Bytes above 0x7F are read as Windows-1252; a byte that code page leaves undefined keeps its own
// value as a wide unit.
TEST(CStrTest, WideStringConvertsFromWindows1252) {
  CStr text("caf\xE9 \x80 \x81");
  EXPECT_EQ(std::u16string(text.GetWideString()), u"caf\u00E9 \u20AC \u0081");
}

// Copy construction and assignment give separate buffers, and assignment takes the source's
// capacity too.
TEST(CStrTest, CopiesAreIndependent) {
  CStr original("abc");
  CStr copy(original);
  copy.SCat("d", 0, false);
  EXPECT_STREQ(original.Text(), "abc");
  EXPECT_STREQ(copy.Text(), "abcd");
  original = copy;
  EXPECT_STREQ(original.Text(), "abcd");
  EXPECT_EQ(original.Capacity(), copy.Capacity());
}

// --------------------------------------------------------------- CWStr

TEST(CWStrTest, ReplaceCharEndsTextAtTheLength) {
  // ReplaceChar accepts indexes up to the length; a zero at the length changes nothing, and one
  // past it raises.
  CWStr text(u"abcdef");
  text.SCopy(text.Text(), 3);  // as trimming does: own prefix, then the zero
  text.ReplaceChar(3, u'\0');
  EXPECT_EQ(std::u16string(text.Text()), u"abc");

  text.ReplaceChar(3, u'\0');  // at the length, a zero changes nothing
  EXPECT_EQ(std::u16string(text.Text()), u"abc");
  EXPECT_EQ(ValueErrorText([&] { text.ReplaceChar(4, u'x'); }), WrapText("CWStr::ReplaceChar"));
  EXPECT_EQ(ValueErrorText([&] { text.GetChar(4); }), WrapText("CWStr::GetChar"));
}

// A character at the length extends the text by one and keeps it terminated, so the next length
// (3) is valid at once.
TEST(CWStrTest, ReplaceCharWithCharacterAtTheLengthStaysTerminated) {
  CWStr text(u"ab");
  text.ReplaceChar(2, u'c');
  text.ReplaceChar(3, u'd');
  EXPECT_EQ(std::u16string(text.Text()), u"abcd");
}

// The wide class follows the same copy, append and range rules as CStr, with its own method name
// in errors.
TEST(CWStrTest, CopyAppendAndAddChar) {
  CWStr text(u"xyz12345");
  text.SCopy(u"abcdef", 3);
  EXPECT_EQ(std::u16string(text.Text()), u"abc12345");
  text.SCopy0(u"abcdef", 3);
  EXPECT_EQ(std::u16string(text.Text()), u"abc");
  text.SCat(u"de", 0, true);
  EXPECT_EQ(std::u16string(text.Text()), u"abcde");

  CWStr range;
  range.SCopy(CWStr(u"hello"), 2, 0);
  EXPECT_EQ(std::u16string(range.Text()), u"llo");

  CWStr added;
  added.AddChar(u'\u20AC');
  EXPECT_EQ(std::u16string(added.Text()), u"\u20AC");
  EXPECT_EQ(ValueErrorText([&] { added.SCat(u"x", -2, false); }),
            "Invalid text length -2 (Module:Value,Method:CWStr::SCat)");
}

// Units that have no Windows-1252 byte become '?', while the euro sign maps back to its byte.
TEST(CWStrTest, CharStringUsesQuestionMarkOutsideTheCodePage) {
  CWStr text(u"caf\u00E9 \u20AC \u4E2D");
  EXPECT_STREQ(text.GetCharString(), "caf\xE9 \x80 ?");
  text.Reset();
  EXPECT_EQ(ValueErrorText([&] { text.GetCharString(); }), WrapText("CWStr::GetCharString"));
}

// -------------------------------------------------------------- CValue

TEST(CValueTest, SetStrGrowsOnlyWhenNeedExceedsCapacity) {
  CValue value;
  value.SetStr("0123456789");
  EXPECT_EQ(value.scapacity, 19u);
  EXPECT_EQ(value.type, kValueStr);
  value.SetStr("abcdefghij");
  EXPECT_EQ(value.scapacity, 19u);
  value.SetStr("abcdefghijk");
  EXPECT_EQ(value.scapacity, 20u);
  EXPECT_STREQ(value.sval, "abcdefghijk");

  value.SetStrW(u"hello");
  EXPECT_EQ(value.wcapacity, 15u);
  EXPECT_EQ(value.type, kValueWStr);
  EXPECT_EQ(std::u16string(value.wval), u"hello");
}

// The source lies inside the buffer being set, so it must be read before any reallocation.
TEST(CValueTest, SetStrFromOwnBufferSurvivesGrowth) {
  CValue value;
  value.SetStr("abc");
  value.SetStr(value.sval + 1);
  EXPECT_STREQ(value.sval, "bc");
}

// PreStr returns the buffer to write into and sets the type; when the size fits it keeps both
// buffer and content.
TEST(CValueTest, PreStrMakesRoomAndSetsType) {
  CValue value;
  char* buffer = value.PreStr(5);
  EXPECT_EQ(value.scapacity, 15u);
  EXPECT_EQ(value.type, kValueStr);
  std::strcpy(buffer, "text");
  value.PreStr(3);  // fits: buffer and content stay
  EXPECT_EQ(value.scapacity, 15u);
  EXPECT_STREQ(value.sval, "text");
  value.PreStrW(1);
  EXPECT_EQ(value.wcapacity, 11u);
  EXPECT_EQ(value.type, kValueWStr);
  EXPECT_EQ(ValueErrorText([&] { value.PreStr(-1); }),
            "Invalid text length -1 (Module:Value,Method:PreStr)");
}

// These helpers set only the type and the matching field, the way Compare and Assign read them.
CValue IntValue(int32_t number) {
  CValue value;
  value.type = kValueInt;
  value.ival = number;
  return value;
}

CValue StrValue(const char* text) {
  CValue value;
  value.SetStr(text);
  return value;
}

CValue WStrValue(const char16_t* text) {
  CValue value;
  value.SetStrW(text);
  return value;
}

CValue TimeValue(int16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                 uint16_t second, uint32_t fraction) {
  CValue value;
  value.type = kValueTimestamp;
  value.tval = CTimestamp{year, month, day, hour, minute, second, fraction};
  return value;
}

// Compare returns -1, 0 or 1, except where noted.
struct CompareCase {
  const char* name;
  CValue left;
  CValue right;
  int expected;
};

class CValueCompareTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CValueCompareTest, ComparesByType) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(c.left.Compare(c.right), c.expected);
}

// Texts compare by unsigned units with a prefix first; timestamps ignore the fraction and compare
// the year as signed; a left value of type 0 gives 10 rather than raising.
INSTANTIATE_TEST_SUITE_P(
    Values, CValueCompareTest,
    testing::Values(
        CompareCase{"IntLess", IntValue(-5), IntValue(3), -1},
        CompareCase{"IntEqual", IntValue(7), IntValue(7), 0},
        CompareCase{"IntGreater", IntValue(9), IntValue(-9), 1},
        CompareCase{"StrLess", StrValue("ABC"), StrValue("ABD"), -1},
        CompareCase{"StrPrefixFirst", StrValue("AB"), StrValue("ABC"), -1},
        CompareCase{"StrHighBytesUnsigned", StrValue("\xE9"), StrValue("z"), 1},
        CompareCase{"StrEqual", StrValue("same"), StrValue("same"), 0},
        CompareCase{"WStrUnsigned", WStrValue(u"\u20AC"), WStrValue(u"z"), 1},
        CompareCase{"WStrLess", WStrValue(u"a"), WStrValue(u"b"), -1},
        CompareCase{"TimeFractionIgnored", TimeValue(2003, 1, 5, 10, 0, 0, 1),
                    TimeValue(2003, 1, 5, 10, 0, 0, 999), 0},
        CompareCase{"TimeYearSigned", TimeValue(-1, 12, 31, 0, 0, 0, 0),
                    TimeValue(1, 1, 1, 0, 0, 0, 0), -1},
        CompareCase{"TimeSecondDecides", TimeValue(2003, 1, 5, 10, 0, 2, 0),
                    TimeValue(2003, 1, 5, 10, 0, 1, 0), 1},
        CompareCase{"TypeZeroGivesTen", CValue(), IntValue(1), 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Different types raise with both type numbers, here 2 for text and 1 for int; a text value
// without a buffer raises on either side.
TEST(CValueTest, CompareOfDifferentOrMissingValuesRaises) {
  EXPECT_EQ(ValueErrorText([] { StrValue("a").Compare(IntValue(1)); }),
            "Cannot compare a value of type 2 with a value of type 1 "
            "(Module:Value,Method:CValue::Compare)");
  CValue no_text;
  no_text.type = kValueStr;
  EXPECT_NE(ValueErrorText([&] { StrValue("a").Compare(no_text); }).find("CValue::Compare"),
            std::string::npos);
  EXPECT_NE(ValueErrorText([&] { no_text.Compare(StrValue("a")); }).find("CValue::Compare"),
            std::string::npos);
}

// Year, month and day are packed as year << 16 | month << 8 | day: 1999 * 65536 + 12 * 256 + 31 =
// 131009567; the time key packs hour, minute and second the same way, and a negative year gives a
// smaller key.
TEST(CValueTest, DateAndTimeKeys) {
  EXPECT_EQ(TimeValue(2003, 1, 5, 0, 0, 0, 0).GetDateKey(), 0x07D30105);
  EXPECT_EQ(TimeValue(1999, 12, 31, 0, 0, 0, 0).GetDateKey(), 131009567);
  EXPECT_EQ(TimeValue(1999, 12, 31, 23, 59, 58, 0).GetTimeKey(), 1522490);
  EXPECT_LT(TimeValue(-1, 1, 1, 0, 0, 0, 0).GetDateKey(), TimeValue(0, 1, 1, 0, 0, 0, 0).GetDateKey());
}

// Assign copies the type and only the field of that type; the other fields, such as the old text
// buffer, stay, and a type 0 source leaves the int untouched.
TEST(CValueTest, AssignCopiesByTheOtherType) {
  CValue target;
  target.SetStr("keep");
  char* const kept_buffer = target.sval;
  target.Assign(TimeValue(2003, 1, 5, 10, 0, 0, 7));
  EXPECT_EQ(target.type, kValueTimestamp);
  EXPECT_EQ(target.tval.fraction, 7u);
  EXPECT_EQ(target.sval, kept_buffer);
  EXPECT_STREQ(target.sval, "keep");

  target.Assign(WStrValue(u"wide"));
  EXPECT_EQ(std::u16string(target.wval), u"wide");
  target.Assign(IntValue(42));
  EXPECT_EQ(target.ival, 42);
  target.Assign(CValue());
  EXPECT_EQ(target.type, 0);
  EXPECT_EQ(target.ival, 42);
}

// A copy duplicates both buffers, whatever its type, so its text pointer differs from the
// original's.
TEST(CValueTest, CopiesOwnTheirBuffers) {
  CValue original = StrValue("abc");
  original.SetStrW(u"xyz");
  CValue copy(original);
  EXPECT_NE(copy.sval, original.sval);
  EXPECT_STREQ(copy.sval, "abc");
  EXPECT_EQ(std::u16string(copy.wval), u"xyz");
  EXPECT_EQ(copy.type, kValueWStr);
  CValue assigned;
  assigned = copy;
  EXPECT_STREQ(assigned.sval, "abc");
}

// ------------------------------------------------------- CColumnValues

TEST(CColumnValuesTest, AddColumnPreparesCappedBuffers) {
  CColumnValues row;
  EXPECT_FALSE(row.Allocated());
  row.AddColumn(kValueStr, 5000);
  row.AddColumn(kValueWStr, 31);
  row.AddColumn(kValueInt, 4);
  EXPECT_TRUE(row.Allocated());
  EXPECT_EQ(row.Count(), 3);
  EXPECT_EQ(row[0].scapacity, 2010u);
  EXPECT_EQ(row[1].wcapacity, 41u);
  EXPECT_EQ(row[2].sval, nullptr);
  EXPECT_EQ(row[2].type, kValueInt);
}

// A row holds at most 99 columns; the 100th raises and leaves the count alone, while Release
// empties the row and lets columns be added again.
TEST(CColumnValuesTest, HundredthColumnIsRefused) {
  CColumnValues row;
  for (int column = 0; column < 99; ++column) row.AddColumn(kValueInt, 4);
  EXPECT_EQ(row.Count(), 99);
  EXPECT_EQ(ValueErrorText([&] { row.AddColumn(kValueInt, 4); }),
            "Too many table columns (Module:Value,Method:CColumnValues::AddColumn)");
  EXPECT_EQ(row.Count(), 99);

  row.Release();
  EXPECT_FALSE(row.Allocated());
  EXPECT_EQ(row.Count(), 0);
  row.AddColumn(kValueStr, 10);
  EXPECT_EQ(row.Count(), 1);
}

}  // namespace
