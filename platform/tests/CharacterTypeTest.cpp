#include "platform/CharacterType.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The variables that decide a locale, put back as they were when a case ends.
class SavedLocaleEnvironment {
 public:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_CTYPE", "LANG", "LC_NUMERIC",
                                           "LC_COLLATE", "LC_TIME", "LC_MESSAGES",
                                           "LC_MONETARY"};

  SavedLocaleEnvironment() : character_type_(std::setlocale(LC_CTYPE, nullptr)) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedLocaleEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::setlocale(LC_CTYPE, character_type_.c_str());
  }

 private:
  std::string character_type_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(unset)";
}

struct CharacterTypeCase {
  const char* name;
  const char* in_force;  // the process's character type before the call
  std::vector<std::pair<const char*, const char*>> environment;  // the rest unset
  CharacterTypeEnvironment follow;
  const char* chosen;
  // What the environment says afterwards: LC_ALL, LC_CTYPE, LANG, LC_NUMERIC.
  std::vector<std::string> after;
};

// A program started with no locale, or with one whose code set is not
// UTF-8, reads text as UTF-8 (C.UTF-8); a UTF-8 locale that the
// environment or the program itself chose is kept.
TEST(CharacterTypeTest, AUtf8CharacterTypeIsKeptOrChosen) {
  const CharacterTypeCase cases[] = {
      {"NoLocale", "C", {}, CharacterTypeEnvironment::kFollow, "C.UTF-8",
       {"(unset)", "C.UTF-8", "(unset)", "(unset)"}},
      {"LangC", "C", {{"LANG", "C"}}, CharacterTypeEnvironment::kFollow, "C.UTF-8",
       {"(unset)", "C.UTF-8", "C", "(unset)"}},
      {"LangPosix", "C", {{"LANG", "POSIX"}}, CharacterTypeEnvironment::kFollow, "C.UTF-8",
       {"(unset)", "C.UTF-8", "POSIX", "(unset)"}},
      {"LangNotInstalled", "C", {{"LANG", "xx_YY.UTF-8"}}, CharacterTypeEnvironment::kFollow,
       "C.UTF-8", {"(unset)", "C.UTF-8", "xx_YY.UTF-8", "(unset)"}},
      // LC_ALL would override the character type for a later reader of the
      // environment: the other categories keep its value.
      {"AllCOverUtf8Lang", "C", {{"LC_ALL", "C"}, {"LANG", "C.utf8"}},
       CharacterTypeEnvironment::kFollow, "C.UTF-8", {"(unset)", "C.UTF-8", "C.utf8", "C"}},
      {"LangUtf8", "C", {{"LANG", "C.utf8"}}, CharacterTypeEnvironment::kFollow, "C.utf8",
       {"(unset)", "(unset)", "C.utf8", "(unset)"}},
      {"CtypeUtf8OverLangC", "C", {{"LC_CTYPE", "C.utf8"}, {"LANG", "C"}},
       CharacterTypeEnvironment::kFollow, "C.utf8", {"(unset)", "C.utf8", "C", "(unset)"}},
      {"AllUtf8", "C", {{"LC_ALL", "C.utf8"}}, CharacterTypeEnvironment::kFollow, "C.utf8",
       {"C.utf8", "(unset)", "(unset)", "(unset)"}},
      // A library inside a user's program leaves the environment alone, and
      // keeps a UTF-8 character type that the program set.
      {"LibraryNoLocale", "C", {}, CharacterTypeEnvironment::kLeave, "C.UTF-8",
       {"(unset)", "(unset)", "(unset)", "(unset)"}},
      {"LibraryProgramsUtf8", "C.utf8", {{"LANG", "C"}}, CharacterTypeEnvironment::kLeave,
       "C.utf8", {"(unset)", "(unset)", "C", "(unset)"}},
  };
  for (const CharacterTypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SavedLocaleEnvironment saved;
    for (const char* name : SavedLocaleEnvironment::kNames) ::unsetenv(name);
    for (const auto& [name, value] : c.environment) ::setenv(name, value, 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, c.in_force), nullptr);

    EXPECT_EQ(UseUtf8CharacterType(c.follow), c.chosen);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), c.chosen);
    EXPECT_TRUE(CharacterTypeIsUtf8());
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    const std::vector<std::string> after = {Variable("LC_ALL"), Variable("LC_CTYPE"),
                                            Variable("LANG"), Variable("LC_NUMERIC")};
    EXPECT_EQ(after, c.after);
    // A later reader of the environment (a window toolkit) gets UTF-8 too.
    if (c.follow == CharacterTypeEnvironment::kFollow) {
      ASSERT_NE(std::setlocale(LC_CTYPE, ""), nullptr);
      EXPECT_TRUE(CharacterTypeIsUtf8());
    }
  }
}

}  // namespace
