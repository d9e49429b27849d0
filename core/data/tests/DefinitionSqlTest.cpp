// The parts of a definition that become SQL are names or one data-access
// SELECT, read as every driver reads them; and the identity of a
// connection names its data, never its password, as the one checked
// reading of its connection string gives them.
#include "core/data/DefinitionSql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/data/ConnectionIdentity.h"
#include "core/connection/ConnectionRules.h"
#include "core/GlobalDefs.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// One row of a table-driven check. The name labels the failure message. The text goes to the
// checker unchanged. The refusal is matched as a substring of the returned reason, so the wording
// around it may change without breaking the case.
struct TextCase {
  const char* name;
  const char* text;
  const char* refusal;  // nullptr: accepted
};

// The cases for RefusedSqlName. Accepted are a plain word, owner-dot-table, and parts quoted with
// double quotes (a doubled quote inside), brackets or back quotes. Refused are an empty name,
// blanks, punctuation or a leading digit outside quotes, an empty dotted part, and a quoted part
// that is unclosed, empty, followed by more text, or holds a control character or a backslash.
const TextCase kNames[] = {
    {"Plain", "TITLE", nullptr},
    {"OwnerDotTable", "shop.ARTICLES", nullptr},
    {"Latin1Letters", "R\xC9SUM\xC9_1$#", nullptr},
    {"DoubleQuoted", "\"My Column\"", nullptr},
    {"DoubledQuoteInside", "\"say \"\"hi\"\"\"", nullptr},
    {"Bracketed", "[Order Details]", nullptr},
    {"BackQuoted", "shop.`my table`", nullptr},
    {"Empty", "", "a name is empty"},
    {"Semicolon", "TITLE;DROP", "a name holds letters"},
    {"Call", "load_extension('x')", "a name holds letters"},
    {"ListOfTwo", "ID, NAME", "a name holds letters"},
    {"Blank", "MY COLUMN", "a name holds letters"},
    {"LeadingDigit", "1ID", "a name holds letters"},
    {"EmptyPart", "shop..T", "a part of the name is empty"},
    {"TrailingDot", "shop.", "a part of the name is empty"},
    {"QuoteNotClosed", "\"TITLE", "a quoted name is not closed"},
    {"QuotedRunsOn", "\"A\"B", "a quoted name runs on"},
    {"ControlInQuotes", "\"A\nB\"", "a quoted name holds a control character"},
    {"BackslashInQuotes", "\"A\\\"", "a quoted name holds a backslash"},
    {"EmptyQuotes", "\"\"", "a quoted name is empty"},
};

// Cases run in order, and the ASSERT guards the dereference of the refusal on the next line. If an
// expected refusal is missing, the test stops there, so the cases after it go unchecked in that
// run.
TEST(DefinitionSqlTest, NamesAreNames) {
  for (const TextCase& c : kNames) {
    // RefusedSqlName gives std::nullopt for a name it accepts and a reason text for one it
    // refuses.
    const auto refused = RefusedSqlName(c.text);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refused, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(refused.has_value()) << c.name;
      EXPECT_THAT(*refused, HasSubstr(c.refusal)) << c.name;
    }
  }
}

// The cases for RefusedSelect. A single SELECT or WITH is accepted, also in parentheses. Comments,
// quoted texts and quoted aliases are read as such, so a ";" or a writing word inside them does
// not count. Refused are any ";" outside them (a trailing one too), the named functions in any
// case or quoting, writing words anywhere (inside a WITH too), and forms the reader does not take:
// backslashes in texts, "$", "#", nested or executable comments and control characters.
const TextCase kStatements[] = {
    {"Plain", "SELECT ID, TITLE FROM ARTICLES WHERE ID > 3", nullptr},
    {"LowerCaseWithJoin", "select a.id, b.t from a join b on a.id = b.id", nullptr},
    {"WithClause", "WITH r AS (SELECT ID FROM T) SELECT ID FROM r", nullptr},
    {"InParentheses", "(SELECT ID FROM T)", nullptr},
    {"SemicolonInText", "SELECT ID FROM T WHERE NAME = 'a;b' -- c;d", nullptr},
    {"WordsInTexts", "SELECT 'DELETE INTO load_extension' AS \"UPDATE\" FROM T", nullptr},
    {"ForUpdate", "SELECT ID FROM T FOR UPDATE", nullptr},
    {"ForNoKeyUpdate", "SELECT ID FROM T FOR NO KEY UPDATE", nullptr},
    {"ReplaceFunction", "SELECT replace(NAME, 'a', 'b') FROM T", nullptr},
    {"Comment", "SELECT /* the key */ ID FROM T", nullptr},
    {"SecondStatement", "SELECT ID FROM T; DELETE FROM T", "it holds \";\""},
    {"TrailingSemicolon", "SELECT ID FROM T;", "it holds \";\""},
    {"LoadExtension", "SELECT ID FROM T WHERE load_extension('/x.so') IS NULL",
     "it calls load_extension"},
    {"LoadExtensionUpperCase", "SELECT LOAD_EXTENSION('/x.so')", "it calls load_extension"},
    {"LoadExtensionQuoted", "SELECT \"load_extension\"('/x.so')", "it calls load_extension"},
    {"LoadExtensionBracketed", "SELECT [load_extension]('/x.so')", "it calls load_extension"},
    {"Tokenizer", "SELECT fts3_tokenizer('a', x'00')", "it calls fts3_tokenizer"},
    {"LargeObjectExport", "SELECT lo_export(1, '/tmp/x')", "it calls lo_export"},
    {"NotASelect", "DELETE FROM T", "it does not start with SELECT or WITH"},
    {"PragmaStatement", "PRAGMA journal_mode=WAL", "it does not start with SELECT or WITH"},
    {"Empty", "  ", "it does not start with SELECT or WITH"},
    {"WritingCommonTable", "WITH d AS (DELETE FROM T RETURNING ID) SELECT ID FROM d",
     "it holds DELETE, which writes"},
    {"SelectInto", "SELECT ID INTO COPY FROM T", "it holds INTO, which writes"},
    {"AttachInside", "SELECT 1 FROM T WHERE 1 = (ATTACH 'x' AS y)", "it holds ATTACH"},
    {"TextNotClosed", "SELECT 'abc FROM T", "a text is not closed"},
    {"CommentNotClosed", "SELECT ID /* FROM T", "a comment is not closed"},
    {"BackslashQuote", "SELECT E'\\'';DROP TABLE T;--' FROM T", "a text holds a backslash"},
    {"DollarQuote", "SELECT $$'$$; DROP TABLE T; --'", "it holds \"$\" outside a name"},
    {"NestedComment", "SELECT /* /* */ ' */ ; DROP TABLE T; --'", "nested or executable"},
    {"ExecutableComment", "SELECT /*! 1; DROP TABLE T */ 1", "nested or executable"},
    {"HashComment", "SELECT 1 # '\n; DROP TABLE T; -- '", "it holds \"#\" outside a name"},
    {"ControlCharacter", "SELECT ID\x01 FROM T", "it holds a control character"},
};

// Same pattern as NamesAreNames: a missing expected refusal ends the loop at that case.
TEST(DefinitionSqlTest, StatementIsOneDataAccessSelect) {
  for (const TextCase& c : kStatements) {
    const auto refused = RefusedSelect(c.text);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refused, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(refused.has_value()) << c.name;
      EXPECT_THAT(*refused, HasSubstr(c.refusal)) << c.name;
    }
  }
}

// Runs DefinitionSelect and returns the exception's text, narrowed to 8 bits, or "" when nothing
// is thrown. A HasSubstr check on a definition that was wrongly accepted then fails instead of
// crashing. Only CException is caught, so any other exception fails the test.
std::string Thrown(const CDefinitionSource& source) {
  try {
    DefinitionSelect(source);
  } catch (CException& caught) {
    // 200 is the level handed to GetErrorString.
    return WideToAnsi(caught.GetErrorString(200));
  }
  return "";
}

// The key comes first, then the columns, joined by "," with no blank. The update column and value
// add "where column>value", and the value is inserted as given, so the caller passes it already
// quoted.
TEST(DefinitionSqlTest, SelectIsBuiltFromCheckedParts) {
  CDefinitionSource table;
  table.table = "docs";
  table.key = "id";
  table.columns = {"title", "\"body text\""};
  EXPECT_EQ(DefinitionSelect(table), "select id,title,\"body text\" from docs");
  EXPECT_EQ(DefinitionSelect(table, "changed", "'2024-01-02 03:04:05'"),
            "select id,title,\"body text\" from docs where changed>'2024-01-02 03:04:05'");

  // When the table is a parenthesised SELECT, it stands in the FROM clause followed by "as
  // temp_table". Its body is checked as a statement, as the load_extension case further down
  // shows.
  CDefinitionSource derived = table;
  derived.table = "(SELECT id, title, 'x' AS \"body text\" FROM docs)";
  EXPECT_EQ(DefinitionSelect(derived),
            "select id,title,\"body text\" from (SELECT id, title, 'x' AS \"body text\" FROM "
            "docs) as temp_table");

  // With use_sql the whole SQL becomes the derived table and the list is "*". The update condition
  // attaches to the outer select, giving "where id>41" even though no key or columns are set.
  CDefinitionSource sql;
  sql.use_sql = true;
  sql.sql = "SELECT id, title FROM docs";
  EXPECT_EQ(DefinitionSelect(sql, "id", "41"),
            "select * from (SELECT id, title FROM docs) as temp_table where id>41");

  // Each part, once damaged, is named in the refusal.
  CDefinitionSource bad = table;
  // Each damage starts again from a good source, so only one part is wrong and the refusal must
  // name exactly that part.
  bad.key = "id;";
  EXPECT_THAT(Thrown(bad), HasSubstr("The definition's key column \"id;\" is refused"));
  bad = table;
  bad.columns.push_back("load_extension('x')");
  EXPECT_THAT(Thrown(bad), HasSubstr("The definition's column \"load_extension('x')\""));
  bad = table;
  bad.table = "docs where 1=1";
  EXPECT_THAT(Thrown(bad), HasSubstr("The definition's table name"));
  bad = table;
  // Refused as a name: an update column holding an expression cannot widen the where clause it is
  // pasted into.
  bad.update_key = "changed>0 or 1";
  EXPECT_THAT(Thrown(bad), HasSubstr("The definition's update column"));
  bad = derived;
  bad.table = "(SELECT load_extension('x'))";
  EXPECT_THAT(Thrown(bad), HasSubstr("it calls load_extension"));
  bad = sql;
  bad.sql = "SELECT id FROM docs; SELECT 1";
  EXPECT_THAT(Thrown(bad), HasSubstr("The definition's SQL \"SELECT id FROM docs; SELECT 1\" "
                                     "is refused: it holds \";\""));
}

// The identity is compared whole. A null identity means both that CheckConnectionString refuses
// the string and that ConnectionIdentity gives "".
struct IdentityCase {
  const char* name;
  const char* connection;
  const char* identity;  // nullptr: the rules refuse the string, and it has none
};

// The identity of what the checked reading gives. Where a plain reading of
// "key=value" pieces would give another, the note says what it would be.
const IdentityCase kIdentities[] = {
    {"DataSourceAndUser", "DSN=shop;UID=ann;PWD=s3cret;", "DSN=SHOP;UID=ann"},
    {"DataSourceModeOfConnect", "DSN=shop;UID=;PWD=;", "DSN=SHOP"},
    {"SqliteFile", "DRIVER={NvxSQLite3};Database=/data/shop.db",
     "DRIVER=NVXSQLITE3;DATABASE=/data/shop.db"},
    {"PostgresServer",
     "Driver={NvxPostgreSQL};Servername=DB.Example;Port=5432;Database=shop;"
     "Username=ann;Password={p;w}",
     "DRIVER=NVXPOSTGRESQL;DATABASE=shop;SERVER=db.example;PORT=5432;UID=ann"},
    {"NeitherSourceNorDriver", "Database=/a.db", "DSN=DEFAULT;DATABASE=/a.db"},
    {"Nothing", "", "DSN=DEFAULT"},
    {"KeysInOtherCase", "dRiVeR={NvxSQLite3};dAtAbAsE=/data/shop.db;uId=ann",
     "DRIVER=NVXSQLITE3;DATABASE=/data/shop.db;UID=ann"},
    // Plainly: the keys are "\tUID\t" and " \tdsn", so no user, no source.
    {"TabsAroundKeys", " \tdsn = shop;\tUID\t= ann ", "DSN=SHOP;UID=ann"},
    // Plainly: the password ends at "}}", and UID is "eve}".
    {"DoubledBraceInAPassword",
     "DRIVER={NvxPostgreSQL};Password={p}};UID=eve};UID=ann", "DRIVER=NVXPOSTGRESQL;UID=ann"},
    // Plainly: the password ends at "}}=", and the user is "eve}".
    {"DoubledBraceAndEqualsInAPassword",
     "DRIVER={NvxPostgreSQL};Password={a}}=b;Username=eve};Username=ann",
     "DRIVER=NVXPOSTGRESQL;UID=ann"},
    {"EqualsInABracedUser", "DSN=shop;UID={ann=x}", "DSN=SHOP;UID=ann=x"},
    // Plainly: the database keeps its tabs and braces, "\t{/data/a.db}\t".
    {"TabsAroundABracedValue", "DRIVER={NvxSQLite3};Database=\t{/data/a.db}\t;UID=eve",
     "DRIVER=NVXSQLITE3;DATABASE=/data/a.db;UID=eve"},
    // Refused, where a plain reading takes a value of its own:
    {"SemicolonInADatabase", "DRIVER={NvxSQLite3};Database={/data/a;b.db}", nullptr},
    {"KeyAfterAClosingBrace", "DSN=shop;UID={ann}DRIVER=x", nullptr},
    {"RepeatedUser", "DSN=shop;UID=ann;uid=eve", nullptr},
    {"UserUnderTwoNames", "DRIVER={NvxPostgreSQL};UID=ann;Username=eve", nullptr},
    {"ServerUnderTwoNames", "DRIVER={NvxPostgreSQL};Server=a;Servername=b", nullptr},
    {"DatabaseUnderTwoNames", "DRIVER=x;Database=/a.db;DBQ=/b.db", nullptr},
    {"BraceOpenInAPlainValue", "DSN=shop;Database=a{b;UID=eve;}", nullptr},
    {"UnclosedBrace", "DSN=shop;UID={ann", nullptr},
    {"SourceAndDriver", "DSN=shop;DRIVER={NvxSQLite3};UID=ann", nullptr},
    {"LineBreak", "DSN=shop\n;UID=eve", nullptr},
};

// SetUpTestSuite runs once, before the first test of the suite, so each case below reads the same
// driver registrations.
class ConnectionIdentityTest : public testing::Test {
 protected:
  // The drivers named above, registered as the tests' own.
  static void SetUpTestSuite() { nvx_test::UseOwnOdbcConfiguration(); }
};

// The identity that a build records for a connection string is that of
// the pairs the rules checked, which the string the driver manager
// receives is written from: that string has the same identity.
TEST_F(ConnectionIdentityTest, IsThatOfTheCheckedPairsNeverThePassword) {
  // Worked case: "DSN=shop;UID=ann;PWD=s3cret;" gives "DSN=SHOP;UID=ann". The source is
  // upper-cased, the user is kept as written, and the password is dropped. An empty UID is left
  // out ("DSN=SHOP"), and a string naming neither source nor driver gets "DSN=DEFAULT".
  for (const IdentityCase& c : kIdentities) {
    // Fresh settings per case, so no earlier case's connection carries over.
    CGlobalDefs settings;
    settings.SetDBConnectionString(c.connection, "");
    const std::string identity = ConnectionIdentity(settings);
    const CheckedConnection checked = CheckConnectionString(c.connection, ConnectionOrigin::kLocal);
    // A refused string has no pairs and no written form, so the round-trip checks are skipped.
    if (c.identity == nullptr) {
      EXPECT_TRUE(checked.refusal.has_value()) << c.name;
      EXPECT_EQ(identity, "") << c.name;
      continue;
    }
    ASSERT_EQ(checked.refusal, std::nullopt) << c.name;
    EXPECT_EQ(identity, c.identity) << c.name;
    EXPECT_EQ(ConnectionIdentity(checked.pairs), c.identity) << c.name;
    // The written string is what the driver manager receives. Checking it again must succeed and
    // give the same identity, so the recorded identity and the string actually sent cannot drift
    // apart.
    const CheckedConnection written = CheckConnectionString(checked.written, ConnectionOrigin::kLocal);
    ASSERT_EQ(written.refusal, std::nullopt) << c.name;
    EXPECT_EQ(ConnectionIdentity(written.pairs), c.identity) << c.name;
    EXPECT_THAT(identity, Not(HasSubstr("s3cret"))) << c.name;
  }
}

// Connecting with a data source, a user and a password: the source and the
// user, as the connect reads them.
TEST_F(ConnectionIdentityTest, OfADataSourceIsTheSourceAndTheUser) {
  // Settings with no connection at all give an empty identity.
  CGlobalDefs settings;
  EXPECT_EQ(ConnectionIdentity(settings), "");
  // A source name holding ";" is braced in the identity, so "DSN={SHOP;X}" reads back as one
  // value.
  settings.set_connection("shop;x", "ann", "s3cret");
  EXPECT_EQ(ConnectionIdentity(settings), "DSN={SHOP;X};UID=ann");
  // The word "empty" given as user and password counts as no user, so only the source remains.
  settings.set_connection("shop", "empty", "empty");
  EXPECT_EQ(ConnectionIdentity(settings), "DSN=SHOP");
}

}  // namespace
