// The check that a database is sent one statement: texts of one statement
// pass, whatever their literals, identifiers and comments hold; a second
// statement, a text left inside a quoted region and a quoting form that a
// database reads otherwise with something in it that could move a
// statement's end are refused. Cases whose text holds more than one
// statement in every database's reading are refused however the reader
// reads SQLite's and PostgreSQL's own quoting forms.
#include "core/connection/OneStatement.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"

namespace {

struct StatementCase {
  const char* name;
  const char* sql;
  // Empty: one statement, sent. Else a part of the refusal's message.
  const char* refusal;
};

const StatementCase kStatements[] = {
    {"OneStatement", "SELECT ID FROM ARTS WHERE ID IN (1,2)", ""},
    {"TrailingSemicolon", "SELECT ID FROM ARTS;", ""},
    {"TrailingSemicolonBlanksAndComments", "SELECT 1 ; \t\r\n -- done; DROP X\n /* ; x */ ;", ""},
    {"SemicolonInALiteral", "SELECT ID FROM ARTS WHERE T <> ';DROP FINDEX VICTIM;'", ""},
    {"SemicolonInADoubledQuoteLiteral", "SELECT 'it''s;DROP X' FROM T", ""},
    {"SemicolonInAnIdentifier", "SELECT ID AS \"a;DROP X\" FROM ARTS", ""},
    {"SemicolonInALineComment", "SELECT ID FROM ARTS -- a; DROP X\nWHERE ID > 1", ""},
    {"SemicolonInABlockComment", "SELECT ID /* ; DROP X; */ FROM ARTS", ""},
    {"PlainNamesInBackticksAndBrackets", "SELECT `a b`, [c d], [e] FROM `t`", ""},
    {"SecondStatement", "SELECT ID FROM ARTS; DROP FINDEX VICTIM",
     "a second one begins at character 22: DROP FINDEX VICTIM"},
    {"SecondStatementAfterABlockComment", "SELECT 1; /* x */ DROP X", "character 19: DROP X"},
    {"SecondStatementAfterALineComment", "SELECT 1; -- x\nDROP X", "character 16: DROP X"},
    {"SecondStatementAfterAnEmptyOne", "SELECT 1;; DROP X", "character 12"},
    {"SecondStatementOpensWithALiteral", "SELECT 1; 'x'", "character 11"},
    {"LiteralLeftOpen", "SELECT ID FROM ARTS WHERE T <> 'x;DROP X",
     "ends inside a literal (\"'x;DROP X\")"},
    {"IdentifierLeftOpen", "SELECT \"a FROM ARTS", "ends inside a double-quoted identifier"},
    {"BacktickNameHoldingAQuote",
     "SELECT ID FROM ARTS WHERE ID IN (1) AND ID IN (SELECT ID FROM ARTS `x'`); DROP FINDEX "
     "VICTIM",
     "nothing was run"},
    {"BracketNameHoldingAQuote",
     "SELECT ID FROM ARTS WHERE ID IN (1) AND ID IN (SELECT ID FROM ARTS [y']); DROP FINDEX "
     "VICTIM",
     "nothing was run"},
    {"BacktickNamesBalancingTheirQuotes", "SELECT `x'` FROM T; DROP FINDEX V; SELECT `z'` FROM T",
     "nothing was run"},
    {"BracketNamesBalancingTheirQuotes", "SELECT [y'] FROM T; DROP FINDEX V; SELECT [z'] FROM T",
     "nothing was run"},
    {"LaterBracketNamesBalancingTheirQuotes",
     "SELECT [a] FROM T WHERE [y'] = 1; DROP FINDEX V; SELECT [z'] FROM T", "nothing was run"},
    {"NestedBlockComment", "SELECT 1 /* a /* b */ ; DROP X; */", "nothing was run"},
    {"CarriageReturnEndsALineComment", "SELECT 1 -- a\r; DROP X\n", "nothing was run"},
    {"NestedBlockCommentHidingNothing", "SELECT 1 /* a /* b */ c */",
     "a block comment with \"/*\" inside it (\"/* a /* b */ c */\")"},
    {"LineCommentWithACarriageReturnBeforeText", "SELECT 1 -- a\rb\n",
     "a line comment with a carriage return inside it"},
    {"LineCommentEndingInCrLf", "SELECT 1 -- a\r\nFROM T", ""},
};

class OneStatementTest : public testing::TestWithParam<StatementCase> {};

TEST_P(OneStatementTest, SendsOneStatementOrRefuses) {
  const StatementCase& c = GetParam();
  const std::optional<std::string> refused = RefusedSqlStatement(AnsiToWide(c.sql));
  if (*c.refusal == '\0') {
    EXPECT_FALSE(refused.has_value()) << *refused;
  } else {
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;
    EXPECT_NE(refused->find("nothing was run"), std::string::npos) << *refused;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, OneStatementTest, testing::ValuesIn(kStatements),
                         [](const auto& info) { return std::string(info.param.name); });

// A set joined before others: one that ends inside a literal or an
// identifier is refused (two such sets joined would read as one literal
// holding the join), one that ends inside a comment is joined with what
// ends the comment, and a trailing ";" is left to the statement's check.
TEST(JoinedSqlTest, RefusesASetEndingInsideAQuotedRegion) {
  const auto refused = [](std::u16string_view sql) {
    return RefusedJoinedSql(sql, ReadSqlText(sql), "The set");
  };
  EXPECT_EQ(refused(u"SELECT ID FROM T WHERE ID IN (1) AND N <> 'abc"),
            "The set ends inside a literal (\"'abc\"); nothing was run");
  EXPECT_TRUE(refused(u"SELECT ID AS \"x FROM T").has_value());
  EXPECT_FALSE(refused(u"SELECT ID FROM T -- it's").has_value());
  EXPECT_EQ(ReadSqlText(u"SELECT ID FROM T -- it's").comment_end, u"\n");
  EXPECT_EQ(ReadSqlText(u"SELECT ID FROM T /* it's").comment_end, u"*/");
  EXPECT_FALSE(refused(u"SELECT ID FROM T;").has_value());
}

}  // namespace
