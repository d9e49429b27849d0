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
#include <vector>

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

// The fenced block of markdown that opens with the line fence.
std::string FencedBlock(const std::string& path, const std::string& fence) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside && line.rfind("```", 0) == 0) return block;
    if (inside) block += line + "\n";
    if (line == fence) inside = true;
  }
  ADD_FAILURE() << "no block " << fence << " in " << path;
  return {};
}

// A program of one's own links the library that it calls with -l<name>
// alone from the installed lib/, with the source tree as its include path,
// as the README and the guide say: the object-model example of the README
// and the guide's flex-data program. Linked to libDravel.so alone, a
// program failed ("DSO missing from command line": the library's interface
// hands over functions of libnvxerrs), and the README's example lacked the
// headers of the classes it uses. The flex-data program then runs from
// there and fails as it should without a settings file.
TEST(InstallTest, ProgramsOfOnesOwnLinkTheInstalledLibraryAlone) {
  TempFolder folder;
  const std::string prefix = folder.Path() + "/norvex";
  const nvx_test::ProgramRun install =
      nvx_test::RunProgram(NVX_CMAKE, {"--install", NVX_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const struct {
    const char* name;
    std::string source;
    const char* library;
  } programs[] = {
      {"readme", FencedBlock(NVX_SOURCE_DIR "/README.md", "```cpp"), "-lHalmora"},
      {"handin", FencedBlock(NVX_SOURCE_DIR "/docs/guide.md", "```cpp file=/srv/norvex/handin.cpp"),
       "-lDravel"},
  };
  for (const auto& program : programs) {
    const std::string source = folder.Path() + "/" + program.name + ".cpp";
    std::ofstream(source, std::ios::binary) << program.source;
    std::vector<std::string> args = {"-std=c++20", "-I" NVX_SOURCE_DIR, source,
                                     "-L" + prefix + "/lib", "-Wl,-rpath," + prefix + "/lib",
                                     program.library, "-o", folder.Path() + "/" + program.name};
    if (const std::string flags = NVX_USER_PROGRAM_FLAGS; !flags.empty()) args.push_back(flags);
    const nvx_test::ProgramRun built = nvx_test::RunProgram(NVX_CXX, args);
    EXPECT_EQ(built.status, 0) << program.name << "\n" << built.out << built.err;
  }
  const nvx_test::ProgramRun handin = nvx_test::RunProgram(
      "/usr/bin/env", {"NORVEX_REGISTRY=" + folder.Path() + "/missing.conf",
                       folder.Path() + "/handin"});
  EXPECT_EQ(handin.status, 1) << handin.out << handin.err;
  EXPECT_NE(handin.err.find("missing.conf does not exist"), std::string::npos) << handin.err;

  // The README's example reports what fails and exits 1: a member's
  // failure that it catches (it aborted, exit status 134, without a
  // settings file) and a background rebuild that fails, which only the
  // ExecutionError event tells (it exited 0). On the demo's installation,
  // untouched, it succeeds.
  const std::string demo = folder.Path() + "/demo";
  const nvx_test::ProgramRun made = nvx_test::RunProgram(
      "/usr/bin/env", {"NORVEX_DEMO_DIR=" + demo, prefix + "/bin/nvxdemo", "--sample"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const struct {
    const char* name;
    std::string registry;
    const char* sql;  // run on the demo's database first, or nullptr
    int status;
    const char* said;  // a text of standard error ("" for none)
  } runs[] = {
      {"NoSettingsFile", folder.Path() + "/missing.conf", nullptr, 1,
       "missing.conf does not exist"},
      {"DemoInstallation", demo + "/registry.conf", nullptr, 0, ""},
      // The search reads ID and NAME; the rebuild misses DESCRIPTION.
      {"RebuildFails", demo + "/registry.conf",
       "ALTER TABLE PACKAGES RENAME COLUMN DESCRIPTION TO SUMMARY", 1,
       "no such column: DESCRIPTION"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    if (run.sql != nullptr) {
      const nvx_test::ProgramRun changed =
          nvx_test::RunProgram("/usr/bin/env", {"sqlite3", demo + "/corpus.db", run.sql});
      ASSERT_EQ(changed.status, 0) << changed.err;
    }
    const nvx_test::ProgramRun readme = nvx_test::RunProgram(
        "/usr/bin/env", {"NORVEX_REGISTRY=" + run.registry, "ODBCSYSINI=" + demo + "/odbc",
                         "ODBCINI=" + demo + "/odbc/odbc.ini", folder.Path() + "/readme"});
    EXPECT_EQ(readme.status, run.status) << "signal " << readme.signal << "\n" << readme.err;
    EXPECT_TRUE(std::string(run.said).empty() ? readme.err.empty()
                                              : readme.err.find(run.said) != std::string::npos)
        << readme.err;
  }
}

}  // namespace
