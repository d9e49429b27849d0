// CVadudDatabase against unixODBC with the SQLite and PostgreSQL drivers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

using nvx_test::DatabaseKind;

// What a call raised: nothing, or the exception's number and its trail.
struct Raised {
  // Set when any CException came out of the call; warning is set in addition only for
  // CVadudDatabaseWarning.
  bool thrown = false;
  bool warning = false;
  // The exception's GetNumber, left at 0 when nothing was thrown.
  int number = 0;
  std::string text;  // level-100 texts, "\r\n" after each
};

// Handlers are tried in order, so a CVadudDatabaseWarning lands in the first and is marked as a
// warning, and any other CException is an error. Exceptions of other types pass through and fail
// the test.
Raised Capture(const std::function<void()>& call) {
  Raised raised;
  try {
    call();
  } catch (CVadudDatabaseWarning& warning) {
    raised = {true, true, warning.GetNumber(), WideToAnsi(warning.GetErrorString(100))};
  } catch (CException& error) {
    raised = {true, false, error.GetNumber(), WideToAnsi(error.GetErrorString(100))};
  }
  return raised;
}

// Lets a Raised be streamed into gtest failure messages, as "error 47 text" style lines.
std::ostream& operator<<(std::ostream& out, const Raised& raised) {
  return out << (raised.thrown ? (raised.warning ? "warning " : "error ") : "nothing ")
             << raised.number << " " << raised.text;
}

// A printable form of a value: "type:content".
std::string Show(const CValue& value) {
  // The prefix digit is the kind: 1 int, 2 8-bit text, 3 timestamp, 4 wide text narrowed by
  // WideToAnsi. Timestamp parts have no zero padding ("2003-1-5 8:4:9"), and null text pointers
  // show as empty. Any other type shows only its number and ":".
  switch (value.type) {
    case kValueInt:
      return "1:" + std::to_string(value.ival);
    case kValueStr:
      return "2:" + std::string(value.sval ? value.sval : "");
    case kValueTimestamp: {
      const CTimestamp& t = value.tval;
      return "3:" + std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
             std::to_string(t.day) + " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) +
             ":" + std::to_string(t.second);
    }
    case kValueWStr:
      return "4:" + WideToAnsi(value.wval ? value.wval : u"");
    default:
      return std::to_string(value.type) + ":";
  }
}

// ---- SQL texts ------------------------------------------------------------

struct OpenTableCase {
  const char* name;
  const char* table;
  const char* columns;
  int32_t key;
  const char* key_column;
  const char* sql;
};

// OpenTableSql writes "*" when the column list is null or empty. It adds "where key>value" only
// with a non-empty key column, so key 7 with "" adds nothing. A negative key is written as is
// ("ID>-5").
const OpenTableCase kOpenTableCases[] = {
    {"WholeTable", "Orders", nullptr, 0, nullptr, "select * from Orders"},
    {"EmptyListAndKey", "Orders", "", 7, "", "select * from Orders"},
    {"ColumnsAfterKey", "Orders", "ID,Name", 1500, "ID",
     "select ID,Name from Orders where ID>1500"},
    {"NegativeKey", "Orders", nullptr, -5, "ID", "select * from Orders where ID>-5"},
};

// Parameterised on the case table, so each row is its own test.
class OpenTableSqlTest : public testing::TestWithParam<OpenTableCase> {};

TEST_P(OpenTableSqlTest, BuildsSelect) {
  const OpenTableCase& c = GetParam();
  EXPECT_EQ(CVadudDatabase::OpenTableSql(c.table, c.columns, c.key, c.key_column), c.sql);
}

// The case's own name becomes the test name, so a failure names its row.
INSTANTIATE_TEST_SUITE_P(Texts, OpenTableSqlTest, testing::ValuesIn(kOpenTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Order columns come first, as given. The table's other columns follow upper-cased, skipping any
// whose name equals an order column regardless of case. Here "name" and "city" drop out and "KeyA"
// becomes KEYA. rownum is the sort column, over a distinct subquery.
TEST(SortKeySqlTest, OracleSelectListKeepsOrderColumnsFirst) {
  EXPECT_EQ(
      CVadudDatabase::OracleKeySql("Src", "Dst", "CITY,NAME", "SortNo", {"name", "KeyA", "city"}),
      "create table Dst unrecoverable as select CITY,NAME,KEYA,rownum SortNo from "
      "(select distinct CITY,NAME,KEYA from Src)");
  // A column is left out of the tail only when its name equals an order column.
  EXPECT_EQ(CVadudDatabase::OracleKeySql("S", "D", "FIRSTNAME", "N", {"NAME", "FIRSTNAME"}),
            "create table D unrecoverable as select FIRSTNAME,NAME,rownum N from "
            "(select distinct FIRSTNAME,NAME from S)");
  // A table column that is also an order column appears once, in its order position.
  EXPECT_EQ(CVadudDatabase::OracleKeySql("S", "D", "ID", "N", {"ID", "NAME"}),
            "create table D unrecoverable as select ID,NAME,rownum N from "
            "(select distinct ID,NAME from S)");
}

// Three statements: an empty copy via "where 1=2", the sort column added as "counter" (first
// argument true) or "integer identity" (false), then an insert in order-list order. Only the true
// form names the target columns, and column names keep their case here.
TEST(SortKeySqlTest, AccessAndSqlServerCopyInTableOrder) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(CVadudDatabase::CopyKeySql(true, "Src", "Dst", "CITY,NAME", "SortNo",
                                       {"name", "KeyA", "city"}),
            (Texts{"select * into Dst from Src where 1=2", "alter table Dst add SortNo counter",
                   "insert into Dst (name,KeyA,city) select name,KeyA,city from Src order by "
                   "CITY,NAME"}));
  EXPECT_EQ(
      CVadudDatabase::CopyKeySql(false, "Src", "Dst", "ID", "SortNo", {"ID", "NAME"}),
      (Texts{"select * into Dst from Src where 1=2", "alter table Dst add SortNo integer identity",
             "insert into Dst select ID,NAME from Src order by ID"}));
}

// rest is the text IndexDefinition returns, that is the statement after "CREATE INDEX ".
struct IndexCase {
  const char* name;
  const char* statement;
  const char* rest;  // nullptr: refused
};

// Accepted is only ON, an optionally owner-dotted table, and a parenthesised list of plain column
// names, each with an optional direction. The keyword case is kept in the result. Anything after
// ")", comments, quoted names, expressions, a missing list or a word before ON is refused.
const IndexCase kIndexCases[] = {
    {"OneColumn", "CREATE INDEX ON Orders (Name)", "ON Orders (Name)"},
    {"SeveralWithDirection", "create index on dbo.Orders (Name DESC, ID asc)",
     "on dbo.Orders (Name DESC, ID asc)"},
    {"NoBlankBeforeParenthesis", "CREATE INDEX ON Orders(Name)", "ON Orders(Name)"},
    {"SecondStatement", "CREATE INDEX ON Orders (Name); drop table Orders", nullptr},
    {"Comment", "CREATE INDEX ON Orders (Name) -- x", nullptr},
    {"QuotedName", "CREATE INDEX ON \"Orders\" (Name)", nullptr},
    {"Expression", "CREATE INDEX ON Orders (lower(Name))", nullptr},
    {"NoColumns", "CREATE INDEX ON Orders", nullptr},
    {"NoDefinition", "CREATE INDEX", nullptr},
    {"UniqueIsNoDefinition", "CREATE INDEX UNIQUE ON Orders (Name)", nullptr},
};

class IndexDefinitionTest : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexDefinitionTest, AcceptsOnlyPlainDefinitions) {
  const IndexCase& c = GetParam();
  std::string rest;
  // rest is only assigned when IndexDefinition returns, so it stays empty for refused statements.
  const Raised raised = Capture([&] { rest = CVadudDatabase::IndexDefinition(c.statement); });
  if (c.rest != nullptr) {
    EXPECT_FALSE(raised.thrown) << raised;
    EXPECT_EQ(rest, c.rest);
    // The number passed to IndexSql becomes the index name's suffix, in front of the accepted
    // rest.
    EXPECT_EQ(CVadudDatabase::IndexSql(2, rest), std::string("create index typindex2 ") + c.rest);
  } else {
    EXPECT_TRUE(raised.thrown);
  }
}

INSTANTIATE_TEST_SUITE_P(Statements, IndexDefinitionTest, testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal quotes only the part after "CREATE INDEX" and reports CreateIndex as the method. The
// text ends in "\r\n", the level-100 form that Capture collects.
TEST(IndexDefinitionTest, RefusalNamesTheDefinition) {
  const Raised raised = Capture([] { CVadudDatabase::IndexDefinition("CREATE INDEX ON t (a);x"); });
  EXPECT_EQ(raised.text,
            "The index definition \"ON t (a);x\" must read ON <table> (<column>, ...) with plain "
            "names (Module:VadudDatabase,Method:CreateIndex)\r\n");
}

// The settings name a data source that is never registered. A connect would fail with a different
// message, so these texts show the names were checked first. The bad names cover a ";" in a table,
// a blank, an order list with an empty part, and a stray ")" in the sort column.
TEST(SortKeyNamesTest, NamesThatAreNotPlainIdentifiersAreRefusedBeforeConnecting) {
  CGlobalDefs settings;
  settings.set_connection("nvx_never_used", "", "");
  CVadudDatabase db(&settings);
  const Raised source = Capture([&] { db.CreateSqlKey("Src;drop table Src", "Dst", "ID", "N"); });
  EXPECT_EQ(source.text,
            "The table name \"Src;drop table Src\" is not a plain identifier "
            "(Module:VadudDatabase,Method:CreateSqlKey)\r\n");
  EXPECT_TRUE(Capture([&] { db.CreateAccessKey("Src", "Dst x", "ID", "N"); }).thrown);
  EXPECT_TRUE(Capture([&] { db.CreateOracleKey("Src", "Dst", "ID,", "N"); }).thrown);
  EXPECT_TRUE(Capture([&] { db.CreateOracleKey("Src", "Dst", "ID", "N)"); }).thrown);
  // No builder reached a step that reports progress.
  EXPECT_EQ(settings.GetProgress(), 0);
}

// ---- Real databases ----------------------------------------------------------

class VadudDatabaseTest : public nvx_test::DatabaseTest {
 protected:
  // The base SetUp may skip the test when the database kind is not available. Returning then keeps
  // db_ from being used.
  void SetUp() override {
    nvx_test::DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_.SetDBConnectionString(db_.connection_string.c_str(), "");
  }

  // True on the PostgreSQL run, where several expectations differ.
  bool postgres() const { return GetParam() == DatabaseKind::kPostgres; }

  // Orders(ID integer, Name varchar) with the given names, IDs from 1.
  void MakeOrders(const std::vector<std::string>& names) {
    // Each name is pasted between single quotes unescaped, so names must hold no quote. IDs run 1,
    // 2, 3 in list order.
    nvx_test::RunSql(db_, "create table Orders (ID integer, Name varchar(40))");
    int id = 0;
    for (const std::string& name : names) {
      nvx_test::RunSql(db_,
                       "insert into Orders values (" + std::to_string(++id) + ", '" + name + "')");
    }
  }

  // Every row of a one-column SELECT as text.
  std::vector<std::string> Column(const std::string& sql) {
    // Reads column 1 of every row as 8-bit text through its own object. A warning from
    // GetColumnValue means there is no row (an empty result gives an empty list). FetchNext
    // returning 1 means the rows are done.
    CVadudDatabase db(&settings_);
    db.Connect();
    int16_t count = 0;
    db.ExecuteSql(sql.c_str(), count);
    std::vector<std::string> values;
    CValue value;
    while (true) {
      const Raised raised = Capture([&] { db.GetColumnValue(1, value, 1, kValueStr); });
      if (raised.warning) break;
      EXPECT_FALSE(raised.thrown) << raised;
      // Assumes sval is set for every row read as text, so the column must hold no nulls.
      values.push_back(value.sval);
      if (db.FetchNext() == 1) break;
    }
    return values;
  }

  CGlobalDefs settings_;
};

// Key 1 on ID gives "where ID>1", so Anna (ID 1) is skipped. OpenTable connects by itself and
// stands on the first row, which is why the loop reads before it fetches.
TEST_P(VadudDatabaseTest, OpenTableReadsRowsUntilTheEnd) {
  MakeOrders({"Anna", "Bert", "Cleo"});
  CVadudDatabase db(&settings_);
  db.OpenTable("Orders", "ID,Name", 1, "ID");
  // AddCacheColumn must precede CacheColumns, and CacheColumns must run for each row before
  // reading from the cache.
  db.AddCacheColumn();
  std::vector<std::string> rows;
  do {
    db.CacheColumns();
    CValue* id = nullptr;
    CValue* name = nullptr;
    // Cache lookups by name ignore case: "id" and "NAME" find ID and Name.
    ASSERT_EQ(db.GetColumnValueFromCache("id", &id, kValueInt), 0);
    ASSERT_EQ(db.GetColumnValueFromCache("NAME", &name, kValueStr), 0);
    rows.push_back(Show(*id) + " " + Show(*name));
  } while (db.FetchNext() == 0);
  EXPECT_EQ(rows, (std::vector<std::string>{"1:2 2:Bert", "1:3 2:Cleo"}));
  // After the last row FetchNext keeps returning 1 rather than raising.
  EXPECT_EQ(db.FetchNext(), 1);
  db.ReleaseColumnCache();
  db.CloseConnection();
}

TEST_P(VadudDatabaseTest, ConnectsByDataSourceNameWithTheWordEmpty) {
  MakeOrders({"Anna"});
  // Only the lower-case word "empty" stands for no user or password. On PostgreSQL "EMPTY" is
  // passed literally and refused. SQLite ignores credentials, so every case connects there.
  struct Case {
    const char* user;
    const char* password;
    bool connects;
  };
  // The PostgreSQL data source names its own user and password, which the
  // driver uses when SQLConnect passes empty ones.
  const Case cases[] = {
      {db_.user.c_str(), db_.password.c_str(), true},
      {"empty", "empty", true},
      {"EMPTY", "empty", !postgres()},
      {"empty", "EMPTY", !postgres()},
  };
  for (const Case& c : cases) {
    settings_.set_connection(db_.dsn.c_str(), c.user, c.password);
    CVadudDatabase db(&settings_);
    // TestConnection returns 0 on success and 1 on failure instead of throwing.
    EXPECT_EQ(db.TestConnection(), c.connects ? 0 : 1) << c.user << "/" << c.password;
  }
  settings_.set_connection(db_.dsn.c_str(), "empty", "empty");
  CVadudDatabase db(&settings_);
  db.OpenTable("Orders", nullptr, 0, nullptr);
  CValue name;
  // FindColumn ignores case, and wanted type 0 gives the column's own type.
  db.GetColumnValue(db.FindColumn("name"), name, 1, 0);
  EXPECT_EQ(Show(name), "2:Anna");
}

// A data source or driver that the driver manager cannot find fails with
// its message and the files in which the names are looked up; the failed
// connect releases everything, so the same object connects again.
TEST_P(VadudDatabaseTest, MissingSourceOrDriverNamesTheOdbcFiles) {
  // The data source is registered with a driver name that has no registration, so the driver
  // manager reports the source itself as not found.
  nvx_test::RegisterDataSource("nvx_misspelled_driver", "SQLite33", "Database=never.db\n");
  // The test's configuration keeps its data sources in one file, the
  // system's and the user's alike.
  const std::string folder = getenv("ODBCSYSINI");
  // Both variables point into one folder, so the message's file list names a single folder twice.
  ASSERT_EQ(getenv("ODBCINI"), folder + "/odbc.ini");
  const std::string files = "registered drivers are read from " + folder +
                            "/odbcinst.ini, data sources from " + folder + "/odbc.ini";
  struct Case {
    const char* name;
    const char* source;  // a data source name, or a connection string with "="
    const char* said;
    const char* method;
  } const cases[] = {
      {"UnknownSource", "nvx_no_such_source", "Data source name not found", "SQLConnect"},
      {"SourceOfUnknownDriver", "nvx_misspelled_driver", "Data source name not found",
       "SQLConnect"},
      {"UnknownSourceInString", "DSN=nvx_no_such_source;", "Data source name not found",
       "SQLDriverConnect"},
      {"UnknownDriver", "DRIVER={SQLite33};Database=never.db", "Can't open lib 'SQLite33'",
       "SQLDriverConnect"},
  };
  // A source without "=" is a data source name, connected through SQLConnect. A connection string
  // goes through SQLDriverConnect. The message names whichever method failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.source).find('=') == std::string_view::npos) {
      settings_.set_connection(c.source, "", "");
    } else {
      settings_.SetDBConnectionString(c.source, "");
    }
    CVadudDatabase db(&settings_);
    EXPECT_EQ(db.TestConnection(), 1);
    const Raised raised = Capture([&] { db.Connect(); });
    EXPECT_TRUE(raised.thrown);
    EXPECT_NE(raised.text.find(c.said), std::string::npos) << raised;
    EXPECT_NE(raised.text.find(" (" + files + ") (Module:VadudDatabase,Method:" + c.method + ")"),
              std::string::npos)
        << raised;
    // The same object then connects with a good string, showing the failed connect left nothing
    // behind.
    settings_.SetDBConnectionString(db_.connection_string.c_str(), "");
    EXPECT_EQ(db.Connect(), 0);
    EXPECT_EQ(db.Disconnect(), 0);
  }
}

// PostgreSQL's message for a wrong password ends with a line break; the
// module and method follow it on the same line.
TEST_P(VadudDatabaseTest, WrongPasswordGivesTheDriversMessageOnOneLine) {
  if (!postgres()) GTEST_SKIP() << "SQLite has no passwords";
  settings_.set_connection(db_.dsn.c_str(), db_.user.c_str(), "not-the-password");
  CVadudDatabase db(&settings_);
  const Raised raised = Capture([&] { db.Connect(); });
  EXPECT_NE(raised.text.find("password authentication failed for user \"" + db_.user +
                             "\" (Module:VadudDatabase,Method:SQLConnect)\r\n"),
            std::string::npos)
      << raised;
}

// A table with no rows raises kErrTableHasNoRows from OpenTable itself. A missing table raises
// kErrOpeningTable, followed by the driver's own text, which differs per database.
TEST_P(VadudDatabaseTest, OpenTableErrors) {
  nvx_test::RunSql(db_, "create table Empty (ID integer)");
  CVadudDatabase db(&settings_);
  const Raised empty = Capture([&] { db.OpenTable("Empty", nullptr, 0, nullptr); });
  EXPECT_EQ(empty.number, kErrTableHasNoRows) << empty;
  EXPECT_NE(empty.text.find("Table has no rows"), std::string::npos) << empty;
  db.Disconnect();
  const Raised missing = Capture([&] { db.OpenTable("NoSuchTable", nullptr, 0, nullptr); });
  EXPECT_EQ(missing.number, kErrOpeningTable) << missing;
  EXPECT_NE(missing.text.find("Error opening table, table or column(s) does not exist : "),
            std::string::npos)
      << missing;
  EXPECT_NE(missing.text.find(postgres() ? "does not exist" : "no such table"), std::string::npos)
      << missing;
}

// ExecuteSql reports the result's column count (2) even though there are no rows. The first
// CacheColumns then meets the driver's "Invalid cursor state" and raises it as a warning.
TEST_P(VadudDatabaseTest, EmptyResultOfExecuteSqlEndsAtTheFirstRead) {
  nvx_test::RunSql(db_, "create table Empty (ID integer, Name varchar(10))");
  CVadudDatabase db(&settings_);
  db.Connect();
  int16_t count = -1;
  ASSERT_EQ(db.ExecuteSql("select ID, Name from Empty", count), 0);
  EXPECT_EQ(count, 2);
  db.AddCacheColumn();
  const Raised raised = Capture([&] { db.CacheColumns(); });
  EXPECT_TRUE(raised.warning) << raised;
  EXPECT_NE(raised.text.find("Invalid cursor state"), std::string::npos) << raised;
  // The end of the rows is set: no current row, and no further row.
  CValue* value = nullptr;
  // The end of the rows was recorded by that warning, so the cache read names "No current row"
  // instead of reaching the driver again.
  const Raised after = Capture([&] { db.GetColumnValueFromCache("ID", &value, 0); });
  EXPECT_EQ(after.text, "No current row (Module:VadudDatabase,Method:GetColumnValueFromCache)\r\n");
  EXPECT_EQ(db.FetchNext(), 1);
}

// A statement without a result sets the count to 0, and FetchNext and GetColumnValue behave as at
// the end of the rows. A failing ExecuteSql names ExecuteSql as the method.
TEST_P(VadudDatabaseTest, StatementWithoutResultHasNoColumns) {
  CVadudDatabase db(&settings_);
  db.Connect();
  int16_t count = -1;
  ASSERT_EQ(db.ExecuteSql("create table T (ID integer)", count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(db.FetchNext(), 1);
  CValue value;
  EXPECT_EQ(Capture([&] { db.GetColumnValue(1, value, 1, 0); }).text,
            "No current row (Module:VadudDatabase,Method:GetColumnValue)\r\n");
  EXPECT_TRUE(nvx_test::TableExists(db_, "T"));
  const Raised bad = Capture([&] { db.ExecuteSql("select * from NoSuchTable", count); });
  EXPECT_TRUE(bad.thrown);
  EXPECT_NE(bad.text.find("Method:ExecuteSql"), std::string::npos) << bad;
}

// SQL is read as the connection's database reads it: that database's own
// quoting forms run (the other's reading would end them inside a literal,
// or hold two statements), and on PostgreSQL a "[" quotes nothing, so the
// ";" after one ends a statement and the text is refused before anything
// of it runs, naming where its second statement begins. (The SQLite
// driver refuses a ";" inside a name itself.)
TEST_P(VadudDatabaseTest, SqlIsReadAsItsDatabaseReadsIt) {
  // The column name holds a single quote, so the quoting forms below each have a quote to read
  // past.
  nvx_test::RunSql(db_, "create table Victim (\"a'b\" integer)");
  nvx_test::RunSql(db_, "insert into Victim values (2)");
  if (postgres()) {
    // E'' with an escaped quote, $$ and $q$ dollar quotes all hold a ";". Each is read as text,
    // and the three parts are concatenated into one value.
    EXPECT_EQ(Column("select E'a\\';b' || $$c;d$$ || $q$e;f$q$ from Victim"),
              std::vector<std::string>{"a';bc;de;f"});
    CVadudDatabase db(&settings_);
    db.Connect();
    int16_t count = 0;
    const Raised raised = Capture([&] {
      db.ExecuteSql(
          "SELECT ARRAY[1], ('{}'::jsonb)[text'] FROM Victim WHERE 1 = ']; DROP TABLE Victim; --'",
          count);
    });
    // The position counts characters from 1: the D of DROP is the 65th. The check runs before
    // anything executes, so Victim must still exist afterwards.
    EXPECT_NE(raised.text.find("The SQL as PostgreSQL reads it holds more than one SQL statement "
                               "(a second one begins at character 65: DROP TABLE Victim; --')"),
              std::string::npos)
        << raised;
  } else {
    // On SQLite, back quotes and brackets both quote the odd column name.
    EXPECT_EQ(Column("select `a'b` from Victim"), std::vector<std::string>{"2"});
    EXPECT_EQ(Column("select [a'b] from Victim"), std::vector<std::string>{"2"});
  }
  EXPECT_TRUE(nvx_test::TableExists(db_, "Victim"));
}

// One column of the type table: how it is declared, a literal, and what
// GetColumnValue hands out for wanted type 0 (see Show) on each database.
struct TypeCase {
  // The type is the MapColumnType result for the column; the value is Show's form of what wanted
  // type 0 returns.
  const char* declared;
  const char* literal;
  int16_t sqlite_type;
  const char* sqlite_value;
  int16_t postgres_type;
  const char* postgres_value;
};

// Numeric, real and double values come back as ints cut toward zero: 42.75 gives 42 and -8.9 gives
// -8. bigint comes back as text, and so does date. char(4) is padded to four only on PostgreSQL.
// The UTF-8 literal comes back as 8-bit code-page text.
const TypeCase kTypeCases[] = {
    {"integer", "-123456", kValueInt, "1:-123456", kValueInt, "1:-123456"},
    {"smallint", "-1", kValueInt, "1:-1", kValueInt, "1:-1"},
    {"numeric(10,2)", "42.75", kValueInt, "1:42", kValueInt, "1:42"},
    {"real", "7.5", kValueInt, "1:7", kValueInt, "1:7"},
    {"double precision", "-8.9", kValueInt, "1:-8", kValueInt, "1:-8"},
    {"bigint", "9000000000", kValueStr, "2:9000000000", kValueStr, "2:9000000000"},
    {"varchar(20)",
     "'Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC'",
     kValueStr,
     "2:Gr\xFC\xDF"
     "e \x80",
     kValueStr,
     "2:Gr\xFC\xDF"
     "e \x80"},
    {"char(4)", "'ab'", kValueStr, "2:ab", kValueStr, "2:ab  "},
    {"text", "'long text'", kValueStr, "2:long text", kValueStr, "2:long text"},
    {"timestamp", "'2003-01-05 08:04:09'", kValueTimestamp, "3:2003-1-5 8:4:9", kValueTimestamp,
     "3:2003-1-5 8:4:9"},
    {"date", "'2003-01-05'", kValueStr, "2:2003-01-05", kValueStr, "2:2003-01-05"},
};

// Builds one table with a column c0, c1, … per case, holding a single row. Result columns are
// numbered from 1, hence index plus one.
TEST_P(VadudDatabaseTest, TypeTable) {
  std::string create = "create table Types (";
  std::string values = "insert into Types values (";
  for (size_t column_idx = 0; column_idx < std::size(kTypeCases); ++column_idx) {
    const std::string sep = column_idx == 0 ? "" : ", ";
    create += sep + "c" + std::to_string(column_idx) + " " + kTypeCases[column_idx].declared;
    values += sep + kTypeCases[column_idx].literal;
  }
  nvx_test::RunSql(db_, create + ")");
  nvx_test::RunSql(db_, values + ")");
  CVadudDatabase db(&settings_);
  db.OpenTable("Types", nullptr, 0, nullptr);
  for (size_t column_idx = 0; column_idx < std::size(kTypeCases); ++column_idx) {
    const TypeCase& c = kTypeCases[column_idx];
    const int number = static_cast<int>(column_idx) + 1;
    CValue value;
    ASSERT_EQ(db.GetColumnValue(number, value, 1, 0), 0) << c.declared;
    EXPECT_EQ(db.MapColumnType(number), postgres() ? c.postgres_type : c.sqlite_type) << c.declared;
    EXPECT_EQ(Show(value), postgres() ? c.postgres_value : c.sqlite_value) << c.declared;
  }
  // "C1" is the second column, smallint, found regardless of case. An unknown name makes
  // MapColumnTypeByName throw, while FindColumn returns 0 for it.
  EXPECT_EQ(db.MapColumnTypeByName("C1"), kValueInt);
  EXPECT_EQ(Capture([&] { db.MapColumnTypeByName("nope"); }).text,
            "Column does not exist (Module:VadudDatabase,Method:MapColumnType)\r\n");
  EXPECT_EQ(db.FindColumn("nope"), 0);
  // A wanted type that does not fit the column gives text.
  CValue as_text;
  // Asking an integer column for a timestamp gives its text, "-123456".
  db.GetColumnValue(1, as_text, 1, kValueTimestamp);
  EXPECT_EQ(Show(as_text), "2:-123456");
}

// Letters the code page lacks become "?" while the rest are converted, and the column is reported
// as plain 8-bit text.
TEST_P(VadudDatabaseTest, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  // Neither driver reports national character columns as wide types, so
  // they are 8-bit text like any other.
  nvx_test::RunSql(
      db_, postgres() ? "create table W (Name varchar(10))" : "create table W (Name nvarchar(10))");
  nvx_test::RunSql(db_,
                   "insert into W values ('\xC5\x81\xC3\xB3"
                   "d\xC5\xBA')");
  CVadudDatabase db(&settings_);
  db.OpenTable("W", nullptr, 0, nullptr);
  CValue value;
  db.GetColumnValue(1, value, 1, 0);
  EXPECT_EQ(db.MapColumnType(1), kValueStr);
  EXPECT_EQ(Show(value),
            "2:?\xF3"
            "d?");
}

// Text as read: an 8-bit value that Windows-1252 cannot hold whole comes
// as the UTF-16 text that was read (the findex builder cuts it before it
// converts its words), through the cache too; any other value, one holding
// a "?" of its own among them, is 8-bit as ever.
TEST_P(VadudDatabaseTest, TextAsReadKeepsWhatTheCodePageLacks) {
  // Rows 1 and 4 hold characters Windows-1252 lacks. As read they come back wide (type 4) and are
  // shown as UTF-8. Rows 2 and 3 fit and hold a "?" of their own, so they stay 8-bit either way.
  // Without SetTextAsRead each missing character becomes "?".
  nvx_test::RunSql(db_, "create table W (ID integer, Name varchar(20))");
  nvx_test::RunSql(db_,
                   "insert into W values (1, 'a\xD0\xB6" "b'), (2, 'why?'), "
                   "(3, 'J\xC3\xBCrgen?'), (4, 'x\xF0\x9F\x98\x80y')");
  // Each call uses its own object, so the setting of one read cannot leak into the other.
  const auto read = [&](bool as_read) {
    CVadudDatabase db(&settings_);
    db.SetTextAsRead(as_read);
    int16_t count = 0;
    db.Connect();
    db.ExecuteSql("select Name from W order by ID", count);
    db.AddCacheColumn();
    std::vector<std::string> shown;
    do {
      db.CacheColumns();
      CValue* value = nullptr;
      db.GetColumnValueFromCache(1, &value, kValueStr);
      shown.push_back(value->type == kValueWStr ? "4:" + WideToUtf8(value->wval) : Show(*value));
    } while (db.FetchNext() == 0);
    db.ReleaseColumnCache();
    return shown;
  };
  EXPECT_EQ(read(true), (std::vector<std::string>{"4:a\xD0\xB6" "b", "2:why?",
                                                  "2:J\xFCrgen?", "4:x\xF0\x9F\x98\x80y"}));
  EXPECT_EQ(read(false), (std::vector<std::string>{"2:a?b", "2:why?", "2:J\xFCrgen?", "2:x?y"}));
}

// PostgreSQL text reads the same whatever the locale of the environment,
// through a data source and a connection string alike, and connecting
// leaves the process's character type as it was. The driver took its
// client encoding from the environment's locale and set the process's
// character type back to it: with no locale in the environment, "C", and
// text beyond ASCII could not be read.
TEST_P(VadudDatabaseTest, PostgresTextReadsTheSameWithNoLocaleInTheEnvironment) {
  // The test saves LC_CTYPE and the three locale variables, then clears the variables for the
  // reads. Afterwards it puts back only those that were set; ones that were unset stay unset.
  if (!postgres()) GTEST_SKIP() << "the SQLite driver reads UTF-8 whatever the locale";
  nvx_test::RunSql(db_, "create table W (ID integer, Name varchar(20))");
  nvx_test::RunSql(db_, "insert into W values (1, 'Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e'), "
                        "(2, '\xC4\xB0stanbul')");
  const std::string character_type = std::setlocale(LC_CTYPE, nullptr);
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
    const char* value = std::getenv(name);
    environment.emplace_back(name, value != nullptr ? std::optional<std::string>(value)
                                                    : std::nullopt);
    ::unsetenv(name);
  }
  // Each read records LC_CTYPE after connecting and then restores it, so a change made by the
  // first read cannot hide one made by the second.
  const auto read = [&] {
    CVadudDatabase db(&settings_);
    db.SetTextAsRead(true);
    std::vector<std::string> shown;
    const Raised raised = Capture([&] {
      db.OpenTable("W", "Name", 0, "ID");
      do {
        CValue value;
        db.GetColumnValue(1, value, 1, 0);
        shown.push_back(value.type == kValueWStr ? "4:" + WideToUtf8(value.wval) : Show(value));
      } while (db.FetchNext() == 0);
    });
    // An exception's text joins the list, so a mismatch shows why the read stopped.
    if (raised.thrown) shown.push_back(raised.text);
    shown.push_back(std::setlocale(LC_CTYPE, nullptr));
    std::setlocale(LC_CTYPE, character_type.c_str());
    return shown;
  };
  // The first row fits the code page and is 8-bit; the second does not and is wide. The last entry
  // is the saved character type, which connecting must leave unchanged.
  const std::vector<std::string> expected = {"2:Cr\xE8me br\xFBl\xE9" "e", "4:\xC4\xB0stanbul",
                                             character_type};
  settings_.set_connection(db_.dsn.c_str(), db_.user.c_str(), db_.password.c_str());
  EXPECT_EQ(read(), expected) << "data source";
  settings_.SetDBConnectionString(db_.connection_string.c_str(), "");
  EXPECT_EQ(read(), expected) << "connection string";
  for (const auto& [name, value] : environment) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
}

// The SQL text is in Windows-1252 and is converted before the driver sees it. The match therefore
// finds only the UTF-8 row, not "Jurgen", and FetchNext after it returns 1.
TEST_P(VadudDatabaseTest, SqlTextIsWindows1252) {
  nvx_test::RunSql(db_, "create table P (Name varchar(10))");
  nvx_test::RunSql(db_, "insert into P values ('J\xC3\xBCrgen')");
  nvx_test::RunSql(db_, "insert into P values ('Jurgen')");
  CVadudDatabase db(&settings_);
  db.Connect();
  int16_t count = 0;
  const Raised executed =
      Capture([&] { db.ExecuteSql("select * from P where Name = 'J\xFCrgen'", count); });
  ASSERT_FALSE(executed.thrown) << executed;
  CValue value;
  const Raised read = Capture([&] { db.GetColumnValue(1, value, 1, 0); });
  ASSERT_FALSE(read.thrown) << read;
  EXPECT_EQ(Show(value), "2:J\xFCrgen");
  // Column numbers start at 1, so 0 does not exist.
  EXPECT_EQ(Capture([&] { db.GetColumnValue(0, value, 1, 0); }).text,
            "Column does not exist (Module:VadudDatabase,Method:GetColumnValue)\r\n");
  EXPECT_EQ(db.FetchNext(), 1);
}

// Every null read counts once. Three GetColumnValue calls give 3. CacheColumns reads all three
// again, giving 6. Each cache read of a null adds one more, giving 8. The cached value is
// kValueNull whatever type is wanted.
TEST_P(VadudDatabaseTest, NullValuesAreCountedEachTimeTheyAreAsked) {
  nvx_test::RunSql(db_, "create table N (ID integer, Name varchar(10), At timestamp)");
  nvx_test::RunSql(db_, "insert into N values (null, null, null)");
  CVadudDatabase db(&settings_);
  db.OpenTable("N", nullptr, 0, nullptr);
  CValue value;
  EXPECT_EQ(db.GetColumnValue(1, value, 1, 0), CVadudDatabase::kNullValue);
  EXPECT_EQ(db.GetColumnValue(2, value, 1, 0), CVadudDatabase::kNullValue);
  EXPECT_EQ(db.GetColumnValue(3, value, 1, 0), CVadudDatabase::kNullValue);
  EXPECT_EQ(db.GetNullCount(), 3);
  db.AddCacheColumn();
  db.CacheColumns();
  EXPECT_EQ(db.GetNullCount(), 6);
  CValue* cached = nullptr;
  for (int16_t wanted : {kValueStr, kValueInt}) {
    EXPECT_EQ(db.GetColumnValueFromCache("name", &cached, wanted), CVadudDatabase::kNullValue);
    EXPECT_EQ(cached->type, CVadudDatabase::kValueNull);
  }
  EXPECT_EQ(db.GetNullCount(), 8);
}

// Every hundredth character is a two-byte UTF-8 sequence, so the text is 5050 bytes as stored. It
// is 5000 bytes once converted to the one-byte code page, which is the length checked.
TEST_P(VadudDatabaseTest, LongValueIsReadInPieces) {
  std::string long_text;
  for (int char_idx = 0; char_idx < 5000; ++char_idx)
    long_text += char_idx % 100 == 99 ? "\xC3\xA9" : std::string(1, 'a' + char_idx % 26);
  nvx_test::RunSql(db_, "create table L (ID integer, Body text)");
  for (int row = 1; row <= 3; ++row)
    nvx_test::RunSql(db_,
                     "insert into L values (" + std::to_string(row) + ", '" + long_text + "')");
  const std::string expected = Utf8ToAnsi(long_text);
  ASSERT_EQ(expected.size(), 5000u);

  CVadudDatabase db(&settings_);
  int16_t count = 0;
  db.Connect();
  db.ExecuteSql("select Body from L order by ID", count);
  CValue value;
  ASSERT_EQ(db.GetColumnValue(1, value, 1, 0), 0);
  EXPECT_EQ(std::string(value.sval), expected);
  ASSERT_EQ(db.FetchNext(), 0);
  CValue wide;
  // GetColumnValue gives 8-bit text for a text column even when wide text is wanted. The cache, on
  // the third row, does give wide text.
  db.GetColumnValue(1, wide, 1, kValueWStr);
  EXPECT_EQ(Show(wide), "2:" + expected) << "a text column gives 8-bit text";
  ASSERT_EQ(db.FetchNext(), 0);
  db.AddCacheColumn();
  db.CacheColumns();
  CValue* cached = nullptr;
  db.GetColumnValueFromCache("BODY", &cached, kValueWStr);
  EXPECT_EQ(std::u16string(cached->wval), AnsiToWide(expected));
}

// The cache converts values in place, and the converted type stays for the rest of the row. "
// 42abc" as int is 42: leading blanks are skipped and trailing letters ignored. Asked as text
// afterwards it gives "42". S once turned into text stays text even when a timestamp is asked for.
TEST_P(VadudDatabaseTest, CacheConvertsValuesInPlace) {
  nvx_test::RunSql(db_, "create table C (T varchar(10), N integer, S timestamp)");
  nvx_test::RunSql(db_, "insert into C values ('  42abc', 7, '2003-01-05 08:04:09')");
  nvx_test::RunSql(db_, "insert into C values ('x', -3, '1999-12-31 23:59:58')");
  CVadudDatabase db(&settings_);
  db.OpenTable("C", nullptr, 0, nullptr);
  db.AddCacheColumn();
  db.CacheColumns();
  CValue* value = nullptr;
  auto as = [&](const char* column, int16_t wanted) {
    EXPECT_EQ(db.GetColumnValueFromCache(column, &value, wanted), 0);
    return value->type == kValueWStr ? "4:" + WideToAnsi(value->wval) : Show(*value);
  };
  EXPECT_EQ(as("T", kValueInt), "1:42");
  EXPECT_EQ(as("T", 0), "1:42") << "the converted type stays for the row";
  EXPECT_EQ(as("T", kValueStr), "2:42");
  EXPECT_EQ(as("N", kValueWStr), "4:7");
  EXPECT_EQ(as("S", kValueStr), "2:2003-1-5 8:4:9");
  EXPECT_EQ(as("S", kValueTimestamp), "2:2003-1-5 8:4:9");
  const Raised raised = Capture([&] { db.GetColumnValueFromCache("N", &value, kValueTimestamp); });
  // N was turned into wide text above, so asking it for a timestamp gives text and does not throw.
  EXPECT_FALSE(raised.thrown) << "N is wide text by now";
  ASSERT_EQ(db.FetchNext(), 0);
  // A new row resets the conversions: "x" as int is 0, and a timestamp cannot become an int.
  db.CacheColumns();
  EXPECT_EQ(as("T", kValueInt), "1:0");
  EXPECT_EQ(as("N", kValueStr), "2:-3");
  const Raised timestamp = Capture([&] { db.GetColumnValueFromCache("S", &value, kValueInt); });
  EXPECT_EQ(timestamp.text,
            "Could not convert column value into appropriate type "
            "(Module:VadudDatabase,Method:GetColumnValueFromCache)\r\n");
  EXPECT_EQ(Capture([&] { db.GetColumnValueFromCache("X", &value, 0); }).text,
            "Column name does not exist (Module:VadudDatabase,Method:GetColumnValueFromCache)\r\n");
  // A fresh object that never called AddCacheColumn cannot cache.
  CVadudDatabase fresh(&settings_);
  fresh.OpenTable("C", nullptr, 0, nullptr);
  EXPECT_EQ(Capture([&] { fresh.CacheColumns(); }).text,
            "Column cache not allocated for all columns "
            "(Module:VadudDatabase,Method:CacheColumns)\r\n");
}

// A value of the current row that cannot be read (one that the driver
// cannot convert, one beyond the 32 bits that the files store) fails
// naming its column and the row's key, which is read first wherever it
// stands; the reason follows. Without a key column, the column alone is
// named.
TEST_P(VadudDatabaseTest, AValueThatCannotBeReadNamesItsColumnAndTheRowsKey) {
  // 3000000000 needs more than 32 bits. PostgreSQL keeps it in numeric(12) and SQLite in integer.
  // PostgreSQL folds the column name to lower case, which the expected message follows.
  nvx_test::RunSql(db_, postgres() ? "create table Sums (Amount numeric(12), ID integer)"
                                   : "create table Sums (Amount integer, ID integer)");
  nvx_test::RunSql(db_, "insert into Sums values (3000000000, 7)");
  const std::string column = postgres() ? "amount" : "Amount";
  struct KeyCase {
    const char* name;
    bool keyed;
    std::string message;
  };
  const KeyCase cases[] = {
      {"Keyed", true, "The value of column " + column + " in the row with key 7 could not be read"},
      {"NoKey", false, "The value of column " + column + " could not be read"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CVadudDatabase db(&settings_);
    db.OpenTable("Sums", nullptr, 0, nullptr);
    db.AddCacheColumn();
    // The argument is the key column's number (ID is 2) or 0 for none. The key is read first even
    // though it stands after Amount.
    const Raised raised = Capture([&] { db.CacheColumns(c.keyed ? db.FindColumn("ID") : 0); });
    ASSERT_TRUE(raised.thrown);
    EXPECT_FALSE(raised.warning);
    // rfind at 0 checks that the column line begins the text. The value itself follows in a later
    // line, checked next.
    EXPECT_EQ(raised.text.rfind(c.message + " (Module:VadudDatabase,Method:CacheColumns)\r\n", 0),
              0u)
        << raised.text;
    EXPECT_NE(raised.text.find("The value 3000000000 of column " + column), std::string::npos)
        << raised.text;
  }
}

// 100 result columns are refused and the count stays 0. With 99 the statement runs. Only c1 was
// filled, so c2 to c100 are all null and count 99 nulls.
TEST_P(VadudDatabaseTest, MoreThan99ColumnsAreRefused) {
  std::string create = "create table Wide (";
  for (int column_idx = 1; column_idx <= 100; ++column_idx)
    create += (column_idx == 1 ? "c" : ", c") + std::to_string(column_idx) + " integer";
  nvx_test::RunSql(db_, create + ")");
  nvx_test::RunSql(db_, "insert into Wide (c1) values (1)");
  CVadudDatabase db(&settings_);
  db.Connect();
  int16_t count = 0;
  const Raised raised = Capture([&] { db.ExecuteSql("select * from Wide", count); });
  EXPECT_EQ(raised.text,
            "The statement has 100 result columns; at most 99 columns can be read "
            "(Module:VadudDatabase,Method:ExecuteSql)\r\n");
  EXPECT_EQ(count, 0);
  ASSERT_EQ(db.ExecuteSql("select c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, "
                          "c16, c17, c18, c19, c20, c21, c22, c23, c24, c25, c26, c27, c28, c29, "
                          "c30, c31, c32, c33, c34, c35, c36, c37, c38, c39, c40, c41, c42, c43, "
                          "c44, c45, c46, c47, c48, c49, c50, c51, c52, c53, c54, c55, c56, c57, "
                          "c58, c59, c60, c61, c62, c63, c64, c65, c66, c67, c68, c69, c70, c71, "
                          "c72, c73, c74, c75, c76, c77, c78, c79, c80, c81, c82, c83, c84, c85, "
                          "c86, c87, c88, c89, c90, c91, c92, c93, c94, c95, c96, c97, c98, c99, "
                          "c100 from Wide",
                          count),
            0);
  EXPECT_EQ(count, 99);
  db.AddCacheColumn();
  db.CacheColumns();
  EXPECT_EQ(db.GetNullCount(), 99);
}

// A database file is a SQLite matter.
class VadudSqliteTest : public VadudDatabaseTest {};

// The database file's path in the string is replaced by the placeholder, which expands into the
// PUBLIC group's DataStore folder under the install's data folder. The empty file there must grow
// once a table is created through the connection.
TEST_P(VadudSqliteTest, ConnectionStringPlaceholdersAreExpanded) {
  nvx_test::InstallFolder install;
  install.MakeGroup("PUBLIC");
  std::string connection = db_.connection_string;
  connection.replace(connection.find(db_.file), db_.file.size(), "[NORVEX_DATA_STORE]\\store.db");
  const std::string store = install.Data() + "PUBLIC/DataStore/store.db";
  std::ofstream(store).close();
  settings_.SetDBConnectionString(connection.c_str(), "");
  CVadudDatabase db(&settings_);
  db.Connect();
  int16_t count = 0;
  db.ExecuteSql("create table X (ID integer)", count);
  db.Disconnect();
  EXPECT_GT(std::filesystem::file_size(store), 0u);
}

// The library runs SQL only on a SQLite connection that it saw opened under
// its guard: a pooling driver manager hands back a connection made by
// anyone with the same string, and no SQLite connection opens then. One
// that a program made is refused and disconnected; one of the library's own
// that is handed back again is taken.
TEST_P(VadudSqliteTest, OnlyConnectionsOpenedUnderTheGuardAreTaken) {
  // A connection the program made with plain ODBC calls is refused, and the refusal names the pool
  // and "Pooling=No". The library's connection opened while a CGuardedSqlConnect lives is taken,
  // both then and later under a fresh guard.
  GuardSqlConnections();
  COdbcHandle environment;
  // ODBC requires SQL_ATTR_ODBC_VERSION on the environment before any connection handle is
  // allocated from it.
  ASSERT_TRUE(environment.Allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE));
  SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  const auto connect = [&](COdbcHandle& connection) {
    ASSERT_TRUE(connection.Allocate(SQL_HANDLE_DBC, environment.get()));
    // A copy, because SQLDriverConnect takes a non-const SQLCHAR pointer.
    std::string text = db_.connection_string;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(connection.get(), nullptr,
                                               reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
  };
  COdbcHandle program;
  connect(program);
  {
    CGuardedSqlConnect guarded;
    const std::optional<std::string> refused = UnguardedSqliteConnection(program.get(), guarded);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("connection pool"), std::string::npos) << *refused;
    EXPECT_NE(refused->find("Pooling=No"), std::string::npos) << *refused;
  }
  // Refused, the connection was disconnected.
  EXPECT_EQ(SQLDisconnect(program.get()), SQL_ERROR);

  COdbcHandle library;
  {
    CGuardedSqlConnect guarded;
    connect(library);
    EXPECT_EQ(UnguardedSqliteConnection(library.get(), guarded), std::nullopt);
  }
  CGuardedSqlConnect handed_back;
  EXPECT_EQ(UnguardedSqliteConnection(library.get(), handed_back), std::nullopt);
  SQLDisconnect(library.get());
}

// A server whose session can be ended.
class VadudPostgresTest : public VadudDatabaseTest {};

TEST_P(VadudPostgresTest, DroppedConnectionDuringFetchIsAnError) {
  // 1000 rows, so with ten per fetch most rows are still on the server when the session ends.
  nvx_test::RunSql(db_, "create table Big as select g as ID from generate_series(1, 1000) g");
  // Rows come from a server cursor ten at a time, so later fetches reach the server.
  settings_.SetDBConnectionString((db_.connection_string + "UseDeclareFetch=1;Fetch=10;").c_str(),
                                  "");
  CVadudDatabase db(&settings_);
  db.OpenTable("Big", nullptr, 0, nullptr);
  // Ends every other session on the database, the one behind db included. This relies on the data
  // source name equalling the database name.
  nvx_test::RunSql(db_, "select pg_terminate_backend(pid) from pg_stat_activity where datname = '" +
                            db_.dsn + "' and pid <> pg_backend_pid()");
  // OpenTable already stands on the first row, so the count starts at 1.
  int rows = 1;
  const Raised raised = Capture([&] {
    while (db.FetchNext() == 0) ++rows;
  });
  EXPECT_TRUE(raised.thrown) << "the rows ended quietly after " << rows;
  EXPECT_LT(rows, 1000);
}

// ---- Sort-key tables and indexes -------------------------------------------

class SortKeyTest : public VadudDatabaseTest {
 protected:
  // Three rows whose table order differs from CITY,NAME order, so a correct build has to reorder
  // them.
  void MakeSource() {
    nvx_test::RunSql(db_,
                     "create table Src (name varchar(10), KeyA varchar(10), city varchar(10))");
    nvx_test::RunSql(db_, "insert into Src values ('b', 'k1', 'Oslo')");
    nvx_test::RunSql(db_, "insert into Src values ('c', 'k3', 'Bergen')");
    nvx_test::RunSql(db_, "insert into Src values ('a', 'k2', 'Bergen')");
  }
  using Builder = int (CVadudDatabase::*)(const char*, const char*, const char*, const char*);
  // A new object per build, ordered by "CITY,NAME" with the sort column "SortNo".
  Raised Build(Builder builder, const char* destination = "Dst") {
    CVadudDatabase db(&settings_);
    return Capture([&] { (db.*builder)("Src", destination, "CITY,NAME", "SortNo"); });
  }
  std::vector<std::string> Indexes() {
    // PostgreSQL stores unquoted names in lower case, hence 'orders'.
    return Column(postgres()
                      ? "select indexname from pg_indexes where tablename = 'orders' order by 1"
                      : "select name from sqlite_master where type = 'index' order by 1");
  }
};

// A source without rows stops each builder with kErrTableHasNoRows before Dst exists.
TEST_P(SortKeyTest, EmptySourceRaises47BeforeAnyTableIsCreated) {
  nvx_test::RunSql(db_, "create table Src (name varchar(10), city varchar(10))");
  for (Builder builder : {&CVadudDatabase::CreateOracleKey, &CVadudDatabase::CreateSqlKey,
                          &CVadudDatabase::CreateAccessKey}) {
    EXPECT_EQ(Build(builder).number, kErrTableHasNoRows);
    EXPECT_FALSE(nvx_test::TableExists(db_, "Dst"));
  }
  EXPECT_EQ(settings_.GetProgress(), 10);
}

// An existing Dst makes the copy step fail. That step's number is kErrSortAliasBulkCopy, and its
// text carries the hint.
TEST_P(SortKeyTest, ExistingDestinationRaises32) {
  MakeSource();
  nvx_test::RunSql(db_, "create table Dst (x integer)");
  const Raised raised = Build(&CVadudDatabase::CreateSqlKey);
  EXPECT_EQ(raised.number, kErrSortAliasBulkCopy) << raised;
  EXPECT_NE(raised.text.find("Did you forget to set the 'select into/bulk copy' option in SQL "
                             "server ? : "),
            std::string::npos)
      << raised;
}

TEST_P(SortKeyTest, DialectsTheDatabaseLacksFailWithTheirNumbers) {
  MakeSource();
  // Neither database knows Oracle's "unrecoverable" and rownum.
  EXPECT_EQ(Build(&CVadudDatabase::CreateOracleKey).number, kErrSortAliasTable);
  if (!postgres()) {
    // SQLite has no SELECT INTO.
    EXPECT_EQ(Build(&CVadudDatabase::CreateSqlKey).number, kErrSortAliasBulkCopy);
    EXPECT_EQ(Build(&CVadudDatabase::CreateAccessKey).number, kErrSortAliasTable);
    return;
  }
  // PostgreSQL copies the table but has no "integer identity" column type;
  // the empty copy stays behind, and the next build finds it.
  const Raised identity = Build(&CVadudDatabase::CreateSqlKey);
  EXPECT_EQ(identity.number, kErrSortAliasColumn) << identity;
  EXPECT_NE(identity.text.find("Could not add sort number column"), std::string::npos);
  EXPECT_EQ(nvx_test::CountRows(db_, "Dst"), 0);
  // The leftover empty Dst makes the next build fail at the copy step.
  EXPECT_EQ(Build(&CVadudDatabase::CreateSqlKey).number, kErrSortAliasBulkCopy);
}

// SQLite has no SELECT INTO.
class SortKeyPostgresTest : public SortKeyTest {};

// The domain named counter makes "add SortNo counter" valid on PostgreSQL. The insert in CITY,NAME
// order then draws 1, 2, 3: Bergen a, Bergen c, Oslo b.
TEST_P(SortKeyPostgresTest, AccessKeyNumbersRowsInOrder) {
  MakeSource();
  // A counter type for PostgreSQL: an integer that defaults to the next number.
  nvx_test::RunSql(db_, "create sequence counter_numbers");
  nvx_test::RunSql(db_, "create domain counter as integer default nextval('counter_numbers')");
  const Raised raised = Build(&CVadudDatabase::CreateAccessKey);
  ASSERT_FALSE(raised.thrown) << raised;
  EXPECT_EQ(settings_.GetProgress(), 100);
  EXPECT_EQ(Column("select city || ' ' || name || ' ' || SortNo from Dst order by SortNo"),
            (std::vector<std::string>{"Bergen a 1", "Bergen c 2", "Oslo b 3"}));
}

// Each index gets the first typindex number whose name is free: 1, then 2.
TEST_P(SortKeyTest, IndexTakesTheFirstFreeName) {
  MakeOrders({"Anna"});
  CVadudDatabase db(&settings_);
  EXPECT_EQ(db.CreateIndex("CREATE INDEX ON Orders (Name)"), 0);
  EXPECT_EQ(Indexes(), std::vector<std::string>{"typindex1"});
  EXPECT_EQ(db.CreateIndex("CREATE INDEX ON Orders (ID, Name DESC)"), 0);
  EXPECT_EQ(Indexes(), (std::vector<std::string>{"typindex1", "typindex2"}));
}

// A definition the database rejects raises kErrCreatingIndexSql with the driver's text. A second
// statement is refused before anything runs, so Orders survives and no index is made.
TEST_P(SortKeyTest, IndexTheDatabaseRejectsRaises36) {
  MakeOrders({"Anna"});
  CVadudDatabase db(&settings_);
  const Raised raised = Capture([&] { db.CreateIndex("CREATE INDEX ON NoSuchTable (Name)"); });
  EXPECT_EQ(raised.number, kErrCreatingIndexSql) << raised;
  EXPECT_NE(raised.text.find("Fatal error while creating index, could not execute standard sql : "),
            std::string::npos)
      << raised;
  EXPECT_NE(raised.text.find(postgres() ? "does not exist" : "no such table"), std::string::npos)
      << raised;
  EXPECT_TRUE(
      Capture([&] { db.CreateIndex("CREATE INDEX ON Orders (Name); drop table Orders"); }).thrown);
  EXPECT_TRUE(nvx_test::TableExists(db_, "Orders"));
  EXPECT_TRUE(Indexes().empty());
}

// The shared suites run on every database kind. The SQLite-only and PostgreSQL-only suites run on
// their one kind.
INSTANTIATE_TEST_SUITE_P(Databases, VadudDatabaseTest,
                         testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(Databases, SortKeyTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(Sqlite, VadudSqliteTest, testing::Values(DatabaseKind::kSqlite),
                         nvx_test::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(Postgres, VadudPostgresTest, testing::Values(DatabaseKind::kPostgres),
                         nvx_test::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(Postgres, SortKeyPostgresTest, testing::Values(DatabaseKind::kPostgres),
                         nvx_test::DatabaseKindName);

}  // namespace
