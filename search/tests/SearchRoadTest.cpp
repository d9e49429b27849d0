// The whole road of a search, end to end: a table of documents in a fresh
// SQLite or PostgreSQL database, findexes, an order and a repository built
// from it by the real builder, search statements executed by the search
// object (locally, and through the engine server program on loopback),
// their rewritten SQL run on the database, and the rows it returns
// compared with the rows that a plain scan of the documents expects.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "builder/db.h"
#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "search/tests/support/DatabaseRows.h"
#include "search/tests/support/RecordWriter.h"

namespace {

using nvx_test::DatabaseKind;
using nvx_test::RecordWriter;

// ---- The documents and a plain scan of them --------------------------------

struct Document {
  int32_t id;
  const char* title;
  const char* body;
  const char* published;  // "YYYY-MM-DD hh:mm:ss"
  int32_t num;
};

// Letters and blanks only, so that cutting at blanks is the builder's cut.
const Document kDocuments[] = {
    {1, "Red fox", "The quick red fox jumps over the lazy dog", "2005-01-02 10:30:00", 7},
    {2, "Lazy dog", "A dog sleeps in the sun", "2005-01-02 18:00:00", 12},
    {3, "Forest walk", "Foxes and wolves in the forest", "2005-03-15 09:00:00", 40},
    {4, "Cat and fox", "The cat watches the red fox", "2004-12-31 23:59:59", 41},
    {5, "Sunny day", "Nothing to see", "2006-07-01 00:00:00", 0},
    {6, "Box of rocks", "A box and a fox box", "2005-01-03 00:00:00", 25},
    {7, "Red wine", "Red red wine", "2005-06-30 12:00:00", 12},
    {8, "Dog days", "The dogs and the cat", "2005-01-02 00:00:00", 3},
};

// Weights of the findex DOCS: "title#3 body".
constexpr int32_t kTitleWeight = 3;
constexpr int32_t kBodyWeight = 1;

struct Occurrence {
  std::string word;
  int32_t position;
  int32_t weight;
};

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    words.push_back(word);
  }
  return words;
}

// The words of a document as the builder numbers them: from 1 in the
// title, one position skipped before the body.
std::vector<Occurrence> Occurrences(const Document& doc) {
  std::vector<Occurrence> all;
  int32_t position = 0;
  for (const std::string& word : Words(doc.title)) all.push_back({word, ++position, kTitleWeight});
  ++position;
  for (const std::string& word : Words(doc.body)) all.push_back({word, ++position, kBodyWeight});
  return all;
}

// The score of a term of one word or a phrase of two words in a document,
// by the term fold: 200 / words + matches + best match; none when absent.
// A phrase match scores left weight + 200 / 2 + right weight.
std::optional<int32_t> TermScore(const Document& doc, const std::string& term) {
  const std::vector<std::string> words = Words(term.c_str());
  const std::vector<Occurrence> all = Occurrences(doc);
  std::vector<int32_t> matches;
  for (size_t at = 0; at < all.size(); ++at) {
    if (all[at].word != words[0]) continue;
    if (words.size() == 1) {
      matches.push_back(all[at].weight);
    } else if (at + 1 < all.size() && all[at + 1].word == words[1] &&
               all[at + 1].position == all[at].position + 1) {
      matches.push_back(all[at].weight + 100 + all[at + 1].weight);
    }
  }
  if (matches.empty()) return std::nullopt;
  return 200 / static_cast<int32_t>(words.size()) + static_cast<int32_t>(matches.size()) +
         *std::max_element(matches.begin(), matches.end());
}

bool Has(const Document& doc, const std::string& term) { return TermScore(doc, term).has_value(); }

bool HasWhere(const Document& doc, const std::function<bool(const std::string&)>& test) {
  const std::vector<Occurrence> all = Occurrences(doc);
  return std::any_of(all.begin(), all.end(), [&](const Occurrence& o) { return test(o.word); });
}

int Levenshtein(const std::string& a, const std::string& b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Whether a word of the document matches a regular expression.
bool HasMatching(const Document& doc, const char* expression) {
  const std::regex pattern(expression);
  return HasWhere(doc, [&](const std::string& w) { return std::regex_match(w, pattern); });
}

// "YYYY-MM-DD hh:mm:ss" texts compare as times.
bool PublishedIn(const Document& doc, const char* from, const char* to) {
  return std::string(doc.published) >= from && std::string(doc.published) <= to;
}

// ---- The table of searches -------------------------------------------------

enum class Sorting {
  kNone,         // no ORDER BY: compared as sorted keys
  kScoreThenKey, // OrderBy "SCORE, KEY"
  kNumDescThenKey,  // OrderBy "BYNUM.NUM DESC, KEY"
};

struct RoadCase {
  const char* name;
  const char16_t* statement;
  Sorting sorting;
  int32_t start, count;  // the page; count 0: GetSql(1, 1000)
  bool set_limits;       // SetLimits(start, count), then GetSql(0, 0)
  std::function<bool(const Document&)> match;
  std::function<int32_t(const Document&)> score;  // empty: no score column
};

int32_t Score(const Document& doc, const char* term) { return TermScore(doc, term).value_or(0); }

const RoadCase kRoadCases[] = {
    {"Word", u"SELECT id FROM docs WHERE [DOCS = fox]", Sorting::kNone, 0, 0, false,
     [](const Document& d) { return Has(d, "FOX"); }, {}},
    {"And", u"SELECT id, title FROM docs WHERE [DOCS = RED AND DOCS = FOX]", Sorting::kNone, 0, 0,
     false, [](const Document& d) { return Has(d, "RED") && Has(d, "FOX"); }, {}},
    {"Or", u"SELECT id FROM docs WHERE [DOCS = CAT OR DOCS = WINE] AND num > 0", Sorting::kNone, 0,
     0, false, [](const Document& d) { return (Has(d, "CAT") || Has(d, "WINE")) && d.num > 0; },
     {}},
    {"AndNot", u"SELECT id FROM docs WHERE [DOCS = FOX AND NOT DOCS = DOG]", Sorting::kNone, 0, 0,
     false, [](const Document& d) { return Has(d, "FOX") && !Has(d, "DOG"); }, {}},
    {"NotAlone", u"SELECT id FROM docs WHERE [NOT DOCS = THE]", Sorting::kNone, 0, 0, false,
     [](const Document& d) { return !Has(d, "THE"); }, {}},
    {"Phrase", u"SELECT id FROM docs WHERE [DOCS = 'red fox']", Sorting::kNone, 0, 0, false,
     [](const Document& d) { return Has(d, "RED FOX"); }, {}},
    {"Prefix", u"SELECT id FROM docs WHERE [DOCS = 'FO*']", Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return HasWhere(d, [](const std::string& w) { return w.rfind("FO", 0) == 0; });
     },
     {}},
    {"WildcardStarAtAnyOccurrence", u"SELECT id FROM docs WHERE [DOCS = 'S*E']", Sorting::kNone,
     0, 0, false, [](const Document& d) { return HasMatching(d, "S.*E"); }, {}},
    {"WildcardLeadingStar", u"SELECT id FROM docs WHERE [DOCS = '*E']", Sorting::kNone, 0, 0,
     false, [](const Document& d) { return HasMatching(d, ".*E"); }, {}},
    {"WildcardMarkIsOneCharacter", u"SELECT id FROM docs WHERE [DOCS = 'DOG?']", Sorting::kNone,
     0, 0, false, [](const Document& d) { return HasMatching(d, "DOG."); }, {}},
    {"WildcardMarksAfterStarAskForCharacters", u"SELECT id FROM docs WHERE [DOCS = 'DO*?\?']",
     Sorting::kNone, 0, 0, false, [](const Document& d) { return HasMatching(d, "DO..+"); }, {}},
    {"FuzzyByEditDistance", u"SELECT id FROM docs WHERE [DOCS =^1 BOX]", Sorting::kNone, 0, 0,
     false,
     [](const Document& d) {
       return HasWhere(d, [](const std::string& w) { return Levenshtein(w, "BOX") <= 1; });
     },
     {}},
    {"ScoredWordOrderedByScore", u"SELECT [SCORE], id FROM docs WHERE [DOCS = FOX]",
     Sorting::kScoreThenKey, 0, 0, false, [](const Document& d) { return Has(d, "FOX"); },
     [](const Document& d) { return Score(d, "FOX"); }},
    {"ScoredAndAddsTermScores", u"SELECT [SCORE], id FROM docs WHERE [DOCS = FOX AND DOCS = RED]",
     Sorting::kScoreThenKey, 0, 0, false,
     [](const Document& d) { return Has(d, "FOX") && Has(d, "RED"); },
     [](const Document& d) { return Score(d, "FOX") + Score(d, "RED"); }},
    {"ScoredPhrase", u"SELECT [SCORE], id FROM docs WHERE [DOCS = 'RED FOX']",
     Sorting::kScoreThenKey, 0, 0, false, [](const Document& d) { return Has(d, "RED FOX"); },
     [](const Document& d) { return Score(d, "RED FOX"); }},
    {"ScoreMarkWithoutScoreOrderSelectsNoScore",
     u"SELECT [SCORE], id FROM docs WHERE [DOCS = FOX]", Sorting::kNone, 0, 0, false,
     [](const Document& d) { return Has(d, "FOX"); }, {}},
    {"OrderedByOrderColumn", u"SELECT id FROM docs WHERE [DOCS = RED OR DOCS = DOG]",
     Sorting::kNumDescThenKey, 0, 0, false,
     [](const Document& d) { return Has(d, "RED") || Has(d, "DOG"); }, {}},
    {"PageOfGetSql", u"SELECT id FROM docs WHERE [DOCS = RED OR DOCS = DOG]",
     Sorting::kNumDescThenKey, 2, 2, false,
     [](const Document& d) { return Has(d, "RED") || Has(d, "DOG"); }, {}},
    {"PageOfSetLimitsCutAtTheEnd", u"SELECT id FROM docs WHERE [DOCS = RED OR DOCS = DOG]",
     Sorting::kNumDescThenKey, 4, 10, true,
     [](const Document& d) { return Has(d, "RED") || Has(d, "DOG"); }, {}},
    {"PageOfSetLimitsToTheLargestCount", u"SELECT id FROM docs WHERE [DOCS = RED OR DOCS = DOG]",
     Sorting::kNumDescThenKey, 2, INT32_MAX, true,
     [](const Document& d) { return Has(d, "RED") || Has(d, "DOG"); }, {}},
    {"PageBeforeRowOneStartsAtRowOne", u"SELECT id FROM docs WHERE [DOCS = RED OR DOCS = DOG]",
     Sorting::kNumDescThenKey, -3, 2, false,
     [](const Document& d) { return Has(d, "RED") || Has(d, "DOG"); }, {}},
    {"PagePastTheEndIsEmpty", u"SELECT id FROM docs WHERE [DOCS = FOX]", Sorting::kNone, 9, 3,
     false, [](const Document& d) { return Has(d, "FOX"); }, {}},
    {"ScoredPage", u"SELECT [SCORE], id FROM docs WHERE [DOCS = FOX OR DOCS = DOG]",
     Sorting::kScoreThenKey, 2, 3, false,
     [](const Document& d) { return Has(d, "FOX") || Has(d, "DOG"); },
     [](const Document& d) { return Score(d, "FOX") + Score(d, "DOG"); }},
    {"NothingFound", u"SELECT id FROM docs WHERE [DOCS = HORSE]", Sorting::kNone, 0, 0, false,
     [](const Document&) { return false; }, {}},
    {"NumberRange", u"SELECT id FROM docs WHERE [NUMS = '12-40']", Sorting::kNone, 0, 0, false,
     [](const Document& d) { return d.num >= 12 && d.num <= 40; }, {}},
    {"NumberZero", u"SELECT id FROM docs WHERE [NUMS = 0]", Sorting::kNone, 0, 0, false,
     [](const Document& d) { return d.num == 0; }, {}},
    {"DateDay", u"SELECT id FROM docs WHERE [DATES = '1/2/2005']", Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2005-01-02 00:00:00", "2005-01-02 23:59:59");
     },
     {}},
    {"DateHour", u"SELECT id FROM docs WHERE [DATES = '1/2/2005 10']", Sorting::kNone, 0, 0,
     false,
     [](const Document& d) {
       return PublishedIn(d, "2005-01-02 10:00:00", "2005-01-02 10:59:59");
     },
     {}},
    {"DateFull", u"SELECT id FROM docs WHERE [DATES = '12/31/04 11:59:59 PM']", Sorting::kNone,
     0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2004-12-31 23:59:59", "2004-12-31 23:59:59");
     },
     {}},
    {"DateRange", u"SELECT id FROM docs WHERE [DATES = '1/1/2005'-'1/2/2005 12:00']",
     Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2005-01-01 00:00:00", "2005-01-02 12:00:00");
     },
     {}},
    {"DateRangeOfOneDay", u"SELECT id FROM docs WHERE [DATES = '1/2/2005'-'1/2/2005']",
     Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2005-01-02 00:00:00", "2005-01-02 23:59:59");
     },
     {}},
    {"DateRangeEndsWithItsLastDay", u"SELECT id FROM docs WHERE [DATES = '12/31/04'-'1/2/2005']",
     Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2004-12-31 00:00:00", "2005-01-02 23:59:59");
     },
     {}},
    {"DateRangeEndsWithItsLastHour", u"SELECT id FROM docs WHERE [DATES = '1/1/2005'-'1/2/2005 10']",
     Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2005-01-01 00:00:00", "2005-01-02 10:59:59");
     },
     {}},
    {"DatesAndNumbers", u"SELECT id FROM docs WHERE [DATES = '1/2/2005' AND NUMS = '5-20']",
     Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return PublishedIn(d, "2005-01-02 00:00:00", "2005-01-02 23:59:59") && d.num >= 5 &&
              d.num <= 20;
     },
     {}},
    // FILTER only asks the date findex which keys it holds, so layouts may differ.
    {"WordsFilteredByDate", u"SELECT id FROM docs WHERE [DOCS = DOG FILTER DATES = '1/2/2005']",
     Sorting::kNone, 0, 0, false,
     [](const Document& d) {
       return Has(d, "DOG") && PublishedIn(d, "2005-01-02 00:00:00", "2005-01-02 23:59:59");
     },
     {}},
    {"RepositoryOfTwoFindexes", u"SELECT id FROM docs WHERE [NEWS = FOX OR NEWS = dog]",
     Sorting::kNone, 0, 0, false, [](const Document& d) { return Has(d, "FOX") || Has(d, "DOG"); },
     {}},
    {"RepositoryAndNot", u"SELECT id FROM docs WHERE [NEWS = CAT AND NOT NEWS = DOG]",
     Sorting::kNone, 0, 0, false, [](const Document& d) { return Has(d, "CAT") && !Has(d, "DOG"); },
     {}},
};

// Rows as "key" or "key:score", joined by blanks.
std::string Printed(std::vector<std::pair<int32_t, int32_t>> rows, bool scored, bool sort) {
  if (sort) std::sort(rows.begin(), rows.end());
  std::string text;
  for (const auto& [key, score] : rows) {
    if (!text.empty()) text += ' ';
    text += std::to_string(key);
    if (scored) text += ":" + std::to_string(score);
  }
  return text;
}

std::string Expected(const RoadCase& c) {
  std::vector<std::tuple<int32_t, int32_t, int32_t>> found;  // score, num, key
  for (const Document& doc : kDocuments) {
    if (c.match(doc)) found.emplace_back(c.score ? c.score(doc) : 0, doc.num, doc.id);
  }
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    switch (c.sorting) {
      case Sorting::kScoreThenKey:
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b)
                                                : std::get<2>(a) < std::get<2>(b);
      case Sorting::kNumDescThenKey:
        return std::get<1>(a) != std::get<1>(b) ? std::get<1>(a) > std::get<1>(b)
                                                : std::get<2>(a) < std::get<2>(b);
      case Sorting::kNone:
        break;
    }
    return std::get<2>(a) < std::get<2>(b);
  });
  size_t first = 0;
  size_t count = found.size();
  if (c.count > 0) {
    first = static_cast<size_t>(std::max(c.start, 1) - 1);
    count = static_cast<size_t>(c.count);
  }
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (size_t at = first; at < found.size() && at < first + count; ++at) {
    rows.emplace_back(std::get<2>(found[at]), std::get<0>(found[at]));
  }
  return Printed(rows, static_cast<bool>(c.score), c.sorting == Sorting::kNone);
}

// ---- Programs, files and the database --------------------------------------

// The port of the engine server's search listener, which it names on its
// first line when one is configured; -1 without one.
int SearchPort(const nvx_test::ChildProgram& server) {
  return server.FirstLine().rfind("search listening on ", 0) == 0 ? server.Port() : -1;
}

// ---- The fixture -----------------------------------------------------------

using RoadParam = std::tuple<DatabaseKind, bool>;  // database, remote

class SearchRoadTest : public testing::TestWithParam<RoadParam> {
 protected:
  void SetUp() override {
    const DatabaseKind kind = std::get<0>(GetParam());
    if (kind == DatabaseKind::kPostgres && nvx_test::PostgresDisabled()) {
      GTEST_SKIP() << "NVX_NO_POSTGRES=1";
    }
    database_ = nvx_test::FreshDatabase(kind);
    install_.MakeGroup("PUBLIC");
    const std::string group = install_.Data() + "PUBLIC/";
    std::filesystem::create_directories(group + "Repositories");
    std::filesystem::create_directories(group + "Definitions");
    RegistryWrite("lock_folder", install_.Root() + "/locks");

    nvx_test::RunSql(database_,
                     "create table docs (id integer, title varchar(200), body varchar(2000), "
                     "published timestamp, num integer)");
    for (const Document& doc : kDocuments) {
      nvx_test::RunSql(database_, "insert into docs values (" + std::to_string(doc.id) + ", '" +
                                      doc.title + "', '" + doc.body + "', '" + doc.published +
                                      "', " + std::to_string(doc.num) + ")");
    }
    Build(u"CREATE FINDEX docs ON docs title#3 body KEY id SCORE PHRASES");
    Build(u"CREATE FINDEX nums ON docs num KEY id");
    Build(u"CREATE FINDEX dates ON docs published KEY id");
    Build(u"CREATE ORDER bynum ON docs num published KEY id");
    // Repository NEWS: collectors A (id 3) and B (id 7), so findexes
    // NEWS_R_3 over the titles and NEWS_R_7 over the bodies.
    Build(u"CREATE FINDEX NEWS_R_3 ON docs title KEY id");
    Build(u"CREATE FINDEX NEWS_R_7 ON docs body KEY id");
    WriteRepository(group);

    if (std::get<1>(GetParam())) {
      RegistryWrite("client_giport", "0");
      server_ = std::make_unique<nvx_test::ChildProgram>(
          NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0"},
          nvx_test::ChildProgram::Output::kFirstLine);
      ASSERT_GT(SearchPort(*server_), 0);
      RegistryWrite("client_giport", std::to_string(SearchPort(*server_)));
    }
  }

  void Build(const std::u16string& statement) {
    const HRESULT status = builder_->Execute(
        u"SET CONNECTIONSTRING \"" + AnsiToWide(database_.connection_string) + u"\"; " +
        statement);
    ASSERT_EQ(status, S_OK) << WideToAnsi(statement) << ": " << nvx_test::ErrorDescription(status);
  }

  static void WriteRepository(const std::string& group) {
    RecordWriter definition;
    definition.Int(1).Text("definition").Date().Text("a").Text("b").Text("c").Text("d");
    for (int32_t number = 0; number < 7; ++number) definition.Int(number);
    definition.Int(0);
    definition.Save(group + "Definitions/DEF.def");
    RecordWriter repository;
    repository.Int(1).Text("news").Date().Text("description").Text("DEF.def").Date().Int(0);
    repository.Int(2).Text("A").Int(0).Text("B").Int(0);
    repository.Save(group + "Repositories/NEWS.rep");
    for (const auto& [name, id] : {std::pair{"A", 3}, std::pair{"B", 7}}) {
      RecordWriter collector;
      collector.Int(1).Text("collector").Date().Date().Text("x").Text("y");
      collector.Int(id).Text("DEF").Int(0).Int(0).Int(0);
      collector.Save(group + "Repositories/" + name + ".col");
    }
  }

  // A search object: local, or connected to the engine server.
  std::unique_ptr<norvex::db> Search() {
    auto search = std::make_unique<norvex::db>();
    if (server_) {
      const HRESULT status = search->ConnectToServer(u"127.0.0.1");
      EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    }
    return search;
  }

  // Runs the statements of a case on a new search object and the SQL of
  // its page on the database; the rows, printed.
  std::string Run(const RoadCase& c, std::string* sql_out = nullptr) {
    const auto search = Search();
    HRESULT status = search->Execute(c.statement);
    if (Failed(status)) return "Execute: " + nvx_test::ErrorDescription(status);
    if (c.sorting != Sorting::kNone) {
      status = search->OrderBy(
          c.sorting == Sorting::kScoreThenKey ? u"SCORE, KEY" : u"BYNUM.NUM DESC, KEY");
      if (Failed(status)) return "OrderBy: " + nvx_test::ErrorDescription(status);
    }
    std::u16string sql;
    if (c.set_limits) {
      status = search->SetLimits(c.start, c.count);
      if (Failed(status)) return "SetLimits: " + nvx_test::ErrorDescription(status);
      status = search->GetSql(0, 0, &sql);
    } else {
      status = c.count > 0 ? search->GetSql(c.start, c.count, &sql) : search->GetSql(1, 1000, &sql);
    }
    if (Failed(status)) return "GetSql: " + nvx_test::ErrorDescription(status);
    if (sql_out) *sql_out = WideToAnsi(sql);
    try {
      const bool scored = static_cast<bool>(c.score);
      return Printed(RunOnDatabase(database_, WideToAnsi(sql), scored), scored,
                     c.sorting == Sorting::kNone);
    } catch (CException& failure) {
      return "Database: " + WideToAnsi(failure.GetErrorString(200)) + " on " + WideToAnsi(sql);
    }
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase database_;
  std::unique_ptr<db> builder_ = std::make_unique<db>();
  std::unique_ptr<nvx_test::ChildProgram> server_;
};

TEST_P(SearchRoadTest, RewrittenSqlReturnsTheRowsThatTheSourceHolds) {
  for (const RoadCase& c : kRoadCases) {
    std::string sql;
    const std::string rows = Run(c, &sql);
    EXPECT_EQ(rows, Expected(c)) << c.name << "\n  SQL: " << sql;
  }
}

// Several statements in one result: each further Execute adds a command
// whose rows are tagged with its number; an Execute without a new result
// set unites its keys with the last command. The page SQL joins the
// commands' SQL by UNION ALL, each with its own text after the condition.
TEST_P(SearchRoadTest, CommandsOfOneResultAreTaggedUnitedAndJoined) {
  const auto search = Search();
  ASSERT_EQ(search->Execute(u"SELECT id FROM docs WHERE [DOCS = CAT]"), S_OK);
  ASSERT_EQ(search->Execute(u"SELECT id FROM docs WHERE [DOCS = FOX] AND num > 10"), S_OK);
  // Regression: the union walked the stored rows of all commands as one
  // run, so the last command's keys lost their order and BOX's key 6, met
  // before the stored 6, was stored twice.
  for (const char16_t* word : {u"WINE", u"BOX"}) {
    const HRESULT status = search->Execute(
        u"SELECT id FROM docs WHERE [DOCS = " + std::u16string(word) + u"] AND num > 10",
        VARIANT_FALSE);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  }

  // The stored rows, command by command, keys ascending within each; and
  // what each command's SQL keeps of them.
  std::vector<std::pair<int32_t, int>> stored;  // key, command
  for (int command = 1; command <= 2; ++command) {
    for (const Document& doc : kDocuments) {
      if (command == 1 ? Has(doc, "CAT") : Has(doc, "FOX") || Has(doc, "WINE") || Has(doc, "BOX")) {
        stored.emplace_back(doc.id, command);
      }
    }
  }
  const auto kept = [](int32_t key, int command) {
    return command == 1 || kDocuments[key - 1].num > 10;
  };
  const auto expected_page = [&](size_t start, size_t count) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (size_t at = start - 1; at < stored.size() && at < start - 1 + count; ++at) {
      if (kept(stored[at].first, stored[at].second)) rows.emplace_back(stored[at].first, 0);
    }
    return Printed(rows, false, true);
  };
  const auto keys_of = [&](int command, size_t start, size_t count) {
    std::string keys;
    for (size_t at = start - 1; at < stored.size() && at < start - 1 + count; ++at) {
      if (stored[at].second != command) continue;
      keys += (keys.empty() ? "" : ",") + std::to_string(stored[at].first);
    }
    return "(" + keys + ")";
  };

  int32_t total = 0;
  ASSERT_EQ(search->GetTotal(&total), S_OK);
  EXPECT_EQ(total, static_cast<int32_t>(stored.size()));
  std::u16string keys;
  ASSERT_EQ(search->GetRawKeyString(1, 100, 1, &keys), S_OK);
  EXPECT_EQ(WideToAnsi(keys), keys_of(1, 1, 100));
  ASSERT_EQ(search->GetRawKeyString(1, 100, 2, &keys), S_OK);
  EXPECT_EQ(WideToAnsi(keys), keys_of(2, 1, 100));

  for (const auto& [start, count] : {std::pair{1, 100}, std::pair{2, 3}, std::pair{4, 2}}) {
    std::u16string sql;
    ASSERT_EQ(search->GetSql(start, count, &sql), S_OK);
    const std::string text = WideToAnsi(sql);
    EXPECT_EQ(Printed(RunOnDatabase(database_, text, false), false, true),
              expected_page(static_cast<size_t>(start), static_cast<size_t>(count)))
        << "page " << start << "+" << count << "\n  SQL: " << text;
  }
}

// A set whose SQL ends inside a comment (a line comment, or a block
// comment left open) keeps the sets joined after it, and the ORDER BY,
// outside that comment: the page SQL gives every row that GetTotal counts,
// in the order asked for. The second set stood inside the first's line
// comment, so its rows were missing.
TEST_P(SearchRoadTest, SetsJoinedAfterACommentKeepTheirRows) {
  struct JoinCase {
    const char* name;
    const char16_t* first;
    const char16_t* second;
    bool scored;  // ordered by score: one set per score, ORDER BY last
  };
  const JoinCase cases[] = {
      {"LineComment", u"SELECT id FROM docs WHERE [DOCS = FOX] -- foxes",
       u"SELECT id FROM docs WHERE [DOCS = DOG]", false},
      {"BlockCommentLeftOpen", u"SELECT id FROM docs WHERE [DOCS = FOX] /* foxes",
       u"SELECT id FROM docs WHERE [DOCS = DOG] -- dogs", false},
      {"ScoredLineComment",
       u"SELECT [SCORE], id FROM docs WHERE [DOCS = FOX OR DOCS = DOG] -- it's scored",
       u"SELECT [SCORE], id FROM docs WHERE [DOCS = CAT] /* cats", true},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto search = Search();
    ASSERT_EQ(search->Execute(c.first), S_OK);
    ASSERT_EQ(search->Execute(c.second), S_OK);
    if (c.scored) {
      ASSERT_EQ(search->OrderBy(u"SCORE, KEY"), S_OK);
    }
    int32_t total = 0;
    ASSERT_EQ(search->GetTotal(&total), S_OK);
    std::u16string sql;
    ASSERT_EQ(search->GetSql(1, 1000, &sql), S_OK);
    const auto rows = RunOnDatabase(database_, sql, c.scored);
    EXPECT_EQ(static_cast<int32_t>(rows.size()), total) << WideToAnsi(sql);
    EXPECT_GT(total, 4);
    if (c.scored) {
      // Highest score first, as the ORDER BY after the last set asks.
      auto ordered = rows;
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      EXPECT_EQ(rows, ordered) << WideToAnsi(sql);
    }
  }
}

// Generated groups of one to three sets, from a fixed seed, whose SQL
// holds SQLite's quoted names (a quote inside backticks or square
// brackets, which the search text's reader may take for a literal), a
// literal left open, and comments at its end: the page SQL gives every row
// that GetTotal counts, or the group is refused (by Execute, GetSql or
// before the database runs it). A later set stood inside a set's comment
// that the reader took for a literal, and two sets left inside a literal
// joined into valid SQL with only the first set's rows.
TEST_P(SearchRoadTest, SetsWithQuotedNamesKeepTheirRowsOrAreRefused) {
  // Plain SQL, which every database reads, comes up most.
  const char* const aliases[] = {"", "", "", " `x'`", " [y']", " `a b`", " [c d]"};
  const char* const words[] = {"FOX", "DOG", "CAT", "BOX", "WINE"};
  const char* const tails[] = {
      "",
      "",
      " -- it's",
      " -- it's",
      " /* it's",
      " AND title <> 'abc",
      " AND id IN (SELECT id FROM docs `x'`)",
      " AND id IN (SELECT id FROM docs [y'])",
      " AND id IN (SELECT id FROM docs `x'`) -- it's",
      " AND id IN (SELECT id FROM docs [y']) -- it's",
      " AND id IN (SELECT id FROM docs [c d]) -- don't",
      " AND title <> 'it''s' -- don't",
  };
  std::mt19937 random(20261217);
  const auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  // First two sets left inside a literal, which joined make valid SQL
  // with the first set's rows alone; then the generated groups.
  std::vector<std::pair<std::vector<std::string>, bool>> groups = {
      {{"SELECT id FROM docs WHERE [DOCS = FOX] AND title <> '' || '",
        "SELECT id FROM docs WHERE [DOCS = DOG] AND title <> '' || '"},
       false}};
  for (int group = 0; group < 100; ++group) {
    const size_t sets = 1 + pick(3);
    const bool scored = pick(2) == 1;
    std::vector<std::string> statements;
    for (size_t set = 0; set < sets; ++set) {
      statements.push_back(std::string("SELECT ") + (scored ? "[SCORE], " : "") + "id FROM docs" +
                           aliases[pick(std::size(aliases))] + " WHERE [DOCS = " +
                           words[pick(std::size(words))] + "]" + tails[pick(std::size(tails))]);
    }
    groups.emplace_back(std::move(statements), scored);
  }
  int compared = 0;
  for (const auto& [statements, scored] : groups) {
    const auto search = Search();
    std::string shown;
    bool refused = false;
    for (const std::string& statement : statements) {
      shown += statement + "\n";
      refused = refused || Failed(search->Execute(AnsiToWide(statement)));
    }
    if (!refused && scored) refused = Failed(search->OrderBy(u"SCORE, KEY"));
    int32_t total = 0;
    std::u16string sql;
    if (!refused) {
      refused = Failed(search->GetTotal(&total)) || Failed(search->GetSql(1, 1000, &sql));
    }
    if (refused) continue;
    std::vector<std::pair<int32_t, int32_t>> rows;
    try {
      rows = RunOnDatabase(database_, sql, scored);
    } catch (CException&) {
      continue;
    }
    EXPECT_EQ(static_cast<int32_t>(rows.size()), total) << shown << "SQL: " << WideToAnsi(sql);
    ++compared;
  }
  EXPECT_GT(compared, 10);
}

// Keys deleted from a findex leave its results; a key deleted from one
// findex of a repository leaves the repository's results.
TEST_P(SearchRoadTest, DeletedKeysAreLeftOutOfTheRewrittenSql) {
  Build(u"DELETE FROM FINDEX docs 4; DELETE FROM FINDEX NEWS_R_7 6");
  const RoadCase cases[] = {
      {"DeletedFromFindex", u"SELECT id FROM docs WHERE [DOCS = FOX]", Sorting::kNone, 0, 0,
       false, [](const Document& d) { return Has(d, "FOX") && d.id != 4; }, {}},
      {"DeletedFromRepository", u"SELECT id FROM docs WHERE [NEWS = FOX OR NEWS = BOX]",
       Sorting::kNone, 0, 0, false,
       [](const Document& d) { return (Has(d, "FOX") || Has(d, "BOX")) && d.id != 6; }, {}},
  };
  for (const RoadCase& c : cases) {
    std::string sql;
    const std::string rows = Run(c, &sql);
    EXPECT_EQ(rows, Expected(c)) << c.name << "\n  SQL: " << sql;
  }
}

// A derived table as the source of a findex and of an order: its literals
// keep their case, and it gets the alias that PostgreSQL requires.
TEST_P(SearchRoadTest, DerivedTableSourcesKeepTheirLiteralsAndGetAnAlias) {
  Build(u"CREATE FINDEX reds ON \"(SELECT id, body FROM docs WHERE title IN ('Red fox', "
        u"'Red wine'))\" body KEY id");
  Build(u"CREATE ORDER bytitle ON \"(SELECT id, title FROM docs)\" title KEY id");
  const RoadCase c = {"DerivedTable", u"SELECT id FROM docs WHERE [REDS = RED]", Sorting::kNone,
                      0, 0, false,
                      [](const Document& d) {
                        const std::string title = d.title;
                        return (title == "Red fox" || title == "Red wine") && Has(d, "RED");
                      },
                      {}};
  std::string sql;
  EXPECT_EQ(Run(c, &sql), Expected(c)) << sql;
  const auto search = Search();
  ASSERT_EQ(search->Execute(u"SELECT id FROM docs WHERE [DOCS = RED]"), S_OK);
  const HRESULT status = search->OrderBy(u"BYTITLE.TITLE");
  EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
}

// A changed row is found by the words it holds now, not by those it held,
// also when the update puts it into a companion and its old words stay in
// the full findex before it.
TEST_P(SearchRoadTest, ChangedRowIsFoundByItsNewWordsOnly) {
  nvx_test::RunSql(database_, "create table pages (id integer, body varchar(200), "
                              "modified timestamp)");
  // Enough words that the findex is full and an update builds a companion.
  std::string insert = "insert into pages values ";
  for (int id = 1; id <= 300; ++id) {
    insert += std::string(id > 1 ? ", " : "") + "(" + std::to_string(id) + ", '" +
              (id == 10 ? "alpha filler" : "filler one two three four five six seven") +
              "', '2001-01-01 00:00:00')";
  }
  nvx_test::RunSql(database_, insert);
  Build(u"CREATE FINDEX pages ON pages body KEY id UPDATE KEY modified");
  const auto found = [&](const char16_t* word) {
    const auto search = Search();
    const std::u16string statement = u"SELECT id FROM pages WHERE [PAGES = " + std::u16string(word) + u"]";
    HRESULT status = search->Execute(statement);
    if (Failed(status)) return "Execute: " + nvx_test::ErrorDescription(status);
    std::u16string sql;
    status = search->GetSql(1, 1000, &sql);
    if (Failed(status)) return "GetSql: " + nvx_test::ErrorDescription(status);
    return Printed(RunOnDatabase(database_, WideToAnsi(sql), false), false, true);
  };
  const auto all_but = [](std::vector<int32_t> left_out) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int32_t id = 1; id <= 300; ++id) {
      if (std::find(left_out.begin(), left_out.end(), id) == left_out.end()) rows.emplace_back(id, 0);
    }
    return Printed(rows, false, true);
  };

  nvx_test::RunSql(database_,
                   "update pages set body = 'omega', modified = '2099-01-01 00:00:00' where id = 10");
  Build(u"UPDATE FINDEX pages");
  ASSERT_TRUE(std::filesystem::exists(install_.Data() + "PUBLIC/Indexes/PAGES_ADD_1.sdx"));
  EXPECT_EQ(found(u"omega"), "10");
  EXPECT_EQ(found(u"alpha"), "");
  EXPECT_EQ(found(u"filler"), all_but({10}));

  // Changed again: the companion is built anew from every row changed
  // since the findex; the new words of both rows count, no older ones.
  nvx_test::RunSql(database_, "update pages set body = 'delta', modified = '2099-01-02 00:00:00' "
                              "where id = 10");
  nvx_test::RunSql(database_, "update pages set body = 'omega', modified = '2099-01-02 00:00:00' "
                              "where id = 20");
  Build(u"UPDATE FINDEX pages");
  EXPECT_EQ(found(u"omega"), "20");
  EXPECT_EQ(found(u"delta"), "10");
  EXPECT_EQ(found(u"filler"), all_but({10, 20}));

  // A rebuild starts again without companions and their replaced keys.
  Build(u"UPDATE FINDEX pages REBUILD");
  EXPECT_FALSE(std::filesystem::exists(install_.Data() + "PUBLIC/Indexes/PAGES_ADD_1.rep"));
  EXPECT_EQ(found(u"omega"), "20");
  EXPECT_EQ(found(u"filler"), all_but({10, 20}));
}

// A build that succeeds leaves a findex holding exactly its source's rows,
// also none: one over an empty table exists and finds nothing, and a
// rebuild after every row went leaves none of the old keys searchable.
TEST_P(SearchRoadTest, EmptySourcesBuildEmptyFindexes) {
  nvx_test::RunSql(database_, "create table blank (id integer, title varchar(200))");
  Build(u"CREATE FINDEX blank ON blank title KEY id");
  nvx_test::RunSql(database_, "delete from docs");
  Build(u"UPDATE FINDEX docs REBUILD; UPDATE FINDEX nums");
  for (const char16_t* statement :
       {u"SELECT id FROM blank WHERE [BLANK = RED]", u"SELECT id FROM docs WHERE [DOCS = RED]",
        u"SELECT id FROM docs WHERE [NUMS = 12]"}) {
    SCOPED_TRACE(WideToAnsi(statement));
    const auto search = Search();
    HRESULT status = search->Execute(statement);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    std::u16string sql;
    status = search->GetSql(1, 1000, &sql);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    int32_t total = -1;
    ASSERT_EQ(search->GetTotal(&total), S_OK);
    EXPECT_EQ(total, 0) << WideToAnsi(sql);
  }
}

// A condition that finds no key leaves the statement to the database as
// its SQL says, the condition a test that no row passes. It gave no SQL,
// so COUNT printed no row, and OR and NOT lost the rows of the database.
TEST_P(SearchRoadTest, ConditionWithoutKeysLeavesTheStatementToTheDatabase) {
  struct NoKeyCase {
    const char* name;
    const char16_t* statement;
    bool scored;
    const char* rows;  // printed rows, or the start of the failure
  };
  const NoKeyCase cases[] = {
      {"CountIsZero", u"SELECT COUNT(*) FROM docs WHERE [DOCS = HORSE]", false, "0"},
      {"OrGivesTheOtherTestsRows", u"SELECT id FROM docs WHERE [DOCS = HORSE] OR num > 30", false,
       "3 4"},
      {"NotGivesEveryRow", u"SELECT id FROM docs WHERE NOT [DOCS = HORSE]", false,
       "1 2 3 4 5 6 7 8"},
      {"ScoredRowsScoreZero", u"SELECT [SCORE], id FROM docs WHERE [DOCS = HORSE] OR num > 30",
       true, "3:0 4:0"},
      {"MissingTableIsTheDatabasesError", u"SELECT id FROM nosuchtable WHERE [DOCS = HORSE]",
       false, "Database: "},
  };
  for (const NoKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto search = Search();
    ASSERT_EQ(search->Execute(c.statement), S_OK);
    if (c.scored) {
      ASSERT_EQ(search->OrderBy(u"SCORE"), S_OK);
    }
    std::u16string sql;
    HRESULT status = search->GetSql(1, 1000, &sql);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    std::string rows;
    try {
      rows = Printed(RunOnDatabase(database_, WideToAnsi(sql), c.scored), c.scored, true);
    } catch (CException& failure) {
      rows = "Database: " + WideToAnsi(failure.GetErrorString(200));
    }
    EXPECT_EQ(rows.substr(0, std::string(c.rows) == "Database: " ? 10 : std::string::npos),
              c.rows)
        << WideToAnsi(sql);
  }
}

// Several result sets: each statement runs as it would alone, so a set
// whose condition found no key gives the database's rows for its
// statement beside the keys of the others, once, on the page that starts
// at row 1. It was left out while another set had keys.
TEST_P(SearchRoadTest, ResultSetWithoutKeysRunsBesideTheOthers) {
  struct SetsCase {
    const char* name;
    std::vector<const char16_t*> statements;  // one result set each
    int32_t start;
    const char* rows;  // printed rows, or the start of the failure
  };
  const SetsCase cases[] = {
      {"OrBesideKeys",
       {u"SELECT id FROM docs WHERE [DOCS = CAT]",
        u"SELECT id FROM docs WHERE [DOCS = HORSE] OR num > 30"},
       1, "3 4 4 8"},
      {"NotBeforeKeys",
       {u"SELECT id FROM docs WHERE NOT [DOCS = HORSE]", u"SELECT id FROM docs WHERE [DOCS = CAT]"},
       1, "1 2 3 4 4 5 6 7 8 8"},
      {"CountOfEachSet",
       {u"SELECT COUNT(*) FROM docs WHERE [DOCS = HORSE]",
        u"SELECT COUNT(*) FROM docs WHERE [DOCS = CAT]"},
       1, "0 2"},
      {"NoSetWithKeys",
       {u"SELECT id FROM docs WHERE [DOCS = HORSE] OR num > 30",
        u"SELECT id FROM docs WHERE [DOCS = ZEBRA] OR num < 5"},
       1, "3 4 5 8"},
      {"SecondPageLeavesItOut",
       {u"SELECT id FROM docs WHERE [DOCS = CAT]",
        u"SELECT id FROM docs WHERE [DOCS = HORSE] OR num > 30"},
       2, "8"},
      {"MissingTableIsTheDatabasesError",
       {u"SELECT id FROM docs WHERE [DOCS = CAT]",
        u"SELECT id FROM nosuchtable WHERE [DOCS = HORSE]"},
       1, "Database: "},
  };
  for (const SetsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto search = Search();
    for (const char16_t* statement : c.statements) {
      const HRESULT status = search->Execute(statement, VARIANT_TRUE);
      ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    }
    std::u16string sql;
    const HRESULT status = search->GetSql(c.start, 1000, &sql);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    std::string rows;
    try {
      rows = Printed(RunOnDatabase(database_, WideToAnsi(sql), false), false, true);
    } catch (CException& failure) {
      rows = "Database: " + WideToAnsi(failure.GetErrorString(200));
    }
    EXPECT_EQ(rows.substr(0, std::string(c.rows) == "Database: " ? 10 : std::string::npos),
              c.rows)
        << WideToAnsi(sql);
  }
}

// Groups of an ordered result: the values of the order column over the
// groups, and the group SQL, which selects one row per distinct value.
TEST_P(SearchRoadTest, GroupsOfAnOrderedResultGiveOneRowPerValue) {
  const auto search = Search();
  ASSERT_EQ(search->Execute(u"SELECT id FROM docs WHERE [DOCS = RED OR DOCS = DOG]"), S_OK);
  ASSERT_EQ(search->OrderBy(u"BYNUM.NUM DESC"), S_OK);
  ASSERT_EQ(search->CollectGroups(), S_OK);
  std::vector<int32_t> nums;
  for (const Document& doc : kDocuments) {
    if ((Has(doc, "RED") || Has(doc, "DOG")) &&
        std::find(nums.begin(), nums.end(), doc.num) == nums.end()) {
      nums.push_back(doc.num);
    }
  }
  std::sort(nums.rbegin(), nums.rend());
  std::string values;
  for (int32_t num : nums) values += (values.empty() ? "" : ",") + std::to_string(num);

  // Regression: through the engine server the group string came back empty.
  ASSERT_EQ(search->SetLimits(1, 100), S_OK);
  std::u16string groups;
  HRESULT status = search->GetGroupString(u"BYNUM.NUM", &groups);
  ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  EXPECT_EQ(WideToAnsi(groups), "(" + values + ")");

  std::u16string sql;
  status = search->GetGroupSql(1, 100, u"BYNUM.NUM", &sql);
  ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  std::string got;
  for (const auto& [key, score] : RunOnDatabase(database_, WideToAnsi(sql), false)) {
    got += (got.empty() ? "" : ",") + std::to_string(kDocuments[key - 1].num);
  }
  EXPECT_EQ(got, values) << WideToAnsi(sql);

  // A page that starts beyond the last group is empty, as GetSql's is
  // beyond the last row.
  const int32_t rows = static_cast<int32_t>(std::count_if(
      std::begin(kDocuments), std::end(kDocuments),
      [](const Document& doc) { return Has(doc, "RED") || Has(doc, "DOG"); }));
  for (const int32_t start : {static_cast<int32_t>(nums.size()) + 1, rows + 1, 100}) {
    ASSERT_EQ(search->GetGroupSql(1, 1, u"BYNUM.NUM", &sql), S_OK);  // the page before
    status = search->GetGroupSql(start, 1, u"BYNUM.NUM", &sql);
    ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    EXPECT_EQ(WideToAnsi(sql), "") << "start " << start;
    ASSERT_EQ(search->GetGroupString(u"BYNUM.NUM", &groups), S_OK);
    EXPECT_EQ(WideToAnsi(groups), "()") << "start " << start;
  }
}

std::string ParamName(const testing::TestParamInfo<RoadParam>& info) {
  return nvx_test::KindName(std::get<0>(info.param)) +
         (std::get<1>(info.param) ? "Remote" : "Local");
}

INSTANTIATE_TEST_SUITE_P(Roads, SearchRoadTest,
                         testing::Combine(testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                                          testing::Bool()),
                         ParamName);

}  // namespace
