// nvxExecute and its script's connection, end to end: a CONNECT or SET
// CONNECTIONSTRING that fails leaves no connection, so that no later
// statement runs on the connection before it; and the searches of a script
// run on one connection, made with the same parameters as the builds'.
// The SQLite cases use a demo installation with the built-in package list;
// the PostgreSQL cases a private cluster (core/data/tests/support/TestDatabases.h)
// whose data source names its user and password.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/tests/support/TestDatabases.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

constexpr char kNotConnected[] = "You are not connected to a data source";

// The lines of text that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

class ExecuteConnectionTest : public testing::Test {
 protected:
  void SetUp() override { PrepareDemoInstall(demo_.Layout(), FindSqliteDriver()); }

  std::string WriteScript(const std::string& text) {
    const std::string path = demo_.Root() + "/script.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  nvx_test::DemoFolder demo_;
};

// After a failing connection statement (3), a search (4) and a build (5)
// fail as not connected, until a CONNECT (6) succeeds and the search (7)
// works. The search printed the rows of the connection before, and the
// build ran on it.
void ExpectNoConnectionAfter(const std::string& good, const std::string& failing,
                             const std::string& build, const std::string& rebuild,
                             const std::string& search, const std::string& script) {
  std::ofstream(script, std::ios::binary) << "CONNECT " + good + "\n" + build + "\n" + failing +
                                                 "\n" + search + "\n" + rebuild + "\nCONNECT " +
                                                 good + "\n" + search + "\n";
  const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 1) << run.err;
  // Only the last search printed its rows.
  EXPECT_NE(run.out.find(search), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find(search), run.out.rfind(search)) << run.out;
  for (const char* number : {"4: ", "5: "}) {
    const std::vector<std::string> errors =
        LinesStartingWith(run.err, number + std::string("ERROR"));
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& line) {
                              return line.find(kNotConnected) != std::string::npos;
                            }))
        << number << "\n" << run.err;
  }
  const std::string log = nvx_test::DemoFolder::Read(script + ".log");
  EXPECT_NE(log.find("\r\n6: COMPLETED\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\n7: COMPLETED\r\n"), std::string::npos) << log;
}

TEST_F(ExecuteConnectionTest, FailedConnectLeavesNoConnection) {
  nvx_test::LoadSamplePackages();
  struct FailedConnection {
    const char* name;
    const char* statement;
  };
  const FailedConnection cases[] = {
      {"NoSuchDataSource", "CONNECT NOSUCHSOURCE"},
      {"NoSuchDataSourceInString", "SET CONNECTIONSTRING \"DSN=NOSUCHSOURCE\""},
      {"NoDataSourceNamed", "CONNECT"},
  };
  for (const FailedConnection& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNoConnectionAfter("NVXDEMO", c.statement,
                            "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID",
                            "UPDATE FINDEX PACKAGES REBUILD",
                            "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = browser]",
                            demo_.Root() + "/" + c.name + ".txt");
  }
}

// A statement of blanks alone (after the last ";" of a line, or a line of
// blanks and tabs) is left out: the list completes with no statement of it.
TEST_F(ExecuteConnectionTest, BlankStatementsAreLeftOut) {
  const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(
      WriteScript("CONNECT NVXDEMO\nSET GROUP PUBLIC; \nSET GROUP PUBLIC;\t \n \t\n"));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string log = nvx_test::DemoFolder::Read(demo_.Root() + "/script.txt.log");
  EXPECT_NE(log.find("\r\n3: COMPLETED\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("4: "), std::string::npos) << log;
}

// The folders that the servers keep for their own use (the synchronization
// server's receive folder, which it empties, and the replica records) are
// no group or data folder of any program: a program of the installation's
// own account, writing a findex there, lost it to the next transfer.
TEST_F(ExecuteConnectionTest, ReservedFoldersAreNoGroupOrDataFolder) {
  nvx_test::LoadSamplePackages();
  namespace fs = std::filesystem;
  const std::string data = demo_.Layout().data;
  // Made like group folders, and like a data folder holding one.
  for (const char* folder : {".receive", ".replicas", ".receive/PUBLIC"}) {
    fs::copy(data + "/PUBLIC", data + "/" + folder, fs::copy_options::recursive);
  }
  fs::create_directory_symlink(data + "/.receive", data + "/INBOX");
  const auto entries = [&] {
    std::vector<std::string> found;
    for (const char* folder : {"/.receive", "/.replicas"}) {
      for (const auto& entry : fs::recursive_directory_iterator(data + folder)) {
        found.push_back(entry.path().string());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = entries();
  const std::string create = "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID";
  const std::string connect = "CONNECT NVXDEMO\n";
  struct Road {
    const char* name;
    std::string statements;  // nvxExecute -c; a script of the engine objects when empty
    std::string script;
  };
  const auto object_script = [&](const std::string& calls) {
    return "Sub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n" + calls +
           "  objCmd.ConnectToDatabase \"NVXDEMO\", \"\", \"\"\r\n  objCmd.Execute \"" + create +
           "\", True\r\n  Set objCmd = Nothing\r\nEnd Sub\r\n";
  };
  const Road roads[] = {
      {"SetGroupStatement", connect + "SET GROUP .receive\n" + create + "\n", ""},
      {"SetGroupStatementOtherCase", connect + "SET GROUP .RECEIVE\n" + create + "\n", ""},
      {"ReplicaRecords", connect + "SET GROUP .replicas\n" + create + "\n", ""},
      {"GroupLinkedToTheReceiveFolder", connect + "SET GROUP INBOX\n" + create + "\n", ""},
      {"ObjectSetGroup", "", object_script("  objCmd.SetGroup \".Receive\"\r\n")},
      {"ObjectSetDataPath", "",
       object_script("  objCmd.SetDataPath \"" + data + "/.receive\"\r\n"
                     "  objCmd.SetGroup \"PUBLIC\"\r\n")},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const nvx_test::ProgramRun run =
        road.script.empty()
            ? nvx_test::RunExecuteScript(WriteScript(road.statements))
            : nvx_test::RunProgram(NVX_EXECUTE, {"-s", WriteScript(road.script)});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.err.find("which is reserved for the server's own use"), std::string::npos)
        << run.err;
    EXPECT_EQ(entries(), before);
  }
  // A group of its own is built as before.
  const nvx_test::ProgramRun built =
      nvx_test::RunExecuteScript(WriteScript(connect + "SET GROUP PUBLIC\n" + create + "\n"));
  EXPECT_EQ(built.status, 0) << built.err;
}

// With the SQLite driver's LongNames=1, the driver names every result
// column after its table ("PACKAGES.NAME"): a findex of such a connection
// is built and searched as one of the data source alone. The build failed
// with "Column does not exist", naming no column.
TEST_F(ExecuteConnectionTest, ColumnsNamedAfterTheirTableAreFound) {
  nvx_test::LoadSamplePackages();
  const std::string search = "SELECT ID FROM PACKAGES WHERE [PACKAGES = browser] ORDER BY ID";
  // The rows found, after the column's heading.
  const auto rows_found = [&](const std::string& connection) {
    const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(WriteScript(
        "SET CONNECTIONSTRING \"" + connection + "\"\nSET GROUP PUBLIC\n"
        "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID\n" + search + "\n"));
    EXPECT_EQ(run.status, 0) << connection << "\n" << run.err;
    const size_t rule = run.out.find("\n--");
    return rule == std::string::npos ? run.out : run.out.substr(run.out.find('\n', rule + 1));
  };
  const std::string expected = rows_found("DSN=NVXDEMO;");
  ASSERT_NE(expected.find(" rows)"), std::string::npos) << expected;
  ASSERT_EQ(expected.find("(0 of"), std::string::npos) << expected;
  EXPECT_EQ(rows_found("DSN=NVXDEMO;LongNames=1;"), expected);
}

// PostgreSQL: a data source that names its user and password, a table NEWS
// of three rows and its findex.
class ExecutePostgresConnectionTest : public ExecuteConnectionTest {
 protected:
  void SetUp() override {
    if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
    ExecuteConnectionTest::SetUp();
    // The data source lives in the test databases' own ODBC files, which
    // nvxExecute reads from here on.
    db_ = nvx_test::FreshPostgresDatabase();
    nvx_test::RunSql(db_, "create table NEWS (ID integer primary key, BODY varchar(200))");
    nvx_test::RunSql(db_,
                     "insert into NEWS values (1, 'brown fox'), (2, 'lazy dog'), "
                     "(3, 'brown bear')");
  }

  // Has the server log every connection from here on, and waits until a
  // new connection is one that it logs.
  void LogConnections() {
    nvx_test::RunSql(db_, "alter system set log_connections = on");
    nvx_test::SortedInts(db_, "select 1 from (select pg_reload_conf()) as reloaded");
    while (nvx_test::SortedInts(db_,
                                "select 1 from pg_settings where name = 'log_connections' and "
                                "setting = 'on'")
               .empty()) {
    }
  }

  // The connections to the test database that the server has logged, this
  // count's own included (the cluster's log lies beside its data folder).
  long ConnectionsLogged() {
    return nvx_test::SortedInts(
               db_,
               "select count(*) from regexp_matches(pg_read_file(current_setting("
               "'data_directory') || '/../server.log'), 'connection authorized: user=\\S+ "
               "database=" + db_.dsn + "\\M', 'g')")
        .front();
  }

  nvx_test::TestDatabase db_;
};

// CONNECT with the data source alone: builds and searches both connect as
// the user that the data source names. Searches connected as the operating
// system's user, which the server does not know.
TEST_F(ExecutePostgresConnectionTest, SearchesConnectAsTheBuildsDo) {
  const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(WriteScript(
      "CONNECT " + db_.dsn +
      "\nCREATE FINDEX NEWS ON NEWS BODY KEY ID\n"
      "SELECT ID FROM NEWS WHERE [NEWS = brown] ORDER BY ID\n"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "SELECT ID FROM NEWS WHERE [NEWS = brown] ORDER BY ID\n"
            "id\n--\n1\n3\n(2 of 2 rows)\n\n")
      << run.err;
}

// The searches of a script share one connection: a script of eight searches
// makes as many connections as a script of one. Each search made its own.
TEST_F(ExecutePostgresConnectionTest, SearchesShareTheScriptsConnection) {
  const std::string connect = "CONNECT " + db_.dsn + " " + db_.user + " " + db_.password + "\n";
  ASSERT_EQ(nvx_test::RunExecuteScript(WriteScript(connect + "CREATE FINDEX NEWS ON NEWS BODY KEY ID\n")).status,
            0);
  LogConnections();
  const std::string search = "SELECT ID FROM NEWS WHERE [NEWS = brown]\n";
  // The connections of a script of that many searches (and of one count).
  const auto connections_of = [&](int searches) {
    std::string text = connect;
    for (int n = 0; n < searches; ++n) text += search;
    const long before = ConnectionsLogged();
    const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(WriteScript(text));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LinesStartingWith(run.out, "(2 of 2 rows)").size(), size_t(searches));
    return ConnectionsLogged() - before;
  };
  const long one = connections_of(1);
  EXPECT_EQ(connections_of(8), one);
  // The CONNECT's test, the searches' connection and the count.
  EXPECT_EQ(one, 3);
}

// Run as cron runs it, with no locale at all, nvxExecute builds a findex
// over text beyond ASCII (the PostgreSQL driver converts wide text through
// the C library's character type) and finds its rows by those words.
TEST_F(ExecutePostgresConnectionTest, TextBeyondAsciiIsReadWithNoLocale) {
  nvx_test::RunSql(db_, "create table DESSERTS (ID integer primary key, NAME varchar(40))");
  nvx_test::RunSql(db_,
                   "insert into DESSERTS values (1, 'Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e'), "
                   "(2, 'Apple pie')");
  const std::string script = WriteScript(
      "CONNECT " + db_.dsn +
      "\nCREATE FINDEX DESSERTS ON DESSERTS NAME KEY ID\n"
      "UPDATE FINDEX DESSERTS REBUILD\n"
      "SELECT ID FROM DESSERTS WHERE [DESSERTS = br\xC3\xBBl\xC3\xA9" "e]\n"
      "SELECT ID FROM DESSERTS WHERE [DESSERTS = CR\xC3\x88ME]\n");
  const nvx_test::ProgramRun run = nvx_test::RunProgram(
      "/usr/bin/env", {"-u", "LANG", "-u", "LC_ALL", "-u", "LC_CTYPE", NVX_EXECUTE, "-c", script});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("conversion"), std::string::npos) << run.err;
  EXPECT_EQ(LinesStartingWith(run.out, "(1 of 1 rows)").size(), 2u) << run.out;
  EXPECT_EQ(LinesStartingWith(run.out, "1").size(), 2u) << run.out;
}

// A search's SQL is checked as PostgreSQL reads it: a "[" after the
// condition is no name in square brackets there, so the ";" that it
// seemed to quote ends a statement, and the search is refused, naming
// where its second statement begins (the table it would drop stays); its
// escape strings and dollar quotes keep their ";". The check took the
// "[" for SQLite's name and PostgreSQL dropped the table.
TEST_F(ExecutePostgresConnectionTest, SearchSqlIsReadAsPostgresReadsIt) {
  nvx_test::RunSql(db_, "create table VICTIM (ID integer)");
  const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(WriteScript(
      "CONNECT " + db_.dsn +
      "\nCREATE FINDEX NEWS ON NEWS BODY KEY ID\n"
      "SELECT ID FROM NEWS WHERE [NEWS = brown] AND BODY <> E'a\\';b' AND BODY <> $$c;d$$ "
      "ORDER BY ID\n"
      "SELECT ID FROM NEWS WHERE [NEWS = brown] AND ARRAY[1] = ARRAY[1] AND "
      "('{}'::jsonb)[text'] IS NULL OR BODY = '] IS NULL; DROP TABLE VICTIM; --'\n"));
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.out.find("id\n--\n1\n3\n(2 of 2 rows)"), std::string::npos) << run.out;
  EXPECT_NE((run.out + run.err)
                .find("as PostgreSQL reads it holds more than one SQL statement (a second one "
                      "begins at character "),
            std::string::npos)
      << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(": DROP TABLE VICTIM; --'"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(nvx_test::SortedInts(db_, "select count(*) from VICTIM"), std::vector<int32_t>{0});
}

// A wrong password on the server fails the CONNECT, and the statements
// after it until the next CONNECT.
TEST_F(ExecutePostgresConnectionTest, WrongPasswordLeavesNoConnection) {
  const std::string good = db_.dsn + " " + db_.user + " " + db_.password;
  ExpectNoConnectionAfter(good, "CONNECT " + db_.dsn + " " + db_.user + " wrong" + db_.password,
                          "CREATE FINDEX NEWS ON NEWS BODY KEY ID", "UPDATE FINDEX NEWS REBUILD",
                          "SELECT ID FROM NEWS WHERE [NEWS = brown] ORDER BY ID",
                          demo_.Root() + "/script.txt");
}

}  // namespace
