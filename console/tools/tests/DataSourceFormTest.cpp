// What the data source dialog writes into the connection for each choice.
#include "console/tools/DataSourceForm.h"

#include "console/tests/support/FakeObjectModel.h"

#include <gtest/gtest.h>

using namespace console;
using console_test::CFakeObjectModel;

namespace {

// The expected plan for one form. dsn "" means the plan leaves the connection's DSN as it is.
struct PlanCase {
  const char* name;
  CDataSourceForm form;
  bool use_dsn;
  const char* dsn;  // "" keeps the connection's
  const char* display_name;
  const char* connection_string;
  nvxDBTypes type, base_type;
};

// System DSN kind, user "sa" and a password with outer blanks. The blanks let the test check that
// the password is passed on unchanged.
CDataSourceForm Dsn(int position, const char* text, bool dsn_mode = true, const char* file = "") {
  return {dsn_mode, dsnSystem, position, text, "sa", " secret ", file};
}

// List position 0 ("(None)") or -1 keeps the connection's DSN "Books" and takes its name and
// types. A blank file path in file layout falls back to the DSN. "default" in any case, trimmed,
// gives "Default" and "Default Data Store". A trimmed path gives an SQLite3 string and, as display
// name, the text after the last slash. A path with ";" is braced, with "}" doubled: "/d/a;b}.mdb"
// becomes "{/d/a;b}}.mdb}".
const PlanCase kPlanCases[] = {
    {"NoneKeepsDsn", Dsn(0, "(None)"), true, "", "Books", "", dbAccess, dbAccess},
    {"NothingChosenKeepsDsn", Dsn(-1, ""), true, "", "Books", "", dbAccess, dbAccess},
    {"FirstRealEntry", Dsn(1, "Books"), true, "Books", "Books", "", dbAccess, dbAccess},
    {"OtherEntry", Dsn(2, "Sales"), true, "Sales", "Sales", "", dbSQLServer, dbDefault},
    {"DsnLayoutIgnoresFile", Dsn(2, "Sales", true, "/data/x.mdb"), true, "Sales", "Sales", "",
     dbSQLServer, dbDefault},
    {"FileLayoutWithBlankFileUsesDsn", Dsn(0, "(None)", false, "   "), true, "", "Books", "",
     dbAccess, dbAccess},
    {"DefaultWordAnyCase", Dsn(0, "(None)", false, " dEfault "), false, "", "Default Data Store",
     "Default", dbAccess, dbAccess},
    {"FilePath", Dsn(0, "(None)", false, " /data/news.mdb "), false, "", "news.mdb",
     "Driver=SQLite3;Database=/data/news.mdb;", dbAccess, dbAccess},
    {"PathWithoutSlash", Dsn(0, "(None)", false, "news.mdb"), false, "", "news.mdb",
     "Driver=SQLite3;Database=news.mdb;", dbAccess, dbAccess},
    {"PathWithSemicolonIsBraced", Dsn(0, "(None)", false, "/d/a;b}.mdb"), false, "", "a;b}.mdb",
     "Driver=SQLite3;Database={/d/a;b}}.mdb};", dbAccess, dbAccess},
};

class DataSourcePlanTest : public testing::TestWithParam<PlanCase> {};

// Two data source names are registered so that the types can come from the chosen entry. Sales
// maps to dbSQLServer and dbDefault.
TEST_P(DataSourcePlanTest, PlansTheWrites) {
  CFakeObjectModel model;
  model.AddDataSourceName({"Books", "SQLite3 Microsoft Access stand-in", dbAccess, dbAccess});
  model.AddDataSourceName({"Sales", "PostgreSQL", dbSQLServer, dbDefault});
  const auto connection = model.NewConnection();
  connection->SetDSN("Books");
  const PlanCase& expected = GetParam();
  const CDataSourcePlan plan = PlanDataSource(expected.form, *connection);
  EXPECT_EQ(plan.use_dsn, expected.use_dsn);
  EXPECT_EQ(plan.dsn.value_or(""), expected.dsn);
  EXPECT_EQ(plan.display_name, expected.display_name);
  EXPECT_EQ(plan.connection_string, expected.connection_string);
  EXPECT_EQ(plan.database_type, expected.type);
  EXPECT_EQ(plan.base_type, expected.base_type);
  // Only DSN plans carry the password, kept with its blanks.
  if (plan.use_dsn) {
    EXPECT_EQ(plan.pwd, " secret ");
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, DataSourcePlanTest, testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No data source names are registered here, so keeping the connection's DSN fails. The throw comes
// before any Set call reaches the connection.
TEST(DataSourceFormTest, FailedLookupWritesNothing) {
  CFakeObjectModel model;
  const auto connection = model.NewConnection();
  model.ClearLog();
  EXPECT_THROW(
      {
        const CDataSourcePlan plan = PlanDataSource(Dsn(0, "(None)"), *connection);
        ApplyDataSourcePlan(plan, *connection);
      },
      CObjectModelError);
  for (const QString& line : model.Log()) EXPECT_FALSE(line.startsWith("Set")) << line.toStdString();
}

// A file plan is written in order: connection string, display name, database type, then base type.
TEST(DataSourceFormTest, AppliesAFileInOrder) {
  CFakeObjectModel model;
  const auto connection = model.NewConnection();
  model.ClearLog();
  ApplyDataSourcePlan(PlanDataSource(Dsn(0, "", false, "/d/n.mdb"), *connection), *connection);
  EXPECT_EQ(model.Log(), QStringList({"SetConnectionString Driver=SQLite3;Database=/d/n.mdb;",
                                      "SetConnectionDisplayName n.mdb", "SetDatabaseType 1",
                                      "SetDatabaseBaseType 1"}));
}

// ".mdb" is accepted in any case and anywhere in the name, so "new.mdb.bak" passes.
TEST(DataSourceFormTest, NewFileNeedsMdbSomewhere) {
  EXPECT_EQ(NewDatabaseFileError("/d/new.MDB"), "");
  EXPECT_EQ(NewDatabaseFileError("/d/new.mdb.bak"), "");
  EXPECT_EQ(NewDatabaseFileError("/d/new.db"),
            "Please select a filename with an extension .mdb for the new MS Access database.");
}

}  // namespace
