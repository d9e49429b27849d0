/*
 * Tests how CGiRules loads sound rules from the group's sound.txt and applies them: each case
 * writes the file, loads it, then checks the variants that ApplySound2 gives for one word. A file
 * that is missing, or holds a cut rule, loads nothing and leaves words unchanged.
 */
#include "search/GiRules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "search/tests/support/SearchFolder.h"

namespace {

class GiRulesTest : public testing::Test {
 protected:
  // sound.txt of the group: UTF-16LE with its mark.
  void WriteRules(const std::u16string& text) {
    // Opening without append truncates, so each call replaces the rules of the previous case.
    std::ofstream out(folder_.Group() + "Config/sound.txt", std::ios::binary);
    out.put(static_cast<char>(0xFF));
    out.put(static_cast<char>(0xFE));
    for (char16_t c : text) {
      // Low byte first, as UTF-16LE needs: 'P' (0x50) is written as 0x50 0x00.
      out.put(static_cast<char>(c & 0xFF));
      out.put(static_cast<char>(c >> 8));
    }
  }

  std::u16string Sound(const std::u16string& word) {
    std::u16string text = word;
    rules_.ApplySound2(text);
    return text;
  }

  nvx_test::SearchFolder folder_;
  // Declared after folder_ so that folder_.settings exists when rules_ is built.
  CGiRules rules_{folder_.settings};
};

TEST_F(GiRulesTest, MissingFileLeavesWordsUnchanged) {
  EXPECT_EQ(rules_.LoadRules("sound.txt"), 1);
  EXPECT_EQ(Sound(u"CAT"), u"CAT");
}

struct SoundCase {
  const char16_t* rules;
  const char16_t* word;
  const char16_t* variants;
};

// Each expected string lists the word itself first, then its variants, each followed by one space.
const SoundCase kSoundCases[] = {
    {u"PH = F", u"PHILIPH", u"PHILIPH FILIPH FILIF "},
    {u"# = S", u"CAT", u"CAT CATS "},
    {u"# = S", u"CATS", u"CATS CATSS CAT "},
    {u"|K - C", u"KAK", u"KAK CAK "},
    {u"K|\r\n- C", u"KAK", u"KAK KAC "},
    {u"S = #", u"CATS", u"CATS CAT "},  // the empty reverse entry never acts
    {u"", u"CAT", u"CAT "},             // the mark alone: loaded, no rules
};

TEST_F(GiRulesTest, SoundVariants) {
  for (const SoundCase& c : kSoundCases) {
    WriteRules(c.rules);
    ASSERT_EQ(rules_.LoadRules("sound.txt"), 0);
    EXPECT_EQ(Sound(c.word), c.variants);
  }
}

TEST_F(GiRulesTest, LongFilesAreReadWholeAndCutRulesLoadNothing) {
  std::u16string text;
  for (int i = 0; i < 400; ++i) text += u"AAAAA - B\r\n";  // 8800 bytes
  text += u"PH = F";
  WriteRules(text);
  ASSERT_EQ(rules_.LoadRules("sound.txt"), 0);
  EXPECT_EQ(rules_.RuleCount(), 402);
  WriteRules(u"PH = F X");
  // A rule with an extra token fails the whole load: the rules loaded just before are dropped too,
  // so PH stays PH.
  EXPECT_EQ(rules_.LoadRules("sound.txt"), 1);
  EXPECT_FALSE(rules_.IsLoaded());
  EXPECT_EQ(Sound(u"PH"), u"PH");
}

}  // namespace
