/*
 * Tests how CGlobalRules reads a group's stop words (stops.txt) and character translations
 * (lang.txt). The cases cover upper-casing and exact matching, byte-order marks and text
 * encodings, the direction of each pair, the 99-character limit on translated words, and the
 * errors raised by a malformed translation file. Each test writes its files first and only then
 * builds the rules from settings_.
 */
#include "core/text/GlobalRules.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "core/Value.h"
#include "core/tests/support/InstallFolder.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

class GlobalRulesTest : public testing::Test {
 protected:
  // Each test starts from a fresh install folder holding the PUBLIC group, whose Config folder
  // WriteRules writes into.
  void SetUp() override { install_.MakeGroup("PUBLIC"); }

  // Writes a rule file as UTF-16LE, with a byte-order mark when asked.
  void WriteRules(const char* name, std::u16string_view text, bool mark = true) const {
    std::string bytes;
    if (mark) bytes = "\xFF\xFE";
    for (char16_t c : text) {
      // Low byte before high byte gives UTF-16LE, preceded by the mark FF FE when asked.
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream(install_.Data() + "PUBLIC/Config/" + name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::u16string Translated(CGlobalRules& rules, std::u16string word) const {
    // The NUL padding gives the translation a full buffer of kMaxTextLength + 1 characters to grow
    // into; c_str below stops at the first NUL.
    word.resize(CGlobalRules::kMaxTextLength + 1, u'\0');
    rules.ApplyCharacterTranslationW(word.data());
    return std::u16string(word.c_str());
  }

  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
};

TEST_F(GlobalRulesTest, MissingFilesSwitchTheRulesOff) {
  CGlobalRules rules(settings_);
  EXPECT_EQ(rules.StopWordsLoaded(), 0);
  EXPECT_EQ(rules.TranslationsLoaded(), 0);
  EXPECT_EQ(rules.IsStopWord("THE"), 0);
}

TEST_F(GlobalRulesTest, StopWordsAreUpperCasedAndMatchedExactly) {
  // Three stop words result: the empty line gives none, the leading blanks of And are dropped, and
  // a line ended by LF alone counts as one ended by CR LF.
  WriteRules("stops.txt", u"the\r\n  And\r\n\r\n\u00e4rger\n");
  CGlobalRules rules(settings_);
  EXPECT_EQ(rules.StopWordsLoaded(), 1);
  EXPECT_EQ(rules.StopWordCount(), 3);
  EXPECT_EQ(rules.IsStopWord("THE"), 1);
  EXPECT_EQ(rules.IsStopWordW(u"AND"), 1);
  EXPECT_EQ(rules.IsStopWord("\xC4RGER"), 1);
  // Matching is exact, so the caller must upper-case first, and a prefix such as TH is no stop
  // word.
  EXPECT_EQ(rules.IsStopWord("the"), 0);
  EXPECT_EQ(rules.IsStopWord("TH"), 0);
}

// The first character was once dropped even when it was not a mark.
TEST_F(GlobalRulesTest, OnlyARealByteOrderMarkIsSkipped) {
  WriteRules("stops.txt", u"the and", false);
  CGlobalRules rules(settings_);
  EXPECT_EQ(rules.IsStopWord("THE"), 1);
  // If the first character had been dropped as a mark, HE would be a stop word.
  EXPECT_EQ(rules.IsStopWord("HE"), 0);
}

// The console's rule editor (LoadTextFile), the rule check and the engines
// read a rule file alike in every form it comes in. The editor and the
// check once dropped the first character of UTF-16LE without its mark and
// read big-endian as little-endian, and the check wrote that back.
TEST_F(GlobalRulesTest, EditorCheckAndEnginesReadEveryFormAlike) {
  // Already in the normal form, so that a check keeps the text as it is.
  const std::u16string text = u"\u00c4 - AE\r\nOE - \u00d6\r\n";
  const auto utf16 = [&](bool big_endian) {
    std::string bytes;
    for (char16_t c : text) {
      const char high = static_cast<char>(c >> 8);
      const char low = static_cast<char>(c & 0xFF);
      bytes += big_endian ? high : low;
      bytes += big_endian ? low : high;
    }
    return bytes;
  };
  // Builds new rules on every call so that the file is read as it now stands; both lines must give
  // a pair.
  const auto translated = [&] {
    CGlobalRules rules(settings_);
    EXPECT_EQ(rules.PairCount(), 2);
    // The first line's letter becomes AE, and OE becomes the second line's letter.
    return WideToUtf8(Translated(rules, u"\u00c4OE"));
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"Utf16LittleEndianWithMark", "\xFF\xFE" + utf16(false)},
      {"Utf16LittleEndianWithoutMark", utf16(false)},
      {"Utf16BigEndianWithMark", "\xFE\xFF" + utf16(true)},
      {"Utf8", WideToUtf8(text)},
      {"Utf8WithMark", "\xEF\xBB\xBF" + WideToUtf8(text)},
      {"Windows1252", WideToAnsi(text)},
  };
  const std::string path = install_.Data() + "PUBLIC/Config/lang.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_EQ(WideToUtf8(CSTDFUN::LoadTextFile(path.c_str())), WideToUtf8(text));
    EXPECT_EQ(translated(), "AE\u00d6");
    EXPECT_NO_THROW(CSTDFUN::CheckRules(path.c_str()));
    std::ifstream in(path, std::ios::binary);
    // After CheckRules, the file is UTF-16LE with its mark, whatever form it was written in, and
    // the rules read that form the same way.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xFF\xFE" + utf16(false));
    EXPECT_EQ(translated(), "AE\u00d6");
  }
}

TEST_F(GlobalRulesTest, AFileHoldingOnlyTheMarkLoadsNothing) {
  // Empty text writes the mark alone, so each file counts as loaded but holds no entry.
  WriteRules("stops.txt", u"");
  WriteRules("lang.txt", u"");
  CGlobalRules rules(settings_);
  EXPECT_EQ(rules.StopWordsLoaded(), 1);
  EXPECT_EQ(rules.StopWordCount(), 0);
  EXPECT_EQ(rules.TranslationsLoaded(), 1);
  EXPECT_EQ(rules.PairCount(), 0);
}

TEST_F(GlobalRulesTest, TranslationsFollowTheirDirection) {
  WriteRules("lang.txt", u"AE = \u00C4\r\nA B\nOE - O\nX Y\nSS - #\n");
  CGlobalRules rules(settings_);
  ASSERT_EQ(rules.TranslationsLoaded(), 1);
  // (AE, Ä) (Ä, AE) (A, B) (B, A) (OE, O) (X, Y) (SS, "")
  EXPECT_EQ(rules.PairCount(), 7);
  EXPECT_EQ(Translated(rules, u"M\u00C4DCHEN"), u"MAEDCHEN");
  EXPECT_EQ(Translated(rules, u"MAEDCHEN"), u"MAEDCHEN");
  // B goes to A, OE to O and X to Y; the A that B became is not turned back into B.
  EXPECT_EQ(Translated(rules, u"BOEX"), u"AOY");
  // A # as target text means the empty text, so SS is removed.
  EXPECT_EQ(Translated(rules, u"STRASSE"), u"STRAE");
  EXPECT_EQ(Translated(rules, u"oe"), u"oe");

  char word[CGlobalRules::kMaxTextLength + 1] = "M\xC4" "DCHEN";
  rules.ApplyCharacterTranslation(word);
  EXPECT_STREQ(word, "MAEDCHEN");
}

TEST_F(GlobalRulesTest, TranslationsNeverGrowAWordPast99Characters) {
  WriteRules("lang.txt", u"Q - QQ\nZ - Y\n");
  CGlobalRules rules(settings_);
  const std::u16string word = std::u16string(98, u'Z') + u"Q";
  // 98 Z and one Q make 99 characters, and doubling Q would reach 100, so only Z to Y applies;
  // with 97 Z there is room for the word to grow to 99.
  EXPECT_EQ(Translated(rules, word), std::u16string(98, u'Y') + u"Q");
  const std::u16string shorter = std::u16string(97, u'Z') + u"Q";
  EXPECT_EQ(Translated(rules, shorter), std::u16string(97, u'Y') + u"QQ");
}

// The string forms apply the same 99/100 rule to a whole string.
TEST_F(GlobalRulesTest, StringFormsTranslateWithTheSameLimit) {
  WriteRules("lang.txt", u"Q - QQ\nZ - Y\n");
  CGlobalRules rules(settings_);
  CWStr wide((std::u16string(98, u'Z') + u"Q").c_str());
  rules.ApplyCharacterTranslationW(wide);
  EXPECT_EQ(std::u16string(wide.Text()), std::u16string(98, u'Y') + u"Q");
  CStr narrow((std::string(97, 'Z') + "Q").c_str());
  rules.ApplyCharacterTranslation(narrow);
  EXPECT_EQ(std::string(narrow.Text()), std::string(97, 'Y') + "QQ");
  CWStr longer(std::u16string(100, u'Z').c_str());
  rules.ApplyCharacterTranslationW(longer);
  // A string of 100 characters, already past the limit, is left wholly untranslated.
  EXPECT_EQ(std::u16string(longer.Text()), std::u16string(100, u'Z'));
}

struct BadRules {
  const char* name;
  std::u16string text;
};

class GlobalRulesBadLangTest : public GlobalRulesTest,
                               public testing::WithParamInterface<BadRules> {};

TEST_P(GlobalRulesBadLangTest, RaisesRulesError) {
  WriteRules("lang.txt", GetParam().text);
  try {
    CGlobalRules rules(settings_);
    FAIL() << "no error";
  } catch (const CGlobalRulesException& error) {
    EXPECT_EQ(error.GetNumber(), kErrRules);
  }
}

// The cases are an operator with nothing after it, a source text with no target, and a target of
// 100 characters, one past the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalRulesBadLangTest,
    testing::Values(BadRules{"EndsAfterOperator", u"A = B\nX ="},
                    BadRules{"EndsAfterFrom", u"A - B\nX"},
                    BadRules{"TextTooLong", u"A - " + std::u16string(100, u'B')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GlobalRulesTest, RulesErrorText) {
  WriteRules("lang.txt", u"X =");
  try {
    CGlobalRules rules(settings_);
    FAIL() << "no error";
  } catch (CGlobalRulesException& error) {
    // The error text names the module and the method and ends in CR LF.
    EXPECT_EQ(std::u16string(error.GetErrorString(100)),
              u"General rules error (Module:GlobalRules, Method:LoadCharacterTranslations)\r\n");
  }
}

}  // namespace
