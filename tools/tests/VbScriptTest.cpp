// The VB script runner's check: which lines it takes and which it refuses,
// by line number, before anything runs.
#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"
#include "tools/VbScript.h"

namespace {

// One row of the line table: the line is dropped into a fixed script frame, accepted says whether
// Parse must take the whole script, and why only needs to occur somewhere inside the refusal
// message, because it is matched with find. Accepted rows leave why empty and it is never read.
struct LineCase {
  const char* name;
  const char* line;  // put as line 3 of a Main
  bool accepted;
  const char* why;  // part of the refusal
};

// Each name becomes the test instance's name through the lambda at the instantiation, so names
// must stay unique and hold only letters and digits. NineDigits, SignedNineDigits and TenDigits
// together pin the largest number literal taken: 999999999 and -999999999 pass, 1000000000 is
// refused.
const LineCase kLines[] = {
    {"Comment", "' a comment", true, ""},
    {"Rem", "Rem a remark", true, ""},
    {"Blank", "   ", true, ""},
    {"Dim", "Dim a, b", true, ""},
    {"CallWithBlank", "objCmd.SetGroup \"Sales\"", true, ""},
    {"CallInParentheses", "OBJCMD.setgroup(\"Sales\")", true, ""},
    {"DoubledQuotes", "objCmd.SetDBConnectionString \"DSN=a\"\"b;\"", true, ""},
    {"DefaultsForTheRest", "objCmd.CreateFindex \"n\",\"s\",\"c\",\"k\"", true, ""},
    {"AllElevenArguments",
     "objCmd.CreateFindex \"n\",\"s\",\"c\",\"k\",True,False,false,\"-\",False,True,TRUE", true,
     ""},
    {"IntegerForBoolean", "objCmd.Execute \"UPDATE FINDEX x\", 0", true, ""},
    {"OmittedOptional", "objCmd.ConnectToDatabase \"dsn\", , \"pwd\"", true, ""},
    {"NoArguments", "objCmd.RemoveAllFunctions", true, ""},
    // What a console connected to a server writes instead of a password.
    {"ItemConnection", "objCmd.UseSavedConnection False, \"Public\", \"NEWS\"", true, ""},
    {"ItemConnectionWithoutKind", "objCmd.UseSavedConnection \"Public\", \"NEWS\"", false,
     "must be True or False"},
    {"ItemConnectionWithoutName", "objCmd.UseSavedConnection True, \"Public\"", false,
     "argument 3 is required"},
    {"SetNothing", "Set other = Nothing", true, ""},
    {"VersionedProgId", "Set other = CreateObject(\"sarnic.DB.5.0\")", true, ""},
    {"UnknownMethod", "objCmd.Format \"c:\"", false, "not a method of the command server"},
    {"OutParameterMethod", "objCmd.GetProgress", false, "not a method"},
    {"OtherProgId", "Set fso = CreateObject(\"Scripting.FileSystemObject\")", false,
     "is not the command server"},
    {"Variable", "objCmd.SetGroup name", false, "is not a literal"},
    {"Expression", "objCmd.SetGroup \"a\" & \"b\"", false, "separated by commas"},
    {"JoinedLineBreaks",
     "objCmd.Execute \"a\" & vbCrLf & \"b\" & VBCR & \"c\" & vblf & \"\", False", true, ""},
    {"JoinedCharacterCodes", "objCmd.SetGroup \"a\" & Chr(13) & Chr( 10 ) & \"b\"", true, ""},
    {"TrailingLineBreak", "objCmd.SetGroup(\"a\" & vbCrLf)", true, ""},
    {"OtherConstant", "objCmd.SetGroup \"a\" & vbTab & \"b\"", false,
     "\"vbTab\" cannot be joined"},
    {"OtherCharacterCode", "objCmd.SetGroup \"a\" & Chr(9)", false, "\"Chr(9)\" cannot be joined"},
    {"NothingAfterJoin", "objCmd.SetGroup \"a\" &", false, "\"\" cannot be joined"},
    // A raw line break, a lone LF or CR too, ends the line inside the text.
    {"RawLineBreakInText", "objCmd.SetGroup \"a\r\nb\"", false, "not closed"},
    {"LoneLfInText", "objCmd.SetGroup \"a\nb\"", false, "not closed"},
    {"LoneCrInText", "objCmd.SetGroup \"a\rb\"", false, "not closed"},
    {"UnclosedText", "objCmd.SetGroup \"a", false, "not closed"},
    {"TooMany", "objCmd.SetGroup \"a\", \"b\"", false, "at most 1 arguments"},
    {"Missing", "objCmd.CreateOrder \"o\"", false, "argument 2 is required"},
    {"TextForBoolean", "objCmd.Execute \"x\", \"True\"", false, "must be True or False"},
    {"BooleanForText", "objCmd.SetGroup True", false, "must be a text"},
    {"UnsetVariable", "other.SetGroup \"a\"", false, "is not set to an object"},
    {"Assignment", "x = 1", false, "not a statement"},
    {"If", "If True Then objCmd.SetGroup \"a\"", false, "not a statement"},
    {"NineDigits", "objCmd.SetGroup 999999999", true, ""},
    {"SignedNineDigits", "objCmd.SetGroup -999999999", true, ""},
    {"TenDigits", "objCmd.SetGroup 1000000000", false, "\"1000000000\" is not a literal"},
    {"SignOnly", "objCmd.SetGroup -", false, "\"-\" is not a literal"},
    {"Call", "Call objCmd.SetGroup(\"a\")", false, "not a statement"},
    {"TrailingComment", "objCmd.SetGroup \"a\" ' why", false, "separated by commas"},
};

// Carries only the parameter type; every check lives in the parameterized test below.
class VbScriptLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(VbScriptLineTest, LineThreeOfMain) {
  const LineCase& c = GetParam();
  const std::string text =
      std::string("Sub Main\r\n  Set objCmd = CreateObject(\"SARNIC.db\")\r\n  ") + c.line +
      "\r\n  objCmd.SetGroup \"Public\"\r\nEnd Sub\r\n";
  // Fresh per instance, so no parse state leaks between rows.
  CVbScript script;
  CVbScriptStep refused;
  // Parse reports success as its return value and fills refused when it refuses. Refused is not
  // inspected on success.
  const bool accepted = CVbScript::Parse(AnsiToWide(text), script, refused);
  // The failure text is streamed, so an unexpected refusal says why.
  EXPECT_EQ(accepted, c.accepted) << WideToAnsi(refused.failure);
  if (!c.accepted) {
    // Pins the refusal to the case line rather than to the frame lines around it.
    EXPECT_EQ(refused.line, 3);
    // Substring match: for NothingAfterJoin, why is "\"\" cannot be joined", the message for a
    // join with nothing after the ampersand.
    EXPECT_NE(WideToAnsi(refused.failure).find(c.why), std::string::npos)
        << WideToAnsi(refused.failure);
  }
}

// The naming lambda gives each instance a readable suffix, for example
// Lines/VbScriptLineTest.LineThreeOfMain/TenDigits.
INSTANTIATE_TEST_SUITE_P(Lines, VbScriptLineTest, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<LineCase>& info) {
                           return std::string(info.param.name);
                         });

// Whole scripts that test the Sub Main frame itself rather than a single statement inside it.
struct FrameCase {
  const char* name;
  const char* text;
  int line;  // refused line; 0: accepted
};

TEST(VbScriptTest, MainFrame) {
  const FrameCase cases[] = {
      {"LfOnly",
       "' c\nSub Main()\n  Set o = CreateObject(\"Sarnic.db\")\n  o.SetGroup \"a\"\nEnd Sub\n", 0},
      {"CallBeforeMain", "Set o = CreateObject(\"Sarnic.db\")\nSub Main\nEnd Sub\n", 1},
      {"NoMain", "' only a comment\r\n\r\n", 2},
      {"NotClosed", "Sub Main\r\n  Set o = Nothing\r\n", 2},
      {"SecondMain", "Sub Main\r\nEnd Sub\r\nSub Main\r\nEnd Sub\r\n", 3},
      {"CallAfterEnd", "Sub Main\r\nEnd Sub\r\nx.SetGroup \"a\"\r\n", 3},
      {"ReleasedVariable",
       "Sub Main\r\nSet o = CreateObject(\"Sarnic.db\")\r\nSet o = Nothing\r\no.SetGroup "
       "\"a\"\r\nEnd Sub",
       4},
      {"TaskTemplate",
       "Sub Main\r\n\r\n  Set objCmd = CreateObject(\"Sarnic.db\")\r\n\r\n"
       "  objCmd.SetDBConnectionString(\"DSN=a\"\"b;UID=u;\")\r\n\r\nEnd Sub",
       0},
      {"OtherSub", "Sub Other\r\nEnd Sub\r\n", 1},
  };
  // Script and refused are declared inside the loop, so one case's refusal cannot satisfy the next
  // case's check.
  for (const FrameCase& c : cases) {
    CVbScript script;
    CVbScriptStep refused;
    const bool accepted = CVbScript::Parse(AnsiToWide(c.text), script, refused);
    // Acceptance is expected exactly when the row's line is 0.
    EXPECT_EQ(accepted, c.line == 0) << c.name;
    if (c.line != 0) {
      EXPECT_EQ(refused.line, c.line) << c.name << ": " << WideToAnsi(refused.failure);
    }
  }
}

// Logs and answers show a script line with the passwords it carries masked
// by the argument the method takes them in; no other word changes.
struct MaskCase {
  // Input to MaskLine; shown is the exact expected output, compared whole, so leading blanks and
  // every untouched character must survive.
  const char* name;
  const char* line;
  // Examples: in OtherMethod, PWD=x is masked to the line's end, closing quote included, giving
  // objCmd.SetGroup "PWD=***. In ConnectionString, the braced value {s;3}};c} treats }} as a
  // literal brace and ends at the lone }, so PWD=*** keeps the following ";".
  const char* shown;
};

// Covers argument-position masking (the third argument of ConnectToDatabase, even when numeric or
// joined), the empty password that stays, the two-argument call that has nothing to mask, and a
// non-literal password that masks everything after the method name.
const MaskCase kMaskLines[] = {
    {"ConnectToDatabase", "  objCmd.ConnectToDatabase \"OWNPG\", \"owner\", \"s3cret\"",
     "  objCmd.ConnectToDatabase \"OWNPG\", \"owner\", \"***\""},
    {"ConnectToDatabaseInParentheses", "objCmd.connecttodatabase(\"d\",\"u\",\"p\"\"w\")",
     "objCmd.connecttodatabase(\"d\",\"u\",\"***\")"},
    {"PasswordAsANumber", "objCmd.ConnectToDatabase \"d\", \"u\", 1234",
     "objCmd.ConnectToDatabase \"d\", \"u\", \"***\""},
    {"PasswordJoinedOverLines", "objCmd.ConnectToDatabase \"d\", \"u\", \"a\" & vbCrLf & \"b\"",
     "objCmd.ConnectToDatabase \"d\", \"u\", \"***\""},
    {"EmptyPasswordStays", "objCmd.ConnectToDatabase \"d\", \"u\", \"\"",
     "objCmd.ConnectToDatabase \"d\", \"u\", \"\""},
    {"NoPasswordGiven", "objCmd.ConnectToDatabase \"files\", \"password\"",
     "objCmd.ConnectToDatabase \"files\", \"password\""},
    {"PasswordNotALiteral", "objCmd.ConnectToDatabase \"d\", \"u\", s3cret",
     "objCmd.ConnectToDatabase ***"},
    {"ConnectionString", "objCmd.SetDBConnectionString \"DSN=shop;UID=ann;PWD={s;3}};c};\"",
     "objCmd.SetDBConnectionString \"DSN=shop;UID=ann;PWD=***;\""},
    {"ConnectionStringAndDisplayName",
     "objCmd.SetDBConnectionString \"Driver=PG;Password=s3;Server=h\", \"Password=s4\"",
     "objCmd.SetDBConnectionString \"Driver=PG;Password=***;Server=h\", \"Password=***"},
    {"ConnectionStringWithoutPassword", "objCmd.SetDBConnectionString \"DSN=files;UID=pwd\"",
     "objCmd.SetDBConnectionString \"DSN=files;UID=pwd\""},
    {"ExecuteConnect", "objCmd.Execute \"CONNECT shop ann s3cret\"",
     "objCmd.Execute \"CONNECT shop ann ***\""},
    {"ExecuteStatementLines",
     "objCmd.Execute \"SET GROUP G\" & vbCrLf & \"SET CONNECTIONSTRING \"\"DSN=x;PWD=s3\"\"\", "
     "True",
     "objCmd.Execute \"SET GROUP G\" & vbCrLf & \"SET CONNECTIONSTRING \"\"DSN=x;PWD=***"},
    {"ExecuteOtherStatement", "objCmd.Execute \"CREATE FINDEX files ON t (password) KEY k\"",
     "objCmd.Execute \"CREATE FINDEX files ON t (password) KEY k\""},
    {"OtherMethod", "objCmd.SetGroup \"PWD=x\"", "objCmd.SetGroup \"PWD=***"},
    // Statements and calls that no reader reads still show no password.
    {"ExecuteConnectionStringNotQuoted",
     "objCmd.Execute \"SET CONNECTIONSTRING DSN=x;UID=u;PWD=s3cret\"",
     "objCmd.Execute \"SET CONNECTIONSTRING DSN=x;UID=u;PWD=***"},
    {"ExecuteConnectWithTabs", "objCmd.Execute \"CONNECT\tshop\tann\ts3cret\"",
     "objCmd.Execute \"CONNECT\tshop\tann\t***\""},
    {"ExecuteUnclosedQuote", "objCmd.Execute \"CONNECT shop ann \"\"s3cret\"",
     "objCmd.Execute \"CONNECT shop ann ***\""},
    {"UnknownMethod", "objCmd.Frobnicate \"DSN=x;PWD=s3cret\", 1", "objCmd.Frobnicate \"DSN=x;PWD=***"},
    // A password runs to the next ";" or the line's end, whatever blanks,
    // tabs and quotes it holds; a braced one to its closing brace.
    {"UnknownMethodBlanksInThePassword", "x.Frobnicate \"DSN=x;UID=u;PWD=my secret pass\"",
     "x.Frobnicate \"DSN=x;UID=u;PWD=***"},
    {"UnknownMethodTabAndQuoteInThePassword", "x.Frobnicate \"PWD=ab\"\"c\td;UID=u\"",
     "x.Frobnicate \"PWD=***;UID=u\""},
    {"UnknownMethodSingleQuotes", "x.Frobnicate \"PWD='my secret'\"", "x.Frobnicate \"PWD=***"},
    {"UnknownMethodBraced", "x.Frobnicate \"DSN=x;PWD={my;s}}3};UID=u\", 1",
     "x.Frobnicate \"DSN=x;PWD=***;UID=u\", 1"},
    {"Comment", "' objCmd.ConnectToDatabase \"d\", \"u\", \"p\"",
     "' objCmd.ConnectToDatabase \"d\", \"u\", \"p\""},
};

class VbScriptMaskTest : public testing::TestWithParam<MaskCase> {};

// MaskLine is called without an object; the line goes through AnsiToWide and back through
// WideToAnsi so it can be compared with the narrow literal.
TEST_P(VbScriptMaskTest, PasswordArgumentsAreMasked) {
  EXPECT_EQ(WideToAnsi(CVbScript::MaskLine(AnsiToWide(GetParam().line))), GetParam().shown);
}

// Shares the Lines prefix with the line table, but the fixture class differs, so full test names
// do not collide.
INSTANTIATE_TEST_SUITE_P(Lines, VbScriptMaskTest, testing::ValuesIn(kMaskLines),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal message must name the argument that failed without quoting its value.
TEST(VbScriptMaskTest, RefusalRepeatsNoPassword) {
  CVbScript script;
  CVbScriptStep refused;
  // The script is a char16_t literal passed straight to Parse; the third line passes the password
  // as a bare word, which Parse refuses.
  ASSERT_FALSE(CVbScript::Parse(u"Sub Main\r\n  Set o = CreateObject(\"Sarnic.db\")\r\n"
                                u"  o.ConnectToDatabase \"d\", \"u\", s3cret\r\nEnd Sub\r\n",
                                script, refused));
  EXPECT_EQ(refused.line, 3);
  // Checks the raw failure text, before any conversion, for the password value.
  EXPECT_EQ(refused.failure.find(u"s3cret"), std::u16string::npos) << WideToAnsi(refused.failure);
  // Shows the refusal still says which argument failed and why, so only the value is left out.
  EXPECT_NE(refused.failure.find(u"argument 3 is not a literal"), std::u16string::npos);
}

// A text of the data folder: script lines (their comments too),
// statements and the script runner's log lines by their readers; any other
// text as it is. A statement may begin after every ";" of a line: what the
// last word of a CONNECT there would take (a quote left open and the rest
// of the line) is masked.
TEST(VbScriptMaskTest, TextFilesByTheReaderOfEachLine) {
  // Mixes a script, a quote comment, a Rem comment holding a quoted Execute, a live Execute with
  // two CONNECT statements split by ";", a bare statement line ending in LF alone, numbered log
  // lines, and prose that contains the words connect, password and PWD.
  const std::u16string text =
      u"Sub Main\r\n  objCmd.ConnectToDatabase \"d\", \"u\", \"s1\"\r\nEnd Sub\r\n"
      u"' objCmd.ConnectToDatabase \"SHOP\", \"sa\", \"CommentPW11\"\r\n"
      u"  Rem ' o.Execute \"CONNECT SHOP sa \"\"PWD=abc\"\";CONNECT SHOP sa \"\"Sesame1X\"\"\"\r\n"
      u"  objCmd.Execute \"CONNECT SHOP sa \"\"PWD=abc\"\";CONNECT SHOP sa \"\"open "
      u"Sesame1X\"\"\", True\r\n"
      u"CONNECT shop ann s2; SET GROUP G\n"
      u"3: objCmd.ConnectToDatabase \"d\", \"u\", \"s3\"\r\n"
      u"4: CONNECT shop ann s4\r\n"
      u"The change made here stands, but the replica lags for G/F: cannot connect socket). "
      u"Its files are sent again\r\n"
      u"the password is wrong; PWD files are kept";
  // In the Execute line, the second CONNECT's last word starts an open quote, so everything from
  // it to the line's end, including ", True", becomes ***. In the bare statement line, masking
  // stops at ";" and SET GROUP G stays. The prose lines come back unchanged, because no CONNECT
  // statement or PWD= pair appears in them.
  EXPECT_EQ(MaskScriptText(text),
            u"Sub Main\r\n  objCmd.ConnectToDatabase \"d\", \"u\", \"***\"\r\nEnd Sub\r\n"
            u"' objCmd.ConnectToDatabase \"SHOP\", \"sa\", \"***\"\r\n"
            u"  Rem ' o.Execute \"CONNECT SHOP sa ***;CONNECT SHOP sa ***\r\n"
            u"  objCmd.Execute \"CONNECT SHOP sa ***;CONNECT SHOP sa ***\r\n"
            u"CONNECT shop ann ***; SET GROUP G\n"
            u"3: objCmd.ConnectToDatabase \"d\", \"u\", \"***\"\r\n"
            u"4: CONNECT shop ann ***\r\n"
            u"The change made here stands, but the replica lags for G/F: cannot connect socket). "
            u"Its files are sent again\r\n"
            u"the password is wrong; PWD files are kept");
}

// Lines that no reader can read (a statement typed with tabs, a
// connection string cut at its ";", the log lines of their failures) keep
// no password of a pair either (a braced one masked on to the next ";");
// every other word stays.
TEST(VbScriptMaskTest, LinesNoReaderReadsKeepNoPassword) {
  // Lines that Parse would refuse: tab-separated CONNECT, an unquoted connection string, log lines
  // echoing PWD=, and a braced Password whose closing brace and quote are missing.
  const std::u16string text =
      u"CONNECT\tshop\tann\ts1\r\n"
      u"SET CONNECTIONSTRING DSN=x;UID=u;PWD=s2\r\n"
      u"3: PWD=s3\r\n"
      u"3: ERROR Unknown command PWD=s3 (Module:SaCmd,Method:TranslateW)\r\n"
      u"4: CONNECT\tshop\tann\ts4\r\n"
      u"5: o.Frobnicate \"UID=u;Password={s 5}\"";
  // The error line loses its trailing "(Module:SaCmd,Method:TranslateW)", because a password with
  // no ";" after it runs to the line's end. For the same reason, the unterminated braced value {s
  // 5} masks the closing quote too.
  EXPECT_EQ(MaskScriptText(text),
            u"CONNECT\tshop\tann\t***\r\n"
            u"SET CONNECTIONSTRING DSN=x;UID=u;PWD=***\r\n"
            u"3: PWD=***\r\n"
            u"3: ERROR Unknown command PWD=***\r\n"
            u"4: CONNECT\tshop\tann\t***\r\n"
            u"5: o.Frobnicate \"UID=u;Password=***");
}

}  // namespace
