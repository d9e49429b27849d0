// The command window's text table, input lines, echo and error texts and
// history.
#include "console/tools/CommandText.h"

#include "console/tests/support/FakeObjectModel.h"

#include <gtest/gtest.h>

using namespace console;

namespace {

// Shown makes the goldens readable: it first turns each CR LF into "|" plus a line feed, then each
// blank into a dot, so trailing padding shows. A lone CR or LF is left as it is.
std::string Shown(const QString& text) {
  QString shown = text;
  return shown.replace("\r\n", "|\n").replace(u' ', u'.').toStdString();
}

// One golden case. The table goes in, and the expected text is written in Shown's notation.
struct FormatCase {
  const char* name;
  CRowTable table;
  const char* expected;  // blanks as ".", CR LF as "|" and a line break
};

// A one-column table "N" with count rows. Each cell holds the single digit row % 10, so every row
// line has the same width.
CRowTable ManyRows(int count) {
  CRowTable table{{"N"}, {}, false};
  for (int row = 0; row < count; ++row) table.rows.push_back({QString::number(row % 10)});
  return table;
}

// One character longer than fifty. The golden built from it shows how a heading past that length
// is written, next to a short value.
const QString kLongName = QString(51, u'X');

// Each column is as wide as its longest cell or name, plus two blanks. The dash line is as long as
// that widest entry. For WorkedExample, ID is 2 wide ("ID..") and NAME is 5 wide ("NAME..." and
// "-----.."). The width counts a cell's raw length, but the text is written with each CR LF, lone
// LF or lone CR as one blank and with outer blanks dropped. So "a\r\nb" has length 4 and gives a
// column of 6 that shows "a.b...".
const FormatCase kFormatCases[] = {
    {"WorkedExample",
     {{"ID", "NAME"}, {{"1", "Smith"}, {"22", "Li"}}, false},
     "|\nID..NAME...|\n--..-----..|\n1...Smith..|\n22..Li.....|\n"},
    {"NoRows", {{"ID", "NAME"}, {}, false}, "|\nID..NAME..|\n--..----..|\n"},
    {"LineBreakInCell",
     {{"T"}, {{"a\r\nb"}}, false},
     "|\nT.....|\n----..|\na.b...|\n"},
    {"LoneLineFeedAndReturnInCells",  // one text line per record
     {{"T", "U"}, {{"a\nb", "c\rd"}, {"e\n", "f"}}, false},
     "|\nT....U....|\n---..---..|\na.b..c.d..|\ne....f....|\n"},
    {"OuterBlanksCountInWidthOnly",
     {{"T"}, {{" ab "}}, false},
     "|\nT.....|\n----..|\nab....|\n"},
    {"NameOf51Characters",
     {{kLongName}, {{"v"}}, false},
     "|\nXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX..|\n"
     "--------------------------------------------------..|\n"
     "v....................................................|\n"},
};

class FormatRowTableTest : public testing::TestWithParam<FormatCase> {};

// The output is compared through Shown, so a wrong blank or line ending shows up as a visible dot
// or bar.
TEST_P(FormatRowTableTest, WritesTheTable) {
  EXPECT_EQ(Shown(FormatRowTable(GetParam().table)), GetParam().expected);
}

// The case name becomes the test's name, so each name must be a valid gtest name (letters, digits
// and underscores).
INSTANTIATE_TEST_SUITE_P(Goldens, FormatRowTableTest, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// There are 52 rows and the first holds a 60-character cell. ReadRowTable keeps 50 rows, cuts that
// cell to 50 characters, shows a missing value as "[Null]", sets more_rows, and still counts all
// 52. At the end, 50 formatted rows give 53 CR LFs: the leading one, the heading, the dash line
// and the 50 rows.
TEST(CommandTextTest, ReadsAtMostFiftyRowsAndNotesMore) {
  console_test::CFakeRows rows{{"N", "V"}, {}};
  for (int row = 0; row < 52; ++row) {
    rows.rows.push_back({QString::number(row), std::nullopt});
  }
  rows.rows[0][1] = QString(60, u'x');
  console_test::CFakeObjectModel model;
  model.QueueDirectRows(rows);
  const auto page = model.NewConnection()->ADOConnection()->Execute("SELECT 1");
  const CRowTable table = ReadRowTable(*page);
  EXPECT_EQ(table.names, QStringList({"N", "V"}));
  ASSERT_EQ(table.rows.size(), 50u);
  EXPECT_EQ(table.rows[0][1], QString(50, u'x'));
  EXPECT_EQ(table.rows[1][1], "[Null]");
  EXPECT_TRUE(table.more_rows);
  EXPECT_EQ(table.row_count, 52);  // every row of the page is counted
  EXPECT_EQ(FormatRowTable(ManyRows(50)).count("\r\n"), 53);
}

// The boundary case: exactly 50 rows leaves more_rows false.
TEST(CommandTextTest, FiftyRowsExactlyHaveNoMore) {
  console_test::CFakeRows rows{{"N"}, {}};
  for (int row = 0; row < 50; ++row) rows.rows.push_back({QString::number(row)});
  console_test::CFakeObjectModel model;
  model.QueueDirectRows(rows);
  const auto page = model.NewConnection()->ADOConnection()->Execute("SELECT 1");
  const CRowTable table = ReadRowTable(*page);
  EXPECT_FALSE(table.more_rows);
  EXPECT_EQ(table.row_count, 50);
}

// SplitInputLines splits only at CR LF and trims the outer blanks of each line. It keeps empty
// lines and leaves a lone LF inside its line. A trailing CR LF adds a final empty line, and empty
// input gives one empty line.
TEST(CommandTextTest, InputLinesSplitAtCrLfAndKeepEmptyLines) {
  EXPECT_EQ(SplitInputLines("  a  \r\n\r\nb"), QStringList({"a", "", "b"}));
  EXPECT_EQ(SplitInputLines("a\nb\r\n"), QStringList({"a\nb", ""}));
  EXPECT_EQ(SplitInputLines(""), QStringList({""}));
}

// Statements are shown with their passwords masked by the statement
// reader; messages as the engine made them.
TEST(CommandTextTest, EchoAndErrorsMaskPasswords) {
  // The echo is always CR LF, "-> ", the statement, then CR LF, even for an empty statement.
  EXPECT_EQ(EchoText("").toStdString(), "\r\n-> \r\n");
  // The last word of a CONNECT statement, the password, is shown as "***".
  EXPECT_EQ(EchoText("CONNECT shop ann secret"), "\r\n-> CONNECT shop ann ***\r\n");
  // An error line is the message, unchanged, after CR LF and "Error: ".
  EXPECT_EQ(ErrorLineText("cannot connect socket). Its files are sent again"),
            "\r\nError: cannot connect socket). Its files are sent again");
  EXPECT_EQ(ErrorBlockText("CREATE X", "the password is wrong"),
            "\r\nERROR EXECUTING COMMAND:\r\n\r\nCREATE X\r\n\r\nthe password is wrong\r\n");
  // Inside a connection string, only the PWD= value is masked. The rest of the statement and the
  // message stay as typed.
  EXPECT_EQ(ErrorBlockText("SET CONNECTIONSTRING \"DSN=x;PWD=secret;\"", "no"),
            "\r\nERROR EXECUTING COMMAND:\r\n\r\nSET CONNECTIONSTRING \"DSN=x;PWD=***;\"\r\n\r\n"
            "no\r\n");
}

// Keeps 50 entries, so adding the 51st drops "1". Forward at the newest entry gives it again, and
// Back stops at the oldest kept entry however often it is called.
TEST(CommandTextTest, HistoryKeepsTheLastFifty) {
  CCommandHistory history;
  EXPECT_FALSE(history.Back().has_value());
  EXPECT_FALSE(history.Forward().has_value());
  for (int input = 1; input <= 51; ++input) history.Add(QString::number(input));
  ASSERT_EQ(history.Entries().size(), 50);
  EXPECT_EQ(history.Entries().front(), "2");
  EXPECT_EQ(history.Back(), "51");
  EXPECT_EQ(history.Forward(), "51");
  EXPECT_EQ(history.Back(), "50");
  for (int step = 0; step < 60; ++step) history.Back();
  EXPECT_EQ(history.Back(), "2");
}

// With no Back or Forward called before, the first Back gives the input before the last one added.
// Forward then gives "b" and stays on it.
TEST(CommandTextTest, HistoryBackShowsTheInputBeforeTheLast) {
  CCommandHistory history;
  history.Add("a");
  history.Add("b");
  EXPECT_EQ(history.Back(), "a");
  EXPECT_EQ(history.Forward(), "b");
  EXPECT_EQ(history.Forward(), "b");
}

}  // namespace
