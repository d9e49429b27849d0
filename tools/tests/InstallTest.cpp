// The installation that the README's set-up makes: cmake --install of this
// build tree to a fresh prefix puts the programs side by side in bin/ (the
// console starts, and its scheduled tasks and crontab line name, the
// nvxExecute and nvxtaskrun beside it, and the demo names that console),
// the libraries in lib/ where the installed programs find them without
// LD_LIBRARY_PATH, the help pages where the console looks and the default
// rule files as the engine reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/tests/support/TestDatabases.h"
#include "platform/tests/support/TempFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

// This build tree installed to prefix_, a fresh folder inside folder_.
class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    prefix_ = folder_.Path() + "/norvex";
    const nvx_test::ProgramRun install =
        nvx_test::RunProgram(NVX_CMAKE, {"--install", NVX_BUILD_DIR, "--prefix", prefix_});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }

  // Builds source as a program of one's own, folder_/name, as the README
  // says: the source tree as its include path, linked with libraries (the
  // installed lib/ first) and nothing else. Whether it was built.
  bool BuildProgram(const std::string& name, const std::string& source,
                    const std::vector<std::string>& libraries) {
    const std::string file = folder_.Path() + "/" + name + ".cpp";
    std::ofstream(file, std::ios::binary) << source;
    std::vector<std::string> args = {"-std=c++20", "-I" NVX_SOURCE_DIR, file,
                                     "-L" + prefix_ + "/lib", "-Wl,-rpath," + prefix_ + "/lib"};
    args.insert(args.end(), libraries.begin(), libraries.end());
    args.insert(args.end(), {"-o", folder_.Path() + "/" + name});
    if (const std::string flags = NVX_USER_PROGRAM_FLAGS; !flags.empty()) args.push_back(flags);
    const nvx_test::ProgramRun built = nvx_test::RunProgram(NVX_CXX, args);
    EXPECT_EQ(built.status, 0) << name << "\n" << built.out << built.err;
    return built.status == 0;
  }

  // The program of one's own of tools/tests/support/<file>, as
  // folder_/name.
  bool BuildSupportProgram(const std::string& name, const std::string& file,
                           const std::vector<std::string>& libraries) {
    std::ifstream in(NVX_SOURCE_DIR "/tools/tests/support/" + file, std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    return BuildProgram(name, source.str(), libraries);
  }

  // The program of one's own that uses SQLite itself
  // (tools/tests/support/OwnSqliteProgram.cpp), as folder_/own_sqlite.
  bool BuildOwnSqliteProgram() {
    return BuildSupportProgram("own_sqlite", "OwnSqliteProgram.cpp",
                               {"-lHalmora", "-lsqlite3", "-lodbc"});
  }

  // A copy of the ODBC drivers' configuration in folder drivers, pooled:
  // a disconnected connection stays open for the next connect with the
  // same string, in the same process. The folder of the copy.
  std::string PooledDrivers(const std::string& drivers) {
    const std::string odbc = folder_.Path() + "/pooled-odbc";
    fs::create_directory(odbc);
    std::ifstream in(drivers + "/odbcinst.ini", std::ios::binary);
    std::string pooled = "[ODBC]\nPooling=Yes\n\n";
    for (std::string line; std::getline(in, line);) {
      pooled += line + "\n";
      if (line.starts_with("[")) pooled += "CPTimeout=600\n";
    }
    std::ofstream(odbc + "/odbcinst.ini", std::ios::binary) << pooled;
    return odbc;
  }

  // The driver manager keeps its pooled connections open until the
  // process ends: under the address sanitizer that is no leak to report.
  static std::string NoLeakCheck() {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") +
           ":detect_leaks=0";
  }

  // The demo's installation, made by the installed nvxdemo in
  // folder_/demo; "" after a failure.
  std::string MakeDemo() {
    const std::string demo = folder_.Path() + "/demo";
    const nvx_test::ProgramRun made = nvx_test::RunProgram(
        "/usr/bin/env", {"NORVEX_DEMO_DIR=" + demo, prefix_ + "/bin/nvxdemo", "--sample"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return made.status == 0 ? demo : "";
  }

  TempFolder folder_;
  std::string prefix_;
};

TEST_F(InstallTest, ProgramsLibrariesHelpAndRulesLandWhereTheyAreLookedFor) {
  const std::string& prefix = prefix_;
  const TempFolder& folder = folder_;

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
TEST_F(InstallTest, ProgramsOfOnesOwnLinkTheInstalledLibraryAlone) {
  const TempFolder& folder = folder_;
  BuildProgram("readme", FencedBlock(NVX_SOURCE_DIR "/README.md", "```cpp"), {"-lHalmora"});
  BuildProgram("handin",
               FencedBlock(NVX_SOURCE_DIR "/docs/guide.md", "```cpp file=/srv/norvex/handin.cpp"),
               {"-lDravel"});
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
  const std::string demo = MakeDemo();
  ASSERT_FALSE(demo.empty());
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

// A program of one's own keeps its SQLite as it made it: its default file
// system stays the default and works after the library's first
// connection, and its own connections attach files and use WAL, while the
// library's connection still refuses ATTACH. The library wrapped that file
// system on every connect: a program whose file system was of version 2
// could no longer connect, one whose file system left an optional method
// out crashed in its next SQLite call, and the guard refused ATTACH and
// WAL on the program's own connections.
TEST_F(InstallTest, ProgramsOfOnesOwnKeepTheirOwnSqlite) {
  ASSERT_TRUE(BuildOwnSqliteProgram());
  const std::string demo = MakeDemo();
  ASSERT_FALSE(demo.empty());
  for (const char* mode : {"version2", "gaps"}) {
    const std::string own = folder_.Path() + "/" + mode;
    fs::create_directory(own);
    const nvx_test::ProgramRun run = nvx_test::RunProgram(
        "/usr/bin/env", {"NORVEX_REGISTRY=" + demo + "/registry.conf",
                         "ODBCSYSINI=" + demo + "/odbc", "ODBCINI=" + demo + "/odbc/odbc.ini",
                         folder_.Path() + "/own_sqlite", mode, "DSN=NVXDEMO;", own});
    EXPECT_EQ(run.status, 0) << mode << ": signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.out, "ok\n") << mode;
  }
}

// Under unixODBC's connection pooling, a program of one's own and the
// library that connect with one connection string share no connection:
// the library's SQLite connections stay guarded (its second connection is
// its first one back from the pool), and the program's own stay its own.
// The driver manager handed a connection that the program had
// disconnected to the library, which then attached a file and set
// writable_schema on it; and the library's guarded connection to the
// program, whose ATTACH was then refused.
TEST_F(InstallTest, ProgramsOfOnesOwnAndTheLibraryShareNoPooledConnection) {
  ASSERT_TRUE(BuildOwnSqliteProgram());
  const std::string demo = MakeDemo();
  ASSERT_FALSE(demo.empty());
  const std::string odbc = PooledDrivers(demo + "/odbc");
  const std::string no_leak_check = NoLeakCheck();
  for (const char* mode : {"program-first", "library-first"}) {
    const std::string own = folder_.Path() + "/" + mode;
    fs::create_directory(own);
    const nvx_test::ProgramRun run = nvx_test::RunProgram(
        "/usr/bin/env", {"NORVEX_REGISTRY=" + demo + "/registry.conf", "ODBCSYSINI=" + odbc,
                         "ODBCINI=" + demo + "/odbc/odbc.ini", no_leak_check,
                         folder_.Path() + "/own_sqlite", mode, "DSN=NVXDEMO;", own});
    EXPECT_EQ(run.status, 0) << mode << ": signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.out, "ok\n") << mode;
  }
}

// Under unixODBC's connection pooling, a program of one's own that
// connects with the very string that the library writes for a PostgreSQL
// data source, and changes its session (client encoding LATIN1, search
// path pg_catalog, a mark of its own), never hands that session to the
// library, and never gets one of the library's. The driver runs the
// string's ConnSettings only when it opens a session: the library, handed
// the program's session, read "Crème" as "Cr?" and then found no table
// PACKAGES; the program got the library's session with its mark.
TEST_F(InstallTest, ProgramsOfOnesOwnAndTheLibraryShareNoPooledPostgresSession) {
  if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
  const nvx_test::TestDatabase database = nvx_test::FreshPostgresDatabase();
  nvx_test::RunSql(database, "create table PACKAGES (ID integer, NAME varchar(40))");
  nvx_test::RunSql(database, "insert into PACKAGES values (1, 'Cr\xC3\xA8me'), (2, 'editor')");
  ASSERT_TRUE(BuildSupportProgram("own_postgres", "OwnPostgresProgram.cpp",
                                  {"-lHalmora", "-lodbc"}));
  const std::string demo = MakeDemo();
  ASSERT_FALSE(demo.empty());
  // The test databases' drivers and data sources, the drivers pooled.
  const char* own_configuration = std::getenv("ODBCSYSINI");
  const char* sources = std::getenv("ODBCINI");
  ASSERT_TRUE(own_configuration != nullptr && sources != nullptr);
  const std::string odbc = PooledDrivers(own_configuration);
  const std::string library_string = "DSN=" + database.dsn + ";";
  // What the library writes for that string.
  const std::string program_string =
      library_string + "ConnSettings={SET client_encoding TO 'UTF8'};";
  for (const char* mode : {"program-first", "library-first"}) {
    const nvx_test::ProgramRun run = nvx_test::RunProgram(
        "/usr/bin/env",
        {"NORVEX_REGISTRY=" + demo + "/registry.conf", "ODBCSYSINI=" + odbc,
         "ODBCINI=" + std::string(sources), NoLeakCheck(), folder_.Path() + "/own_postgres", mode,
         library_string, program_string, "Cr\xC3\xA8me"});
    EXPECT_EQ(run.status, 0) << mode << ": signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.out, "ok\n") << mode;
  }
}

// The README's example reads PostgreSQL text beyond ASCII as our programs
// do, whatever its locale. The PostgreSQL driver took its client encoding
// from the environment's locale when it connected (and set the process's
// character type back to it): run with no locale, as cron runs it, the
// example failed to read "Crème brûlée" ("invalid string conversion
// occured"); in a Latin-1 locale that it set itself, the database refused
// to send "İstanbul" in LATIN1.
TEST_F(InstallTest, TheReadmeExampleReadsPostgresTextWhateverItsLocale) {
  if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
  const nvx_test::TestDatabase database = nvx_test::FreshPostgresDatabase();
  nvx_test::RunSql(database, "create table PACKAGES (ID integer, NAME varchar(40))");
  nvx_test::RunSql(database,
                   "insert into PACKAGES values (1, 'Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e'), "
                   "(2, '\xC4\xB0stanbul'), (3, 'editor')");
  const std::string demo = MakeDemo();
  ASSERT_FALSE(demo.empty());
  const std::string registry = "NORVEX_REGISTRY=" + demo + "/registry.conf";
  // The demo's findex PACKAGES, made anew on the table in PostgreSQL.
  const std::string script = folder_.Path() + "/packages.txt";
  std::ofstream(script, std::ios::binary)
      << "SET CONNECTIONSTRING \"" << database.connection_string << "\"\nSET GROUP PUBLIC\n"
      << "DROP FINDEX PACKAGES\nCREATE FINDEX PACKAGES ON PACKAGES NAME KEY ID SCORE\n";
  const nvx_test::ProgramRun made =
      nvx_test::RunProgram("/usr/bin/env", {registry, prefix_ + "/bin/nvxExecute", "-c", script});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  // The example as the README gives it, on that database; and the same
  // program setting its locale from the environment first.
  std::string readme = FencedBlock(NVX_SOURCE_DIR "/README.md", "```cpp");
  const std::string demo_string = "DSN=NVXDEMO;UID=;PWD=;";
  const size_t string_at = readme.find(demo_string);
  ASSERT_NE(string_at, std::string::npos) << readme;
  readme.replace(string_at, demo_string.size(), database.connection_string);
  std::string localized = "#include <clocale>\n" + readme;
  const std::string main_line = "int main() {\n";
  const size_t main_at = localized.find(main_line);
  ASSERT_NE(main_at, std::string::npos) << readme;
  localized.insert(main_at + main_line.size(), "  std::setlocale(LC_ALL, \"\");\n");
  ASSERT_TRUE(BuildProgram("readme_pg", readme, {"-lHalmora"}));
  ASSERT_TRUE(BuildProgram("readme_pg_localized", localized, {"-lHalmora"}));

  const std::vector<std::string> no_locale = {"-u", "LANG", "-u", "LC_ALL", "-u", "LC_CTYPE",
                                              "-u", "LANGUAGE", registry};
  std::vector<std::string> args = no_locale;
  args.push_back(folder_.Path() + "/readme_pg");
  const nvx_test::ProgramRun plain = nvx_test::RunProgram("/usr/bin/env", args);
  EXPECT_EQ(plain.status, 0) << "signal " << plain.signal << "\n" << plain.err;

  // A Latin-1 locale of our own: the machine may have none installed.
  const std::string locales = folder_.Path() + "/locales";
  fs::create_directory(locales);
  const nvx_test::ProgramRun defined = nvx_test::RunProgram(
      "/usr/bin/env",
      {"localedef", "-i", "fr_FR", "-f", "ISO-8859-1", locales + "/fr_FR.ISO-8859-1"});
  if (defined.status != 0) {
    GTEST_SKIP() << "no Latin-1 locale can be made with localedef (Debian package locales): "
                 << defined.err;
  }
  // In a sanitized tree: glibc's setlocale keeps the search path that
  // LOCPATH gives when it sets a locale already in force, which the leak
  // checker reports as the program's.
  const std::string leaks = folder_.Path() + "/lsan.supp";
  {
    std::ifstream drivers(NVX_SOURCE_DIR "/scripts/lsan.supp", std::ios::binary);
    std::ofstream(leaks, std::ios::binary) << drivers.rdbuf() << "\nleak:__argz_add_sep\n";
  }
  args = no_locale;
  args.insert(args.end(), {"LSAN_OPTIONS=suppressions=" + leaks, "LOCPATH=" + locales,
                           "LC_ALL=fr_FR.ISO-8859-1", folder_.Path() + "/readme_pg_localized"});
  const nvx_test::ProgramRun latin1 = nvx_test::RunProgram("/usr/bin/env", args);
  EXPECT_EQ(latin1.status, 0) << "signal " << latin1.signal << "\n" << latin1.err;
}

}  // namespace
