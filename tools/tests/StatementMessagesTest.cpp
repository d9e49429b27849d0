// What a user reads on standard error when a statement or the settings are
// wrong: each message names what was wrong and what is accepted. One row a
// case; each runs nvxExecute on a demo installation with the built-in
// package list, a number findex IDS (of PACKAGES.ID), a date findex EVENTS
// and a word findex PACKAGES.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

// How a row's script runs: connected first (CONNECT NVXDEMO) or not, on the
// settings file as made, without it, or with blanks around every "=".
enum class Settings { kAsMade, kNotConnected, kMissing, kBlanksAroundEquals };

// One row of the parameterized test; a row may list only the distinctive end of a message, since
// each expected line is searched for as a substring of standard error rather than compared whole.
struct MessageCase {
  const char* name;
  const char* statement;
  Settings settings;
  // An "@" in an expected line is replaced by the demo folder's root before the search, as in the
  // SettingsFileMissing row, whose path is only known at run time.
  std::vector<const char*> errors;  // lines of standard error, in order; none: success
};

// The test names are built from the row names below, so each name must be unique and made only of
// letters, digits and underscores.
const MessageCase kCases[] = {
    {"NumberTermOfLetters", "SELECT ID FROM PACKAGES WHERE [IDS = 'abc']", Settings::kAsMade,
     {"ERROR The number findex IDS is searched with a whole number of 32 bits (12) or a range of "
      "two ('10-30'), not with 'ABC'"}},
    {"NumberRangeEndOfLetters", "SELECT ID FROM PACKAGES WHERE [IDS = '10-abc']",
     Settings::kAsMade, {"not with '10-ABC'"}},
    {"NumberTermWithWildcard", "SELECT ID FROM PACKAGES WHERE [IDS = 'ab*']", Settings::kAsMade,
     {"not with 'AB*'"}},
    {"NumberBeyond32Bits", "SELECT ID FROM PACKAGES WHERE [IDS = 3000000000]", Settings::kAsMade,
     {"not with '3000000000'"}},
    {"DoubledEquals", "SELECT ID FROM PACKAGES WHERE [PACKAGES == editor]", Settings::kAsMade,
     {"ERROR Syntax error",
      "ERROR The term \"PACKAGES == EDITOR\" has a second \"=\": after \"=\" come the modifiers "
      "?, ~n, ^n or |n, if any, and then the word or the 'phrase'"}},
    {"NoWord", "SELECT ID FROM PACKAGES WHERE [PACKAGES = ]", Settings::kAsMade,
     {"ERROR The term \"PACKAGES =\" has no word after \"=\": a term is FINDEX = word or "
      "FINDEX = 'phrase'"}},
    {"NoFindexName", "SELECT ID FROM PACKAGES WHERE [= editor]", Settings::kAsMade,
     {"ERROR The term \"= EDITOR\" has no findex name"}},
    {"DayBeforeMonth", "SELECT ID FROM EVENTS WHERE [EVENTS = '31/12/2023']", Settings::kAsMade,
     {"ERROR The date findex EVENTS is searched with a date month/day/year "
      "[hour[:minute[:second]] [AM|PM]] ('12/31/2023', '1/2/2024 6 PM') or year-month-day "
      "[hour:minute:second] ('2023-12-31'), or a range of two dates ('12/31/2023'-'1/2/2024'), "
      "not with '31/12/2023'"}},
    {"NoSuchMonth", "SELECT ID FROM EVENTS WHERE [EVENTS = '2023-13-45']", Settings::kAsMade,
     {"not with '2023-13-45'"}},
    {"RangeEndNoDay", "SELECT ID FROM EVENTS WHERE [EVENTS = '12/1/2023'-'2/30/2024']",
     Settings::kAsMade, {"not with '12/1/2023'-'2/30/2024'"}},
    {"DoubledOperator",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor AND AND PACKAGES = text]",
     Settings::kAsMade,
     {"ERROR The operator AND stands where a term is expected in \"AND PACKAGES = TEXT\": a "
      "condition is terms (FINDEX = word, FINDEX = 'phrase') joined by AND, OR, FILTER, AND NOT "
      "or FILTER NOT"}},
    {"FindexOptionsOutOfOrder", "CREATE FINDEX WRONG ON PACKAGES NAME KEY ID PHRASES SCORE",
     Settings::kAsMade,
     {"ERROR Expected end of command",
      "ERROR The word SCORE is not expected here: after KEY and the key column come, in this "
      "order and each at most once, UPDATE KEY column, CREATE KEY column, SCORE, PHRASES, "
      "STEMMING, SEPARATORS \"chars\" [NO DEFAULTS], REBUILD, SAVE CONNECTION"}},
    {"OrderOptionsOutOfOrder", "CREATE ORDER WRONG ON PACKAGES NAME KEY ID REBUILD IGNORE CASE",
     Settings::kAsMade,
     {"ERROR Expected end of command",
      "ERROR The word IGNORE is not expected here: after KEY and the key column come, in this "
      "order and each at most once, UPDATE KEY column, CREATE KEY column, IGNORE CASE, "
      "IGNORE \"chars\", REBUILD, SAVE CONNECTION"}},
    {"SaveWithoutConnection", "CREATE FINDEX WRONG ON PACKAGES NAME KEY ID SAVE CONNECTIONS",
     Settings::kAsMade,
     {"ERROR The word CONNECTIONS is not expected here: SAVE is followed by CONNECTION"}},
    {"DeleteWithTwoKeys", "DELETE FROM FINDEX PACKAGES 3 4", Settings::kAsMade,
     {"ERROR The word 4 is not expected here: the statement ends with the key"}},
    {"FindexNameMissing", "CREATE FINDEX ON PACKAGES NAME KEY ID", Settings::kAsMade,
     {"ERROR The findex name is missing: ON stands where the name should, as in CREATE FINDEX "
      "name ON table column ... KEY keycolumn"}},
    {"UpdateWithoutConnection", "UPDATE FINDEX PACKAGES", Settings::kNotConnected,
     {"ERROR No data source is set: a script needs CONNECT, or SET CONNECTIONSTRING, first (a "
      "connection saved in a findex or order is used by the console and by the scripts it "
      "writes, which set it before they run)"}},
    {"SettingsFileMissing", "CREATE FINDEX NAMES ON PACKAGES NAME KEY ID", Settings::kMissing,
     {"ERROR The settings file @/missing.conf does not exist, so the setting \"path\" (the data "
      "folder) has no value: the environment variable NORVEX_REGISTRY names the settings file, "
      "else it is /etc/norvex/registry.conf"}},
    {"BlanksAroundEqualsInSettings", "CREATE FINDEX NAMES ON PACKAGES NAME KEY ID",
     Settings::kBlanksAroundEquals, {}},
};

// The GoogleTest printer hook for the parameter type: failure output shows the row's name instead
// of a byte dump of the struct.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class StatementMessagesTest : public testing::TestWithParam<MessageCase> {
 protected:
  // Each row gets a fresh demo installation: the SQLite driver, the sample packages, an EVENTS
  // table with one row, and the three findexes named above, the PACKAGES one saving its
  // connection.
  void SetUp() override {
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    nvx_test::LoadSamplePackages();
    // The session only lives in SetUp; its table and row must exist before the script below,
    // because CREATE FINDEX EVENTS indexes EVENTS.HAPPENED.
    COdbcSession database(DemoConnectionString());
    database.Run("CREATE TABLE EVENTS (ID INTEGER, HAPPENED TIMESTAMP)");
    database.Run("INSERT INTO EVENTS VALUES (1, '2023-12-31 10:00:00')");
    const nvx_test::ProgramRun run = Execute(
        "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID PHRASES SAVE CONNECTION\n"
        "CREATE FINDEX IDS ON PACKAGES ID KEY ID\n"
        "CREATE FINDEX EVENTS ON EVENTS HAPPENED KEY ID\n");
    // A fatal failure in SetUp skips the row's body, so a broken installation shows up as its own
    // failure rather than as mismatched messages.
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // Writes the statements to script.txt under the demo root, after CONNECT NVXDEMO unless connect
  // is false, and runs it; each call overwrites the file, so SetUp's script never leaks into a
  // row's.
  nvx_test::ProgramRun Execute(const std::string& statements, bool connect = true) {
    const std::string script = demo_.Root() + "/script.txt";
    // The temporary stream is flushed and closed at the end of this statement, before
    // RunExecuteScript reads the file.
    std::ofstream(script, std::ios::binary)
        << (connect ? "CONNECT NVXDEMO\n" : "") << statements << "\n";
    return nvx_test::RunExecuteScript(script);
  }

  // The settings file with blanks around every "=".
  static void SpaceOutSettings(const std::string& file) {
    // Only the first "=" of a line is spaced: "path=/data" becomes "path = /data", and "a=b=c"
    // becomes "a = b=c"; getline drops each newline and the loop adds it back, so a last line
    // without one gains one.
    std::istringstream lines(nvx_test::DemoFolder::Read(file));
    std::string spaced;
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) line.replace(equals, 1, " = ");
      spaced += line + "\n";
    }
    // Truncating rewrites the file at the same path, so NORVEX_REGISTRY still names it for the
    // run.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << spaced;
  }

  // Constructed before SetUp runs, so Layout and Root are ready there; each row has its own
  // folder.
  nvx_test::DemoFolder demo_;
};

TEST_P(StatementMessagesTest, NamesWhatWasWrongAndWhatIsAccepted) {
  const MessageCase& c = GetParam();
  // The test needs NORVEX_REGISTRY set: its value is restored after the run and, for the blanks
  // row, names the file rewritten in place.
  const std::string registry = ::getenv("NORVEX_REGISTRY");
  // kMissing points the variable at a file that is never created inside the demo root, the same
  // root that "@" stands for in the expected message.
  if (c.settings == Settings::kMissing) {
    ::setenv("NORVEX_REGISTRY", (demo_.Root() + "/missing.conf").c_str(), 1);
  } else if (c.settings == Settings::kBlanksAroundEquals) {
    SpaceOutSettings(registry);
  }
  // Only kNotConnected drops the CONNECT line; the next line restores the variable before any
  // assertion can return early, so later rows see the original settings path.
  const nvx_test::ProgramRun run = Execute(c.statement, c.settings != Settings::kNotConnected);
  ::setenv("NORVEX_REGISTRY", registry.c_str(), 1);
  // Every row that lists errors expects exit status 1; the row without any,
  // BlanksAroundEqualsInSettings, expects 0.
  EXPECT_EQ(run.status, c.errors.empty() ? 0 : 1) << run.err;
  size_t at = 0;
  // The line is copied, so the "@" replacement leaves the table's text untouched.
  for (std::string line : c.errors) {
    for (size_t mark; (mark = line.find('@')) != std::string::npos;) {
      line.replace(mark, 1, demo_.Root());
    }
    // The search starts where the previous line was found, so the lines must appear in the listed
    // order; the first starts at 0.
    at = run.err.find(line, at);
    // Stops at the first line not found and prints it with all of standard error.
    ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << run.err;
  }
}

// The name generator adds the row name to each test, for example
// Statements/StatementMessagesTest.NamesWhatWasWrongAndWhatIsAccepted/DoubledEquals.
INSTANTIATE_TEST_SUITE_P(Statements, StatementMessagesTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
