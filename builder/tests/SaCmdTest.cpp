/*
 * Tests CSaCmd's statement reader and list runner with GoogleTest. TranslateW parses one statement
 * into a command type and fills the findex or order header. Execute splits a list into statements
 * and runs each one against the shared CGlobalDefs settings. Every fixture builds an install
 * folder with groups G1 and G2, a fresh settings object and a CSaCmd made from it. Capture turns a
 * raised CException into an Outcome, so table-driven cases compare catalogue numbers and message
 * fragments the same way. Several tests switch both trace flags on and then read the SALIB trace
 * file to check that no password text reaches a trace or a message.
 */
#include "builder/SaCmd.h"

#include <climits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/GlobalDefs.h"
#include "core/StringFuncU.h"
#include "core/tests/support/InstallFolder.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

// Column records print whole in failure messages.
void PrintTo(const CNameEntry& entry, std::ostream* out) {
  *out << "{" << entry.text << ", " << entry.value1 << ", " << entry.value2 << ", " << entry.value3
       << "}";
}

namespace {

using testing::HasSubstr;
using testing::Not;

// What a call raised: the catalogue number (0 when nothing) and the text.
struct Outcome {
  // Stays 0 when the call returned normally, so a case expecting success compares against 0.
  int number = 0;
  std::string text;
};

// Accepts any callable. Only CException is caught, so any other exception escapes and fails the
// test as an error rather than as a mismatch.
template <class Call>
Outcome Capture(Call&& call) {
  try {
    call();
  } catch (CException& caught) {
    // The message text is narrowed with WideToAnsi, so HasSubstr checks in the tests work on
    // std::string.
    return {caught.GetNumber(), WideToAnsi(caught.GetErrorString(100))};
  }
  // Reached only when the call did not raise: the default Outcome is {0, empty text}.
  return {};
}

class SaCmdTest : public testing::Test {
 protected:
  // Statement lists run for real: the groups they set exist.
  SaCmdTest() {
    // The groups must exist, because statement lists such as "SET GROUP g1" really run. The
    // lower-case name in a statement is matched against these after upper-casing, as the later
    // checks for "G1" and "G2" show.
    install_.MakeGroup("G1");
    install_.MakeGroup("G2");
  }
  // Parses a single statement without running it. The header fields and CommandType it sets stay
  // on command_ for inspection.
  Outcome Translate(const std::u16string& statement) {
    return Capture([&] { command_.TranslateW(statement.c_str()); });
  }
  // Runs a whole list, so settings, traces and connection attempts really happen.
  Outcome Execute(const std::u16string& statements) {
    return Capture([&] { command_.Execute(statements.c_str()); });
  }
  // Copies the header's column list into a vector so EXPECT_EQ can compare it and PrintTo can
  // print each entry on failure.
  std::vector<CNameEntry> FindexColumns() const { return Columns(command_.FindexHeader->Columns); }
  std::vector<CNameEntry> OrderColumns() const { return Columns(command_.OrderHeader->Columns); }
  std::string TraceText() const {
    return nvx_test::InstallFolder::ReadFile(install_.TraceFile("SALIB"));
  }

  // The vector is sized from GetCount first, then each slot is filled in place by GetAt at the
  // same index.
  static std::vector<CNameEntry> Columns(const CSafeArray& list) {
    std::vector<CNameEntry> columns(list.GetCount());
    for (int index = 0; index < list.GetCount(); ++index) list.GetAt(index, columns[index]);
    return columns;
  }

  // Members are built in declaration order. install_ comes first, then settings_, and command_
  // last, so settings_ already exists when command_ is initialised from it.
  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
  CSaCmd command_{settings_};
};

// One statement: the command type it is parsed into, or what it raises.
struct StatementCase {
  // Becomes the test-name suffix through the lambda in INSTANTIATE_TEST_SUITE_P. GoogleTest needs
  // it to be unique and made of letters, digits or underscores.
  const char* name;
  const char16_t* statement;
  int command_type;     // expected when error == 0
  int error;            // expected catalogue number; 0 = none
  const char* message;  // part of the expected text, checked once per text
};

// Keywords match in any case ("update findex news" passes), while names are upper-cased. "CREATE
// TABLE x" and "DROP INDEX x" parse with error 0 and type 0 and are refused only when executed.
// "DROP FINDEX order" shows that a keyword in the name position is taken as a name.
const StatementCase kStatementCases[] = {
    {"FullFindex", u"CREATE FINDEX news ON articles title#3 body KEY id SCORE PHRASES", 24, 0,
     nullptr},
    {"WeightWithoutScore", u"CREATE FINDEX news ON articles title#3 body KEY id PHRASES", 0,
     kErrNoWeight,
     "Cannot assign weight to columns, because the index does not support weight (Module:SaCmd, "
     "Method:TranslateW)\r\nColumn weights (a column followed by #n) need a findex with SCORE: "
     "give the findex SCORE, or leave the weights out"},
    {"OptionsOutOfOrder", u"CREATE FINDEX news ON articles title#3 body KEY id PHRASES SCORE", 0,
     kErrExpectedEnd, "Expected end of command (Module:SaCmd, Method:TranslateW)"},
    {"ShortUpdate", u"update findex news", 23, 0, nullptr},
    {"ShortRebuild", u"UPDATE FINDEX news REBUILD", 23, 0, nullptr},
    {"RebuildFollowed", u"UPDATE FINDEX news REBUILD now", 0, kErrUnexpectedEnd,
     "Unexpected end of command or missing keyword"},
    {"FindexWithoutOn", u"CREATE FINDEX news articles", 0, kErrExpectedOn, "Expected keyword <ON>"},
    {"FindexOnAtEnd", u"CREATE FINDEX news ON", 0, kErrUnexpectedEnd, nullptr},
    {"FindexWithoutKey", u"CREATE FINDEX news ON articles title", 0, kErrUnexpectedEnd, nullptr},
    {"FindexKeyWithoutColumn", u"CREATE FINDEX news ON articles KEY", 0, kErrUnexpectedEnd,
     nullptr},
    {"FindexWithoutColumns", u"CREATE FINDEX news ON articles KEY id", 24, 0, nullptr},
    {"AllFindexOptions",
     u"CREATE FINDEX n ON t a KEY id UPDATE KEY u CREATE KEY c SCORE PHRASES STEMMING "
     u"SEPARATORS %044 NO DEFAULTS REBUILD SAVE CONNECTION",
     24, 0, nullptr},
    {"ConnectionWithoutSave", u"UPDATE FINDEX n ON t a KEY id CONNECTION", 24, 0, nullptr},
    {"SeparatorsAtEnd", u"CREATE FINDEX n ON t a KEY id SEPARATORS", 0, kErrUnexpectedEnd, nullptr},
    {"SeparatorsEndAfterNo", u"CREATE FINDEX n ON t a KEY id SEPARATORS ; NO", 0, kErrUnexpectedEnd,
     nullptr},
    {"SeparatorsNoMore", u"CREATE FINDEX n ON t a KEY id SEPARATORS ; NO MORE", 0, kErrGeneral,
     "Missing keyword: <DEFAULTS>"},
    {"UpdateWithoutKey", u"CREATE FINDEX n ON t a KEY id UPDATE stamp", 0, kErrGeneral,
     "Expected keyword <KEY>"},
    {"UpdateAtEnd", u"CREATE FINDEX n ON t a KEY id UPDATE", 0, kErrGeneral, nullptr},
    {"UpdateKeyWithoutColumn", u"CREATE FINDEX n ON t a KEY id UPDATE KEY", 0, kErrUnexpectedEnd,
     nullptr},
    {"CreateKeyTwice", u"CREATE FINDEX n ON t a KEY id CREATE KEY c CREATE KEY d", 0,
     kErrExpectedEnd, nullptr},
    {"SaveAtEnd", u"CREATE FINDEX n ON t a KEY id SAVE", 0, kErrUnexpectedEnd, nullptr},
    {"SaveWithOtherWord", u"CREATE FINDEX n ON t a KEY id SAVE TIME", 0, kErrExpectedEnd, nullptr},
    {"OrderOnSource", u"CREATE ORDER ON customers name KEY id", 27, 0, nullptr},
    {"OrderShort", u"UPDATE ORDER o", 26, 0, nullptr},
    {"OrderShortRebuild", u"UPDATE ORDER o REBUILD", 26, 0, nullptr},
    {"OrderRebuildFollowed", u"UPDATE ORDER o REBUILD x", 0, kErrUnexpectedEnd, nullptr},
    {"OrderWithoutOn", u"CREATE ORDER o t", 0, kErrExpectedOn, nullptr},
    {"OrderWithoutColumns", u"CREATE ORDER o ON t", 0, kErrUnexpectedEnd, nullptr},
    {"OrderWithoutKey", u"CREATE ORDER o ON t a b", 0, kErrUnexpectedEnd, nullptr},
    {"OrderOnAtEnd", u"CREATE ORDER ON", 0, kErrUnexpectedEnd, nullptr},
    {"OrderIgnoreAtEnd", u"CREATE ORDER o ON t a KEY id IGNORE", 0, kErrUnexpectedEnd, nullptr},
    {"OrderAllOptions",
     u"CREATE ORDER o ON t a KEY id UPDATE KEY u CREATE KEY c IGNORE CASE IGNORE - REBUILD "
     u"SAVE CONNECTION",
     27, 0, nullptr},
    {"OrderWordsLeft", u"CREATE ORDER o ON t a KEY id CONNECTION x", 0, kErrExpectedEnd, nullptr},
    {"KeyComplete", u"CREATE KEY k ON t a#2 b INTO n DATABASE sql", 3, 0, nullptr},
    {"KeyWithoutInto", u"CREATE KEY k ON t a b", 0, kErrUnexpectedEnd, nullptr},
    {"KeyWithoutDatabase", u"CREATE KEY k ON t a INTO n", 0, kErrUnexpectedEnd, nullptr},
    {"KeyWrongDatabaseWord", u"CREATE KEY k ON t a INTO n DB sql", 0, kErrUnexpectedEnd, nullptr},
    {"KeyWithoutKind", u"CREATE KEY k ON t a INTO n DATABASE", 0, kErrUnexpectedEnd, nullptr},
    {"KeyWithoutOn", u"CREATE KEY k t", 0, kErrExpectedOn, nullptr},
    {"KeyWordsLeft", u"CREATE KEY k ON t a INTO n DATABASE sql x", 0, kErrExpectedEnd, nullptr},
    {"Index", u"create index ix on t(a)", 6, 0, nullptr},
    {"CreateOtherKind", u"CREATE TABLE x", 0, 0, nullptr},
    {"CreateAlone", u"CREATE", 0, kErrUnexpectedEnd, nullptr},
    {"DropFindexNamedOrder", u"DROP FINDEX order", 8, 0, nullptr},
    {"DropOrderIgnoresRest", u"DROP ORDER b extra words", 28, 0, nullptr},
    {"DropIndex", u"DROP INDEX x", 0, 0, nullptr},
    {"DropWithoutName", u"DROP FINDEX", 0, kErrUnexpectedEnd, nullptr},
    {"DropAlone", u"DROP", 0, kErrUnexpectedEnd, nullptr},
    {"DeleteKey", u"DELETE FROM FINDEX news 12", 25, 0, nullptr},
    {"DeleteZero", u"DELETE FROM FINDEX news 0", 25, 0, nullptr},
    {"DeleteNotNumber", u"DELETE FROM FINDEX news abc", 0, kErrIdNotNumber, nullptr},
    {"DeleteTooLarge", u"DELETE FROM FINDEX news 99999999999", 0, kErrIdNotNumber, nullptr},
    {"DeleteTwoIds", u"DELETE FROM FINDEX news 12 13", 0, kErrExpectedEnd, nullptr},
    {"DeleteWithoutId", u"DELETE FROM FINDEX news", 0, kErrUnexpectedEnd, nullptr},
    {"DeleteWrongWord", u"DELETE INTO FINDEX news 12", 0, kErrUnexpectedEnd, nullptr},
    {"DeleteFromOrder", u"DELETE FROM ORDER news 12", 0, kErrUnexpectedEnd, nullptr},
    {"ConnectWithoutSource", u"CONNECT", 0, kErrUnexpectedEnd, nullptr},
    {"SetGroup", u"SET GROUP sales", 17, 0, nullptr},
    {"SetOther", u"SET COLOR red", 0, kErrUnexpectedEnd, nullptr},
    {"SetGroupWithoutName", u"SET GROUP", 0, kErrUnexpectedEnd, nullptr},
    {"SetConnectionStringWithoutText", u"SET CONNECTIONSTRING", 0, kErrUnexpectedEnd, nullptr},
    {"UnknownFirstWord", u"FETCH 1", 0, kErrGeneral, "Unknown command FETCH (Module:SaCmd"},
    {"SearchStatement", u"(SELECT 1)", 0, kErrGeneral,
     "A search statement (its first word SELECT or WITH, after blanks, comments and "
     "parentheses) runs on the search server"},
    {"NoWords", u"", 0, kErrCommandNotRecognised, "Command not recognised"},
    {"OnlyBlanks", u"   ", 0, kErrCommandNotRecognised, nullptr},
    // Names become file and folder names and must stay inside their folder.
    {"FindexNameWithDots", u"CREATE FINDEX ../x ON t a KEY id", 0, kErrGeneral,
     "Findex name must not be empty or contain"},
    {"FindexNameWithBackslash", u"DROP FINDEX a\\b", 0, kErrGeneral, nullptr},
    {"OrderNameWithSlash", u"DROP ORDER a/b", 0, kErrGeneral, "Order name must not"},
    {"OrderSourceWithSlash", u"CREATE ORDER ON a/b c KEY id", 0, kErrGeneral, nullptr},
    {"DeleteFromPathName", u"DELETE FROM FINDEX .. 12", 0, kErrGeneral, nullptr},
    {"GroupNameParent", u"SET GROUP ..", 0, kErrGeneral, "Group name must not"},
    // A double quote that is never closed is an error, not a silent cut.
    {"UnclosedQuote", u"CREATE FINDEX n ON \"select a KEY id", 0, kErrUnexpectedEnd, nullptr},
};

// Combines the fixture with a parameter, so each table row gets a fresh command_ and install
// folder.
class StatementTableTest : public SaCmdTest, public testing::WithParamInterface<StatementCase> {};

// Each row is checked for the expected catalogue number. The command type is checked only on
// success, and the message only when the row gives one.
TEST_P(StatementTableTest, ParsesOrRejectsStatement) {
  const StatementCase& c = GetParam();
  const Outcome outcome = Translate(c.statement);
  // Printing the raised text makes an unexpected refusal readable in the failure log.
  EXPECT_EQ(outcome.number, c.error) << outcome.text;
  if (c.error == 0) {
    // CommandType is compared only when parsing succeeded, since a refused statement's type is not
    // part of the contract being tested.
    EXPECT_EQ(command_.CommandType, c.command_type);
  }
  // Rows sharing a message give it once and leave the rest nullptr, so nullptr means "do not check
  // the text".
  if (c.message != nullptr) {
    EXPECT_THAT(outcome.text, HasSubstr(c.message));
  }
}

// The name lambda turns each row's name field into the parameterised test name, e.g.
// Statements/StatementTableTest.ParsesOrRejectsStatement/FullFindex.
INSTANTIATE_TEST_SUITE_P(Statements, StatementTableTest, testing::ValuesIn(kStatementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A CREATE statement sets Create and Rebuild both to 1 without the REBUILD keyword. "title#3"
// becomes TITLE with weight 3, while "body" gets the default weight 1. With no SEPARATORS clause
// the header keeps kDefaultSeparators.
TEST_F(SaCmdTest, FullFindexStatementFillsTheDefinition) {
  // ASSERT stops the test here if parsing failed, because the header checks below would be
  // meaningless.
  ASSERT_EQ(Translate(u"CREATE FINDEX news ON articles title#3 body KEY id SCORE PHRASES").number,
            0);
  const CIndexHeader& header = *command_.FindexHeader;
  EXPECT_EQ(command_.Create, 1);
  EXPECT_EQ(command_.Rebuild, 1);
  EXPECT_EQ(command_.WeightsGiven, 1);
  EXPECT_EQ(header.IndexName, "NEWS");
  EXPECT_EQ(header.TableName, "ARTICLES");
  EXPECT_EQ(FindexColumns(),
            (std::vector<CNameEntry>{CNameEntry("TITLE", 0, 3, 0), CNameEntry("BODY", 0, 1, 0)}));
  EXPECT_EQ(header.KeyName, "ID");
  EXPECT_EQ(header.SupportWeight, 1);
  EXPECT_EQ(header.SupportPhrases, 1);
  EXPECT_EQ(header.SupportStemming, 0);
  EXPECT_EQ(header.Separators, kDefaultSeparators);
}

// Every option is written in lower case to show keywords match in any case. UPDATE leaves Create
// at 0, yet the REBUILD keyword still sets Rebuild to 1. With NO DEFAULTS the separators are only
// those given, which the test expects to be a single comma.
TEST_F(SaCmdTest, EveryFindexOptionIsKept) {
  ASSERT_EQ(Translate(u"update findex n on t a key id update key u create key c score phrases "
                      u"stemming separators %044 no defaults rebuild save connection")
                .number,
            0);
  const CIndexHeader& header = *command_.FindexHeader;
  EXPECT_EQ(command_.Create, 0);
  EXPECT_EQ(command_.Rebuild, 1);
  EXPECT_EQ(header.UseUpdateKey, 1);
  EXPECT_EQ(header.UpdateKeyName, "U");
  EXPECT_EQ(header.UseCreateKey, 1);
  EXPECT_EQ(header.CreateKeyName, "C");
  EXPECT_EQ(header.SupportStemming, 1);
  EXPECT_EQ(header.Separators, u",");
  EXPECT_EQ(header.HasConnectionString, 1);
}

// Two statements run on one object, which shows the flags are set per statement: the bare UPDATE
// leaves Rebuild at 0, and adding REBUILD makes it 1.
TEST_F(SaCmdTest, ShortFindexFormsSetOnlyTheirFlags) {
  ASSERT_EQ(Translate(u"update findex news").number, 0);
  EXPECT_EQ(command_.FindexHeader->IndexName, "NEWS");
  EXPECT_EQ(command_.Create, 0);
  EXPECT_EQ(command_.Rebuild, 0);
  ASSERT_EQ(Translate(u"UPDATE FINDEX news REBUILD").number, 0);
  EXPECT_EQ(command_.Create, 0);
  EXPECT_EQ(command_.Rebuild, 1);
}

// "<SPACE>" is read as a blank and ";" as itself, so the header holds exactly " ;" with nothing
// from the defaults added.
TEST_F(SaCmdTest, SeparatorsWithoutDefaultsAreExactlyThoseGiven) {
  ASSERT_EQ(Translate(u"CREATE FINDEX n ON t a KEY id SEPARATORS <SPACE>; NO DEFAULTS").number, 0);
  EXPECT_EQ(command_.FindexHeader->Separators, u" ;");
}

// A quoted source is one word, upper-cased outside its literals: a derived
// table keeps the case of the texts it compares with.
struct SourceCase {
  const char16_t* source;
  const char* table_name;
};

// The source text is upper-cased except inside single-quoted literals. A doubled apostrophe
// ('It''s') stays inside its literal, and a literal never closed keeps the rest of the text in its
// typed case.
const SourceCase kSourceCases[] = {
    {u"articles", "ARTICLES"},
    {u"\"select a, b from t where c = 'x'\"", "SELECT A, B FROM T WHERE C = 'x'"},
    {u"\"(select id, name from pkgs where section = 'editors')\"",
     "(SELECT ID, NAME FROM PKGS WHERE SECTION = 'editors')"},
    {u"\"(select a from t where b = 'It''s' or c = 'x')\"",
     "(SELECT A FROM T WHERE B = 'It''s' OR C = 'x')"},
    {u"\"(select a from t where b = 'unclosed)\"", "(SELECT A FROM T WHERE B = 'unclosed)"},
};

// Each source is tried in three statement kinds, because findex, order and key statements each
// read a quoted source.
TEST_F(SaCmdTest, QuotedSourceKeepsTheCaseOfItsLiterals) {
  for (const SourceCase& c : kSourceCases) {
    for (const std::u16string& form : {u"CREATE FINDEX n ON " + std::u16string(c.source) +
                                           u" a KEY id",
                                       u"CREATE ORDER o ON " + std::u16string(c.source) +
                                           u" a KEY id",
                                       u"CREATE KEY k ON " + std::u16string(c.source) +
                                           u" a INTO n DATABASE SQL"}) {
      // The statement is printed on failure so it is clear which form failed.
      ASSERT_EQ(Translate(form.c_str()).number, 0) << WideToAnsi(form);
      // form[7] is the eighth character, the first letter after "CREATE ": 'O' for ORDER, 'F' for
      // FINDEX, 'K' for KEY. Only orders use OrderHeader. Key statements store their table in
      // FindexHeader, as KeyStatementFillsKeyTableAndKind also expects.
      const std::string& table = form[7] == u'O' ? command_.OrderHeader->TableName
                                                 : command_.FindexHeader->TableName;
      EXPECT_EQ(table, c.table_name) << WideToAnsi(form);
    }
  }
}

// "CREATE ORDER ON customers" has no order name, so the order takes the source name. In this test
// IGNORE CASE leaves IgnoreCase at 0, while an order without it reads 1 (next test). "IGNORE -"
// stores "-" as the characters to ignore.
TEST_F(SaCmdTest, OrderOnSourceTakesItsName) {
  ASSERT_EQ(Translate(u"CREATE ORDER ON customers name KEY id IGNORE CASE IGNORE -").number, 0);
  const COrderInfo& header = *command_.OrderHeader;
  EXPECT_EQ(header.OrderName, "CUSTOMERS");
  EXPECT_EQ(header.TableName, "CUSTOMERS");
  EXPECT_EQ(OrderColumns(), std::vector<CNameEntry>{CNameEntry("NAME")});
  EXPECT_EQ(header.KeyName, "ID");
  EXPECT_EQ(header.IgnoreCase, 0);
  EXPECT_EQ(header.IgnoreChars, u"-");
}

// Unlike a findex column, an order column keeps "#2" as part of its name and gets no weight.
// "IGNORE .," without CASE stores ".," and leaves IgnoreCase at 1.
TEST_F(SaCmdTest, OrderColumnKeepsItsHash) {
  ASSERT_EQ(Translate(u"CREATE ORDER o ON t price#2 KEY id IGNORE .,").number, 0);
  EXPECT_EQ(OrderColumns(), std::vector<CNameEntry>{CNameEntry("PRICE#2")});
  EXPECT_EQ(command_.OrderHeader->IgnoreCase, 1);
  EXPECT_EQ(command_.OrderHeader->IgnoreChars, u".,");
}

// The first order sets two columns, IgnoreCase 0 and "-". The second statement on the same object
// must show only its own column C, IgnoreCase back at 1, and empty ignore characters, so nothing
// carries over.
TEST_F(SaCmdTest, SecondOrderOfAListHasOnlyItsOwnDefinition) {
  ASSERT_EQ(Translate(u"CREATE ORDER o ON t a b KEY id IGNORE CASE IGNORE -").number, 0);
  ASSERT_EQ(Translate(u"CREATE ORDER p ON t c KEY id").number, 0);
  const COrderInfo& header = *command_.OrderHeader;
  EXPECT_EQ(header.OrderName, "P");
  EXPECT_EQ(OrderColumns(), std::vector<CNameEntry>{CNameEntry("C")});
  EXPECT_EQ(header.IgnoreCase, 1);
  EXPECT_EQ(header.IgnoreChars, u"");
}

// A key statement fills FindexHeader. The key's name goes to KeyName, and "a#2 b" gives weighted
// columns as in a findex. "INTO n" sets KeyTableName, and "DATABASE sql" sets DBKind, upper-cased.
TEST_F(SaCmdTest, KeyStatementFillsKeyTableAndKind) {
  ASSERT_EQ(Translate(u"CREATE KEY k ON t a#2 b INTO n DATABASE sql").number, 0);
  EXPECT_EQ(command_.FindexHeader->KeyName, "K");
  EXPECT_EQ(command_.FindexHeader->TableName, "T");
  EXPECT_EQ(FindexColumns(),
            (std::vector<CNameEntry>{CNameEntry("A", 0, 2, 0), CNameEntry("B", 0, 1, 0)}));
  EXPECT_EQ(command_.KeyTableName, "N");
  EXPECT_EQ(command_.FindexHeader->DBKind, "SQL");
}

// The index statement is stored in its typed case. As expected here, the blanks around "=" are
// dropped ("x = 1" becomes "x=1"), while the blank before "(Col)" stays.
TEST_F(SaCmdTest, IndexStatementKeepsItsCase) {
  ASSERT_EQ(Translate(u"create index ix on Tab (Col) with x = 1").number, 0);
  EXPECT_EQ(command_.IndexStatement, "create index ix on Tab (Col) with x=1");
}

// The name is upper-cased and a leading minus sign is accepted, so -12 is stored as the id.
TEST_F(SaCmdTest, DeleteKeepsNameAndId) {
  ASSERT_EQ(Translate(u"delete from findex news -12").number, 0);
  EXPECT_EQ(command_.FindexHeader->IndexName, "NEWS");
  EXPECT_EQ(command_.DeleteId, -12);
}

// Every key of the 32-bit range can be deleted, 0 and both ends included
// (-2147483648 and 0 were refused as no number); a number beyond the range
// is refused saying so, and a word that is not a whole number (once read
// by its leading digits: "12abc" deleted key 12) is refused.
TEST_F(SaCmdTest, DeleteTakesEveryKeyOfTheRangeAndNothingElse) {
  // error 0: the statement deletes id; beyond: the refusal says that the
  // number lies beyond the keys.
  const struct {
    // The text after "DELETE FROM FINDEX news ", in UTF-16.
    const char16_t* key;
    // The catalogue number expected; 0 means the delete parses.
    int error;
    // The id DeleteId must hold when error is 0. A padded form such as "-00002147483648" still
    // yields INT32_MIN.
    int32_t id;
    // True when the refusal must also say the number lies beyond the findex key range.
    bool beyond;
  } cases[] = {
      {u"-2147483649", kErrIdNotNumber, 0, true},
      {u"-2147483648", 0, INT32_MIN, false},
      {u"-1", 0, -1, false},
      {u"0", 0, 0, false},
      {u"2147483647", 0, INT32_MAX, false},
      {u"2147483648", kErrIdNotNumber, 0, true},
      {u"-00002147483648", 0, INT32_MIN, false},
      {u"+7", 0, 7, false},
      {u"-0", 0, 0, false},
      {u"99999999999999999999999", kErrIdNotNumber, 0, true},
      {u"12abc", kErrIdNotNumber, 0, false},
      {u"1.5", kErrIdNotNumber, 0, false},
      {u"1e3", kErrIdNotNumber, 0, false},
      {u"0x10", kErrIdNotNumber, 0, false},
      {u"1,000", kErrIdNotNumber, 0, false},
      {u"+", kErrIdNotNumber, 0, false},
      {u"-", kErrIdNotNumber, 0, false},
      {u"--1", kErrIdNotNumber, 0, false},
      {u"+-1", kErrIdNotNumber, 0, false},
      {u"\uFF11\uFF12", kErrIdNotNumber, 0, false},  // fullwidth digits
  };
  // DeleteId is reset to 12345 before each case, so a success must really write the id. For
  // example, "-0" after "+7" must give 0, not leave 7.
  for (const auto& c : cases) {
    command_.DeleteId = 12345;
    // The key is appended to a fixed prefix, so the whole statement is always a delete with
    // exactly one id word.
    const Outcome outcome = Translate(u"DELETE FROM FINDEX news " + std::u16string(c.key));
    // Converted to UTF-8 so the fullwidth digits print readably in failure messages.
    const std::string key = WideToUtf8(c.key);
    EXPECT_EQ(outcome.number, c.error) << key << ": " << outcome.text;
    if (c.error == 0) {
      EXPECT_EQ(command_.CommandType, 25) << key;
      EXPECT_EQ(command_.DeleteId, c.id) << key;
    } else {
      EXPECT_THAT(outcome.text, HasSubstr("ID must be a valid number")) << key;
    }
    // The range text must appear exactly when beyond is true. "2147483648", one past INT32_MAX,
    // must carry it. "12abc" must be refused without it, because it is not a number at all.
    EXPECT_EQ(outcome.text.find("The key " + key +
                                " lies beyond the keys of a findex, the whole numbers from "
                                "-2147483648 to 2147483647") != std::string::npos,
              c.beyond)
        << key << ": " << outcome.text;
  }
}

// CONNECT upper-cases the source ("myDsn" becomes "MYDSN"). EMPTY gives an empty user. The
// password keeps its case, and its ç is stored as the byte 0xE7. CONNECT also clears
// UseConnectionString.
TEST_F(SaCmdTest, ConnectStoresSourceUpperCasedAndPasswordAsTyped) {
  settings_.TraceFlag1 = 1;
  settings_.TraceFlag2 = 1;
  settings_.UseConnectionString = 1;
  ASSERT_EQ(Translate(u"CONNECT myDsn EMPTY Se\u00e7ret7").number, 0);
  EXPECT_EQ(command_.CommandType, 16);
  EXPECT_STREQ(settings_.DataSourceName.Text(), "MYDSN");
  EXPECT_STREQ(settings_.User.Text(), "");
  EXPECT_STREQ(settings_.Password.Text(), "Se\xe7ret7");
  EXPECT_EQ(settings_.UseConnectionString, 0);
  // The trace shows the statement only up to the user word and must never contain the password
  // tail "ret7".
  const std::string trace = TraceText();
  EXPECT_THAT(trace, HasSubstr("Translating. Statement: CONNECT myDsn EMPTY"));
  EXPECT_THAT(trace, HasSubstr("Spliting. Word: EMPTY"));
  EXPECT_THAT(trace, Not(HasSubstr("ret7")));
}

// No data source of that name exists, so Execute fails after the statement was applied. The
// settings still hold the string in its typed case, with UseConnectionString set.
TEST_F(SaCmdTest, ConnectionStringKeepsItsCaseAndTracesNoPassword) {
  settings_.TraceFlag1 = 1;
  settings_.TraceFlag2 = 1;
  // No such data source: the test fails, the settings keep the text.
  ASSERT_EQ(Execute(u"set connectionstring \"DSN=Sales;UID=Ann;PWD=Hidden9\"").number,
            kErrNotConnected);
  EXPECT_EQ(command_.CommandType, 29);
  EXPECT_STREQ(settings_.ConnectionString.Text(), "DSN=Sales;UID=Ann;PWD=Hidden9");
  EXPECT_EQ(settings_.UseConnectionString, 1);
  const std::string trace = TraceText();
  // The trace must keep the non-secret parts of the string (UID) while dropping the PWD value.
  EXPECT_THAT(trace, HasSubstr("UID=Ann"));
  EXPECT_THAT(trace, Not(HasSubstr("Hidden9")));
}

// A connection that fails says the driver's reason first, then the data
// source or the connection string, then the catalogue's text.
TEST_F(SaCmdTest, FailedConnectionGivesTheReasonFirst) {
  // MatchesRegex must match the whole text. ".*" absorbs the rest of the driver's line, and the
  // text must end with the catalogue line and its "\r\n".
  const Outcome named = Execute(u"CONNECT nvx_no_such_source");
  EXPECT_EQ(named.number, kErrNotConnected);
  EXPECT_THAT(named.text,
              testing::MatchesRegex("\\[unixODBC\\]\\[Driver Manager\\]Data source name not "
                                    "found.*\r\nConnecting to the data source "
                                    "NVX_NO_SUCH_SOURCE failed \\(Module:SaCmd,"
                                    "Method:TestConnection\\)\r\nYou are not connected to a "
                                    "data source \\(Module:SaCmd, Method:ExecuteW\\)\r\n"));
  // With a connection string the driver's reason also comes first, and the string is repeated with
  // its PWD value replaced by "***".
  const Outcome string = Execute(u"SET CONNECTIONSTRING \"DSN=nvx_no_such_source;PWD=x\"");
  EXPECT_EQ(string.number, kErrNotConnected);
  EXPECT_THAT(string.text, testing::StartsWith("[unixODBC][Driver Manager]Data source name not "
                                               "found"));
  EXPECT_THAT(string.text, HasSubstr("\r\nConnecting failed with the connection string "
                                     "DSN=nvx_no_such_source;PWD=***"));
}

// A doubled quote given as the user is stored as two apostrophes, while the word "empty", in any
// case, gives an empty user. Both connections fail, which does not undo the stored user.
TEST_F(SaCmdTest, DoubledQuoteUserBecomesTwoApostrophes) {
  ASSERT_EQ(Execute(u"CONNECT dsn \"\" pw").number, kErrNotConnected);
  EXPECT_STREQ(settings_.User.Text(), "''");
  ASSERT_EQ(Execute(u"CONNECT dsn empty pw").number, kErrNotConnected);
  EXPECT_STREQ(settings_.User.Text(), "");
}

// SET GROUP runs, then DROP ORDER b fails because the order does not exist. CommandType and
// OrderName show the last statement that was reached, on the same command_.
TEST_F(SaCmdTest, ListRunsEveryStatementOnOneObject) {
  ASSERT_EQ(Execute(u"SET GROUP g1; DROP ORDER b").number, kErrOrderNotExist);
  EXPECT_STREQ(settings_.Group.Text(), "G1");
  EXPECT_EQ(command_.CommandType, 28);
  EXPECT_EQ(command_.OrderHeader->OrderName, "B");
}

// A statement of blanks alone (blanks, tabs, line ends; one character or
// more) is left out, as an empty one is.
TEST_F(SaCmdTest, BlankStatementsAreLeftOut) {
  // Each list's last real statement sets G2. The trailing blank pieces (spaces, a tab, line ends)
  // must not raise or change the group or the command type.
  for (const char16_t* list : {u"SET GROUP g1; SET GROUP g2;   ", u"SET GROUP g2; ",
                               u"SET GROUP g2;\t", u"SET GROUP g2;\t \r\n \n"}) {
    // SCOPED_TRACE names the list in any failure inside this iteration.
    SCOPED_TRACE(WideToUtf8(list));
    EXPECT_EQ(Execute(list).number, 0);
    EXPECT_STREQ(settings_.Group.Text(), "G2");
    EXPECT_EQ(command_.CommandType, 17);
  }
}

// "DROP ORDER" without a name raises kErrUnexpectedEnd. The list stops, so the later SET GROUP g2
// never runs and the group stays G1.
TEST_F(SaCmdTest, FailingStatementStopsTheList) {
  EXPECT_EQ(Execute(u"SET GROUP g1; DROP ORDER; SET GROUP g2").number, kErrUnexpectedEnd);
  EXPECT_STREQ(settings_.Group.Text(), "G1");
}

// A line end splits statements just as ";" does, so SET GROUP g1 runs before DROP ORDER b fails.
TEST_F(SaCmdTest, LineEndEndsAStatement) {
  ASSERT_EQ(Execute(u"SET GROUP g1\r\nDROP ORDER b\n").number, kErrOrderNotExist);
  EXPECT_STREQ(settings_.Group.Text(), "G1");
  EXPECT_EQ(command_.CommandType, 28);
  // Also inside double quotes: the first line's quote is left open.
  EXPECT_EQ(Execute(u"SET GROUP \"g3\nx\"").number, kErrUnexpectedEnd);
  EXPECT_STREQ(settings_.Group.Text(), "G1");
}

TEST_F(SaCmdTest, SemicolonInQuotesDoesNotEndAStatement) {
  // The ";" inside double quotes belongs to the connection string, so the whole "DSN=a;UID=b" is
  // stored. The failure comes only from connecting.
  ASSERT_EQ(Execute(u"SET GROUP g1; SET CONNECTIONSTRING \"DSN=a;UID=b\"").number,
            kErrNotConnected);
  EXPECT_STREQ(settings_.ConnectionString.Text(), "DSN=a;UID=b");
  EXPECT_STREQ(settings_.Group.Text(), "G1");
}

// Regression: a quote that is never closed used to drop the rest of the
// list without a word.
TEST_F(SaCmdTest, UnclosedQuoteRaisesAfterTheStatementsBeforeIt) {
  // The first statement sets G1. The unclosed quote then raises kErrUnexpectedEnd instead of the
  // rest of the list being skipped without notice, so CommandType keeps the type of the SET GROUP
  // statements.
  EXPECT_EQ(Execute(u"SET GROUP g1; SET GROUP \"g2; DROP ORDER b").number, kErrUnexpectedEnd);
  EXPECT_STREQ(settings_.Group.Text(), "G1");
  EXPECT_EQ(command_.CommandType, 17);
}

// A piece of a password that a ";" cut off (inside a braced value, or
// inside a quoted one that a quote left open before it cut) runs as no
// statement: the list stops there with the reason, and no trace or
// message shows the piece.
TEST_F(SaCmdTest, PieceOfAPasswordIsNotRun) {
  settings_.TraceFlag1 = 1;
  settings_.TraceFlag2 = 1;
  // The first list cuts a braced value with ";". The second opens a quote that a later quoted
  // password closes. In both the piece after the cut must not run, and SET GROUP g2 on the next
  // line never runs.
  for (const char16_t* list : {u"SET GROUP g1 x PWD={ab;LeakQ20}\r\nSET GROUP g2",
                               u"SET GROUP g1 x \"; CONNECT d u \"Quo;LeakQ21\"\r\nSET GROUP g2"}) {
    const Outcome outcome = Execute(list);
    EXPECT_THAT(outcome.text, HasSubstr("Not run: this text stands inside a password of a "
                                        "statement before it on its line"))
        << WideToAnsi(list);
    // Neither the returned message nor, after the loop, the trace file may contain the marker
    // "LeakQ".
    EXPECT_THAT(outcome.text, Not(HasSubstr("LeakQ")));
    EXPECT_STREQ(settings_.Group.Text(), "G1");
  }
  EXPECT_THAT(TraceText(), Not(HasSubstr("LeakQ")));
}

// A line on which a search leaves its condition open runs none of its
// statements, not those before the search either; the line before it ran.
// A search that reaches the command server is refused whole, so no text of
// its literals runs as a statement.
TEST_F(SaCmdTest, SearchLeftOpenStopsItsWholeLine) {
  // The "[" is at column 38, counted from 1, of the second line: "SET GROUP g2; " takes columns 1
  // to 14, and "SELECT ID FROM T WHERE " takes 15 to 37. The first line ran (G1), but nothing of
  // the second did, not even SET GROUP g2 before the search.
  const Outcome open =
      Execute(u"SET GROUP g1\nSET GROUP g2; SELECT ID FROM T WHERE [A = c# ORDER BY ID; SET GROUP g3");
  EXPECT_THAT(open.text, HasSubstr("The search's condition opened by \"[\" at column 38 is not "
                                   "closed by \"]\" on its line; nothing of this line was run"));
  EXPECT_STREQ(settings_.Group.Text(), "G1");
  // Here the search is closed and reaches the command server. SET GROUP g2 before it runs, but the
  // ";SET GROUP g3;" inside its literal must not, so the group ends at G2.
  const Outcome search =
      Execute(u"SET GROUP g2; /*x*/ SELECT ID FROM T WHERE [A = x] AND N <> ';SET GROUP g3;'");
  EXPECT_THAT(search.text, HasSubstr("runs on the search server, not on the command server"));
  EXPECT_STREQ(settings_.Group.Text(), "G2");
}

// The refusal names the word that was not recognised and the words that
// may stand there.
TEST_F(SaCmdTest, UnrecognisedFormIsRefusedOnExecutionByItsWord) {
  // Each case parses and then is refused on Execute. The message repeats the two words as typed,
  // mixed case included, and names the words that may follow.
  const struct {
    const char16_t* statement;
    const char* message;
  } cases[] = {
      {u"DROP INDEX x",
       "Command not recognised: DROP INDEX (DROP is followed by FINDEX or ORDER) "
       "(Module:SaCmd,Method:ExecuteW)"},
      {u"CREATE FINDX news ON articles title KEY id",
       "Command not recognised: CREATE FINDX (CREATE and UPDATE are followed by FINDEX, ORDER, "
       "KEY or INDEX) (Module:SaCmd,Method:ExecuteW)"},
      {u"update Findexes news",
       "Command not recognised: update Findexes (CREATE and UPDATE are followed by FINDEX, "
       "ORDER, KEY or INDEX)"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Execute(c.statement);
    EXPECT_EQ(outcome.number, kErrGeneral);
    EXPECT_THAT(outcome.text, HasSubstr(c.message));
  }
}

// A refusal that repeats a statement the reader could not read masks it as
// statements are masked, and so do the traces of its words: typed with
// tabs, a statement is one word ("Unknown command").
TEST_F(SaCmdTest, RefusalRepeatsNoPassword) {
  // With tabs as separators, the statement is one word. Each case must come back with its secret
  // replaced by "***". The blanks around "=" in "Password = s3cret" are dropped in the message.
  settings_.TraceFlag1 = 1;
  settings_.TraceFlag2 = 1;
  const struct {
    const char16_t* statement;
    const char* shown;
  } cases[] = {
      {u"CONNECT\tshop\tann\ts3cret", "Unknown command CONNECT\tshop\tann\t*** (Module:SaCmd"},
      {u"PWD=s3cret", "Unknown command PWD=*** (Module:SaCmd"},
      {u"Password = s3cret", "Unknown command Password=*** (Module:SaCmd"},
      {u"PWD=my s3cret", "Unknown command PWD=*** (Module:SaCmd"},
  };
  // Both the message and, after the loop, the trace file must lack "s3cret".
  for (const auto& c : cases) {
    const Outcome outcome = Execute(c.statement);
    EXPECT_THAT(outcome.text, HasSubstr(c.shown)) << WideToAnsi(c.statement);
    EXPECT_THAT(outcome.text, Not(HasSubstr("s3cret")));
  }
  EXPECT_THAT(TraceText(), Not(HasSubstr("s3cret")));
}

// The trace of single words shows each word as the statement reader took
// it, with what the whole statement shows masked: a word that falls inside
// a password of its statement (after a
// blank in a pair's value, a CONNECT password written as a pair) is masked;
// a list of password statements on one line shows none of them.
TEST_F(SaCmdTest, WordTraceMasksEveryWordOfAPassword) {
  settings_.TraceFlag1 = 1;
  settings_.TraceFlag2 = 1;
  const struct {
    const char16_t* statement;
    // Lines that must appear in the trace for this statement, each ending with "\r\n".
    std::vector<const char*> traced;
  } cases[] = {
      {u"FROBNICATE PWD=headN TailANZ", {"Word: FROBNICATE\r\n", "Word: PWD=***\r\n", "Word: ***\r\n"}},
      {u"CONNECT SHOP sa PWD=abcd efgh7X", {"Word: SHOP\r\n", "Word: sa\r\n", "Word: ***\r\n"}},
      {u"SET CONNECTIONSTRING \"DSN=x;PWD=open ses4me\" more",
       {"Word: CONNECTIONSTRING\r\n", "Word: DSN=x;PWD=***\r\n"}},
  };
  // Results are ignored: only the traces the statements leave matter here.
  for (const auto& c : cases) Translate(c.statement);
  // Lists of two password statements on one line, each traced whole.
  Execute(u"CONNECT SHOP sa \"PWD=abcQ7\";CONNECT SHOP sa \"open Sesame1X\"");
  Execute(u"SET CONNECTIONSTRING \"DSN=x;PWD=abcQ8\";CONNECT dsn user \"secret;pwQ9\"");
  // A quote inside a braced password opens nothing: the CONNECT after it
  // is one statement, its quoted password one word.
  Execute(u"SET CONNECTIONSTRING DSN=x;PWD={ab\"cdQ10};CONNECT dsn user \"QuoQ11;LeakQ12\"");
  // The trace is read once, after all statements, so every traced line from both loops and the
  // three lists is in it.
  const std::string trace = TraceText();
  for (const auto& c : cases) {
    for (const char* traced : c.traced) EXPECT_THAT(trace, HasSubstr(traced));
  }
  // A value not braced runs to the line's end: "more" is the password's.
  for (const char* hidden : {"headN", "TailANZ", "abcd", "efgh7X", "ses4me", "more", "abcQ7",
                             "Sesame1X", "abcQ8", "pwQ9", "cdQ10", "QuoQ11", "LeakQ12"}) {
    EXPECT_THAT(trace, Not(HasSubstr(hidden)));
  }
}

// "DROP FINDEX a" is 3 words, and the loop adds kMaxWords - 3 more, giving exactly kMaxWords (200
// by the message below). That passes, since DROP accepts trailing words, while one more word is
// refused.
TEST_F(SaCmdTest, StatementOfMoreThanTwoHundredWordsIsRefused) {
  std::u16string statement = u"DROP FINDEX a";
  for (int word = 3; word < CSaCmd::kMaxWords; ++word) statement += u" x";
  ASSERT_EQ(Translate(statement).number, 0);
  EXPECT_EQ(command_.WordCount, CSaCmd::kMaxWords);
  const Outcome outcome = Translate(statement + u" x");
  EXPECT_EQ(outcome.number, kErrGeneral);
  EXPECT_THAT(outcome.text, HasSubstr("more than 200 words"));
}

// Column word -> the columns it adds and whether a weight was given.
struct ColumnCase {
  const char* name;
  const char* word;
  // The columns the findex header must hold afterwards: name, then the three values PrintTo shows,
  // the weight being the third.
  std::vector<CNameEntry> columns;
  // 1 when the word carried a "#", even when no weight could be read from it.
  int32_t weights_given;
};

// "#X" yields weight 0 but still counts as given, and "#7X" reads only the leading 7. "TITLE#"
// adds no column at all, and a "#" inside double quotes is part of the name.
const ColumnCase kColumnCases[] = {
    {"Plain", "TITLE", {CNameEntry("TITLE", 0, 1, 0)}, 0},
    {"Weighted", "TITLE#12", {CNameEntry("TITLE", 0, 12, 0)}, 1},
    {"WeightWithoutDigits", "TITLE#X", {CNameEntry("TITLE", 0, 0, 0)}, 1},
    {"WeightLeadingDigits", "TITLE#7X", {CNameEntry("TITLE", 0, 7, 0)}, 1},
    {"NothingAfterHash", "TITLE#", {}, 1},
    {"HashInQuotes", "\"A#B\"", {CNameEntry("\"A#B\"", 0, 1, 0)}, 0},
};

class ColumnWordTest : public SaCmdTest, public testing::WithParamInterface<ColumnCase> {};

// Each parameter gets a fresh command_, so the column list starts empty before InsertCreate.
TEST_P(ColumnWordTest, AppendsColumnWithWeight) {
  const ColumnCase& c = GetParam();
  command_.InsertCreate(c.word);
  EXPECT_EQ(FindexColumns(), c.columns);
  EXPECT_EQ(command_.WeightsGiven, c.weights_given);
}

INSTANTIATE_TEST_SUITE_P(Columns, ColumnWordTest, testing::ValuesIn(kColumnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The front end fills the header before execution, and names and columns keep their case, unlike
// statements. Columns are split on commas ("title#2,body"), and "<SPACE>" becomes a single blank.
TEST_F(SaCmdTest, CreateFindexFrontEndFillsTheDefinition) {
  // The definition is filled before execution, which the cleared group
  // flag stops before anything is built.
  settings_.GroupValid = 0;
  // The expected refusal is kErrGroupNotExist, which shows the header was filled before execution
  // stopped.
  ASSERT_EQ(Capture([&] {
              command_.CreateFindex("News", "select * from t", "title#2,body", "id", 1, 0, 1,
                                    u"<SPACE>", 0, 1, "stamp", nullptr);
            }).number,
            kErrGroupNotExist);
  const CIndexHeader& header = *command_.FindexHeader;
  EXPECT_EQ(command_.CommandType, 24);
  EXPECT_EQ(command_.Create, 1);
  EXPECT_EQ(command_.Rebuild, 1);
  EXPECT_EQ(header.IndexName, "News");
  EXPECT_EQ(header.SQL, "select * from t");
  EXPECT_EQ(header.UseSQLAsTable, 1);
  EXPECT_EQ(FindexColumns(),
            (std::vector<CNameEntry>{CNameEntry("title", 0, 2, 0), CNameEntry("body", 0, 1, 0)}));
  EXPECT_EQ(header.KeyName, "id");
  EXPECT_EQ(header.SupportWeight, 1);
  EXPECT_EQ(header.SupportStemming, 1);
  EXPECT_EQ(header.Separators, u" ");
  EXPECT_EQ(header.HasConnectionString, 1);
  EXPECT_EQ(header.UseUpdateKey, 1);
  EXPECT_EQ(header.UpdateKeyName, "stamp");
  EXPECT_EQ(header.UseCreateKey, 0);
}

// A weight with SCORE off raises kErrNoWeight, reported under ExecuteW rather than TranslateW.
// With no separators passed, the header's separators read empty afterwards. A name containing
// "/.." is refused with kErrGeneral.
TEST_F(SaCmdTest, CreateFindexFrontEndChecksWeightsAndName) {
  const Outcome no_score =
      Capture([&] { command_.CreateFindex("n", "select 1", "a#2", "id", 0, 0, 0, nullptr, 1, 0); });
  EXPECT_EQ(no_score.number, kErrNoWeight);
  EXPECT_THAT(no_score.text, HasSubstr("Method:ExecuteW)\r\nColumn weights (a column followed "
                                       "by #n) need a findex with SCORE"));
  EXPECT_EQ(command_.FindexHeader->Separators, u"");
  EXPECT_EQ(Capture([&] {
              command_.CreateFindex("a/../b", "select 1", "a", "id", 0, 0, 0, nullptr, 1, 0);
            }).number,
            kErrGeneral);
}

// A findex or order name that Windows-1252 cannot hold is refused with its
// name in the message; any other text of a statement that becomes 8-bit
// text (a definition, the SQL of a key or an index, a data source name)
// with the first character that the code page lacks, never with "?" in
// its place.
TEST_F(SaCmdTest, TextOutsideTheCodePageIsNamed) {
  // Each case names the first character the code page lacks, with its code point. 𐐀, a surrogate
  // pair in UTF-16, must be reported as the single U+10400. Findex and order names are refused
  // with the whole name shown.
  const struct {
    const char16_t* statement;
    const char16_t* message;
  } cases[] = {
      {u"CREATE FINDEX N ON T ТЕКСТ KEY ID",
       u"The statement holds the character 'Т' (U+0422), which a findex's stored "
       u"definition cannot hold"},
      {u"CREATE FINDEX N ON T C KEY 𐐀",
       u"The statement holds the character '𐐀' (U+10400), which a findex's stored "
       u"definition cannot hold"},
      {u"CREATE ORDER O ON T C KEY ID UPDATE KEY Ж",
       u"The statement holds the character 'Ж' (U+0416), which an order's stored "
       u"definition cannot hold"},
      {u"CREATE KEY K ON T Ж INTO N DATABASE SQL",
       u"The statement holds the character 'Ж' (U+0416), which the SQL of a sort key "
       u"cannot hold"},
      {u"CREATE INDEX IX ON T(Ж)",
       u"The statement holds the character 'Ж' (U+0416), which the statement of a "
       u"database index cannot hold"},
      {u"CONNECT Ж",
       u"The data source name given to CONNECT holds the character 'Ж' (U+0416) at position "
       u"1, which Windows-1252 cannot hold"},
      {u"CREATE FINDEX \u0391\u0398\u0389\u039d\u0391 ON T C KEY ID",
       u"Findex name \u0391\u0398\u0389\u039d\u0391 holds characters that the Windows-1252 "
       u"code page of file names lacks"},
      {u"CREATE ORDER \u041c\u0418\u0420 ON T C KEY ID",
       u"Order name \u041c\u0418\u0420 holds characters that the Windows-1252 code page of "
       u"file names lacks"},
  };
  for (const auto& c : cases) {
    // The text stays empty if nothing was raised, so the find below then fails the case.
    std::u16string text;
    try {
      // Called directly instead of through Capture, so the message is compared as UTF-16 with the
      // Cyrillic and Greek characters as they stand.
      command_.TranslateW(c.statement);
    } catch (CException& caught) {
      text = caught.GetErrorString(100);
    }
    EXPECT_NE(text.find(c.message), std::u16string::npos) << WideToAnsi(text);
  }
}

// The cleared group flag stops execution after the header is filled. Columns are split on commas,
// but "b#1" keeps its "#1", as in order statements, and the name keeps its case.
TEST_F(SaCmdTest, CreateOrderFrontEndFillsTheDefinition) {
  settings_.GroupValid = 0;
  ASSERT_EQ(Capture([&] {
              command_.CreateOrder("Ord", "select * from t", "a,b#1", "id", 1, nullptr, "made");
            }).number,
            kErrGroupNotExist);
  const COrderInfo& header = *command_.OrderHeader;
  EXPECT_EQ(command_.CommandType, 27);
  EXPECT_EQ(header.OrderName, "Ord");
  EXPECT_EQ(header.SQL, "select * from t");
  EXPECT_EQ(header.UseSQLAsTable, 1);
  EXPECT_EQ(OrderColumns(), (std::vector<CNameEntry>{CNameEntry("a"), CNameEntry("b#1")}));
  EXPECT_EQ(header.KeyName, "id");
  EXPECT_EQ(header.HasConnectionString, 1);
  EXPECT_EQ(header.ReservedFlag1, 0);
  EXPECT_EQ(header.ReservedFlag2, 1);
  EXPECT_EQ(header.ReservedText2, "made");
}

}  // namespace
