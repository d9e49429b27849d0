// The word cutter against a plain reference: the straightforward cutting
// (separator search by string, upper-casing and trimming by copies, the stop
// word asked in UTF-16) that the cutter's fast 8-bit path must match word
// for word, on a few hundred generated texts for each set of rules.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/STDFUN.h"
#include "core/text/Stemmer.h"
#include "core/StringFuncU.h"
#include "core/text/WordCutter.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"

namespace {

// Number of generated texts per rule set. The fixed seed below makes every run produce the same
// texts, so a failing text number can be reproduced.
constexpr int kTextsPerCase = 300;

// The reference cutting of 8-bit text: every stretch between separators,
// upper-cased, trimmed, cut at a NUL, then stop word, translation, stem.
std::vector<std::string> ReferenceCut(CGlobalRules* rules, const std::string& separators,
                                      bool stemming, std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    // Skip a run of separators. When only separators remain, find_first_not_of gives npos and the
    // loop stops.
    start = text.find_first_not_of(separators, start);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end;
    // The piece is truncated to kMaxWordLength before it is upper-cased and trimmed, so blanks
    // that lie beyond the limit are removed by the cut, not by the trim.
    const std::string word = CSTDFUN::TrimBlanks(
        AnsiUpper(piece.substr(0, CWordCutter::kMaxWordLength)));
    if (word.empty()) continue;
    // The buffer is zeroed and one longer than the longest word, so the copy is always terminated.
    // A NUL inside the piece ends the C string there: "ab\0cd" becomes "AB", and a piece that
    // starts with NUL becomes empty.
    char buffer[CWordCutter::kMaxWordLength + 1] = {};
    std::copy(word.begin(), word.end(), buffer);
    if (rules != nullptr) {
      // The stop-word check comes before translation, and it gets the UTF-16 form of the 8-bit
      // word. The order matters with lang.txt rules such as "OF - XX": the word "of" is dropped as
      // a stop word rather than being translated.
      if (rules->IsStopWordW(AnsiToWide(buffer).c_str()) != 0) continue;
      rules->ApplyCharacterTranslation(buffer);
    }
    if (stemming) CStemmer().Stem(buffer);
    // Words emptied by a NUL, by translation or by stemming are dropped, and they are not counted.
    if (buffer[0] != '\0') words.emplace_back(buffer);
  }
  return words;
}

// The UTF-16 reference follows the same steps on char16_t text, with two differences: the stop
// word is looked up directly, and there is no stemming, because the cutter never stems UTF-16
// words.
std::vector<std::u16string> ReferenceCutW(CGlobalRules* rules, std::u16string_view separators,
                                          std::u16string_view text) {
  std::vector<std::u16string> words;
  size_t start = 0;
  while (start < text.size()) {
    start = text.find_first_not_of(separators, start);
    if (start == std::u16string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view piece = text.substr(start, end - start);
    start = end;
    const std::u16string word = CStringFuncU::TrimBlanksW(
        WideUpper(piece.substr(0, CWordCutter::kMaxWordLength)));
    if (word.empty()) continue;
    char16_t buffer[CWordCutter::kMaxWordLength + 1] = {};
    std::copy(word.begin(), word.end(), buffer);
    if (rules != nullptr) {
      if (rules->IsStopWordW(buffer) != 0) continue;
      rules->ApplyCharacterTranslationW(buffer);
    }
    if (buffer[0] != u'\0') words.emplace_back(buffer);
  }
  return words;
}

// Texts built from words that the rules know, code-page letters of both
// cases, blanks, separators, NUL bytes, bytes of every value and pieces
// longer than the longest word.
std::string MakeText(std::mt19937& random) {
  // The pieces listed in the comment above, chosen to meet the stop and translation lists of the
  // cases below.
  static const char* const kPieces[] = {
      "the",  "THE",  " of ", "proof", "\xe4rger", "\xc4RGER", "connections", "stra\xdf\x65",
      "\x80", "\x81", "\x8d", "\x9d",  "\xff",     "\xe9t\xe9", " ",         "  ",
      ",",    ".",    ";",    "?",     "(",        ")",         "\t",        "\n",
      "a",    "A",    "x ",   " y",    "caf\xe9",  "\xb5",      "\x9a",      "\x8a"};
  std::string text;
  // Up to 40 parts. Out of 20 kinds, 12 pick a listed piece, 5 a random byte, 1 a NUL, and 2 a run
  // of one letter 150 to 260 long.
  const int parts = std::uniform_int_distribution<int>(0, 40)(random);
  for (int part = 0; part < parts; ++part) {
    const int kind = std::uniform_int_distribution<int>(0, 19)(random);
    if (kind < 12) {
      text += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(random)];
    } else if (kind < 17) {
      text.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)));
    } else if (kind < 18) {
      text.push_back('\0');
    } else {
      const int length = std::uniform_int_distribution<int>(150, 260)(random);
      const char letter = static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(random));
      text.append(static_cast<size_t>(length), letter);
      // When the run length divides by 3, the second-to-last character becomes a blank. A run of
      // 150, for example, becomes 148 letters, a blank and one letter.
      if (length % 3 == 0) text[text.size() - 2] = ' ';
    }
  }
  return text;
}

// The 8-bit separators of a UTF-16 list: each character that the code page
// holds (it comes back from 8 bits as itself), once.
std::string NarrowSeparators(std::u16string_view separators) {
  // A character is kept only if the code page turns it into one byte that converts back to the
  // same character. A character the code page lacks therefore never becomes a byte separator, and
  // each byte is added only once.
  std::string narrow;
  for (char16_t c : separators) {
    const std::string byte = WideToAnsi(std::u16string(1, c));
    if (byte.size() == 1 && AnsiToWide(byte) == std::u16string(1, c) &&
        narrow.find(byte[0]) == std::string::npos) {
      narrow += byte;
    }
  }
  return narrow;
}

// stops and lang are written to the PUBLIC group's stops.txt and lang.txt. with_rules decides
// whether a CGlobalRules is built at all, and stemming is passed to the cutter.
struct AgreementCase {
  const char* name;
  std::u16string separators;
  const char16_t* stops;  // nullptr: no stops.txt
  const char16_t* lang;   // nullptr: no lang.txt
  bool stemming;
  bool with_rules;
};

// NulIsASeparator builds its list with an explicit length of 3, because the constructor that takes
// only a pointer would stop at the NUL. BlankIsNoSeparator leaves the blank out, so pieces keep
// their inner blanks and only trimming removes the outer ones.
const AgreementCase kAgreementCases[] = {
    {"NoRules", std::u16string(kDefaultSeparators), nullptr, nullptr, false, false},
    {"NoRulesStemming", std::u16string(kDefaultSeparators), nullptr, nullptr, true, false},
    {"StopWords", std::u16string(kDefaultSeparators), u"the of \u00c4rger \u4e00X A\u0081 \u20ac caf\u00e9", nullptr,
     false, true},
    {"StopWordsAndTranslations", std::u16string(kDefaultSeparators), u"the of A",
     u"\u00c4 - AE\r\nOF - XX\r\n\u00df = SS\r\n", false, true},
    {"EverythingStemming", std::u16string(kDefaultSeparators), u"the of", u"\u00c4 - AE\r\nOF - XX\r\n", true,
     true},
    {"BlankIsNoSeparator", u";,", u"the of", nullptr, false, true},
    {"SeparatorsOutsideTheCodePage", u"\u4e00 ?\u0081", u"the", nullptr, false, true},
    {"SeparatorOutsideTheCodePageAndSemicolon", u"\u4e00 ;", u"the", nullptr, false, true},
    {"NulIsASeparator", std::u16string(u" \0.", 3), u"the", u"OF - XX", true, true},
};

// gtest prints a failing parameter with this function, showing its name instead of its bytes.
void PrintTo(const AgreementCase& agreement, std::ostream* out) { *out << agreement.name; }

class WordCutterAgreementTest : public testing::TestWithParam<AgreementCase> {
 protected:
  // Each case needs the PUBLIC group in place before it writes rule files into it.
  void SetUp() override { install_.MakeGroup("PUBLIC"); }

  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
};

TEST_P(WordCutterAgreementTest, CutsEveryTextAsTheReferenceDoes) {
  const AgreementCase& agreement = GetParam();
  // The rule files are written first, and the rules object is built only afterwards, below.
  if (agreement.stops != nullptr) install_.WriteRules("PUBLIC", "stops.txt", agreement.stops);
  if (agreement.lang != nullptr) install_.WriteRules("PUBLIC", "lang.txt", agreement.lang);
  // rules stays null for cases without rules, and both the cutter and the reference then take
  // their no-rules path.
  std::unique_ptr<CGlobalRules> rules;
  if (agreement.with_rules) rules = std::make_unique<CGlobalRules>(settings_);
  const CWordCutter cutter(rules.get(), agreement.separators, agreement.stemming);
  // The reference cuts 8-bit text with the narrowed bytes, the same separators the cutter should
  // use for byte text.
  const std::string separators = NarrowSeparators(agreement.separators);

  std::mt19937 random(20261214);
  for (int text_no = 0; text_no < kTextsPerCase; ++text_no) {
    const std::string text = MakeText(random);
    std::vector<std::string> words;
    // CutText returns the number of words it handed to the callback, which must equal the
    // reference count.
    const int32_t count =
        cutter.CutText(text, [&](const std::string& word) { words.push_back(word); });
    const std::vector<std::string> expected =
        ReferenceCut(rules.get(), separators, agreement.stemming, text);
    ASSERT_EQ(words, expected) << "text " << text_no;
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));

    // The same text read as UTF-16 for an 8-bit findex gives the same words.
    const std::u16string wide = AnsiToWide(text);
    std::vector<std::string> as_read;
    const int32_t count_as_read =
        cutter.CutTextAsRead(wide, [&](const std::string& word) { as_read.push_back(word); });
    ASSERT_EQ(as_read, expected) << "text " << text_no;
    ASSERT_EQ(count_as_read, count);

    std::vector<std::u16string> wide_words;
    // The UTF-16 path is checked against the UTF-16 reference, which uses the full separator list
    // rather than the narrowed one.
    cutter.CutTextW(wide, [&](const std::u16string& word) { wide_words.push_back(word); });
    ASSERT_EQ(wide_words, ReferenceCutW(rules.get(), agreement.separators, wide))
        << "text " << text_no;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, WordCutterAgreementTest, testing::ValuesIn(kAgreementCases),
                         [](const testing::TestParamInfo<AgreementCase>& info) {
                           // Each instantiation is named after its case.
                           return std::string(info.param.name);
                         });

}  // namespace
