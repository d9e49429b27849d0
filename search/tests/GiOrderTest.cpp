// The order reader on orders that the builder made from SQLite and
// PostgreSQL tables, and on order files damaged afterwards.
#include "search/GiOrder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "builder/SaOrder.h"
#include "builder/tests/support/OrderFixture.h"
#include "core/storage/FreeItem.h"
#include "core/sharing/LockManager.h"
#include "errors/ErrorNumbers.h"
#include "platform/Interrupt.h"

namespace {

using nvx_test::CaptureOrderError;

class GiOrderTest : public nvx_test::OrderDatabaseTest {
 protected:
  void SetUp() override {
    OrderDatabaseTest::SetUp();
    if (IsSkipped()) return;
    RunSql(db_, "create table people (id integer, age integer, born timestamp)");
    RunSql(db_, "insert into people values (2, 30, '2001-02-03 04:05:06')");
    RunSql(db_, "insert into people values (1, 20, NULL)");
    CSaOrder(*settings_).BuildOrderInt(*Header("PEOPLE", "people", {"Age", "Born"}), 1);
  }
  std::string Path(const std::string& file) const { return OrdersFolder() + file; }
};

TEST_P(GiOrderTest, ReadsHeaderColumnsAndKeyRowsOfANumericOrder) {
  CGiOrder order(*settings_);
  order.OpenOrder("people", 3);
  EXPECT_EQ(order.Header().RowCount, 3);  // one numeric value, two for the date
  EXPECT_EQ(order.HasColumn("AGE"), 1);
  EXPECT_EQ(order.HasColumn("BORN"), 1);
  EXPECT_EQ(order.HasColumn("Age"), 0);  // the caller's name is expected in capitals
  ASSERT_EQ(order.Columns().size(), 2u);
  EXPECT_EQ(order.Columns()[1].values, 2);
  CItems rows(CItemsDef(0, 0, 0, 3));
  order.ReadKeyRows(rows);
  ASSERT_EQ(rows.Count(), 2);
  EXPECT_EQ(rows.GetRow(0)[0], 1);
  EXPECT_EQ(rows.GetRow(0)[1], 20);
  EXPECT_EQ(rows.GetRow(0)[2], kMissingItem);
  EXPECT_EQ(rows.GetRow(1)[2], (2001 * 256 + 2) * 256 + 3);
  EXPECT_EQ(rows.GetRow(1)[3], (4 * 256 + 5) * 256 + 6);
}

TEST_P(GiOrderTest, MissingFilesRaise72NamingTheFileAndReleaseTheLock) {
  // A file that is not there (an order dropped) is said so and nothing
  // more: no second error of the file layer beside it.
  auto raised = CaptureOrderError([&] { CGiOrder(*settings_).OpenOrder("NOSUCH", 3); });
  EXPECT_EQ(raised.number, kErrOrderNotExist);
  EXPECT_NE(raised.text.find("NOSUCH.sri"), std::string::npos) << raised.text;
  EXPECT_EQ(raised.codes, "72#") << raised.text;

  std::filesystem::remove(Path("PEOPLE.srt"));
  CGiOrder order(*settings_);
  raised = CaptureOrderError([&] { order.OpenOrder("PEOPLE", 3); });
  EXPECT_EQ(raised.number, kErrOrderNotExist);
  EXPECT_NE(raised.text.find("PEOPLE.srt"), std::string::npos) << raised.text;
  EXPECT_EQ(raised.codes, "72#") << raised.text;
  EXPECT_FALSE(order.IsOpen());
  // No reader count is left behind: a writer gets all of them at once.
  CLockManager writer;
  writer.SetLockName("PUBLIC", "PEOPLE", 3, 0);
  EXPECT_EQ(writer.LockAll(), 0);
}

TEST_P(GiOrderTest, DamagedFilesRaise72WithTheirCause) {
  std::filesystem::resize_file(Path("PEOPLE.srt"), std::filesystem::file_size(Path("PEOPLE.srt")) - 4);
  CGiOrder order(*settings_);
  order.OpenOrder("PEOPLE", 3);
  CItems rows(CItemsDef(0, 0, 0, 3));
  auto raised = CaptureOrderError([&] { order.ReadKeyRows(rows); });
  EXPECT_EQ(raised.number, kErrOrderNotExist);
  EXPECT_NE(raised.codes.find("65#"), std::string::npos) << raised.text;
  order.CloseOrder();

  std::filesystem::resize_file(Path("PEOPLE.sri"), 100);
  raised = CaptureOrderError([&] { CGiOrder(*settings_).OpenOrder("PEOPLE", 3); });
  EXPECT_EQ(raised.number, kErrOrderNotExist);
  EXPECT_NE(raised.text.find("PEOPLE.sri"), std::string::npos) << raised.text;
}

// A key read whose client has gone (the thread's stop raised, as a server
// raises it) stops with the stop's text, not as a missing order, keeps no
// rows, and reads whole once the stop is down.
TEST_P(GiOrderTest, KeyReadStopsOnceItsClientHasGone) {
  CGiOrder order(*settings_);
  order.OpenOrder("PEOPLE", 3);
  CItems rows(CItemsDef(0, 0, 0, 3));
  CThreadStop gone;
  gone.Raise();
  SetThreadStop(&gone);
  const auto raised = CaptureOrderError([&] { order.ReadKeyRows(rows); });
  SetThreadStop(nullptr);
  const std::string stopped =
      std::string(kThreadStoppedText) + " (Module:GiOrder,Method:ReadKeyRows)";
  EXPECT_NE(raised.text.find(stopped), std::string::npos) << raised.text;
  EXPECT_EQ(raised.codes.find("72#"), std::string::npos) << raised.text;
  EXPECT_EQ(rows.Count(), 0);
  order.ReadKeyRows(rows);
  EXPECT_EQ(rows.Count(), 2);
}

TEST_P(GiOrderTest, ABuilderHoldingTheOrderLockKeepsTheReaderOut) {
  CLockManager writer;
  writer.SetLockName("PUBLIC", "PEOPLE", 3, 0);
  writer.LockAll();
  const auto raised = CaptureOrderError([&] { CGiOrder(*settings_).OpenOrder("People", 3); });
  EXPECT_NE(raised.codes.find("42#"), std::string::npos) << raised.text;
}

TEST_P(GiOrderTest, NameThatIsNoPlainNameIsRefused) {
  const auto raised = CaptureOrderError([&] { CGiOrder(*settings_).OpenOrder("../PEOPLE", 3); });
  EXPECT_TRUE(raised.thrown);
  EXPECT_NE(raised.text.find("Invalid order name"), std::string::npos) << raised.text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, GiOrderTest, testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

}  // namespace
