// The check that a database is sent one statement: texts of one statement
// pass, whatever their literals, identifiers and comments hold; a second
// statement, a text left inside a quoted region and a comment that
// PostgreSQL reads otherwise with something in it that could move a
// statement's end are refused, each as the database sent the text reads
// it: a quoting form of one database hides nothing from the other, and a
// database of a kind not known is sent only what both read as one
// statement.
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
  // The database sent it: kEvery for one of a kind not known.
  SearchDialect dialect = SearchDialect::kEvery;
};

constexpr SearchDialect kEvery = SearchDialect::kEvery;
constexpr SearchDialect kPostgres = SearchDialect::kPostgres;
constexpr SearchDialect kSqlite = SearchDialect::kSqlite;

// SQL of one database's quoting forms, which the other database reads
// as more than one statement.
constexpr char kArraySubscriptHidingADrop[] =
    "SELECT ARRAY[1], ('{}'::jsonb)[text'] FROM t WHERE n = ']; DROP TABLE victim; --'";
constexpr char kEscapeString[] = "SELECT 1 FROM t WHERE n <> E'a\\';b'";
constexpr char kDollarQuote[] = "SELECT $$a;b$$, $q$c;d$q$";
constexpr char kBacktickName[] = "SELECT `a;b` FROM t";
constexpr char kBracketName[] = "SELECT [a;b] FROM t";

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
    // Each database's reading; one of a kind not known is sent only what
    // both read as one statement.
    {"ArraySubscriptHidingADropOnPostgres", kArraySubscriptHidingADrop,
     "as PostgreSQL reads it holds more than one SQL statement (a second one begins at "
     "character 60: DROP TABLE victim; --'",
     kPostgres},
    {"ArraySubscriptHidingADropOnSqlite", kArraySubscriptHidingADrop, "", kSqlite},
    {"ArraySubscriptHidingADrop", kArraySubscriptHidingADrop, "character 60", kEvery},
    {"BracketsOnPostgresOpenNoCondition", "SELECT a[1 -- ] /*\n]; DROP TABLE v; -- */",
     "character 23: DROP TABLE v", kPostgres},
    {"EscapeStringOnPostgres", kEscapeString, "", kPostgres},
    {"EscapeStringOnSqlite", kEscapeString, "as SQLite reads it holds more than one", kSqlite},
    {"EscapeString", kEscapeString, "as SQLite reads it", kEvery},
    {"EscapeStringLeftOpenOnPostgres", "SELECT E'a\\'", "ends inside an escape string",
     kPostgres},
    {"DollarQuoteOnPostgres", kDollarQuote, "", kPostgres},
    {"DollarQuoteOnSqlite", kDollarQuote, "character 12: b$$", kSqlite},
    {"DollarQuote", kDollarQuote, "kind this system does not know", kEvery},
    {"BacktickNameOnSqlite", kBacktickName, "", kSqlite},
    {"BacktickNameOnPostgres", kBacktickName, "character 11: b` FROM t", kPostgres},
    {"BacktickName", kBacktickName, "as PostgreSQL reads it", kEvery},
    {"BracketNameOnSqlite", kBracketName, "", kSqlite},
    {"BracketNameOnPostgres", kBracketName, "character 11: b] FROM t", kPostgres},
    {"BracketName", kBracketName, "as PostgreSQL reads it", kEvery},
    {"BracketNameLeftOpenOnSqlite", "SELECT [a;b FROM t", "ends inside a name in square brackets",
     kSqlite},
    {"NestedBlockCommentOnSqlite", "SELECT 1 /* a /* b */ c */", "", kSqlite},
};

class OneStatementTest : public testing::TestWithParam<StatementCase> {};

TEST_P(OneStatementTest, SendsOneStatementOrRefuses) {
  const StatementCase& c = GetParam();
  const std::optional<std::string> refused = RefusedSqlStatement(AnsiToWide(c.sql), c.dialect);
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
