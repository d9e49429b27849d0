/*
 * Tests how CGiTreeRowset turns stored result rows into key strings and page SQL. The fixture
 * builds a search folder and a rowset whose key column is ID. AddCommand parses statements into
 * the command container. Store writes rows behind a count row, with optional score and command-tag
 * items. Keys and PageSql read back the page that SetLimits chose. The expected SQL shows each
 * bracketed condition replaced by an ID in-list of that command's keys on the page, or by (1=0)
 * when it has none. The [score] column becomes a literal score when scoring is active, with one
 * UNION ALL part for each run of equal scores.
 */
#include "search/GiTreeRowset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/support/BlockFiles.h"
#include "platform/CodePage.h"
#include "search/tests/support/SearchFolder.h"

namespace {

// command is the 1-based number of the statement a tagged row belongs to.
struct Row {
  int32_t id;
  int32_t score;
  int32_t command;
};

class GiTreeRowsetTest : public testing::Test {
 protected:
  GiTreeRowsetTest() {
    folder_.MakeFindex("A", 2, u" ");
    rowset_ = std::make_unique<CGiTreeRowset>(folder_.settings);
    CIndexHeader header;
    header.KeyName = "ID";
    // Naming the key ID is why the page SQL writes its in-lists as "ID in (...)".
    rowset_->Commands().CopyFirstHeader(header);
  }

  void AddCommand(const char* statement) {
    CGiCmdContainer& commands = rowset_->Commands();
    commands.AddCommand();
    // The statement is parsed into the command just added, so GetCommandCount gives that command's
    // 1-based number.
    commands.ParseCommand(commands.GetCommandCount(), AnsiToWide(statement));
  }

  // Rows with a score item and, when tagged, a command tag, behind the
  // count row.
  void Store(const std::vector<Row>& rows, bool scores, bool tagged) {
    auto items = std::make_unique<CItems>(CItemsDef(scores ? 1 : 0, 0, tagged ? 1 : 0, 0));
    // The count row is as wide as a stored row, all zeros except item 0, which holds the number of
    // rows plus one.
    std::vector<int32_t> count_row(static_cast<size_t>(items->ItemCount()), 0);
    count_row[0] = static_cast<int32_t>(rows.size()) + 1;
    items->InsertItem(count_row.data());
    for (const Row& row : rows) {
      std::vector<int32_t> values{row.id};
      if (scores) values.push_back(row.score);
      if (tagged) values.push_back(row.command);
      items->InsertItem(values.data());
    }
    rowset_->SetResult(std::move(items));
  }

  std::string Keys(int32_t command = 0) {
    std::string keys;
    rowset_->GetSortString(keys, command);
    return keys;
  }

  std::string PageSql(int32_t start, int32_t count) {
    rowset_->SetLimits(start, count);
    std::u16string sql;
    rowset_->GetPageSql(sql);
    return WideToAnsi(sql);
  }

  nvx_test::SearchFolder folder_;
  std::unique_ptr<CGiTreeRowset> rowset_;
};

TEST_F(GiTreeRowsetTest, KeyStringsPlainAndScored) {
  AddCommand("select * from t where [A = 'X']");
  Store({{12, 96, 1}, {40, 96, 1}, {7, 80, 1}}, true, false);
  rowset_->SetLimits(1, 10);
  EXPECT_EQ(rowset_->GetTotal(), 3);
  EXPECT_EQ(rowset_->GetNum(), 3);
  // Plain keys come out in stored order, whatever the scores.
  EXPECT_EQ(Keys(), "(12,40,7)");
  rowset_->Commands().scoreActive = 1;
  // One run for each distinct score: 12 and 40 share 96, and 7 has 80.
  EXPECT_EQ(Keys(), "96;(12,40);80;(7);");
}

// A result without keys leaves its statement to the database, the
// condition a test that no row passes; it gave no SQL at all.
TEST_F(GiTreeRowsetTest, EmptyResultKeyStringsAndSql) {
  AddCommand("select [SCORE], id from t where [A = 'X'] or b > 1");
  Store({}, true, false);
  EXPECT_EQ(Keys(), "()");
  // Dropping "[SCORE]," leaves the double space after select, and the bracketed condition becomes
  // (1=0).
  EXPECT_EQ(PageSql(1, 10), "select  id from t where (1=0)  or b > 1");
  rowset_->Commands().scoreActive = 1;
  EXPECT_EQ(Keys(), "0;();");
  // With scoring on and no rows, the score column becomes the literal 0.
  EXPECT_EQ(PageSql(1, 10), "select 0 as score, id from t where (1=0)  or b > 1");
}

// The key string holds the rows of the page that SetLimits set (where the
// page starts and how long it is: SetLimitsTest).
TEST_F(GiTreeRowsetTest, KeyStringHoldsThePage) {
  AddCommand("select * from t where [A = 'X']");
  std::vector<Row> rows;
  for (int32_t id = 1; id <= 12; ++id) rows.push_back({id * 10, 0, 1});
  Store(rows, false, false);
  struct Page {
    int32_t start, count;
    const char* keys;
  };
  // Start 5 count 10 is cut to the eight rows 50 to 120; a negative or zero start begins at row 1.
  for (const Page& page : {Page{5, 10, "(50,60,70,80,90,100,110,120)"},
                           Page{-3, 4, "(10,20,30,40)"}, Page{0, 2, "(10,20)"},
                           Page{12, 1, "(120)"}}) {
    rowset_->SetLimits(page.start, page.count);
    EXPECT_EQ(Keys(), page.keys) << page.start << " " << page.count;
  }
}

TEST_F(GiTreeRowsetTest, CommandTagsSelectRows) {
  AddCommand("select * from t where [A = 'X']");
  AddCommand("select * from u where [A = 'Y']");
  Store({{1, 90, 2}, {2, 90, 1}, {3, 70, 1}, {4, 70, 2}}, true, true);
  rowset_->SetLimits(1, 10);
  // The command tags pick rows: command 1 owns ids 2 and 3, and command 2 owns ids 1 and 4.
  EXPECT_EQ(Keys(1), "(2,3)");
  EXPECT_EQ(Keys(2), "(1,4)");
  EXPECT_EQ(Keys(0), "(1,4)");
  rowset_->Commands().scoreActive = 1;
  // The first row belongs to command 2: command 1 still opens with its own
  // first score.
  EXPECT_EQ(Keys(1), "90;(2);70;(3);");
  rowset_->SetLimits(1, 1);
  EXPECT_EQ(Keys(1), ");");
}

TEST_F(GiTreeRowsetTest, PageSqlJoinsCommandsWithKeys) {
  AddCommand("select [score], name from t where [A = 'X'] and k = #1/2/2000#");
  AddCommand("select [score], name from u where [A = 'Y']");
  Store({{5, 200, 1}, {9, 200, 1}, {6, 150, 2}, {7, 100, 1}}, true, true);
  // Each command's in-list holds its own rows in stored order. The statements are joined in
  // command order, and text outside the brackets, such as the date literal, passes through
  // unchanged.
  EXPECT_EQ(PageSql(1, 10),
            "select  name from t where ID in (5,9,7)  and k = #1/2/2000# UNION ALL "
            "select  name from u where ID in (6) ");
  // Command 2 has no row on this page: no UNION ALL.
  EXPECT_EQ(PageSql(1, 2), "select  name from t where ID in (5,9)  and k = #1/2/2000#");
  rowset_->Commands().scoreActive = 1;
  // Ids 5 and 9 share score 200, so they form a single scored part.
  EXPECT_EQ(PageSql(1, 2),
            "select 200 as score, name from t where ID in (5,9)  and k = #1/2/2000#");
  // Row 3 of the result is id 6 of command 2, with score 150.
  EXPECT_EQ(PageSql(3, 1), "select 150 as score, name from u where ID in (6) ");
}

// Key lists of every shape as the plain decimal texts joined: runs of keys
// sharing their hundreds, crossing them, digit counts growing and
// shrinking, negative and small keys, lists long enough to be written in
// several chunks; plain and scored, in 8-bit text and in the SQL.
// Each command's statement runs as it would alone: a command whose
// condition found no key gives its statement, the condition a test that no
// row passes, once, on the page that starts at row 1, whatever the other
// commands found. It was left out while another command had keys.
TEST_F(GiTreeRowsetTest, CommandWithoutKeysRunsAsItWouldAlone) {
  AddCommand("select [score], name from t where [A = 'X'] or b > 1");
  AddCommand("select [score], name from u where [A = 'Y'] or c > 2");
  AddCommand("select [score], name from v where [A = 'Z']");
  const std::string t_keys = "select  name from t where ID in (5,9)  or b > 1";
  const std::string u_none = "select  name from u where (1=0)  or c > 2";
  const std::string v_keys = "select  name from v where ID in (6) ";
  struct PageCase {
    const char* name;
    std::vector<Row> rows;  // tagged with their commands
    bool scored;
    int32_t start, count;
    std::string sql;
  };
  const PageCase cases[] = {
      {"SecondWithoutKeys", {{5, 200, 1}, {9, 150, 1}, {6, 100, 3}}, false, 1, 10,
       t_keys + " UNION ALL " + u_none + " UNION ALL " + v_keys},
      {"OnlyTheFirstPage", {{5, 200, 1}, {9, 150, 1}, {6, 100, 3}}, false, 2, 1,
       "select  name from t where ID in (9)  or b > 1"},
      {"PastTheLastRow", {{5, 200, 1}, {9, 150, 1}, {6, 100, 3}}, false, 4, 10, ""},
      {"FirstPageWithoutTheOthersKeys", {{5, 200, 1}, {9, 150, 1}, {6, 100, 3}}, false, 1, 1,
       "select  name from t where ID in (5)  or b > 1 UNION ALL " + u_none},
      {"Scored", {{5, 200, 1}, {9, 150, 1}, {6, 100, 3}}, true, 1, 10,
       "select 200 as score, name from t where ID in (5)  or b > 1 UNION ALL "
       "select 150 as score, name from t where ID in (9)  or b > 1 UNION ALL "
       "select 0 as score, name from u where (1=0)  or c > 2 UNION ALL "
       "select 100 as score, name from v where ID in (6) "},
      {"FirstWithoutKeys", {{6, 100, 3}}, false, 1, 10,
       "select  name from t where (1=0)  or b > 1 UNION ALL " + u_none + " UNION ALL " + v_keys},
      {"NoneWithKeys", {}, false, 1, 10,
       "select  name from t where (1=0)  or b > 1 UNION ALL " + u_none +
           " UNION ALL select  name from v where (1=0) "},
      {"NoneWithKeysPageTwo", {}, false, 2, 10, ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are always stored with scores and tags; scoreActive alone decides whether the SQL is
    // scored.
    Store(c.rows, true, true);
    rowset_->Commands().scoreActive = c.scored ? 1 : 0;
    // OnlyTheFirstPage starts at row 2, so u's statement without keys is left out. PastTheLastRow
    // starts beyond the three rows and gives no SQL.
    EXPECT_EQ(PageSql(c.start, c.count), c.sql);
  }
}

TEST_F(GiTreeRowsetTest, KeyListsOfEveryShapeAreTheDecimalTexts) {
  AddCommand("select [score], name from t where [A = 'X']");
  std::vector<std::vector<int32_t>> lists = {
      {3, 7, 42, 64, 99, 100, 101, 199, 200, 205, 210},
      {5, 105, 5, 1005, 1099, 1100, 9999, 10000, 10001, 999, 100},
      {-101, -100, -1, 0, 100, -199, 150, 2147483647, -2147483647 - 1, 2147483600},
      {1234567, 1234568, 1234599, 1234600, 12345, 12346},
  };
  std::vector<int32_t> long_list;
  for (int32_t key = 90; key < 5000; key += 7) long_list.push_back(key);
  // Over a thousand keys in total, of seven and then ten digits, long enough to be written in
  // several chunks.
  for (int32_t key = 2000000000; key < 2000002000; key += 3) long_list.push_back(key);
  lists.push_back(long_list);
  for (const std::vector<int32_t>& keys : lists) {
    std::vector<Row> rows;
    std::string plain = "(";
    std::string scored;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Scores change every third row.
      const int32_t score = 1000 - static_cast<int32_t>(i / 3);
      rows.push_back({keys[i], score, 1});
      const std::string key = std::to_string(keys[i]);
      if (i != 0) plain += ',';
      plain += key;
      // Every third row opens a new score run; the run before it is closed first.
      if (i % 3 != 0) {
        scored += ',';
      } else {
        if (i != 0) scored += ");";
        scored += std::to_string(score);
        scored += ";(";
      }
      scored += key;
    }
    plain += ")";
    scored += ");";
    SCOPED_TRACE(plain.substr(0, 40));
    Store(rows, true, false);
    rowset_->Commands().scoreActive = 0;
    rowset_->SetLimits(1, static_cast<int32_t>(keys.size()));
    EXPECT_EQ(Keys(), plain);
    EXPECT_EQ(PageSql(1, static_cast<int32_t>(keys.size())),
              "select  name from t where ID in " + plain + " ");
    rowset_->Commands().scoreActive = 1;
    rowset_->SetLimits(1, static_cast<int32_t>(keys.size()));
    EXPECT_EQ(Keys(), scored);
  }
}

TEST_F(GiTreeRowsetTest, OrderClause) {
  AddCommand("select [score], name from t where [A = 'X']");
  Store({{5, 200, 1}, {7, 100, 1}}, true, false);
  CGiCmdContainer& commands = rowset_->Commands();
  commands.orderClause = "name ASC,SCORE DESC,HIGHSCORE";
  EXPECT_EQ(PageSql(1, 10), "select  name from t where ID in (5,7) ");
  commands.addOrderClause = 1;
  EXPECT_EQ(PageSql(1, 10),
            "select  name from t where ID in (5,7)  order by NAME ASC,HIGHSCORE");
  commands.scoreActive = 1;
  EXPECT_EQ(PageSql(1, 10),
            "select 200 as score, name from t where ID in (5)  UNION ALL "
            "select 100 as score, name from t where ID in (7)  "
            "order by name ASC,SCORE DESC,HIGHSCORE");
  commands.orderClause = "name; drop table t ASC";
  // A clause that is not a list of names and directions raises an error.
  EXPECT_NE(nvx_test::CatchThrown([&] { PageSql(1, 10); }).number, -1);
  // A page starting past both rows gives empty SQL, and no error is expected even with that clause
  // set.
  EXPECT_EQ(PageSql(20, 10), "");
}

TEST_F(GiTreeRowsetTest, MaximumScore) {
  AddCommand("select * from t where [A = 'RED WINE']");
  Store({{5, 150, 1}}, true, false);
  rowset_->UpdateMaxScore();
  EXPECT_EQ(rowset_->GetMaxScore(), 400);
  Store({{5, 900, 1}}, true, false);
  rowset_->UpdateMaxScore();
  // A stored score of 900 becomes the maximum once UpdateMaxScore runs.
  EXPECT_EQ(rowset_->GetMaxScore(), 900);
}

TEST_F(GiTreeRowsetTest, CountRowClaimingMoreRowsThanStored) {
  AddCommand("select * from t where [A = 'X']");
  auto items = std::make_unique<CItems>(CItemsDef(0, 0, 0, 0));
  const int32_t count_row = 50;
  const int32_t key = 3;
  items->InsertItem(&count_row);
  items->InsertItem(&key);
  rowset_->SetResult(std::move(items));
  // The total is one, the single row stored, not the 50 the count row claims.
  EXPECT_EQ(rowset_->GetTotal(), 1);
  rowset_->SetLimits(1, 100);
  EXPECT_EQ(Keys(), "(3)");
}

}  // namespace
