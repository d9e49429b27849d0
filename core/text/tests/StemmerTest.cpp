/*
 * Stems a table of words two ways, through the static CStemmer::StemText on a std::string and
 * through StripAffixes on a CStr, and requires both to give the listed stem. The table shows
 * suffixes and leading prefixes being removed, lower case being upper-cased, bytes above ASCII
 * being dropped, digits being kept and stars staying around the stem. Further tests cover the cut
 * of long words to 199 characters and Stem rewriting a caller's char buffer in place.
 */
#include "core/text/Stemmer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct StemCase {
  const char* name;
  std::string word;
  std::string stem;
};

// Edge rows: "MEGA" is all prefix and stems to an empty string, while "ED" and "S" keep their
// endings because no letter stands before them.
const StemCase kStems[] = {
    {"Ponies", "PONIES", "PONI"},
    {"Caresses", "CARESSES", "CARESS"},
    {"Running", "RUNNING", "RUN"},
    {"Hoping", "HOPING", "HOPE"},
    {"Hoped", "HOPED", "HOPE"},
    {"Filing", "FILING", "FILE"},
    {"Agreed", "AGREED", "AGRE"},
    {"Relational", "RELATIONAL", "RELAT"},
    {"Electrical", "ELECTRICAL", "ELECTR"},
    {"TionRemovedWhole", "ADOPTION", "ADOP"},
    {"Organisation", "ORGANISATION", "ORGAN"},
    {"Organization", "ORGANIZATION", "ORGAN"},
    {"Generalisation", "GENERALISATION", "GENER"},
    {"YAfterConsonantIsConsonant", "SYZYGY", "SYZYGY"},
    {"WordEqualToSuffix", "IES", "IE"},
    {"LeadingY", "YES", "YE"},
    {"Prefix", "MEGABYTES", "BYTE"},
    {"LastPrefixInTable", "PSEUDONYM", "NYM"},
    {"OnlyAPrefix", "MEGA", ""},
    {"AccentedLetterDropped", "CAF\xC9", "CAF"},
    {"DigitsStay", "2NDS", "2ND"},
    {"Wildcards", "*RUNNING*", "*RUN*"},
    {"LowerCaseInput", "running", "RUN"},
    {"Empty", "", ""},
    {"LoneS", "S", "S"},
    {"SuffixNeedsALetterBefore", "ED", "ED"},
};

class StemmerTableTest : public testing::TestWithParam<StemCase> {};

TEST_P(StemmerTableTest, StemsLikeTheSearchEngine) {
  const StemCase& c = GetParam();
  EXPECT_EQ(CStemmer::StemText(c.word), c.stem);
  CStr word(c.word.c_str());
  CStemmer().StripAffixes(word);
  // StripAffixes can leave a CStr whose Text() returns null (as with "MEGA"), so null is compared
  // as the empty string.
  EXPECT_STREQ(word.Text() ? word.Text() : "", c.stem.c_str());
}

INSTANTIATE_TEST_SUITE_P(Words, StemmerTableTest, testing::ValuesIn(kStems),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StemmerTest, LongWordsAreCutTo199CharactersFirst) {
  // 199 letters of "ab" repeated end in "a"; nothing of Porter's applies.
  std::string word;
  while (word.size() < 250) word += "AB";
  word.resize(250);
  // A trailing star survives the cut: the 199 letters are kept and the star stays after them.
  EXPECT_EQ(CStemmer::StemText(word), word.substr(0, 199));
  EXPECT_EQ(CStemmer::StemText(word + "*"), word.substr(0, 199) + "*");
}

TEST(StemmerTest, StemWritesOverTheCallersBuffer) {
  char buffer[] = "*HOPING";
  // The stem is written into the same array and ends with a NUL inside it; the leading star stays
  // in place.
  CStemmer().Stem(buffer);
  EXPECT_STREQ(buffer, "*HOPE");
}

}  // namespace
