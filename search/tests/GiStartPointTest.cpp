#include "search/GiStartPoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "builder/tests/support/FindexFolder.h"
#include "platform/StepPoints.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "platform/Registry.h"

using nvx_test::FindexFolder;

namespace {

// The user text of what body raises ("" when it raises nothing).
std::string MessageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (CException& caught) {
    return WideToAnsi(caught.GetErrorString(100));
  } catch (...) {
    return "<not a CException>";
  }
  return "";
}

// The text of the limit error that body raises; what else it raises, or
// "" when it raises nothing, marked as not that error.
std::string LimitErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (CException& caught) {
    const std::string text = WideToAnsi(caught.GetErrorString(100));
    return caught.ErrorCodeExists(kErrLimit) ? text : "not the limit error: " + text;
  }
  return "not the limit error: nothing raised";
}

// What the limit error of a setting says about limit.
std::string Refusal(const std::string& setting, int64_t limit) {
  const std::string what = setting == kSettingSearchMaxBytes
                               ? "The memory that one search holds at once"
                               : "The memory that all searches of the server hold";
  return what + " would exceed " + std::to_string(limit) + " bytes, the limit of the setting " +
         setting;
}

class GiStartPointTest : public testing::Test {
 protected:
  // The words have the keys 1, 2, ... in order.
  void Build(const std::string& name, const std::vector<std::string>& words,
             int32_t type = kValueStr) {
    CIndexHeader header = FindexFolder::NewHeader(name, 0, 0, type);
    std::vector<nvx_test::SortedEntry> entries;
    int32_t key = 1;
    for (const std::string& word : words) entries.push_back({word, key++});
    folder_.Build(header, entries);
  }

  FindexFolder folder_;
  CGiStartPoint session_;
};

TEST_F(GiStartPointTest, WithoutAResultSetEachOperationFailsWithItsMessage) {
  std::u16string wide;
  std::string text;
  int32_t value = 7;
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"No open result set", [&] { session_.GetSql(0, 0, wide); }},
      {"No open result set", [&] { session_.GetGroupSql(0, 0, "KEY", wide); }},
      {"No open result set", [&] { session_.GetRawKeyString(0, 0, 0, text); }},
      {"No open result set", [&] { session_.GetTotal(value); }},
      {"No open result set", [&] { session_.GetNum(value); }},
      {"No open result set", [&] { session_.GetTotalGroups(value); }},
      {"No open result set", [&] { session_.GetNumGroups(value); }},
      {"No open result set", [&] { session_.Close(); }},
      {"No open result set", [&] { session_.GetTruncInfo(value); }},
      {"No open result set", [&] { session_.MoveNext(); }},
      {"No open result set", [&] { session_.MovePrev(); }},
      {"No open result set", [&] { session_.SetLimits(1, 10); }},
      {"No open result set", [&] { session_.OrderBy("NAME", 1); }},
      {"No open result set", [&] { session_.CollectGroups(); }},
      {"No open result set", [&] { session_.GetGroupString("NAME", text); }},
      {"GetValue: No open result set", [&] { session_.GetValue("KEY", value); }},
      {"No open result set", [&] { session_.GetCount("KEY", value); }},
      {"No open result set", [&] { session_.GetMaxScore(value); }},
      {"Unknown Exception", [&] { session_.GetEOF(value); }},
  };
  for (const auto& [message, call] : cases) {
    const std::string got = MessageOf(call);
    EXPECT_EQ(got.rfind(message + " (Module:GiStartPoint", 0), 0u) << got;
  }
  EXPECT_EQ(value, 7);

  // These work without a result set.
  EXPECT_EQ(MessageOf([&] { session_.GetVersion(text); }), "");
  EXPECT_EQ(text, "5.07");
  EXPECT_EQ(MessageOf([&] { session_.GetTotalWords(value); }), "");
  EXPECT_EQ(MessageOf([&] { session_.SetGroup("OTHER"); }), "");
  EXPECT_STREQ(session_.Settings().Group.Text(), "OTHER");
}

TEST_F(GiStartPointTest, ExecuteEvaluatesAndABadStatementLeavesNoResultSet) {
  Build("NEWS", {"CAT"});
  EXPECT_NE(MessageOf([&] { session_.ExecuteW(nullptr, 1); }).find("Nothing to execute"),
            std::string::npos);
  EXPECT_EQ(MessageOf([&] { session_.ExecuteW(u"SELECT ID FROM T WHERE [NEWS = CAT]", 0); }),
            "");
  EXPECT_TRUE(session_.IsResultOpen());
  int32_t total = 0;
  session_.GetTotal(total);
  EXPECT_EQ(total, 1);
  EXPECT_NE(MessageOf([&] { session_.ExecuteW(u"SELECT ID FROM T WHERE [NOPE = CAT]", 1); }),
            "");
  EXPECT_FALSE(session_.IsResultOpen());
  EXPECT_NE(MessageOf([&] { session_.GetTotal(total); }).find("No open result set"),
            std::string::npos);
}

// A session keeps its closed result set for the next statement: whatever
// one statement left (scores and their order, several commands, another
// findex's key column, a failure) changes nothing in the next. Each step
// gives in the kept session what it gives in a new one.
TEST_F(GiStartPointTest, AStatementGivesWhatItGivesInANewSession) {
  CIndexHeader scored = FindexFolder::NewHeader("NEWS", 1, 1);
  folder_.Build(scored, {{"CAT", 1, 5, 1}, {"CAT", 3, 9, 1}, {"DOG", 2, 1, 1}});
  CIndexHeader other = FindexFolder::NewHeader("MAIL");
  other.KeyName = "DOCID";
  folder_.Build(other, {{"CAT", 7}, {"EMU", 8}});
  // One statement: its SQL and figures, or its failure; the result set is
  // left open as the step leaves it.
  const auto run = [](CGiStartPoint& session, const std::u16string& statement, int add,
                      const char* order) {
    std::string out = MessageOf([&] {
      session.ExecuteW(statement.c_str(), add);
      if (order != nullptr) session.OrderBy(order, 1);
    });
    if (!out.empty()) return "failed: " + out.substr(0, out.find(" ("));
    int32_t total = 0;
    int32_t max_score = 0;
    std::u16string sql;
    session.GetTotal(total);
    session.GetSql(1, total, sql);
    if (order != nullptr) session.GetMaxScore(max_score);
    return std::to_string(total) + " " + std::to_string(max_score) + " " + WideToAnsi(sql);
  };
  struct Step {
    std::u16string statement;
    int add;
    const char* order;
    bool close;  // Close after the step
  };
  const std::vector<Step> steps = {
      {u"SELECT [SCORE], ID FROM T WHERE [NEWS = CAT OR NEWS = DOG]", 1, "SCORE DESC", true},
      {u"SELECT ID FROM T WHERE [NEWS = CAT OR NEWS = DOG]", 1, nullptr, true},
      {u"SELECT ID FROM T WHERE [NEWS = DOG]", 1, nullptr, false},
      {u"SELECT ID FROM T WHERE [NEWS = CAT]", 1, nullptr, true},  // a second command
      {u"SELECT ID FROM T WHERE [NOPE = CAT]", 1, nullptr, false},
      {u"SELECT ID FROM T WHERE [MAIL = CAT]", 0, nullptr, true},
      {u"SELECT ID FROM T WHERE [NEWS = 'CAT]", 1, nullptr, false},
      {u"SELECT ID FROM T WHERE [NEWS = CAT OR NEWS = DOG]", 1, "ID", true},
      {u"SELECT [SCORE], ID FROM T WHERE [MAIL = CAT OR MAIL = EMU]", 1, nullptr, true},
  };
  std::vector<std::string> kept;
  std::vector<std::string> fresh;
  for (size_t at = 0; at < steps.size(); ++at) {
    const Step& step = steps[at];
    kept.push_back(run(session_, step.statement, step.add, step.order));
    if (step.close && session_.IsResultOpen()) session_.Close();
    // A new session runs the steps that make up the same result set.
    CGiStartPoint session;
    size_t first = at;
    while (first > 0 && !steps[first - 1].close && step.add == 1 &&
           kept[first - 1].rfind("failed", 0) != 0) {
      --first;
    }
    std::string last;
    for (size_t step_no = first; step_no <= at; ++step_no) {
      last = run(session, steps[step_no].statement, steps[step_no].add, steps[step_no].order);
    }
    fresh.push_back(last);
  }
  EXPECT_EQ(kept, fresh);
  EXPECT_EQ(kept[2], "1 0 SELECT ID FROM T WHERE ID in (2) ");
  EXPECT_EQ(kept[3],
            "3 0 SELECT ID FROM T WHERE ID in (2)  UNION ALL SELECT ID FROM T WHERE ID in (1,3) ");
  EXPECT_EQ(kept[5], "1 0 SELECT ID FROM T WHERE DOCID in (7) ");
  EXPECT_EQ(kept[6].rfind("failed", 0), 0u) << kept[6];
}

TEST_F(GiStartPointTest, GroupAndDataPathRules) {
  EXPECT_NE(MessageOf([&] { session_.SetGroup("../etc"); }), "");
  const std::string missing = "/nonexistent/norvex-data";
  EXPECT_NE(MessageOf([&] { session_.SetDataPath(missing.c_str()); })
                .find("Data path does not exist: " + missing),
            std::string::npos);
  const std::string folder = testing::TempDir();
  EXPECT_EQ(MessageOf([&] { session_.SetDataPath(folder.c_str()); }), "");
}

TEST_F(GiStartPointTest, WordsOfAFindexAndItsCompanionsUpToTheFirstMissingOne) {
  Build("NEWS", {"APPLE", "CAT"});
  Build("NEWS_ADD_1", {"DOG", "EMU"});
  Build("NEWS_ADD_2", {"FOX"});
  Build("NEWS_ADD_4", {"GNU"});  // behind the missing companion 3
  std::u16string out;
  int32_t number = 0;
  session_.GetFindexWords("NEWS", u"*", 0, 100, u";", out);
  EXPECT_EQ(out, u"APPLE;CAT;DOG;EMU;FOX");
  session_.GetNumWords(number);
  EXPECT_EQ(number, 5);
  session_.GetTotalWords(number);
  EXPECT_EQ(number, 5);

  // One numbering across the findexes: words 3 to 5, of which the first 2.
  session_.GetFindexWords("NEWS", u"*", 3, 2, u", ", out);
  EXPECT_EQ(out, u"DOG, EMU");
  session_.GetNumWords(number);
  EXPECT_EQ(number, 2);

  // A filter in lower case is upper-cased.
  session_.GetFindexWords("NEWS", u"e*", 0, 10, u";", out);
  EXPECT_EQ(out, u"EMU");
}

TEST_F(GiStartPointTest, WordsOfANumericFindexAreRefused) {
  Build("NUMS", {"1", "2"}, kValueInt);
  std::u16string out;
  EXPECT_NE(MessageOf([&] { session_.GetFindexWords("NUMS", u"*", 0, 10, u";", out); })
                .find("Index typeIndex type must be Text"),
            std::string::npos);
}

TEST_F(GiStartPointTest, ADamagedCompanionFailsTheListing) {
  Build("NEWS", {"CAT"});
  Build("NEWS_ADD_1", {"DOG"});
  std::filesystem::remove(folder_.Path("NEWS_ADD_1.fst"));
  std::u16string out;
  try {
    session_.GetFindexWords("NEWS", u"*", 0, 10, u";", out);
    FAIL() << "no error";
  } catch (const CException& caught) {
    EXPECT_TRUE(caught.ErrorCodeExists(kErrIndex));
  }
}

// An ordered result keeps its widened rows and a copy of its rows as they
// stood until its last page is read. Both count against the bounds for as
// long as they live: a sort with room for its rows and one copy, not two,
// is refused naming its setting, and the result stays as it was.
TEST_F(GiStartPointTest, AnOrderedResultsCopiesCountUntilItsLastPageIsRead) {
  constexpr int32_t kRows = 20000;
  Build("NEWS", std::vector<std::string>(kRows, "CAT"));
  ASSERT_EQ(MessageOf([&] { session_.ExecuteW(u"SELECT ID FROM T WHERE [NEWS = CAT]", 1); }), "");
  const int64_t rows = session_.Memory().HeldBytes();
  ASSERT_GT(rows, int64_t{kRows} * 4);
  const auto page = [&](int32_t start) {
    std::u16string sql;
    session_.GetSql(start, 3, sql);
    return WideToAnsi(sql);
  };
  EXPECT_EQ(page(1), "SELECT ID FROM T WHERE ID in (1,2,3) ");

  struct Case {
    const char* setting;
    int64_t limit;  // a request counts from what its session held, the server from 0
    int64_t unbounded;
  };
  const std::vector<Case> cases = {
      {kSettingSearchMaxBytes, rows + rows / 2, kDefaultSearchMaxBytes},
      {kSettingSearchMaxBytesTotal, 2 * rows + rows / 2, kDefaultSearchMaxBytesTotal},
  };
  for (const Case& c : cases) {
    RegistryWrite(c.setting, std::to_string(c.limit));
    const std::string refused = LimitErrorOf([&] { session_.OrderBy("ID DESC", 1); });
    EXPECT_NE(refused.find(Refusal(c.setting, c.limit)), std::string::npos) << refused;
    EXPECT_EQ(session_.Memory().HeldBytes(), rows) << c.setting;
    EXPECT_TRUE(session_.IsResultOpen());
    // The rows keep their places and the statement its former order (before,
    // the refused order's clause stood over the rows in their old places).
    EXPECT_EQ(page(1), "SELECT ID FROM T WHERE ID in (1,2,3) ") << c.setting;
    RegistryWrite(c.setting, std::to_string(c.unbounded));
  }

  ASSERT_EQ(MessageOf([&] { session_.OrderBy("ID DESC", 1); }), "");
  const int64_t sorted = session_.Memory().HeldBytes();
  EXPECT_GT(sorted, 3 * rows);
  EXPECT_EQ(page(1), "SELECT ID FROM T WHERE ID in (20000,19999,19998)  order by ID DESC");
  EXPECT_EQ(session_.Memory().HeldBytes(), sorted);
  EXPECT_EQ(page(kRows - 2), "SELECT ID FROM T WHERE ID in (3,2,1)  order by ID DESC");
  EXPECT_EQ(session_.Memory().HeldBytes(), rows);
}

// The keys a search drops (a findex's deleted keys, a companion's replaced
// keys) count against the bound of the search while it runs: a list beyond
// it is refused naming the setting, and the session searches on.
TEST_F(GiStartPointTest, TheKeysASearchDropsCountAgainstItsBound) {
  Build("NEWS", {"CAT"});
  Build("NEWS_ADD_1", {"CAT"});
  constexpr int64_t kLimit = 1000000;
  // 1.2 MB of ascending keys, none of them the row's.
  std::vector<int32_t> keys(300000);
  for (size_t at = 0; at < keys.size(); ++at) keys[at] = static_cast<int32_t>(at) + 2;
  const int32_t count = static_cast<int32_t>(keys.size());
  for (const char* file : {"NEWS.del", "NEWS_ADD_1.rep"}) {
    {
      std::ofstream out(folder_.Path(file), std::ios::binary);
      out.write(reinterpret_cast<const char*>(&count), sizeof count);
      out.write(reinterpret_cast<const char*>(keys.data()),
                static_cast<std::streamsize>(keys.size() * sizeof(int32_t)));
    }
    CGiStartPoint session;
    const std::u16string statement = u"SELECT ID FROM T WHERE [NEWS = CAT]";
    RegistryWrite(kSettingSearchMaxBytes, std::to_string(kLimit));
    const std::string refused = LimitErrorOf([&] { session.ExecuteW(statement.c_str(), 1); });
    EXPECT_NE(refused.find(Refusal(kSettingSearchMaxBytes, kLimit)), std::string::npos)
        << file << ": " << refused;
    EXPECT_FALSE(session.IsResultOpen());
    EXPECT_EQ(session.Memory().HeldBytes(), 0) << file;

    RegistryWrite(kSettingSearchMaxBytes, std::to_string(kDefaultSearchMaxBytes));
    int32_t total = 0;
    EXPECT_EQ(MessageOf([&] {
                session.ExecuteW(statement.c_str(), 1);
                session.GetTotal(total);
              }),
              "");
    EXPECT_EQ(total, 1) << file;
    std::filesystem::remove(folder_.Path(file));
  }
}

// A search whose client has gone (the thread's stop raised, as the
// server raises it) stops at its work points, holds nothing afterwards,
// and the session searches on once the flag is down. Plain and wildcard
// terms alike.
TEST_F(GiStartPointTest, SearchStopsOnceItsClientHasGone) {
  constexpr int32_t kRows = 20000;
  Build("NEWS", std::vector<std::string>(kRows, "CAT"));
  CThreadStop gone;
  gone.Raise();
  for (const char16_t* statement :
       {u"SELECT ID FROM T WHERE [NEWS = CAT]", u"SELECT ID FROM T WHERE [NEWS = C*T]"}) {
    SetThreadStop(&gone);
    const std::string stopped = MessageOf([&] { session_.ExecuteW(statement, 1); });
    SetThreadStop(nullptr);
    EXPECT_NE(stopped.find(kThreadStoppedText), std::string::npos) << stopped;
    EXPECT_FALSE(session_.IsResultOpen());
    EXPECT_EQ(session_.Memory().HeldBytes(), 0);
    int32_t total = 0;
    EXPECT_EQ(MessageOf([&] {
                session_.ExecuteW(statement, 1);
                session_.GetTotal(total);
              }),
              "");
    EXPECT_EQ(total, kRows);
    session_.Close();
  }
}

// Where the stop of SearchStopsInTheStageItsClientLeftIn is raised: as the
// search reaches the step point named stage.
struct StageStop {
  const char* stage = nullptr;
  CThreadStop* stop = nullptr;
  bool reached = false;
};
StageStop g_stage_stop;

void RaiseAtStage(const std::string& point) {
  if (point != g_stage_stop.stage) return;
  g_stage_stop.reached = true;
  g_stage_stop.stop->Raise();
}

// What the session is doing when its client goes: evaluating the
// statement, or ordering, grouping or writing a page of its open result
// (after order, when given, placed it without a stop).
enum class StageWork { kExecute, kOrder, kGroup, kPage };

struct StageCase {
  const char* stage;  // the step point where the client goes
  const char16_t* statement;
  StageWork work;
  const char* order;    // OrderBy before the stop; nullptr: none
  int32_t page_start;   // kPage: the page that GetSql writes
  int32_t page_count;
  const char* where;  // the work point that stops it there
};

// A search or a request on its result whose client goes in one of its
// stages stops in that stage, at the stage's own work points, not at a
// later point or not at all: each stage alone may run for a long time.
// The stages: a prefix read of many words' runs, their union by id, a
// merge of a few runs, joining two terms' rows, a merge whose two rows
// move on together (an index sum there skips every count that a look
// waits for), reducing a phrase findex's rows, and on a result: ordering,
// grouping, and the page of a statement far into it or a long one.
TEST_F(GiStartPointTest, SearchStopsInTheStageItsClientLeftIn) {
  // Twenty words W00..W19 of 4,000 keys each, dense ids (a union); four
  // words S0..S3 of 20,000 keys (a merge of a few runs); CAT on the odd and DOG on the even keys up
  // to 140,000, so that joining them passes 65,536 rows; CUB on the odd
  // keys from 3; 70,000 words P00000..P69999 of one key each (a prefix
  // read of more runs than a look waits for).
  std::vector<nvx_test::SortedEntry> news;
  for (int32_t key = 1; key <= 140000; key += 2) news.push_back({"CAT", key});
  for (int32_t key = 3; key <= 140000; key += 2) news.push_back({"CUB", key});
  for (int32_t key = 2; key <= 140000; key += 2) news.push_back({"DOG", key});
  for (int32_t word = 0; word < 70000; ++word) {
    std::string name = std::to_string(word);
    news.push_back({"P" + std::string(5 - name.size(), '0') + name, word + 1});
  }
  for (int word = 0; word < 4; ++word) {
    for (int32_t key = 1; key <= 20000; ++key) news.push_back({"S" + std::to_string(word), key});
  }
  for (int word = 0; word < 20; ++word) {
    const std::string name = std::string("W") + (word < 10 ? "0" : "") + std::to_string(word);
    for (int32_t key = 1; key <= 4000; ++key) news.push_back({name, word * 4000 + key});
  }
  CIndexHeader plain = FindexFolder::NewHeader("NEWS");
  folder_.Build(plain, news);
  // A findex with weights and positions: CAT on 70,000 keys.
  std::vector<nvx_test::SortedEntry> phrases;
  for (int32_t key = 1; key <= 70000; ++key) phrases.push_back({"CAT", key, 1, 1});
  CIndexHeader scored = FindexFolder::NewHeader("PHRASES", 1, 1);
  folder_.Build(scored, phrases);

  using enum StageWork;
  const std::u16string cat = u"SELECT ID FROM T WHERE [NEWS = CAT]";
  const StageCase cases[] = {
      {"GiFIndex.Range", u"SELECT ID FROM T WHERE [NEWS = 'P*']", kExecute, nullptr, 0, 0,
       "Module:GiFIndex,Method:ReadMoreItems"},
      {"GiRunUnion.Union", u"SELECT ID FROM T WHERE [NEWS = 'W*']", kExecute, nullptr, 0, 0,
       "Module:GiTreeRowset,Method:UnionWordRuns"},
      {"GiTreeRowset.Sort", u"SELECT ID FROM T WHERE [NEWS = 'S*']", kExecute, nullptr, 0, 0,
       "Module:GiTreeRowset,Method:SortUniqueItems"},
      {"GiTreeRowset.Merge", u"SELECT ID FROM T WHERE [NEWS = CAT OR NEWS = DOG]", kExecute,
       nullptr, 0, 0, "Module:GiTreeRowset,Method:MergeTwoResultset"},
      {"GiTreeRowset.Join", u"SELECT ID FROM T WHERE [NEWS = CAT AND NEWS = DOG]", kExecute,
       nullptr, 0, 0, "Module:GiTreeRowset,Method:KeepCommonIds"},
      // After the first step the row numbers' sum stays odd: no multiple
      // of 65,536 comes.
      {"GiTreeRowset.Merge", u"SELECT ID FROM T WHERE [NEWS = CAT AND NOT NEWS = CUB]", kExecute,
       nullptr, 0, 0, "Module:GiTreeRowset,Method:MergeTwoResultset"},
      {"GiTreeRowset.Reduce", u"SELECT ID FROM T WHERE [PHRASES = CAT]", kExecute, nullptr, 0, 0,
       "Module:GiTreeRowset,Method:ReduceItems"},
      {"GiTreeOrder.Sort", cat.c_str(), kOrder, nullptr, 0, 0,
       "Module:GiTreeRowset,Method:SortItems"},
      {"GiTreeOrder.Collect", cat.c_str(), kGroup, "KEY DESC", 0, 0,
       "Module:GiTreeRowset,Method:CollectItems"},
      {"GiTreeOrder.Sort", cat.c_str(), kPage, "KEY DESC", 60000, 10,
       "Module:GiTreeRowset,Method:SortItems"},
      {"GiTreeRowset.PageKeys", cat.c_str(), kPage, nullptr, 2, 69999,
       "Module:GiTreeRowset,Method:AppendPageKeys"},
  };
  for (const StageCase& c : cases) {
    const std::string name = std::string(c.stage) + " " + WideToAnsi(c.statement);
    if (c.work != kExecute) {
      ASSERT_EQ(MessageOf([&] {
                  session_.ExecuteW(c.statement, 1);
                  if (c.order != nullptr) session_.OrderBy(c.order, 0);
                }),
                "")
          << name;
    }
    CThreadStop stop;
    g_stage_stop = {c.stage, &stop, false};
    step_points::SetHook(RaiseAtStage);
    SetThreadStop(&stop);
    std::u16string sql;
    const std::string stopped = MessageOf([&] {
      switch (c.work) {
        case kExecute: session_.ExecuteW(c.statement, 1); break;
        case kOrder: session_.OrderBy("KEY DESC", 0); break;
        case kGroup: session_.CollectGroups(); break;
        case kPage: session_.GetSql(c.page_start, c.page_count, sql); break;
      }
    });
    SetThreadStop(nullptr);
    step_points::SetHook(nullptr);
    EXPECT_TRUE(g_stage_stop.reached) << name;
    EXPECT_NE(stopped.find(std::string(kThreadStoppedText) + " (" + c.where + ")"),
              std::string::npos)
        << name << ": " << stopped;
    if (c.work == kExecute) {
      EXPECT_FALSE(session_.IsResultOpen()) << name;
      EXPECT_EQ(session_.Memory().HeldBytes(), 0) << name;
      continue;
    }
    // The result stands as it stood before the request, and serves the
    // next one whole.
    std::string keys;
    EXPECT_EQ(MessageOf([&] { session_.GetRawKeyString(1, 3, 1, keys); }), "") << name;
    EXPECT_EQ(keys, c.order != nullptr ? "(139999,139997,139995)" : "(1,3,5)") << name;
    int32_t groups = 0;
    EXPECT_EQ(MessageOf([&] {
                session_.CollectGroups();
                session_.GetTotalGroups(groups);
              }),
              "")
        << name;
    EXPECT_EQ(groups, 1) << name;
    EXPECT_EQ(MessageOf([&] { session_.GetSql(60000, 3, sql); }), "") << name;
    const char* page = c.order != nullptr ? "ID in (20001,19999,19997)" : "ID in (119999,120001,120003)";
    EXPECT_NE(sql.find(AnsiToWide(page)), std::u16string::npos) << name << ": " << WideToAnsi(sql);
    session_.Close();
  }
}

// Each result set added to a session costs its own rows, not the rows that
// the session holds already: the last ten of 100 take about as long as the
// first ten (the bound is generous; a copy of everything held per result
// set made them ten times slower), and each keeps its own keys.
TEST_F(GiStartPointTest, TheHundredthResultSetCostsWhatTheFirstDoes) {
  constexpr int32_t kKeys = 10000;
  CIndexHeader header = FindexFolder::NewHeader("NEWS", 0, 0, kValueStr);
  std::vector<nvx_test::SortedEntry> entries;
  for (int32_t key = 1; key <= kKeys; ++key) entries.push_back({"CAT", key});
  for (int32_t key = 1; key <= kKeys; ++key) entries.push_back({"DOG", kKeys + key});
  folder_.Build(header, entries);
  const std::u16string statements[] = {u"SELECT ID FROM T WHERE [NEWS = CAT]",
                                       u"SELECT ID FROM T WHERE [NEWS = DOG]"};
  std::vector<double> seconds;
  for (int i = 0; i < 100; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(MessageOf([&] { session_.ExecuteW(statements[i % 2].c_str(), 1); }), "") << i;
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // The first result set opens the findex: the ten after it are compared,
  // by their medians, so that a stall of a busy machine weighs nothing.
  const auto median = [](std::vector<double> ten) {
    std::nth_element(ten.begin(), ten.begin() + 5, ten.end());
    return ten[5];
  };
  const double first = median({seconds.begin() + 1, seconds.begin() + 11});
  const double last = median({seconds.end() - 10, seconds.end()});
  EXPECT_LT(last, 4 * first + 0.005) << "first ten " << first << " s, last ten " << last << " s";

  int32_t total = 0;
  session_.GetTotal(total);
  EXPECT_EQ(total, 100 * kKeys);
  // The first three keys of a command, on the page where its rows begin.
  const auto keys_of = [&](int32_t command) {
    std::string keys;
    EXPECT_EQ(MessageOf([&] {
                session_.GetRawKeyString((command - 1) * kKeys + 1, 3, command, keys);
              }),
              "");
    return keys;
  };
  EXPECT_EQ(keys_of(1), "(1,2,3)");
  EXPECT_EQ(keys_of(2), "(10001,10002,10003)");
  EXPECT_EQ(keys_of(99), keys_of(1));
  EXPECT_EQ(keys_of(100), keys_of(2));
}

}  // namespace
