// The quick-search window's phrases, statements and paging.
#include "console/tools/QuickSearchForm.h"

#include "console/tests/support/FakeObjectModel.h"

#include <gtest/gtest.h>

using namespace console;

namespace {

// A phrase gets single quotes on the ends that lack one. "'open" only gains a closing quote, and a
// phrase already quoted at both ends stays as it is.
TEST(QuickSearchFormTest, QuotePhrase) {
  const std::pair<QString, QString> cases[] = {
      {"*", "'*'"},
      {"'1900-01-01'-'2100-01-01'", "'1900-01-01'-'2100-01-01'"},
      {"", "'"},
      {"'", "'"},
      {"'open", "'open'"},
      {"close'", "'close'"},
  };
  for (const auto& [phrase, quoted] : cases) {
    EXPECT_EQ(QuotePhrase(phrase), quoted) << phrase.toStdString();
  }
}

// Numeric and date findexes get a range. Both text types get "*".
TEST(QuickSearchFormTest, DefaultPhraseFollowsTheFindexType) {
  EXPECT_EQ(DefaultPhrase(idxTypeNumeric), "1-10000");
  EXPECT_EQ(DefaultPhrase(idxTypeDateTime), "'1900-01-01'-'2100-01-01'");
  EXPECT_EQ(DefaultPhrase(idxTypeText), "*");
  EXPECT_EQ(DefaultPhrase(idxTypeWideText), "*");
}

// A findex over a table searches that table. One with UsesSQLAsTable wraps its SelectSQL as a
// subquery named SelectTable. The condition is always "[<findex>='<phrase>']".
TEST(QuickSearchFormTest, StatementOverTableOrSelect) {
  console_test::CFakeObjectModel model;
  auto& group = model.LocalServer().groups.front();
  console_test::CFakeObjectModel::AddIndex(group, "PRICE_IDX", {{"TableName", "ARTICLES"}});
  console_test::CFakeObjectModel::AddIndex(
      group, "NOTES_IDX", {{"UsesSQLAsTable", "1"}, {"SelectSQL", "SELECT ID, NOTE FROM N"}});
  const auto connection = model.NewConnection();
  const auto indexes = connection->Groups()->Item("PUBLIC")->Indexes();
  EXPECT_EQ(QuickSearchFor(*indexes->Item("PRICE_IDX"), "1-10000"),
            "SELECT * FROM ARTICLES WHERE [PRICE_IDX='1-10000']");
  EXPECT_EQ(QuickSearchFor(*indexes->Item("NOTES_IDX"), "*"),
            "SELECT * FROM (SELECT ID, NOTE FROM N) as SelectTable WHERE [NOTES_IDX='*']");
}

struct PagingCase {
  const char* name;
  qint64 start, count, total;
  const char* total_label;
  const char* displaying;
  bool back, forward;
};

// displaying is "start - (start + count - 1)". back is true when start is above 1, and forward
// when the last shown row is below total. For LastOf120, 101 + 20 - 1 = 120, so forward is false.
// With no hits, both labels are empty.
const PagingCase kPagingCases[] = {
    {"FirstOf120", 1, 50, 120, "120", "1 - 50", false, true},
    {"MiddleOf120", 51, 50, 120, "120", "51 - 100", true, true},
    {"LastOf120", 101, 20, 120, "120", "101 - 120", true, false},
    {"FirstOf51", 1, 50, 51, "51", "1 - 50", false, true},
    {"LastOf51", 51, 1, 51, "51", "51 - 51", true, false},
    {"OnlyPageOf50", 1, 50, 50, "50", "1 - 50", false, false},
    {"NoHitsKeepLabels", 1, 0, 0, "", "", false, false},
};

class PagingStateTest : public testing::TestWithParam<PagingCase> {};

TEST_P(PagingStateTest, LabelsAndButtons) {
  const PagingCase& expected = GetParam();
  const CPagingState state = PagingState(expected.start, expected.count, expected.total);
  EXPECT_EQ(state.total, expected.total_label);
  EXPECT_EQ(state.displaying, expected.displaying);
  EXPECT_EQ(state.back, expected.back);
  EXPECT_EQ(state.forward, expected.forward);
}

INSTANTIATE_TEST_SUITE_P(Pages, PagingStateTest, testing::ValuesIn(kPagingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
