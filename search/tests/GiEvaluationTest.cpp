#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "builder/db.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/storage/FreeItem.h"
#include "core/text/WordCutter.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/GiRunUnion.h"
#include "search/GiStartPoint.h"
#include "search/GiTreeRowset.h"
#include "search/SearchInternal.h"

using nvx_test::FindexFolder;

namespace {

using Entry = nvx_test::SortedEntry;

// The catalogue number when body raises a CException holding it, -1 for
// one without it, 0 when nothing is raised.
template <class Body>
int ErrorOf(int number, Body&& body) {
  try {
    body();
  } catch (const CException& caught) {
    return caught.ErrorCodeExists(number) ? number : -1;
  }
  return 0;
}

class EvaluationTest : public testing::Test {
 protected:
  // Builds findex name from entries with the builder's own findex writer.
  void Build(const std::string& name, std::vector<Entry> entries, int16_t weights,
             int16_t phrases, int32_t type = kValueStr) {
    CIndexHeader header = FindexFolder::NewHeader(name, weights, phrases, type);
    header.Separators = u" ";
    std::sort(entries.begin(), entries.end(), [type](const Entry& a, const Entry& b) {
      if (a.word != b.word) {
        if (type == kValueInt) return std::stoi(a.word) < std::stoi(b.word);
        if (type == kValueWStr) return AnsiToWide(a.word) < AnsiToWide(b.word);
        return static_cast<unsigned char>(a.word[0]) != static_cast<unsigned char>(b.word[0])
                   ? static_cast<unsigned char>(a.word[0]) < static_cast<unsigned char>(b.word[0])
                   : a.word < b.word;
      }
      return a.key != b.key ? a.key < b.key : a.position < b.position;
    });
    folder_.Build(header, entries);
  }

  // Words with keys, no weights or positions.
  void BuildWords(const std::string& name, const std::vector<std::pair<std::string, int>>& words,
                  int32_t type = kValueStr) {
    std::vector<Entry> entries;
    for (const auto& [word, key] : words) entries.push_back({word, key});
    Build(name, entries, 0, 0, type);
  }

  void WriteConfig(const std::string& file, const std::u16string& text) {
    std::ofstream out(folder_.Indexes() + "../Config/" + file, std::ios::binary);
    out.put(static_cast<char>(0xFF));
    out.put(static_cast<char>(0xFE));
    for (char16_t c : text) {
      out.put(static_cast<char>(c & 0xFF));
      out.put(static_cast<char>(c >> 8));
    }
  }

  void WriteDeleted(const std::string& name, const std::vector<int32_t>& keys) {
    std::vector<int32_t> values{static_cast<int32_t>(keys.size())};
    values.insert(values.end(), keys.begin(), keys.end());
    std::ofstream out(folder_.Path(name + ".del"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * 4));
  }

  // The keys that a search condition finds, as "(1,2)".
  std::string Keys(const std::u16string& condition) {
    CGiStartPoint session;
    return Keys(session, condition);
  }
  // The same through session, which is closed again afterwards.
  static std::string Keys(CGiStartPoint& session, const std::u16string& condition) {
    session.ExecuteW((u"SELECT ID FROM ARTICLES WHERE [" + condition + u"]").c_str(), 1);
    std::string keys;
    session.GetRawKeyString(1, 100000, 0, keys);
    session.Close();
    return keys;
  }

  FindexFolder folder_;
};

struct QueryCase {
  const char16_t* condition;
  const char* keys;
};

const QueryCase kWordCases[] = {
    {u"NEWS = CAT", "(1)"},          {u"NEWS = cat", "(1)"},
    {u"NEWS = 'CAT*'", "(1,2)"},     {u"NEWS = 'C?T'", "(1)"},
    {u"NEWS = '*AT'", "(1,4)"},      {u"NEWS = 'CA?" u"?'", "(2,3)"},
    {u"NEWS = 'CA*?" u"?'", "(2,3)"}, {u"NEWS = 'A\\*B'", "(8)"},
    {u"NEWS =^1 CART", "(1,3)"},     {u"NEWS =^0 CART", "(3)"},
    {u"NEWS =~ CATS", "(1,2,3)"},      {u"NEWS = HORSE", "()"},
    {u"NEWS = CAT OR NEWS = DOG", "(1,7)"},
    {u"NEWS = 'CA*' AND NOT NEWS = CART", "(1,2,6)"},
    {u"NEWS = 'CA*' FILTER NOT NEWS = CART", "(1,2,6)"},
    {u"NEWS = 'CA*' AND NEWS = 'C*S'", "(2)"},
    // A character that 8-bit text cannot hold is in no stored word: the
    // word finds nothing, never as a "?" wildcard.
    {u"NEWS = '\u0416\u0423\u0420\u041D'", "()"}, {u"NEWS = '\u0416*'", "()"},
    {u"NEWS = 'CA?\u0416'", "()"},     {u"NEWS =^1 '\u0416AT'", "()"},
    {u"NEWS = CAT OR NEWS = '\u0416\u0416\u0416'", "(1)"},
};

TEST_F(EvaluationTest, WordsPrefixesWildcardsAndFuzzyTerms) {
  BuildWords("NEWS", {{"CAT", 1}, {"CATS", 2}, {"CART", 3}, {"BAT", 4}, {"ATE", 5},
                      {"CA", 6}, {"DOG", 7}, {"A*B", 8}});
  for (const QueryCase& c : kWordCases) {
    EXPECT_EQ(Keys(c.condition), c.keys) << WideToAnsi(c.condition);
  }
}

// The word listing matches a filter exactly as the search matches the
// same word: it lists the words whose keys the search finds.
TEST_F(EvaluationTest, TheWordListingMatchesFiltersAsTheSearchDoes) {
  const std::vector<std::string> words = {"A*B", "BAT", "CA", "CART", "CAT", "CATAT", "CATS"};
  std::vector<std::pair<std::string, int>> keyed;
  for (size_t at = 0; at < words.size(); ++at) keyed.emplace_back(words[at], at + 1);
  BuildWords("NEWS", keyed);
  const struct {
    const char16_t* filter;
    const char* listed;  // nullptr: only compared with the search
  } cases[] = {
      {u"*AT", "BAT;CAT;CATAT"}, {u"CA?" u"?", "CART;CATS"}, {u"CA*?" u"?", "CART;CATAT;CATS"},
      {u"CA?", nullptr},   {u"C?T", nullptr},        {u"*A*", nullptr},
      {u"?A*", nullptr},   {u"CAT*", nullptr},       {u"A\\*B", nullptr},
      {u"*T", nullptr},    {u"*A?", nullptr},        {u"\u0416*", ""},
      {u"?\u0416?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.filter));
    // The words of the keys that the search finds, in word order.
    const std::string keys = Keys(u"NEWS = '" + std::u16string(c.filter) + u"'");
    std::string found;
    std::istringstream list(keys.substr(1, keys.size() - 2));
    for (std::string key; std::getline(list, key, ',');) {
      found += (found.empty() ? "" : ";") + words[std::stoul(key) - 1];
    }
    CGiStartPoint session;
    std::u16string listed;
    session.GetFindexWords("NEWS", c.filter, 0, 100, u";", listed);
    EXPECT_EQ(WideToAnsi(listed), found);
    if (c.listed != nullptr) {
      EXPECT_EQ(WideToAnsi(listed), c.listed);
    }
  }
}

// Words that stemming or lang.txt empties are dropped by the builder
// without a position; the search drops them alike: they take no phrase
// slot and are not looked up. Built by the builder from SQLite rows.
TEST_F(EvaluationTest, WordsThatThePipelineEmptiesTakeNoPhraseSlot) {
  WriteConfig("lang.txt", u"~ - #");
  const nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(database, "create table notes (id integer, body varchar(200))");
  for (const char* row : {"1, 'drag & drop'", "2, 'subnet + mask'", "3, 'salt ~ pepper'",
                          "4, 'drag the drop'", "5, 'drop & drag'", "6, 'drag & & drop'"}) {
    nvx_test::RunSql(database, std::string("insert into notes values (") + row + ")");
  }
  db builder;
  const std::u16string connection =
      u"SET CONNECTIONSTRING \"" + AnsiToWide(database.connection_string) + u"\"; ";
  for (const char16_t* statement :
       {u"CREATE FINDEX STEMMED ON notes body KEY id PHRASES STEMMING",
        u"CREATE FINDEX PLAIN ON notes body KEY id PHRASES"}) {
    const HRESULT status = builder.Execute(connection + statement);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  }
  const QueryCase cases[] = {
      {u"STEMMED = 'drag & drop'", "(1,6)"},  {u"STEMMED = 'subnet + mask'", "(2)"},
      {u"STEMMED = 'salt ~ pepper'", "(3)"},  {u"STEMMED = 'drag + + drop'", "(1,6)"},
      {u"STEMMED = '&'", "()"},               {u"STEMMED = '& drag'", "(1,4,5,6)"},
      {u"STEMMED = 'drag drop'", "(1,6)"},    {u"STEMMED = 'drag & drop' OR STEMMED = '+'", "(1,6)"},
      // Without stemming "&" and "+" are words of their own.
      {u"PLAIN = 'drag & drop'", "(1)"},      {u"PLAIN = 'drag drop'", "()"},
      {u"PLAIN = 'salt ~ pepper'", "(3)"},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(Keys(c.condition), c.keys) << WideToAnsi(c.condition);
  }
}

// A near search finds every row whose words stand within its distance
// anywhere, the rows of the exact phrase among them. Built by the builder
// from SQLite rows. `=|1` missed row 2, whose LINE comes first.
TEST_F(EvaluationTest, NearSearchFindsWordsWithinTheDistanceAnywhere) {
  const nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(database, "create table px (id integer, body varchar(200))");
  nvx_test::RunSql(database, "insert into px values (1, 'command line'), "
                             "(2, 'line one command line'), (3, 'command one two line')");
  db builder;
  const HRESULT status =
      builder.Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(database.connection_string) +
                      u"\"; CREATE FINDEX PX ON px body KEY id PHRASES");
  ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  const QueryCase cases[] = {
      {u"PX = 'command line'", "(1,2)"},
      {u"PX =|1 'command line'", "(1,2)"},
      {u"PX =|2 'command line'", "(1,2,3)"},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(Keys(c.condition), c.keys) << WideToAnsi(c.condition);
  }
}

// A rule file that a person writes with an editor or `echo` counts as the
// programs' own UTF-16 files do: sound rules, stop words and translations
// alike. A plain-text sound.txt was ignored without a word.
struct RuleEncodingCase {
  const char* name;
  std::string (*encode)(const std::u16string&);
};

std::string Utf16Bytes(const std::u16string& text, bool little, bool mark) {
  std::string bytes = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += little ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

const RuleEncodingCase kRuleEncodings[] = {
    {"Utf16WithMark", [](const std::u16string& t) { return Utf16Bytes(t, true, true); }},
    {"Utf16BigEndianWithMark", [](const std::u16string& t) { return Utf16Bytes(t, false, true); }},
    {"Utf16WithoutMark", [](const std::u16string& t) { return Utf16Bytes(t, true, false); }},
    {"Utf8", [](const std::u16string& t) { return WideToUtf8(t); }},
    {"Utf8WithMark", [](const std::u16string& t) { return "\xEF\xBB\xBF" + WideToUtf8(t); }},
    {"Windows1252", [](const std::u16string& t) { return WideToAnsi(t); }},
};

class RuleEncodingTest : public EvaluationTest,
                         public testing::WithParamInterface<RuleEncodingCase> {};

TEST_P(RuleEncodingTest, RuleFilesAreReadInEveryEncoding) {
  BuildWords("NEWS", {{"SMITH", 1}, {"SMYTH", 2}, {"THE", 3}, {"M\xC4RZ", 4}, {"MAERZ", 5}});
  const std::string config = folder_.Indexes() + "../Config/";
  for (const auto& [file, text] : {std::pair{"sound.txt", u"Y = I\n"},
                                   std::pair{"stops.txt", u"THE\n"},
                                   std::pair{"lang.txt", u"\u00C4 - AE\n"}}) {
    std::ofstream(config + file, std::ios::binary) << GetParam().encode(text);
  }
  EXPECT_EQ(Keys(u"NEWS =? smith"), "(1,2)");
  EXPECT_EQ(Keys(u"NEWS = THE"), "()");
  EXPECT_EQ(Keys(u"NEWS = M\u00C4RZ"), "(5)");
}

INSTANTIATE_TEST_SUITE_P(Encodings, RuleEncodingTest, testing::ValuesIn(kRuleEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvaluationTest, NumbersAndRanges) {
  BuildWords("NUMS", {{"0", 10}, {"5", 50}, {"12", 120}, {"40", 400}, {"41", 410}}, kValueInt);
  EXPECT_EQ(Keys(u"NUMS = '12-40'"), "(120,400)");
  EXPECT_EQ(Keys(u"NUMS = '-5'"), "(50)");
  EXPECT_EQ(Keys(u"NUMS = 0"), "(10)");
  EXPECT_EQ(ErrorOf(kErrGeneral, [&] { Keys(u"NUMS = ABC"); }), kErrGeneral);
}

TEST_F(EvaluationTest, CompanionsAreReadAndDeletedKeysDroppedFromThemToo) {
  BuildWords("NEWS", {{"CAT", 1}, {"DOG", 2}});
  BuildWords("NEWS_ADD_1", {{"CAT", 3}, {"CAT", 5}});
  BuildWords("NEWS_ADD_2", {{"CAT", 4}, {"EMU", 6}});
  BuildWords("NEWS_ADD_4", {{"CAT", 9}});  // behind the first missing number
  EXPECT_EQ(Keys(u"NEWS = CAT"), "(1,3,4,5)");
  EXPECT_EQ(Keys(u"NEWS = 'CAT*' OR NEWS = EMU"), "(1,3,4,5,6)");
  WriteDeleted("NEWS", {3, 4});
  EXPECT_EQ(Keys(u"NEWS = CAT"), "(1,5)");
}

// Deleted keys anywhere among a word's keys, with several rows for a key
// (positions), leave exactly the other keys, in order.
TEST_F(EvaluationTest, DeletedKeysLeaveExactlyTheOtherKeys) {
  std::vector<Entry> entries;
  for (int32_t key = 1; key <= 40; ++key) {
    for (int32_t position = 1; position <= 1 + key % 3; ++position) {
      entries.push_back({"CAT", key * 10, 1, position});
    }
  }
  Build("NEWS", entries, 1, 1);
  const auto all_but = [](const std::set<int32_t>& gone) {
    std::string keys = "(";
    for (int32_t key = 1; key <= 40; ++key) {
      if (gone.count(key * 10) != 0) continue;
      keys += (keys.size() > 1 ? "," : "") + std::to_string(key * 10);
    }
    return keys + ")";
  };
  const std::vector<std::vector<int32_t>> cases = {
      {},
      {5, 7, 405, 1000},                    // none of the keys
      {10},                                 // the first
      {400},                                // the last
      {10, 20, 30, 400},                    // a run at the start, and the last
      {-3, 15, 20, 21, 200, 210, 220, 399}, // between, beside and on keys
      {100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200, 210},
  };
  for (const std::vector<int32_t>& gone : cases) {
    WriteDeleted("NEWS", gone);
    EXPECT_EQ(Keys(u"NEWS = CAT"), all_but({gone.begin(), gone.end()})) << gone.size();
  }
  std::vector<int32_t> every;
  for (int32_t key = 1; key <= 40; ++key) every.push_back(key * 10);
  WriteDeleted("NEWS", every);
  EXPECT_EQ(Keys(u"NEWS = CAT"), "()");
}

// A prefix meets one run per word and findex: the runs merge by key, and
// the weights of every matching word of a key add up.
TEST_F(EvaluationTest, PrefixScoresAddTheWeightsOfEveryWordAndCompanion) {
  Build("W", {{"CAT", 1, 5}, {"CAT", 3, 2}, {"CATS", 1, 7}, {"CATS", 2, 1}, {"CART", 2, 4},
              {"DOG", 1, 9}},
        1, 0);
  Build("W_ADD_1", {{"CAT", 3, 10}, {"CAB", 4, 6}}, 1, 0);
  CGiStartPoint session;
  session.ExecuteW(u"SELECT [SCORE], ID FROM ARTICLES WHERE [W = 'CA*']", 1);
  session.OrderBy("SCORE DESC", 1);
  std::string keys;
  session.GetRawKeyString(1, 100, 0, keys);
  EXPECT_EQ(keys, "12;(3,1);6;(4);5;(2);");  // equal scores: the ordering puts 3 first
}

// A word whose rows a findex holds out of key order, or with a key twice,
// still gives every key once, in order, with the weights of a key added.
TEST_F(EvaluationTest, RowsOutOfOrderOrTwiceForAKeyAreSortedAndFolded) {
  CIndexHeader header = FindexFolder::NewHeader("W", 1, 0, kValueStr);
  header.Separators = u" ";
  folder_.Build(header, {{"CAT", 5, 1}, {"CAT", 2, 4}, {"CAT", 2, 8}, {"CATS", 3, 16},
                         {"CATS", 2, 32}, {"DOG", 2, 4}, {"DOG", 2, 8}, {"DOG", 5, 1}});
  const auto scored = [](const std::u16string& condition) {
    CGiStartPoint session;
    session.ExecuteW((u"SELECT [SCORE], ID FROM ARTICLES WHERE [" + condition + u"]").c_str(), 1);
    session.OrderBy("SCORE DESC", 1);
    std::string keys;
    session.GetRawKeyString(1, 100, 0, keys);
    return keys;
  };
  EXPECT_EQ(scored(u"W = 'CA*'"), "44;(2);16;(3);1;(5);");
  EXPECT_EQ(Keys(u"W = CAT"), "(2,5)");
  // In order, but a key twice: its rows fold into one.
  EXPECT_EQ(scored(u"W = DOG"), "12;(2);1;(5);");
}

// A session looks at the order of a word's rows once while it keeps the
// findex's files; files put in their place are looked at afresh.
TEST_F(EvaluationTest, ASessionLooksAtTheOrderOfReplacedFilesAfresh) {
  // Only files that have been quiet for some seconds are kept.
  const auto age = [&] {
    for (const char* file : {"W.sdx", "W.fst"}) {
      std::filesystem::last_write_time(
          folder_.Path(file), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  };
  CIndexHeader header = FindexFolder::NewHeader("W", 0, 0, kValueStr);
  header.Separators = u" ";
  CGiStartPoint session;
  folder_.Build(header, {{"CAT", 2}, {"CAT", 5}});
  age();
  EXPECT_EQ(Keys(session, u"W = CAT"), "(2,5)");
  EXPECT_EQ(Keys(session, u"W = CAT"), "(2,5)");
  // The same word's rows at the same place in the data file, out of order.
  folder_.Build(header, {{"CAT", 7}, {"CAT", 3}});
  age();
  EXPECT_EQ(Keys(session, u"W = CAT"), "(3,7)");
}

// A long run with positions out of order at any one place, among the
// rows looked at four at a time or at the end: ids out of order come out
// sorted, and positions out of order within an id still join a phrase.
TEST_F(EvaluationTest, ALongRunOutOfOrderAnywhereIsSorted) {
  constexpr int32_t kIds = 13;
  for (int32_t swap = 1; swap <= kIds; ++swap) {
    SCOPED_TRACE(swap);
    CIndexHeader header = FindexFolder::NewHeader("W", 1, 1, kValueStr);
    header.Separators = u" ";
    std::vector<Entry> entries;
    // CAT: ids 1 to kIds with ids swap and swap + 1 exchanged (below kIds).
    for (int32_t id = 1; id <= kIds; ++id) {
      const int32_t stored = swap == kIds ? id : id == swap ? swap + 1 : id == swap + 1 ? swap : id;
      entries.push_back({"CAT", stored, 1, 10});
    }
    // DOG at position 3 of id swap, after EMU at position 2 there.
    entries.push_back({"DOG", swap, 1, 3});
    // EMU: every id at position 1, id swap at 5, 2 and 11, in that order:
    // only the row right before the 2 shows it out of place.
    for (int32_t id = 1; id <= kIds; ++id) {
      if (id == swap) {
        entries.push_back({"EMU", id, 1, 5});
        entries.push_back({"EMU", id, 1, 2});
      }
      entries.push_back({"EMU", id, 1, id == swap ? 11 : 1});
    }
    folder_.Build(header, entries);
    EXPECT_EQ(Keys(u"W = CAT"), "(1,2,3,4,5,6,7,8,9,10,11,12,13)");
    EXPECT_EQ(Keys(u"W = 'EMU DOG'"), "(" + std::to_string(swap) + ")");
  }
}

// A word's rows in a findex and its companions (as a flex index's parts
// hold them) give what one findex of all the rows gives, byte for byte,
// whether the runs follow one another, overlap, share a boundary key or
// stand out of order; the same again once the session knows their order.
struct CompanionRunsCase {
  const char* name;
  // The CAT rows of W, W_ADD_1, W_ADD_2 as {key, position}.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> parts;
};

const CompanionRunsCase kCompanionRuns[] = {
    {"OneAfterAnother", {{{1, 1}, {1, 4}, {2, 2}}, {{5, 1}, {7, 3}}, {{9, 2}, {9, 6}, {12, 1}}}},
    {"Overlapping", {{{1, 1}, {6, 2}}, {{2, 1}, {5, 4}, {9, 1}}, {{3, 3}}}},
    {"SharedBoundaryKey", {{{1, 1}, {4, 5}}, {{4, 2}, {4, 7}, {8, 1}}, {{8, 3}}}},
    {"OutOfOrderPart", {{{1, 1}, {2, 1}}, {{7, 1}, {5, 2}, {6, 4}}, {{9, 1}}}},
    {"EmptyFirstPart", {{}, {{3, 1}, {4, 2}}, {{6, 1}}}},
};

// Twenty parts (enough for a union of many runs where they do not simply
// join): each holding the keys from its first on in steps of step.
CompanionRunsCase TwentyParts(const char* name, int32_t first_of_next, int32_t step) {
  CompanionRunsCase c{name, {}};
  for (int32_t part = 0; part < 20; ++part) {
    c.parts.emplace_back();
    for (int32_t key = 1 + part * first_of_next, n = 0; n < 3; key += step, ++n) {
      c.parts.back().push_back({key, n + 1});
    }
  }
  return c;
}

TEST_F(EvaluationTest, CompanionRunsAnswerAsOneFindexOfTheSameRows) {
  std::vector<CompanionRunsCase> cases(std::begin(kCompanionRuns), std::end(kCompanionRuns));
  cases.push_back(TwentyParts("TwentyPartsInTurn", 10, 2));
  cases.push_back(TwentyParts("TwentyPartsInterleaved", 1, 20));
  for (const CompanionRunsCase& c : cases) {
    for (const int16_t phrases : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (phrases != 0 ? " with positions" : " without"));
      std::vector<Entry> all;
      for (size_t part_no = 0; part_no < c.parts.size(); ++part_no) {
        const std::string name = part_no == 0 ? "W" : "W_ADD_" + std::to_string(part_no);
        CIndexHeader header = FindexFolder::NewHeader(name, 1, phrases, kValueStr);
        header.Separators = u" ";
        // DOG after every CAT, so that a phrase has rows to join.
        std::vector<Entry> entries;
        if (part_no == 0) entries.push_back({"BAT", 100, 1, 1});
        for (const auto& [key, position] : c.parts[part_no]) {
          const int32_t weight = key * 3 + position;
          entries.push_back({"CAT", key, weight, phrases != 0 ? position : 0});
          all.push_back({"CAT", key, weight, phrases != 0 ? position : 0});
          entries.push_back({"DOG", key, 1, phrases != 0 ? position + 1 : 0});
          all.push_back({"DOG", key, 1, phrases != 0 ? position + 1 : 0});
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.word < b.word; });
        folder_.Build(header, entries);
      }
      all.push_back({"BAT", 100, 1, 1});
      Build("ONE", all, 1, phrases);
      CGiStartPoint session;
      const auto answer = [&](const std::string& findex, const std::string& term) {
        const std::u16string condition = AnsiToWide(findex + term);
        session.ExecuteW((u"SELECT [SCORE], ID FROM ARTICLES WHERE [" + condition + u"]").c_str(),
                         1);
        session.OrderBy("SCORE DESC", 1);
        std::string keys;
        session.GetRawKeyString(1, 100, 0, keys);
        session.Close();
        return keys + " " + Keys(session, condition);
      };
      std::vector<std::string> terms = {" = CAT", " = 'CA*'", " = CAT OR W = BAT"};
      if (phrases != 0) terms.push_back(" = 'CAT DOG'");
      for (int statement = 1; statement <= 2; ++statement) {
        for (const std::string& term : terms) {
          std::string single_term = term;
          const size_t other = single_term.find("W =");
          if (other != std::string::npos) single_term.replace(other, 1, "ONE");
          EXPECT_EQ(answer("W", term), answer("ONE", single_term)) << term << " " << statement;
        }
      }
    }
  }
}

TEST_F(EvaluationTest, MixedLayoutsAreRefused) {
  Build("PLAIN", {{"CAT", 1}}, 0, 0);
  Build("RICH", {{"CAT", 1, 5, 1}}, 1, 1);
  EXPECT_EQ(ErrorOf(kErrFindexTypesDiffer, [&] { Keys(u"PLAIN = CAT AND RICH = CAT"); }),
            kErrFindexTypesDiffer);
  EXPECT_EQ(ErrorOf(kErrNoPhrases, [&] { Keys(u"PLAIN = 'CAT DOG'"); }), kErrNoPhrases);
  // FILTER only asks the right side which keys it holds.
  EXPECT_EQ(Keys(u"PLAIN = CAT FILTER RICH = CAT"), "(1)");
}

// A phrase or a proximity on a findex built without positions is refused
// with a message that names the findex, on every road to it: a phrase cut
// at a blank or at a separator of the findex, a proximity term, and the
// phrase joint between two terms.
TEST_F(EvaluationTest, APhraseWithoutPositionsNamesTheFindex) {
  Build("PLAIN", {{"CAT", 1}, {"DOG", 1}}, 0, 0);
  // SEPARATORS "Q" beside the blank.
  CIndexHeader header = FindexFolder::NewHeader("QUOTED", 0, 0, kValueStr);
  header.Separators = u" Q";
  folder_.Build(header, {{"AP", 1}, {"LE", 1}});
  const struct {
    const char16_t* condition;
    const char16_t* message;
  } cases[] = {
      {u"PLAIN = 'CAT DOG'", u"Index PLAIN does not support phrases"},
      {u"plain = 'cat dog'", u"Index PLAIN does not support phrases"},
      {u"QUOTED = 'APQLE'", u"Index QUOTED does not support phrases"},
      {u"QUOTED = 'ap le'", u"Index QUOTED does not support phrases"},
      {u"PLAIN =|3 'CAT DOG'", u"Index PLAIN does not support phrases"},
      {u"PLAIN = CAT ## QUOTED = AP", u"Index PLAIN does not support phrases"},
      {u"QUOTED = AP OR PLAIN = 'CAT DOG'", u"Index PLAIN does not support phrases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.condition));
    std::u16string shown;
    try {
      Keys(c.condition);
    } catch (CException& caught) {
      shown = caught.GetErrorString(100);
    }
    EXPECT_EQ(shown.substr(0, shown.find(u" (Module:")), c.message);
    EXPECT_NE(shown.find(u"(Module:GiTreeRowset, Method:MergeTwoResultset)"),
              std::u16string::npos)
        << WideToAnsi(shown);
  }
}

TEST_F(EvaluationTest, SoundAlikeVariantsAndTranslations) {
  BuildWords("NEWS", {{"FILIF", 1}, {"PHILIPH", 2}, {"MAERZ", 3}, {"CATS", 4}});
  EXPECT_EQ(Keys(u"NEWS =? PHILIPH"), "(2)");  // no sound.txt: the word alone
  WriteConfig("sound.txt", u"PH = F\r\n# = S");
  EXPECT_EQ(Keys(u"NEWS =? PHILIPH"), "(1,2)");
  EXPECT_EQ(Keys(u"NEWS =? CAT"), "(4)");
  WriteConfig("lang.txt", u"\u00C4 - AE");
  EXPECT_EQ(Keys(u"NEWS = M\u00C4RZ"), "(3)");
}

TEST_F(EvaluationTest, ATermOfStopWordsFindsNothing) {
  BuildWords("NEWS", {{"CAT", 1}});
  WriteConfig("stops.txt", u"THE");
  EXPECT_EQ(Keys(u"NEWS = THE"), "()");
  EXPECT_EQ(Keys(u"NEWS = THE OR NEWS = CAT"), "(1)");
}

// The parser and the evaluation of a statement share the rules they read;
// the next statement of the same session reads them again.
TEST_F(EvaluationTest, ASessionSeesRulesWrittenBetweenItsStatements) {
  BuildWords("NEWS", {{"CAT", 1}, {"MAERZ", 3}});
  CGiStartPoint session;
  const auto keys = [&](const std::u16string& condition) { return Keys(session, condition); };
  EXPECT_EQ(keys(u"NEWS = CAT"), "(1)");
  EXPECT_EQ(keys(u"NEWS = M\u00C4RZ"), "()");
  WriteConfig("stops.txt", u"CAT");
  WriteConfig("lang.txt", u"\u00C4 - AE");
  EXPECT_EQ(keys(u"NEWS = CAT"), "()");
  EXPECT_EQ(keys(u"NEWS = M\u00C4RZ"), "(3)");
}

// Rules read from files quiet for some seconds are kept by the session; a
// file renamed over one of them (same size and time, another inode) or
// removed is seen by the next statement.
TEST_F(EvaluationTest, ASessionSeesKeptRulesReplacedOrRemoved) {
  BuildWords("NEWS", {{"CAT", 1}, {"DOG", 2}, {"MAERZ", 3}});
  const std::string config = folder_.Indexes() + "../Config/";
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  WriteConfig("stops.txt", u"CAT");
  WriteConfig("lang.txt", u"\u00C4 - AE");
  for (const char* file : {"stops.txt", "lang.txt"}) {
    std::filesystem::last_write_time(config + file, old_time);
  }
  CGiStartPoint session;
  const auto keys = [&](const std::u16string& condition) { return Keys(session, condition); };
  EXPECT_EQ(keys(u"NEWS = CAT OR NEWS = DOG"), "(2)");
  EXPECT_EQ(keys(u"NEWS = M\u00C4RZ"), "(3)");
  WriteConfig("stops.new", u"DOG");
  std::filesystem::last_write_time(config + "stops.new", old_time);
  std::filesystem::rename(config + "stops.new", config + "stops.txt");
  EXPECT_EQ(keys(u"NEWS = CAT OR NEWS = DOG"), "(1)");
  std::filesystem::remove(config + "lang.txt");
  EXPECT_EQ(keys(u"NEWS = M\u00C4RZ"), "()");
}

// Rows of a hand-made result: {id, score, position} per row.
std::unique_ptr<CItems> Rows(const std::vector<std::vector<int32_t>>& rows, int16_t scores = 1,
                             int16_t positions = 1) {
  auto items = std::make_unique<CItems>(CItemsDef(scores, positions, 0, 0));
  std::vector<int32_t> count(static_cast<size_t>(1 + scores + positions), 0);
  count[0] = static_cast<int32_t>(rows.size()) + 1;
  items->InsertItem(count.data());
  for (const auto& row : rows) items->InsertItem(row.data());
  return items;
}

std::vector<std::vector<int32_t>> Listed(const CItems& items) {
  std::vector<std::vector<int32_t>> rows;
  for (int32_t r = 1; r < items.GetRow(0)[0]; ++r) {
    const int32_t* row = items.GetRow(r);
    rows.emplace_back(row, row + items.ItemCount());
  }
  return rows;
}

using RowList = std::vector<std::vector<int32_t>>;

struct MergeCase {
  const char* name;
  RowList left, right;
  int32_t op, flags, number, words;
  RowList expected;
};

const MergeCase kMergeCases[] = {
    {"AndAddsScores", {{1, 5, 3}}, {{1, 7, 9}}, kOpAnd, 0, 0, 1, {{1, 12, 3}}},
    {"PhraseBonus", {{1, 5, 3}}, {{1, 7, 4}}, kOpPhraseJoint, 0, 0, 2, {{1, 112, 3}}},
    {"PhraseNeedsAdjacentWords", {{1, 5, 3}}, {{1, 7, 5}}, kOpPhraseJoint, 0, 0, 2, {}},
    {"ProximityNear", {{1, 5, 10}}, {{1, 7, 13}}, kOpAnd, kTermProximity, 3, 1, {{1, 58, 10}}},
    {"ProximityFar", {{1, 5, 10}}, {{1, 7, 20}}, kOpAnd, kTermProximity, 3, 1, {}},
    {"ProximityKeepsOneSided", {{1, 5, 10}, {2, 1, 1}}, {{3, 2, 2}}, kOpAndNot, kTermProximity,
     -1, 1, {{1, 5, 10}, {2, 1, 1}, {3, 2, 2}}},
    {"NegativeBonusIsZero", {{1, 1, 1}}, {{1, 1, 100}}, kOpAnd, kTermProximity, 0, 1, {{1, 0, 1}}},
    // Of two occurrences too far apart only the first moves on: the other
    // may stand near a later one. Both moved on, so these were missed.
    {"ProximityRightTooEarlyMovesOnAlone", {{1, 5, 3}}, {{1, 7, 1}, {1, 7, 4}}, kOpAnd,
     kTermProximity, 1, 2, {{1, 112, 3}}},
    {"ProximityLeftTooEarlyMovesOnAlone", {{1, 5, 1}, {1, 5, 9}}, {{1, 7, 10}}, kOpAnd,
     kTermProximity, 1, 2, {{1, 112, 9}}},
    {"ProximityNearAgainAfterFar", {{1, 5, 2}, {1, 5, 20}}, {{1, 7, 4}, {1, 7, 23}}, kOpAnd,
     kTermProximity, 2, 2, {{1, 36, 2}, {1, 35, 20}}},
    {"ProximityFarEverywhereFindsNothing", {{1, 5, 1}, {1, 5, 30}}, {{1, 7, 10}, {1, 7, 40}},
     kOpAnd, kTermProximity, 2, 2, {}},
    {"OrKeepsBothSides", {{1, 5, 3}, {4, 1, 1}}, {{1, 7, 9}, {2, 2, 2}}, kOpOr, 0, 0, 1,
     {{1, 12, 3}, {2, 2, 2}, {4, 1, 1}}},
    {"FilterKeepsLeftScores", {{1, 5, 3}, {2, 6, 1}}, {{2, 90, 9}}, kOpFilter, 0, 0, 1,
     {{2, 6, 1}}},
    {"AndNotDropsRightKeys", {{1, 5, 3}, {2, 6, 1}}, {{2, 90, 9}}, kOpAndNot, 0, 0, 1,
     {{1, 5, 3}}},
    {"FilterNotEqualsAndNot", {{1, 5, 3}, {2, 6, 1}}, {{2, 90, 9}}, kOpFilterNot, 0, 0, 1,
     {{1, 5, 3}}},
    {"ZeroWordsDivideByOne", {{1, 5, 3}}, {{1, 7, 4}}, kOpPhraseJoint, 0, 0, 0, {{1, 212, 3}}},
};

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, ScoresAndRows) {
  const MergeCase& c = GetParam();
  auto left = Rows(c.left);
  auto right = Rows(c.right);
  CGiTreeRowset::MergeTwoResultset(left, right, c.op, c.flags, c.number, c.words, "W");
  EXPECT_EQ(Listed(*left), c.expected);
  EXPECT_EQ(right, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kernels, MergeTest, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MergeErrorTest, LayoutsMustAgreeAndPhrasesNeedPositions) {
  auto left = Rows({{1, 5, 3}});
  auto right = Rows({{1, 7}}, 1, 0);
  EXPECT_EQ(ErrorOf(kErrFindexTypesDiffer,
                    [&] { CGiTreeRowset::MergeTwoResultset(left, right, kOpOr, 0, 0, 1, "W"); }),
            kErrFindexTypesDiffer);
  auto plain_left = Rows({{1, 5}}, 1, 0);
  auto plain_right = Rows({{1, 7}}, 1, 0);
  EXPECT_EQ(ErrorOf(kErrNoPhrases,
                    [&] {
                      CGiTreeRowset::MergeTwoResultset(plain_left, plain_right, kOpPhraseJoint,
                                                       0, 0, 2, "W");
                    }),
            kErrNoPhrases);
}

TEST(ReduceTest, TheTermFoldKeepsOneRowPerKey) {
  auto rows = Rows({{1, 5, 3}, {1, 9, 7}, {1, 2, 8}, {4, 6, 1}});
  CGiTreeRowset::ReduceItems(*rows, 1, 2);
  // 200 / 2 + occurrences + highest score; the block's last row is kept.
  EXPECT_EQ(Listed(*rows), (RowList{{1, 112, 8}, {4, 107, 1}}));
  auto single = Rows({{4, 6, 1}});
  CGiTreeRowset::ReduceItems(*single, 1, 0);
  EXPECT_EQ(Listed(*single), (RowList{{4, 207, 1}}));
}

// An AND of two terms cuts both to their common ids before reducing them;
// the rows it ends with equal the plain reduce-then-merge of the whole
// lists, for short lists against long ones, gaps of every length, ids
// with several positions and no id in common.
struct CommonIdsCase {
  const char* name;
  RowList left, right;
};

RowList Spread(int32_t first, int32_t step, int32_t count, int32_t positions) {
  RowList rows;
  for (int32_t n = 0; n < count; ++n) {
    for (int32_t p = 0; p < positions; ++p) rows.push_back({first + n * step, n % 7, p * 3 + 1});
  }
  return rows;
}

const CommonIdsCase kCommonIdsCases[] = {
    {"BothEmpty", {}, {}},
    {"OneEmpty", {}, {{1, 5, 3}, {2, 4, 1}}},
    {"NoIdInCommon", Spread(1, 2, 50, 1), Spread(2, 2, 50, 2)},
    {"ShortAgainstLong", {{7, 1, 2}, {500, 3, 4}, {999, 2, 2}}, Spread(1, 1, 1000, 1)},
    {"LongAgainstShort", Spread(1, 1, 1000, 2), {{1, 1, 2}, {2, 3, 4}, {1000, 2, 2}}},
    {"PastTheLastOfTheOther", Spread(1, 1, 40, 1), {{41, 1, 1}, {90, 2, 2}}},
    {"EveryGapLength", Spread(1, 1, 300, 3), {{1, 1, 1}, {2, 1, 1}, {4, 1, 1}, {8, 1, 1},
                                              {16, 2, 2}, {17, 2, 5}, {64, 1, 1}, {299, 1, 1},
                                              {300, 1, 1}}},
    {"InterleavedRuns", Spread(1, 3, 200, 2), Spread(1, 2, 300, 2)},
};

class CommonIdsTest : public testing::TestWithParam<CommonIdsCase> {};

TEST_P(CommonIdsTest, CutListsMergeAsTheWholeOnes) {
  const CommonIdsCase& c = GetParam();
  auto whole_left = Rows(c.left);
  auto whole_right = Rows(c.right);
  auto cut_left = Rows(c.left);
  auto cut_right = Rows(c.right);
  KeepCommonIds(*cut_left, *cut_right);
  // Every row of a kept id stays, in its order; no other row does.
  const auto ids_of = [](const RowList& rows) {
    std::set<int32_t> ids;
    for (const auto& row : rows) ids.insert(row[0]);
    return ids;
  };
  const std::set<int32_t> left_ids = ids_of(c.left), right_ids = ids_of(c.right);
  const auto kept = [](const RowList& rows, const std::set<int32_t>& other) {
    RowList out;
    for (const auto& row : rows) {
      if (other.count(row[0]) != 0) out.push_back(row);
    }
    return out;
  };
  EXPECT_EQ(Listed(*cut_left), kept(c.left, right_ids));
  EXPECT_EQ(Listed(*cut_right), kept(c.right, left_ids));
  for (auto* rows : {&whole_left, &whole_right, &cut_left, &cut_right}) {
    CGiTreeRowset::ReduceItems(**rows, 1, 2);
  }
  CGiTreeRowset::MergeTwoResultset(whole_left, whole_right, kOpAnd, 0, 0, 1, "W");
  CGiTreeRowset::MergeTwoResultset(cut_left, cut_right, kOpAnd, 0, 0, 1, "W");
  EXPECT_EQ(Listed(*cut_left), Listed(*whole_left));
}

INSTANTIATE_TEST_SUITE_P(Lists, CommonIdsTest, testing::ValuesIn(kCommonIdsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The runs of many words, as a prefix reads them, laid out by id: the rows
// equal a stable sort of all rows by (id, position), without positions
// folded into the first row of each id with the scores added, for every
// layout, runs out of order, ids below zero, equal (id, position) pairs in
// different runs and ids with more rows than insertion orders. Few runs or
// sparse ids are left to the caller's merge.
struct UnionCase {
  const char* name;
  int16_t scores, positions, list;
  int32_t words, low_id, id_step, ids;
  bool shuffled, taken;
};

const UnionCase kUnionCases[] = {
    {"PlainThousandsOfWords", 0, 0, 0, 3000, 1, 1, 5000, false, true},
    {"ScoresAddUp", 1, 0, 0, 3000, 1, 1, 2000, false, true},
    {"ListItemsComeFromTheFirstRow", 1, 0, 2, 500, 1, 1, 300, true, true},
    {"PositionsStayInOrder", 1, 1, 0, 3000, 1, 1, 400, false, true},
    {"RunsOutOfOrder", 1, 1, 0, 2000, 1, 1, 3000, true, true},
    {"IdsBelowZero", 1, 1, 0, 1000, -1500, 1, 3000, true, true},
    {"FewRunsAreLeftToTheMerge", 1, 1, 0, 15, 1, 1, 100, false, false},
    {"SparseIdsAreLeftToTheMerge", 1, 0, 0, 100, 1, 1000003, 2000, false, false},
};

class UnionTest : public testing::TestWithParam<UnionCase> {};

TEST_P(UnionTest, EqualsAStableSortOfAllRows) {
  const UnionCase& c = GetParam();
  const CItemsDef def(c.scores, c.positions, 0, c.list);
  const size_t width = static_cast<size_t>(def.GetItemCount());
  std::mt19937 random(4711);
  CItems runs(def);
  RowList all;
  for (int32_t word = 0; word < c.words; ++word) {
    RowList run;
    // Some words reach many ids; an id may hold a word several times.
    const int32_t rows = word % 97 == 0 ? 200 : 1 + static_cast<int32_t>(random() % 6);
    for (int32_t n = 0; n < rows; ++n) {
      std::vector<int32_t> row(width);
      row[0] = c.low_id + static_cast<int32_t>(random() % static_cast<uint32_t>(c.ids)) * c.id_step;
      for (size_t item = 1; item < width; ++item) row[item] = static_cast<int32_t>(random() % 9);
      run.push_back(row);
    }
    // Word 0 puts 40 rows on the lowest id, at few distinct positions.
    if (word == 0) {
      for (int32_t n = 0; n < 40; ++n) {
        std::vector<int32_t> row(width, n % 3);
        row[0] = c.low_id;
        run.push_back(row);
      }
    }
    if (!c.shuffled) {
      std::stable_sort(run.begin(), run.end(), [&](const auto& x, const auto& y) {
        if (x[0] != y[0]) return x[0] < y[0];
        return c.positions != 0 && x[1 + c.scores] < y[1 + c.scores];
      });
    }
    std::vector<int32_t> count(width, 0);
    count[0] = static_cast<int32_t>(run.size()) + 1;
    runs.InsertItem(count.data());
    for (const auto& row : run) runs.InsertItem(row.data());
    all.insert(all.end(), run.begin(), run.end());
  }
  const std::vector<int32_t> terminator(width, 0);
  runs.InsertItem(terminator.data());

  const std::unique_ptr<CItems> united = UnionWordRuns(runs);
  ASSERT_EQ(united != nullptr, c.taken);
  if (!united) return;
  std::stable_sort(all.begin(), all.end(), [&](const auto& x, const auto& y) {
    if (x[0] != y[0]) return x[0] < y[0];
    return c.positions != 0 && x[1 + c.scores] < y[1 + c.scores];
  });
  RowList expected;
  for (const auto& row : all) {
    if (c.positions == 0 && !expected.empty() && expected.back()[0] == row[0]) {
      if (c.scores != 0) expected.back()[1] += row[1];
      continue;
    }
    expected.push_back(row);
  }
  EXPECT_EQ(united->GetRow(0)[0], static_cast<int32_t>(expected.size()) + 1);
  EXPECT_EQ(Listed(*united), expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, UnionTest, testing::ValuesIn(kUnionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A prefix over thousands of words of a findex finds exactly the keys that
// hold one of them, in key order, in every layout.
TEST_F(EvaluationTest, ABroadPrefixFindsTheKeysOfAllItsWords) {
  std::mt19937 random(99);
  std::map<int32_t, std::set<std::string>> documents;
  std::vector<Entry> entries;
  for (int32_t word = 0; word < 4000; ++word) {
    std::string text = word % 5 == 0 ? "MO" : "LI";
    for (int32_t rest = word; rest > 0; rest /= 26) text += static_cast<char>('A' + rest % 26);
    const int32_t keys = 1 + static_cast<int32_t>(random() % 8);
    for (int32_t n = 0; n < keys; ++n) {
      const int32_t key = 1 + static_cast<int32_t>(random() % 6000);
      entries.push_back({text, key, 1 + static_cast<int32_t>(random() % 5),
                         1 + static_cast<int32_t>(random() % 20)});
      documents[key].insert(text);
    }
  }
  std::string expected = "(";
  for (const auto& [key, words] : documents) {
    if (std::any_of(words.begin(), words.end(),
                    [](const std::string& word) { return word.rfind("LI", 0) == 0; })) {
      expected += std::to_string(key) + ",";
    }
  }
  expected.back() = ')';
  for (const auto& [weights, phrases] : {std::pair<int16_t, int16_t>{0, 0}, {1, 0}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(weights) + " " + std::to_string(phrases));
    Build("CORPUS", entries, weights, phrases);
    EXPECT_EQ(Keys(u"CORPUS = 'LI*'"), expected);
  }
}

// Generated documents cut by the word pipeline, built into a findex with
// positions, and searched; the keys must equal a plain scan of the
// documents with the same word rules.
TEST_F(EvaluationTest, PropertyKeysEqualAScanOfTheSourceRows) {
  std::mt19937 random(12345);
  const std::string letters = "ABCDE";
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 40; ++i) {
    std::string word;
    const int length = 2 + static_cast<int>(random() % 4);
    for (int k = 0; k < length; ++k) word += letters[random() % letters.size()];
    vocabulary.push_back(word);
  }
  const CWordCutter cutter(nullptr, u" ", false);
  std::map<int32_t, std::set<std::string>> documents;
  std::vector<Entry> entries;
  for (int32_t key = 1; key <= 400; ++key) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < length; ++k) text += vocabulary[random() % vocabulary.size()] + " ";
    int32_t position = 0;
    cutter.CutText(text, [&](const std::string& word) {
      entries.push_back({word, key, 1, ++position});
      documents[key].insert(word);
    });
  }
  Build("CORPUS", entries, 1, 1);

  const auto scan = [&](const std::function<bool(const std::set<std::string>&)>& test) {
    std::string keys = "(";
    for (const auto& [key, words] : documents) {
      if (test(words)) keys += std::to_string(key) + ",";
    }
    if (keys.back() == ',') keys.pop_back();
    return keys + ")";
  };
  const auto has = [](const std::string& word) {
    return [word](const std::set<std::string>& words) { return words.count(word) != 0; };
  };
  for (int round = 0; round < 30; ++round) {
    const std::string a = vocabulary[random() % vocabulary.size()];
    const std::string b = vocabulary[random() % vocabulary.size()];
    const std::string prefix = a.substr(0, 2);
    const std::u16string wa = AnsiToWide(a);
    const std::u16string wb = AnsiToWide(b);
    SCOPED_TRACE(a + " " + b);
    EXPECT_EQ(Keys(u"CORPUS = " + wa), scan(has(a)));
    EXPECT_EQ(Keys(u"CORPUS = '" + AnsiToWide(prefix) + u"*'"),
              scan([&](const std::set<std::string>& words) {
                return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
                  return word.rfind(prefix, 0) == 0;
                });
              }));
    EXPECT_EQ(Keys(u"CORPUS = " + wa + u" AND CORPUS = " + wb),
              scan([&](const auto& words) { return has(a)(words) && has(b)(words); }));
    EXPECT_EQ(Keys(u"CORPUS = " + wa + u" OR CORPUS = " + wb),
              scan([&](const auto& words) { return has(a)(words) || has(b)(words); }));
    EXPECT_EQ(Keys(u"CORPUS = " + wa + u" AND NOT CORPUS = " + wb),
              scan([&](const auto& words) { return has(a)(words) && !has(b)(words); }));
  }
}

}  // namespace
