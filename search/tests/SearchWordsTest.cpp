// Every stored word can be found: the builder and the search cut, case and
// check words alike, on an 8-bit and a UTF-16 findex of the same rows. A
// search word holding a character that an 8-bit findex cannot store finds
// nothing there, while the "?" that the findex stores for such a character
// stays in its word and is found by a wildcard; a quote may begin or end a
// word; words keep no blank at their ends; a letter among the separators
// cuts the text as written; every separator cuts, one that Windows-1252
// lacks too.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "builder/db.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "search/tests/support/DatabaseRows.h"
#include "search/tests/support/PublicGroupTest.h"
#include "search/tests/support/SearchKeys.h"

namespace {

// One findex pair: <name>8 (8-bit) and <name>W (UTF-16) over the rows
// (keys 1, 2, ...), both built with PHRASES and the options.
struct WordsFindex {
  std::string name;
  std::u16string options;
  std::vector<std::u16string> rows;
};

const WordsFindex kFindexes[] = {
    {"DEF",
     u"",
     {u"abc def", u"\uFB01ne ne", u"see \u03A3 now", u"'quoted' word", u"it's quoted'",
      u"abc\uFF41", u"the 'the' end"}},
    {"TABS", u"SEPARATORS \"<SPACE>\" NO DEFAULTS", {u"tab\t", u"\tx", u"a\tb", u"\r\nline\r\n"}},
    {"LETTER", u"SEPARATORS \"Q\"", {u"apqle", u"APQLE"}},
    // Characters that Windows-1252 lacks, with the default separators
    // (where "?" separates) and with the blank alone.
    {"OUTSIDE", u"", {u"caf\u00e9\u0436bar", u"a\u0436b", u"\u041f\u0440\u0438\u0432\u0435\u0442", u"red fox"}},
    {"OUTSPACE",
     u"SEPARATORS \"<SPACE>\" NO DEFAULTS",
     {u"caf\u00e9\u0436bar", u"a\u0436b", u"\u041f\u0440\u0438\u0432\u0435\u0442", u"red fox"}},
    // A separator that Windows-1252 lacks cuts as one that it holds. The
    // statement upper-cases its separators: Ж and É cut, ж does not.
    {"CUTOUT", u"SEPARATORS \"\u0436\u00e9\"", {u"p\u0416q", u"x\u00c9y", u"r\u0436s"}},
};

// A condition with "%" for the kind of findex ("8" or "W"), and the rows
// that each kind finds.
struct WordsCase {
  std::u16string condition;
  std::set<int32_t> eight_bit;
  std::set<int32_t> wide;
};

const WordsCase kCases[] = {
    // A character that Windows-1252 lacks: nothing on the 8-bit findex,
    // neither cut off nor a wildcard; in a phrase or under NOT likewise.
    {u"DEF% = 'abc\uFF41'", {}, {6}},
    {u"DEF% = '\uFB01ne'", {}, {2}},
    {u"DEF% = '\u03A3*'", {}, {3}},
    {u"DEF% = '*\U0001F600'", {}, {}},
    {u"DEF% = 'see \u03A3'", {}, {3}},
    {u"DEF% = 'abc'", {1}, {1}},
    {u"DEF% = 'abc?'", {6}, {6}},
    {u"NOT DEF% = '\u0131*'", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 6, 7}},
    {u"DEF% = 'abc' AND NOT DEF% = '\u03A3'", {1}, {1}},
    // Such a character stays in its word as "?", where "?" separates too:
    // the stored words are CAF\u00c9?BAR, A?B and ??????, which a "?" of a
    // search word (one character) finds; no row lacks a word under NOT.
    {u"OUTSIDE% = 'bar'", {}, {}},
    {u"OUTSIDE% = 'a'", {}, {}},
    {u"OUTSIDE% = 'a b'", {}, {}},
    {u"OUTSIDE% = 'a?b'", {2}, {2}},
    {u"OUTSIDE% = 'caf*'", {1}, {1}},
    {u"OUTSIDE% = 'caf\u00e9?bar'", {1}, {1}},
    {u"OUTSIDE% = '\?\?\?\?\?\?'", {3}, {3}},
    {u"OUTSIDE% = 'a\u0436b'", {}, {2}},
    {u"OUTSIDE% = 'red fox'", {4}, {4}},
    {u"NOT OUTSIDE% = 'fox'", {1, 2, 3}, {1, 2, 3}},
    {u"OUTSPACE% = 'bar'", {}, {}},
    {u"OUTSPACE% = 'a'", {}, {}},
    {u"OUTSPACE% = 'a?b'", {2}, {2}},
    // An escaped "?" is the character itself where it separates nothing,
    // and separates where it is a separator.
    {u"OUTSPACE% = 'a\\?b'", {2}, {}},
    {u"OUTSIDE% = 'a\\?b'", {}, {}},
    {u"OUTSPACE% = 'caf*'", {1}, {1}},
    {u"OUTSPACE% = '\?\?\?\?\?\?'", {3}, {3}},
    {u"NOT OUTSPACE% = 'fox'", {1, 2, 3}, {1, 2, 3}},
    // Every character of the separator set cuts, whichever the findex's
    // kind, stored text and search words alike (the 8-bit findex once
    // stored P?Q as one word, and cut the search word as one).
    {u"CUTOUT% = p", {1}, {1}},
    {u"CUTOUT% = q", {1}, {1}},
    {u"CUTOUT% = 'p\u0416q'", {1}, {1}},
    {u"CUTOUT% = 'p q'", {1}, {1}},
    {u"CUTOUT% = 'p?q'", {}, {}},
    {u"CUTOUT% = 'x\u00c9y'", {2}, {2}},
    {u"CUTOUT% = y", {2}, {2}},
    {u"CUTOUT% = 'r\u0436s'", {}, {3}},
    {u"CUTOUT% = 'r?s'", {3}, {3}},
    // A quote at either end of a word, written doubled.
    {u"DEF% = '''quoted'''", {4}, {4}},
    {u"DEF% = '''quoted'' word'", {4}, {4}},
    {u"DEF% = 'quoted'''", {5}, {5}},
    {u"DEF% = '''quo*'", {4}, {4}},
    {u"DEF% = 'it''s'", {5}, {5}},
    {u"DEF% = '''the'''", {7}, {7}},
    {u"DEF% = '''quoted''' OR DEF% = abc", {1, 4}, {1, 4}},
    // Blanks that are no separators: never at a word's ends, kept inside.
    {u"TABS% = 'tab'", {1}, {1}},
    {u"TABS% = x", {2}, {2}},
    {u"TABS% = 'line'", {4}, {4}},
    {u"TABS% = 'a\tb'", {3}, {3}},
    // A letter among the separators cuts only where it is written so.
    {u"LETTER% = 'apqle'", {1}, {1}},
    {u"LETTER% = 'APQLE'", {2}, {2}},
    {u"LETTER% = ap", {2}, {2}},
};

class SearchWordsTest : public nvx_test::PublicGroupTest {
 protected:
  void SetUp() override {
    PublicGroupTest::SetUp();
    if (IsSkipped()) return;
    std::ofstream(install_.Data() + "PUBLIC/Config/stops.txt") << "THE\n";
  }

  // wide: through the data source option that makes text columns UTF-16.
  void Build(const std::u16string& statement, bool wide) {
    db builder;
    const std::string connection = db_.connection_string + (wide ? ";WideText=Yes" : "");
    const HRESULT status =
        builder.Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(connection) + u"\"; " + statement);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  }

  // The keys that a condition selects from the table.
  std::set<int32_t> Keys(const std::string& table, const std::u16string& condition) {
    return nvx_test::SearchKeys(
        db_, u"SELECT id FROM " + AnsiToWide(table) + u" WHERE [" + condition + u"]");
  }

};

TEST_P(SearchWordsTest, EveryStoredWordIsFoundAndNoOtherWord) {
  for (const WordsFindex& findex : kFindexes) {
    nvx_test::RunSql(db_, "create table " + findex.name + " (id integer, body varchar(200))");
    int id = 0;
    for (const std::u16string& row : findex.rows) {
      nvx_test::RunSql(db_, "insert into " + findex.name + " values (" + std::to_string(++id) +
                                ", " + nvx_test::SqlText(GetParam(), row) + ")");
    }
    const std::u16string name = AnsiToWide(findex.name);
    const std::u16string source = u" ON " + name + u" body KEY id PHRASES " + findex.options;
    ASSERT_NO_FATAL_FAILURE(Build(u"CREATE FINDEX " + name + u"8" + source, false));
    ASSERT_NO_FATAL_FAILURE(Build(u"CREATE FINDEX " + name + u"W" + source, true));
  }
  for (const WordsCase& c : kCases) {
    // The table is named as the findex before its "%".
    const size_t kind_at = c.condition.find(u'%');
    const size_t name_at = c.condition.rfind(u' ', kind_at) + 1;  // 0 when none
    const std::string table = WideToAnsi(c.condition.substr(name_at, kind_at - name_at));
    for (const char16_t kind : {u'8', u'W'}) {
      std::u16string condition = c.condition;
      for (char16_t& at : condition) {
        if (at == u'%') at = kind;
      }
      EXPECT_EQ(Keys(table, condition), kind == u'8' ? c.eight_bit : c.wide)
          << WideToUtf8(condition);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, SearchWordsTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

}  // namespace
