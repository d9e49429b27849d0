// The regions of a search's text as the one reader finds them, character
// by character, and what ends a comment that the text ends inside.
#include "core/connection/SearchText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"

namespace {

// One letter per region: SQL text (.), literal (L), identifier (I),
// condition (C), its quoted text (Q) and its #...# span (H), line comment
// (-), block comment (*). A mark stands in the region it opens or closes.
char Letter(SearchRegion region) {
  switch (region) {
    case SearchRegion::kSql: return '.';
    case SearchRegion::kLiteral: return 'L';
    case SearchRegion::kIdentifier: return 'I';
    case SearchRegion::kCondition: return 'C';
    case SearchRegion::kConditionQuote: return 'Q';
    case SearchRegion::kConditionSpan: return 'H';
    case SearchRegion::kLineComment: return '-';
    case SearchRegion::kBlockComment: return '*';
  }
  return '?';
}

struct RegionCase {
  const char* name;
  const char* text;
  const char* regions;
  // The condition's text, or "-" for none.
  const char* condition;
  const char* comment_end;
};

const RegionCase kRegions[] = {
    {"CommentMarksInsideTheCondition", "x [A = 2024/* OR red--fox] 'a;b'",
     "..CCCCCCCCCCCCCCCCCCCCCCCC.LLLLL", "A = 2024/* OR red--fox", ""},
    {"CommentMarksInsideAnIdentifier", "SELECT \"a--b\", \"a/*b\" [A]",
     ".......IIIIII..IIIIII.CCC", "A", ""},
    {"QuotesAndSpansOfTheCondition", "[A = 'x]' B = #]'# \"]",
     "CCCCCQQQQCCCCCHHHHCCC", "A = 'x]' B = #]'# \"", ""},
    {"CommentsHideBrackets", "a /* [x] */ b -- [y]\n[A]", "..*********...-------CCC", "A",
     ""},
    {"OnlyStarSlashClosesABlockComment", "/*/ x */[A]", "********CCC", "A", ""},
    {"HashIsSqlTextOutsideTheCondition", "n # 1 [A] # '['", "......CCC...LLL", "A", ""},
    {"DoubledQuotesStayInside", "\"a\"\"b\" 'it''s' [A]", "IIIIII.LLLLLLL.CCC", "A", ""},
    {"ScoreMarkThenCondition", "x [ sCore ], y [A = 1] [z]", "..CCCCCCCCC....CCCCCCC....",
     "A = 1", ""},
    {"ScoreIsAWordOfACondition", "[SCORE x] [y]", "CCCCCCCCC....", "SCORE x", ""},
    {"UnclosedQuoteOfTheConditionRunsOn", "[A = 'x] ; y", "CCCCCQQQQQQQ", "-", ""},
    {"LineCommentLast", "[A] -- it's", "CCC.-------", "A", "\n"},
    {"LineCommentEndsAtALineFeedOnly", "[A] -- a\rb\nc", "CCC.-------.", "A", ""},
    {"CarriageReturnStaysInTheComment", "[A] -- a\r", "CCC.-----", "A", "\n"},
    {"BlockCommentLeftOpen", "[A] /* it's", "CCC.*******", "A", "*/"},
    {"NoCondition", "SELECT 'x' -- [A]", ".......LLL.------", "-", "\n"},
};

class SearchTextTest : public testing::TestWithParam<RegionCase> {};

TEST_P(SearchTextTest, FindsTheRegionsAsTheSearchServerReadsThem) {
  const RegionCase& c = GetParam();
  const std::u16string text = AnsiToWide(c.text);
  CSearchTextReader reader;
  std::string regions;
  for (size_t at = 0; at < text.size();) {
    const SearchRegion region = reader.Region();
    const size_t next = reader.Read(text, at);
    const SearchRegion after = reader.Region();
    // A mark belongs to the inner of the two regions it stands between.
    SearchRegion mark = region == SearchRegion::kSql ? after : region;
    if (region == SearchRegion::kCondition && after != SearchRegion::kSql) mark = after;
    regions.append(next - at, Letter(mark));
    at = next;
  }
  EXPECT_EQ(regions, c.regions);
  const auto [open, close] = reader.Condition();
  const std::string condition =
      close == CSearchTextReader::npos ? "-" : WideToAnsi(text.substr(open + 1, close - open - 1));
  EXPECT_EQ(condition, c.condition);
  EXPECT_EQ(WideToAnsi(std::u16string(reader.CommentEnd())), c.comment_end);
  const CSearchTextReader whole = ReadSearchText(text);
  EXPECT_EQ(whole.Condition(), reader.Condition());
  EXPECT_EQ(whole.Region(), reader.Region());
}

INSTANTIATE_TEST_SUITE_P(Texts, SearchTextTest, testing::ValuesIn(kRegions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
