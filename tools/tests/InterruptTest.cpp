// A build stopped from outside, both ways. SIGINT and SIGTERM stop
// nvxExecute's build at its next row or block: the exit status is 128 +
// the signal, the log says the statement failed, no work or temporary file
// is left, the findex built before stays as it was and the next build takes
// its locks at once. A build killed with SIGKILL leaves its files behind;
// the next build in the group recognises them by the dead process's id in
// their names and removes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/ChildProgram.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using nvx_test::ChildProgram;

class InterruptTest : public testing::Test {
 protected:
  void SetUp() override {
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    COdbcSession database(DemoConnectionString());
    // BIG joined with T gives rows for minutes in every build type; the
    // build is stopped long before.
    database.Run("CREATE TABLE BIG (ID INTEGER PRIMARY KEY, BODY TEXT)");
    database.Run(
        "INSERT INTO BIG WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 20000) SELECT x, 'w' || (x % 5000) || ' t' || (x % 777) || ' v' || x FROM c");
    database.Run("CREATE TABLE T (N INTEGER)");
    database.Run(
        "INSERT INTO T WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 10000) SELECT x FROM c");
    database.Run("CREATE TABLE SMALL (ID INTEGER PRIMARY KEY, BODY TEXT)");
    database.Run("INSERT INTO SMALL VALUES (1, 'kept words'), (2, 'more kept')");
    // The findex that an interrupted rebuild must leave alone.
    Run("CONNECT NVXDEMO\nCREATE FINDEX F ON SMALL BODY KEY ID\n", 0);
    before_ = Snapshot();
  }

  std::string Group() const { return demo_.Layout().data + "/PUBLIC"; }

  std::string Script(const std::string& text) {
    const std::string path = demo_.Root() + "/script" + std::to_string(++scripts_) + ".txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  void Run(const std::string& text, int status) {
    const nvx_test::ProgramRun run = nvx_test::RunProgram(NVX_EXECUTE, {"-c", Script(text)});
    ASSERT_EQ(run.status, status) << run.err;
  }

  // Every file below the group with its content, except the counter.
  std::vector<std::pair<std::string, std::string>> Snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(Group())) {
      if (!entry.is_regular_file() || entry.path().filename() == "generator.dat") continue;
      files.emplace_back(fs::relative(entry.path(), Group()).string(),
                         DemoFolder::Read(entry.path().string()));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The temporary files below the group.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(Group())) {
      if (entry.path().filename().string().rfind("tmpxxxx_", 0) == 0) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  // Starts a rebuild of F from BIG and waits until it has work files; as a
  // command script (statements 1 to 3) or as a VB script (lines 3 to 5).
  std::unique_ptr<ChildProgram> StartBigBuild(std::string& script, bool vb_script = false) {
    script = Script(
        vb_script
            ? "Sub Main\r\n  Set o = CreateObject(\"Sarnic.db\")\r\n  o.Execute \"CONNECT "
              "NVXDEMO\"\r\n  o.Execute \"CREATE FINDEX F ON \"\"(SELECT BIG.ID, BIG.BODY FROM "
              "BIG, T)\"\" BODY KEY ID\"\r\n  o.SetGroup \"PUBLIC\"\r\nEnd Sub\r\n"
            : "CONNECT NVXDEMO\nCREATE FINDEX F ON \"(SELECT BIG.ID, BIG.BODY FROM BIG, T)\" BODY "
              "KEY ID\nSET GROUP PUBLIC\n");
    auto child = std::make_unique<ChildProgram>(
        NVX_EXECUTE, std::vector<std::string>{vb_script ? "-s" : "-c", script},
        ChildProgram::Output::kNone);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (TempFiles().empty() && child->Alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return child;
  }

  using DemoFolder = nvx_test::DemoFolder;
  DemoFolder demo_;
  int scripts_ = 0;
  std::vector<std::pair<std::string, std::string>> before_;
};

class InterruptSignalTest : public InterruptTest, public testing::WithParamInterface<int> {};

TEST_P(InterruptSignalTest, BuildStopsAndCleansUp) {
  std::string script;
  auto child = StartBigBuild(script);
  ASSERT_FALSE(TempFiles().empty()) << "the build ended before it could be stopped";
  child->Signal(GetParam());
  EXPECT_EQ(child->Wait(), 128 + GetParam());
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_EQ(Snapshot(), before_);
  const std::string log = DemoFolder::Read(script + ".log");
  const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_NE(log.find("\r\nERROR\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("2: ERROR Stopped by " + name), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nStopped by " + name + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("3: SET GROUP"), std::string::npos) << "no statement runs after it: " << log;
  // The locks were given back: the next build runs at once.
  Run("CONNECT NVXDEMO\nCREATE FINDEX F ON SMALL BODY KEY ID\n", 0);
}

// A VB script stopped by SIGINT exits with 130, as a command script does.
TEST_F(InterruptTest, VbScriptStoppedBySigintExits130) {
  std::string script;
  auto child = StartBigBuild(script, true);
  ASSERT_FALSE(TempFiles().empty()) << "the build ended before it could be stopped";
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(), 130);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  const std::string log = DemoFolder::Read(script + ".log");
  EXPECT_NE(log.find("\r\nERROR\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nStopped by SIGINT\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("5: o.SetGroup"), std::string::npos) << "no line runs after it: " << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptSignalTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

TEST_F(InterruptTest, KilledBuildsFilesAreRemovedByTheNextBuild) {
  std::string script;
  auto child = StartBigBuild(script);
  ASSERT_FALSE(TempFiles().empty()) << "the build ended before it could be killed";
  const std::string mark = "_p" + std::to_string(child->Pid());
  child->Signal(SIGKILL);
  child->Wait();
  const std::vector<std::string> left = TempFiles();
  ASSERT_FALSE(left.empty());
  for (const std::string& file : left) EXPECT_NE(file.find(mark), std::string::npos) << file;
  EXPECT_EQ(Snapshot().size(), before_.size() + left.size());
  Run("CONNECT NVXDEMO\nCREATE FINDEX F ON SMALL BODY KEY ID\n", 0);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

}  // namespace
