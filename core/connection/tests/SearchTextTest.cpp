// The regions of a search's text as the one reader finds them, character
// by character, and what ends a comment that the text ends inside.
#include "core/connection/SearchText.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/CodePage.h"

namespace {

// One letter per region: SQL text (.), literal (L), escape literal (E),
// dollar quote ($), identifier (I), name in backticks (`) or in brackets
// (B), condition (C), its quoted text (Q) and its #...# span (H), line
// comment (-), block comment (*). A mark stands in the region it opens or
// closes.
char Letter(SearchRegion region) {
  switch (region) {
    case SearchRegion::kSql: return '.';
    case SearchRegion::kLiteral: return 'L';
    case SearchRegion::kEscapeLiteral: return 'E';
    case SearchRegion::kDollarQuote: return '$';
    case SearchRegion::kIdentifier: return 'I';
    case SearchRegion::kBacktickName: return '`';
    case SearchRegion::kBracketName: return 'B';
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
    {"QuotesAndSpansOfTheCondition", "[A = 'x]' B = #x;[# #'a;'# \"]",
     "CCCCCQQQQCCCCCHHHHHCHHHHHHCCC", "A = 'x]' B = #x;[# #'a;'# \"", ""},
    // A "#" whose span would not close before the "]" that ends the
    // condition, or on its line, is a character of its word.
    {"LoneHashIsACharacter", "[A = c#] #", "CCCCCCCC..", "A = c#", ""},
    {"HashBeforeTheEndIsACharacter", "[A = #x]y#]", "CCCCCCCC...", "A = #x", ""},
    {"HashesOfQuotedTextsCloseNoSpan", "[A = c# OR B = 'x#y' ]",
     "CCCCCCCCCCCCCCCQQQQQCC", "A = c# OR B = 'x#y' ", ""},
    {"SpanEndsAtItsLine", "[A = #x\n#]", "CCCCCCCCCC", "A = #x\n#", ""},
    {"QuoteBetweenHashesIsAQuote", "[A = #it's# ]", "CCCCCCCCQQQQQ", "-", ""},
    {"ConditionQuoteWithADoubledQuote", "[A = 'it''s'] x", "CCCCCQQQQQQQC..", "A = 'it''s'", ""},
    // The quoting forms of PostgreSQL and SQLite in SQL text.
    {"EscapeLiteral", "n E'a\\';b' e'\\\\' [A]", "...EEEEEEE..EEEE.CCC", "A", ""},
    {"EscapeLiteralWithADoubledQuote", "E'it''s' [A]", ".EEEEEEE.CCC", "A", ""},
    {"LetterAfterANameIsNoEscape", "NE'a\\' [A]", "..LLLL.CCC", "A", ""},
    {"DollarQuotes", "$$a;'[$$ $q_1$x$Q_1$y$q_1$ [A]", "$$$$$$$$.$$$$$$$$$$$$$$$$$.CCC",
     "A", ""},
    {"ParametersAndNamesAreNoDollarQuotes", "$1 a$$ $1$ [A]", "...........CCC", "A", ""},
    {"BacktickName", "`a\"b``[c` [A]", "`````````.CCC", "A", ""},
    {"BracketNameAfterTheCondition", "[A] [b;'] '['", "CCC.BBBBB.LLL", "A", ""},
    {"CommentsHideBrackets", "a /* [x] */ b -- [y]\n[A]", "..*********...-------CCC", "A",
     ""},
    {"OnlyStarSlashClosesABlockComment", "/*/ x */[A]", "********CCC", "A", ""},
    {"HashIsSqlTextOutsideTheCondition", "n # 1 [A] # '['", "......CCC...LLL", "A", ""},
    {"DoubledQuotesStayInside", "\"a\"\"b\" 'it''s' [A]", "IIIIII.LLLLLLL.CCC", "A", ""},
    {"ScoreMarkThenCondition", "x [ sCore ], y [A = 1] [z]", "..CCCCCCCCC....CCCCCCC.BBB",
     "A = 1", ""},
    {"ScoreIsAWordOfACondition", "[SCORE x] [y]", "CCCCCCCCC.BBB", "SCORE x", ""},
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

// What stays open at the text's end, named with the column of its line
// where it opened; a comment or a span stays open without a word.
struct OpenCase {
  const char* text;
  const char* message;
};

const OpenCase kOpen[] = {
    {"SELECT [A = c", "condition opened by \"[\" at column 8 is not closed by \"]\""},
    {"x\r\n[A = 'it''s", "quoted text of the condition opened by \"'\" at column 6 is not "
                        "closed by \"'\""},
    {"[A] 'a''b", "SQL literal opened by \"'\" at column 5 is not closed by \"'\""},
    {"[A] e'a\\'", "SQL escape literal opened by \"e'\" at column 5 is not closed by a "
                   "\"'\" that no backslash escapes"},
    {"[A] $q$a$Q$", "SQL literal opened by \"$q$\" at column 5 is not closed by \"$q$\""},
    {"\"a\"\"b", "quoted name opened by '\"' at column 1 is not closed by '\"'"},
    {"`a", "quoted name opened by \"`\" at column 1 is not closed by \"`\""},
    {"[A] [b", "name in square brackets opened by \"[\" at column 5 is not closed by \"]\""},
    {"[A] /* a", ""},
    {"[A] -- 'a", ""},
};

TEST(SearchTextOpenTest, NamesWhatStaysOpen) {
  for (const OpenCase& c : kOpen) {
    const std::u16string text = AnsiToWide(c.text);
    const std::string expected =
        *c.message == '\0' ? "" : "The search's " + std::string(c.message) + " on its line";
    EXPECT_EQ(WideToAnsi(ReadSearchText(text).OpenRegionMessage(text)), expected) << c.text;
  }
}

// The cutter reads the text as written, a doubled double quote as the two
// apostrophes that the search server is given for it: both readings find
// the same regions, also after a backslash of an escape literal.
TEST(SearchTextOpenTest, DoubledDoubleQuotesReadAsTheyAreGiven) {
  for (const char* written : {"E'a\\\"\"b' [A]", "\"a\"\"b\" [A = \"\"x\"\"] 'c\"\"d'",
                              "[A = #\"\"#] \"\"", "E'\"\"' [A]", "$$\"\"$$ [A]"}) {
    std::string given = written;
    for (size_t at = 0; (at = given.find("\"\"", at)) != std::string::npos; at += 2) {
      given.replace(at, 2, "''");
    }
    const std::u16string written_text = AnsiToWide(written);
    const std::u16string given_text = AnsiToWide(given);
    CSearchTextReader as_written(true);
    for (size_t at = 0; at < written_text.size();) at = as_written.Read(written_text, at);
    const CSearchTextReader as_given = ReadSearchText(given_text);
    EXPECT_EQ(as_written.Region(), as_given.Region()) << written;
    EXPECT_EQ(as_written.Condition(), as_given.Condition()) << written;
    EXPECT_EQ(as_written.OpenRegionMessage(written_text), as_given.OpenRegionMessage(given_text))
        << written;
  }
}

// A statement is a search when its first word after blanks, comments and
// opening parentheses is SELECT or WITH.
TEST(SearchTextOpenTest, FindsWhatIsASearch) {
  const std::pair<const char*, bool> kStatements[] = {
      {"SELECT", true},          {" select[A]", true},       {"/*x*/ SELECT ID", true},
      {"((SELECT 1)", true},     {"-- c\n\tWITH q", true},   {"with(x)", true},
      {"SELECTED [A]", false},   {"SELECT_1", false},        {"WITHIN", false},
      {"/* SELECT", false},      {"-- SELECT", false},       {"SET GROUP G", false},
      {"", false},               {"( /**/ ", false},         {"SELECT$", false},
  };
  for (const auto& [text, search] : kStatements) {
    EXPECT_EQ(IsSearchStatement(AnsiToWide(text)), search) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SearchTextTest, testing::ValuesIn(kRegions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
