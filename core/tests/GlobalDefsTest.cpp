/*
 * Tests of CGlobalDefs, the settings record. The fixture gives each test a temporary home folder
 * with a log subfolder and names it from a settings file whose path it puts in NORVEX_REGISTRY.
 * Every CGlobalDefs built afterwards therefore takes its trace level from log/traceStat.log in
 * that home. The tests cover that reading, the initial values, the setters for data path and
 * group, the two ways of setting a connection and the display name taken from them. They also
 * cover tracing without passwords, deep copies with CopyFrom, job state shared across threads, and
 * the brace quoting of connection values.
 */
#include "core/GlobalDefs.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/Trace.h"
#include "platform/CodePage.h"

namespace {

namespace fs = std::filesystem;

// A fresh home folder named by the settings file of the test's own temp
// folder; removed with the fixture.
class GlobalDefsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern's own buffer is passed. A null result
    // fails the test at once.
    std::string pattern = (fs::temp_directory_path() / "nvx-globaldefs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "home" / "log");
    WriteSettings("home=" + (folder_ / "home").string() + "/\n");
    // The last argument, 1, lets each test's path replace the one left by an earlier test.
    setenv("NORVEX_REGISTRY", (folder_ / "registry.conf").c_str(), 1);
  }

  void TearDown() override {
    unsetenv("NORVEX_REGISTRY");
    // The trace flags are process-wide, so they go back to 0 and a level read in one test does not
    // reach the next.
    SetGlobalTraceFlags(0, 0, 0);
    fs::remove_all(folder_);
  }

  void WriteSettings(const std::string& text) {
    // The ofstream truncates, so each call replaces the whole settings file.
    std::ofstream(folder_ / "registry.conf") << text;
  }

  void WriteTraceLevel(const std::string& text) {
    std::ofstream(folder_ / "home" / "log" / "traceStat.log") << text;
  }

  fs::path folder_;
};

struct TraceCase {
  const char* name;
  const char* first_line;  // nullptr: no file
  int32_t flag1, flag2, flag3;
};

// The flags follow the level. Level 2 sets flags 1 and 2, level 3 sets all three, and "12" gives
// what level 1 gives. A first line without the words, an empty file and a missing file all give
// zeros.
const TraceCase kTraceCases[] = {
    {"LevelOne", "TRACE LEVEL 1\n", 1, 0, 0},
    {"LevelTwoLowerCase", "trace level 2\r\n", 1, 1, 0},
    {"LevelThree", "TRACE LEVEL 3", 1, 1, 1},
    {"TwelveReadsAsOne", "TRACE LEVEL 12\n", 1, 0, 0},
    {"LevelZero", "TRACE LEVEL 0\n", 0, 0, 0},
    {"OnlyFirstLineCounts", "nothing here\nTRACE LEVEL 3\n", 0, 0, 0},
    {"EmptyFile", "", 0, 0, 0},
    {"NoFile", nullptr, 0, 0, 0},
};

class TraceLevelTest : public GlobalDefsTest, public testing::WithParamInterface<TraceCase> {};

TEST_P(TraceLevelTest, FirstLineSetsRecordAndProcessFlags) {
  const TraceCase& c = GetParam();
  if (c.first_line != nullptr) WriteTraceLevel(c.first_line);
  // The global flags are set to 1 first, so the expectations show that the constructor overwrites
  // them, down to 0 when there is no file.
  SetGlobalTraceFlags(1, 1, 1);
  CGlobalDefs settings;
  EXPECT_EQ(settings.TraceFlag1, c.flag1);
  EXPECT_EQ(settings.TraceFlag2, c.flag2);
  EXPECT_EQ(settings.TraceFlag3, c.flag3);
  EXPECT_EQ(GlobalTraceFlag(1), c.flag1);
  EXPECT_EQ(GlobalTraceFlag(2), c.flag2);
  EXPECT_EQ(GlobalTraceFlag(3), c.flag3);
}

INSTANTIATE_TEST_SUITE_P(Lines, TraceLevelTest, testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The installation's layout makes "Log"; the file is found whatever the
// case of the folder and of its own name.
TEST_F(GlobalDefsTest, TraceLevelFileIsFoundInAnyCase) {
  // The folder becomes "Log" and the file "TRACESTAT.LOG". Level 2 is still read, so flag 2 is set
  // and flag 3 is not.
  fs::rename(folder_ / "home" / "log", folder_ / "home" / "Log");
  std::ofstream(folder_ / "home" / "Log" / "TRACESTAT.LOG") << "TRACE LEVEL 2\n";
  CGlobalDefs settings;
  EXPECT_EQ(settings.TraceFlag2, 1);
  EXPECT_EQ(settings.TraceFlag3, 0);
}

TEST_F(GlobalDefsTest, HomeWithoutTrailingSlashStillFindsTheFile) {
  WriteSettings("home=" + (folder_ / "home").string() + "\n");
  WriteTraceLevel("TRACE LEVEL 2\n");
  CGlobalDefs settings;
  EXPECT_EQ(settings.TraceFlag2, 1);
}

TEST_F(GlobalDefsTest, ChangedLevelIsReadAgain) {
  WriteTraceLevel("TRACE LEVEL 3\n");
  CGlobalDefs settings;
  WriteTraceLevel("TRACE LEVEL 0\n");
  // ReadTraceLevel reads the changed file again and lowers both the record's flag and the
  // process-wide one from 3 to 0.
  settings.ReadTraceLevel();
  EXPECT_EQ(settings.TraceFlag1, 0);
  EXPECT_EQ(GlobalTraceFlag(1), 0);
}

TEST_F(GlobalDefsTest, NewRecordHasInitialValues) {
  CGlobalDefs settings;
  EXPECT_STREQ(settings.Group.Text(), "PUBLIC");
  EXPECT_STREQ(settings.VersionText.Text(), "5.07");
  EXPECT_EQ(settings.FormatWritten, 507);
  EXPECT_EQ(settings.OldestFormatReadable, 505);
  EXPECT_EQ(settings.GetProgress(), 0);
  EXPECT_EQ(settings.GetErrorNumber(), 0);
  EXPECT_EQ(settings.UseConnectionString, 0);
  EXPECT_EQ(settings.GroupValid, 1);
  EXPECT_EQ(settings.TextFunctionsPresent, 0);
  EXPECT_EQ(settings.TextFunctions.GetCount(), 0);
  EXPECT_STREQ(settings.DataPath.Text(), "");
  // The message starts as "x", so an empty result shows that GetErrorMsg overwrote it.
  CWStr message(u"x");
  settings.GetErrorMsg(message);
  EXPECT_EQ(std::u16string(message.Text()), u"");
}

TEST_F(GlobalDefsTest, SetDataPathAppendsOneSlash) {
  CGlobalDefs settings;
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"/srv/data", "/srv/data/"}, {"/srv/data/", "/srv/data/"}, {"", ""}};
  for (const auto& c : cases) {
    settings.SetDataPath(c.given);
    EXPECT_STREQ(settings.DataPath.Text(), c.stored) << c.given;
  }
  settings.SetGroup("");
  EXPECT_STREQ(settings.Group.Text(), "");
  settings.SetGroup("sales");
  EXPECT_STREQ(settings.Group.Text(), "sales");
}

struct ConnectionCase {
  const char* name;
  const char* dsn;
  const char* user;
  const char* password;
  const char* expected;
};

// Empty user and password are left out. A value holding ';' is wrapped in braces, and a '}' in a
// value is doubled inside braces, so "my}dsn" becomes {my}}dsn}.
const ConnectionCase kConnectionCases[] = {
    // An empty user or password is the data source's own: no pair.
    {"EmptyPassword", "shop", "sa", "", "DSN=shop;UID=sa;"},
    {"DataSourceAlone", "shop", "", "", "DSN=shop;"},
    {"WordEmptyKept", "shop", "empty", "empty", "DSN=shop;UID=empty;PWD=empty;"},
    {"SemicolonBraced", "shop", "sa", "se;cret", "DSN=shop;UID=sa;PWD={se;cret};"},
    {"ClosingBraceDoubled", "my}dsn", "sa", "a{b}", "DSN={my}}dsn};UID=sa;PWD={a{b}}};"},
};

class ConnectionStringTest : public GlobalDefsTest,
                             public testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionStringTest, DsnModeBuildsAndStoresTheText) {
  const ConnectionCase& c = GetParam();
  CGlobalDefs settings;
  settings.set_connection(c.dsn, c.user, c.password);
  EXPECT_STREQ(settings.GetConnectionString(), c.expected);
  EXPECT_STREQ(settings.ConnectionString.Text(), c.expected);
  EXPECT_STREQ(settings.GetDisplayName(), c.dsn);
}

INSTANTIATE_TEST_SUITE_P(Values, ConnectionStringTest, testing::ValuesIn(kConnectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GlobalDefsTest, LastConnectionCallDecidesTheMode) {
  CGlobalDefs settings;
  // SetDBConnectionString switches to connection-string mode (UseConnectionString 1). The later
  // set_connection switches back to DSN mode, and GetConnectionString then builds the DSN text.
  settings.SetDBConnectionString("Driver=X;Database=y", "Shown");
  EXPECT_EQ(settings.UseConnectionString, 1);
  EXPECT_STREQ(settings.GetConnectionString(), "Driver=X;Database=y");
  EXPECT_STREQ(settings.GetDisplayName(), "Shown");

  settings.set_connection("shop", "sa", "pw");
  EXPECT_EQ(settings.UseConnectionString, 0);
  EXPECT_STREQ(settings.ConnectionString.Text(), "Driver=X;Database=y");
  EXPECT_STREQ(settings.GetConnectionString(), "DSN=shop;UID=sa;PWD=pw;");
}

struct DisplayCase {
  const char* name;
  const char* connection_string;
  const char* display_name;
};

// The name comes from the pairs of the one reading of connection strings:
// a key inside another key or inside a braced value names nothing, and a
// string that the reading refuses gives no name from its text.
const DisplayCase kDisplayCases[] = {
    {"DsnWins", "Database=Sales;db=x;DSN=shop", "SHOP"},
    {"DbWhenNoDsn", "dbq=c:\\x.mdb;db=Sales", "SALES"},
    {"AccessHasNeither", "Driver={Microsoft Access Driver (*.mdb)};Dbq=/data/x.mdb",
     "No Display Name"},
    {"BracedPasswordNamesNothing", "PWD={xDSN=TOPSECRET}", "No Display Name"},
    {"KeyEndingInDsnNamesNothing", "XDSN=other;DSN=shop", "SHOP"},
    {"BracedDataSource", "DSN= {shop} ;UID=a", "SHOP"},
    {"RefusedDataSourceAndDriver", "Driver={SQL Server};Server=x;Database=Sales;DSN=shop",
     "No Display Name"},
    {"RefusedEmptyDataSource", "DSN=;;shop;UID=a", "No Display Name"},
    {"RefusedControlCharacter", "DSN=shop\n;UID=a", "No Display Name"},
};

// The traced names are upper-cased. DSN is taken before db, while Database and dbq name nothing. A
// string with no DSN or db, or one that the reading refuses, gives "No Display Name".
class DisplayNameTest : public GlobalDefsTest, public testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayNameTest, TakenFromTheConnectionString) {
  const DisplayCase& c = GetParam();
  CGlobalDefs settings;
  // The display name given is empty, so the name comes only from the connection string.
  settings.SetDBConnectionString(c.connection_string, "");
  EXPECT_STREQ(settings.GetDisplayName(), c.display_name);
  EXPECT_STREQ(settings.DisplayName.Text(), c.display_name);
}

INSTANTIATE_TEST_SUITE_P(Values, DisplayNameTest, testing::ValuesIn(kDisplayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GlobalDefsTest, SetConnectionTracesTheSourceButNoPassword) {
  WriteTraceLevel("TRACE LEVEL 1\n");
  CGlobalDefs settings;
  settings.set_connection("shopdsn", "sa_user", "Sup3rSecret");

  std::string traced;
  // Every file in the log folder except traceStat.log is read, which gathers what the connection
  // setting traced. The checks need the data source name in it and neither the user nor the
  // password.
  for (const auto& entry : fs::directory_iterator(folder_ / "home" / "log")) {
    if (entry.path().filename() == "traceStat.log") continue;
    std::ifstream file(entry.path());
    traced.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(traced.find("Connection set: DSN; shopdsn"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("Sup3rSecret"), std::string::npos);
  EXPECT_EQ(traced.find("sa_user"), std::string::npos);
}

TEST_F(GlobalDefsTest, CopyFromIsDeepWithJobStateAndFunctions) {
  // The source is built at level 2 and the copy at level 0. TraceFlag2 of 1 in the copy therefore
  // comes from CopyFrom.
  WriteTraceLevel("TRACE LEVEL 2\n");
  CGlobalDefs source;
  source.set_connection("shop", "sa", "pw");
  source.SetDataPath("/srv/data");
  source.SetGroup("SALES");
  source.GroupValid = 0;
  source.SetProgress(40);
  source.SetErrorNumber(1);
  source.SetErrorMsg(u"failed");
  CTextFunction function;
  function.scope = "ORDERS";
  function.function_type = 3;
  source.TextFunctions.Add(function);
  source.TextFunctionsPresent = 1;

  WriteTraceLevel("TRACE LEVEL 0\n");
  CGlobalDefs copy;
  copy.CopyFrom(source);
  // These changes to the source after the copy must not show in it: group, functions and message
  // were all duplicated.
  source.SetGroup("OTHER");
  source.TextFunctions.RemoveAll();
  source.SetErrorMsg(u"later");

  EXPECT_STREQ(copy.Group.Text(), "SALES");
  EXPECT_STREQ(copy.DataPath.Text(), "/srv/data/");
  EXPECT_STREQ(copy.GetConnectionString(), "DSN=shop;UID=sa;PWD=pw;");
  EXPECT_EQ(copy.GroupValid, 0);
  EXPECT_EQ(copy.TraceFlag2, 1);
  EXPECT_EQ(copy.GetProgress(), 40);
  EXPECT_EQ(copy.GetErrorNumber(), 1);
  CWStr message;
  copy.GetErrorMsg(message);
  EXPECT_EQ(std::u16string(message.Text()), u"failed");
  EXPECT_EQ(copy.TextFunctionsPresent, 1);
  CTextFunction found;
  EXPECT_EQ(copy.TextFunctions.Find("ORDERS", found), 1);
  EXPECT_EQ(found.function_type, 3);
}

// A reporter thread writes progress and messages while this thread polls:
// every message polled is one that was written whole, and progress never
// falls. Also run under ThreadSanitizer.
TEST_F(GlobalDefsTest, JobStateIsSharedBetweenReporterAndPoller) {
  CGlobalDefs settings;
  // Messages of different lengths, so that a read during a write would
  // show as a mixture.
  const std::u16string messages[] = {u"even", u"an odd number of percent done, read whole"};
  std::atomic<bool> reporting{true};
  std::thread worker([&] {
    for (int32_t percent = 0; percent <= 100; ++percent) {
      settings.SetErrorMsg(messages[percent % 2].c_str());
      settings.SetProgress(percent);
      std::this_thread::yield();
    }
    reporting = false;
  });
  CWStr message;
  int32_t last = 0;
  int polls = 0;
  // Polling goes on while the worker reports and for at least 200 polls. Progress is written in
  // rising order, so any value read must not fall below the last value read.
  while (reporting.load() || polls < 200) {
    const int32_t progress = settings.GetProgress();
    EXPECT_GE(progress, last);
    EXPECT_LE(progress, 100);
    last = progress;
    settings.GetErrorMsg(message);
    // A null Text() is treated as empty, which is also what a poll sees before the first message
    // is written.
    const std::u16string text = message.Text() != nullptr ? message.Text() : u"";
    EXPECT_TRUE(text.empty() || text == messages[0] || text == messages[1]) << WideToAnsi(text);
    ++polls;
  }
  worker.join();
  EXPECT_EQ(settings.GetProgress(), 100);

  settings.SetErrorNumber(1);
  // ResetProgress clears the error number as well as the progress. The message stays until
  // ClearErrorMsg.
  settings.ResetProgress();
  EXPECT_EQ(settings.GetProgress(), 0);
  EXPECT_EQ(settings.GetErrorNumber(), 0);
  settings.ClearErrorMsg();
  settings.GetErrorMsg(message);
  EXPECT_EQ(std::u16string(message.Text()), u"");
}

// Braces are added only for ';' or '}', and a '}' is doubled inside them. Spaces need no braces,
// and an empty value stays empty.
TEST(QuoteConnectionValueTest, BracesOnlyWhereNeeded) {
  EXPECT_EQ(QuoteConnectionValue("plain value"), "plain value");
  EXPECT_EQ(QuoteConnectionValue(""), "");
  EXPECT_EQ(QuoteConnectionValue("a;b"), "{a;b}");
  EXPECT_EQ(QuoteConnectionValue("}"), "{}}}");
}

}  // namespace
