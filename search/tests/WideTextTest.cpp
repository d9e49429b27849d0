// Text beyond Windows-1252 on both drivers: with the data source option
// "WideText" the builder sees character columns as UTF-16 columns and
// builds a UTF-16 findex, so Cyrillic and Greek words are found; without
// it the findex is 8-bit and such words are not in it (they became "?").
#include <gtest/gtest.h>

#include <odbcinst.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "builder/db.h"
#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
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

using nvx_test::DatabaseKind;

const std::u16string kRows[] = {
    u"Привет мир",
    u"мир труд май",
    u"Ελληνικά κείμενο",
    u"plain words and crème",
};

class WideTextTest : public nvx_test::PublicGroupTest {
 protected:
  void SetUp() override {
    PublicGroupTest::SetUp();
    if (IsSkipped()) return;
    nvx_test::RunSql(db_, "create table ru (id integer, body varchar(200))");
    int id = 0;
    for (const std::u16string& row : kRows) {
      nvx_test::RunSql(db_, "insert into ru values (" + std::to_string(++id) + ", " +
                                nvx_test::SqlText(GetParam(), row) + ")");
    }
  }

  void Build(const std::string& connection, const std::u16string& statement) {
    db builder;
    const HRESULT status = builder.Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(connection) +
                                           u"\"; " + statement);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  }

  // The keys that a search statement selects.
  std::set<int32_t> Keys(const std::u16string& statement) {
    return nvx_test::SearchKeys(db_, statement);
  }

};

TEST_P(WideTextTest, WordsBeyond1252AreFound) {
  Build(db_.connection_string + ";WideText=Yes", u"CREATE FINDEX RU ON ru body KEY id PHRASES");
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU = 'мир']"), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU = 'Привет мир']"), (std::set<int32_t>{1}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU = 'κείμενο']"), (std::set<int32_t>{3}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU = 'ми*']"), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU = 'CRÈME']"), (std::set<int32_t>{4}));
}

// The builder and the search fold the case of every script alike, and as
// the 8-bit findex does on the characters of Windows-1252: µ and ß have no
// capital there and stay. Letters beyond 1252 kept their case, so that
// αθήνα did not find Αθήνα.
TEST_P(WideTextTest, CaseIsFoldedInEveryScript) {
  nvx_test::RunSql(db_, "create table intl (id integer, body varchar(200))");
  const std::u16string rows[] = {u"Αθήνα", u"αλεπού", u"мир", u"µeter", u"ÿes", u"straße"};
  int id = 0;
  for (const std::u16string& row : rows) {
    nvx_test::RunSql(db_, "insert into intl values (" + std::to_string(++id) + ", " +
                              nvx_test::SqlText(GetParam(), row) + ")");
  }
  Build(db_.connection_string + ";WideText=Yes", u"CREATE FINDEX INTLW ON intl body KEY id");
  Build(db_.connection_string, u"CREATE FINDEX INTL8 ON intl body KEY id");
  const struct {
    const char16_t* condition;
    std::set<int32_t> found;
  } cases[] = {
      {u"INTLW = αθήνα", {1}},        {u"INTLW = 'ΑΛΕΠΟΎ'", {2}},
      {u"INTLW = МИР", {3}},          {u"INTLW = 'µETER'", {4}},
      {u"INTLW = 'μeter'", {}},       {u"INTLW = 'ŸES'", {5}},
      {u"INTLW = 'STRAßE'", {6}},     {u"INTLW = STRASSE", {}},
      {u"INTL8 = 'µETER'", {4}},      {u"INTL8 = 'ŸES'", {5}},
      {u"INTL8 = 'STRAßE'", {6}},     {u"INTL8 = STRASSE", {}},
  };
  for (const auto& [condition, found] : cases) {
    EXPECT_EQ(Keys(u"SELECT id FROM intl WHERE [" + std::u16string(condition) + u"]"), found)
        << WideToUtf8(condition);
  }
}

// Wildcards act on characters of every plane: a prefix covers every word
// that continues it, whatever its next character (fullwidth forms and
// U+FFFD lie above most of the plane), and "?" is one character, a
// surrogate pair included.
TEST_P(WideTextTest, WildcardsActOnCharactersOfEveryPlane) {
  nvx_test::RunSql(db_, "create table planes (id integer, body varchar(200))");
  const std::u16string rows[] = {
      u"的数据，其中", u"fe\uFFFDski", u"\U00010400\U00010401\U00010402",
      u"ａｂｃｘ",    u"fern",          u"\U0001D400\U0001D401\U0001D402",
  };
  int id = 0;
  for (const std::u16string& row : rows) {
    nvx_test::RunSql(db_, "insert into planes values (" + std::to_string(++id) + ", " +
                              nvx_test::SqlText(GetParam(), row) + ")");
  }
  Build(db_.connection_string + ";WideText=Yes", u"CREATE FINDEX PLANES ON planes body KEY id");
  const struct {
    std::u16string word;
    std::set<int32_t> found;
  } cases[] = {
      {u"的数据*", {1}},
      {u"的数据?其中", {1}},
      {u"fe*", {2, 5}},
      {u"FE?SKI", {2}},
      {u"ａｂ*", {4}},
      {u"ＡＢ?ｘ", {4}},
      {u"\U00010400*", {3}},
      {u"\U00010428\U00010429*", {3}},  // the small letters of the same word
      {u"\U00010400?\U00010402", {3}},
      {u"\U00010400??\U00010402", {}},
      {u"?\U00010401\U00010402", {3}},
      {u"\U00010400\U00010401?", {3}},
      {u"\U00010400???", {}},
      {u"*\U00010402", {3}},
      {u"\U0001D400?\U0001D402", {6}},
      {u"???", {3, 6}},
  };
  for (const auto& [word, found] : cases) {
    EXPECT_EQ(Keys(u"SELECT id FROM planes WHERE [PLANES = '" + word + u"']"), found)
        << WideToUtf8(word);
  }
}

// 8-bit search words are cased by the code page's table alone: a letter
// outside it that Unicode would turn into one of its letters (dotless i,
// long s) is in no word of the 8-bit findex (the builder stored "?" for
// it, inside its word), so a word that holds it finds nothing there, as a
// wildcard neither, while a "?" of the search word finds the stored one.
// A UTF-16 findex cases the same words by Unicode.
TEST_P(WideTextTest, EightBitWordsAreCasedByTheCodePageOnly) {
  nvx_test::RunSql(db_, "create table turkish (id integer, body varchar(200))");
  const std::u16string rows[] = {u"istanbul", u"ıstanbul", u"I", u"sun", u"ſun"};
  int id = 0;
  for (const std::u16string& row : rows) {
    nvx_test::RunSql(db_, "insert into turkish values (" + std::to_string(++id) + ", " +
                              nvx_test::SqlText(GetParam(), row) + ")");
  }
  Build(db_.connection_string, u"CREATE FINDEX TURK8 ON turkish body KEY id");
  Build(db_.connection_string + ";WideText=Yes", u"CREATE FINDEX TURKW ON turkish body KEY id");
  const struct {
    std::u16string condition;
    std::set<int32_t> found;
  } cases[] = {
      {u"TURK8 = 'ı'", {}},          {u"TURK8 = 'I'", {3}},
      {u"TURK8 = 'ıstanbul'", {}},   {u"TURK8 = 'istanbul'", {1}},
      {u"TURK8 = 'ſun'", {}},        {u"TURK8 = 'sun'", {4}},
      {u"TURK8 = 'ıstan*'", {}},     {u"TURK8 = '?STANBUL'", {1, 2}},
      {u"TURK8 = 'STANBUL'", {}},    {u"TURK8 = '?UN'", {4, 5}},
      {u"TURKW = 'ı'", {3}},         {u"TURKW = 'ıstanbul'", {1, 2}},
      {u"TURKW = 'ſun'", {4, 5}},
  };
  for (const auto& [condition, found] : cases) {
    EXPECT_EQ(Keys(u"SELECT id FROM turkish WHERE [" + condition + u"]"), found)
        << WideToUtf8(condition);
  }
}

TEST_P(WideTextTest, WithoutTheOptionTheFindexIs8Bit) {
  Build(db_.connection_string, u"CREATE FINDEX RU8 ON ru body KEY id");
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU8 = 'мир']"), (std::set<int32_t>{}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU8 = 'crème']"), (std::set<int32_t>{4}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU8 = 'plain']"), (std::set<int32_t>{4}));
  EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [RU8 = 'words']"), (std::set<int32_t>{4}));
}

// The option in the data source's odbc.ini section counts also when a
// connection string names the data source (as the object model always
// connects); an option in the string itself wins over the section's.
TEST_P(WideTextTest, TheDataSourceSectionCountsForAConnectionString) {
  ASSERT_TRUE(SQLWritePrivateProfileString(db_.dsn.c_str(), "WideText", "Yes", "odbc.ini"));
  const struct {
    std::string connection;
    std::set<int32_t> found;
  } cases[] = {
      {"DSN=" + db_.dsn, {1, 2}},
      {"dsn=" + db_.dsn + ";", {1, 2}},
      {"DSN=" + db_.dsn + ";WideText=No", {}},
  };
  int number = 0;
  for (const auto& [connection, found] : cases) {
    SCOPED_TRACE(connection);
    const std::u16string name = u"RUDSN" + AnsiToWide(std::to_string(++number));
    Build(connection, u"CREATE FINDEX " + name + u" ON ru body KEY id");
    EXPECT_EQ(Keys(u"SELECT id FROM ru WHERE [" + name + u" = 'мир']"), found);
  }
}

// The files of the PUBLIC group, every folder below it included.
std::set<std::string> GroupFiles(const nvx_test::InstallFolder& install) {
  std::set<std::string> files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(install.Data() + "PUBLIC")) {
    files.insert(entry.path().string());
  }
  return files;
}

// A findex's SQL runs as it was written, at its CREATE and at every later
// REBUILD: a character of Windows-1252 beyond ASCII reaches the database as
// it was typed. The stored definition is Windows-1252 text, so a
// definition holding a character beyond it is refused, naming it, and
// nothing is made: its "?" once made the SQL select other rows than it
// said (every row but the one it excluded, or none), reported as success.
// The SQL around a search condition keeps every character.
TEST_P(WideTextTest, DefinitionSqlRunsAsWrittenOrIsRefused) {
  const std::string wide = db_.connection_string + ";WideText=Yes";
  Build(wide, u"CREATE FINDEX SC ON \"(SELECT id, body FROM ru WHERE body <> 'plain words and "
              u"crème')\" body KEY id");
  const std::pair<std::u16string, std::set<int32_t>> found[] = {
      {u"SELECT id FROM ru WHERE [SC = 'мир']", {1, 2}},
      {u"SELECT id FROM ru WHERE [SC = 'κείμενο']", {3}},
      {u"SELECT id FROM ru WHERE [SC = plain]", {}},
      {u"SELECT id FROM ru WHERE body <> 'Привет мир' AND [SC = 'мир']", {2}},
  };
  for (const char16_t* statement : {u"", u"UPDATE FINDEX SC REBUILD"}) {
    if (*statement != u'\0') Build(wide, statement);
    for (const auto& [search, keys] : found) {
      EXPECT_EQ(Keys(search), keys) << WideToUtf8(statement) << ": " << WideToUtf8(search);
    }
  }

  const struct {
    const char* name;
    std::function<HRESULT(db&)> run;
    std::u16string message;
  } refused[] = {
      {"FindexSourceWithCyrillic",
       [&](db& builder) {
         return builder.Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(wide) +
                                u"\"; CREATE FINDEX SD ON \"(SELECT id, body FROM ru WHERE "
                                u"body <> 'Привет мир')\" body KEY id");
       },
       u"The statement holds the character 'П' (U+041F), which a findex's stored definition "
       u"cannot hold: it keeps Windows-1252 text, where the character would be \"?\""},
      {"FindexSourceWithDottedCapitalI",
       [&](db& builder) {
         return builder.Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(wide) +
                                u"\"; CREATE FINDEX SE ON \"(SELECT id, body FROM ru WHERE "
                                u"body = 'İstanbul')\" body KEY id");
       },
       u"The statement holds the character 'İ' (U+0130), which a findex's stored definition"},
      {"OrderSource",
       [&](db& builder) {
         return builder.Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(wide) +
                                u"\"; CREATE ORDER SO ON \"(SELECT id, body FROM ru WHERE "
                                u"body = 'мир')\" body KEY id");
       },
       u"The statement holds the character 'м' (U+043C), which an order's stored definition"},
      {"FindexFrontEnd",
       [&](db& builder) {
         builder.SetDBConnectionString(AnsiToWide(wide), u"");
         return builder.CreateFindex(u"SF", u"SELECT id, body FROM ru WHERE body <> 'Привет мир'",
                                     u"body", u"id", VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE,
                                     u"", VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE);
       },
       u"The definition given holds the character 'П' (U+041F), which a findex's stored "
       u"definition"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = GroupFiles(install_);
    db builder;
    ASSERT_NE(c.run(builder), S_OK);
    const auto record = TakeLastErrorRecord();
    ASSERT_TRUE(record);
    EXPECT_NE(record->description.find(c.message), std::u16string::npos)
        << WideToUtf8(record->description);
    EXPECT_EQ(GroupFiles(install_), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, WideTextTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

}  // namespace
