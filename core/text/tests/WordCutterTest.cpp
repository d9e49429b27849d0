#include "core/text/WordCutter.h"

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/text/Stemmer.h"
#include "core/StringFuncU.h"
#include "core/tests/support/InstallFolder.h"

namespace {

class WordCutterTest : public testing::Test {
 protected:
  void SetUp() override { install_.MakeGroup("PUBLIC"); }

  CGlobalRules& Rules() {
    if (!rules_) rules_ = std::make_unique<CGlobalRules>(settings_);
    return *rules_;
  }

  static std::vector<std::string> Cut(const CWordCutter& cutter, std::string_view text) {
    std::vector<std::string> words;
    cutter.CutText(text, [&](const std::string& word) { words.push_back(word); });
    return words;
  }
  static std::vector<std::string> CutAsRead(const CWordCutter& cutter, std::u16string_view text) {
    std::vector<std::string> words;
    cutter.CutTextAsRead(text, [&](const std::string& word) { words.push_back(word); });
    return words;
  }
  static std::vector<std::u16string> CutW(const CWordCutter& cutter, std::u16string_view text) {
    std::vector<std::u16string> words;
    cutter.CutTextW(text, [&](const std::u16string& word) { words.push_back(word); });
    return words;
  }

  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
  std::unique_ptr<CGlobalRules> rules_;
};

using Words = std::vector<std::string>;

TEST_F(WordCutterTest, CutsAtEverySeparatorAndUpperCasesWithTheCodePage) {
  CWordCutter cutter(nullptr, kDefaultSeparators, false);
  EXPECT_EQ(Cut(cutter, "  hello,, world.(\xe9t\xe9)  "), (Words{"HELLO", "WORLD", "\xC9T\xC9"}));
  EXPECT_EQ(CutW(cutter, u"  hello,, world.(\u00e9t\u00e9)  "),
            (std::vector<std::u16string>{u"HELLO", u"WORLD", u"\u00c9T\u00c9"}));
  EXPECT_TRUE(Cut(cutter, ";;  ..").empty());
  EXPECT_TRUE(Cut(cutter, "").empty());
}

// Without the blank among the separators, blanks around a word once stayed
// in the stored word, and a blank-only piece became an empty word. Tabs,
// line feeds and carriage returns are blanks too, in 8-bit words as in
// UTF-16 words (8-bit words once kept them).
TEST_F(WordCutterTest, WordsNeverKeepBlanksAndEmptyWordsAreDropped) {
  CWordCutter cutter(nullptr, u";", false);
  EXPECT_EQ(Cut(cutter, " a ;   ; big cat ;x"), (Words{"A", "BIG CAT", "X"}));
  EXPECT_EQ(CutW(cutter, u" a ;   ;x").size(), 2u);
  EXPECT_EQ(Cut(cutter, "tab\t;\tx;\r\nline\r\n; \t ;a\tb"), (Words{"TAB", "X", "LINE", "A\tB"}));
  EXPECT_EQ(CutW(cutter, u"tab\t;\tx;\r\nline\r\n; \t ;a\tb"),
            (std::vector<std::u16string>{u"TAB", u"X", u"LINE", u"A\tB"}));
  // A word worked singly (as the search works its words) likewise.
  std::string stored;
  ASSERT_TRUE(cutter.ProcessWord("\ttab\t", stored));
  EXPECT_EQ(stored, "TAB");
  EXPECT_FALSE(cutter.ProcessWord("\t\r\n", stored));
}

// A NUL byte ends a word (the rules and the stemmer see terminated text)
// but separates nothing unless it is a separator; the word handed on as a
// view equals the one handed on as a string.
TEST_F(WordCutterTest, NulEndsTheWordUnlessItSeparates) {
  using namespace std::string_literals;
  CWordCutter cutter(nullptr, kDefaultSeparators, false);
  EXPECT_EQ(Cut(cutter, "ab\0cd ef"s), (Words{"AB", "EF"}));
  EXPECT_EQ(Cut(cutter, "\0ab x"s), (Words{"X"}));
  EXPECT_EQ(Cut(cutter, std::string(198, 'q') + "\0\0zz"s), (Words{std::string(198, 'Q')}));
  std::vector<std::string> viewed;
  cutter.CutText("ab\0cd ef"s, [&](std::string_view word) { viewed.emplace_back(word); });
  EXPECT_EQ(viewed, (Words{"AB", "EF"}));
  CWordCutter nul_separates(nullptr, std::u16string(u"\0 ", 2), false);
  EXPECT_EQ(Cut(nul_separates, "ab\0cd ef"s), (Words{"AB", "CD", "EF"}));
}

TEST_F(WordCutterTest, LongPiecesAreCutTo199Characters) {
  CWordCutter cutter(nullptr, kDefaultSeparators, false);
  const std::string piece(250, 'q');
  EXPECT_EQ(Cut(cutter, "a " + piece + " b"), (Words{"A", std::string(199, 'Q'), "B"}));
  EXPECT_EQ(CutW(cutter, std::u16string(300, u'z')),
            (std::vector<std::u16string>{std::u16string(199, u'Z')}));
}

// Runs of ASCII letters and digits are cased 16 bytes at a time where the
// separators leave them alone: every text cuts as its pieces do one by one
// through ProcessWord, whatever the lengths of the runs and where a byte
// above 0x7F, a blank, a NUL or a mark falls in them; also where letters or
// digits are separators, which rules the 16-byte way out, and where the
// bytes just outside the ranges of letters and digits are (a range one byte
// too wide would run over them).
TEST_F(WordCutterTest, RunsOfLettersAndDigitsCutAsTheirPiecesDo) {
  const std::string bytes =
      std::string("abcxyzABCXYZ0189_'\xe9\xc9\xff\x80 ") + std::string(1, '\0') + "@[`{/:";
  std::mt19937 random(11);
  for (const std::u16string& separators :
       {std::u16string(u" .,-"), std::u16string(u"e1 ,"), std::u16string(u"@[`{/:"),
        std::u16string(u" @"), std::u16string(u" ["), std::u16string(u" `"),
        std::u16string(u" {"), std::u16string(u" /"), std::u16string(u" :")}) {
    CWordCutter cutter(nullptr, separators, false);
    for (int round = 0; round < 400; ++round) {
      std::string text;
      // Pieces of up to 40 bytes, now and then one past the longest word.
      for (int piece = 0; piece < 6; ++piece) {
        const size_t length = random() % 20 == 0 ? 230 : random() % 41;
        for (size_t at = 0; at < length; ++at) {
          // Mostly letters and digits, so that long runs come.
          text += random() % 4 != 0 ? bytes[random() % 12] : bytes[random() % bytes.size()];
        }
        text += static_cast<char>(separators[random() % separators.size()]);
      }
      Words expected;
      std::string piece, stored;
      for (char c : text + static_cast<char>(separators[0])) {
        if (cutter.Separators().find(c) == std::string::npos) {
          piece += c;
          continue;
        }
        if (!piece.empty() && cutter.ProcessWord(piece, stored)) expected.push_back(stored);
        piece.clear();
      }
      ASSERT_EQ(Cut(cutter, text), expected) << "round " << round;
    }
  }
}

TEST_F(WordCutterTest, StopWordsAreDroppedBeforeTranslation) {
  install_.WriteRules("PUBLIC", "stops.txt", u"the\r\nof\r\n");
  install_.WriteRules("PUBLIC", "lang.txt", u"\u00c4 - AE\r\nOF - XX\r\n");
  CWordCutter cutter(&Rules(), kDefaultSeparators, false);
  // "of" is a stop word; inside a word it is translated.
  EXPECT_EQ(Cut(cutter, "The size of \xe4rger proof"), (Words{"SIZE", "AERGER", "PROXX"}));
  EXPECT_EQ(CutW(cutter, u"the \u00e4rger"), (std::vector<std::u16string>{u"AERGER"}));
}

TEST_F(WordCutterTest, OnlyEightBitWordsAreStemmedAndOnlyWhenAsked) {
  CWordCutter stemming(nullptr, kDefaultSeparators, true);
  CWordCutter plain(nullptr, kDefaultSeparators, false);
  const std::string stem = CStemmer::StemText("CONNECTIONS");
  ASSERT_NE(stem, "CONNECTIONS");
  EXPECT_EQ(Cut(stemming, "connections"), (Words{stem}));
  EXPECT_EQ(Cut(plain, "connections"), (Words{"CONNECTIONS"}));
  EXPECT_EQ(CutW(stemming, u"connections"), (std::vector<std::u16string>{u"CONNECTIONS"}));
}

// A separator that the code page lacks is not the "?" of 8-bit text.
TEST_F(WordCutterTest, SeparatorTheCodePageLacksIsNoQuestionMarkInEightBitText) {
  CWordCutter cutter(nullptr, u"\u4e00 ", false);
  EXPECT_EQ(cutter.Separators(), " ");
  EXPECT_EQ(Cut(cutter, "why? not"), (Words{"WHY?", "NOT"}));
}

// Text read as UTF-16 for an 8-bit findex is cut before it is converted:
// a character that the code page lacks becomes "?" inside its word, also
// where "?" separates (it once cut the word there, and text of such
// characters alone gave no word), unless it is a separator itself: then it
// cuts, as in UTF-16 text (it once stayed in its word as "?"). A real "?"
// still separates; a surrogate pair is one character; the steps after
// cutting are those of 8-bit words.
TEST_F(WordCutterTest, TextAsReadKeepsWhatTheCodePageLacksInItsWord) {
  install_.WriteRules("PUBLIC", "stops.txt", u"the\r\n\u00bfx\r\n");
  install_.WriteRules("PUBLIC", "lang.txt", u"\u00c4 - AE\r\n");
  const struct {
    const char* name;
    std::u16string_view separators;
    bool stemming;
    std::u16string text;
    Words words;
  } cases[] = {
      {"Joined", kDefaultSeparators, false, u"caf\u00e9\u0436bar", {"CAF\xC9?BAR"}},
      {"Between", kDefaultSeparators, false, u"a\u0436b", {"A?B"}},
      {"Alone", kDefaultSeparators, false, u"\u041f\u0440\u0438\u0432\u0435\u0442", {"??????"}},
      {"RealMarkSeparates", kDefaultSeparators, false, u"why? a\u0436b", {"WHY", "A?B"}},
      {"SpaceOnly", u" ", false, u"a\u0436b red? fox", {"A?B", "RED?", "FOX"}},
      {"SurrogatePairIsOneCharacter", kDefaultSeparators, false, u"x\U0001F600y", {"X?Y"}},
      {"SeparatorTheCodePageLacks", u"\u4e00 ", false, u"a\u4e00b c", {"A", "B", "C"}},
      {"SeparatorsInAndOutOfTheCodePage", u"\u0416\u00c9", false, u"p\u0416q x\u00c9y p\u0436q",
       {"P", "Q X", "Y P?Q"}},
      {"LongPieceKeeps199", kDefaultSeparators, false, std::u16string(250, u'\u0436'),
       {std::string(199, '?')}},
      {"LongPieceOfPairsKeeps199", kDefaultSeparators, false,
       [] {
         std::u16string pairs;
         for (int i = 0; i < 250; ++i) pairs += u"\U0001F600";
         return pairs;
       }(),
       {std::string(199, '?')}},
      {"StopWordsAndTranslation", kDefaultSeparators, false,
       u"the \u00e4\u0436 \u00bf\u0436 \u00bfx", {"AE?", "\xBF?"}},
      {"Stemming", kDefaultSeparators, true, u"connections\u0436 connections",
       {CStemmer::StemText("CONNECTIONS?"), CStemmer::StemText("CONNECTIONS")}},
      {"BlanksAtTheEndsGo", u";", false, u" \u0436 ;\t", {"?"}},
  };
  for (const auto& c : cases) {
    CWordCutter cutter(&Rules(), c.separators, c.stemming);
    EXPECT_EQ(CutAsRead(cutter, c.text), c.words) << c.name;
  }
}

TEST_F(WordCutterTest, ProcessWordGivesTheSearchFormOfOneWord) {
  install_.WriteRules("PUBLIC", "stops.txt", u"and\r\n");
  CWordCutter cutter(&Rules(), kDefaultSeparators, false);
  std::string stored;
  EXPECT_TRUE(cutter.ProcessWord("  Dog ", stored));
  EXPECT_EQ(stored, "DOG");
  EXPECT_FALSE(cutter.ProcessWord("and", stored));
  EXPECT_FALSE(cutter.ProcessWord("   ", stored));
}

}  // namespace
