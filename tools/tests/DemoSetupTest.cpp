// The demo installation in a fresh temporary folder: its settings file, its
// folders, its ODBC configuration, and the corpus table loaded through it.
#include "tools/DemoSetup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/Registry.h"
#include "tools/Corpus.h"
#include "tools/OdbcSession.h"
#include "tools/tests/support/DemoFolder.h"

namespace {

namespace fs = std::filesystem;

// Gives the permission bits of a file, or -1 when stat fails. -1 matches no expected mode, so a
// missing file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Each test gets a fresh temporary folder. layout_ is declared after demo_, so it is bound only
// once demo_ exists.
class DemoSetupTest : public testing::Test {
 protected:
  nvx_test::DemoFolder demo_;
  const CDemoLayout& layout_ = demo_.Layout();
};

TEST_F(DemoSetupTest, WritesSettingsFoldersAndOdbcFiles) {
  PrepareDemoInstall(layout_, "/drivers/libsqlite3odbc.so");

  // After PrepareDemoInstall the registry functions read and write the layout's own settings file,
  // which the following reads rely on.
  EXPECT_EQ(RegistryFilePath(), layout_.registry);
  EXPECT_EQ(RegistryRead("home"), layout_.home);
  EXPECT_EQ(RegistryRead("path"), layout_.data);
  EXPECT_EQ(RegistryRead("lock_folder"), layout_.locks);
  for (const char* sub : {"Indexes", "Orders", "WorkData", "DataStore", "Config",
                          "Repositories", "Definitions", "Queries", "Converters"}) {
    EXPECT_TRUE(fs::is_directory(layout_.data + "PUBLIC/" + sub)) << sub;
  }
  for (const char* sub : {"System", "Log", "Config", "Tasks"}) {
    EXPECT_TRUE(fs::is_directory(layout_.home + sub)) << sub;
  }
  EXPECT_TRUE(fs::is_directory(layout_.locks));
  // The locks folder must be exactly setgid, sticky and rwx for owner and group (03770), with
  // nothing for others.
  EXPECT_EQ(fs::status(layout_.locks).permissions() & fs::perms::mask,
            fs::perms::set_gid | fs::perms::sticky_bit | fs::perms::owner_all |
                fs::perms::group_all);

  // PrepareDemoInstall sets unixODBC's variables in this process, so a later connection finds the
  // demo's two files rather than the system's.
  EXPECT_EQ(::getenv("ODBCSYSINI"), layout_.odbc_folder);
  EXPECT_EQ(::getenv("ODBCINI"), layout_.odbc_ini);
  // Two driver sections, each naming the path given to PrepareDemoInstall.
  EXPECT_EQ(demo_.Read(layout_.odbcinst_ini),
            "[NvxDemoSQLite3]\nDriver=/drivers/libsqlite3odbc.so\nDontDLClose=1\n\n"
            "[SQLite3]\nDriver=/drivers/libsqlite3odbc.so\nDontDLClose=1\n");
  EXPECT_EQ(demo_.Read(layout_.odbc_ini), "[NVXDEMO]\nDriver=NvxDemoSQLite3\nDatabase=" +
                                          layout_.database + "\nTimeout=10000\nStepAPI=1\n");
  EXPECT_EQ(ModeOf(layout_.odbcinst_ini), 0600);
  EXPECT_EQ(ModeOf(layout_.odbc_ini), 0600);
  // No odbc.ini.tmp may be left in the folder after the write.
  EXPECT_FALSE(fs::exists(layout_.odbc_ini + ".tmp"));

  // The default rule files, UTF-16LE with its mark, where the rule editor
  // offers them and, in force, in the group. The group had none.
  for (const std::string& config : {layout_.home + "Config/", layout_.data + "PUBLIC/Config/"}) {
    const std::string stops = demo_.Read(config + "stops.txt");
    // The literal is split after "\xFE" so that the 'A' is not read as part of the hex escape. The
    // six bytes are the UTF-16LE mark, then 'A' and a newline, each followed by a zero byte.
    EXPECT_EQ(stops.substr(0, 6), std::string("\xFF\xFE" "A\0\n\0", 6)) << config;
    EXPECT_GT(demo_.Read(config + "sound.txt").size(), 20u) << config;
  }
}

// A second run must keep settings it does not own and reset the ones it does.
TEST_F(DemoSetupTest, SecondRunKeepsOtherSettingsAndRewritesOdbcFiles) {
  PrepareDemoInstall(layout_, "/drivers/old.so");
  RegistryWrite("client_saport", "7010");
  RegistryWrite("path", "/elsewhere/");

  // A rule file that already exists is left as it is on the second run.
  std::ofstream(layout_.home + "Config/stops.txt") << "edited";
  PrepareDemoInstall(layout_, "/drivers/new.so");
  EXPECT_EQ(demo_.Read(layout_.home + "Config/stops.txt"), "edited");

  // client_saport survives, while "path" is written back to the layout's data folder.
  EXPECT_EQ(RegistryRead("client_saport"), "7010");
  EXPECT_EQ(RegistryRead("path"), layout_.data);
  EXPECT_EQ(demo_.Read(layout_.odbcinst_ini),
            "[NvxDemoSQLite3]\nDriver=/drivers/new.so\nDontDLClose=1\n\n"
            "[SQLite3]\nDriver=/drivers/new.so\nDontDLClose=1\n");
}

// A regular file stands where a folder must go, so creating "file/demo" fails. The exception's
// text must say so and name the path.
TEST_F(DemoSetupTest, UnwritableFolderIsReportedByPath) {
  std::ofstream(demo_.Root() + "/file") << "x";
  try {
    PrepareDemoInstall(DemoLayout(demo_.Root() + "/file/demo"), "/drivers/x.so");
    FAIL() << "no exception";
  } catch (CDemoSetupException& failure) {
    const std::u16string text = failure.GetErrorString(100);
    EXPECT_NE(text.find(u"Cannot create the folder"), std::u16string::npos);
    EXPECT_NE(text.find(u"/file/demo"), std::u16string::npos);
  }
}

// The whole road of the demo's corpus: the data source of the written
// odbc.ini reaches the SQLite file, and the table keeps UTF-8 text.
TEST_F(DemoSetupTest, CorpusLoadsThroughTheDemoDataSource) {
  PrepareDemoInstall(layout_, FindSqliteDriver());
  const std::vector<CPackage> packages = {
      {"caf\xc3\xa9", "misc", "first line\nsecond line"},
      {"tool", "", ""},
  };
  {
    COdbcSession database(DemoConnectionString());
    LoadPackages(database, packages);
    // If the second load appended instead of replacing, there would be rows 3 and 4, and the list
    // of rows would differ.
    LoadPackages(database, packages);  // a second load replaces the table
    // With a limit of 10 the two rows fit, so more is false. With a limit of 1, more reports the
    // row left behind.
    const COdbcRows rows =
        database.Query("select ID, NAME, SECTION, DESCRIPTION from PACKAGES order by ID", 10);
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"ID", "NAME", "SECTION", "DESCRIPTION"}));
    EXPECT_EQ(rows.rows, (std::vector<std::vector<std::string>>{
                             {"1", "caf\xc3\xa9", "misc", "first line\nsecond line"},
                             {"2", "tool", "", ""}}));
    EXPECT_FALSE(rows.more);
    EXPECT_TRUE(database.Query("select ID from PACKAGES", 1).more);
  }
  // The block above closes the session. The SQLite file the data source names must then exist on
  // disk.
  EXPECT_TRUE(fs::is_regular_file(layout_.database));
}

// A statement the driver refuses raises COdbcSessionException, and its text carries the driver's
// message, which names the missing table.
TEST_F(DemoSetupTest, RefusedStatementRaisesWithDriverText) {
  PrepareDemoInstall(layout_, FindSqliteDriver());
  COdbcSession database(DemoConnectionString());
  try {
    database.Run("select * from no_such_table");
    FAIL() << "no exception";
  } catch (COdbcSessionException& failure) {
    EXPECT_NE(std::u16string(failure.GetErrorString(100)).find(u"no_such_table"),
              std::u16string::npos);
  }
}

}  // namespace
