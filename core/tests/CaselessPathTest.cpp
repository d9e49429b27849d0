// Lookups of existing files and folders whatever the case of their names.
#include "core/CaselessPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/tests/support/FileTimes.h"

namespace {

using caseless_path::CaselessPath;
using caseless_path::FindCaseless;
using caseless_path::PathExists;

class CaselessPathTest : public testing::Test {
 protected:
  CaselessPathTest() {
    std::string pattern = testing::TempDir() + "nvx-caseless-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern + "/";
  }
  ~CaselessPathTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void Touch(const std::string& name) const { std::ofstream(folder_ + name) << "x"; }

  std::string folder_;
};

TEST_F(CaselessPathTest, ExactSpellingIsFound) {
  Touch("DOCS.sdx");
  EXPECT_EQ(FindCaseless(folder_, "DOCS.sdx"), folder_ + "DOCS.sdx");
  EXPECT_TRUE(PathExists(folder_ + "DOCS.sdx"));
}

TEST_F(CaselessPathTest, OtherCaseOfAFileIsFound) {
  Touch("docs.Sdx");
  EXPECT_EQ(FindCaseless(folder_, "DOCS.SDX"), folder_ + "docs.Sdx");
  EXPECT_EQ(CaselessPath(folder_, "DOCS.SDX"), folder_ + "docs.Sdx");
}

TEST_F(CaselessPathTest, OtherCaseOfAFolderIsFound) {
  std::filesystem::create_directory(folder_ + "config");
  EXPECT_EQ(CaselessPath(folder_, "Config"), folder_ + "config");
}

TEST_F(CaselessPathTest, ExactSpellingWinsOverAnotherCase) {
  Touch("docs.fst");
  Touch("DOCS.fst");
  EXPECT_EQ(CaselessPath(folder_, "DOCS.fst"), folder_ + "DOCS.fst");
}

TEST_F(CaselessPathTest, LettersOfTheCodePageMatchInAnyCase) {
  Touch("\xE9t\xE9.del");  // "été" in 1252
  EXPECT_EQ(CaselessPath(folder_, "\xC9T\xC9.DEL"), folder_ + "\xE9t\xE9.del");
}

TEST_F(CaselessPathTest, MissingNameKeepsTheSpellingGiven) {
  Touch("OTHER.sdx");
  EXPECT_EQ(FindCaseless(folder_, "New.sdx"), std::nullopt);
  EXPECT_EQ(CaselessPath(folder_, "New.sdx"), folder_ + "New.sdx");
  EXPECT_FALSE(PathExists(folder_ + "New.sdx"));
}

TEST_F(CaselessPathTest, MissingFolderHoldsNothing) {
  EXPECT_EQ(FindCaseless(folder_ + "absent/", "a"), std::nullopt);
  EXPECT_EQ(CaselessPath(folder_ + "absent/", "a"), folder_ + "absent/a");
}

// Sets the folder's access and modification times to `when`.
void SetFolderTime(const std::string& folder, const timespec& when) {
  const timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, folder.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

using nvx_test::SecondsAgo;

TEST_F(CaselessPathTest, AMissIsRememberedOnlyWhileTheFolderStaysTheSame) {
  SetFolderTime(folder_, SecondsAgo(60));
  EXPECT_EQ(FindCaseless(folder_, "NEW.SDX"), std::nullopt);
  // An entry added in another spelling changes the folder's time: found.
  Touch("new.sdx");
  EXPECT_EQ(FindCaseless(folder_, "NEW.SDX"), folder_ + "new.sdx");
  std::filesystem::remove(folder_ + "new.sdx");
  const timespec old = SecondsAgo(60);
  SetFolderTime(folder_, old);
  EXPECT_EQ(FindCaseless(folder_, "NEW.SDX"), std::nullopt);
  // The miss is taken from memory while device, inode and time agree: an
  // entry whose addition is hidden by setting the old time back is not seen.
  Touch("New.Sdx");
  SetFolderTime(folder_, old);
  EXPECT_EQ(FindCaseless(folder_, "NEW.SDX"), std::nullopt);
  SetFolderTime(folder_, SecondsAgo(30));
  EXPECT_EQ(FindCaseless(folder_, "NEW.SDX"), folder_ + "New.Sdx");
}

TEST_F(CaselessPathTest, AMissInAFolderChangedJustNowIsNotRemembered) {
  EXPECT_EQ(FindCaseless(folder_, "LATE.SDX"), std::nullopt);
  // Within the same tick of a coarse clock the folder's time may not move.
  struct stat before;
  ASSERT_EQ(::stat(folder_.c_str(), &before), 0);
  Touch("late.sdx");
  SetFolderTime(folder_, before.st_mtim);
  EXPECT_EQ(FindCaseless(folder_, "LATE.SDX"), folder_ + "late.sdx");
}

}  // namespace
