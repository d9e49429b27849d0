// The installation that the README's set-up makes: cmake --install of this
// build tree to a fresh prefix puts the programs side by side in bin/ (the
// console starts, and its scheduled tasks and crontab line name, the
// nvxExecute and nvxtaskrun beside it, and the demo names that console),
// the libraries in lib/ where the installed programs find them without
// LD_LIBRARY_PATH, the help pages where the console looks and the default
// rule files as the engine reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tests/support/TempFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

TEST(InstallTest, ProgramsLibrariesHelpAndRulesLandWhereTheyAreLookedFor) {
  TempFolder folder;
  const std::string prefix = folder.Path() + "/norvex";
  const nvx_test::ProgramRun install =
      nvx_test::RunProgram(NVX_CMAKE, {"--install", NVX_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  // Programs are files of their own in bin/, not links into the build tree.
  for (const char* program : {"nvxExecute", "nvxtaskrun", "nvxconsole", "nvxserver",
                              "nvxsyncserver", "nvxlockserver", "nvxdemo", "nvxcodeview"}) {
    const fs::path path = fs::path(prefix) / "bin" / program;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
  }
  // They start from there with the libraries of lib/ and nothing else.
  const char* library_path = ::getenv("LD_LIBRARY_PATH");
  const std::string saved = library_path != nullptr ? library_path : "";
  ::unsetenv("LD_LIBRARY_PATH");
  const nvx_test::ProgramRun execute = nvx_test::RunProgram(prefix + "/bin/nvxExecute", {"--help"});
  const nvx_test::ProgramRun server = nvx_test::RunProgram(prefix + "/bin/nvxserver", {"--help"});
  const nvx_test::ProgramRun runner = nvx_test::RunProgram(prefix + "/bin/nvxtaskrun", {});
  if (library_path != nullptr) ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  EXPECT_EQ(execute.status, 0) << execute.err;
  EXPECT_NE(execute.out.find("usage: nvxExecute"), std::string::npos) << execute.out;
  EXPECT_EQ(server.status, 0) << server.err;
  EXPECT_NE(runner.err.find("usage: nvxtaskrun"), std::string::npos) << runner.err;
  // The installed demo names the console beside it.
  const nvx_test::ProgramRun demo = nvx_test::RunProgram(
      "/usr/bin/env", {"NORVEX_DEMO_DIR=" + folder.Path() + "/demo", prefix + "/bin/nvxdemo",
                       "--sample"});
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  const std::string console_line =
      "\nThe console on this installation: " + prefix + "/bin/nvxconsole\n";
  EXPECT_TRUE(demo.out.size() >= console_line.size() &&
              demo.out.compare(demo.out.size() - console_line.size(), std::string::npos,
                               console_line) == 0)
      << demo.out;

  for (const char* file : {"lib/libSarnic.so", "lib/libWendlis.so", "lib/vbscript.syn",
                           "lib/BuildAndSearch.htm", "share/norvex/help/index.html",
                           "share/norvex/help/topics.map"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(prefix) / file)) << file;
  }
  for (const char* rules : {"sound.txt", "stops.txt"}) {
    std::ifstream in(prefix + "/share/norvex/rules/" + rules, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    ASSERT_GE(text.size(), 4u) << rules;
    EXPECT_EQ(text.substr(0, 2), "\xFF\xFE") << rules << ": UTF-16 with its mark";
    EXPECT_EQ(text[3], '\0') << rules << ": little-endian";
  }
}

}  // namespace
