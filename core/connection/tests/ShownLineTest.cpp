// Lines as a person or a remote client is shown them: the passwords that
// the statement reader takes and the values of the pairs that name a
// password masked, every other character as it was.
#include "core/connection/ShownLine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/tests/support/PasswordLines.h"
#include "platform/CodePage.h"
#include "platform/ComStatus.h"

namespace {

// Statements as every shown line shows them: the password that the
// statement reader takes is masked, and so is the value of every pair that
// names a password; nothing else changes.
struct StatementMaskCase {
  const char* name;
  const char* text;
  const char* shown;
};

const StatementMaskCase kStatementMasks[] = {
    {"Connect", "CONNECT shop ann s3cret", "CONNECT shop ann ***"},
    {"ConnectAnyCaseAndBlanks", "  connect  shop\tx  ann   \"p w\"  ",
     "  connect  shop\tx  ***   ***  "},
    {"ConnectEmptyStays", "CONNECT shop ann EMPTY", "CONNECT shop ann EMPTY"},
    {"ConnectWithoutPassword", "CONNECT files password", "CONNECT files password"},
    {"ConnectInAList", "SET GROUP G; CONNECT shop ann s1\r\nCONNECT shop bob s2;",
     "SET GROUP G; CONNECT shop ann ***\r\nCONNECT shop bob ***;"},
    {"ConnectionStringQuoted", "SET CONNECTIONSTRING \"DSN=x;PWD=s3;UID=u\"",
     "SET CONNECTIONSTRING \"DSN=x;PWD=***;UID=u\""},
    {"ConnectionStringBlanksAroundEquals", "set connectionstring PWD = s3",
     "set connectionstring PWD = ***"},
    {"ConnectionStringBraced", "SET CONNECTIONSTRING \"Password={a;b}};c};Server=h\"",
     "SET CONNECTIONSTRING \"Password=***;Server=h\""},
    {"ConnectionStringWordsAfter", "SET CONNECTIONSTRING DSN=x PWD=s3",
     "SET CONNECTIONSTRING DSN=x PWD=***"},
    {"OtherStatementsUnchanged",
     "CREATE FINDEX files ON pwd (password) KEY id; SET GROUP PWD=x",
     "CREATE FINDEX files ON pwd (password) KEY id; SET GROUP PWD=***"},
    // Statements the reader cannot read keep no password either.
    {"ConnectWithTabs", "CONNECT\tshop\tann\ts3cret", "CONNECT\tshop\tann\t***"},
    {"ConnectWithTabsAfterABlank", "CONNECT shop\tann\ts3cret", "CONNECT shop\tann\t***"},
    // A tab between the user and the password: CONNECT refuses the user
    // that holds it, and each reading's password is masked.
    {"ConnectTabBetweenUserAndPassword", "CONNECT shop ann\ts3cret other",
     "CONNECT shop ann\t*** ***"},
    // Every other control character that CONNECT refuses, and a lone
    // carriage return, is read as a blank and as a line's end, as a tab
    // is; a carriage return before a line feed ends its line in every
    // reading.
    {"ConnectVerticalTabBetweenUserAndPassword", "CONNECT shop ann\vs3cret",
     "CONNECT shop ann\v***"},
    {"ConnectFormFeedBeforeTheUser", "CONNECT shop\fann s3cret", "CONNECT shop\fann ***"},
    {"ConnectUnitSeparatorAndDelete", "CONNECT shop ann\x1fs3\x7f cret",
     "CONNECT shop ann\x1f***\x7f ***"},
    {"ConnectAfterAVerticalTab", "SET GROUP G\vCONNECT shop ann s3cret",
     "SET GROUP G\vCONNECT shop ann ***"},
    {"ConnectCutByALoneCarriageReturn", "CONNECT shop ann\rs3cret; SET GROUP G",
     "CONNECT shop ann\r***; SET GROUP G"},
    // A lone carriage return before a statement ends its line in every
    // reading: no statement is taken for the password of the one before.
    {"LoneCarriageReturnsBetweenStatements", "CONNECT shop ann s1\rSET GROUP G\rDROP FINDEX F",
     "CONNECT shop ann ***\rSET GROUP G\rDROP FINDEX F"},
    {"LoneCarriageReturnAfterAConnectWithoutPassword",
     "CONNECT shop\rCREATE FINDEX F ON T A KEY ID\rconnect shop ann\r  select ID FROM T",
     "CONNECT shop\rCREATE FINDEX F ON T A KEY ID\rconnect shop ann\r  select ID FROM T"},
    {"CarriageReturnBeforeALineFeedEndsTheLine", "CONNECT shop ann\r\ns3cret",
     "CONNECT shop ann\r\ns3cret"},
    {"ConnectionStringWithTabs", "SET\tCONNECTIONSTRING\t\"DSN=x;PWD={s;3}\"",
     "SET\tCONNECTIONSTRING\t\"DSN=x;PWD=***"},
    {"ConnectionStringNotQuoted", "SET CONNECTIONSTRING DSN=x;UID=u;PWD=my s3cret;Server=h",
     "SET CONNECTIONSTRING DSN=x;UID=u;PWD=***;Server=h"},
    {"PieceOfAConnectionString", "Password = my s3cret", "Password = ***"},
    {"UnknownCommandHoldingAPair", "FOO PWD=s3cret BAR", "FOO PWD=***"},
    {"ConnectionStringBlankInsideThePassword",
     "SET CONNECTIONSTRNG \"DSN=MSRC;UID=u;PWD=open sesame\"",
     "SET CONNECTIONSTRNG \"DSN=MSRC;UID=u;PWD=***"},
    {"ConnectionStringWithTabsBracedNotQuoted",
     "SET\tCONNECTIONSTRING\tDSN=MSRC;UID=u;PWD={open;sesame}",
     "SET\tCONNECTIONSTRING\tDSN=MSRC;UID=u;PWD=***"},
    {"ConnectAfterAPairThatTookItsQuote", "SET GROUP \"PWD=a b\"; CONNECT shop ann s2",
     "SET GROUP \"PWD=***; CONNECT shop ann ***"},
    // Execute ends a statement at a line end inside double quotes too.
    {"QuoteOpenAcrossLineEnds", "SET GROUP \"G\r\nCONNECT shop ann s2\r\nX\"",
     "SET GROUP \"G\r\nCONNECT shop ann ***\r\nX\""},
    // A double quote never closed: the statement is kept, and masked whole
    // and as the statements its ";" would end.
    {"UnclosedQuoteLast", "CONNECT shop ann \"s1", "CONNECT shop ann ***"},
    {"UnclosedQuoteAfterAStatement", "CONNECT shop ann s1; SET GROUP \"G",
     "CONNECT shop ann ***; SET GROUP \"G"},
    {"UnclosedQuoteBeforeAStatement", "SET GROUP \"G; CONNECT shop ann s1\r\nSET GROUP H",
     "SET GROUP \"G; CONNECT shop ann ***\r\nSET GROUP H"},
    // Statements are read on the text as it was given: a pair's value that
    // took a quote with it does not change where the next one begins.
    {"TwoPasswordStatementsOnALine",
     "CONNECT SHOP sa \"PWD=abc\";CONNECT SHOP sa \"open Sesame1X\"",
     "CONNECT SHOP sa ***;CONNECT SHOP sa ***"},
    {"ConnectionStringThenConnect",
     "SET CONNECTIONSTRING \"DSN=x;PWD=abc\";CONNECT dsn user \"secret;pw\"",
     "SET CONNECTIONSTRING \"DSN=x;PWD=***;CONNECT dsn user ***"},
    {"PairThenConnectWithABlank", "SET GROUP PWD=abc;CONNECT SHOP sa \"open Sesame1X\"",
     "SET GROUP PWD=***;CONNECT SHOP sa ***"},
    // No password reaches past its line.
    {"UnclosedBraceEndsAtItsLine", "SET CONNECTIONSTRING DSN=x;PWD={abc\r\nSET GROUP G",
     "SET CONNECTIONSTRING DSN=x;PWD=***\r\nSET GROUP G"},
    {"UnclosedBraceInQuotesEndsAtItsLine",
     "SET CONNECTIONSTRING \"DSN=x;PWD={abc\"\nCONNECT a b c\nSET GROUP G",
     "SET CONNECTIONSTRING \"DSN=x;PWD=***\nCONNECT a b ***\nSET GROUP G"},
    // A search goes whole to the search server, but a statement may begin
    // after any ";": what a CONNECT there would take is masked too.
    {"SearchConditionQuotesAConnect",
     "SELECT ID FROM T WHERE [T = 'x;CONNECT a b c'];CONNECT a b d",
     "SELECT ID FROM T WHERE [T = 'x;CONNECT a b ***;CONNECT a b ***"},
    // Quotes and brackets inside a SQL literal of a search open nothing.
    {"BracketInsideASqlLiteral",
     "SELECT ID FROM P WHERE [P = 'vim'] AND NAME <> 'a[b'; CONNECT NVXDEMO sa Secret",
     "SELECT ID FROM P WHERE [P = 'vim'] AND NAME <> 'a[b'; CONNECT NVXDEMO sa ***"},
    // A comment of a search ends at its ";": a quote inside it hides no
    // password after it.
    {"LineCommentBeforeAConnect",
     "SELECT ID FROM P WHERE [P = 'x'] -- it's; CONNECT NVXDEMO sa Secret",
     "SELECT ID FROM P WHERE [P = 'x'] -- it's; CONNECT NVXDEMO sa ***"},
    {"ConnectInsideABlockComment", "SELECT ID FROM P /* it's; CONNECT NVXDEMO sa Secret */",
     "SELECT ID FROM P /* it's; CONNECT NVXDEMO sa *** */"},
    // A quote or a bracket that stands open hides no password after it.
    {"StrayQuoteInACondition", "SELECT ID FROM P WHERE [P = 'x] ; CONNECT NVXDEMO sa Secret",
     "SELECT ID FROM P WHERE [P = 'x] ; CONNECT NVXDEMO sa ***"},
    {"StrayDoubleQuoteBeforeAQuotedPassword", "SET GROUP \"G; CONNECT shop ann \"Quo;Leak\"",
     "SET GROUP \"G; CONNECT shop ann ***"},
    // A braced value is read as the driver manager reads it: a quote inside
    // it opens nothing, and it is masked on to the next ";".
    {"QuoteInsideABracedPassword",
     "SET CONNECTIONSTRING DSN=NVXDEMO;PWD={ab\"cd};CONNECT NVXDEMO sa \"Quo;Leak222\"",
     "SET CONNECTIONSTRING DSN=NVXDEMO;PWD=***;CONNECT NVXDEMO sa ***"},
    {"TextAfterTheBrace", "FROBNICATE pwd={abc}Tail", "FROBNICATE pwd=***"},
    {"FreeTextUnchanged",
     "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
     "files are sent again",
     "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
     "files are sent again"},
    {"PasswordWordsUnchanged", "the password is wrong: PWD files kept",
     "the password is wrong: PWD files kept"},
    // A statement starts a line or follows ";": words before it make text.
    {"ConnectAfterOtherWords", "Executing search query: CONNECT MSRC u sesame11",
     "Executing search query: CONNECT MSRC u sesame11"},
};

class ShownLineTest : public testing::TestWithParam<StatementMaskCase> {};

TEST_P(ShownLineTest, OnlyThePasswordChanges) {
  EXPECT_EQ(ShownLine(std::string_view(GetParam().text)), GetParam().shown);
  EXPECT_EQ(WideToAnsi(ShownLine(std::u16string_view(AnsiToWide(GetParam().text)))),
            GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Statements, ShownLineTest, testing::ValuesIn(kStatementMasks),
                         [](const auto& info) { return std::string(info.param.name); });

// Generated lines, from a fixed seed so that a failure repeats: no word of
// a password is ever shown, whatever quote, bracket or brace stands open
// before it, and a line written as the language means it is cut into its
// statements.
TEST(ShownLineGeneratedTest, NoPasswordIsShownAndWrittenStatementsAreCutAsWritten) {
  std::mt19937 random(20261217);
  std::vector<uint8_t> bytes(128);
  for (int line_no = 0; line_no < 20000; ++line_no) {
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    nvx_test::CLineChoices choices(bytes);
    const nvx_test::CPasswordLine line = nvx_test::MakePasswordLine(choices);
    ASSERT_EQ(nvx_test::PasswordLineFault(line), "") << "line " << line_no;
  }
}

// While a statement runs, every shown line masks what any reading of its
// line takes for a password, in either case and word by word, as the
// engines trace and report it apart from its line; a trace's value that
// stands inside such a password is masked whole. Nothing else, and nothing
// once the run has ended.
TEST(RunPasswordsTest, LinesOfARunMaskItsPasswordsInEitherCase) {
  {
    const CRunPasswords run(u"SELECT ID FROM P WHERE [P = 'x; CONNECT a b \"Zq7-Secret pw2\"']");
    EXPECT_EQ(ShownTraceValue(std::string_view("ZQ7")), "***");
    EXPECT_EQ(ShownTraceValue(std::u16string_view(u" secret ")), u"***");
    EXPECT_EQ(ShownTraceValue(std::string_view("7-SE")), "***");
    EXPECT_EQ(ShownTraceValue(std::string_view("vim")), "vim");
    EXPECT_EQ(ShownLine(std::string_view("Comparing SVAL string [ with ZQ7SECRET")),
              "Comparing SVAL string [ with ***");
    EXPECT_EQ(ShownLine(std::string_view("near \"zq7-SECRET PW2\": syntax error")),
              "near \"***\": syntax error");
    EXPECT_EQ(ShownLine(std::string_view("Comparing SVAL string VIM with EDITOR")),
              "Comparing SVAL string VIM with EDITOR");
    // A word of it inside a longer word is no password there.
    EXPECT_EQ(ShownLine(std::string_view("PW2X, XPW2 and quotes stay")),
              "PW2X, XPW2 and quotes stay");
  }
  EXPECT_EQ(ShownTraceValue(std::string_view("ZQ7")), "ZQ7");
  EXPECT_EQ(ShownLine(std::string_view("with ZQ7SECRET")), "with ZQ7SECRET");
}

// The run of another thread (another session of a server) masks every
// trace line, whichever thread writes it, but no line that a client of
// this thread is shown: a client never learns from its own text being
// masked that it is a piece of another session's password.
TEST(RunPasswordsTest, AnotherThreadsRunMasksTracesOnly) {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  std::thread session([&] {
    const CRunPasswords run(u"CONNECT a b Zq7Secret");
    std::unique_lock wait(lock);
    held = true;
    changed.notify_all();
    changed.wait(wait, [&] { return done; });
  });
  {
    std::unique_lock wait(lock);
    changed.wait(wait, [&] { return held; });
  }
  EXPECT_EQ(ShownLine(std::string_view("Findex ZQ7SECRET does not exist")),
            "Findex ZQ7SECRET does not exist");
  EXPECT_EQ(ShownTraceLine("Comparing SVAL string [ with ZQ7SECRET"),
            "Comparing SVAL string [ with ***");
  EXPECT_EQ(ShownTraceValue(std::string_view("zq7")), "***");
  {
    const std::lock_guard wake(lock);
    done = true;
  }
  changed.notify_all();
  session.join();
}

// An error record is shown as it is stored, whoever makes it: no object
// has to remember the sink.
TEST(ShownLineRecordTest, ErrorRecordsPassTheSinkWhereverTheyAreMade) {
  EXPECT_EQ(FailWithErrorRecord("Any.db", u"Unknown command PWD=open sesame"), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeLastErrorRecord()->description, u"Unknown command PWD=***");
  SetLastErrorRecord({"Any.db", u"CONNECT shop ann s3cret failed"});
  EXPECT_EQ(TakeLastErrorRecord()->description, u"CONNECT shop ann *** failed");
}

}  // namespace
