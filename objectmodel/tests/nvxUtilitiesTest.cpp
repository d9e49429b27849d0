// The statement classifier and the reading of textual yes/no answers.
#include <gtest/gtest.h>

#include "objectmodel/nvxUtilities.h"

namespace {

// One row of the classifier table: the statement, whether it is accepted, and whether it yields
// records; name becomes the generated test's name.
struct ClassifyCase {
  const char* name;
  std::u16string statement;
  bool valid;
  bool returns_records;
};

// The cases pin the rules by example: keywords match in any case ("select", "create group"),
// nothing may come before the first word, a tab or a second blank breaks the keyword sequence,
// "SELECT " with one blank passes while bare "SELECT" fails, and the FINDEX and CONNECT forms need
// a following name.
const ClassifyCase kClassifyCases[] = {
    {"LowerCaseSearch", u"select id from docs where [docs = fox]", true, true},
    {"SelectAlone", u"SELECT", false, false},
    {"SelectAndOneBlank", u"SELECT ", true, true},
    {"LeadingBlank", u" SELECT id FROM t", false, false},
    {"ParenthesisAfterSelect", u"SELECT(a)", true, true},
    {"TabAfterSelectIsPartOfTheWord", u"SELECT\tid FROM t", false, false},
    {"UpdateFindexWithName", u"UPDATE FINDEX docs", true, false},
    {"UpdateFindexWithoutName", u"UPDATE FINDEX", false, false},
    {"TwoBlanksAfterUpdate", u"UPDATE  FINDEX docs", false, false},
    {"DeleteFromFindexWithName", u"DELETE FROM FINDEX docs WHERE id = 1", true, false},
    {"DeleteFromFindexAlone", u"DELETE FROM FINDEX", false, false},
    {"DeleteFromTable", u"DELETE FROM docs x", false, false},
    {"ConnectWithOneWord", u"CONNECT dsn", true, false},
    {"ConnectAlone", u"CONNECT", false, false},
    {"Drop", u"DROP FINDEX docs", false, false},
    {"SetOrder", u"SET ORDER x", true, false},
    {"CreateGroup", u"create group x", true, false},
    {"SetConnectionString", u"SET CONNECTIONSTRING \"DSN=x\"", true, false},
    {"CreateKey", u"CREATE KEY k ON t", true, false},
    {"SetUnknown", u"SET TRACE 1", false, false},
    {"Empty", u"", false, false},
};

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, ClassifiesByTheFirstWords) {
  const ClassifyCase& c = GetParam();
  // Starting from the opposite of the expected flag proves that ClassifyNorvexSQL writes it in
  // every case, invalid ones too: for "Drop" it starts true and must come back false.
  bool returns_records = !c.returns_records;
  EXPECT_EQ(ClassifyNorvexSQL(c.statement, returns_records), c.valid);
  EXPECT_EQ(returns_records, c.returns_records);
  const nvxUtilities utilities;
  EXPECT_EQ(utilities.ValidateNorvexSQL(c.statement), c.valid);
  // Every invalid row also expects false, so no invalid statement may report records.
  EXPECT_EQ(utilities.SQLReturnsRecords(c.statement), c.valid && c.returns_records);
}

// The generator names each instance after its case, so names must stay unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Statements, ClassifyTest, testing::ValuesIn(kClassifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only exact "1", "yes" or "true" in any case count as true: no trimming ("YES ", " 1"), no other
// numbers ("-1") and no abbreviation ("y").
TEST(TextToBooleanTest, OnlyOneYesAndTrueAreTrue) {
  const std::pair<std::u16string, bool> cases[] = {
      {u"1", true},    {u"Yes", true}, {u"yes", true},   {u"TRUE", true},
      {u"true", true}, {u"-1", false}, {u"0", false},    {u"", false},
      {u" 1", false},  {u"No", false}, {u"YES ", false}, {u"y", false},
  };
  for (const auto& [text, expected] : cases) {
    // The text is narrowed one char16_t per char for the failure message, which reads correctly
    // for these ASCII cases.
    EXPECT_EQ(TextToBoolean(text), expected) << std::string(text.begin(), text.end());
  }
}

}  // namespace
