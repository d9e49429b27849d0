// The collections of the object model: the keyed collection itself, data
// source names, script texts, conversions and item errors with fake engine
// objects; groups and the server list on the real system object in a
// throw-away installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tests/support/InstallFolder.h"
#include "objectmodel/Halmora.h"
#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxCollection.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxDataSourceNames.h"
#include "objectmodel/nvxGroups.h"
#include "objectmodel/nvxServers.h"
#include "objectmodel/nvxTables.h"
#include "objectmodel/nvxUtilities.h"
#include "objectmodel/tests/support/FakeEngines.h"
#include "objectmodel/tests/support/Thrown.h"
#include "platform/CodePage.h"
#include "platform/tests/support/DecimalCommaLocale.h"

namespace {

using nvx_test::FakeEngines;
using nvx_test::LogOf;
using nvx_test::ThrownBy;
using nvx_test::ThrownNumber;
using testing::ElementsAre;

// ---- The keyed collection -----------------------------------------------

struct Thing {
  int value = 0;
};

// Positions start at 1, so position 2 is Beta. Item and Contains find a key in any letter case,
// while Exists matches the exact case only, as the "alpha" pair shows.
TEST(KeyedCollectionTest, OrderKeysPositionsAndErrors) {
  KeyedCollection<Thing> items;
  items.Add(std::make_shared<Thing>(Thing{1}), u"Alpha");
  items.Add(std::make_shared<Thing>(Thing{2}), u"Beta");
  items.Add(std::make_shared<Thing>(Thing{3}), u"Gamma");
  EXPECT_EQ(items.Count(), 3);
  EXPECT_EQ(items.Item(2)->value, 2);
  EXPECT_EQ(items.Item(u"gAMMA")->value, 3);
  EXPECT_TRUE(items.Exists(u"Alpha"));
  EXPECT_FALSE(items.Exists(u"alpha"));  // exact
  EXPECT_TRUE(items.Contains(u"alpha"));

  // nvxIndexKey is built here from an int and from a u16string, so one loop covers both position
  // and name lookups.
  struct Case {
    const char* name;
    nvxIndexKey key;
  };
  // With three entries, position 0, position 4 (Count + 1), a negative position and an unknown
  // name all raise kErrInvalidArgument, not an out-of-range error of their own.
  for (const Case& c : {Case{"position 0", 0}, Case{"Count + 1", 4}, Case{"negative", -1},
                        Case{"missing key", std::u16string(u"Delta")}}) {
    EXPECT_EQ(ThrownNumber([&] { items.Item(c.key); }), kErrInvalidArgument) << c.name;
  }
  // "BETA" collides with the existing "Beta": Add compares keys without regard to case and refuses
  // the new entry with kErrDuplicateKey.
  EXPECT_EQ(ThrownNumber([&] { items.Add(std::make_shared<Thing>(), u"BETA"); }), kErrDuplicateKey);

  // Remove finds its key in any letter case, as Item does.
  items.Remove(u"beta");
  EXPECT_EQ(items.Count(), 2);
  // Removing position 2 moves Gamma from position 3 to position 2, while its key still finds it.
  EXPECT_EQ(items.Item(2)->value, 3);
  EXPECT_EQ(items.Item(u"Gamma")->value, 3);
  std::vector<int> order;
  // NewEnum yields the remaining entries in the order they were added.
  for (const auto& thing : items.NewEnum()) order.push_back(thing->value);
  EXPECT_THAT(order, ElementsAre(1, 3));
}

// Positions and counts go past 32767, the largest 16-bit signed value. Here there are 32770
// entries, and position 32769 still reaches its own entry.
TEST(KeyedCollectionTest, PositionsPass32767) {
  KeyedCollection<Thing> items;
  for (int i = 1; i <= 32770; ++i) {
    // Keys are "k1" to "k32770". The lookup of "K32768" at the end depends on lookups ignoring
    // case.
    items.Add(std::make_shared<Thing>(Thing{i}), AnsiToWide("k" + std::to_string(i)));
  }
  EXPECT_EQ(items.Count(), 32770);
  EXPECT_EQ(items.Item(32769)->value, 32769);
  EXPECT_EQ(items.Item(u"K32768")->value, 32768);
}

// ---- Conversions and column types -----------------------------------------

TEST(ConversionTest, NumbersAndLeadingNumbers) {
  using objectmodel_internal::LeadingNumberConversion;
  using objectmodel_internal::NumberConversion;
  // Each row says what NumberConversion must return or throw, and what LeadingNumberConversion
  // must return for the same text.
  struct Case {
    const char16_t* text;
    int32_t number;  // or the error number when error
    bool error;
    int32_t leading;
  };
  // Ties round to even: "2.5" gives 2, "3.5" gives 4 and "-1.5" gives -2. The leading conversion
  // reads digits up to the first other character, so "12abc" gives 12 and "1,5" gives 1. Inner
  // blanks are skipped, so "1 2" gives 12. The exponent is ignored, so " -2.5e1 " gives -2 there,
  // but -25 in the full conversion. "3000000000" exceeds int32 and overflows in both.
  const Case cases[] = {
      {u"42", 42, false, 42},
      {u" 7 ", 7, false, 7},
      {u"2.5", 2, false, 2},
      {u"3.5", 4, false, 4},
      {u"-1.5", -2, false, -2},
      {u"", kErrTypeMismatch, true, 0},
      {u"12abc", kErrTypeMismatch, true, 12},
      {u"abc", kErrTypeMismatch, true, 0},
      {u"1 2", kErrTypeMismatch, true, 12},
      {u"3000000000", kErrOverflow, true, 0},
      {u"0x10", kErrTypeMismatch, true, 0},
      {u"1,5", kErrTypeMismatch, true, 1},
      {u" -2.5e1 ", -25, false, -2},
  };
  // Runs every row once. The where text is added to the failure message so the two locale runs can
  // be told apart.
  const auto check = [&](const std::string& where) {
    for (const Case& c : cases) {
      const std::string name = WideToAnsi(c.text) + where;
      if (c.error) {
        EXPECT_EQ(ThrownNumber([&] { NumberConversion(c.text); }), c.number) << name;
      } else {
        EXPECT_EQ(NumberConversion(c.text), c.number) << name;
      }
      // Only the overflow row makes the leading conversion throw. Every other row returns its
      // leading value, which is 0 when no digit starts the text.
      if (c.number == kErrOverflow) {
        EXPECT_EQ(ThrownNumber([&] { LeadingNumberConversion(c.text); }), kErrOverflow) << name;
      } else {
        EXPECT_EQ(LeadingNumberConversion(c.text), c.leading) << name;
      }
    }
  };
  // First run, in the program's default number format.
  check("");
  // The same in a program with German number formats (a decimal comma).
  const DecimalCommaLocale german;
  // The switch to a decimal-comma locale must have worked. Otherwise the second run would repeat
  // the first one and prove nothing.
  ASSERT_EQ(german.Failure(), "");
  // Every result must stay the same: "1,5" is still a mismatch and "2.5" is still 2. This shows
  // that neither conversion follows the program's locale.
  check(" with a decimal comma");
}

// IsNumeric matches whole words without regard to case. "Int Identity" and "INT  X" count because
// their first word is a numeric type. "bigint", "numeric(10,2)", "double", "real", "money" and the
// empty name do not count.
TEST(ColumnTest, IsNumericTakesWholeTypeWords) {
  struct Case {
    const char16_t* type;
    bool numeric;
  };
  const Case cases[] = {
      {u"int", true},     {u"Int Identity", true}, {u"NUMBER", true},
      {u"counter", true}, {u"smallint", true},     {u"INT4", true},
      {u"int2", true},    {u"serial", true},       {u"numeric(10,2)", false},
      {u"bigint", false}, {u"double", false},      {u"varchar", false},
      {u"", false},       {u"INT  X", true},       {u"money", false},
      {u"real", false},
  };
  for (const Case& c : cases) {
    // A fresh column for each row, so no earlier type name can leak into the next check.
    nvxColumn column;
    column.SetTypeName(c.type);
    EXPECT_EQ(column.IsNumeric(), c.numeric) << WideToAnsi(c.type);
  }
}

// ---- With fake engine objects ----------------------------------------------

class FakeCollectionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fakes are registered under the engines' ProgIDs before the connection is created, so
    // every engine object the connection makes is a fake that logs its calls.
    nvx_test::RegisterFakeEngines();
    connection_ = nvxConnection::Create();
  }
  // Registers the object model classes again, so tests that run later do not keep the fake
  // registrations.
  void TearDown() override { RegisterObjectModelClasses(); }

  std::shared_ptr<nvxConnection> connection_;
};

// One data-source listing. list is the fake engine's text of alternating name;driver fields.
struct DsnCase {
  const char* name;
  const char16_t* list;
  std::vector<std::u16string> names;  // after "(None)"
  const char16_t* warning_tail;       // after "DSN list. "; null: no warning
};

class DataSourceNamesTest : public FakeCollectionsTest,
                            public testing::WithParamInterface<DsnCase> {};

// The collection always starts with "(None)". Names that repeat in any letter case, and a name
// that is itself "(none)", are left out. Each of these raises warDSN_NOT_ADDED, whose message
// lists the dropped names.
TEST_P(DataSourceNamesTest, ListTexts) {
  const DsnCase& c = GetParam();
  FakeEngines().data_sources = c.list;
  std::shared_ptr<nvxDataSourceNames> names;
  // ThrownNumber gives 0 when nothing is thrown, which the warning-free rows expect.
  const int32_t thrown = ThrownNumber([&] { names = connection_->GetDataSourceNames(); });
  if (c.warning_tail) {
    EXPECT_EQ(thrown, warDSN_NOT_ADDED);
    // The warning's text is read from the thread's error object, not from the thrown value.
    const std::u16string message = nvxError::ThreadError().LastMessage();
    const size_t tail = message.find(u"DSN list. ");
    ASSERT_NE(tail, std::u16string::npos);
    // Adding 10 skips the ten characters of "DSN list. ", leaving only the listed names.
    EXPECT_EQ(WideToAnsi(message.substr(tail + 10)), WideToAnsi(c.warning_tail));
    // Kept: the same kind again gives the collection without a refresh or a warning.
    names = connection_->GetDataSourceNames();
    EXPECT_EQ(LogOf("Kestrin1.GetAllDSNAndDrivers").size(), 1u);
  } else {
    EXPECT_EQ(thrown, 0);
  }
  ASSERT_NE(names, nullptr);
  std::vector<std::u16string> listed;
  for (const auto& entry : names->NewEnum()) listed.push_back(entry->DataSourceName());
  // The expected list is "(None)" followed by the accepted names, in the order they appear in the
  // listing.
  std::vector<std::u16string> expected{u"(None)"};
  expected.insert(expected.end(), c.names.begin(), c.names.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(names->Count(), static_cast<int32_t>(expected.size()));
}

// A name with no driver after it ("TrailingNameWithoutDriver") is dropped silently, while a
// missing final semicolon is harmless. The names of the dropped duplicates follow a blank line (CR
// LF twice) in the warning.
INSTANTIATE_TEST_SUITE_P(
    Lists, DataSourceNamesTest,
    testing::Values(DsnCase{"Empty", u"", {}, nullptr},
                    DsnCase{"Pairs", u"a;Drv A;b;Drv B;", {u"a", u"b"}, nullptr},
                    DsnCase{"NoFinalSemicolon", u"a;Drv A;b;Drv B", {u"a", u"b"}, nullptr},
                    DsnCase{"TrailingNameWithoutDriver", u"a;Drv A;b", {u"a"}, nullptr},
                    DsnCase{"Duplicate", u"a;D;b;D;a;D;", {u"a", u"b"}, u"\r\n\r\na"},
                    DsnCase{"DuplicateInOtherCase",
                            u"Sales;D;SALES;D;x;D;",
                            {u"Sales", u"x"},
                            u"\r\n\r\nSALES"},
                    DsnCase{"NamedNone", u"(none);D;", {}, u"\r\n\r\n(none)"}),
    [](const testing::TestParamInfo<DsnCase>& info) { return std::string(info.param.name); });

// The driver name alone decides both kinds. The Access and SQLite drivers share dbtMSAccess. SQL
// Server and Oracle have the default base type but a type of their own. PostgreSQL is marked not
// supported.
TEST_F(FakeCollectionsTest, DataSourceKindsFromTheDriverName) {
  struct Case {
    const char16_t* driver;
    nvxDBTypes base;
    nvxDBTypes type;
  };
  const Case cases[] = {
      {u"Microsoft Access Driver (*.mdb)", dbtMSAccess, dbtMSAccess},
      {u"SQLite3 ODBC Driver", dbtMSAccess, dbtMSAccess},
      {u"Microsoft Visual Fox Pro Driver", dbtFoxPro, dbtFoxPro},
      {u"SQL Server", dbtDefault, dbtSQLServer},
      {u"Oracle in OraClient", dbtDefault, dbtOracle},
      {u"PostgreSQL Unicode", dbtDefault, dbtNotSupported},
  };
  for (const Case& c : cases) {
    nvxDataSourceName entry;
    entry.SetDriver(c.driver);
    EXPECT_EQ(entry.DatabaseBaseType(), c.base) << WideToAnsi(c.driver);
    EXPECT_EQ(entry.DatabaseType(), c.type) << WideToAnsi(c.driver);
  }
}

// An engine failure reaches the caller unwrapped, as DISP_E_EXCEPTION with the engine's own
// description. A failed listing is not kept, so the next call asks the engine again.
TEST_F(FakeCollectionsTest, DataSourceEngineFailureReachesTheCallerAsItself) {
  FakeEngines().failing.insert("Kestrin.GetAllDSNAndDrivers");
  const nvxException failure = ThrownBy([&] { connection_->GetDataSourceNames(1); });
  EXPECT_EQ(failure.Number(), DISP_E_EXCEPTION);
  EXPECT_EQ(WideToAnsi(failure.Description()), "fake failure of Kestrin.GetAllDSNAndDrivers");
  FakeEngines().failing.clear();
  FakeEngines().data_sources = u"a;D;";
  EXPECT_EQ(connection_->GetDataSourceNames(1)->Count(), 2);  // asked again
  // Kind 1 gives a collection of DSNType dbtDSNSystem.
  EXPECT_EQ(connection_->GetDataSourceNames(1)->DSNType(), dbtDSNSystem);
  // Changing the kind from 1 to 2 asks the engine again rather than reusing the kept collection.
  connection_->GetDataSourceNames(2);
  EXPECT_EQ(LogOf("Kestrin1.GetAllDSNAndDrivers").size(), 3u);
}

// One findex F"x and one order O in group Sales, with answers by kind.
class ScriptTest : public FakeCollectionsTest {
 protected:
  // The fake answers are keyed by number. The findex name holds a double quote so that the quote
  // doubling in the scripts shows.
  void SetUp() override {
    FakeCollectionsTest::SetUp();
    FakeEngines().groups = u"Public;Sales;";
    FakeEngines().findexes = u"F\"x;";
    FakeEngines().orders = u"O;";
    FakeEngines().info = {
        {1, u"docs"}, {2, u"title"}, {3, u"id"},  {8, u"-;"},   {9, u"Yes"},
        {13, u"No"},  {50, u"no"},   {49, u"No"}, {71, u"yes"}, {35, u"DSN=q\"d;"},
    };
    // The group is looked up as "sales", which relies on lookups ignoring case.
    group_ = connection_->Groups()->Item(u"sales");
    // Creates the command object here, so it is Sarnic1 in every log of this fixture.
    connection_->APIBuilder();
  }

  // The frame line with its CR LF, as it appears above and below each script's title block.
  static std::u16string Frame() { return objectmodel_internal::FrameLine() + u"\r\n"; }
  // The opening shared by the single-item scripts: a framed title with the generation date, then
  // Sub Main, the command object and SetGroup with the group's name as stored ("Sales").
  static std::u16string Header(const std::u16string& title) {
    return Frame() + u"'# " + title + u"\r\n'#\r\n'# Generated: " +
           objectmodel_internal::ShortDateToday() + u"\r\n" + Frame() +
           u"\r\nSub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n"
           u"  objCmd.SetGroup \"Sales\"\r\n";
  }
  // The closing shared by every script: it releases the object, ends the Sub, and adds a framed
  // end marker.
  static std::u16string Trailer() {
    return u"  Set objCmd = Nothing\r\nEnd Sub\r\n\r\n" + Frame() + u"'# End of script\r\n" +
           Frame();
  }

  std::shared_ptr<nvxGroup> group_;
};

// With no findexes and no orders, only the fixed lines remain, including the empty 'Indexes and
// 'Orders sections.
TEST_F(ScriptTest, EmptyGroupGivesTheFixedLines) {
  FakeEngines().findexes = u"";
  FakeEngines().orders = u"";
  const std::u16string script = group_->ScriptItemsCreate();
  const std::u16string expected =
      Frame() + u"'# VB Script for creating all indexes and orders \r\n'# in the group Sales\r\n" +
      u"'#\r\n'# Generated: " + objectmodel_internal::ShortDateToday() + u"\r\n" + Frame() +
      u"\r\nSub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n"
      u"  objCmd.SetGroup \"Sales\"\r\n\r\n  'Indexes\r\n\r\n  'Orders\r\n\r\n" +
      Trailer();
  EXPECT_EQ(WideToAnsi(script), WideToAnsi(expected));
  size_t lines = 0;
  // Counts the CR LF pairs, which gives 21 lines for the empty group's script.
  for (size_t at = script.find(u"\r\n"); at != std::u16string::npos;
       at = script.find(u"\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 21u);
  // A group with no items counts as having all connection strings.
  EXPECT_TRUE(group_->HasAllConnectionStrings());
}

// Every quote inside a VBScript string literal is doubled. The findex "F\"x" is written as "F""x",
// and the connection "DSN=q\"d;" as "DSN=q""d;".
TEST_F(ScriptTest, FindexAndOrderLinesWithDoubledQuotes) {
  // Each item's line is preceded by its own SetDBConnectionString line, so every item is created
  // on its own connection.
  const std::u16string connection_line = u"  objCmd.SetDBConnectionString \"DSN=q\"\"d;\"\r\n";
  const std::u16string findex_lines =
      connection_line +
      u"  objCmd.CreateFindex \"F\"\"x\",\"SELECT * FROM docs\",\"title\",\"id\",True,False,"
      u"False,\"-;\",False,True,False\r\n";
  const std::u16string order_lines =
      connection_line +
      u"  objCmd.CreateOrder \"O\",\"SELECT * FROM docs\",\"title\",\"id\",True,False\r\n";
  // The findex block comes under 'Indexes and the order block under 'Orders, each followed by an
  // empty line.
  EXPECT_EQ(WideToAnsi(group_->ScriptItemsCreate(false)),
            WideToAnsi(Frame() +
                       u"'# VB Script for creating all indexes and orders \r\n"
                       u"'# in the group Sales\r\n'#\r\n'# Generated: " +
                       objectmodel_internal::ShortDateToday() + u"\r\n" + Frame() +
                       u"\r\nSub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n"
                       u"  objCmd.SetGroup \"Sales\"\r\n\r\n  'Indexes\r\n" +
                       findex_lines + u"\r\n  'Orders\r\n" + order_lines + u"\r\n" + Trailer()));

  const auto order = group_->Orders()->Item(1);
  // Passing true first adds REBUILD to the statement, and passing false second writes False as
  // Execute's second argument.
  EXPECT_EQ(WideToAnsi(order->ScriptOrderUpdate(true, false)),
            WideToAnsi(Header(u"VB Script for updating a Norvex order") + connection_line +
                       u"  objCmd.Execute \"UPDATE ORDER O REBUILD\", False\r\n" + Trailer()));
  // The single-order create script ends its CreateOrder line with True,True, while the group
  // script's line for the same order ends with True,False.
  EXPECT_EQ(WideToAnsi(order->ScriptOrderCreate()),
            WideToAnsi(Header(u"VB Script for creating a Norvex order") + connection_line +
                       u"  objCmd.CreateOrder \"O\",\"SELECT * FROM docs\",\"title\",\"id\","
                       u"True,True\r\n" +
                       Trailer()));
  // The name lookup ignores case even with the quote inside: "f\"X" finds "F\"x".
  const auto index = group_->Indexes()->Item(u"f\"X");
  EXPECT_EQ(WideToAnsi(index->ScriptIndexUpdate()),
            WideToAnsi(Header(u"VB Script for updating a text index") + connection_line +
                       u"  objCmd.Execute \"UPDATE FINDEX F\"\"x\", True\r\n" + Trailer()));
  // Without a saved connection the connection's own string is written.
  FakeEngines().info[71] = u"No";
  connection_->SetConnectionString(u"DSN=own;");
  EXPECT_NE(index->ScriptIndexCreate().find(u"SetDBConnectionString \"DSN=own;\"\r\n"),
            std::u16string::npos);
  // A single item without its own connection string is enough for HasAllConnectionStrings to turn
  // false.
  EXPECT_FALSE(group_->HasAllConnectionStrings());
}

// The engine shows a saved password masked and a SELECT lower-cased; every
// script carries the saved connection whole and the SELECT as stored, its
// line breaks joined as constants, though the connection's own database is
// another one.
TEST_F(ScriptTest, ScriptsCarryTheSavedPasswordAndSelectWhole) {
  FakeEngines().info[35] = u"DSN=pg;UID=u;PWD=***;";
  FakeEngines().info[49] = u"Yes";
  FakeEngines().info[36] = u"select *\r\nfrom docs\nwhere cat = 'books'\r";
  // saved_connection and saved_select hold the unmasked, original-case texts that the scripts must
  // carry. The numbered answers above are only what is shown.
  FakeEngines().saved_connection = u"DSN=pg;UID=u;PWD=s3\"cret;";
  FakeEngines().saved_select = u"SELECT *\r\nFROM docs\nWHERE CAT = 'Books'\r";
  // The connection's own string is different, so finding "DSN=sqlite" in a script would mean it
  // used the wrong source.
  connection_->SetConnectionString(u"DSN=sqlite;");
  const std::u16string connection_line = u"SetDBConnectionString \"DSN=pg;UID=u;PWD=s3\"\"cret;\"\r\n";
  // The SELECT's CR LF, LF and CR become "& vbCrLf &", "& vbLf &" and "& vbCr &" between quoted
  // pieces. The trailing CR leaves an empty "" piece at the end.
  const std::u16string select =
      u",\"SELECT *\" & vbCrLf & \"FROM docs\" & vbLf & \"WHERE CAT = 'Books'\" & vbCr & \"\",";
  const auto index = group_->Indexes()->Item(1);
  const auto order = group_->Orders()->Item(1);
  // has_select is true only for the create scripts. The update and rebuild scripts run a statement
  // by name and carry no SELECT.
  const struct {
    const char* name;
    std::u16string script;
    bool has_select;
  } cases[] = {
      {"Group", group_->ScriptItemsCreate(), true},
      {"FindexCreate", index->ScriptIndexCreate(), true},
      {"FindexUpdate", index->ScriptIndexUpdate(false, true), false},
      {"FindexRebuild", index->ScriptIndexUpdate(true, false), false},
      {"OrderCreate", order->ScriptOrderCreate(), true},
      {"OrderUpdate", order->ScriptOrderUpdate(false, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The saved password's quote shows doubled in the expected line, as in every string literal.
    EXPECT_NE(c.script.find(connection_line), std::u16string::npos) << WideToUtf8(c.script);
    EXPECT_EQ(c.script.find(u"***"), std::u16string::npos);
    EXPECT_EQ(c.script.find(u"DSN=sqlite"), std::u16string::npos);
    EXPECT_EQ(c.script.find(select) != std::u16string::npos, c.has_select) << WideToUtf8(c.script);
    // Every line ends in CR LF: no text spans lines.
    for (size_t at = 0; at < c.script.size(); ++at) {
      if (c.script[at] == u'\r') {
        EXPECT_EQ(c.script.substr(at, 2), u"\r\n") << at;
      } else if (c.script[at] == u'\n') {
        EXPECT_TRUE(at > 0 && c.script[at - 1] == u'\r') << at;
      }
    }
  }
  // The shown texts stay masked and lower-cased.
  EXPECT_EQ(WideToAnsi(index->ConnectionString()), "DSN=pg;UID=u;PWD=***;");
  // The shown SELECT stays lower-cased, so the capitalised "Books" must not appear in it.
  EXPECT_EQ(WideToAnsi(index->SelectSQL()).find("Books"), std::string::npos);
}

// Updating a findex or an order on its own connection: the saved string
// whole on a command object of its own; the connection's own object and
// settings are untouched. UseSavedConnection moves the connection itself.
TEST_F(ScriptTest, UpdatesRunOnTheItemsSavedConnection) {
  // This answer shows up as the display name passed with the saved string. After
  // UseSavedConnection it also shows up, masked, as the connection's display name.
  FakeEngines().info[47] = u"Items PWD=hidden";
  FakeEngines().saved_connection = u"DSN=pg;PWD=s3cret;";
  connection_->SetConnectionString(u"DSN=sqlite;");
  const auto index = group_->Indexes()->Item(1);
  const auto order = group_->Orders()->Item(1);
  // Clears the log so that only the calls made by the two updates remain.
  FakeEngines().log.clear();
  index->UpdateIndex();
  order->UpdateOrder();
  // Each update gets a new command object, Sarnic2 for the findex and Sarnic3 for the order. Each
  // one is configured with the saved string, then the item's group, then the statement.
  EXPECT_THAT(LogOf("Sarnic2."),
              ElementsAre("Sarnic2.SetDBConnectionString(DSN=pg;PWD=s3cret;,Items PWD=hidden)",
                          "Sarnic2.SetGroup(Sales)", "Sarnic2.Execute(UPDATE FINDEX F\"x,-1)"));
  EXPECT_THAT(LogOf("Sarnic3."),
              ElementsAre("Sarnic3.SetDBConnectionString(DSN=pg;PWD=s3cret;,Items PWD=hidden)",
                          "Sarnic3.SetGroup(Sales)", "Sarnic3.Execute(UPDATE ORDER O,-1)"));
  // The connection's own command object, Sarnic1, receives neither the statement nor the saved
  // string.
  EXPECT_THAT(LogOf("Sarnic1.Execute"), testing::IsEmpty());
  EXPECT_THAT(LogOf("Sarnic1.SetDBConnectionString"), testing::IsEmpty());
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()), "DSN=sqlite;");

  // Returns true and makes the saved string the connection's own. The displayed name then shows
  // its password as "***".
  EXPECT_TRUE(index->UseSavedConnection());
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()), "DSN=pg;PWD=s3cret;");
  EXPECT_EQ(WideToAnsi(connection_->ConnectionDisplayName()), "Items PWD=***");

  // Without a saved connection: nothing moves, the update runs on the
  // connection's own command object in the item's group.
  FakeEngines().saved_connection = u"";
  connection_->SetConnectionString(u"DSN=sqlite;");
  FakeEngines().log.clear();
  // With an empty saved connection, UseSavedConnection returns false and the connection string
  // stays as it was.
  EXPECT_FALSE(order->UseSavedConnection());
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()), "DSN=sqlite;");
  index->UpdateIndex();
  // Without a saved string, the update runs on Sarnic1, and no fourth command object is made.
  EXPECT_THAT(LogOf("Sarnic1.Execute"), ElementsAre("Sarnic1.Execute(UPDATE FINDEX F\"x,-1)"));
  EXPECT_THAT(LogOf("Sarnic4"), testing::IsEmpty());
}

TEST_F(ScriptTest, ConversionsOfAnswers) {
  const auto index = group_->Indexes()->Item(1);
  // An empty answer makes KeyCount throw kErrTypeMismatch, while IndexType reads it as 0. A
  // lower-case "yes" counts as true. "12.5" rounds to even, giving 12. "99999999999" exceeds int32
  // and overflows.
  FakeEngines().info = {{7, u""}, {72, u""}, {71, u"yes"}, {6, u"12.5"}, {11, u"99999999999"}};
  EXPECT_EQ(ThrownNumber([&] { index->KeyCount(); }), kErrTypeMismatch);
  EXPECT_EQ(index->IndexType(), 0);
  EXPECT_TRUE(index->HasConnectionString());
  EXPECT_EQ(index->WordCount(), 12);
  EXPECT_EQ(ThrownNumber([&] { index->DistinctWordCount(); }), kErrOverflow);
  // IndexType reads only the leading number, so "2 (text)" gives 2. SelectSQL returns its answer
  // exactly as the engine gives it.
  FakeEngines().info = {{72, u"2 (text)"}, {49, u"TRUE"}, {36, u"select 1"}};
  EXPECT_EQ(index->IndexType(), 2);
  EXPECT_EQ(WideToAnsi(index->SelectSQL()), "select 1");
}

// Reading a findex of group Sales while the connection is in Public names Sales in the call. It
// then sets the command object back to Public.
TEST_F(ScriptTest, ReadInAnotherGroupSetsTheCommandObjectBack) {
  const auto index = group_->Indexes()->Item(1);
  FakeEngines().log.clear();
  index->TableName();
  EXPECT_THAT(LogOf("Sarnic1."),
              ElementsAre("Sarnic1.GetFindexInfo(Sales,F\"x,1)", "Sarnic1.SetGroup(Public)"));
  // In the connection's own group nothing is set back.
  connection_->SetGroupName(u"SALES");
  FakeEngines().log.clear();
  index->TableName();
  EXPECT_THAT(LogOf("Sarnic1."), ElementsAre("Sarnic1.GetFindexInfo(Sales,F\"x,1)"));
}

// Refresh switches the system object to the collection's group with setuser, lists the ".srt"
// files in the folder the path answer gives, and then switches back to the connection's group.
TEST_F(ScriptTest, RefreshListsTheCollectionsOwnGroup) {
  connection_->SetGroupName(u"Other");
  const auto orders = group_->Orders();
  FakeEngines().log.clear();
  orders->Refresh();
  EXPECT_THAT(LogOf("Kestrin1."),
              ElementsAre("Kestrin1.setuser(Sales)", "Kestrin1.GetPath(13)",
                          "Kestrin1.GetAllFiles(/opt/norvex/*.*,.srt)", "Kestrin1.setuser(Other)"));
  FakeEngines().failing.insert("Kestrin.GetAllFindexes");
  FakeEngines().log.clear();
  // Even when the listing fails, the system object is switched back to "Other" before the failure
  // reaches the caller.
  EXPECT_EQ(ThrownNumber([&] { group_->Indexes()->Refresh(); }), DISP_E_EXCEPTION);
  EXPECT_EQ(LogOf("Kestrin1.setuser").back(), "Kestrin1.setuser(Other)");
}

struct ItemErrorCase {
  const char* name;
  nvxIndexKey key;
};

// Each collection raises its own error number: for a missing name, position 0, and position 2
// (Count + 1 with one item). These come from both lookup and delete, and the connection's group is
// unchanged after every attempt.
TEST_F(ScriptTest, MissingItemsRaise7004And7005AndTheGroupIsRestored) {
  connection_->SetGroupName(u"Other");
  const auto indexes = group_->Indexes();
  const auto orders = group_->Orders();
  for (const ItemErrorCase& c : {ItemErrorCase{"missing name", std::u16string(u"nope")},
                                 ItemErrorCase{"position 0", 0}, ItemErrorCase{"Count + 1", 2}}) {
    EXPECT_EQ(ThrownNumber([&] { indexes->Item(c.key); }), errINDEX_DOES_NOT_EXIST) << c.name;
    EXPECT_EQ(ThrownNumber([&] { orders->Item(c.key); }), errORDER_DOES_NOT_EXIST) << c.name;
    EXPECT_EQ(ThrownNumber([&] { indexes->DeleteIndex(c.key); }), errINDEX_DOES_NOT_EXIST);
    EXPECT_EQ(ThrownNumber([&] { orders->DeleteOrder(c.key); }), errORDER_DOES_NOT_EXIST);
    EXPECT_EQ(WideToAnsi(connection_->GroupName()), "Other") << c.name;
  }
  // A missing item stops the delete before any Drop call reaches the engine.
  EXPECT_TRUE(LogOf("Sarnic1.Drop").empty());
  // A failing engine call restores the group as well.
  FakeEngines().failing.insert("Sarnic.CreateFindex");
  // A failed create also sets the command object back to the connection's group, as the last
  // SetGroup call shows.
  EXPECT_EQ(ThrownNumber([&] { indexes->CreateIndex(u"n", u"s", u"c", u"k"); }), DISP_E_EXCEPTION);
  EXPECT_EQ(WideToAnsi(connection_->GroupName()), "Other");
  EXPECT_EQ(LogOf("Sarnic1.SetGroup").back(), "Sarnic1.SetGroup(Other)");
  // Dropping works under the switch and removes the entry.
  orders->DeleteOrder(u"o");
  EXPECT_EQ(orders->Count(), 0);
  EXPECT_THAT(LogOf("Sarnic1.DropOrder"), ElementsAre("Sarnic1.DropOrder(O)"));
}

// ---- Groups and servers on the real system object ---------------------------

class InstallationTest : public testing::Test {
 protected:
  // A throw-away installation with only the PUBLIC group. The Config folder is made so that
  // server.dat can be written.
  void SetUp() override {
    RegisterObjectModelClasses();
    install_.MakeGroup("PUBLIC");
    std::filesystem::create_directories(install_.Home() + "Config");
    connection_ = nvxConnection::Create();
  }

  std::string ServerFile() const { return install_.Home() + "Config/server.dat"; }
  // Aliases are returned in collection order. The local machine comes first, then the file's
  // entries in order.
  std::vector<std::u16string> Aliases() {
    std::vector<std::u16string> aliases;
    for (const auto& server : connection_->Servers()->NewEnum()) aliases.push_back(server->Alias());
    return aliases;
  }

  nvx_test::InstallFolder install_;
  std::shared_ptr<nvxConnection> connection_;
};

// The one group on disk is PUBLIC. Exists matches the exact case only, while Item in any case
// returns the same object as position 1.
TEST_F(InstallationTest, GroupsAreListedCreatedAndRemoved) {
  const auto groups = connection_->Groups();
  ASSERT_EQ(groups->Count(), 1);
  EXPECT_EQ(WideToAnsi(groups->Item(1)->GroupName()), "PUBLIC");
  EXPECT_FALSE(groups->Exists(u"Public"));
  EXPECT_EQ(groups->Item(u"Public"), groups->Item(1));
  // The public group cannot be removed, whatever the case of its name.
  for (const char16_t* name : {u"PUBLIC", u"public", u"Public"}) {
    EXPECT_EQ(ThrownNumber([&] { groups->RemoveGroup(std::u16string(name)); }),
              errCANNOT_DELETE_PUBLIC_GROUP);
  }

  groups->CreateGroup(u"Sales");
  EXPECT_EQ(groups->Count(), 2);
  // A new group gets its folder in the data folder, with an Indexes folder inside it.
  EXPECT_TRUE(std::filesystem::is_directory(install_.Data() + "Sales/Indexes"));
  EXPECT_EQ(ThrownNumber([&] { groups->CreateGroup(u"SALES"); }), kErrDuplicateKey);
  // Names with path separators, a parent step, a tab or no characters at all are refused with
  // kErrInvalidArgument, and no folder is made outside the data folder.
  for (const char16_t* bad : {u"../x", u"a/b", u"a\\b", u"", u"tab\there"}) {
    EXPECT_EQ(ThrownNumber([&] { groups->CreateGroup(bad); }), kErrInvalidArgument)
        << WideToAnsi(bad);
  }
  EXPECT_EQ(groups->Count(), 2);
  EXPECT_FALSE(std::filesystem::exists(install_.Root() + "/x"));
  // Position 3, past the two groups, gives kErrInvalidArgument.
  EXPECT_EQ(ThrownNumber([&] { groups->RemoveGroup(3); }), kErrInvalidArgument);

  connection_->SetGroupName(u"Other");
  // Removing a group deletes its folder. Afterwards the connection's group reads Public, although
  // it had been set to "Other".
  groups->RemoveGroup(u"sales");
  EXPECT_EQ(groups->Count(), 1);
  EXPECT_FALSE(std::filesystem::exists(install_.Data() + "Sales"));
  EXPECT_EQ(WideToAnsi(connection_->GroupName()), "Public");
  // A server change drops the cached groups.
  connection_->SetServer();
  EXPECT_NE(connection_->Groups(), groups);
}

// The synchronization server's receive folder and the replicas folder in
// the data folder were listed as groups (the console then made one current
// and failed on its indexes). They are never groups, whatever their case or
// content.
TEST_F(InstallationTest, ReservedFoldersAreNeverListedAsGroups) {
  // Both reserved folders are made to look like groups, each with an Indexes folder, and in two
  // different letter cases.
  for (const char* reserved : {".receive/Indexes", ".REPLICAS/Indexes"}) {
    std::filesystem::create_directories(install_.Data() + reserved);
  }
  install_.MakeGroup("Sales");
  std::vector<std::string> names;
  for (const auto& group : connection_->Groups()->NewEnum()) {
    names.push_back(WideToAnsi(group->GroupName()));
  }
  // Sorted because the listing order is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("PUBLIC", "Sales"));
}

TEST_F(InstallationTest, ServerFileIsReadTolerantlyAndRewrittenWhole) {
  // Without a server file, only the local machine is listed, and reading does not create the file.
  EXPECT_THAT(Aliases(), ElementsAre(u"Local Host"));  // no file
  EXPECT_FALSE(std::filesystem::exists(ServerFile()));

  {
    std::ofstream out(ServerFile(), std::ios::binary);
    // The file holds a quoted pair, a pair split over two lines ("h2", then "a2"), and an unquoted
    // pair with extra blanks. All three are read, with the blanks trimmed.
    out << "\"h1\",\"a1\"\r\n\"h2\",\r\n\"a2\"\r\n  h3 , a3  \r\n";
  }
  connection_->Servers()->LoadServers();
  EXPECT_THAT(Aliases(), ElementsAre(u"Local Host", u"a1", u"a2", u"a3"));
  const auto servers = connection_->Servers();
  EXPECT_EQ(WideToAnsi(servers->Item(2)->Host()), "h1");
  EXPECT_EQ(WideToAnsi(servers->Item(u"A3")->Host()), "h3");
  EXPECT_TRUE(servers->Item(1)->IsLocalMachine());

  auto added = std::make_shared<nvxServer>();
  added->SetHost(u"10.0.0.4");
  added->SetAlias(u"a4");
  // Adding a server rewrites the whole file. Every entry is quoted, the split pair is joined, and
  // the local machine is not written.
  servers->AddServer(added);
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(ServerFile()),
            "\"h1\",\"a1\"\r\n\"h2\",\"a2\"\r\n\"h3\",\"a3\"\r\n\"10.0.0.4\",\"a4\"\r\n");

  // The local machine cannot be removed, either by its alias in any case or by position 1.
  for (const nvxIndexKey& key : {nvxIndexKey(std::u16string(u"local host")), nvxIndexKey(1)}) {
    EXPECT_EQ(ThrownNumber([&] { servers->RemoveServer(key); }), errCANNOT_REMOVE_LOCAL_HOST);
  }
  EXPECT_EQ(ThrownNumber([&] { servers->RemoveServer(u"nowhere"); }), errSERVER_DOES_NOT_EXIST);
  // Unlike the plain keyed collection, a bad position here raises errSERVER_DOES_NOT_EXIST.
  EXPECT_EQ(ThrownNumber([&] { servers->Item(9); }), errSERVER_DOES_NOT_EXIST);
  EXPECT_EQ(ThrownNumber([&] { connection_->SetServer(u"", u"nowhere"); }),
            errSERVER_DOES_NOT_EXIST);

  // "A1" collides with "a1": aliases are compared without case.
  auto twin = std::make_shared<nvxServer>();
  twin->SetHost(u"other");
  twin->SetAlias(u"A1");
  EXPECT_EQ(ThrownNumber([&] { servers->AddServer(twin); }), kErrDuplicateKey);
  // A quote, LF or CR in either the alias or the host is refused with kErrInvalidArgument.
  for (const char16_t* bad : {u"quo\"te", u"line\nend", u"cr\rhere"}) {
    auto refused = std::make_shared<nvxServer>();
    refused->SetHost(u"h");
    refused->SetAlias(bad);
    EXPECT_EQ(ThrownNumber([&] { servers->AddServer(refused); }), kErrInvalidArgument);
    refused->SetHost(bad);
    refused->SetAlias(u"fine");
    EXPECT_EQ(ThrownNumber([&] { servers->AddServer(refused); }), kErrInvalidArgument);
  }
  // Removing an entry also rewrites the file without it.
  servers->RemoveServer(u"a2");
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(ServerFile()),
            "\"h1\",\"a1\"\r\n\"h3\",\"a3\"\r\n\"10.0.0.4\",\"a4\"\r\n");

  // The local machine's entry is new on every read.
  servers->LocalMachine()->SetAlias(u"changed");
  EXPECT_EQ(WideToAnsi(servers->LocalMachine()->Alias()), "Local Host");

  // An empty host with a known alias selects that server, with the alias matched in any case.
  connection_->SetServer(u"", u"A4");
  EXPECT_EQ(WideToAnsi(connection_->Server()->Host()), "10.0.0.4");
}

TEST_F(InstallationTest, DuplicateAliasEndsTheReadingAndAFailedSaveIsReported) {
  {
    std::ofstream out(ServerFile(), std::ios::binary);
    // The second line repeats "a1" as "A1". The reading stops there, so "h3" is never loaded.
    out << "\"h1\",\"a1\"\r\n\"h2\",\"A1\"\r\n\"h3\",\"a3\"\r\n";
  }
  EXPECT_THAT(Aliases(), ElementsAre(u"Local Host", u"a1"));
  // Without the Config folder, saving fails, and AddServer reports it as kErrPathFileAccess.
  std::filesystem::remove_all(install_.Home() + "Config");
  auto added = std::make_shared<nvxServer>();
  added->SetAlias(u"new");
  EXPECT_EQ(ThrownNumber([&] { connection_->Servers()->AddServer(added); }), kErrPathFileAccess);
}

}  // namespace
