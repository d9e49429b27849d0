// What nvxExecute -c shows of a password at trace level 3, end to end on a
// demo installation: the engines trace a statement's words one by one
// (each search word, its stem, the keys it is compared with, upper-cased),
// apart from the line that the shown-line sink reads. No piece of a
// password that any reading of a line takes (a CONNECT that a search's
// condition holds after a ";", in its quoted phrase or after a bracket
// left open; a CONNECT whose words a control character or a lone carriage
// return separates) may show on standard output, standard error, the
// list's log or any trace file, in either case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

class ExecuteTraceMaskTest : public testing::Test {
 protected:
  void SetUp() override {
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    nvx_test::LoadSamplePackages();
    std::filesystem::create_directories(demo_.Layout().home + "log");
    std::ofstream(demo_.Layout().home + "log/traceStat.log") << "TRACE LEVEL 3\r\n";
  }

  // Runs nvxExecute -c on text; the run's standard output and error, its
  // log and every file below the installation's home (the trace files),
  // upper-cased, one after the other. With messages_only, of the first
  // three only the lines of the engines' messages (": ERROR ").
  std::string RunAndReadAll(const std::string& text, int& status, bool messages_only = false) {
    const std::string path = demo_.Root() + "/list.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(path);
    status = run.status;
    std::string all = run.out + "\n" + run.err + "\n" + demo_.Read(path + ".log");
    if (messages_only) {
      std::istringstream lines(all);
      all.clear();
      for (std::string line; std::getline(lines, line);) {
        if (line.find(": ERROR ") != std::string::npos) all += line + "\n";
      }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(demo_.Layout().home)) {
      if (entry.is_regular_file()) all += "\n" + demo_.Read(entry.path().string());
    }
    return AnsiUpper(all);
  }

  // The words of hidden that all shows (upper-cased both), one a line.
  static std::string Shown(const std::string& all, const std::vector<std::string>& hidden) {
    std::string shown;
    for (const std::string& secret : hidden) {
      if (all.find(AnsiUpper(secret)) != std::string::npos) shown += secret + "\n";
    }
    return shown;
  }

  nvx_test::DemoFolder demo_;
};

// A generated line whose statements carry a password where some reading
// of the line takes one, inside or after a search, and the words of the
// password (each made to stand nowhere else).
struct CTracedLine {
  std::string text;
  std::vector<std::string> secrets;
};

CTracedLine MakeTracedLine(std::mt19937& random, size_t number) {
  const auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  CTracedLine line;
  // 1 to 3 words of their own, joined as a password may join them; a
  // blank or a ";" only inside double quotes.
  static const char* const kJoins[] = {"-", ".", "'", "#", "/", " ", ";"};
  const size_t words = 1 + pick(3);
  const bool quoted = pick(2) == 0;
  std::string password;
  for (size_t index = 0; index < words; ++index) {
    if (index > 0) password += kJoins[pick(quoted ? 7 : 5)];
    const std::string word = "qz" + std::to_string(number) + "w" + std::to_string(index) + "x";
    password += word;
    line.secrets.push_back(word);
  }
  if (quoted) password = "\"" + password + "\"";
  static const char* const kConnect[] = {"CONNECT NVXDEMO sa ", "connect NVXDEMO \"a b\" ",
                                         "Connect  NVXDEMO  sa  "};
  const std::string connect = kConnect[pick(3)] + password;
  static const char* const kWords[] = {"vim", "web", "browser", "editor", "c#", "fox", "text"};
  const std::string word = kWords[pick(7)];
  const std::string search = "SELECT ID FROM PACKAGES WHERE [PACKAGES = ";
  switch (pick(8)) {
    case 0:  // inside the condition, after a ";"
      line.text = search + word + "; " + connect + "]";
      break;
    case 1:  // inside the condition's quoted phrase
      line.text = search + "'" + word + "; " + connect + "']";
      break;
    case 2:  // after a condition whose "]" is missing
      line.text = search + word + " ORDER BY ID; " + connect;
      break;
    case 3:  // after a "#" that opens no span
      line.text = search + "c#] ORDER BY ID; " + connect;
      break;
    case 4:  // inside a SQL literal after the condition
      line.text = search + word + "] AND NAME <> 'x; " + connect + "'";
      break;
    case 5:  // a statement of its own after the search
      line.text = search + word + "] ORDER BY ID;" + connect;
      break;
    case 6: {  // a pair inside the condition, its value up to the next ";"
      std::string value = quoted ? password.substr(1, password.size() - 2) : password;
      std::replace(value.begin(), value.end(), ';', ' ');
      line.text = search + word + "; SET CONNECTIONSTRING \"DSN=NVXDEMO;PWD=" + value + "\"]";
      break;
    }
    default:  // the condition's words and the password's in one phrase
      line.text = search + "\"" + word + "; " + connect + "\"]";
      break;
  }
  return line;
}

// Generated lines at trace level 3, from a fixed seed: every word of a
// password that a reading of its line takes is masked in every trace line,
// the per-word lines of the search engine (which show it upper-cased)
// included, and nowhere else shown.
TEST_F(ExecuteTraceMaskTest, GeneratedLinesShowNoPasswordInAnyTrace) {
  std::mt19937 random(20261217);
  std::string text =
      "CONNECT NVXDEMO\nCREATE FINDEX PACKAGES ON PACKAGES NAME DESCRIPTION KEY ID PHRASES\n";
  std::vector<std::string> secrets;
  for (size_t number = 0; number < 300; ++number) {
    const CTracedLine line = MakeTracedLine(random, number);
    // Each line on the script's connection, whatever the line before did.
    text += "CONNECT NVXDEMO\n" + line.text + "\n";
    secrets.insert(secrets.end(), line.secrets.begin(), line.secrets.end());
  }
  int status = 0;
  const std::string all = RunAndReadAll(text, status);
  // The engines did trace word by word.
  ASSERT_NE(all.find("COMPARING SVAL STRING"), std::string::npos);
  EXPECT_EQ(Shown(all, secrets), "");
}

// A control character that CONNECT refuses between its user and its
// password, and a lone carriage return, which one reading takes for a
// blank and another for a line's end: the login is refused or tried
// without the password, the piece after a lone carriage return is not run
// (it is a piece of the password), and no output shows the password.
TEST_F(ExecuteTraceMaskTest, ControlCharactersAndLoneCarriageReturnsShowNoPassword) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> hidden;
  } cases[] = {
      {"Tab", "CONNECT NVXDEMO sa\tpwT1x\n", {"pwT1x"}},
      {"VerticalTab", "CONNECT NVXDEMO sa\vpwV1x\n", {"pwV1x"}},
      {"FormFeed", "CONNECT NVXDEMO sa\fpwF1x\n", {"pwF1x"}},
      {"UnitSeparator", "CONNECT NVXDEMO sa\x1fpwU1x\n", {"pwU1x"}},
      {"Delete", "CONNECT NVXDEMO sa\x7fpwD1x\n", {"pwD1x"}},
      {"ControlBeforeTheStatement", "SET GROUP PUBLIC\vCONNECT NVXDEMO sa pwB1x\n", {"pwB1x"}},
      {"LoneCarriageReturn", "CONNECT NVXDEMO sa\rpwU5x\n", {"pwU5x"}},
      {"LoneCarriageReturnInAQuotedPassword", "CONNECT NVXDEMO sa \"pwQ1x\rpwQ2x\"\n",
       {"pwQ1x", "pwQ2x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const std::string all = RunAndReadAll(c.text, status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(Shown(all, c.hidden), "") << all;
  }
}

// A word of a password that stands elsewhere on its line too (here as a
// findex's or a table's name, which the engine's message repeats): the
// message is masked alike in the log, on standard error and in the traces,
// whatever letters the word holds beyond ASCII (the list is UTF-8) and
// whichever thread reports the failure. (The statement's own line shows
// what the readings of its line mask, no more.)
TEST_F(ExecuteTraceMaskTest, PasswordWordInAMessageIsMaskedEverywhere) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> hidden;
  } cases[] = {
      {"Ascii", "SELECT ID FROM PACKAGES WHERE [pwE1x = x; CONNECT NVXDEMO sa pwE1x]\n",
       {"pwE1x"}},
      // Windows-1252 in the log and the traces, UTF-8 (either case) on
      // standard error.
      {"BeyondAscii",
       "SELECT ID FROM PACKAGES WHERE [pw\xc3\xa9qx = x; CONNECT NVXDEMO sa pw\xc3\xa9qx]\n",
       {"pw\xe9qx", "pw\xc3\xa9qx", "PW\xc3\x89QX"}},
      // A build's failure, which its worker thread reports.
      {"BuildMessageBeyondAscii", "CREATE FINDEX F ON pw\xc3\xa9wx N KEY ID; CONNECT NVXDEMO sa "
                                  "pw\xc3\xa9wx\n",
       {"pw\xe9wx", "pw\xc3\xa9wx", "PW\xc3\x89WX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const std::string all = RunAndReadAll("CONNECT NVXDEMO\n" + c.text, status, true);
    EXPECT_NE(status, 0);
    EXPECT_EQ(Shown(all, c.hidden), "") << all;
  }
}

// A line whose quote stays open, which one reading takes for a password
// to the line's end: standard error shows each failed statement as the
// log shows it, its ordinary words unmasked.
TEST_F(ExecuteTraceMaskTest, StandardErrorShowsAStatementAsTheLogDoes) {
  const std::string path = demo_.Root() + "/list.txt";
  std::ofstream(path, std::ios::binary)
      << "CONNECT NVXDEMO sa \"pwO1x\"\"pwO2x;CONNECT NVXDEMO sa \"pwO3x{pwO4x\"\"pwO5x\n";
  const nvx_test::ProgramRun run = nvx_test::RunExecuteScript(path);
  EXPECT_NE(run.status, 0);
  const std::string log = demo_.Read(path + ".log");
  std::istringstream lines(run.err);
  size_t statements = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": ERROR") != std::string::npos) continue;
    ++statements;
    EXPECT_NE(log.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\nin\n" << log;
    EXPECT_NE(line.find("CONNECT NVXDEMO"), std::string::npos) << line;
  }
  EXPECT_GT(statements, 0u);
}

}  // namespace
