/*
 * Tables pin the results of wildcard splitting and matching, of edit distance and similarity, and
 * of reading date text. Each wildcard case first splits its pattern with CSplit::SplitW and then
 * hands that split to WildcardMatchW together with a word. The matcher therefore sees the pattern
 * only through the split's pieces, trailing star, trailing mark fields and quick flag, which the
 * split-form tests check directly. The date tests call SetDateText on a CValue and read its
 * timestamp parts; the end-of-day test then calls SetEndOfPeriod on that same value.
 */
#include "core/text/Split.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/StringFuncUSearch.h"
#include "core/Value.h"
#include "platform/CodePage.h"

namespace {

// One row: the pattern, the word and the expected WildcardMatchW result. In the table
// kMatchNoneLater appears only where the pattern has no unescaped wildcard and the word compares
// above it (DOG after CAT, AXB after A*B); BAT, which compares below CAT, gets kMatchNo.
struct MatchCase {
  const char16_t* pattern;
  const char16_t* word;
  int result;
};

// "*" is any run, its pieces at any occurrence; "?" is exactly one
// character, also beside a "*".
const MatchCase kMatchCases[] = {
    {u"CAT", u"CAT", kMatchYes},       {u"CAT", u"CATS", kMatchNo},
    {u"CAT", u"DOG", kMatchNoneLater}, {u"CAT", u"BAT", kMatchNo},
    {u"CAT*", u"CAT", kMatchYes},      {u"CAT*", u"CATS", kMatchYes},
    {u"C?T", u"CAT", kMatchYes},       {u"C?T", u"CART", kMatchNo},
    {u"*AT", u"CAT", kMatchYes},       {u"*AT", u"BAT", kMatchYes},
    {u"*AT", u"ATE", kMatchNo},        {u"*AT", u"CATAT", kMatchYes},
    {u"*AT", u"AT", kMatchYes},        {u"*E", u"SEE", kMatchYes},
    {u"FI*ER", u"FILEROLLER", kMatchYes},     {u"FI*ER", u"FILESERVER", kMatchYes},
    {u"FI*ER", u"FIRE", kMatchNo},     {u"FI*ER", u"FIER", kMatchYes},
    {u"FI*ER", u"FILERS", kMatchNo},   {u"*ER*ER", u"SERVERERROR", kMatchNo},
    {u"*ER*ER", u"SERVER", kMatchYes}, {u"*A*A*B", u"AAAAAAAAAB", kMatchYes},
    {u"*A*A*B", u"AAAAAAAAAA", kMatchNo},
    {u"CA??", u"CART", kMatchYes},     {u"CA??", u"CATS", kMatchYes},
    {u"CA??", u"CA", kMatchNo},        {u"CA??", u"CAT", kMatchNo},
    {u"CA??", u"CARTS", kMatchNo},     {u"CA*??", u"CA", kMatchNo},
    {u"CA*??", u"CAB", kMatchNo},      {u"CA*??", u"CABS", kMatchYes},
    {u"CA*??", u"CABLES", kMatchYes},  {u"CA?*", u"CA", kMatchNo},
    {u"CA?*", u"CAB", kMatchYes},      {u"C*?T", u"CT", kMatchNo},
    {u"C*?T", u"CAT", kMatchYes},      {u"C*?T", u"CATAT", kMatchYes},
    {u"*O?", u"DOGS", kMatchNo},       {u"*O?", u"DOG", kMatchYes},
    {u"*O?", u"FOXBOX", kMatchYes},    {u"??", u"AB", kMatchYes},
    {u"??", u"ABC", kMatchNo},         {u"*", u"", kMatchYes},
    {u"A\\*B", u"A*B", kMatchYes},
    {u"A\\*B", u"AXB", kMatchNoneLater},    {u"?AT", u"BAT", kMatchYes},
    {u"?AT", u"AT", kMatchNo},         {u"C*T*S", u"CARTONS", kMatchYes},
    {u"C*T*S", u"CATS", kMatchYes},    {u"C*T*S", u"CASTS", kMatchYes},
    {u"C*T*S", u"CAST", kMatchNo},     {u"CA?T*", u"CAST", kMatchYes},
    {u"CA?T*", u"CAT", kMatchNo},
};

// Each row gets a fresh CSplit. WideToAnsi makes the char16_t pattern and word printable in the
// failure message.
TEST(WildcardMatchTest, MatchesThePinnedTable) {
  for (const MatchCase& c : kMatchCases) {
    CSplit split;
    split.SplitW(c.pattern);
    EXPECT_EQ(WildcardMatchW(c.word, split), c.result)
        << "pattern " << WideToAnsi(c.pattern) << " word " << WideToAnsi(c.word);
  }
}

// "?" is one character of any plane: a surrogate pair counts once, in the
// middle, at either end and beside a "*".
TEST(WildcardMatchTest, AMarkIsOneCharacterOfAnyPlane) {
  const std::u16string a = u"\U00010400";  // two units each
  const std::u16string b = u"\U00010401";
  const std::u16string c = u"\U00010402";
  const struct {
    std::u16string pattern;
    std::u16string word;
    int result;
  } cases[] = {
      {a + u"?" + c, a + b + c, kMatchYes},   {a + u"??" + c, a + b + c, kMatchNo},
      {u"?" + b + c, a + b + c, kMatchYes},   {a + b + u"?", a + b + c, kMatchYes},
      {a + u"???", a + b + c, kMatchNo},      {u"???", a + b + c, kMatchYes},
      {u"??????", a + b + c, kMatchNo},       {u"*?" + c, a + b + c, kMatchYes},
      {a + u"*??", a + b + c, kMatchYes},     {a + u"*???", a + b + c, kMatchNo},
      {u"X?Y", u"X" + b + u"Y", kMatchYes},   {u"X??Y", u"X" + b + u"Y", kMatchNo},
      {u"X?Y", u"X\uFFFDY", kMatchYes},       {u"*?", b, kMatchYes},
      {u"*" + b + u"?", a + b + c, kMatchYes}, {u"*" + b + u"??", a + b + c, kMatchNo},
  };
  // The split is rebuilt for every row, as in the table test; WideToUtf8 keeps the supplementary
  // characters readable in the message.
  for (const auto& [pattern, word, result] : cases) {
    CSplit split;
    split.SplitW(pattern);
    EXPECT_EQ(WildcardMatchW(word, split), result)
        << "pattern " << WideToUtf8(pattern) << " word " << WideToUtf8(word);
  }
}

TEST(SplitTest, SplitFormsOfThePinnedPatterns) {
  CSplit split;
  // The "?" beside the last "*" ask for two characters: no prefix lookup.
  split.SplitW(u"CA*??");
  EXPECT_EQ(split.pieceCount, 1);
  EXPECT_EQ(split.pieces[0], u"CA");
  EXPECT_EQ(split.trailingStar, 1);
  EXPECT_EQ(split.trailingMarks, 0);
  EXPECT_EQ(split.trailingMarkCount, 2);
  EXPECT_EQ(split.quick, 0);

  // The backslash is dropped and the star becomes a literal character of the single piece, so
  // there is no trailing star and the pattern counts as quick.
  split.SplitW(u"A\\*B");
  EXPECT_EQ(split.pieceCount, 1);
  EXPECT_EQ(split.pieces[0], u"A*B");
  EXPECT_EQ(split.quick, 1);
  EXPECT_EQ(split.trailingStar, 0);

  // A literal prefix followed by one trailing star still counts as quick; a mark anywhere or a
  // leading star makes the pattern slow.
  split.SplitW(u"CAT*");
  EXPECT_EQ(split.quick, 1);
  for (const char16_t* slow : {u"C?T", u"*AT", u"CAT?"}) {
    split.SplitW(slow);
    EXPECT_EQ(split.quick, 0);
  }
  split.SplitW(u"CA??");
  EXPECT_EQ(split.trailingMarks, 1);
  EXPECT_EQ(split.trailingMarkCount, 2);
}

// Ten pieces are accepted; an eleventh makes SplitW throw a CValueException whose error text
// contains "Too many words".
TEST(SplitTest, TenPiecesAreAcceptedElevenAreTooMany) {
  CSplit split;
  split.SplitW(u"A*B*C*D*E*F*G*H*I*J");
  EXPECT_EQ(split.pieceCount, 10);
  try {
    split.SplitW(u"A*B*C*D*E*F*G*H*I*J*K");
    // FAIL ends the test, so it is reached only when SplitW did not throw.
    FAIL() << "eleven pieces were accepted";
  } catch (CValueException& caught) {
    EXPECT_NE(std::u16string(caught.GetErrorString(100)).find(u"Too many words"),
              std::u16string::npos);
  }
}

// CAT to CART is one insertion, and KITTEN to SITTING is two substitutions plus one insertion. An
// empty word is at distance 3 from ABC. Identical words, including two empty words, have
// similarity 0.
TEST(EditDistanceTest, DistancesAndSimilarities) {
  EXPECT_EQ(EditDistanceW(u"CAT", u"CART"), 1);
  EXPECT_EQ(SimilarityW(u"CAT", u"CART"), 14);
  EXPECT_EQ(EditDistanceW(u"KITTEN", u"SITTING"), 3);
  EXPECT_EQ(EditDistanceW(u"", u"ABC"), 3);
  EXPECT_EQ(SimilarityW(u"CAT", u"CAT"), 0);
  EXPECT_EQ(SimilarityW(u"", u""), 0);
}

// One date row: the text, the flag passed to SetDateText, and the six expected timestamp parts.
struct DateCase {
  const char16_t* text;
  int for_range;
  int year, month, day, hour, minute, second;
};

// Slash dates with two-digit years become 2005 and 1999, and 12:30 AM gives hour 0. With the flag
// set to 1, parts the text leaves out come back out of clock range: "2005-1-2 10:20" keeps 10:20
// with second 61, and "1/2/2005 3 PM" gives hour 15 with minute and second 61.
const DateCase kDateCases[] = {
    {u"1/2/05", 0, 2005, 1, 2, 0, 0, 0},
    {u"1/2/99", 0, 1999, 1, 2, 0, 0, 0},
    {u"1/2/2005 3:04:05 PM", 0, 2005, 1, 2, 15, 4, 5},
    {u"1/2/2005 12:30:00 AM", 0, 2005, 1, 2, 0, 30, 0},
    {u"2005-1-2", 0, 2005, 1, 2, 0, 0, 0},
    {u"5-1-2", 0, 5, 1, 2, 0, 0, 0},  // no year adjustment in this form
    {u"2005-1-2 10:20", 1, 2005, 1, 2, 10, 20, 61},
    {u"1/2/2005", 1, 2005, 1, 2, 25, 61, 61},
    {u"1/2/2005 3 PM", 1, 2005, 1, 2, 15, 61, 61},
};

TEST(DateTextTest, ReadsThePinnedDates) {
  for (const DateCase& c : kDateCases) {
    CValue value;
    value.SetDateText(c.text, c.for_range);
    // SCOPED_TRACE tags every failed expectation of this row with its text.
    SCOPED_TRACE(WideToAnsi(c.text));
    EXPECT_EQ(value.type, kValueTimestamp);
    EXPECT_EQ(value.tval.year, c.year);
    EXPECT_EQ(value.tval.month, c.month);
    EXPECT_EQ(value.tval.day, c.day);
    EXPECT_EQ(value.tval.hour, c.hour);
    EXPECT_EQ(value.tval.minute, c.minute);
    EXPECT_EQ(value.tval.second, c.second);
  }
}

TEST(DateTextTest, EndOfADayIsItsLastSecond) {
  CValue value;
  value.SetDateText(u"1/2/2005", 1);
  // The date is read with the flag set, so its time parts start out of range (25, 61, 61 in the
  // table above); SetEndOfPeriod(1) then sets them to 23:59:59.
  value.SetEndOfPeriod(1);
  EXPECT_EQ(value.tval.hour, 23);
  EXPECT_EQ(value.tval.minute, 59);
  EXPECT_EQ(value.tval.second, 59);
}

}  // namespace
