// Trace lines: files per library word, line layout, masking of passwords,
// and writers of several threads and processes at once.
#include "core/Trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh InstallFolder, so no trace file exists at the start and the "home"
// setting points into that folder; the helpers below only read what WriteTrace left there.
class TraceTest : public testing::Test {
 protected:
  std::string TraceFile(const std::string& word) const {
    return install_.TraceFile(word);
  }
  std::string Read(const std::string& word) const {
    return nvx_test::InstallFolder::ReadFile(TraceFile(word));
  }
  // Splits on CR LF and expects every line to end with one: "a\r\nb\r\n" gives {"a", "b"}, while
  // "a\r\nb" gives {"a"} and fails the check below; empty text gives no lines and passes.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos;
         end = text.find("\r\n", from)) {
      lines.push_back(text.substr(from, end - from));
      from = end + 2;
    }
    EXPECT_EQ(from, text.size()) << "text after the last CR LF";
    return lines;
  }

  nvx_test::InstallFolder install_;
};

// Anchored to the line start, with one or two digits per field after the year and an optional
// minus sign on the year, so unpadded stamps match; tests strip it with regex_replace and compare
// the rest exactly.
const std::regex kStamp(R"(^-?\d+-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2} )");

// The first argument is the switch; with 0 not even the file is created.
TEST_F(TraceTest, SwitchZeroWritesNothing) {
  WriteTrace(0, "SALIB.Class.Method", "text");
  EXPECT_FALSE(fs::exists(TraceFile("SALIB")));
}

// The part before the first dot is a comma list of words, and each word gets its own file holding
// the same line; after the stamp comes the rest of the location, " - ", then the formatted
// message.
TEST_F(TraceTest, LineGoesIntoTheFileOfEveryWord) {
  WriteTrace(1, "SALIB,DRLIB.(ZIRORUDE)CGlobalDefs.set_connection", "Connection set: DSN; %s",
             "shop");
  for (const char* word : {"SALIB", "DRLIB"}) {
    const std::vector<std::string> lines = Lines(Read(word));
    ASSERT_EQ(lines.size(), 1u) << word;
    EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
    EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""),
              "(ZIRORUDE)CGlobalDefs.set_connection - Connection set: DSN; shop");
  }
}

// One call of WriteTrace with a single int argument, and the text expected after the stamp.
struct LayoutCase {
  const char* name;
  const char* location;
  const char* format;
  int32_t number;
  const char* line;  // after the timestamp and blank
};

// The word field is never written, a fourth dot field is dropped, a second field without a dot is
// written alone, and an empty format still leaves the " - " separator.
const LayoutCase kLayoutCases[] = {
    {"TwoFieldsWriteTheClassOnly", "SALIB.Sasort->SortNext", "Sorting. Turns Left: %i", 3,
     "Sasort->SortNext - Sorting. Turns Left: 3"},
    {"EmptyFormat", "SALIB.SaStartPoint.SaStartPoint", "", 0, "SaStartPoint.SaStartPoint - "},
    {"FourthFieldIgnored", "SALIB.A.B.C", "x", 0, "A.B - x"},
    {"CatchAllLine", "SALIB.VadudDatabaseUnknownException",
     "*** UNKNOWN EXCEPTION *** (Method:OpenTable)", 0,
     "VadudDatabaseUnknownException - *** UNKNOWN EXCEPTION *** (Method:OpenTable)"},
};

// Mixing in the fixture gives each case its own install folder, so each reads a file holding one
// line.
class TraceLayoutTest : public TraceTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(TraceLayoutTest, WritesTheLine) {
  WriteTrace(1, GetParam().location, GetParam().format, GetParam().number);
  const std::vector<std::string> lines = Lines(Read("SALIB"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TraceLayoutTest, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both spellings land in the upper-case file, and no file is made under the mixed-case spelling.
TEST_F(TraceTest, WordsOfAnyCaseShareOneFile) {
  WriteTrace(1, "ZIRORUDE.C.M", "one");
  WriteTrace(1, "ZirorUde.C.M", "two");
  EXPECT_EQ(Lines(Read("ZIRORUDE")).size(), 2u);
  EXPECT_FALSE(fs::exists(TraceFile("ZirorUde")));
}

// A trace line holds the message as its writer made it, but for the
// passwords of the statements and pairs it shows, whatever the writer put
// around them: each text it traced is read on its own as a statement list
// (a statement quoted after the writer's words starts that text), and then
// the whole line; no other word changes.
TEST_F(TraceTest, MessagesReachTheFileWithNoPassword) {
  // Each case writes one line, so line index matches case index below.
  const struct {
    const char* format;
    const char* text;
    const char* written;
  } cases[] = {
      {"%S",
       "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
       "files are sent again by the next statement",
       "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
       "files are sent again by the next statement"},
      {"%S", "the password is wrong; pwd=files", "the password is wrong; pwd=***"},
      {"Executing Statement: %S, Words: 3", "FOO PWD=s3cret BAR",
       "Executing Statement: FOO PWD=***"},
      {"Executing search query: %S", "CONNECT MSRC u sesame11",
       "Executing search query: CONNECT MSRC u ***"},
      {"Executing search query: %s", "connect MSRC u \"open sesame\"",
       "Executing search query: connect MSRC u ***"},
      {"Executing Statement: %S", "SET\tCONNECTIONSTRING\tDSN=MSRC;UID=u;PWD={open;sesame}",
       "Executing Statement: SET\tCONNECTIONSTRING\tDSN=MSRC;UID=u;PWD=***"},
      {"%S in %i", "Translating CONNECT MSRC u sesame11", "Translating CONNECT MSRC u sesame11 in 0"},
  };
  // Formats with %s get a narrow std::string; the others take wide text, and the trailing 0 fills
  // the %i of the last format while the other formats leave it unused.
  for (const auto& c : cases) {
    if (std::string_view(c.format).find("%s") != std::string_view::npos) {
      WriteTrace(1, "SALIB.CSaCmd.ExecuteW", c.format, std::string(c.text));
    } else {
      WriteTrace(1, "SALIB.CSaCmd.ExecuteW", c.format, AnsiToWide(c.text), 0);
    }
  }
  // The third case shows the masked value running to the end of the line, taking the writer's own
  // ", Words: 3" with it; in the last case the statement does not start the text, so sesame11
  // stays.
  const std::vector<std::string> lines = Lines(Read("SALIB"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(std::regex_replace(lines[index], kStamp, ""),
              std::string("CSaCmd.ExecuteW - ") + cases[index].written);
  }
}

// Only the message is capped: 3000 units come out as 1023, and the "C - " prefix is not counted.
TEST_F(TraceTest, LongMessageIsCut) {
  WriteTrace(1, "SALIB.C", "%s", std::string(3000, 'x'));
  const std::vector<std::string> lines = Lines(Read("SALIB"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""), "C - " + std::string(1023, 'x'));
}

// The file name says which program wrote it.
TEST_F(TraceTest, FileNameNamesTheProgram) {
  WriteTrace(1, "SALIB.C", "x");
  // program_invocation_short_name is the glibc name of the running program, which fills the part
  // between the word and ".log".
  EXPECT_TRUE(fs::exists(install_.Home() + "log/trace_SALIB." +
                         std::string(program_invocation_short_name) + ".log"));
}

// A file that a line would take beyond the cap rolls over to "<file>.1",
// which the next roll-over replaces; 0 turns the cap off.
TEST_F(TraceTest, FileRollsOverAtTheCap) {
  // A line here is about 1030 bytes (payload, number, stamp, prefix, CR LF), so the 1 MiB cap set
  // by "1" is crossed twice in 2500 lines and the first rolled file is replaced by the second.
  RegistryWrite(kTraceMaxSetting, "1");
  const std::string payload(1000, 'p');
  constexpr int kLines = 2500;  // 2.5 MB: two roll-overs
  for (int line = 0; line < kLines; ++line) WriteTrace(1, "SALIB.C", "%i %s", line, payload);
  const std::string current = Read("SALIB");
  const std::string rolled = nvx_test::InstallFolder::ReadFile(TraceFile("SALIB") + ".1");
  EXPECT_LE(current.size(), 1u << 20);
  EXPECT_LE(rolled.size(), 1u << 20);
  // A roll-over comes only when the next line would cross the cap, and each line is under 1100
  // bytes, so the rolled file falls short of the cap by less than that.
  EXPECT_GT(rolled.size(), (1u << 20) - 1100);
  EXPECT_FALSE(fs::exists(TraceFile("SALIB") + ".2"));
  // The newest lines are kept, in order, none split across the files.
  const std::vector<std::string> lines = Lines(rolled + current);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::regex_replace(lines.back(), kStamp, ""),
            "C - " + std::to_string(kLines - 1) + " " + payload);
  for (size_t index = 1; index < lines.size(); ++index) {
    const auto number = [&](size_t at) {
      // substr(4) skips "C - ", and stoi stops at the blank before the payload.
      return std::stoi(std::regex_replace(lines[at], kStamp, "").substr(4));
    };
    ASSERT_EQ(number(index), number(index - 1) + 1) << "a line lost at the roll-over";
  }

  // The file already holds lines from above; 1100 more lines of about 1025 bytes pass 1 MiB with
  // the cap off.
  RegistryWrite(kTraceMaxSetting, "0");
  for (int line = 0; line < 1100; ++line) WriteTrace(1, "SALIB.C", "%s", payload);
  EXPECT_GT(fs::file_size(TraceFile("SALIB")), 1u << 20);
}

// Every file under root, relative to it, sorted.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(TraceTest, MissingFolderLosesTheLineQuietly) {
  // Run from a folder of the installation, so that a line written to a
  // relative path would show.
  const fs::path caller = fs::current_path();
  // The folder is made before the snapshot, so it is in both listings and only files written by
  // the trace calls would differ.
  fs::create_directory(install_.Root() + "/cwd");
  fs::current_path(install_.Root() + "/cwd");
  fs::remove_all(install_.Home() + "log");
  const std::vector<std::string> before = FilesUnder(install_.Root());
  EXPECT_NO_THROW(WriteTrace(1, "SALIB.C.M", "lost"));
  // The second call has no "home" setting at all, the case where a relative path would land in the
  // current folder.
  RegistryDelete("home");
  EXPECT_NO_THROW(WriteTrace(1, "SALIB.C.M", "lost"));
  // The old folder is restored before the fixture removes the install folder that contains the
  // current one.
  fs::current_path(caller);
  EXPECT_EQ(FilesUnder(install_.Root()), before);
}

TEST_F(TraceTest, ConcurrentWritersLoseNoLine) {
  constexpr int kLinesPerWriter = 200;
  constexpr int kThreads = 4;
  const std::string payload(300, 'p');
  // The fork comes before any thread is started, since a child of a threaded process holds only
  // the forking thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int line = 0; line < kLinesPerWriter; ++line) {
      WriteTrace(1, "SALIB,ZOZED.Writer.Child", "%i %s", line, payload);
    }
    ::_exit(0);
  }
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kThreads; ++writer) {
    writers.emplace_back([&] {
      for (int line = 0; line < kLinesPerWriter; ++line) {
        WriteTrace(1, "SALIB,ZOZED.Writer.Thread", "%i %s", line, payload);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  int status = -1;
  // Waiting for the child ensures all of its lines are in the files before they are read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // Matching the whole line, with exactly 300 payload units, fails on any line whose bytes got
  // interleaved with another writer's.
  const std::regex whole(R"(^-?\d+-\d+-\d+ \d+:\d+:\d+ Writer\.(Child|Thread) - \d+ p{300}$)");
  for (const char* word : {"SALIB", "ZOZED"}) {
    const std::vector<std::string> lines = Lines(Read(word));
    // One child and four threads of 200 lines each give 1000 lines per file.
    EXPECT_EQ(lines.size(), static_cast<size_t>((kThreads + 1) * kLinesPerWriter)) << word;
    for (const std::string& line : lines) {
      ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
  }
}

// No fixture: the flags need no install folder; flags 1 to 3 are set by one call, and 4 reads as
// 0.
TEST(GlobalTraceFlagTest, FlagsAreSetTogether) {
  SetGlobalTraceFlags(1, 0, 1);
  EXPECT_EQ(GlobalTraceFlag(1), 1);
  EXPECT_EQ(GlobalTraceFlag(2), 0);
  EXPECT_EQ(GlobalTraceFlag(3), 1);
  EXPECT_EQ(GlobalTraceFlag(4), 0);
  // All three go back to 0, so later tests start with the flags cleared.
  SetGlobalTraceFlags(0, 0, 0);
  EXPECT_EQ(GlobalTraceFlag(3), 0);
}

}  // namespace
