// Flex-data indexes end to end: texts handed to Dravel.db locally or
// through the engine server on loopback, stored on SQLite or PostgreSQL,
// found by the search server, and its SQL run on the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "flexdata/DrFIndex.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"

namespace {

using nvx_test::DatabaseKind;
using Keys = std::vector<int32_t>;

constexpr int kTexts = 300;
// Block 0 of a findex file holds its header (core/storage/doc/block_file_format.md).
constexpr std::streamoff kHeaderBlockBytes = 4096;

// Text i (key i + 1): "alpha<i mod 7> beta<i mod 11> common".
std::u16string TextOf(int i) {
  return AnsiToWide("alpha" + std::to_string(i % 7) + " beta" + std::to_string(i % 11) +
                    " common");
}

Keys KeysWhere(int count, int32_t first_key, const std::function<bool(int)>& test) {
  Keys keys;
  for (int i = 0; i < count; ++i) {
    if (test(i)) keys.push_back(first_key + i);
  }
  return keys;
}

using Param = std::tuple<DatabaseKind, bool>;  // database, remote

class FlexEndToEndTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const DatabaseKind kind = std::get<0>(GetParam());
    if (kind == DatabaseKind::kPostgres && nvx_test::PostgresDisabled()) {
      GTEST_SKIP() << "NVX_NO_POSTGRES=1";
    }
    // The engine server opens file databases inside its data folder only.
    database_ = kind == DatabaseKind::kSqlite ? nvx_test::FreshSqliteDatabaseIn(install_.Data())
                                              : nvx_test::FreshDatabase(kind);
    install_.MakeGroup("PUBLIC");
    std::filesystem::create_directories(install_.Data() + "PUBLIC/Repositories");
    std::filesystem::create_directories(install_.Data() + "PUBLIC/Definitions");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
    nvx_test::RunSql(database_, "create table NEWS (title varchar(200), Repository_ID integer, "
                                "repository_chunk_id integer, added varchar(40))");
    if (std::get<1>(GetParam())) {
      RegistryWrite(dravel::kSettingClientDrPort, "0");
      server_ = std::make_unique<nvx_test::ChildProgram>(
          NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0"},
          nvx_test::ChildProgram::Output::kFirstLine);
      ASSERT_EQ(server_->FirstLine().rfind("flex listening on ", 0), 0u) << server_->FirstLine();
      RegistryWrite(dravel::kSettingClientDrPort, std::to_string(server_->Port()));
    }
  }

  // A flex-data object on the database, local or connected to the server.
  std::shared_ptr<dravel::db> Flex() {
    auto flex = std::make_shared<dravel::db>();
    if (server_) Check(flex->ConnectToServer(u"127.0.0.1"));
    Check(flex->SetDBConnectionString(AnsiToWide(database_.connection_string)));
    return flex;
  }

  static void Check(HRESULT status) {
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  }

  // Fills NEWS with texts first..first+count-1 of TextOf.
  void Fill(dravel::db& flex, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      Check(flex.InsertIntoIndex(AnsiToWide("'text " + std::to_string(i) + "'"), TextOf(i)));
    }
  }

  // The keys that the search finds, through the SQL that GetSql gives,
  // run on the database (on table); ascending.
  Keys Found(const std::u16string& condition, const std::u16string& table = u"NEWS") {
    norvex::db search;
    const std::u16string statement =
        u"SELECT Repository_ID FROM " + table + u" WHERE [" + condition + u"]";
    HRESULT status = search.Execute(statement);
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    std::u16string sql;
    status = search.GetSql(1, 20000, &sql);
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    if (Failed(status) || sql.empty()) return Keys();
    return nvx_test::SortedInts(database_, WideToAnsi(sql));
  }

  // Runs steps in a client process connected to the server, kills the
  // client once they have run (they say whether they did), and waits for
  // the server to end the client's session: its temporary files and holds
  // go (an abandon) or move into place (a publish).
  void KillClientAfter(const std::function<bool(dravel::db&)>& steps) {
    const std::string indexes = install_.Data() + "PUBLIC/Indexes/";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    if (client == 0) {
      ::close(ready[0]);
      auto flex = std::make_shared<dravel::db>();
      const bool opened =
          flex->ConnectToServer(u"127.0.0.1") == S_OK &&
          flex->SetDBConnectionString(AnsiToWide(database_.connection_string)) == S_OK &&
          steps(*flex);
      const char done = opened ? 'y' : 'n';
      if (::write(ready[1], &done, 1) != 1) ::_exit(2);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ASSERT_EQ(done, 'y');
    const auto temporaries_left = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(indexes)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tmp") || (name.ends_with(".chk") && name != "NEWS.chk")) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporaries_left() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(temporaries_left());
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase database_;
  std::unique_ptr<nvx_test::ChildProgram> server_;
};

TEST_P(FlexEndToEndTest, TextsAreFoundUpdatedDeletedAndRebuilt) {
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS"));
  Fill(*flex, 0, kTexts);
  Check(flex->CloseIndex());
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), kTexts);

  EXPECT_EQ(Found(u"NEWS = alpha3"), KeysWhere(kTexts, 1, [](int i) { return i % 7 == 3; }));
  EXPECT_EQ(Found(u"NEWS = 'alpha3 beta5'"),
            KeysWhere(kTexts, 1, [](int i) { return i % 7 == 3 && i % 11 == 5; }));
  EXPECT_EQ(Found(u"NEWS = 'beta5 alpha3'"), Keys{});

  Check(flex->DeleteFromIndex(u"NEWS", 4));  // text 3: alpha3
  EXPECT_EQ(Found(u"NEWS = alpha3"),
            KeysWhere(kTexts, 1, [](int i) { return i % 7 == 3 && i != 3; }));

  Check(flex->OpenIndexForUpdate(u"NEWS"));
  Check(flex->InsertIntoIndex(u"'added'", u"gamma common"));
  Check(flex->InsertIntoIndex(u"'added'", u"gamma"));
  Check(flex->CloseIndex());
  EXPECT_EQ(Found(u"NEWS = gamma"), (Keys{kTexts + 1, kTexts + 2}));
  EXPECT_EQ(Found(u"NEWS = common").size(), static_cast<size_t>(kTexts));  // one deleted, one added

  Check(flex->OpenIndexForRebuild(u"NEWS"));
  Check(flex->InsertIntoIndex(u"'new'", u"delta"));
  Check(flex->CloseIndex());
  EXPECT_EQ(Found(u"NEWS = delta"), Keys{10001});
  EXPECT_EQ(Found(u"NEWS = alpha3"), Keys{});
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), 1);
}

// Flex data cuts words as the builder does and the search finds every
// stored word: no word keeps a tab at its ends, a word may begin with a
// quote, and a search word with a character that 8-bit text cannot hold
// finds nothing (the text holds "?" for it, which the search once found).
TEST_P(FlexEndToEndTest, EveryStoredWordIsFound) {
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS", -1, dravel::VARIANT_TRUE, dravel::VARIANT_TRUE,
                          dravel::VARIANT_FALSE, dravel::VARIANT_FALSE, u"<SPACE>",
                          dravel::VARIANT_FALSE));
  for (const char16_t* text : {u"tab\t", u"\tx", u"abc\uFF41", u"'quoted' word"}) {
    Check(flex->InsertIntoIndex(u"'t'", text));
  }
  Check(flex->CloseIndex());
  const struct {
    const char16_t* condition;
    Keys found;
  } cases[] = {
      {u"NEWS = 'tab'", {1}},          {u"NEWS = x", {2}},
      {u"NEWS = 'abc\uFF41'", {}},     {u"NEWS = 'abc*'", {3}},
      {u"NEWS = '''quoted'''", {4}},   {u"NEWS = '''quoted'' word'", {4}},
  };
  for (const auto& [condition, found] : cases) {
    EXPECT_EQ(Found(condition), found) << WideToUtf8(condition);
  }
}

// A character that 8-bit text cannot hold stays in its word as "?", with
// the default separators (where "?" separates: the text was converted
// before it was cut, so the words were CAF\u00c9, BAR, A and B, and a text
// of such characters alone gave none) as with the blank alone. Without
// stemming, which keeps only the letters a to z and digits of a word.
TEST_P(FlexEndToEndTest, WhatTheCodePageLacksStaysInItsWord) {
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS", -1, dravel::VARIANT_TRUE, dravel::VARIANT_TRUE,
                          dravel::VARIANT_FALSE));
  nvx_test::RunSql(database_, "create table SPACED (title varchar(200), Repository_ID integer, "
                              "repository_chunk_id integer, added varchar(40))");
  const auto spaced = Flex();
  Check(spaced->CreateIndex(u"SPACED", -1, dravel::VARIANT_TRUE, dravel::VARIANT_TRUE,
                            dravel::VARIANT_FALSE, dravel::VARIANT_FALSE, u"<SPACE>",
                            dravel::VARIANT_FALSE));
  for (const char16_t* text : {u"caf\u00e9\u0436bar", u"a\u0436b",
                               u"\u041f\u0440\u0438\u0432\u0435\u0442", u"red fox"}) {
    Check(flex->InsertIntoIndex(u"'t'", text));
    Check(spaced->InsertIntoIndex(u"'t'", text));
  }
  Check(flex->CloseIndex());
  Check(spaced->CloseIndex());
  const struct {
    const char16_t* word;
    Keys found;
  } cases[] = {
      {u"'bar'", {}},         {u"'a'", {}},       {u"'a b'", {}},
      {u"'a?b'", {2}},        {u"'caf*'", {1}},   {u"'\?\?\?\?\?\?'", {3}},
      {u"'a\u0436b'", {}},    {u"'red fox'", {4}},
  };
  for (const std::u16string table : {u"NEWS", u"SPACED"}) {
    for (const auto& [word, found] : cases) {
      EXPECT_EQ(Found(table + u" = " + word, table), found) << WideToUtf8(table + u" = " + word);
    }
    EXPECT_EQ(Found(u"NOT " + table + u" = fox", table), (Keys{1, 2, 3})) << WideToUtf8(table);
  }
}

// Every character of the separator set cuts, on an 8-bit part as on a
// UTF-16 one: p\u0416q is the words P and Q of both (the 8-bit part once
// stored the one word P?Q, which neither p nor the text itself found).
TEST_P(FlexEndToEndTest, SeparatorTheCodePageLacksCutsEightBitText) {
  nvx_test::RunSql(database_, "create table WIDE (title varchar(200), Repository_ID integer, "
                              "repository_chunk_id integer, added varchar(40))");
  for (const std::u16string table : {u"NEWS", u"WIDE"}) {
    const auto flex = Flex();
    Check(flex->CreateIndex(table, -1, dravel::VARIANT_TRUE, dravel::VARIANT_TRUE,
                            dravel::VARIANT_FALSE, table == u"WIDE" ? dravel::VARIANT_TRUE
                                                                    : dravel::VARIANT_FALSE,
                            u"\u0416\u00c9", dravel::VARIANT_TRUE));
    Check(flex->InsertIntoIndex(u"'t'", u"p\u0416q"));
    Check(flex->InsertIntoIndex(u"'t'", u"x\u00c9y"));
    Check(flex->CloseIndex());
    for (const char16_t* word : {u"p", u"q", u"'p\u0416q'", u"'p q'"}) {
      EXPECT_EQ(Found(table + u" = " + word, table), Keys{1}) << WideToUtf8(table + u" = " + word);
    }
    EXPECT_EQ(Found(table + u" = 'p?q'", table), Keys{}) << WideToUtf8(table);
    EXPECT_EQ(Found(table + u" = y", table), Keys{2}) << WideToUtf8(table);
  }
}

TEST_P(FlexEndToEndTest, RolledOverPartIsSearchedWithItsCompanion) {
  constexpr int kRows = 10050;
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS", -1, dravel::VARIANT_TRUE, dravel::VARIANT_TRUE,
                          dravel::VARIANT_TRUE, dravel::VARIANT_FALSE, u"", dravel::VARIANT_TRUE,
                          dravel::VARIANT_FALSE, 1, 1));
  Fill(*flex, 0, kRows);
  Check(flex->CloseIndex());
  EXPECT_TRUE(std::filesystem::exists(install_.Data() + "PUBLIC/Indexes/NEWS_ADD_1.sdx"));
  EXPECT_EQ(Found(u"NEWS = beta4"), KeysWhere(kRows, 1, [](int i) { return i % 11 == 4; }));
}

// A remote client killed between OpenIndexForRebuild and CloseIndex: the
// server abandons its half part, and the complete part, its rows and its
// chunk stay (before, the session's end published the one-text part).
TEST_P(FlexEndToEndTest, ClientKilledMidRebuildLeavesThePartAsItWas) {
  if (!server_) GTEST_SKIP() << "a remote client only";
  constexpr int kTexts = 8;
  {
    const auto flex = Flex();
    Check(flex->CreateIndex(u"NEWS"));
    Fill(*flex, 0, kTexts);
    Check(flex->CloseIndex());
  }
  KillClientAfter([](dravel::db& flex) {
    return flex.OpenIndexForRebuild(u"NEWS") == S_OK &&
           flex.InsertIntoIndex(u"'half'", u"half common") == S_OK;
  });
  EXPECT_EQ(Found(u"NEWS = common"), KeysWhere(kTexts, 1, [](int) { return true; }));
  EXPECT_EQ(Found(u"NEWS = half"), Keys{});
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), kTexts);
}

// The same with an update whose part rolled over into a companion: none
// of its texts and none of its rows stay (before, the part was published
// when it filled, with its rows).
TEST_P(FlexEndToEndTest, ClientKilledMidUpdateLeavesNoneOfItsTexts) {
  if (!server_) GTEST_SKIP() << "a remote client only";
  constexpr int kTexts = 9995;
  {
    const auto flex = Flex();
    Check(flex->CreateIndex(u"NEWS", -1, dravel::VARIANT_TRUE, dravel::VARIANT_TRUE,
                            dravel::VARIANT_TRUE, dravel::VARIANT_FALSE, u"",
                            dravel::VARIANT_TRUE, dravel::VARIANT_FALSE, 1, 1));
    Fill(*flex, 0, kTexts);
    Check(flex->CloseIndex());
  }
  KillClientAfter([](dravel::db& flex) {
    bool sent = flex.OpenIndexForUpdate(u"NEWS") == S_OK;
    for (int i = 0; sent && i < 10; ++i) {
      sent = flex.InsertIntoIndex(u"'half'", u"half common") == S_OK;
    }
    return sent;
  });
  EXPECT_EQ(Found(u"NEWS = common").size(), static_cast<size_t>(kTexts));
  EXPECT_EQ(Found(u"NEWS = half"), Keys{});
  EXPECT_FALSE(std::filesystem::exists(install_.Data() + "PUBLIC/Indexes/NEWS_ADD_1.sdx"));
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), kTexts);
}

// A row refused in the middle of texts sent together (its SQL part holds a
// statement end): the others are kept, as locally; remotely the call that
// reads the refusal names the text.
TEST_P(FlexEndToEndTest, RefusedTextIsNamedAndTheOthersKept) {
  constexpr int kRows = 200, kRefused = 100;
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS"));
  std::vector<std::pair<int, std::string>> failures;  // call (1-based), description
  for (int i = 0; i < kRows; ++i) {
    const std::u16string sql = i == kRefused ? u"'x'; drop table NEWS" : u"'text'";
    const HRESULT status = flex->InsertIntoIndex(sql, TextOf(i));
    if (Failed(status)) failures.emplace_back(i + 1, nvx_test::ErrorDescription(status));
  }
  const HRESULT closed = flex->CloseIndex();
  if (Failed(closed)) failures.emplace_back(0, nvx_test::ErrorDescription(closed));
  ASSERT_EQ(failures.size(), 1u);
  const std::string refusal = "The SQL part of a row may not hold \";\" outside a quoted text";
  if (server_) {
    // The call that found the window full and read the refusal.
    EXPECT_EQ(failures[0].first, kRefused + 1 + static_cast<int>(dravel::kTextWindow));
    EXPECT_THAT(failures[0].second,
                testing::StartsWith("InsertIntoIndex of text 101 failed on the Norvex server: " +
                                    refusal));
  } else {
    EXPECT_EQ(failures[0].first, kRefused + 1);
    EXPECT_THAT(failures[0].second, testing::StartsWith(refusal));
  }
  // The refused row took no key.
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), kRows - 1);
  EXPECT_EQ(Found(u"NEWS = common"), KeysWhere(kRows - 1, 1, [](int) { return true; }));
  EXPECT_EQ(Found(u"NEWS = alpha3"),
            KeysWhere(kRows - 1, 1, [](int k) { return (k < kRefused ? k : k + 1) % 7 == 3; }));
}

// A row that the database refuses only when the part closes (its SQL part
// gives the table one value too many) is named by its own text, locally
// and remotely, whatever call reports it; the part is not published.
TEST_P(FlexEndToEndTest, RowRefusedByTheDatabaseIsNamedByItsText) {
  constexpr int kRows = 120, kRefused = 57;
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS"));
  for (int i = 1; i <= kRows; ++i) {
    Check(flex->InsertIntoIndex(i == kRefused ? u"'text', 'one too many'" : u"'text'",
                                TextOf(i)));
  }
  const HRESULT closed = flex->CloseIndex();
  ASSERT_TRUE(Failed(closed));
  EXPECT_THAT(nvx_test::ErrorDescription(closed),
              testing::HasSubstr("The database refused the row of text 57"));
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), 0);
  EXPECT_FALSE(std::filesystem::exists(install_.Data() + "PUBLIC/Indexes/NEWS.sdx"));
}

// The engine server killed while texts are on their way: a call fails with
// the lost connection (not a hang), the object turns local, and the part
// is not published.
TEST_P(FlexEndToEndTest, ServerKilledMidBatchFailsClearly) {
  if (!server_) GTEST_SKIP() << "a remote build only";
  const auto flex = Flex();
  Check(flex->CreateIndex(u"NEWS"));
  Fill(*flex, 0, 100);
  server_->Signal(SIGKILL);
  ASSERT_NE(server_->Wait(), 0);
  HRESULT status = S_OK;
  for (int i = 100; i < 100000 && !Failed(status); ++i) {
    status = flex->InsertIntoIndex(u"'text'", TextOf(i));
  }
  if (!Failed(status)) status = flex->CloseIndex();
  EXPECT_THAT(nvx_test::ErrorDescription(status),
              testing::StartsWith("Error communicating with Norvex server. The server is no "
                                  "longer available."));
  EXPECT_FALSE(flex->IsRemote());
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), 0);
}

// The same texts built locally and through the engine server, each in a
// group and a database of its own, give the same part: the same header but
// for the temporary name it was written under and its times, and the same
// bytes after it.
TEST_P(FlexEndToEndTest, RemoteBuildGivesTheLocalPart) {
  if (!server_) GTEST_SKIP() << "compares a remote build with a local one";
  constexpr int kRows = 3000;
  const std::vector<std::string> groups = {"LOCAL", "REMOTE"};
  for (const std::string& group : groups) {
    install_.MakeGroup(group);
    const nvx_test::TestDatabase database =
        std::get<0>(GetParam()) == DatabaseKind::kSqlite
            ? nvx_test::FreshSqliteDatabaseIn(install_.Data())
            : nvx_test::FreshDatabase(std::get<0>(GetParam()));
    nvx_test::RunSql(database, "create table NEWS (title varchar(200), Repository_ID integer, "
                               "repository_chunk_id integer, added varchar(40))");
    dravel::db flex;
    if (group == "REMOTE") Check(flex.ConnectToServer(u"127.0.0.1"));
    Check(flex.SetGroup(AnsiToWide(group)));
    Check(flex.SetDBConnectionString(AnsiToWide(database.connection_string)));
    Check(flex.CreateIndex(u"NEWS"));
    Check(flex.InsertIntoBuffer(u"first "));
    Fill(flex, 0, kRows);
    Check(flex.CloseIndex());
    EXPECT_EQ(nvx_test::CountRows(database, "NEWS"), kRows);
  }
  std::vector<CIndexHeader> headers;
  for (const std::string& group : groups) {
    CGlobalDefs settings;
    settings.SetGroup(group.c_str());
    CDrFIndex part(&settings);
    part.OpenIndex("NEWS", kDrFindexReadOnly);
    headers.push_back(part.Header());
    part.CloseFiles();
  }
  const auto summary = [](const CIndexHeader& h) {
    return std::make_tuple(h.IndexType, h.SupportWeight, h.SupportPhrases, h.SupportStemming,
                           h.SortMax, h.Count, h.KeyCount, h.DistinctWords, h.Separators,
                           h.DBDisplayName, h.Extra1, h.Extra2, h.Extra3);
  };
  EXPECT_EQ(summary(headers[0]), summary(headers[1]));
  EXPECT_EQ(headers[0].KeyCount, kRows);
  const auto bytes_after_header = [&](const std::string& group) {
    std::ifstream file(install_.Data() + group + "/Indexes/NEWS.sdx", std::ios::binary);
    file.seekg(kHeaderBlockBytes);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  const std::string local = bytes_after_header("LOCAL");
  EXPECT_GT(local.size(), 0u);
  EXPECT_TRUE(local == bytes_after_header("REMOTE"));
}

INSTANTIATE_TEST_SUITE_P(
    Databases, FlexEndToEndTest,
    testing::Combine(testing::ValuesIn(nvx_test::kAllDatabaseKinds), testing::Bool()),
    [](const testing::TestParamInfo<Param>& info) {
      return nvx_test::KindName(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "Remote" : "Local");
    });

}  // namespace
