// nvxExecute with search statements, end to end: a demo installation in a
// fresh temporary folder holds the built-in package list; the script builds
// a findex and searches it, and the rows reach standard output as a table.
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

#include "tools/Corpus.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

using CRunResult = nvx_test::ProgramRun;

CRunResult RunExecute(const std::string& script) {
  return nvx_test::RunProgram(NVX_EXECUTE, {"-c", script});
}

class ExecuteSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    std::istringstream sample{std::string(SamplePackageList())};
    COdbcSession database(DemoConnectionString());
    LoadPackages(database, ParsePackageList(sample));
  }

  std::string WriteScript(const std::string& text) {
    const std::string path = demo_.Root() + "/script.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  nvx_test::DemoFolder demo_;
};

TEST_F(ExecuteSearchTest, SearchRowsArePrintedAsTable) {
  const std::string script = WriteScript(
      "CONNECT NVXDEMO\n"
      "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID PHRASES\n"
      "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'web browser']\n"
      "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'nothing-like-this']\n");
  const CRunResult run = RunExecute(script);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out,
            "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'web browser']\n"
            "ID | NAME\n"
            "-- | -----------\n"
            "4  | firefox-esr\n"
            "5  | lynx\n"
            "(2 of 2 rows)\n"
            "\n"
            "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'nothing-like-this']\n"
            "(0 of 0 rows)\n"
            "\n");
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(log.find("\r\nCOMPLETED\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("3: COMPLETED\r\n4: "), std::string::npos) << log;
}

// A ";" inside double quotes belongs to the statement, as in the command
// server; it used to cut SET CONNECTIONSTRING in two.
TEST_F(ExecuteSearchTest, QuotedSemicolonsStayInTheirStatement) {
  const std::string script = WriteScript(
      "SET CONNECTIONSTRING \"" + DemoConnectionString() + "\"\n"
      "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\n"
      "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = LYNX]\n");
  const CRunResult run = RunExecute(script);
  EXPECT_EQ(run.status, 0) << demo_.Read(script + ".log");
  EXPECT_NE(run.out.find("5  | lynx"), std::string::npos) << run.out;
}

TEST_F(ExecuteSearchTest, UnclosedQuoteIsAnError) {
  const std::string script = WriteScript("CONNECT NVXDEMO\nSET CONNECTIONSTRING \"abc;\n");
  EXPECT_EQ(RunExecute(script).status, 1);
  EXPECT_NE(demo_.Read(script + ".log").find("Unexpected end of command"), std::string::npos);
}

TEST_F(ExecuteSearchTest, SearchBeforeConnectFails) {
  const std::string script =
      WriteScript("SELECT ID FROM PACKAGES WHERE [PACKAGES = 'lynx']\n");
  const CRunResult run = RunExecute(script);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(log.find("1: ERROR No database to search: the script must connect first\r\n"),
            std::string::npos)
      << log;
}

}  // namespace
