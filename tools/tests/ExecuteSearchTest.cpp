// nvxExecute with search statements, end to end: a demo installation in a
// fresh temporary folder holds the built-in package list; the script builds
// a findex and searches it, and the rows reach standard output as a table.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/Corpus.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"
#include "platform/CodePage.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"

namespace {

using CRunResult = nvx_test::ProgramRun;

class ExecuteSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    std::istringstream sample{std::string(SamplePackageList())};
    COdbcSession database(DemoConnectionString());
    std::vector<CPackage> packages = ParsePackageList(sample);
    // ID 24: text of Windows-1252 beyond ASCII, and a ";" in it.
    packages.push_back({"crème-brûlée", "food", "crème; brûlée for dessert"});
    LoadPackages(database, packages);
  }

  std::string WriteScript(const std::string& text, const std::string& name = "script") {
    const std::string path = demo_.Root() + "/" + name + ".txt";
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
  const CRunResult run = nvx_test::RunExecuteScript(script);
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
            "ID | NAME\n"
            "-- | ----\n"
            "(0 of 0 rows)\n"
            "\n");
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(log.find("\r\nCOMPLETED\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("3: COMPLETED\r\n4: "), std::string::npos) << log;
}

// A search while a build holds the findex's writer lock, and its lock file
// has another name as well (a backup of the lock folder by hard links),
// returns its rows. Every search failed at once, the lock file having
// another name that another holder locked.
TEST_F(ExecuteSearchTest, ASearchWhileAWriterHoldsALockFileOfTwoNamesReturnsItsRows) {
  ASSERT_EQ(nvx_test::RunExecuteScript(
                WriteScript("CONNECT NVXDEMO\n"
                            "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID PHRASES\n",
                            "build"))
                .status,
            0);
  LockFile builder("NORVEX_2_PUBLIC_PACKAGES");
  const auto hold = builder.LockWriter(std::chrono::milliseconds(0));
  ASSERT_TRUE(hold.has_value());
  std::filesystem::create_hard_link(builder.Path(), demo_.Root() + "/backup.lock");
  const CRunResult run = nvx_test::RunExecuteScript(WriteScript(
      "CONNECT NVXDEMO\nSELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'web browser']\n",
      "search"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("(2 of 2 rows)"), std::string::npos) << run.out << run.err;
}

// A search statement runs over all the keys it finds: COUNT, ORDER BY,
// LIMIT and OFFSET see every matching row, at most 50 rows are printed and
// the count is the statement's rows. It ran over the first 50 keys.
TEST_F(ExecuteSearchTest, StatementsActOnEveryMatchingRow) {
  std::vector<CPackage> packages;  // IDs 1 to 60
  for (int number = 1; number <= 60; ++number) {
    packages.push_back({"zf-" + std::to_string(number), "science",
                        "zebrafish module " + std::to_string(number)});
  }
  COdbcSession database(DemoConnectionString());
  LoadPackages(database, packages);
  struct StatementCase {
    const char* statement;
    std::string printed;  // empty: only the count line is compared
    const char* count_line;
  };
  const StatementCase cases[] = {
      {"SELECT COUNT(*) AS N FROM PACKAGES WHERE [PACKAGES = zebrafish]", "N\n--\n60\n",
       "(1 of 1 rows)"},
      {"SELECT ID FROM PACKAGES WHERE [PACKAGES = zebrafish] ORDER BY ID DESC LIMIT 3",
       "ID\n--\n60\n59\n58\n", "(3 of 3 rows)"},
      {"SELECT ID FROM PACKAGES WHERE [PACKAGES = zebrafish] ORDER BY ID LIMIT 2 OFFSET 55",
       "ID\n--\n56\n57\n", "(2 of 2 rows)"},
      {"SELECT ID FROM PACKAGES WHERE [PACKAGES = zebrafish] AND ID > 56 ORDER BY ID",
       "ID\n--\n57\n58\n59\n60\n",
       "(4 of 4 rows)"},
      {"SELECT ID FROM PACKAGES WHERE [PACKAGES = zebrafish] ORDER BY ID", "", "(50 of 60 rows)"},
  };
  std::string script = "CONNECT NVXDEMO\nCREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID\n";
  for (const StatementCase& c : cases) script += std::string(c.statement) + "\n";
  const CRunResult run = nvx_test::RunExecuteScript(WriteScript(script));
  ASSERT_EQ(run.status, 0) << run.err;
  size_t at = 0;
  for (const StatementCase& c : cases) {
    const std::string head = std::string(c.statement) + "\n" + c.printed;
    ASSERT_EQ(run.out.compare(at, head.size(), head), 0) << c.statement << "\n" << run.out.substr(at);
    const size_t line = run.out.find("\n(", at);
    ASSERT_NE(line, std::string::npos) << c.statement;
    const size_t end = run.out.find("\n\n", line + 1);
    EXPECT_EQ(run.out.substr(line + 1, end - line - 1), c.count_line) << c.statement;
    at = end + 2;
  }
}

// A condition that finds no key leaves the statement to the database, the
// condition a test that no row passes, and the database's error is the
// statement's failure. Such a statement printed no row at all and ended
// with status 0 even when its table did not exist.
TEST_F(ExecuteSearchTest, ConditionWithoutKeysLeavesTheStatementToTheDatabase) {
  const std::string script = WriteScript(
      "CONNECT NVXDEMO\n"
      "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID\n"
      "SELECT COUNT(*) AS N FROM PACKAGES WHERE [PACKAGES = nosuchword]\n"
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = nosuchword] OR ID > 22 ORDER BY ID\n"
      "SELECT COUNT(*) AS N FROM PACKAGES WHERE NOT [PACKAGES = nosuchword]\n"
      "SELECT ID FROM NOSUCHTABLE WHERE [PACKAGES = nosuchword]\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "SELECT COUNT(*) AS N FROM PACKAGES WHERE [PACKAGES = nosuchword]\n"
            "N\n-\n0\n(1 of 1 rows)\n\n"
            "SELECT ID FROM PACKAGES WHERE [PACKAGES = nosuchword] OR ID > 22 ORDER BY ID\n"
            "ID\n--\n23\n24\n(2 of 2 rows)\n\n"
            "SELECT COUNT(*) AS N FROM PACKAGES WHERE NOT [PACKAGES = nosuchword]\n"
            "N\n--\n24\n(1 of 1 rows)\n\n"
            "SELECT ID FROM NOSUCHTABLE WHERE [PACKAGES = nosuchword]\n");
  EXPECT_EQ(run.err.rfind("6: SELECT ID FROM NOSUCHTABLE", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("no such table: NOSUCHTABLE"), std::string::npos) << run.err;
}

// A ";" inside double quotes belongs to the statement, as in the command
// server; it used to cut SET CONNECTIONSTRING in two.
TEST_F(ExecuteSearchTest, QuotedSemicolonsStayInTheirStatement) {
  const std::string script = WriteScript(
      "SET CONNECTIONSTRING \"" + DemoConnectionString() + "\"\n"
      "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\n"
      "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = LYNX]\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 0) << demo_.Read(script + ".log");
  EXPECT_NE(run.out.find("5  | lynx"), std::string::npos) << run.out;
}

TEST_F(ExecuteSearchTest, UnclosedQuoteIsAnError) {
  const std::string script = WriteScript("CONNECT NVXDEMO\nSET CONNECTIONSTRING \"abc;\n");
  EXPECT_EQ(nvx_test::RunExecuteScript(script).status, 1);
  EXPECT_NE(demo_.Read(script + ".log").find("Unexpected end of command"), std::string::npos);
}

TEST_F(ExecuteSearchTest, SearchBeforeConnectFails) {
  const std::string script =
      WriteScript("SELECT ID FROM PACKAGES WHERE [PACKAGES = 'lynx']\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(log.find("1: ERROR No database to search: the script must connect first\r\n"),
            std::string::npos)
      << log;
}

// Readers through drops: nvxExecute processes search findex T while
// another drops it and creates it again, cycle after cycle. Each search
// gets T whole (the count of its rows) or is told that T does not exist,
// and nothing else. A search whose term was resolved before a drop also
// reported the file it found gone ("Error opening file .../T.sdx").
TEST_F(ExecuteSearchTest, ReadersThroughDropsGetTheFindexWholeOrNotAtAll) {
  const std::string create = "CREATE FINDEX T ON PACKAGES NAME DESCRIPTION KEY ID\n";
  const std::string search = "SELECT COUNT(*) AS N FROM PACKAGES WHERE [T = editor]";
  constexpr int kSearches = 10;
  std::string searches = "CONNECT NVXDEMO\n";
  for (int search_no = 0; search_no < kSearches; ++search_no) searches += search + "\n";
  std::string cycles = "CONNECT NVXDEMO\n";
  for (int cycle = 0; cycle < 8; ++cycle) cycles += "DROP FINDEX T\n" + create;
  const CRunResult made = nvx_test::RunExecuteScript(WriteScript("CONNECT NVXDEMO\n" + create));
  ASSERT_EQ(made.status, 0) << made.err;
  const CRunResult first = nvx_test::RunExecuteScript(WriteScript(searches, "first"));
  ASSERT_EQ(first.status, 0) << first.err;
  // The answer of one search: T's rows counted.
  const std::string whole = first.out.substr(0, first.out.find("\n\n") + 2);
  ASSERT_NE(whole.find("\n(1 of 1 rows)\n"), std::string::npos) << first.out;
  ASSERT_EQ(first.out.size(), whole.size() * kSearches) << first.out;

  std::atomic<bool> cycling{true};
  std::atomic<int> answers{0};
  std::atomic<int> gone{0};
  std::mutex wrong_mutex;
  std::vector<std::string> wrong;
  const auto reader = [&](int reader_no) {
    const std::string script = WriteScript(searches, "reader" + std::to_string(reader_no));
    do {
      const CRunResult run = nvx_test::RunExecuteScript(script);
      // Answered searches print their table; each failed one its number
      // with the statement and with every error line.
      int answered = 0;
      for (size_t at = 0; at < run.out.size(); at += whole.size(), ++answered) {
        if (run.out.compare(at, whole.size(), whole) != 0) {
          const std::lock_guard<std::mutex> hold(wrong_mutex);
          wrong.push_back(run.out.substr(at));
          break;
        }
      }
      std::set<std::string> failed;
      std::istringstream lines(run.err);
      for (std::string line; std::getline(lines, line);) {
        const size_t error = line.find(": ERROR ");
        if (error == std::string::npos) continue;
        failed.insert(line.substr(0, error));
        if (line.find(": ERROR Findex T does not exist (Path: ") == std::string::npos) {
          const std::lock_guard<std::mutex> hold(wrong_mutex);
          wrong.push_back(line);
        }
      }
      answers += answered;
      gone += static_cast<int>(failed.size());
      if (answered + static_cast<int>(failed.size()) != kSearches ||
          run.status != (failed.empty() ? 0 : 1)) {
        const std::lock_guard<std::mutex> hold(wrong_mutex);
        wrong.push_back("status " + std::to_string(run.status) + ":\n" + run.out + run.err);
      }
    } while (cycling);
  };
  std::vector<std::thread> readers;
  for (int reader_no = 0; reader_no < 4; ++reader_no) readers.emplace_back(reader, reader_no);
  const CRunResult cycled = nvx_test::RunExecuteScript(WriteScript(cycles, "cycles"));
  cycling = false;
  for (std::thread& each : readers) each.join();
  EXPECT_EQ(cycled.status, 0) << cycled.err;
  EXPECT_GT(answers, 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong of " << answers + gone
                             << " searches, the first:\n" << wrong.front();
}

// A script reads the same in every encoding a user's editor or the
// console saves; a ";" inside the quotes of a search condition stays in it,
// and printed rows line up by characters.
struct EncodingCase {
  const char* name;
  std::string (*encode)(const std::u16string&);
};

std::string Utf16(const std::u16string& text, bool little) {
  std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += little ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

const EncodingCase kEncodings[] = {
    {"Utf8", [](const std::u16string& text) { return WideToUtf8(text); }},
    {"Utf8WithMark", [](const std::u16string& text) { return "\xEF\xBB\xBF" + WideToUtf8(text); }},
    {"Utf16LittleEndian", [](const std::u16string& text) { return Utf16(text, true); }},
    {"Utf16BigEndian", [](const std::u16string& text) { return Utf16(text, false); }},
    {"Windows1252", [](const std::u16string& text) { return WideToAnsi(text); }},
};

class ExecuteEncodingTest : public ExecuteSearchTest,
                            public testing::WithParamInterface<EncodingCase> {};

TEST_P(ExecuteEncodingTest, ScriptReadsTheSame) {
  const std::u16string text =
      u"CONNECT NVXDEMO\r\n"
      u"CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID PHRASES\r\n"
      u"SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'crème; brûlée'] ORDER BY ID;"
      u"SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'CRÈME' OR PACKAGES = lynx] ORDER BY ID\r\n";
  const std::string script = WriteScript(GetParam().encode(text));
  const CRunResult run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 0) << run.err << demo_.Read(script + ".log");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'crème; brûlée'] ORDER BY ID\n"
            "ID | NAME\n"
            "-- | ------------\n"
            "24 | crème-brûlée\n"
            "(1 of 1 rows)\n"
            "\n"
            "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'CRÈME' OR PACKAGES = lynx] ORDER BY ID\n"
            "ID | NAME\n"
            "-- | ------------\n"
            "5  | lynx\n"
            "24 | crème-brûlée\n"
            "(2 of 2 rows)\n"
            "\n");
  // The log keeps its 8-bit form.
  EXPECT_NE(demo_.Read(script + ".log").find("3: SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = "
                                             "'cr\xE8me; br\xFB" "l\xE9" "e'] ORDER BY ID\r\n3: COMPLETED"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ExecuteEncodingTest, testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

// Every failure reaches standard error with its statement's number, as the
// log records it; after a failed SET GROUP the statements fail instead of
// running in the group before it, until a SET GROUP succeeds.
TEST_F(ExecuteSearchTest, FailuresReachStandardError) {
  const std::string script = WriteScript(
      "CONNECT NVXDEMO\n"
      "BOGUS WORDS\n"
      "SET GROUP NOSUCHGROUP\n"
      "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\n"
      "SET GROUP PUBLIC\n"
      "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(run.err.find("2: BOGUS WORDS\n2: ERROR Unknown command BOGUS"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("3: SET GROUP NOSUCHGROUP\n3: ERROR "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("4: ERROR Not run: the SET GROUP of statement 3 failed"),
            std::string::npos)
      << run.err;
  EXPECT_NE(log.find("4: ERROR Not run: the SET GROUP of statement 3 failed\r\n"
                     "5: SET GROUP PUBLIC\r\n5: COMPLETED\r\n"
                     "6: CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\r\n6: COMPLETED\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(run.err.find("5:"), std::string::npos) << run.err;
}

// Bad input gets a message that names what is wrong, first. One row a
// case: the statement (after CONNECT NVXDEMO, SET GROUP PUBLIC and a
// findex build; alone when the row changes a setting before the run) and
// the lines standard error must hold for it, the only one that fails.
struct MessageCase {
  const char* name;
  std::string statement;
  const char* setting;  // "name=value" lines ("@" stands for the demo folder), or nullptr
  const char* message;  // "@" stands for the demo folder
};

const MessageCase kMessages[] = {
    {"UnknownCommandNamesTheWord", "FROBNICATE FINDEX X", nullptr,
     "ERROR Unknown command FROBNICATE (Module:SaCmd,Method:TranslateW)"},
    {"UnknownKindNamesTheWord", "CREATE FINDX P2 ON PACKAGES NAME KEY ID", nullptr,
     "4: ERROR Command not recognised: CREATE FINDX (CREATE and UPDATE are followed by FINDEX, "
     "ORDER, KEY or INDEX)"},
    {"MissingDataSourceNamedWithReason", "CONNECT NOSUCHSOURCE", nullptr,
     "4: ERROR [unixODBC][Driver Manager]Data source name not found and no default driver "
     "specified (registered drivers are read from @/odbc/odbcinst.ini, data sources from "
     "@/odbc/odbc.ini) (Module:VadudDatabase,Method:SQLConnect)\n"
     "4: ERROR Connecting to the data source NOSUCHSOURCE failed "
     "(Module:SaCmd,Method:TestConnection)\n"
     "4: ERROR You are not connected to a data source (Module:SaCmd, Method:ExecuteW)\n"},
    {"MissingFindexIsNoSyntaxError", "SELECT ID FROM PACKAGES WHERE [NOSUCH = vim]", nullptr,
     "4: ERROR Findex NOSUCH does not exist (Path: @/data/PUBLIC/Indexes/)"},
    {"MissingFindexBesideAnother",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = vim AND NOSUCH = vim]", nullptr,
     "4: ERROR Findex NOSUCH does not exist"},
    {"MissingGroupNamesItsFolder", "SET GROUP NOSUCH", nullptr,
     "4: ERROR The group does not exist (Module:SaCmd, Method:ExecuteW)\n"
     "4: ERROR There is no folder @/data/NOSUCH/"},
    {"MissingDataFolderIsNamed", "SET GROUP PUBLIC", "path=@/nodata",
     "1: ERROR The group does not exist (Module:SaCmd, Method:ExecuteW)\n"
     "1: ERROR The data folder @/nodata/ does not exist"},
    {"BuildInMissingDataFolderIsNamed", "CONNECT NVXDEMO\nCREATE FINDEX P2 ON PACKAGES NAME KEY ID",
     "path=@/nodata", "2: ERROR The data folder @/nodata/ does not exist"},
    {"GroupParentRefused", "SET GROUP ..", nullptr, "4: ERROR Group name must not"},
    {"UnknownDriverNamesTheOdbcFiles",
     "SET CONNECTIONSTRING \"DRIVER={SQLite33};Database=none.db\"", nullptr,
     "4: ERROR [unixODBC][Driver Manager]Can't open lib 'SQLite33' : file not found "
     "(registered drivers are read from @/odbc/odbcinst.ini, data sources from "
     "@/odbc/odbc.ini) (Module:VadudDatabase,Method:SQLDriverConnect)\n"},
    {"WeightsWithoutScoreNeedScore", "CREATE FINDEX P3 ON PACKAGES NAME#2 KEY ID", nullptr,
     "4: ERROR Cannot assign weight to columns, because the index does not support weight "
     "(Module:SaCmd, Method:TranslateW)\n4: ERROR Column weights (a column followed by #n) need "
     "a findex with SCORE: give the findex SCORE, or leave the weights out"},
    {"LockServerNotRunningIsNamed", "CONNECT NVXDEMO\nCREATE FINDEX P4 ON PACKAGES NAME KEY ID",
     "server_syncronize_lock_enabled=1\nserver_syncronize_lock_server=127.0.0.1\n"
     "server_syncronize_lock_port=1",
     "2: ERROR The lock server at 127.0.0.1:1 cannot be reached: start nvxlockserver there"},
    {"StringTooLongNamesTheLimit",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = '" + std::string(2100, 'a') + "']", nullptr,
     "String too long (more than 1999 characters)"},
};

std::string AtFolder(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
  return text;
}

class ExecuteMessageTest : public ExecuteSearchTest,
                           public testing::WithParamInterface<MessageCase> {};

TEST_P(ExecuteMessageTest, NamesTheCause) {
  const MessageCase& c = GetParam();
  const std::string folder = demo_.Layout().root;
  const std::string prefix = c.setting != nullptr ? ""
                                                   : "CONNECT NVXDEMO\nSET GROUP PUBLIC\n"
                                                     "CREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID\n";
  const std::string script = WriteScript(prefix + c.statement + "\n");
  if (c.setting != nullptr) {
    std::istringstream lines(AtFolder(c.setting, folder));
    for (std::string setting; std::getline(lines, setting);) {
      const size_t equals = setting.find('=');
      RegistryWrite(setting.substr(0, equals), setting.substr(equals + 1));
    }
  }
  const CRunResult run = nvx_test::RunExecuteScript(script);
  EXPECT_EQ(run.status, 1);
  const std::string text = prefix + c.statement + "\n";
  const std::string number = std::to_string(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(run.err.rfind(number + ": ", 0), 0u) << "only the last statement fails: " << run.err;
  EXPECT_NE(run.err.find(AtFolder(c.message, folder)), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Messages, ExecuteMessageTest, testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// A SQL comment of a search is a comment: a quote inside it opens nothing,
// so the statement after its ";" runs, and the line after shows its
// effect. An apostrophe in a comment took the rest of the line into the
// search, whose log said COMPLETED while the later statement never ran.
struct CommentCase {
  const char* name;
  const char* search;
  const char* later;
  // A statement on the next line and what the log records for it, or
  // what standard output shows of it.
  const char* check;
  const char* effect;
};

const CommentCase kComments[] = {
    {"LineCommentBeforeAnOrder",
     "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'editor'] -- it's",
     "CREATE ORDER RXQ ON PACKAGES NAME KEY ID", "DROP ORDER RXQ",
     "4: DROP ORDER RXQ\r\n4: COMPLETED\r\n"},
    {"LineCommentAfterALiteralBeforeADrop",
     "SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> 'it''s' -- don't",
     "DROP FINDEX PACKAGES", "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor]",
     "4: ERROR Findex PACKAGES does not exist"},
    {"BlockCommentBeforeAnUpdate",
     "SELECT ID, NAME FROM PACKAGES /* don't */ WHERE [PACKAGES = editor]",
     "UPDATE FINDEX PACKAGES", "SELECT ID FROM PACKAGES WHERE [PACKAGES = zorblax]",
     "\nID\n--\n25\n(1 of 1 rows)\n"},
};

class ExecuteCommentTest : public ExecuteSearchTest,
                           public testing::WithParamInterface<CommentCase> {};

TEST_P(ExecuteCommentTest, StatementAfterACommentRuns) {
  const CommentCase& c = GetParam();
  ASSERT_EQ(nvx_test::RunExecuteScript(
                WriteScript("CONNECT NVXDEMO\n"
                            "CREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID\n",
                            "build"))
                .status,
            0);
  // A row found only once the findex is updated.
  COdbcSession(DemoConnectionString())
      .Run("INSERT INTO PACKAGES VALUES (25, 'zorblax', 'editors', 'zorblax text editor')");
  const std::string script = WriteScript(std::string("CONNECT NVXDEMO\n") + c.search + "; " +
                                         c.later + "\n" + c.check + "\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(log.find(std::string("2: ") + c.search + "\r\n2: COMPLETED\r\n3: " + c.later +
                     "\r\n3: COMPLETED\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE((run.out + log).find(c.effect), std::string::npos) << run.out << log;
}

INSTANTIATE_TEST_SUITE_P(Comments, ExecuteCommentTest, testing::ValuesIn(kComments),
                         [](const auto& info) { return std::string(info.param.name); });

// A search is read as the search server reads it: comment marks inside the
// condition are characters of its words, so a ";" inside a quoted SQL
// literal after it ends nothing and the literal's statement never runs;
// comment marks inside a double-quoted identifier open no comment, so the
// search finds the condition and prints its rows. The cutter took "/*" and
// "--" in the condition for comments and ran the literal's statements; the
// search server took the identifier's for comments and found no condition.
struct SearchTextCase {
  const char* name;
  const char* search;
  // What standard output shows of its rows.
  const char* rows;
  // A statement on the next line and what the log records for it.
  const char* check;
  const char* check_log;
};

const SearchTextCase kSearchTexts[] = {
    {"BlockCommentMarkInTheCondition",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = 2024/*] AND NAME NOT IN ('x;DROP FINDEX VICTIM;')",
     "ID\n--\n(0 of 0 rows)\n", "SELECT ID FROM PACKAGES WHERE [VICTIM = vim]", "5: COMPLETED"},
    {"LineCommentMarkInTheCondition",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = red--fox] OR NAME IN "
     "('y;CREATE FINDEX INJECTED ON PACKAGES NAME KEY ID;')",
     "ID\n--\n(0 of 0 rows)\n", "SELECT ID FROM PACKAGES WHERE [INJECTED = vim]",
     "5: ERROR Findex INJECTED does not exist"},
    {"LineCommentMarkInAnIdentifier",
     "SELECT ID AS \"a--b\" FROM PACKAGES WHERE [PACKAGES = editor] ORDER BY 1",
     "a--b\n----\n1\n2\n3\n15\n18\n(5 of 5 rows)\n", "", ""},
    {"BlockCommentMarkInAnIdentifier",
     "SELECT ID AS \"a/*b\" FROM PACKAGES WHERE [PACKAGES = editor] ORDER BY 1",
     "a/*b\n----\n1\n2\n3\n15\n18\n(5 of 5 rows)\n", "", ""},
};

class ExecuteSearchTextTest : public ExecuteSearchTest,
                              public testing::WithParamInterface<SearchTextCase> {};

TEST_P(ExecuteSearchTextTest, ReadsTheSearchAsTheSearchServerDoes) {
  const SearchTextCase& c = GetParam();
  const std::string script = WriteScript(std::string("CONNECT NVXDEMO\n"
                                                     "CREATE FINDEX PACKAGES ON PACKAGES NAME "
                                                     "DESCRIPTION KEY ID PHRASES; CREATE FINDEX "
                                                     "VICTIM ON PACKAGES NAME KEY ID\n") +
                                         c.search + "\n" + c.check + "\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  const std::string log = demo_.Read(script + ".log");
  // The search is one statement, and it completes.
  EXPECT_NE(log.find(std::string("4: ") + c.search + "\r\n4: COMPLETED\r\n" +
                     (*c.check != '\0' ? "5: " + std::string(c.check) : "")),
            std::string::npos)
      << log;
  EXPECT_NE(run.out.find(std::string(c.search) + "\n" + c.rows), std::string::npos) << run.out;
  EXPECT_NE(log.find(c.check_log), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(demo_.Layout().data + "PUBLIC/Indexes/INJECTED.sdx"));
  EXPECT_TRUE(std::filesystem::exists(demo_.Layout().data + "PUBLIC/Indexes/VICTIM.sdx"));
}

INSTANTIATE_TEST_SUITE_P(Searches, ExecuteSearchTextTest, testing::ValuesIn(kSearchTexts),
                         [](const auto& info) { return std::string(info.param.name); });


// SQL that SQLite reads as more than one statement, where the search
// text's reader may take a quote inside a SQLite name (in backticks or
// square brackets) for a literal that runs on: the driver runs the first
// statement alone and drops the rest without a word. Either the line is
// refused (the list fails, VICTIM kept) or, where the reader knows the
// names, the DROP runs as a statement of its own; never rows, COMPLETED
// and exit status 0 with the DROP dropped.
struct OneStatementCase {
  const char* name;
  const char* line;
};

const OneStatementCase kOneStatements[] = {
    {"BacktickName",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND ID IN (SELECT ID FROM PACKAGES "
     "`x'`); DROP FINDEX VICTIM"},
    {"BracketName",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND ID IN (SELECT ID FROM PACKAGES "
     "[y']); DROP FINDEX VICTIM"},
    {"BacktickNamesBalancingTheirQuotes",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND ID IN (SELECT ID FROM PACKAGES "
     "`x'`); DROP FINDEX VICTIM; SELECT ID FROM PACKAGES `z'`"},
    {"BracketNamesBalancingTheirQuotes",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND ID IN (SELECT ID FROM PACKAGES "
     "[y']); DROP FINDEX VICTIM; SELECT ID FROM PACKAGES [z']"},
};

class ExecuteOneStatementTest : public ExecuteSearchTest,
                                public testing::WithParamInterface<OneStatementCase> {};

TEST_P(ExecuteOneStatementTest, WhatTheDatabaseWouldDropIsRefused) {
  const OneStatementCase& c = GetParam();
  const std::string script = WriteScript(std::string("CONNECT NVXDEMO\n"
                                                     "CREATE FINDEX PACKAGES ON PACKAGES NAME "
                                                     "DESCRIPTION KEY ID; CREATE FINDEX "
                                                     "VICTIM ON PACKAGES NAME KEY ID\n") +
                                         c.line + "\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  const std::string log = demo_.Read(script + ".log");
  if (std::filesystem::exists(demo_.Layout().data + "PUBLIC/Indexes/VICTIM.sdx")) {
    EXPECT_NE(run.status, 0) << run.out << log;
    EXPECT_NE(log.find("4: ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("4: COMPLETED"), std::string::npos) << log;
  } else {
    const size_t drop = log.find(": DROP FINDEX VICTIM\r\n");
    ASSERT_NE(drop, std::string::npos) << log;
    const size_t line_end = log.find("\r\n", drop + 22);
    EXPECT_EQ(log.substr(drop + 22, line_end - drop - 22).find(": COMPLETED"), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ExecuteOneStatementTest, testing::ValuesIn(kOneStatements),
                         [](const auto& info) { return std::string(info.param.name); });


// A line on which a search leaves its condition, a quoted text of it or a
// literal open is refused whole: none of its statements runs, the list
// fails, and the next line runs. Nothing before SELECT and no quoting form
// of the databases served lets a literal's text run as a statement. A "#"
// that no "#" closes is a character of its word, so the statement after the
// search runs. The open region took the rest of its line and the list
// reported success; a literal after a comment or in E'...' or a dollar
// quote ran its DROP.
struct LineCase {
  const char* name;
  const char* line;
  // What the log records for the line's statements (from statement 4).
  const char* log;
  bool victim_kept;
};

const LineCase kLines[] = {
    {"LoneHashEndsNothing",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = c#] ORDER BY ID; DROP FINDEX VICTIM",
     "4: SELECT ID FROM PACKAGES WHERE [PACKAGES = c#] ORDER BY ID\r\n4: COMPLETED\r\n"
     "5: DROP FINDEX VICTIM\r\n5: COMPLETED\r\n",
     false},
    {"UnclosedCondition",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor ORDER BY ID; DROP FINDEX VICTIM",
     "4: SELECT ID FROM PACKAGES WHERE [PACKAGES = editor ORDER BY ID; DROP FINDEX VICTIM\r\n"
     "4: ERROR The search's condition opened by \"[\" at column 31 is not closed by \"]\" on its "
     "line; nothing of this line was run\r\n",
     true},
    {"UnclosedQuoteOfTheCondition",
     "SET GROUP PUBLIC; SELECT ID FROM PACKAGES WHERE [PACKAGES = 'editor] ; DROP FINDEX VICTIM",
     "4: SET GROUP PUBLIC\r\n4: ERROR The search's quoted text of the condition opened by \"'\" "
     "at column 61 is not closed by \"'\" on its line; nothing of this line was run\r\n"
     "5: SELECT ID FROM PACKAGES WHERE [PACKAGES = 'editor] ; DROP FINDEX VICTIM\r\n5: ERROR ",
     true},
    {"CommentBeforeSelect",
     "/*x*/ SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> ';DROP FINDEX VICTIM;'",
     "4: /*x*/ SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> "
     "';DROP FINDEX VICTIM;'\r\n4: COMPLETED\r\n5: ",
     true},
    {"ParenthesisBeforeSelect",
     "(SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> ';DROP FINDEX VICTIM;')",
     "4: (SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> "
     "';DROP FINDEX VICTIM;')\r\n4: ERROR ",
     true},
    {"WithBeforeSelect",
     "WITH q AS (SELECT 1) SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> "
     "';DROP FINDEX VICTIM;'",
     "';DROP FINDEX VICTIM;'\r\n4: COMPLETED\r\n5: ", true},
    {"EscapeLiteral",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> E'x\\';DROP FINDEX VICTIM;--'",
     "<> E'x\\';DROP FINDEX VICTIM;--'\r\n4: ERROR ", true},
    {"SqliteNameHoldingAQuote",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND ID IN (SELECT ID FROM PACKAGES "
     "`x'`); DROP FINDEX VICTIM",
     "`x'`)\r\n4: ERROR The search's \";\" at column 91 ends it, but "
     "PostgreSQL reads it inside the SQL literal opened by \"'\" at column 88: the databases "
     "served read the line differently; nothing of this line was run\r\n",
     true},
    {"EscapeLiteralBeforeALiteral",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> E'x\\' AND NAME <> "
     "';DROP FINDEX VICTIM;'",
     "4: ERROR The search's \";\" at column ", true},
    {"DollarQuote",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> $$x;DROP FINDEX VICTIM;$$",
     "<> $$x;DROP FINDEX VICTIM;$$\r\n4: ", true},
    {"TaggedDollarQuote",
     "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor] AND NAME <> $q$x;DROP FINDEX VICTIM;$q$",
     "<> $q$x;DROP FINDEX VICTIM;$q$\r\n4: ", true},
};

class ExecuteLineTest : public ExecuteSearchTest, public testing::WithParamInterface<LineCase> {};

TEST_P(ExecuteLineTest, RunsWholeOrNothing) {
  const LineCase& c = GetParam();
  constexpr char kCheck[] = "SELECT ID FROM PACKAGES WHERE [PACKAGES = zorblax]";
  const std::string script = WriteScript(std::string("CONNECT NVXDEMO\n"
                                                     "CREATE FINDEX PACKAGES ON PACKAGES NAME "
                                                     "DESCRIPTION KEY ID; CREATE FINDEX "
                                                     "VICTIM ON PACKAGES NAME KEY ID\n") +
                                         c.line + "\n" + kCheck + "\n");
  const CRunResult run = nvx_test::RunExecuteScript(script);
  const std::string log = demo_.Read(script + ".log");
  EXPECT_NE(log.find(c.log), std::string::npos) << log;
  // The next line runs whatever its line did.
  const size_t check = log.rfind(std::string(": ") + kCheck + "\r\n");
  ASSERT_NE(check, std::string::npos) << log;
  EXPECT_NE(log.find(": COMPLETED", check + sizeof(kCheck)), std::string::npos) << log;
  EXPECT_EQ(run.status, log.find(": ERROR") == std::string::npos ? 0 : 1) << log;
  EXPECT_EQ(std::filesystem::exists(demo_.Layout().data + "PUBLIC/Indexes/VICTIM.sdx"),
            c.victim_kept)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Lines, ExecuteLineTest, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// A word that holds a "#" is found in the condition as the same word in
// quotes is; a name in backticks holding a '"' and a score mark with a
// blank before it are read as written.
TEST_F(ExecuteSearchTest, SearchesReadAsWritten) {
  COdbcSession(DemoConnectionString())
      .Run("INSERT INTO PACKAGES VALUES (25, 'sharp', 'devel', 'tools for c# and f#')");
  const std::pair<const char*, const char*> kSame[] = {
      {"SELECT ID FROM PACKAGES WHERE [PACKAGES = c#] ORDER BY ID",
       "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'c#'] ORDER BY ID"},
      {"SELECT ID FROM PACKAGES WHERE [PACKAGES = editor OR PACKAGES = c#] ORDER BY ID DESC",
       "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor OR PACKAGES = 'c#'] ORDER BY ID DESC"},
      {"SELECT ID AS `a\"b` FROM PACKAGES WHERE [PACKAGES = editor] ORDER BY 1",
       "SELECT ID AS `a\"b` FROM PACKAGES WHERE [PACKAGES = 'editor'] ORDER BY ID"},
      {"SELECT ID, [SCORE] FROM PACKAGES WHERE [PACKAGES = editor] ORDER BY ID",
       "SELECT ID,[SCORE] FROM PACKAGES WHERE [PACKAGES = editor] ORDER BY ID"},
  };
  std::string script = "CONNECT NVXDEMO\nCREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID SCORE\n";
  for (const auto& [written, same] : kSame) script += std::string(written) + "\n" + same + "\n";
  const CRunResult run = nvx_test::RunExecuteScript(WriteScript(script));
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& [written, same] : kSame) {
    const size_t at = run.out.find(std::string(written) + "\n");
    const size_t same_at = run.out.find(std::string(same) + "\n");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_NE(same_at, std::string::npos) << run.out;
    const std::string rows = run.out.substr(at + std::strlen(written) + 1,
                                            run.out.find("\n\n", at) - at - std::strlen(written));
    const std::string same_rows = run.out.substr(
        same_at + std::strlen(same) + 1, run.out.find("\n\n", same_at) - same_at - std::strlen(same));
    EXPECT_EQ(rows, same_rows) << written;
    EXPECT_NE(rows.find("rows)"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("(0 of 0 rows)"), std::string::npos) << written << "\n" << rows;
  }
  EXPECT_NE(run.out.find("a\"b\n---\n1\n2\n3\n15\n18\n(5 of 5 rows)\n"), std::string::npos)
      << run.out;
}

}  // namespace
