// Statement lists cut where the command server cuts them, and the pieces
// of a password that a ";" cut off on its line.
#include "core/connection/StatementList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace {

struct CutCase {
  const char* name;
  const char* text;
  // The pieces, each as "<text>" with "?" before it for a piece of a
  // refused line, "!" for an unclosed double quote and "#" for a piece
  // inside a password.
  std::vector<std::string> pieces;
};

const CutCase kCuts[] = {
    {"SemicolonsAndLineEnds", "SET GROUP G;CONNECT a b c\r\nDROP FINDEX x\n",
     {"SET GROUP G", "CONNECT a b c", "", "DROP FINDEX x", ""}},
    {"SemicolonInsideDoubleQuotes", "SET CONNECTIONSTRING \"DSN=x;PWD=y\";SET GROUP G",
     {"SET CONNECTIONSTRING \"DSN=x;PWD=y\"", "SET GROUP G"}},
    {"DoubledQuoteOpensNothing", "SET GROUP \"\"a;b", {"SET GROUP \"\"a", "b"}},
    {"LineEndInsideDoubleQuotes", "SET GROUP \"G\nH\"", {"!SET GROUP \"G", "!H\""}},
    {"UnclosedQuoteKeepsTheRest", "SET GROUP G; CONNECT a b \"c;d", {"SET GROUP G",
                                                                      "! CONNECT a b \"c;d"}},
    // A search goes to the search server whole: the quoted text of its
    // condition ends nothing; other statements know no brackets.
    {"SearchConditionQuote", "SELECT ID FROM T WHERE [T = 'a;b'];SET GROUP G",
     {"SELECT ID FROM T WHERE [T = 'a;b']", "SET GROUP G"}},
    {"SearchInAnyCase", " select[T = 'a;\"b'] ; x", {" select[T = 'a;\"b'] ", " x"}},
    {"BracketsOutsideASearch", "CREATE FINDEX F ON [T = 'a;b']",
     {"CREATE FINDEX F ON [T = 'a", "b']"}},
    {"SelectedIsNoSearch", "SELECTED [T = 'a;b']", {"SELECTED [T = 'a", "b']"}},
    // Quotes and brackets inside a SQL literal open nothing.
    {"BracketInsideASqlLiteral",
     "SELECT ID FROM P WHERE [P = 'vim'] AND N <> 'a[b'; SELECT ID FROM P WHERE [P = 'x']",
     {"SELECT ID FROM P WHERE [P = 'vim'] AND N <> 'a[b'", " SELECT ID FROM P WHERE [P = 'x']"}},
    {"SqlLiteralHoldsASemicolonAndAQuote", "SELECT ID FROM T WHERE N = 'a;\"b' ;SET GROUP G",
     {"SELECT ID FROM T WHERE N = 'a;\"b' ", "SET GROUP G"}},
    // A SQL comment of a search: quotes and brackets inside it open
    // nothing; a ";" inside it ends the statement, and the statement after
    // it begins outside the comment. Other statements know no comments.
    {"LineCommentInASearch", "SELECT ID FROM T WHERE [T = 'a'] -- it's; SET GROUP G",
     {"SELECT ID FROM T WHERE [T = 'a'] -- it's", " SET GROUP G"}},
    {"LineCommentEndsAtItsLine",
     "SELECT ID FROM T WHERE N <> 'it''s' -- don't \"x [y\nSET GROUP G",
     {"SELECT ID FROM T WHERE N <> 'it''s' -- don't \"x [y", "SET GROUP G"}},
    {"BlockCommentInASearch", "SELECT ID FROM T /* don't */ WHERE [T = a]; SET GROUP G",
     {"SELECT ID FROM T /* don't */ WHERE [T = a]", " SET GROUP G"}},
    {"SemicolonInsideABlockComment", "SELECT ID FROM T /* it's; SET GROUP 'G' */ WHERE [T = a]",
     {"SELECT ID FROM T /* it's", " SET GROUP 'G' */ WHERE [T = a]"}},
    {"OnlyStarSlashClosesABlockComment", "SELECT ID /*/ it's */ FROM T WHERE N = 'a;b'",
     {"SELECT ID /*/ it's */ FROM T WHERE N = 'a;b'"}},
    {"CommentMarksInsideASqlLiteral", "SELECT ID FROM T WHERE N = '--;/*' ;SET GROUP G",
     {"SELECT ID FROM T WHERE N = '--;/*' ", "SET GROUP G"}},
    {"SingleDashAndSlashOpenNothing", "SELECT ID FROM T WHERE [T = a-b] AND N / 2 > 1 AND M = 'x;y'",
     {"SELECT ID FROM T WHERE [T = a-b] AND N / 2 > 1 AND M = 'x;y'"}},
    // The condition is read as the search server reads it, up to its "]":
    // comment marks and double quotes in it are characters of its words,
    // and a ";" in it, in its quoted texts and in its #...# spans ends
    // nothing. A literal after it keeps its ";".
    {"BlockCommentMarkInsideTheCondition",
     "SELECT ID FROM T WHERE [T = 2024/*] AND N NOT IN ('x;DROP FINDEX V;');SET GROUP G",
     {"SELECT ID FROM T WHERE [T = 2024/*] AND N NOT IN ('x;DROP FINDEX V;')", "SET GROUP G"}},
    {"LineCommentMarkInsideTheCondition",
     "SELECT ID FROM T WHERE [T = red--fox] OR N IN ('y;CREATE FINDEX I ON T N KEY ID;')",
     {"SELECT ID FROM T WHERE [T = red--fox] OR N IN ('y;CREATE FINDEX I ON T N KEY ID;')"}},
    {"SemicolonsInsideTheCondition", "SELECT ID FROM T WHERE [T = a;b OR T = #c;]#] ;SET GROUP G",
     {"SELECT ID FROM T WHERE [T = a;b OR T = #c;]#] ", "SET GROUP G"}},
    {"DoubleQuoteInsideTheCondition", "SELECT ID FROM T WHERE [T = 5\"] AND N = 'x;y';SET GROUP G",
     {"SELECT ID FROM T WHERE [T = 5\"] AND N = 'x;y'", "SET GROUP G"}},
    // A double-quoted identifier: comment marks and ";" inside it are its
    // characters.
    {"CommentMarksInsideAnIdentifier",
     "SELECT ID AS \"a--b\", \"c/*d;\" FROM T WHERE [T = x] AND N = 'e;f';SET GROUP G",
     {"SELECT ID AS \"a--b\", \"c/*d;\" FROM T WHERE [T = x] AND N = 'e;f'", "SET GROUP G"}},
    // After the condition's "]" a "[" opens a name in square brackets.
    {"BracketNameAfterTheCondition", "SELECT ID FROM T WHERE [T = x] AND [N;M] = 1;SET GROUP G",
     {"SELECT ID FROM T WHERE [T = x] AND [N;M] = 1", "SET GROUP G"}},
    // A "#" of the condition opens a span only where a "#" closes it
    // before the "]" that ends the condition; else it is a character of
    // its word, and the condition ends at its "]".
    {"LoneHashIsACharacter", "SELECT ID FROM T WHERE [T = c#] ORDER BY ID; DROP FINDEX V",
     {"SELECT ID FROM T WHERE [T = c#] ORDER BY ID", " DROP FINDEX V"}},
    {"LoneHashesOfTwoTerms", "SELECT ID FROM T WHERE [T = fox OR T = c#] ORDER BY ID DESC;X",
     {"SELECT ID FROM T WHERE [T = fox OR T = c#] ORDER BY ID DESC", "X"}},
    {"ClosedSpanHoldsItsSemicolon", "SELECT ID FROM T WHERE [T = #a;b# OR T = x];SET GROUP G",
     {"SELECT ID FROM T WHERE [T = #a;b# OR T = x]", "SET GROUP G"}},
    // The first word after blanks, comments and opening parentheses makes
    // a search: a literal's ";" ends nothing.
    {"CommentBeforeSelect", "/*x*/ SELECT ID FROM T WHERE [T = fox] AND N <> ';DROP FINDEX V;'",
     {"/*x*/ SELECT ID FROM T WHERE [T = fox] AND N <> ';DROP FINDEX V;'"}},
    {"ParenthesisBeforeSelect", "(SELECT ID FROM T WHERE [T = fox] AND N <> ';DROP FINDEX V;')",
     {"(SELECT ID FROM T WHERE [T = fox] AND N <> ';DROP FINDEX V;')"}},
    {"WithBeforeSelect",
     "with q AS (SELECT 1) SELECT ID FROM T WHERE [T = fox] AND N <> ';DROP FINDEX V;'",
     {"with q AS (SELECT 1) SELECT ID FROM T WHERE [T = fox] AND N <> ';DROP FINDEX V;'"}},
    // The quoting forms of the databases served hold their ";".
    {"EscapeLiteral", "SELECT ID FROM T WHERE [T = fox] AND N <> E'x\\';DROP FINDEX V;--';X",
     {"SELECT ID FROM T WHERE [T = fox] AND N <> E'x\\';DROP FINDEX V;--'", "X"}},
    {"BackslashInAPlainLiteral", "SELECT ID FROM T WHERE [T = fox] AND N <> 'x\\';X",
     {"SELECT ID FROM T WHERE [T = fox] AND N <> 'x\\'", "X"}},
    {"DollarQuotes", "SELECT ID FROM T WHERE [T = fox] AND N <> $$x;V;$$ AND M <> $q$y;$Q$;$q$;X",
     {"SELECT ID FROM T WHERE [T = fox] AND N <> $$x;V;$$ AND M <> $q$y;$Q$;$q$", "X"}},
    {"ParameterIsNoDollarQuote", "SELECT ID FROM T WHERE [T = fox] AND N = $1;X $1;Y",
     {"SELECT ID FROM T WHERE [T = fox] AND N = $1", "X $1", "Y"}},
    {"BacktickName", "SELECT ID AS `a;b` FROM T WHERE [T = x];SET GROUP G",
     {"SELECT ID AS `a;b` FROM T WHERE [T = x]", "SET GROUP G"}},
    // A ";" that ends the search where one database served reads it
    // inside a literal or a quoted name refuses its line.
    {"SemicolonInsideASqliteLiteral",
     "SELECT ID FROM T WHERE [T = x] AND N <> E'x\\' AND M <> ';DROP FINDEX V;'",
     {"?SELECT ID FROM T WHERE [T = x] AND N <> E'x\\' AND M <> '", "?DROP FINDEX V",
      "?'"}},
    {"SemicolonInsideAPostgresLiteral",
     "SELECT ID FROM T WHERE [T = x] AND ID IN (SELECT ID FROM T `x'`); DROP FINDEX V",
     {"?SELECT ID FROM T WHERE [T = x] AND ID IN (SELECT ID FROM T `x'`)", "? DROP FINDEX V"}},
    {"SemicolonInsideAPostgresIdentifier", "SELECT ID AS `a\"b` FROM T WHERE [T = x]; X",
     {"?SELECT ID AS `a\"b` FROM T WHERE [T = x]", "? X"}},
    {"BalancedInEveryReading",
     "SELECT ID AS `a\"b` FROM T WHERE [T = x] AND ID IN (SELECT ID FROM T [y\"]); X",
     {"SELECT ID AS `a\"b` FROM T WHERE [T = x] AND ID IN (SELECT ID FROM T [y\"])", " X"}},
    // A search that leaves a literal, a quoted name, its condition or one
    // of its quoted texts open at its line's end refuses its whole line;
    // a comment left open refuses nothing.
    {"UnclosedIdentifier", "SELECT \"a;b FROM T WHERE [T = x]",
     {"?!SELECT \"a;b FROM T WHERE [T = x]"}},
    {"UnclosedConditionRefusesItsLine",
     "SET GROUP G; SELECT ID FROM T WHERE [T = fox ORDER BY ID; DROP FINDEX V\nSET GROUP H",
     {"?SET GROUP G", "? SELECT ID FROM T WHERE [T = fox ORDER BY ID; DROP FINDEX V",
      "SET GROUP H"}},
    {"UnclosedConditionQuote", "SELECT ID FROM T WHERE [T = 'fox] ; DROP FINDEX V\r\nX",
     {"?SELECT ID FROM T WHERE [T = 'fox] ; DROP FINDEX V", "", "X"}},
    {"UnclosedLiteral", "X; SELECT ID FROM T WHERE [T = x] AND N <> 'a;DROP FINDEX V",
     {"?X", "? SELECT ID FROM T WHERE [T = x] AND N <> 'a;DROP FINDEX V"}},
    {"UnclosedDollarQuote", "SELECT ID FROM T WHERE [T = x] AND N <> $q$a;$Q$;X",
     {"?SELECT ID FROM T WHERE [T = x] AND N <> $q$a;$Q$;X"}},
    {"OpenBlockCommentRefusesNothing", "SELECT ID FROM T WHERE [T = x] /* a; SET GROUP G",
     {"SELECT ID FROM T WHERE [T = x] /* a", " SET GROUP G"}},
    {"CommentMarksOutsideASearch", "SET GROUP G -- \"a;b\";SET GROUP H /* \"c;d\" */",
     {"SET GROUP G -- \"a;b\"", "SET GROUP H /* \"c;d\" */"}},
    // A braced value of a pair outside double quotes is read as the driver
    // manager reads it: quotes inside it are characters, "}}" is a brace.
    {"QuoteInsideABracedValue",
     "SET CONNECTIONSTRING DSN=D;PWD={ab\"cd};CONNECT D sa \"Quo;Leak\"",
     {"SET CONNECTIONSTRING DSN=D", "PWD={ab\"cd}", "CONNECT D sa \"Quo;Leak\""}},
    {"DoubledBraceInsideABracedValue", "X=k;DATABASE = { a}}\"b };SET GROUP \"G;H\"",
     {"X=k", "DATABASE = { a}}\"b }", "SET GROUP \"G;H\""}},
    {"BracedValueReadOnPastItsCut", "SET CONNECTIONSTRING DSN=x;PWD={a;b\"c};SET GROUP \"G;H\"",
     {"SET CONNECTIONSTRING DSN=x", "PWD={a", "#b\"c}", "SET GROUP \"G;H\""}},
    {"BracedValueEndsAtItsLine", "A={x\"\nSET GROUP \"G;H\"", {"A={x\"", "SET GROUP \"G;H\""}},
    {"BraceInsideDoubleQuotesIsText", "SET GROUP \"A={x\";SET GROUP G}",
     {"SET GROUP \"A={x\"", "SET GROUP G}"}},
    // A braced password cut at its ";" on its line: the pieces after it
    // are no statements; a line end ends the password.
    {"BracedPasswordCut", "SET CONNECTIONSTRING DSN=x;PWD={a;b};SET GROUP G",
     {"SET CONNECTIONSTRING DSN=x", "PWD={a", "#b}", "SET GROUP G"}},
    {"UnclosedBraceEndsAtItsLine",
     "SELECT ID FROM T WHERE [T = 'pwd={x']\nSELECT ID FROM T WHERE [T = 'editor']",
     {"SELECT ID FROM T WHERE [T = 'pwd={x']", "SELECT ID FROM T WHERE [T = 'editor']"}},
    {"UnclosedBraceInsideDoubleQuotes",
     "SET CONNECTIONSTRING \"DSN=NVXDEMO;PWD={abc\"\r\nSET GROUP G\r\nCONNECT a b c",
     {"SET CONNECTIONSTRING \"DSN=NVXDEMO;PWD={abc\"", "", "SET GROUP G", "", "CONNECT a b c"}},
    // A quoted password that a quote left open before it cut at its ";".
    {"QuotedPasswordCutAfterAnOpenQuote", "SET GROUP G x \"; CONNECT d u \"Quo;Leak\"\nSET GROUP H",
     {"SET GROUP G x \"; CONNECT d u \"Quo", "!#Leak\"", "SET GROUP H"}},
    {"UnclosedBraceCutOnItsLine", "SET CONNECTIONSTRING \"PWD={abc\";CONNECT a b c\nSET GROUP G",
     {"SET CONNECTIONSTRING \"PWD={abc\"", "#CONNECT a b c", "SET GROUP G"}},
};

class StatementListTest : public testing::TestWithParam<CutCase> {};

TEST_P(StatementListTest, CutsAsTheCommandServer) {
  const std::u16string text = AnsiToWide(GetParam().text);
  std::vector<std::string> pieces;
  size_t expected_begin = 0;
  for (const CStatementPiece& piece : CutStatements(text)) {
    EXPECT_EQ(piece.begin, expected_begin);
    expected_begin = piece.end + 1;
    pieces.push_back(std::string(piece.refusal.empty() ? "" : "?") +
                     (piece.unclosed ? "!" : "") + (piece.in_password ? "#" : "") +
                     WideToAnsi(text.substr(piece.begin, piece.end - piece.begin)));
  }
  EXPECT_EQ(pieces, GetParam().pieces);
}

// The refusal names what stays open and where, for every piece of its line.
TEST(StatementListRefusalTest, NamesWhatStaysOpen) {
  const std::u16string text = u"SET GROUP G;\tSELECT ID FROM T WHERE [T = 'fox] ;X\nY";
  const std::vector<CStatementPiece> pieces = CutStatements(text);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(WideToAnsi(pieces[0].refusal),
            "The search's quoted text of the condition opened by \"'\" at column 42 is not "
            "closed by \"'\" on its line; nothing of this line was run");
  EXPECT_EQ(pieces[1].refusal, pieces[0].refusal);
  EXPECT_EQ(pieces[2].refusal, u"");
}

INSTANTIATE_TEST_SUITE_P(Lists, StatementListTest, testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
