// Ordering, grouping and paging of result rows by score, key and the
// columns of orders that the builder made from SQLite and PostgreSQL.
#include "search/GiTreeOrder.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder/SaOrder.h"
#include "builder/tests/support/OrderFixture.h"
#include "core/storage/FreeItem.h"
#include "core/storage/HighStructures.h"
#include "errors/ErrorNumbers.h"
#include "search/GiTreeRowset.h"

namespace {

using nvx_test::CaptureOrderError;
using Ids = std::vector<int32_t>;

// Result rows: an id and, with scores, a score.
struct Row {
  // The score defaults to zero so that rows for an unscored result can be written as {id} alone.
  int32_t id;
  int32_t score = 0;
};

// Runs once for each database kind. Each test gets a fresh people table, an order built over its
// X, Y and BORN columns, and a rowset whose key column is named ID.
class GiTreeOrderTest : public nvx_test::OrderDatabaseTest {
 protected:
  void SetUp() override {
    OrderDatabaseTest::SetUp();
    // Returns before touching db_ when the base fixture has marked this database kind as skipped.
    if (IsSkipped()) return;
    // (x, y) over ids 1 to 5: (1,1) (1,1) (1,2) (2,3) and 5 with NULLs.
    RunSql(db_, "create table people (id integer, x integer, y integer, born timestamp)");
    RunSql(db_, "insert into people values (1, 1, 1, '2001-01-01 10:00:00')");
    RunSql(db_, "insert into people values (2, 1, 1, '2001-01-01 09:00:00')");
    RunSql(db_, "insert into people values (3, 1, 2, '2000-05-05 23:00:00')");
    RunSql(db_, "insert into people values (4, 2, 3, '2002-01-01 00:00:00')");
    RunSql(db_, "insert into people values (5, NULL, NULL, NULL)");
    // Builds the order named PEOPLE over X, Y and BORN. The tests refer to its columns as PEOPLE.X
    // and so on, in any letter case.
    CSaOrder(*settings_).BuildOrderInt(*Header("PEOPLE", "people", {"X", "Y", "BORN"}), 1);
    rowset_ = std::make_unique<CGiTreeRowset>(*settings_);
    CIndexHeader header;
    header.KeyName = "ID";
    // Naming the key ID is why KEY shows up as ID in every order clause below.
    rowset_->Commands().CopyFirstHeader(header);
  }

  void SetRows(const std::vector<Row>& rows, bool scored) {
    // When scored, each row carries one score item, so the second value written for each row
    // becomes its score.
    auto items = std::make_unique<CItems>(CItemsDef(scored ? 1 : 0, 0, 0, 0));
    // Row zero is a count row holding the number of rows including itself: four result rows give
    // 5.
    const int32_t count_row[2] = {static_cast<int32_t>(rows.size()) + 1, 0};
    items->InsertItem(count_row);
    for (const Row& row : rows) {
      const int32_t values[2] = {row.id, row.score};
      items->InsertItem(values);
    }
    rowset_->SetResult(std::move(items));
    // The page spans rows 1 to 100, which covers every row stored by these tests.
    rowset_->SetLimits(1, 100);
  }
  Ids RowIds() const {
    Ids ids;
    const CItems& rows = *rowset_->GetResult();
    // Starts at 1 to skip the count row; item 0 of each row is its id.
    for (int32_t row = 1; row < rows.Count(); ++row) ids.push_back(rows.GetRow(row)[0]);
    return ids;
  }
  // Parses the order text and sorts the stored rows by it at once. The refused-text test calls
  // SetOrder alone, to show that the earlier order survives a refusal.
  void OrderBy(const char* text) {
    Ordering().SetOrder(text, 1);
    Ordering().SortItems();
  }
  CGiTreeOrder& Ordering() { return rowset_->Ordering(); }
  const std::string& Clause() { return rowset_->Commands().orderClause; }

  std::unique_ptr<CGiTreeRowset> rowset_;
};

TEST_P(GiTreeOrderTest, DirectionsDefaultToAscendingAndScoreToDescending) {
  SetRows({{4, 50}, {3, 90}, {2, 70}, {1, 80}}, true);
  OrderBy("people.x, score");
  // X ascending, then score descending. Ids 1, 2 and 3 share X = 1 and sort as 3 (90), 1 (80), 2
  // (70); id 4 with X = 2 comes last.
  EXPECT_EQ(RowIds(), (Ids{3, 1, 2, 4}));
  EXPECT_EQ(Clause(), "X ASC,SCORE DESC");
  EXPECT_EQ(rowset_->Commands().scoreActive, 1);
  EXPECT_EQ(rowset_->GetMaxScore(), 90);

  // The key is the last tie-break wherever it stands, yet leads the clause.
  OrderBy("KEY DESC, PEOPLE.X");
  // X ascending first, then the key descending: the X = 1 rows come out 3, 2, 1, and 4 follows.
  EXPECT_EQ(RowIds(), (Ids{3, 2, 1, 4}));
  EXPECT_EQ(Clause(), "ID DESC,X ASC");

  // Rows equal in every pair, no key: reverse of their former order.
  OrderBy("PEOPLE.X");
  // Ids 1, 2 and 3 tie on X and were last ordered 3, 2, 1, so they come out 1, 2, 3; id 4 stays
  // last.
  EXPECT_EQ(RowIds(), (Ids{1, 2, 3, 4}));
}

TEST_P(GiTreeOrderTest, ReverseTwiceRestoresRowsAndClause) {
  SetRows({{1}, {2}, {3}, {4}, {5}}, false);
  // Y values are 1, 1, 2, 3 for ids 1 to 4, and NULL for id 5. Descending puts 5 first, then 4 and
  // 3, then the Y = 1 tie broken by ID ascending: 1, 2.
  OrderBy("PEOPLE.Y DESC, ID");
  const Ids ordered = RowIds();
  EXPECT_EQ(ordered, (Ids{5, 4, 3, 1, 2}));  // a NULL sorts last ascending, first descending
  OrderBy("reverse");
  // Reverse flips every direction: Y ascending sends NULL last, and ID descending puts 2 before 1.
  EXPECT_EQ(RowIds(), (Ids{2, 1, 3, 4, 5}));
  EXPECT_EQ(Clause(), "Y ASC,ID DESC");
  OrderBy("REVERSE");
  EXPECT_EQ(RowIds(), ordered);
  EXPECT_EQ(Clause(), "Y DESC,ID ASC");
}

TEST_P(GiTreeOrderTest, DateColumnTakesTwoPairsDateThenTime) {
  SetRows({{1}, {2}, {3}, {4}}, false);
  // The dates order id 3 (2000) before ids 2 and 1 (same day, 09:00 before 10:00) and id 4 (2002).
  // Only the time pair separates ids 2 and 1.
  OrderBy("PEOPLE.BORN");
  EXPECT_EQ(RowIds(), (Ids{3, 2, 1, 4}));
  std::vector<std::string> names;
  CNameEntry entry;
  for (int i = 0; rowset_->Commands().orderColumns.GetAt(i, entry); ++i) names.push_back(entry.text);
  // The list names every column pair of the order, so BORN appears once for its date and once for
  // its time.
  EXPECT_EQ(names, (std::vector<std::string>{"PEOPLE.X", "PEOPLE.Y", "PEOPLE.BORN", "PEOPLE.BORN"}));
  Ordering().CollectItems();
  // The first group is id 3, born 2000-05-05. Its date pair packs year, month and day as (year *
  // 256 + month) * 256 + day.
  EXPECT_EQ(Ordering().GetValue("PEOPLE.BORN"), (2000 * 256 + 5) * 256 + 5);
}

// One text that SetOrder must refuse, and what the raised error must contain.
struct OrderErrorCase {
  const char* name;
  const char* text;
  int number;            // catalogue number, or 0
  const char* message;   // part of the text, or null
};

const OrderErrorCase kOrderErrors[] = {
    {"ScoreWithoutScores", "SCORE ASC", kErrNotOrderedByWeight, nullptr},
    {"NoDirection", "PEOPLE.X UP", kErrNoAscDesc, "No Asc Desc"},
    {"ColumnNotInOrder", "PEOPLE.Z", 0, "Column Z is not prepared for order"},
    {"MissingOrder", "NOSUCH.X", kErrOrderNotExist, nullptr},
    {"OrderNameWithPath", "../PEOPLE.X", 0, "Invalid order name"},
};

TEST_P(GiTreeOrderTest, RefusedTextsRaiseTheirErrorAndKeepTheOrder) {
  SetRows({{1}, {2}, {3}}, false);
  OrderBy("PEOPLE.X DESC");
  for (const OrderErrorCase& c : kOrderErrors) {
    // Each refusal must leave in place the clause X DESC set just before the loop.
    const auto raised = CaptureOrderError([&] { Ordering().SetOrder(c.text, 1); });
    EXPECT_TRUE(raised.thrown) << c.name;
    if (c.number != 0) {
      // A catalogue number is looked for in the codes text as the number followed by '#'.
      EXPECT_NE(raised.codes.find(std::to_string(c.number) + "#"), std::string::npos)
          << c.name << ": " << raised.text;
    }
    if (c.message) {
      EXPECT_NE(raised.text.find(c.message), std::string::npos) << c.name << ": " << raised.text;
    }
    EXPECT_EQ(Clause(), "X DESC") << c.name;
  }
  std::string many;
  // 51 columns, one more than the limit the error states. The trailing comma is part of the text.
  for (int i = 0; i < 51; ++i) many += "PEOPLE.X,";
  const auto raised = CaptureOrderError([&] { Ordering().SetOrder(many.c_str(), 1); });
  EXPECT_NE(raised.text.find("at most 50"), std::string::npos) << raised.text;
  // The order kept is still X DESC, and the last sort had left the X = 1 ties as 3, 2, 1.
  Ordering().SortItems();
  EXPECT_EQ(RowIds(), (Ids{1, 2, 3}));  // ties of X = 1 reversed once more
}

TEST_P(GiTreeOrderTest, GroupsCountRowsPerLevelAndPageTheSameGroups) {
  SetRows({{1}, {2}, {3}, {4}}, false);
  OrderBy("PEOPLE.X, PEOPLE.Y");
  for (int pass = 0; pass < 2; ++pass) {  // collecting twice gives the same groups
    // The (X, Y) pairs (1,1), (1,1), (1,2) and (2,3) give three distinct groups.
    Ordering().CollectItems();
    ASSERT_EQ(Ordering().GetGroupCount(), 3);
  }
  Ids x_counts, y_counts, x_values;
  while (!Ordering().IsEOF()) {
    x_counts.push_back(Ordering().GetCount("people.x"));
    y_counts.push_back(Ordering().GetCount("PEOPLE.Y"));
    x_values.push_back(Ordering().GetValue("PEOPLE.X"));
    Ordering().MoveNext();
  }
  // A column's count appears only on the first group of each of its values. X = 1 spans the first
  // two groups, so its counts are 3 then 0.
  EXPECT_EQ(x_counts, (Ids{3, 0, 1}));
  EXPECT_EQ(y_counts, (Ids{2, 1, 1}));
  EXPECT_EQ(x_values, (Ids{1, 1, 2}));

  std::string values, keys;
  rowset_->SetLimits(1, 10);
  EXPECT_EQ(Ordering().GetGroupString(values, "PEOPLE.Y", 0), 3);
  // Y values of the three groups, with one key per group. A group's key is its last row: group
  // (1,1) came out 2, 1, so its key is 1.
  EXPECT_EQ(values, "(1,2,3)");
  EXPECT_EQ(Ordering().GetGroupKeyString(keys, "PEOPLE.Y", 0), 3);
  EXPECT_EQ(keys, "(1,3,4)");
  rowset_->SetLimits(2, 1);
  Ordering().GetGroupString(values, "PEOPLE.X", 0);
  Ordering().GetGroupKeyString(keys, "PEOPLE.X", 0);
  // A one-group page from the second pages the X groups 1 and 2, so only value 2, with key 4, is
  // left.
  EXPECT_EQ(values, "(2)");
  EXPECT_EQ(keys, "(4)");
}

TEST_P(GiTreeOrderTest, CursorStopsAtBothEndsAndRefusesReadsPastThem) {
  SetRows({{1}, {2}, {3}, {4}}, false);
  // No groups have been collected yet, so the cursor reports EOF and any read raises Out of bound.
  EXPECT_TRUE(Ordering().IsEOF());
  auto raised = CaptureOrderError([&] { Ordering().GetCount("PEOPLE.X"); });
  EXPECT_NE(raised.text.find("Out of bound"), std::string::npos) << raised.text;
  OrderBy("PEOPLE.X");
  // Sorting alone does not collect groups, so group strings are refused until CollectItems runs.
  raised = CaptureOrderError([&] { std::string out; Ordering().GetGroupString(out, "PEOPLE.X", 0); });
  EXPECT_NE(raised.text.find("Result set has not been collected"), std::string::npos);
  Ordering().CollectItems();
  // Ordering by X gives two groups, X = 1 and X = 2, so two moves reach EOF.
  Ordering().MoveNext();
  Ordering().MoveNext();
  EXPECT_TRUE(Ordering().IsEOF());
  raised = CaptureOrderError([&] { Ordering().GetValue("KEY"); });
  EXPECT_NE(raised.text.find("Out of bound"), std::string::npos) << raised.text;
  // From EOF, two steps back reach group 0. The third step stays at group 0 but sets BOF, and
  // reads still succeed there.
  Ordering().MovePrev();
  Ordering().MovePrev();
  Ordering().MovePrev();
  EXPECT_TRUE(Ordering().IsBOF());
  EXPECT_FALSE(Ordering().IsEOF());
  EXPECT_EQ(Ordering().GetCurrentGroup(), 0);
  EXPECT_EQ(Ordering().GetValue("KEY"), 1);  // the group's last row: ties came out 3, 2, 1
  raised = CaptureOrderError([&] { Ordering().GetValue("PEOPLE.NOPE"); });
  EXPECT_NE(raised.text.find("Group name not found"), std::string::npos) << raised.text;
  // A name of 200 characters is refused; the error states a limit of 199.
  raised = CaptureOrderError([&] { Ordering().GetValue(std::string(200, 'A').c_str()); });
  EXPECT_NE(raised.text.find("at most 199"), std::string::npos) << raised.text;
}

// A second Execute brings rows of another layout: the attached columns
// stay and are joined to the new rows, the order pairs start again.
TEST_P(GiTreeOrderTest, OrderingAfterANewResultJoinsTheColumnsToTheNewRows) {
  SetRows({{1}, {4}}, false);
  OrderBy("PEOPLE.X DESC");
  // Id 4 has X = 2 and id 1 has X = 1, so descending gives 4, 1.
  EXPECT_EQ(RowIds(), (Ids{4, 1}));
  SetRows({{1, 10}, {2, 30}, {3, 20}, {4, 40}}, true);
  // Setting a new result resets the clause to the key ascending.
  EXPECT_EQ(Clause(), "ID ASC");
  OrderBy("PEOPLE.Y DESC, SCORE");
  // Y descending puts 4 (Y = 3) and 3 (Y = 2) first. Ids 1 and 2 tie on Y = 1, and score
  // descending puts 2 (30) before 1 (10).
  EXPECT_EQ(RowIds(), (Ids{4, 3, 2, 1}));
  Ordering().CollectItems();
  // The first group is id 4, with score 40 and Y = 3.
  EXPECT_EQ(Ordering().GetValue("SCORE"), 40);
  EXPECT_EQ(Ordering().GetValue("PEOPLE.Y"), 3);
}

// A page read first after a sort gets its rows by a partial sort: every
// page, cut anywhere in a run of equal rows, holds the rows that a whole
// sort puts there (equal rows in reverse of their former order unless the
// key decides), whether it is read alone or after the pages before it.
TEST_P(GiTreeOrderTest, EveryPageHoldsTheRowsOfTheWholeSort) {
  constexpr int32_t kRows = 1000;
  std::vector<Row> rows;
  std::mt19937 random(7);
  for (int32_t n = 0; n < kRows; ++n) {
    // The low three digits are n, so every id is unique and stays below 10^8. Scores range over
    // only 0 to 4, which makes long runs of equal scores for pages to cut through.
    rows.push_back({static_cast<int32_t>(random() % 100000) * kRows + n,
                    static_cast<int32_t>(random() % 5)});
  }
  struct Page {
    int32_t start, count;
  };
  const Page pages[] = {{1, 1},    {1, 10},  {1, 63},   {1, 64},  {1, 65},  {5, 20},
                        {1, 200},  {300, 50}, {990, 20}, {1, kRows}};
  for (const char* order : {"SCORE", "SCORE, KEY DESC"}) {
    // The whole order: by score, then as the order text says, then the
    // later row first.
    std::vector<int32_t> places(kRows);
    std::iota(places.begin(), places.end(), 0);
    const bool by_key = std::string(order).find("KEY") != std::string::npos;
    // SCORE alone sorts descending. With KEY DESC, ties go to the larger id; otherwise the later
    // place comes first.
    std::sort(places.begin(), places.end(), [&](int32_t a, int32_t b) {
      if (rows[a].score != rows[b].score) return rows[a].score > rows[b].score;
      if (by_key && rows[a].id != rows[b].id) return rows[a].id > rows[b].id;
      return a > b;
    });
    // The scored form: "score;(ids);" per run of equal scores.
    const auto expected = [&](const Page& page) {
      std::string keys;
      // Stops at kRows, so a page reaching past the last row, such as 990+20, ends at row 1000.
      for (int32_t at = page.start - 1; at < std::min(page.start - 1 + page.count, kRows); ++at) {
        const Row& row = rows[places[at]];
        // A new "score;(" run opens at the first row of the page and wherever the score changes.
        if (at == page.start - 1 || row.score != rows[places[at - 1]].score) {
          if (!keys.empty()) keys.back() = ')', keys += ";";
          keys += std::to_string(row.score) + ";(";
        }
        keys += std::to_string(row.id) + ",";
      }
      // Replaces the trailing comma of the last run with its closing bracket.
      keys.back() = ')';
      return keys + ";";
    };
    const auto read = [&](const Page& page) {
      rowset_->SetLimits(page.start, page.count);
      std::string keys;
      rowset_->GetSortString(keys, 0);
      return keys;
    };
    for (const Page& page : pages) {
      // A fresh result and sort before each page, so this page is the first one read after the
      // sort.
      SetRows(rows, true);
      OrderBy(order);
      EXPECT_EQ(read(page), expected(page)) << order << " page " << page.start << "+"
                                            << page.count << " read first";
    }
    // One sort, then every page read in turn.
    SetRows(rows, true);
    OrderBy(order);
    for (const Page& page : pages) {
      EXPECT_EQ(read(page), expected(page)) << order << " page " << page.start << "+"
                                            << page.count << " read in turn";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GiTreeOrderTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

struct LimitCase {
  const char* name;
  int32_t start, count;
  int32_t expected_start, expected_num;
};

// Twelve rows; the page that starts at 5 stands before each case.
const LimitCase kLimits[] = {
    {"CutAtTheLastRow", 5, 10, 5, 8},
    {"StartPastTheEndKeepsTheStart", 13, 10, 5, 0},
    {"NegativeStartStartsAtRowOne", -3, 4, 1, 4},
    {"ZeroStartStartsAtRowOne", 0, 2, 1, 2},
    {"ZeroCount", 2, 0, 2, 0},
    {"LastRow", 12, 1, 12, 1},
    {"CountToTheLargestNumber", 2, INT32_MAX, 2, 11},
    {"StartAndCountTheLargestNumber", INT32_MAX, INT32_MAX, 5, 0},
    {"NegativeCount", 3, INT32_MIN, 3, 0},
};

class SetLimitsTest : public testing::TestWithParam<LimitCase> {};

// Thirteen values are inserted. The first, 13, is the count row (twelve rows plus itself); the
// rows carry ids 12 down to 1.
TEST_P(SetLimitsTest, SetsThePage) {
  const LimitCase& c = GetParam();
  CGlobalDefs settings;
  CGiTreeRowset rowset(settings);
  auto items = std::make_unique<CItems>(CItemsDef());
  for (int32_t id = 13; id >= 1; --id) items->InsertItem(&id);
  rowset.SetResult(std::move(items));
  // Set first so that the cases which keep the former start show 5.
  rowset.SetLimits(5, 1);
  rowset.SetLimits(c.start, c.count);
  EXPECT_EQ(rowset.GetStart(), c.expected_start);
  EXPECT_EQ(rowset.GetNum(), c.expected_num);
}

INSTANTIATE_TEST_SUITE_P(Pages, SetLimitsTest, testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
