// Plain SQL, the catalogue, data sources and database files through the
// system-services object, on SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "system/db.h"

namespace {

using kestrin::Idb;
using nvx_test::DatabaseKind;

// Converts the description of the record returned by TakeLastErrorRecord to 8-bit text. With no
// record it returns "<no record>", which holds none of the messages the tests search for, so such
// a search then fails.
std::string LastError() {
  const auto record = TakeLastErrorRecord();
  return record ? WideToAnsi(record->description) : "<no record>";
}

// Turns 8-bit test text, such as connection strings and file paths, into the UTF-16 strings the
// object's methods take.
std::u16string Wide(const std::string& text) { return AnsiToWide(text); }

// Runs once for each database kind. Every test starts with the object holding the test database's
// connection string and a table items of two rows: row 1 has every column set, and row 2 has only
// id, with the rest null.
class KeDatabaseTest : public nvx_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // When the base setup skipped this kind or failed fatally, the object and table are not made;
    // the early return keeps the later steps from running against a missing database.
    if (IsSkipped() || HasFatalFailure()) return;
    system_ = CreateObject<Idb>(kestrin::kKestrinProgId);
    ASSERT_NE(system_, nullptr);
    // The string is only handed to the object here; each test opens the database itself through
    // OpenForSql, TestDBConnection or a catalogue call.
    ASSERT_EQ(system_->SetDBConnectionString(Wide(db_.connection_string), u"Test"), S_OK)
        << LastError();
    // The table and rows are made through the helper's own connection to db_, not through the
    // object under test.
    nvx_test::RunSql(db_, "create table items (id integer, name varchar(40), memo text, "
                          "made timestamp)");
    nvx_test::RunSql(db_, "insert into items values (1, 'one', 'long text', "
                          "'2001-03-05 09:07:00')");
    nvx_test::RunSql(db_, "insert into items values (2, null, null, null)");
  }

  // Runs sql on an open connection; the column count.
  int32_t Execute(const std::u16string& sql) {
    // The -1 is returned when ExecuteSQL leaves the count unwritten. A failing status is a
    // non-fatal failure with the error text, so the caller still compares the count.
    int32_t columns = -1;
    EXPECT_EQ(system_->ExecuteSQL(sql, &columns), S_OK) << LastError();
    return columns;
  }

  VARIANT_BOOL Eof() {
    // The 7 is neither 0 nor 1, so a get_EOF that writes nothing fails every comparison made in
    // these tests.
    VARIANT_BOOL end = 7;
    EXPECT_EQ(system_->get_EOF(&end), S_OK);
    return end;
  }

  std::u16string Text(int32_t column) {
    CVariant value;
    EXPECT_EQ(system_->GetColVal(column, &value), S_OK) << LastError();
    // Any other alternative, an integer for example, becomes "<not a text>", so the comparison
    // fails and shows a readable value.
    const auto* text = std::get_if<std::u16string>(&value);
    return text ? *text : u"<not a text>";
  }

  nvx_test::InstallFolder install_;
  std::shared_ptr<Idb> system_;
};

TEST_P(KeDatabaseTest, RowsColumnsAndValuesOfASelect) {
  ASSERT_EQ(system_->OpenForSql(), S_OK) << LastError();
  // Four names in the select list give a count of 4. Columns are numbered from 1, so 2 is name, 3
  // is memo and 4 is made.
  ASSERT_EQ(Execute(u"select id, name, memo, made from items order by id"), 4);
  EXPECT_EQ(Eof(), 0);
  std::u16string name;
  ASSERT_EQ(system_->GetColName(2, &name), S_OK);
  EXPECT_EQ(name, u"name");
  int32_t size = 0;
  ASSERT_EQ(system_->GetColSize(3, &size), S_OK);
  int32_t type = 0;
  ASSERT_EQ(system_->GetColType(3, &type), S_OK);
  // Both drivers report text columns as long text (SQL_LONGVARCHAR).
  EXPECT_EQ(type, -1);
  EXPECT_EQ(size, 2000) << "a memo column has size 2000";

  CVariant id;
  ASSERT_EQ(system_->GetColVal(1, &id), S_OK) << LastError();
  // A whole number in an integer column arrives as the int32_t alternative; std::get throws if
  // another alternative is held.
  EXPECT_EQ(std::get<int32_t>(id), 1);
  EXPECT_EQ(Text(2), u"one");
  EXPECT_EQ(Text(3), u"long text");
  // The timestamp inserted in SetUp has zero-padded fields, but it is read back as text without
  // leading zeros in any field.
  EXPECT_EQ(Text(4), u"2001-3-5 9:7:0");

  ASSERT_EQ(system_->MoveNext(), S_OK);
  EXPECT_EQ(Eof(), 0);
  // SQL NULL reads as the four-letter text "null", not as an empty variant, for the varchar column
  // and for the timestamp column alike.
  EXPECT_EQ(Text(2), u"null");
  EXPECT_EQ(Text(4), u"null");
  // Moving past the second and last row sets EOF. A further MoveNext at the end still returns S_OK
  // and leaves EOF at 1.
  ASSERT_EQ(system_->MoveNext(), S_OK);
  EXPECT_EQ(Eof(), 1);
  ASSERT_EQ(system_->MoveNext(), S_OK);
  EXPECT_EQ(Eof(), 1);

  // Columns outside the result and values after the end are refused.
  for (const int32_t column : {0, 5}) {
    EXPECT_EQ(system_->GetColName(column, &name), DISP_E_EXCEPTION);
    EXPECT_NE(LastError().find("does not exist"), std::string::npos) << column;
  }
  CVariant value;
  // At EOF no row is current, so even column 1, which exists, cannot be read.
  EXPECT_EQ(system_->GetColVal(1, &value), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("No current row"), std::string::npos);

  ASSERT_EQ(system_->CloseSqlCursor(), S_OK) << LastError();
  // A second close of a closed cursor also succeeds.
  ASSERT_EQ(system_->CloseSqlCursor(), S_OK) << LastError();
  // A select that matches no rows still reports its one column, and EOF is 1 at once.
  EXPECT_EQ(Execute(u"select id from items where id > 5"), 1);
  EXPECT_EQ(Eof(), 1);
  ASSERT_EQ(system_->CloseSqlCursor(), S_OK);
  // A statement with no result set reports 0 columns and EOF 1. The non-ASCII text reaches the
  // database unchanged, as the read at 119 shows.
  EXPECT_EQ(Execute(u"update items set name = 'caf\u00e9 \u20ac' where id = 2"), 0);
  EXPECT_EQ(Eof(), 1);
  ASSERT_EQ(system_->CloseSqlCursor(), S_OK);
  ASSERT_EQ(Execute(u"select name from items where id = 2"), 1);
  EXPECT_EQ(Text(1), u"caf\u00e9 \u20ac");
  // Characters beyond Windows-1252 reach the database as written too, not
  // as "?" (which the 8-bit reading of the column would show alike).
  ASSERT_EQ(system_->CloseSqlCursor(), S_OK);
  EXPECT_EQ(
      Execute(u"update items set name = '\u041f\u0440\u0438\u0432\u0435\u0442' where id = 1"),
      0);
  ASSERT_EQ(system_->CloseSqlCursor(), S_OK);
  // Six question marks are what the six characters written at 123 would each turn into if narrowed
  // to 8 bits. Finding no row proves they were not replaced.
  ASSERT_EQ(Execute(u"select id from items where name = '" + std::u16string(6, u'?') + u"'"), 1);
  EXPECT_EQ(Eof(), 1);
  ASSERT_EQ(system_->CloseSqlCursor(), S_OK);
  // Searching for the same six characters finds row 1, so EOF is 0.
  ASSERT_EQ(Execute(u"select id from items where name = '\u041f\u0440\u0438\u0432\u0435\u0442'"),
            1);
  EXPECT_EQ(Eof(), 0);
  ASSERT_EQ(system_->Close(), S_OK) << LastError();
}

// Numbers come as they are: whole numbers that 32 bits hold as integers,
// fractions and larger numbers as the database's text, never cut.
TEST_P(KeDatabaseTest, NumbersKeepTheirFractionsAndWidth) {
  // The nums table is made through db_ after SetUp, and it is read through a new OpenForSql
  // session.
  nvx_test::RunSql(db_, "create table nums (n integer, d numeric, f double precision)");
  nvx_test::RunSql(db_, "insert into nums values (7, 2.75, -1.9)");
  // -2147483648 is the smallest value an int32_t holds. 3000000000 is beyond that range, so it
  // must come back as text.
  nvx_test::RunSql(db_, "insert into nums values (-2147483648, 3000000000, 0.5)");
  ASSERT_EQ(system_->OpenForSql(), S_OK) << LastError();
  // Ordering by n descending puts 7 first and the minimum second.
  ASSERT_EQ(Execute(u"select n, d, f from nums order by n desc"), 3);
  using Value = std::variant<int32_t, std::u16string>;
  // The expected value is written -2147483647 - 1 because the literal 2147483648 does not fit in
  // int. Negating that literal would give a wider type instead of int32_t.
  const Value expected[2][3] = {
      {int32_t{7}, u"2.75", u"-1.9"},
      {int32_t{-2147483647 - 1}, u"3000000000", u"0.5"},
  };
  for (int row = 0; row < 2; ++row) {
    for (int32_t column = 1; column <= 3; ++column) {
      SCOPED_TRACE("row " + std::to_string(row + 1) + " column " + std::to_string(column));
      CVariant value;
      ASSERT_EQ(system_->GetColVal(column, &value), S_OK) << LastError();
      const Value& want = expected[row][column - 1];
      // An integer expectation requires the int32_t alternative. Any other expectation requires
      // text, compared as 8-bit strings so a mismatch prints readably.
      if (const auto* number = std::get_if<int32_t>(&want)) {
        ASSERT_TRUE(std::holds_alternative<int32_t>(value));
        EXPECT_EQ(std::get<int32_t>(value), *number);
      } else {
        ASSERT_TRUE(std::holds_alternative<std::u16string>(value));
        EXPECT_EQ(WideToAnsi(std::get<std::u16string>(value)),
                  WideToAnsi(std::get<std::u16string>(want)));
      }
    }
    // Advancing after each row; the EOF after the second row is not checked.
    ASSERT_EQ(system_->MoveNext(), S_OK);
  }
  ASSERT_EQ(system_->Close(), S_OK) << LastError();
}

TEST_P(KeDatabaseTest, FailedStatementLeavesNoCurrentRow) {
  ASSERT_EQ(system_->OpenForSql(), S_OK) << LastError();
  ASSERT_EQ(Execute(u"select id from items"), 1);
  EXPECT_EQ(Eof(), 0);
  int32_t columns = 0;
  // The failing statement replaces the still-open result of the first select.
  EXPECT_EQ(system_->ExecuteSQL(u"select nothing from nowhere", &columns), DISP_E_EXCEPTION);
  // The error trail names the method word ExecuteSqlW.
  EXPECT_NE(LastError().find("Method:ExecuteSqlW"), std::string::npos);
  // EOF is 1 even though the first select had a row left, so the old result is gone.
  EXPECT_EQ(Eof(), 1);
}

TEST_P(KeDatabaseTest, ResultOfOver99ColumnsIsRefused) {
  ASSERT_EQ(system_->OpenForSql(), S_OK) << LastError();
  // Builds "select 1 as c1, 2 as c2, ..., 100 as c100": 100 columns, one over the limit of 99
  // named in the error.
  std::u16string sql = u"select 1 as c1";
  for (int column = 2; column <= 100; ++column) {
    sql += u", " + AnsiToWide(std::to_string(column)) + u" as c" +
           AnsiToWide(std::to_string(column));
  }
  int32_t columns = -1;
  EXPECT_EQ(system_->ExecuteSQL(sql, &columns), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("100 result columns; at most 99"), std::string::npos);
  // The refused result leaves no row and no columns, so even column 1 does not exist.
  EXPECT_EQ(Eof(), 1);
  std::u16string name;
  EXPECT_EQ(system_->GetColName(1, &name), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("does not exist"), std::string::npos);
}

TEST_P(KeDatabaseTest, CursorCallsWithoutADatabaseObjectAreRefused) {
  int32_t columns = 0;
  // No OpenForSql was called, so no database object is current and cursor calls are refused.
  EXPECT_EQ(system_->ExecuteSQL(u"select 1", &columns), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("No database connection is open"), std::string::npos);
  VARIANT_BOOL works = 0;
  // TestDBConnection connects with the string set in SetUp and reports the outcome through the
  // flag, not the status.
  ASSERT_EQ(system_->TestDBConnection(&works), S_OK) << LastError();
  EXPECT_EQ(works, VARIANT_TRUE);
  // TestDBConnection leaves no current database object behind.
  EXPECT_EQ(system_->MoveNext(), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("No database connection is open"), std::string::npos);

  // A data source that does not exist is still accepted by SetDBConnectionString. The test of it
  // returns S_OK with VARIANT_FALSE.
  ASSERT_EQ(system_->SetDBConnectionString(u"DSN=NoSuchSource;"), S_OK);
  ASSERT_EQ(system_->TestDBConnection(&works), S_OK) << LastError();
  EXPECT_EQ(works, VARIANT_FALSE);
}

TEST_P(KeDatabaseTest, CatalogueOfTablesAndColumns) {
  // In the tables catalogue, column 3 of each row is the table name and column 5 the remarks,
  // which may be empty.
  ASSERT_EQ(system_->GetAllTables(), S_OK) << LastError();
  bool found = false;
  // The 1000-row cap ends the loop even if EOF never becomes 1.
  for (int row = 0; row < 1000 && Eof() == 0; ++row) {
    std::u16string table, remarks;
    ASSERT_EQ(system_->GetTableInfo(3, &table), S_OK) << LastError();
    ASSERT_EQ(system_->GetTableInfo(5, &remarks), S_OK) << LastError();
    // Other tables may exist in the database, so only the presence of items is checked.
    found = found || table == u"items";
    ASSERT_EQ(system_->MoveNext(), S_OK);
  }
  EXPECT_TRUE(found);

  // On PostgreSQL the table is named with its schema prefix; SQLite takes the plain name.
  const std::u16string table =
      GetParam() == DatabaseKind::kPostgres ? u"public.items" : u"items";
  ASSERT_EQ(system_->GetAllColumns(table), S_OK) << LastError();
  std::u16string columns;
  while (Eof() == 0) {
    std::u16string column;
    // Column 4 of the columns catalogue is the column name. Rows come in table order, which gives
    // "id;name;memo;made;".
    ASSERT_EQ(system_->GetColumnInfo(4, &column), S_OK) << LastError();
    columns += column + u";";
    ASSERT_EQ(system_->MoveNext(), S_OK);
  }
  EXPECT_EQ(columns, u"id;name;memo;made;");
  std::u16string value;
  // After the last catalogue row, reading fails just as it does for a SQL cursor at its end.
  EXPECT_EQ(system_->GetColumnInfo(4, &value), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("No current row"), std::string::npos);

  // An unknown table is not an error: the result is empty and EOF is 1 at once.
  ASSERT_EQ(system_->GetAllColumns(u"nosuchtable"), S_OK) << LastError();
  EXPECT_EQ(Eof(), 1);
}

TEST_P(KeDatabaseTest, CatalogueValuesAreReadWhole) {
  // PostgreSQL cuts identifiers at 63 characters; a comment is longer.
  const std::string long_name(GetParam() == DatabaseKind::kSqlite ? 300 : 63, 'n');
  nvx_test::RunSql(db_, "create table " + long_name + " (" + long_name + " integer)");
  ASSERT_EQ(system_->GetAllColumns(AnsiToWide(long_name)), S_OK) << LastError();
  std::u16string column;
  ASSERT_EQ(system_->GetColumnInfo(4, &column), S_OK) << LastError();
  // The name must come back whole, at 300 characters on SQLite and 63 on PostgreSQL.
  EXPECT_EQ(WideToAnsi(column), long_name);
}

TEST_P(KeDatabaseTest, DatabaseWithoutTablesHasNoCurrentRow) {
  // Dropping items leaves the test database with no table for the catalogue to list.
  nvx_test::RunSql(db_, "drop table items");
  ASSERT_EQ(system_->GetAllTables(), S_OK) << LastError();
  EXPECT_EQ(Eof(), 1);
  std::u16string table;
  EXPECT_EQ(system_->GetTableInfo(3, &table), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find("No current row"), std::string::npos);
}

TEST_P(KeDatabaseTest, DataSourcesListedByKind) {
  std::u16string all, users;
  ASSERT_EQ(system_->GetAllDSNAndDrivers(&all), S_OK) << LastError();
  // nvxDSNLocal limits the list to one kind of data source. The test's own source must appear both
  // there and in the full list.
  ASSERT_EQ(system_->GetAllDSNAndDrivers(kestrin::nvxDSNLocal, &users), S_OK) << LastError();
  // Each entry ends in ";", so searching for name plus ";" cannot match a longer name that only
  // begins with this one.
  const std::string entry = db_.dsn + ";";
  EXPECT_NE(WideToAnsi(all).find(entry), std::string::npos) << WideToAnsi(all);
  EXPECT_NE(WideToAnsi(users).find(entry), std::string::npos) << WideToAnsi(users);
  // Every name is followed by its driver's description.
  size_t fields = 0;
  // Counting separators: a name and its driver description each end in ";". For example,
  // "A;DrvA;B;DrvB;" has 4, so the count is always even.
  for (char16_t c : all) fields += c == u';';
  EXPECT_EQ(fields % 2, 0u);
}

// Each test runs for every kind in kAllDatabaseKinds and is named by DatabaseKindName.
INSTANTIATE_TEST_SUITE_P(Kinds, KeDatabaseTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

// ---- Database files ----

class KeDatabaseFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Called before the object is made, so the object works with the ODBC configuration this
    // helper prepares.
    nvx_test::UseOwnOdbcConfiguration();
    system_ = CreateObject<Idb>(kestrin::kKestrinProgId);
    ASSERT_NE(system_, nullptr);
  }
  nvx_test::InstallFolder install_;
  std::shared_ptr<Idb> system_;
};

TEST_F(KeDatabaseFileTest, CreatedFileIsAnEmptyDatabaseWithADataSourceAndCanBeCompacted) {
  const std::string file = install_.Data() + "Sales_2026-b.db";
  // A process mask of 0 while creating means the permissions checked below are the ones the object
  // asks for, not ones narrowed by the mask. The old mask is put back right after.
  const mode_t old_mask = ::umask(0);
  // Operation 1 creates the file; operation 2 compacts it, at 315.
  const HRESULT created = system_->DoAccessOperation(Wide(file), 1);
  ::umask(old_mask);
  ASSERT_EQ(created, S_OK) << LastError();
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  // The installation's group may use it, nobody else.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0660));

  std::u16string sources;
  ASSERT_EQ(system_->GetAllDSNAndDrivers(&sources), S_OK) << LastError();
  // The data source is named after the file without its extension.
  EXPECT_NE(WideToAnsi(sources).find("Sales_2026-b;"), std::string::npos) << WideToAnsi(sources);

  ASSERT_EQ(system_->SetDBConnectionString(u"DSN=Sales_2026-b;"), S_OK);
  ASSERT_EQ(system_->OpenForSql(), S_OK) << LastError();
  int32_t columns = 0;
  // A table created through the new data source is then listed by the catalogue once the SQL
  // session is closed.
  ASSERT_EQ(system_->ExecuteSQL(u"create table t (x integer)", &columns), S_OK) << LastError();
  ASSERT_EQ(system_->Close(), S_OK);
  ASSERT_EQ(system_->GetAllTables(), S_OK) << LastError();
  std::u16string table;
  ASSERT_EQ(system_->GetTableInfo(3, &table), S_OK) << LastError();
  EXPECT_EQ(table, u"t");
  ASSERT_EQ(system_->Close(), S_OK);

  // Compacting must work on the file that now holds a table.
  ASSERT_EQ(system_->DoAccessOperation(Wide(file), 2), S_OK) << LastError();
}

// Data source names made from file names are plain words.
TEST_F(KeDatabaseFileTest, DataSourceNamesArePlainWords) {
  // Each blank and each of "]", "=" and the non-ASCII byte becomes "_", and the extension is
  // dropped. "Sales .db" keeps a trailing underscore because the blank before the dot is replaced,
  // not trimmed.
  const std::pair<const char*, const char*> kNames[] = {
      {"Orders 2026.mdb", "Orders_2026"},
      {"Sales .db", "Sales_"},
      {"ODBC Data Sources.db", "ODBC_Data_Sources"},
      {"a]b=c.db", "a_b_c"},
      {"Stra\xDF" "e-1.db", "Stra_e-1"},
  };
  for (const auto& [file_name, source] : kNames) {
    ASSERT_EQ(system_->DoAccessOperation(Wide(install_.Data() + file_name), 1), S_OK)
        << file_name << ": " << LastError();
    std::u16string sources;
    ASSERT_EQ(system_->GetAllDSNAndDrivers(&sources), S_OK) << LastError();
    // The leading ";" lets the first entry match too. With ";" on both sides, only a whole name
    // matches.
    EXPECT_NE((";" + WideToAnsi(sources)).find(std::string(";") + source + ";"),
              std::string::npos)
        << file_name << ": " << WideToAnsi(sources);
    ASSERT_EQ(system_->SetDBConnectionString(Wide(std::string("DSN=") + source + ";")), S_OK);
    VARIANT_BOOL works = VARIANT_FALSE;
    // Every derived name must also be usable as a connection string that connects.
    EXPECT_EQ(system_->TestDBConnection(&works), S_OK) << file_name;
    EXPECT_EQ(works, VARIANT_TRUE) << file_name;
  }
}

// One refused file operation: the file to use, the operation number and a part of the expected
// error message.
struct FileCase {
  const char* name;
  const char* file;  // in the data folder; "<exists>" for the file made first
  int32_t operation;
  const char* error;
};

// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

const FileCase kFileCases[] = {
    {"ExistingFileIsNotCreatedAgain", "<exists>", 1, "cannot be created"},
    {"UnknownOperation", "x.db", 3, "Unknown database file operation 3"},
    {"DoubleQuoteInPath", "a\"b.db", 1, "double quote"},
    {"ControlCharacterInPath", "a\nb.db", 1, "control character"},
    {"CompactOfAMissingFile", "missing.db", 2, "does not exist"},
    // Data source names name no section of odbc.ini's own.
    {"NameDefault", "Default.db", 1, "is reserved by the ODBC configuration"},
    {"NameOdbcInAnyCase", "oDbC.db", 1, "is reserved by the ODBC configuration"},
    // Neither the driver nor odbc.ini keeps a trailing blank of a value.
    {"PathEndingInABlank", "Blank.db ", 1, "starts or ends with a blank"},
};

class KeDatabaseFileRefusalTest : public KeDatabaseFileTest,
                                  public testing::WithParamInterface<FileCase> {};

TEST_P(KeDatabaseFileRefusalTest, IsRefusedAndCreatesNothing) {
  const FileCase& c = GetParam();
  std::string file = install_.Data() + c.file;
  // For the "<exists>" case a file holding "keep" is written first, and the refusal must leave its
  // content unchanged.
  if (std::string(c.file) == "<exists>") {
    file = install_.Data() + "exists.db";
    std::ofstream(file) << "keep";
  }
  EXPECT_EQ(system_->DoAccessOperation(Wide(file), c.operation), DISP_E_EXCEPTION);
  EXPECT_NE(LastError().find(c.error), std::string::npos);
  if (std::string(c.file) == "<exists>") {
    EXPECT_EQ(nvx_test::InstallFolder::ReadFile(file), "keep");
  } else {
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // No section of the name is left behind.
  const std::string name = std::string(c.file).substr(0, std::string(c.file).rfind('.'));
  std::u16string sources;
  ASSERT_EQ(system_->GetAllDSNAndDrivers(&sources), S_OK) << LastError();
  // No data source for the refused name may have been added.
  EXPECT_EQ((";" + WideToAnsi(sources)).find(";" + name + ";"), std::string::npos)
      << WideToAnsi(sources);
}

// Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(Cases, KeDatabaseFileRefusalTest, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
