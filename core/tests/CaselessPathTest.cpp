// Lookups of existing files and folders whatever the case of their names.
#include "core/CaselessPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/support/FileTimes.h"
#include "platform/ChangeWatch.h"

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

struct LookupCase {
  const char* name;
  std::vector<std::string> made;  // files; a name ending in '/' is a folder
  const char* in;                 // the folder looked in, under the test's own
  const char* asked;
  const char* found;              // what FindCaseless finds; nullptr: nothing
};

const LookupCase kLookupCases[] = {
    {"ExactSpellingIsFound", {"DOCS.sdx"}, "", "DOCS.sdx", "DOCS.sdx"},
    {"OtherCaseOfAFileIsFound", {"docs.Sdx"}, "", "DOCS.SDX", "docs.Sdx"},
    {"OtherCaseOfAFolderIsFound", {"config/"}, "", "Config", "config"},
    {"ExactSpellingWinsOverAnotherCase", {"docs.fst", "DOCS.fst"}, "", "DOCS.fst", "DOCS.fst"},
    // "été" in 1252.
    {"LettersOfTheCodePageMatchInAnyCase", {"\xE9t\xE9.del"}, "", "\xC9T\xC9.DEL", "\xE9t\xE9.del"},
    {"MissingNameKeepsTheSpellingGiven", {"OTHER.sdx"}, "", "New.sdx", nullptr},
    {"MissingFolderHoldsNothing", {}, "absent/", "a", nullptr},
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class CaselessLookupTest : public CaselessPathTest,
                           public testing::WithParamInterface<LookupCase> {};

// FindCaseless gives the path of the entry found; CaselessPath gives the
// same, or the name as asked when there is none.
TEST_P(CaselessLookupTest, FindsTheEntryWhateverItsCase) {
  const LookupCase& c = GetParam();
  for (const std::string& name : c.made) {
    if (name.ends_with("/")) {
      std::filesystem::create_directory(folder_ + name);
    } else {
      Touch(name);
    }
  }
  const std::string folder = folder_ + c.in;
  const std::optional<std::string> expected =
      c.found != nullptr ? std::optional<std::string>(folder + c.found) : std::nullopt;
  EXPECT_EQ(FindCaseless(folder, c.asked), expected);
  EXPECT_EQ(CaselessPath(folder, c.asked), expected.value_or(folder + c.asked));
  EXPECT_EQ(PathExists(folder + (c.found != nullptr ? c.found : c.asked)), c.found != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lookups, CaselessLookupTest, testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

// A statement lists a folder once for the names missing in their exact
// spelling; an entry added later is found by the next statement.
TEST_F(CaselessPathTest, AStatementListsAFolderOnceAndTheNextListsItAgain) {
  Touch("a.del");
  {
    const change_watch::Scope statement;
    EXPECT_EQ(FindCaseless(folder_, "A.DEL"), folder_ + "a.del");
    EXPECT_EQ(FindCaseless(folder_, "B.DEL"), std::nullopt);
    Touch("b.del");
    // The exact spelling is always looked at first.
    EXPECT_EQ(FindCaseless(folder_, "b.del"), folder_ + "b.del");
  }
  const change_watch::Scope next;
  EXPECT_EQ(FindCaseless(folder_, "B.DEL"), folder_ + "b.del");
  EXPECT_EQ(FindCaseless(folder_, "C.DEL"), std::nullopt);
}

}  // namespace
