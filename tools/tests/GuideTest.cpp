// Every example of the user's guide (docs/guide.md) runs here, in the
// guide's order, on a fresh installation in a temporary folder that stands
// for the guide's /srv/norvex (and a folder in it for the replica's
// /srv/replica). Fenced blocks are read by their info string:
//   sh setup           run by /bin/sh -e (the installation's folders and
//                      its example database)
//   sh run             run by /bin/sh -e, which must succeed; an output
//                      block after it holds its standard output
//   <lang> file=PATH   written to PATH (utf-16: as UTF-16 with its mark)
//   vbs file=PATH run  written to PATH and run by nvxExecute -s, which must
//                      succeed
//   nvx                a script run by nvxExecute -c; it starts with the
//                      CONNECT and SET statements of the scripts before it,
//                      as the guide's reader continues one script
//   nvx fails          a script of its own (not continued from the ones
//                      before, its statements not carried on) that must
//                      fail
//   output             what the script before it prints, exactly
//   stderr             what the failing script before it writes to
//                      standard error, exactly
//   syntax             the form of a statement: no example, not run
// Blocks of any other info string are refused, so that no example goes
// unrun. The Debian path of the SQLite driver stands for the machine's,
// /opt/norvex/bin for the folder of the programs built here, and the group
// "norvex" of the set-up for the group of the test's account.
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/tests/support/TempFolder.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/RunProgram.h"

namespace {

constexpr char kGuideRoot[] = "/srv/norvex";
constexpr char kGuideReplica[] = "/srv/replica";
constexpr char kGuideDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr char kGuidePrograms[] = "/opt/norvex/bin";

struct Block {
  std::string info;
  std::string text;
  int line = 0;  // of the opening fence
};

std::vector<Block> FencedBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open == nullptr) {
        blocks.push_back({line.substr(3), "", number});
        open = &blocks.back();
      } else {
        open = nullptr;
      }
      continue;
    }
    if (open != nullptr) open->text += line + "\n";
  }
  EXPECT_EQ(open, nullptr) << "a fence that is never closed";
  return blocks;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool IsSessionStatement(const std::string& line) {
  const std::string upper = AnsiUpper(line);
  return upper.rfind("CONNECT ", 0) == 0 || upper.rfind("SET ", 0) == 0;
}

class GuideTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.Path();
    for (const char* name : {"NORVEX_REGISTRY", "ODBCSYSINI", "ODBCINI"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? value : "");
    }
    ::setenv("NORVEX_REGISTRY", (root_ + "/registry.conf").c_str(), 1);
    ::setenv("ODBCSYSINI", (root_ + "/odbc").c_str(), 1);
    ::setenv("ODBCINI", (root_ + "/odbc/odbc.ini").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  std::string Local(const std::string& text) const {
    const group* own = ::getgrgid(::getegid());
    const std::string programs = std::filesystem::path(NVX_EXECUTE).parent_path().string();
    const std::string local = Replaced(
        Replaced(Replaced(Replaced(text, kGuideDriver, FindSqliteDriver()), kGuideRoot, root_),
                 kGuideReplica, root_ + "/replica"),
        kGuidePrograms, programs);
    return Replaced(local, "group=norvex", std::string("group=") + (own ? own->gr_name : "root"));
  }

  TempFolder folder_;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(GuideTest, EveryExampleRuns) {
  std::ifstream in(NVX_GUIDE, std::ios::binary);
  ASSERT_TRUE(in) << NVX_GUIDE;
  std::stringstream markdown;
  markdown << in.rdbuf();
  const std::vector<Block> blocks = FencedBlocks(markdown.str());
  std::string session;  // the CONNECT and SET statements so far
  nvx_test::ProgramRun last;
  bool last_was_script = false;
  int scripts = 0;
  for (const Block& block : blocks) {
    SCOPED_TRACE("guide line " + std::to_string(block.line) + ": ```" + block.info);
    std::istringstream words(block.info);
    std::string kind;
    words >> kind;
    std::vector<std::string> attributes;
    for (std::string word; words >> word;) attributes.push_back(word);
    const auto has = [&](const std::string& word) {
      return std::find(attributes.begin(), attributes.end(), word) != attributes.end();
    };
    std::string file;
    for (const std::string& attribute : attributes) {
      if (attribute.rfind("file=", 0) == 0) file = attribute.substr(5);
    }
    if (kind == "syntax") continue;
    if (kind == "output" || kind == "stderr") {
      ASSERT_TRUE(last_was_script) << "an " << kind << " block follows no script";
      if (kind == "output") {
        EXPECT_EQ(last.out, block.text);
      } else {
        EXPECT_EQ(last.err, Local(block.text));
      }
      continue;
    }
    last_was_script = false;
    if (!file.empty()) {
      const std::string text = Local(block.text);
      std::ofstream out(Local(file), std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(out) << Local(file);
      if (has("utf-16")) {
        std::string bytes = "\xFF\xFE";
        for (char16_t unit : Utf8ToWide(text)) {
          bytes += static_cast<char>(unit & 0xFF);
          bytes += static_cast<char>(unit >> 8);
        }
        out << bytes;
      } else {
        out << text;
      }
      if (has("run")) {
        out.close();
        last = nvx_test::RunProgram(NVX_EXECUTE, {"-s", Local(file)});
        last_was_script = true;
        EXPECT_EQ(last.status, 0) << last.out << last.err;
      }
    } else if (kind == "sh" && (has("setup") || has("run"))) {
      const std::string script = root_ + "/setup.sh";
      std::ofstream(script, std::ios::binary) << Local(block.text);
      const nvx_test::ProgramRun run = nvx_test::RunProgram("/bin/sh", {"-e", script});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      if (has("run")) {
        last = run;
        last_was_script = true;
      }
    } else if (kind == "nvx") {
      const std::string script = root_ + "/example" + std::to_string(++scripts) + ".txt";
      std::ofstream(script, std::ios::binary) << (has("fails") ? "" : session) << block.text;
      last = nvx_test::RunExecuteScript(script);
      last_was_script = true;
      EXPECT_EQ(last.status, has("fails") ? 1 : 0) << last.out << last.err;
      // A script shown failing leaves the session as it was.
      std::istringstream lines(block.text);
      for (std::string line; !has("fails") && std::getline(lines, line);) {
        if (IsSessionStatement(line)) session += line + "\n";
      }
    } else {
      ADD_FAILURE() << "a block that no test runs";
    }
  }
  EXPECT_GT(scripts, 10);
}

}  // namespace
