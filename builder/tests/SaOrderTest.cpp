// Orders built, updated, opened, replaced and dropped from real SQLite and
// PostgreSQL tables.
#include "builder/SaOrder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "builder/tests/support/OrderFixture.h"
#include "errors/ErrorNumbers.h"

namespace {

using nvx_test::CaptureOrderError;
using nvx_test::OrderDatabaseTest;

class SaOrderTest : public OrderDatabaseTest {
 protected:
  // Keys 1 and 3 share the name 'b', which gives one group with two keys, and key 2 has a NULL
  // age.
  void MakePeople() {
    RunSql(db_, "create table people (id integer, name varchar(20), age integer)");
    RunSql(db_, "insert into people values (1, 'b', 30)");
    RunSql(db_, "insert into people values (2, 'a', NULL)");
    RunSql(db_, "insert into people values (3, 'b', 20)");
  }
  // Reads the value type stored for the NAME column from the built order's header, so ColumnFile
  // decodes it the way the build wrote it.
  int16_t NameType() const {
    CSaOrder order(*settings_);
    order.OpenOrder("PEOPLE", 3);
    CNameEntry entry;
    order.Header().Columns.GetAt(0, entry);
    return static_cast<int16_t>(entry.value1);
  }
  // Builds PEOPLE over NAME and AGE from a statement's header (type 0).
  void BuildPeople(int rebuild, int32_t key_max = 0) {
    auto header = Header("PEOPLE", "people", {"NAME", "AGE"});
    header->KeyMax = key_max;
    CSaOrder order(*settings_);
    order.BuildOrderInt(*header, rebuild);
  }
  // This is the largest key the stored order records, which is the starting point an update needs.
  int32_t StoredKeyMax() const {
    CSaOrder order(*settings_);
    order.OpenOrder("PEOPLE", 3);
    return order.Header().KeyMax;
  }
};

TEST_P(SaOrderTest, TextOrderRanksGroupsAndMarksNulls) {
  MakePeople();
  BuildPeople(1);
  CSaOrder order(*settings_);
  order.OpenOrder("PEOPLE", 3);
  EXPECT_EQ(order.Header().OrderType, kOrderTypeText);
  EXPECT_EQ(order.Header().KeyMax, 3);
  EXPECT_EQ(order.Header().IntVersion, 507);
  order.CloseOrder();
  // Column files list groups as VALUE:keys separated by '|'. Text is upper-cased, so keys 1 and 3
  // form one group B.
  EXPECT_EQ(ColumnFile("PEOPLE", "NAME", NameType()), "A:2|B:1,3");
  EXPECT_EQ(ColumnFile("PEOPLE", "AGE", kValueInt), "20:3|30:1");
  // Each key row holds the key, then the 0-based group index per column, with M for NULL. For key
  // 1, NAME B is group 1 and AGE 30 is group 1. For key 2, A is group 0 and its age is NULL.
  EXPECT_EQ(KeyFile("PEOPLE"), "(1,1,1) (2,0,M) (3,1,0)");
  EXPECT_EQ(FilesIn(OrdersFolder()),
            (std::set<std::string>{"PEOPLE.sri", "PEOPLE.srt", "PEOPLE_AGE.col",
                                   "PEOPLE_NAME.col"}));
  EXPECT_TRUE(FilesIn(WorkFolder()).empty());
}

TEST_P(SaOrderTest, UpdateAddsNewGroupsAfterStoredOnesWithoutDuplicates) {
  MakePeople();
  BuildPeople(1);
  RunSql(db_, "insert into people values (4, 'a', 25)");
  BuildPeople(0, StoredKeyMax());
  // Key 4's 'a' becomes a new group A:4 placed after the stored A:2, not merged into it.
  EXPECT_EQ(ColumnFile("PEOPLE", "NAME", NameType()), "A:2|A:4|B:1,3");
  EXPECT_EQ(ColumnFile("PEOPLE", "AGE", kValueInt), "20:3|25:4|30:1");
  // Because of the new groups, stored ranks shift: B moves to index 2 and AGE 30 to index 2, while
  // key 4 gets A:4 = 1 and 25 = 1.
  EXPECT_EQ(KeyFile("PEOPLE"), "(1,2,2) (2,0,M) (3,2,0) (4,1,1)");
  EXPECT_EQ(StoredKeyMax(), 4);
}

TEST_P(SaOrderTest, UpdateByChangeTimeReplacesTheStoredRanksOfChangedRows) {
  RunSql(db_, "create table people (id integer, name varchar(20), changed timestamp)");
  RunSql(db_, "insert into people values (1, 'b', '2001-01-01 00:00:00')");
  RunSql(db_, "insert into people values (2, 'c', '2001-01-01 00:00:00')");
  auto header = Header("PEOPLE", "people", {"NAME"});
  header->ReservedFlag1 = 1;
  header->ReservedText1 = "changed";
  CSaOrder(*settings_).BuildOrderAll(*header, 1);
  // Key 2 changes after the build and key 3 is new: both are read again.
  RunSql(db_, "update people set name = 'a', changed = '2999-01-01 00:00:00' where id = 2");
  RunSql(db_, "insert into people values (3, 'c', '2999-01-01 00:00:00')");
  CSaOrder stored(*settings_);
  stored.OpenOrder("PEOPLE", 3);
  // The update needs the stored KeyMax and LastUpdateTime, because the by-time statement compares
  // the change column with LastUpdateTime. Key 2's 2999 stamp then selects it again.
  header->KeyMax = stored.Header().KeyMax;
  header->LastUpdateTime = stored.Header().LastUpdateTime;
  stored.CloseOrder();
  CSaOrder(*settings_).BuildOrderAll(*header, 0);
  // Key 2 leaves its stored group C (now empty, so dropped) for a new A.
  EXPECT_EQ(ColumnFile("PEOPLE", "NAME", NameType()), "A:2|B:1|C:3");
  EXPECT_EQ(KeyFile("PEOPLE"), "(1,1) (2,0) (3,2)");
}

struct CaseOption {
  const char* name;
  int32_t ignore_case;
  const char* expected;
};

// With case ignored, 'b' and 'B' fold into B:1,2. Leading and trailing '-' and spaces are stripped
// while the inner '-' of x-y stays. With case kept, 'B' sorts before the lower-case values.
const CaseOption kCaseOptions[] = {
    {"Default", 1, "A:4|B:1,2|X-Y:3"},
    {"IgnoreCaseOff", 0, "B:2|a:4|b:1|x-y:3"},
};

TEST_P(SaOrderTest, TextValuesAreTrimmedAndUpperCasedUnlessCaseIsKept) {
  RunSql(db_, "create table words (id integer, word varchar(20))");
  RunSql(db_, "insert into words values (1, 'b')");
  RunSql(db_, "insert into words values (2, 'B')");
  RunSql(db_, "insert into words values (3, '--x-y--')");
  RunSql(db_, "insert into words values (4, '  a  ')");
  for (const CaseOption& option : kCaseOptions) {
    SCOPED_TRACE(option.name);
    auto header = Header("WORDS", "words", {"WORD"});
    header->IgnoreCase = option.ignore_case;
    header->IgnoreChars.push_back(u'-');
    CSaOrder order(*settings_);
    // Each option rebuilds the same order from scratch, so the second result does not depend on
    // the first.
    order.BuildOrderAll(*header, 1);
    CNameEntry entry;
    order.Header().Columns.GetAt(0, entry);
    EXPECT_EQ(ColumnFile("WORDS", "WORD", static_cast<int16_t>(entry.value1)), option.expected);
  }
}

TEST_P(SaOrderTest, NumericOrderStoresValuesDateAndTimeKeys) {
  RunSql(db_, "create table stamps (id integer, n integer, d timestamp, m integer)");
  RunSql(db_, "insert into stamps values (3, 10, '2001-01-01 00:00:00', 1)");
  RunSql(db_, "insert into stamps values (1, 7, '2003-04-05 06:07:08', 2)");
  RunSql(db_, "insert into stamps values (2, NULL, NULL, 3)");
  auto header = Header("STAMPS", "stamps", {"N", "D", "M"});
  CSaOrder order(*settings_);
  order.BuildOrderInt(*header, 1);
  EXPECT_EQ(order.Header().OrderType, kOrderTypeNumeric);
  EXPECT_EQ(order.Header().RowCount, 4);
  // Dates are packed as (year*256+month)*256+day and times as (hour*256+minute)*256+second. A
  // timestamp column therefore takes two fields in each key row.
  const int32_t date = (2003 * 256 + 4) * 256 + 5;
  const int32_t time = (6 * 256 + 7) * 256 + 8;
  const int32_t date3 = (2001 * 256 + 1) * 256 + 1;
  std::ostringstream rows;
  // Key 3's midnight stamp gives time 0. Key 2 has NULL in N and D, so all three of those fields
  // are M.
  rows << "(1,7," << date << "," << time << ",2) (2,M,M,M,3) (3,10," << date3 << ",0,1)";
  EXPECT_EQ(KeyFile("STAMPS"), rows.str());
  // A numeric order writes no .col files, only the .sri and .srt pair.
  EXPECT_EQ(FilesIn(OrdersFolder()), (std::set<std::string>{"STAMPS.sri", "STAMPS.srt"}));

  // An update reads the keys above KeyMax only and adds the stored rows.
  RunSql(db_, "insert into stamps values (0, 5, NULL, 4)");
  // Key 0 lies below KeyMax 3 and is ignored, so only key 4 is appended.
  RunSql(db_, "insert into stamps values (4, 5, NULL, 4)");
  header->KeyMax = order.Header().KeyMax;
  CSaOrder(*settings_).BuildOrderInt(*header, 0);
  EXPECT_EQ(KeyFile("STAMPS"), rows.str() + " (4,5,M,M,4)");

  // No new rows: error 47, and the order stays as it was.
  const std::string before = Snapshot();
  // KeyMax 4 is already the largest key, so the update finds no rows.
  header->KeyMax = 4;
  const auto raised = CaptureOrderError([&] { CSaOrder(*settings_).BuildOrderInt(*header, 0); });
  EXPECT_TRUE(raised.thrown);
  EXPECT_NE(raised.codes.find("47#"), std::string::npos) << raised.text;
  // The snapshot comparison shows a failed update changes no stored file.
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(SaOrderTest, NumericOrderFromSqlUpdateStoresEveryKeyOnce) {
  RunSql(db_, "create table nums (id integer, n integer)");
  RunSql(db_, "insert into nums values (1, 10)");
  auto header = Header("NUMS", "", {"N"});
  header->UseSQLAsTable = 1;
  header->SQL = "select id, n from nums";
  CSaOrder(*settings_).BuildOrderInt(*header, 1);
  RunSql(db_, "update nums set n = 11 where id = 1");
  RunSql(db_, "insert into nums values (2, 20)");
  header->KeyMax = 1;
  CSaOrder(*settings_).BuildOrderInt(*header, 0);
  // Key 1 is listed once with its new value 11, beside the new key 2.
  EXPECT_EQ(KeyFile("NUMS"), "(1,11) (2,20)");

  // A SELECT without rows: error 47, and the order stays as it was.
  const std::string before = Snapshot();
  // This statement matches no row at all, which is the case error 47 stands for.
  header->SQL = "select id, n from nums where id > 2";
  const auto raised = CaptureOrderError([&] { CSaOrder(*settings_).BuildOrderInt(*header, 0); });
  EXPECT_NE(raised.codes.find("47#"), std::string::npos) << raised.text;
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(SaOrderTest, AllNullColumnHasAnEmptyColumnFile) {
  RunSql(db_, "create table notes (id integer, name varchar(9), note varchar(9))");
  RunSql(db_, "insert into notes values (1, 'x', NULL)");
  RunSql(db_, "insert into notes values (2, NULL, NULL)");
  auto header = Header("NOTES", "notes", {"NAME", "NOTE"});
  CSaOrder(*settings_).BuildOrderAll(*header, 1);
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(OrdersFolder() + "NOTES_NOTE.col"), "");
  // Key 2 has no value in any column, so no row.
  EXPECT_EQ(KeyFile("NOTES"), "(1,0,M)");
}

// As for a numeric order: error 47 alone, which the statement takes as
// nothing to build.
TEST_P(SaOrderTest, TextUpdateWithoutNewRowsReportsNoRowsAndKeepsTheOrder) {
  MakePeople();
  BuildPeople(1);
  const std::string before = Snapshot();
  auto header = Header("PEOPLE", "people", {"NAME", "AGE"});
  header->KeyMax = 3;
  const auto raised = CaptureOrderError([&] { CSaOrder(*settings_).BuildOrderAll(*header, 0); });
  EXPECT_TRUE(raised.thrown);
  EXPECT_NE(raised.codes.find("47#"), std::string::npos) << raised.text;
  // The error text names WriteFindexRows as the method that raised it.
  EXPECT_NE(raised.text.find("Method:WriteFindexRows"), std::string::npos) << raised.text;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(FilesIn(WorkFolder()).empty());
}

TEST_P(SaOrderTest, FailedRebuildLeavesTheOldOrderAndNoTemporaries) {
  MakePeople();
  BuildPeople(1);
  const std::string before = Snapshot();
  // A NULL key makes the rebuild fail with "Unique key is not numeric". The old order and an empty
  // work folder must survive this failure.
  RunSql(db_, "insert into people values (NULL, 'z', 1)");
  const auto raised = CaptureOrderError([&] { BuildPeople(1); });
  EXPECT_NE(raised.text.find("Unique key is not numeric"), std::string::npos) << raised.text;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(FilesIn(WorkFolder()).empty());
}

TEST_P(SaOrderTest, FailedMoveOfAColumnFileIsReportedAndKeepsTheOldOrder) {
  MakePeople();
  RunSql(db_, "alter table people add column city varchar(9)");
  BuildPeople(1);
  const std::string before = Snapshot();
  // Something that is no column file holds the new column's final name.
  std::filesystem::create_directories(OrdersFolder() + "PEOPLE_CITY.col/x");
  auto header = Header("PEOPLE", "people", {"NAME", "CITY"});
  const auto raised = CaptureOrderError([&] { CSaOrder(*settings_).BuildOrderAll(*header, 1); });
  EXPECT_NE(raised.text.find("Error renaming"), std::string::npos) << raised.text;
  // The blocking directory is removed before comparing, since the earlier snapshot did not contain
  // it.
  std::filesystem::remove_all(OrdersFolder() + "PEOPLE_CITY.col");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(FilesIn(WorkFolder()).empty());
}

// Rebuilding with NAME only must delete PEOPLE_AGE.col, and the key rows lose their AGE field.
TEST_P(SaOrderTest, RebuildWithOtherColumnsRemovesTheOldColumnFiles) {
  MakePeople();
  BuildPeople(1);
  auto header = Header("PEOPLE", "people", {"NAME"});
  CSaOrder(*settings_).BuildOrderAll(*header, 1);
  EXPECT_EQ(FilesIn(OrdersFolder()),
            (std::set<std::string>{"PEOPLE.sri", "PEOPLE.srt", "PEOPLE_NAME.col"}));
  EXPECT_EQ(KeyFile("PEOPLE"), "(1,1) (2,0) (3,1)");
}

TEST_P(SaOrderTest, DropDeletesEveryFileOfTheOrder) {
  MakePeople();
  BuildPeople(1);
  CSaOrder order(*settings_);
  order.OpenOrder("PEOPLE", 3);
  order.DropOrder();
  EXPECT_TRUE(FilesIn(OrdersFolder()).empty());
}

// Orders whose files were stored in another case were not found (error 72).
TEST_P(SaOrderTest, FilesInAnotherCaseAreUpdatedInPlaceAndDropped) {
  MakePeople();
  BuildPeople(1);
  // Every order file is renamed to lower case so that none matches the upper-case name the build
  // uses.
  for (const std::string& file : FilesIn(OrdersFolder())) {
    std::string lower = file;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::filesystem::rename(OrdersFolder() + file, OrdersFolder() + lower);
  }
  RunSql(db_, "insert into people values (4, 'a', 25)");
  BuildPeople(0, StoredKeyMax());
  // The update rewrites the lower-case files where they are instead of creating upper-case copies
  // next to them.
  EXPECT_EQ(FilesIn(OrdersFolder()),
            (std::set<std::string>{"people.sri", "people.srt", "people_age.col",
                                   "people_name.col"}));
  EXPECT_EQ(ColumnFile("people", "name", NameType()), "A:2|A:4|B:1,3");
  EXPECT_EQ(KeyFile("people"), "(1,2,2) (2,0,M) (3,2,0) (4,1,1)");

  CSaOrder order(*settings_);
  // A third spelling, "People", still finds the files, and drop removes all of them.
  order.OpenOrder("People", 3);
  EXPECT_EQ(order.Header().KeyMax, 4);
  order.DropOrder();
  EXPECT_TRUE(FilesIn(OrdersFolder()).empty());
}

TEST_P(SaOrderTest, ColumnThatIsNoPlainNameIsRefusedBeforeAnythingIsTouched) {
  MakePeople();
  // A column name containing a path separator is refused, and no order file is created.
  auto header = Header("PEOPLE", "people", {"../NAME"});
  const auto raised = CaptureOrderError([&] { CSaOrder(*settings_).BuildOrderAll(*header, 1); });
  EXPECT_NE(raised.text.find("Column name ../NAME cannot be part of a file name"),
            std::string::npos)
      << raised.text;
  EXPECT_TRUE(FilesIn(OrdersFolder()).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SaOrderTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

// ---- Without a database -----------------------------------------------------

class SaOrderFilesTest : public testing::Test {
 protected:
  // Creates the PUBLIC group and its Orders folder and points the settings at the install's data
  // path. No database is opened.
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    std::filesystem::create_directories(Orders());
    settings_.SetDataPath(install_.Data().c_str());
  }
  std::string Orders() const { return install_.Data() + "PUBLIC/Orders/"; }
  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
};

TEST_F(SaOrderFilesTest, OpeningAMissingOrderRaises72WithItsPath) {
  CSaOrder order(settings_);
  const auto raised = CaptureOrderError([&] { order.OpenOrder("NOPE", 3); });
  EXPECT_EQ(raised.number, kErrOrderNotExist);
  // The message carries the full path of the missing .sri file, and the order stays closed.
  EXPECT_NE(raised.text.find("Order NOPE does not exist (Path: " + Orders() + "NOPE.sri)"),
            std::string::npos)
      << raised.text;
  EXPECT_FALSE(order.IsOpen());
}

TEST_F(SaOrderFilesTest, OrderNameThatIsNoPlainNameIsRefused) {
  const auto raised = CaptureOrderError([&] { CSaOrder(settings_).OpenOrder("../X", 3); });
  EXPECT_NE(raised.text.find("Order name ../X cannot be part of a file name"), std::string::npos)
      << raised.text;
}

}  // namespace
