#include "search/GiCmdTree.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "core/connection/OneStatement.h"
#include "core/connection/StatementList.h"
#include "core/connection/tests/support/PasswordLines.h"
#include "core/tests/support/BlockFiles.h"
#include "core/wire/ECComClient.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "search/tests/support/SearchFolder.h"

namespace {

using nvx_test::CatchThrown;
using nvx_test::Thrown;

std::string OpName(int32_t op) {
  switch (op) {
    case kOpAnd: return "AND";
    case kOpOr: return "OR";
    case kOpFilter: return "FILTER";
    case kOpPhraseJoint: return "##";
    case kOpAndNot: return "ANDNOT";
    case kOpFilterNot: return "FILTERNOT";
    default: return "OP" + std::to_string(op);
  }
}

// The whole tree in one line: NAME[phrase] for a term (NAME/flags/number
// when it has modifiers), (left OP right) for an operator, NOT(...) for a
// negation left over by the rewrite.
std::string Describe(const CGiCmdNode& node) {
  switch (node.kind) {
    case kNodePhraseWord:
      return WideToAnsi(node.word);
    case kNodeTerm: {
      std::string text = WideToAnsi(node.indexName);
      if (node.flags != kTermPlain || node.number != -1) {
        text += "/" + std::to_string(node.flags) + "/" + std::to_string(node.number);
      }
      return text + "[" + Describe(*node.phrase) + "]";
    }
    case kNodeNot:
      return "NOT(" + Describe(*node.operand) + ")";
    default:
      return "(" + Describe(*node.left) + " " + OpName(node.op) + " " + Describe(*node.right) +
             ")";
  }
}

class GiCmdTreeTest : public testing::Test {
 protected:
  GiCmdTreeTest() {
    for (const char* name : {"A", "B", "C", "E", "NOTE"}) folder_.MakeFindex(name, 2, u" ");
    folder_.MakeFindex("COMMA", 4, u", ");
    folder_.MakeFindex("NUM", 1, u" ");
    folder_.MakeFindex("EMPTYSEP", 2, u"");
    folder_.MakeFindex("LETTER", 2, u"Q ");
    folder_.MakeFindex("QUOTESEP", 2, u"' ");
    folder_.WriteStopWords("THE\r\n");
  }

  nvx_test::SearchFolder folder_;
};

struct TreeCase {
  const char* name;
  const char* condition;
  const char* tree;  // expected when error == 0
  int error;         // expected catalogue number; 0 = none
};

const TreeCase kTreeCases[] = {
    {"SingleTerm", "a = 'x'", "A[X]", 0},
    {"OrBindsLoosest", "A = 'X' OR B = 'Y' AND C = 'Z'", "(A[X] OR (B[Y] AND C[Z]))", 0},
    {"FilterBeforeAnd", "A = 'X' AND B = 'Y' FILTER C = 'Z'", "((A[X] AND B[Y]) FILTER C[Z])", 0},
    {"OrGroupsRight", "A = 'X' OR B = 'Y' OR C = 'Z'", "(A[X] OR (B[Y] OR C[Z]))", 0},
    {"SymbolOperators", "A = 'X' || B = 'Y' && C = 'Z'", "(A[X] OR (B[Y] AND C[Z]))", 0},
    {"AndNot", "A = 'X' AND NOT B = 'Y'", "(A[X] ANDNOT B[Y])", 0},
    {"FilterNot", "A = 'X' FILTER NOT B = 'Y'", "(A[X] FILTERNOT B[Y])", 0},
    {"OrNot", "A = 'X' OR NOT B = 'Y'", "(A[X] OR (B[*] FILTERNOT B[Y]))", 0},
    {"LeadingNotTakesAll", "NOT A = 'X' OR B = 'Y'", "(A[*] FILTERNOT (A[X] OR B[Y]))", 0},
    {"NotEquals", "A != 'X'", "(A[*] FILTERNOT A[X])", 0},
    {"EqualsNot", "A =! 'X'", "(A[*] FILTERNOT A[X])", 0},
    {"Unequal", "A <> 'X'", "(A[*] FILTERNOT A[X])", 0},
    {"NestedAndNot", "A = 'X' AND NOT (B = 'Y' AND NOT C = 'Z')",
     "(A[X] ANDNOT (B[Y] ANDNOT C[Z]))", 0},
    {"NestedOrNot", "A = 'X' AND NOT (B = 'Y' OR NOT C = 'Z')",
     "(A[X] ANDNOT (B[Y] OR (C[*] FILTERNOT C[Z])))", 0},
    {"NestedNotEquals", "A = 'X' FILTER NOT B <> 'Y'",
     "(A[X] FILTERNOT (B[*] FILTERNOT B[Y]))", 0},
    {"DoubleNot", "NOT NOT A = 'X'", "(A[*] FILTERNOT (A[*] FILTERNOT A[X]))", 0},
    {"NotParenthesised", "NOT(A = 'X')", "(A[*] FILTERNOT A[X])", 0},
    {"NoteIsAName", "NOTE = 'X'", "NOTE[X]", 0},
    {"DoubleParentheses", "((A = 'X'))", "A[X]", 0},
    {"ParenthesesPerSide", "(A = 'X') AND (B = 'Y')", "(A[X] AND B[Y])", 0},
    {"ParenthesisInPhrase", "A = 'X)'", "A[X)]", 0},
    {"OperatorInPhrase", "A = 'X OR Y'", "A[(X ## (OR ## Y))]", 0},
    {"Modifiers", "A =~30^2 'X'", "A/13/2[X]", 0},
    {"ModifierWithoutNumber", "A =~ 'X'", "A/5/-1[X]", 0},
    {"FiveDigitsAtMost", "NUM =~1234567", "NUM/5/12345[67]", 0},
    {"SoundAlikeAndProximity", "A =?|3 'X'", "A/19/3[X]", 0},
    {"PhraseOnText", "A = 'RED WINE'", "A[(RED ## WINE)]", 0},
    {"NoEmptyPhraseWords", "A = ' RED   WINE '", "A[(RED ## WINE)]", 0},
    {"PhraseOnNumbers", "NUM = '10-20 30'", "NUM[10-20 30]", 0},
    {"QuotesOptional", "COMMA = X,Y", "COMMA[(X ## Y)]", 0},
    {"WildcardStaysInWord", "COMMA = 'X?Y'", "COMMA[X?Y]", 0},
    {"EmptySeparatorsMeanBlanks", "EMPTYSEP = 'X Y'", "EMPTYSEP[(X ## Y)]", 0},
    {"DoubledQuoteInWord", "A = 'O''BRIEN'", "A[O'BRIEN]", 0},
    {"DoubledQuotesAtBothEnds", "A = '''X'''", "A['X']", 0},
    {"DoubledQuotesAroundFirstWord", "A = '''X'' Y'", "A[('X' ## Y)]", 0},
    {"DoubledQuoteEndsLastWord", "A = 'X Y''' OR B = 'Z'", "(A[(X ## Y')] OR B[Z])", 0},
    {"QuoteAloneIsAWord", "A = ''''", "A[']", 0},
    // Where the quote is a separator, a doubled quote cuts as one quote.
    {"DoubledQuoteSeparates", "QUOTESEP = 'it''s'", "QUOTESEP[(IT ## S)]", 0},
    {"QuotedStopWordKept", "A = '''the'' cat'", "A[('THE' ## CAT)]", 0},
    {"OperatorsInAnyCase", "a = 'x' or b = 'y' and not c = 'z' filter e = w",
     "(A[X] OR ((B[Y] ANDNOT C[Z]) FILTER E[W]))", 0},
    {"LeadingNotInAnyCase", "not a = 'x'", "(A[*] FILTERNOT A[X])", 0},
    // Words are cut as written, before they are upper-cased, as the
    // builder cuts stored text: only a capital Q separates here.
    {"LetterSeparatorCutsAsWritten", "LETTER = 'apqle APQLE'", "LETTER[(APQLE ## (AP ## LE))]",
     0},
    {"StopWordDropped", "A = 'THE CAT'", "A[CAT]", 0},
    {"QuoteInsideParentheses", "(A = 'X)')", nullptr, kErrSyntax},
    {"UnclosedParenthesis", "(A = 'X'", nullptr, kErrSyntax},
    {"StrayClosingParenthesis", "A = 'X') AND (B = 'Y'", nullptr, kErrSyntax},
    {"UnclosedPhrase", "A = 'X", nullptr, kErrSyntax},
    {"MissingEquals", "A 'X'", nullptr, kErrSyntax},
    {"CharacterOutsidePhrase", "A = 'X' Y", nullptr, kErrSyntax},
    // A findex that does not exist is reported as such (the repository's
    // failure passed on), not as a syntax error.
    {"UnknownFindex", "ZZZ = 'X'", nullptr, kErrGeneral},
    {"UnknownFindexBesideAnother", "A = 'X' AND ZZZ = 'X'", nullptr, kErrGeneral},
    {"NameIsAPath", "../A = 'X'", nullptr, kErrSyntax},
    {"DanglingOperator", "A = 'X' AND ", nullptr, kErrSyntax},
};

class TreeTableTest : public GiCmdTreeTest, public testing::WithParamInterface<TreeCase> {};

TEST_P(TreeTableTest, ParsesOrRefuses) {
  const TreeCase& c = GetParam();
  CGiCmdTree tree(folder_.settings);
  auto parse = [&] { tree.SplitSqlW(AnsiToWide(std::string("select * from t where [") +
                                                c.condition + "]")); };
  if (c.error == 0) {
    const Thrown thrown = CatchThrown(parse);
    ASSERT_EQ(thrown.number, -1) << thrown.text;
    ASSERT_NE(tree.Root(), nullptr);
    EXPECT_EQ(Describe(*tree.Root()), c.tree);
  } else {
    EXPECT_EQ(CatchThrown(parse).number, c.error);
    EXPECT_EQ(tree.Root(), nullptr);
    EXPECT_EQ(tree.treeBuilt, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Conditions, TreeTableTest, testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One tree parses every condition of the table in turn, keeping its former
// trees' nodes and its working room: each gives what a new tree gives.
TEST_F(GiCmdTreeTest, AKeptTreeParsesAsANewOne) {
  CGiCmdTree kept(folder_.settings);
  const auto outcome = [](CGiCmdTree& tree, const std::u16string& statement) {
    const Thrown thrown = CatchThrown([&] { tree.SplitSqlW(statement); });
    if (thrown.number != -1) return "error " + std::to_string(thrown.number);
    std::u16string text;
    tree.TreeToString(text);
    return Describe(*tree.Root()) + " | " + WideToAnsi(text) + " | " +
           WideToAnsi(tree.sqlBefore) + " | " + WideToAnsi(tree.sqlAfter) + " | " +
           std::to_string(tree.wordCount) + " " + std::to_string(tree.scored);
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const TreeCase& c : kTreeCases) {
      const std::u16string statement =
          AnsiToWide(std::string(pass == 0 ? "select * from t where [" : "select [score] from t where [") +
                     c.condition + "] order by x");
      CGiCmdTree fresh(folder_.settings);
      EXPECT_EQ(outcome(kept, statement), outcome(fresh, statement)) << c.name;
    }
  }
}

struct SplitCase {
  const char* name;
  const char* statement;
  const char* before;
  const char* condition;
  const char* after;
  int32_t scored;
};

const SplitCase kSplitCases[] = {
    {"Plain", "select * from t where [a = 'x'] order by b", "select * from t where ", "A = 'X'",
     " order by b", 0},
    {"Scored", "select [score], b from t where [a = 'x']", "select SCORE, b from t where ",
     "A = 'X'", "", 1},
    {"ConditionTrimmed", "select * from t where [ \t a = 'x'\r\n ]", "select * from t where ",
     "A = 'X'", "", 0},
    {"NoBrackets", "a = 'x'", "", "A = 'X'", "", 0},
    {"BracketInQuotes", "select '[x]' from t where [a = 'x']", "select '[x]' from t where ",
     "A = 'X'", "", 0},
    {"AccessDateAfter", "select * from t where [a = 'x'] and d > #1/1/2000# order by d",
     "select * from t where ", "A = 'X'", " and d > #1/1/2000# order by d", 0},
    {"LoneHashAfter", "select * from t where [a = 'x'] and c = 1 # comment",
     "select * from t where ", "A = 'X'", " and c = 1 # comment", 0},
    {"BracketInCondition", "select * from t where [a = 'x]'] and b = 1",
     "select * from t where ", "A = 'X]'", " and b = 1", 0},
    // Quotes and brackets inside a SQL comment open nothing.
    {"CommentsAroundTheCondition", "select * /* it's [x] */ from t where [a = 'x'] -- don't",
     "select * /* it's [x] */ from t where ", "A = 'X'", " -- don't", 0},
    {"LineCommentEndsAtItsLine", "select * -- it's [x]\nfrom t where [a = 'x']",
     "select * -- it's [x]\nfrom t where ", "A = 'X'", "", 0},
    {"ScoredAfterAComment", "select [score] /* [y] */ from t where [a = 'x']",
     "select SCORE /* [y] */ from t where ", "A = 'X'", "", 1},
    // Comment marks inside a double-quoted identifier or the condition
    // open no comment.
    {"LineCommentMarkInAnIdentifier", "select id as \"a--b\" from t where [a = 'x']",
     "select id as \"a--b\" from t where ", "A = 'X'", "", 0},
    {"BlockCommentMarkInAnIdentifier", "select id as \"a/*b\" from t where [a = 'x'] -- [y]",
     "select id as \"a/*b\" from t where ", "A = 'X'", " -- [y]", 0},
    {"BracketInAnIdentifier", "select \"[x]\" from t where [a = 'x']",
     "select \"[x]\" from t where ", "A = 'X'", "", 0},
    {"CommentMarksInTheCondition", "select * from t where [a = 2024/* or b = red--fox] and n = '*/'",
     "select * from t where ", "A = 2024/* OR B = RED--FOX", " and n = '*/'", 0},
    // "#" is a character of SQL text; only the condition has #...# spans.
    {"HashIsSqlTextBeforeTheCondition", "select * from t where (n # 1) = 0 and [a = #x;#]",
     "select * from t where (n # 1) = 0 and ", "A = #X;#", "", 0},
    // A "#" opens no span across the "]" that ends the condition.
    {"HashBeforeTheEndIsACharacter", "select * from t where [a = #x]#]",
     "select * from t where ", "A = #X", "#]", 0},
    {"ScoredInAnyCase", "select [ Score ], b from t where [a = 'x']", "select SCORE, b from t where ",
     "A = 'X'", "", 1},
    {"BracketsAfterTheConditionAreSql", "select * from t where [a = 'x'] and [b] = ']'",
     "select * from t where ", "A = 'X'", " and [b] = ']'", 0},
};

class SplitTableTest : public GiCmdTreeTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTableTest, CutsStatement) {
  const SplitCase& c = GetParam();
  CGiCmdTree tree(folder_.settings);
  ASSERT_NO_THROW(tree.SplitSqlW(AnsiToWide(c.statement)));
  EXPECT_EQ(WideToAnsi(tree.sqlBefore), c.before);
  EXPECT_EQ(WideToAnsi(tree.searchText), c.condition);
  EXPECT_EQ(WideToAnsi(tree.sqlAfter), c.after);
  EXPECT_EQ(tree.scored, c.scored);
}

INSTANTIATE_TEST_SUITE_P(Statements, SplitTableTest, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GiCmdTreeTest, EmptyOrBlankConditionIsSyntaxError) {
  for (const char16_t* statement : {u"select * from t where []", u"select * from t where [  ]",
                                    u"select [score] from t where []"}) {
    CGiCmdTree tree(folder_.settings);
    EXPECT_EQ(CatchThrown([&] { tree.SplitSqlW(statement); }).number, kErrSyntax);
  }
}

TEST_F(GiCmdTreeTest, ConditionLongerThan1999CharactersIsRefused) {
  CGiCmdTree tree(folder_.settings);
  const std::u16string condition = u"A = 'X'";
  const std::u16string fits(1999 - condition.size(), u' ');
  EXPECT_NO_THROW(tree.SplitSqlW(u"select * from t where [" + fits + condition + u"]"));
  const Thrown too_long =
      CatchThrown([&] { tree.SplitSqlW(u"select * from t where [" + fits + u" " + condition + u"]"); });
  EXPECT_NE(too_long.number, -1);
  EXPECT_NE(too_long.text.find("String too long"), std::string::npos) << too_long.text;
}

// Stop words change nothing but the stop words themselves: a term longer
// than a node's room is parsed whole, and a word longer than it is refused
// with the same message, with or without stops.txt.
TEST_F(GiCmdTreeTest, LongTermsParseAlikeWithAndWithoutStopWords) {
  std::u16string forty_words;
  for (int i = 0; i < 40; ++i) forty_words += u"WORDX ";
  const std::u16string long_word(250, u'Q');
  const std::u16string terms[] = {forty_words, u"'" + forty_words + u"'", long_word,
                                  u"'" + long_word + u"'"};
  const auto parse_all = [&] {
    std::vector<std::string> outcomes;
    for (const std::u16string& words : terms) {
      CGiCmdTree tree(folder_.settings);
      const Thrown thrown = CatchThrown([&] { tree.SplitSqlW(u"[A = " + words + u"]"); });
      outcomes.push_back(thrown.text + " words " + std::to_string(tree.wordCount));
    }
    return outcomes;
  };
  const std::vector<std::string> with_stops = parse_all();
  std::filesystem::remove(folder_.Group() + "Config/stops.txt");
  const std::vector<std::string> without_stops = parse_all();
  EXPECT_EQ(with_stops, without_stops);
  EXPECT_EQ(without_stops[0], " words 40");
  EXPECT_EQ(without_stops[1], " words 40");
  for (const std::string& refused : {without_stops[2], without_stops[3]}) {
    EXPECT_NE(refused.find("Search word longer than 199 characters"), std::string::npos)
        << refused;
  }
}

TEST_F(GiCmdTreeTest, CountsPhraseWords) {
  CGiCmdTree tree(folder_.settings);
  tree.SplitSqlW(u"[A = 'RED WINE' AND B = 'X']");
  EXPECT_EQ(tree.wordCount, 3);
}

TEST_F(GiCmdTreeTest, PrintsConditionForValidation) {
  CGiCmdTree tree(folder_.settings);
  std::u16string text;
  const Thrown unparsed = CatchThrown([&] { tree.TreeToString(text); });
  EXPECT_NE(unparsed.text.find("Could not print statement. Statement has not been parsed"),
            std::string::npos);
  tree.SplitSqlW(u"[A = 'RED WINE' AND B = 'X']");
  tree.TreeToString(text);
  EXPECT_EQ(WideToAnsi(text), "'RED WINE' AND 'X'");
  tree.SplitSqlW(u"[(A = 'X' OR B = 'Y') FILTER C = 'Z']");
  tree.TreeToString(text);
  EXPECT_EQ(WideToAnsi(text), "('X' OR 'Y') FILTER 'Z'");
}

TEST_F(GiCmdTreeTest, SyntaxErrorCarriesItsCause) {
  CGiCmdTree tree(folder_.settings);
  const Thrown thrown = CatchThrown([&] { tree.SplitSqlW(u"[ZZZ = 'X']"); });
  EXPECT_EQ(thrown.text.rfind("Findex ZZZ does not exist", 0), 0u) << thrown.text;
  EXPECT_EQ(thrown.text.find("Syntax error"), std::string::npos) << thrown.text;
  const Thrown phrase = CatchThrown([&] { tree.SplitSqlW(u"A = 'X"); });
  EXPECT_NE(phrase.text.find("Illegal or missing end of phrase character \"'\""),
            std::string::npos)
      << phrase.text;
  // In brackets the quote takes the "]": the condition is not closed.
  const Thrown open = CatchThrown([&] { tree.SplitSqlW(u"SELECT 1 WHERE [A = 'X]"); });
  EXPECT_EQ(open.number, kErrSyntax);
  EXPECT_NE(open.text.find("The search's quoted text of the condition opened by \"'\" at column "
                            "21 is not closed by \"'\" on its line"),
            std::string::npos)
      << open.text;
}

// A "#" that no "#" closes before the condition's "]" is a character of its
// word: the condition ends at its "]", and the SQL after it stays SQL. A
// search that names no condition says so, not that its text is no findex.
TEST_F(GiCmdTreeTest, LoneHashIsACharacterOfItsWord) {
  CGiCmdTree tree(folder_.settings);
  tree.SplitSqlW(u"SELECT ID FROM T WHERE [A = fox OR A = c#] ORDER BY ID DESC");
  EXPECT_EQ(WideToAnsi(tree.searchText), "A = FOX OR A = C#");
  EXPECT_EQ(WideToAnsi(tree.sqlAfter), " ORDER BY ID DESC");
  std::u16string lone;
  tree.TreeToString(lone);
  tree.SplitSqlW(u"SELECT ID FROM T WHERE [A = fox OR A = 'c#'] ORDER BY ID DESC");
  std::u16string quoted;
  tree.TreeToString(quoted);
  EXPECT_EQ(lone, quoted);
  const Thrown none = CatchThrown([&] { tree.SplitSqlW(u"SELECT ID AS \"[a\" FROM T"); });
  EXPECT_EQ(none.text.rfind("The search has no condition", 0), 0u) << none.text;
}

// A term's findex behind a lock server that is not running fails with the
// lock server's address first, not as a syntax error.
TEST_F(GiCmdTreeTest, UnreachableLockServerIsNoSyntaxError) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(socket);  // nothing listens at the port any more
  const std::string port = std::to_string(ntohs(address.sin_port));
  RegistryWrite(kSettingLockEnabled, "1");
  RegistryWrite(kSettingLockServer, "127.0.0.1");
  RegistryWrite(kSettingLockPort, port);
  CGiCmdTree tree(folder_.settings);
  const Thrown thrown = CatchThrown([&] { tree.SplitSqlW(u"[A = 'X']"); });
  EXPECT_EQ(thrown.text.find("The lock server at 127.0.0.1:" + port + " cannot be reached"), 0u)
      << thrown.text;
  EXPECT_EQ(thrown.text.find("Syntax error"), std::string::npos) << thrown.text;
}

TEST_F(GiCmdTreeTest, FailedParseDropsOldTree) {
  CGiCmdTree tree(folder_.settings);
  tree.SplitSqlW(u"[A = 'X']");
  ASSERT_NE(tree.Root(), nullptr);
  EXPECT_EQ(CatchThrown([&] { tree.StartBuildTreeW(u"A = 'X"); }).number, kErrSyntax);
  EXPECT_EQ(tree.Root(), nullptr);
}

struct RebuildCase {
  const char* name;
  const char* statement;
  const char* keys;
  int16_t scored;
  const char* sql;
};

const RebuildCase kRebuildCases[] = {
    {"PlainWithoutMarker", "select * from t where [a = 'x'] order by name", "(5,7)", 0,
     "select * from t where ID in (5,7)  order by name"},
    {"PlainRemovesMarker", "select [score], name from t where [a = 'x'] order by name", "(5,7)", 0,
     "select  name from t where ID in (5,7)  order by name"},
    {"PlainRemovesMarkerAfterComma", "select name,[score] from t where [a = 'x']", "(5)", 0,
     "select name from t where ID in (5) "},
    {"ScoredGroups", "select [score], name from t where [a = 'x']", "200;(5,9);100;(7);", 1,
     "select 200 as score, name from t where ID in (5,9)  UNION ALL "
     "select 100 as score, name from t where ID in (7) "},
    {"ScoredWithoutMarker", "select name from t where [a = 'x']", "96;(12);", 1,
     "select name from t where ID in (12) "},
    {"OtherScoreNamesStay", "select HIGHSCORE,[score], SCORE_X from t where [a = 'x']", "(5)", 0,
     "select HIGHSCORE, SCORE_X from t where ID in (5) "},
    {"OtherScoreNamesStayScored", "select HIGHSCORE, [score] from t where [a = 'x']", "80;(5);",
     1, "select HIGHSCORE, 80 as score from t where ID in (5) "},
    {"UnmarkedScoreColumnStays", "select SCORE, x from t where [a = 'x']", "(5)", 0,
     "select SCORE, x from t where ID in (5) "},
    // A comment that the statement ends inside ends with its SQL: the next
    // group of a UNION ALL (and whatever is joined after) stands outside.
    {"LineCommentEndsWithItsGroup", "select [score], id from t where [a = 'x'] -- it's", "9;(5);8;(7);",
     1, "select 9 as score, id from t where ID in (5)  -- it's\n UNION ALL "
        "select 8 as score, id from t where ID in (7)  -- it's\n"},
    {"OpenBlockCommentEndsWithItsGroup", "select [score], id from t where [a = 'x'] /* it's",
     "9;(5);8;(7);", 1,
     "select 9 as score, id from t where ID in (5)  /* it's*/ UNION ALL "
     "select 8 as score, id from t where ID in (7)  /* it's*/"},
    {"ClosedCommentsStayAsTheyAre", "select id from t where [a = 'x'] /* a */ -- b\n and n = '--'",
     "(5)", 0, "select id from t where ID in (5)  /* a */ -- b\n and n = '--'"},
    {"CommentMarkInsideTheConditionOpensNone", "select id from t where [a = 2024/*]", "(5)", 0,
     "select id from t where ID in (5) "},
};

class RebuildTableTest : public GiCmdTreeTest, public testing::WithParamInterface<RebuildCase> {};

TEST_P(RebuildTableTest, WritesSql) {
  const RebuildCase& c = GetParam();
  CGiCmdTree tree(folder_.settings);
  tree.SplitSqlW(AnsiToWide(c.statement));
  tree.RebuildSql(c.keys, c.scored, "ID");
  EXPECT_EQ(WideToAnsi(tree.searchText), c.sql);
}

INSTANTIATE_TEST_SUITE_P(Statements, RebuildTableTest, testing::ValuesIn(kRebuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cutter and the search server read a search alike: generated lines
// of searches, from a fixed seed so that a failure repeats, whose pieces
// put the marks of every region (comment marks, "*", quotes, ";") inside
// the others. The cutter hands on exactly the statements written (no text
// of a literal, an identifier, the condition or a comment becomes a
// statement of its own), and for each search the search server, given
// the statement's text as the command server gives it, finds the
// condition written, with the SQL before and after it; and the SQL that
// it sends the database for the search, in one group and in two joined,
// is one statement to the one-statement check (core/connection/
// OneStatement.h) as each database whose quoting forms it holds reads it:
// no literal, quoted name or comment of it ends elsewhere for the check
// than for the cutter.
TEST_F(GiCmdTreeTest, TheCutterAndTheSearchServerReadASearchAlike) {
  // The text the command server gives on: a doubled double quote is two
  // apostrophes.
  const auto given = [](std::string text) {
    for (size_t at = 0; (at = text.find("\"\"", at)) != std::string::npos; at += 2) {
      text.replace(at, 2, "''");
    }
    return text;
  };
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::mt19937 random(20261217);
  std::vector<uint8_t> bytes(96);
  size_t searches = 0;
  for (int line_no = 0; line_no < 1500; ++line_no) {
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    nvx_test::CLineChoices choices(bytes);
    const nvx_test::CPasswordLine line = nvx_test::MakeSearchLine(choices);
    ASSERT_EQ(nvx_test::PasswordLineFault(line), "") << "line " << line_no;
    const std::u16string text = AnsiToWide(line.text);
    std::vector<std::u16string> statements;
    for (const CStatementPiece& piece : CutStatements(text)) {
      std::u16string statement = StatementText(text, piece);
      statement.erase(0, statement.find_first_not_of(u" \t"));
      statement.erase(statement.find_last_not_of(u" \t") + 1);
      if (!statement.empty()) statements.push_back(std::move(statement));
    }
    ASSERT_EQ(statements.size(), line.statements.size()) << line.text;
    for (const auto& [index, parts] : line.searches) {
      SCOPED_TRACE(line.text);
      CGiCmdTree tree(folder_.settings);
      const std::u16string& statement = statements[index];
      const Thrown thrown = CatchThrown([&] { tree.SplitSqlW(statement); });
      ASSERT_EQ(thrown.number, -1) << thrown.text;
      const std::string before =
          given(parts.before) + (parts.scored ? "SCORE" + given(parts.between) : "");
      EXPECT_EQ(WideToAnsi(tree.sqlBefore), before);
      EXPECT_EQ(WideToAnsi(tree.searchText), upper(given(parts.condition)));
      EXPECT_EQ(WideToAnsi(tree.sqlAfter), given(parts.after));
      EXPECT_EQ(tree.scored, parts.scored ? 1 : 0);
      ASSERT_EQ(CatchThrown([&] { tree.CheckJoinedSql(); }).text, "");
      for (const auto& [keys, scored] : {std::pair("(5,7)", 0), std::pair("9;(5);8;(7);", 1)}) {
        tree.RebuildSql(keys, static_cast<int16_t>(scored), "ID");
        // Each database is sent what it reads as one statement; one of a
        // kind not known, what both do.
        for (const auto& [dialect, foreign] :
             {std::pair(SearchDialect::kPostgres, parts.sqlite_only),
              std::pair(SearchDialect::kSqlite, parts.postgres_only),
              std::pair(SearchDialect::kEvery, parts.sqlite_only || parts.postgres_only)}) {
          if (foreign) continue;
          const std::optional<std::string> refused =
              RefusedSqlStatement(tree.searchText, dialect);
          EXPECT_FALSE(refused.has_value()) << *refused;
        }
      }
      ++searches;
    }
  }
  EXPECT_GT(searches, 2000u);
}

// A line on which a search leaves its condition, a quoted text of it, a
// literal or a quoted name open at the line's end is refused whole by the
// cutter, and the search server refuses that search read to the line's
// end (what a runner that did not cut would give it); the next line is
// cut as written. The cutter took the rest of the line into the open
// region and reported success, or dropped what followed.
TEST_F(GiCmdTreeTest, TheCutterAndTheSearchServerRefuseWhatStaysOpen) {
  std::mt19937 random(20261218);
  std::vector<uint8_t> bytes(64);
  for (int line_no = 0; line_no < 600; ++line_no) {
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    nvx_test::CLineChoices choices(bytes);
    const nvx_test::COpenSearchLine open = nvx_test::MakeOpenSearchLine(choices);
    const nvx_test::CPasswordLine next = nvx_test::MakeSearchLine(choices);
    const std::u16string text = AnsiToWide(open.text + "\n" + next.text);
    SCOPED_TRACE(open.text);
    std::vector<std::u16string> statements;
    for (const CStatementPiece& piece : CutStatements(text)) {
      const std::string refusal = WideToAnsi(piece.refusal);
      if (piece.begin <= open.text.size()) {
        EXPECT_NE(refusal.find(" is not closed by "), std::string::npos) << refusal;
        continue;
      }
      // The next line is refused only where the databases served read it
      // differently.
      EXPECT_TRUE(refusal.empty() || refusal.find("read the line differently") != std::string::npos)
          << refusal;
      std::u16string statement = StatementText(text, piece);
      statement.erase(0, statement.find_first_not_of(u" \t"));
      statement.erase(statement.find_last_not_of(u" \t") + 1);
      if (!statement.empty()) statements.push_back(std::move(statement));
    }
    EXPECT_EQ(statements.size(), next.statements.size()) << next.text;
    CGiCmdTree tree(folder_.settings);
    const Thrown thrown = CatchThrown([&] { tree.SplitSqlW(AnsiToWide(open.open_search)); });
    EXPECT_NE(thrown.text.find(" is not closed by "), std::string::npos) << thrown.text;
  }
}

TEST_F(GiCmdTreeTest, RebuildRefusesWhatIsNoPlainSql) {
  CGiCmdTree tree(folder_.settings);
  tree.SplitSqlW(u"select * from t where [a = 'x']");
  const Thrown bad_key = CatchThrown([&] { tree.RebuildSql("(5)", 0, "ID) OR (1=1"); });
  EXPECT_NE(bad_key.text.find("is not a plain SQL name"), std::string::npos) << bad_key.text;
  EXPECT_EQ(CatchThrown([&] { tree.RebuildSql("(5)", 0, "T.ID"); }).number, -1);
  EXPECT_EQ(WideToAnsi(tree.searchText), "select * from t where T.ID in (5) ");
  EXPECT_NE(CatchThrown([&] { tree.RebuildSql("(5) OR 1=1", 0, "T.ID"); }).number, -1);
}

}  // namespace
