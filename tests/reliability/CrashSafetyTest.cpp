// Builds killed with SIGKILL at many points: the previous findex, its
// companions, its deleted keys and the previous order stay readable with
// their previous contents (or the finished new ones), no lock outlives the
// killed process, and what it leaves behind never passes for a findex.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/SaDelete.h"
#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/OrderReplace.h"
#include "search/GiOrder.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::CatchThrown;
using nvx_test::ReliabilityFolder;
using nvx_test::Thrown;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKilledStatus = 128 + SIGKILL;

bool LongTests() {
  const char* value = std::getenv("NVX_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// How many kills each statement gets.
int KillPoints() { return LongTests() ? 120 : 24; }

class CrashSafetyTest : public testing::Test {
 protected:
  // Runs the statement in a child and times it; the kill delays then spread
  // from 0 to a little past that time, so that kills land while the rows
  // are read, while the files are written, around the renames and after.
  Clock::duration TimeInChild(const std::string& statement) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = folder_.RunChild(statement);
    EXPECT_EQ(nvx_test::Reap(pid), 0) << statement;
    return Clock::now() - start;
  }

  Clock::duration Delay(int point, Clock::duration full) const {
    return full * point * 5 / (KillPoints() * 4);
  }

  // Runs the statement in a child killed after delay; the child's status.
  int RunAndKill(const std::string& statement, Clock::duration delay) {
    const pid_t pid = folder_.RunChild(statement);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    const int status = nvx_test::Reap(pid);
    if (status == kKilledStatus) ++kills_;
    return status;
  }

  // Every lock the statements and the readers take is free: the next
  // writer gets it (a held one would raise error 42 after its wait).
  void ExpectUnlocked(const std::string& statement_lock, const std::string& name, int number) {
    CLockManager statement(statement_lock.c_str());
    EXPECT_NO_THROW(statement.LockWriter()) << statement_lock;
    statement.ReleaseWriter();
    CLockManager file;
    file.SetLockName("PUBLIC", name.c_str(), number, 0);
    EXPECT_NO_THROW(file.LockAll()) << name << " lock " << number;
    file.ReleaseAll();
  }

  // No file that a killed build left in the Indexes folder ends like a
  // findex file unless it is one of the findex's own.
  void ExpectLeftoversHarmless(const std::vector<std::string>& own) {
    for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Indexes())) {
      const bool findex_like = file.ends_with(".sdx") || file.ends_with(".fst") ||
                               file.ends_with(".del");
      if (!findex_like) continue;
      EXPECT_NE(std::find(own.begin(), own.end(), file), own.end()) << file;
    }
  }

  ReliabilityFolder folder_;
  int kills_ = 0;
};

TEST_F(CrashSafetyTest, KilledFindexBuildLeavesTheOldOrTheNewFindex) {
  folder_.MakeTable("alpha", "ALPHA", 1, 400);
  folder_.MakeTable("beta", "BETA", 1, 600);
  const std::string build[2] = {"CREATE FINDEX news ON alpha title KEY id",
                                "CREATE FINDEX news ON beta title KEY id"};
  ASSERT_EQ(folder_.Run(build[0]).number, -1);
  const std::vector<std::string> words_0 = folder_.Words("NEWS");
  const Clock::duration full = TimeInChild(build[1]);
  const std::vector<std::string> words_1 = folder_.Words("NEWS");
  ASSERT_FALSE(words_0.empty());
  ASSERT_NE(words_0, words_1);
  const std::vector<std::string>* words[2] = {&words_0, &words_1};

  int current = 1;
  for (int point = 0; point < KillPoints(); ++point) {
    const int target = 1 - current;
    const int status = RunAndKill(build[target], Delay(point, full));
    Thrown error;
    const std::vector<std::string> now = folder_.Words("NEWS", &error);
    ASSERT_EQ(error.number, -1) << "kill point " << point << ": " << error.text;
    if (now == *words[target]) {
      current = target;
    } else {
      ASSERT_EQ(now, *words[current]) << "kill point " << point;
    }
    if (status == 0) {
      EXPECT_EQ(current, target) << "a finished build was not published";
    }
    ExpectUnlocked("NORVEX_SYNCHRONIZE_CREATENEWS", "NEWS", kFindexFileLock);
    ExpectLeftoversHarmless({"NEWS.sdx", "NEWS.fst"});
  }
  EXPECT_GT(kills_, 0);
  RecordProperty("kills", kills_);
  // The next build runs at once and publishes.
  ASSERT_EQ(folder_.Run(build[0]).number, -1);
  EXPECT_EQ(folder_.Words("NEWS"), words_0);
}

TEST_F(CrashSafetyTest, KilledCompanionUpdateLeavesTheFindexAndNoHalfCompanion) {
  // Enough words that an update goes to a companion.
  folder_.MakeTable("docs", "MAIN", 1, 600);
  ASSERT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id").number, -1);
  const std::vector<std::string> main_words = folder_.Words("NEWS");
  folder_.MakeTable("docs", "ADDED", 601, 700);
  const std::string update = "UPDATE FINDEX news ON docs title KEY id";
  const Clock::duration full = TimeInChild(update);
  const std::vector<std::string> companion_words = folder_.Words("NEWS_ADD_1");
  ASSERT_FALSE(companion_words.empty());
  ASSERT_EQ(folder_.Words("NEWS"), main_words);

  for (int point = 0; point < KillPoints(); ++point) {
    RunAndKill(update, Delay(point, full));
    ASSERT_EQ(folder_.Words("NEWS"), main_words) << "kill point " << point;
    Thrown error;
    const std::vector<std::string> now = folder_.Words("NEWS_ADD_1", &error);
    // The companion is the finished one; a killed rebuild of it never
    // leaves a pair of two builds or a half-written file.
    ASSERT_EQ(error.number, -1) << "kill point " << point << ": " << error.text;
    ASSERT_EQ(now, companion_words) << "kill point " << point;
    ExpectUnlocked("NORVEX_SYNCHRONIZE_CREATENEWS", "NEWS_ADD_1", kFindexFileLock);
    ExpectLeftoversHarmless({"NEWS.sdx", "NEWS.fst", "NEWS_ADD_1.sdx", "NEWS_ADD_1.fst"});
  }
  EXPECT_GT(kills_, 0);
  RecordProperty("kills", kills_);
  EXPECT_EQ(folder_.Run(update).number, -1);
  EXPECT_EQ(folder_.Words("NEWS_ADD_1"), companion_words);
}

TEST_F(CrashSafetyTest, KilledDeletionLeavesTheOldOrTheNewKeyList) {
  folder_.MakeTable("docs", "WORD", 1, 50);
  ASSERT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id").number, -1);
  const Clock::duration full = TimeInChild("DELETE FROM FINDEX news 1");
  std::vector<int32_t> keys = {1};
  ASSERT_EQ(folder_.DeletedKeys("NEWS"), keys);

  for (int point = 0; point < KillPoints(); ++point) {
    const int32_t key = point + 2;
    const int status =
        RunAndKill("DELETE FROM FINDEX news " + std::to_string(key), Delay(point, full));
    std::vector<int32_t> grown = keys;
    grown.push_back(key);
    const std::vector<int32_t> now = folder_.DeletedKeys("NEWS");
    if (now == grown) {
      keys = grown;
    } else {
      ASSERT_EQ(now, keys) << "kill point " << point;
      ASSERT_NE(status, 0) << "a finished deletion was lost";
    }
    ExpectUnlocked("NORVEX_SYNCHRONIZE_DELETE_NEWS", "NEWS", kDeletedKeysLock);
    ExpectLeftoversHarmless({"NEWS.sdx", "NEWS.fst", "NEWS.del"});
  }
  EXPECT_GT(kills_, 0);
  RecordProperty("kills", kills_);
  ASSERT_EQ(folder_.Run("DELETE FROM FINDEX news 999").number, -1);
  keys.push_back(999);
  EXPECT_EQ(folder_.DeletedKeys("NEWS"), keys);
}

// The order as the search engine's reader gives it (its header's type,
// table and columns, every key row), with the bytes of the column files
// that its header names, which the next update reads; empty when the
// reader raised (error gets what it raised).
std::string OrderRead(const ReliabilityFolder& folder, const std::string& name,
                      Thrown* error) {
  std::ostringstream text;
  *error = CatchThrown([&] {
    CGlobalDefs settings;
    CGiOrder order(settings);
    order.OpenOrder(name.c_str(), 3);
    const COrderInfo& header = order.Header();
    text << "type " << header.OrderType << " table " << header.TableName << " rows "
         << header.RowCount << "\n";
    CItems rows{CItemsDef(0, 0, 0, static_cast<int16_t>(header.RowCount))};
    order.ReadKeyRows(rows);
    for (int32_t row = 0; row < rows.Count(); ++row) {
      for (int32_t item = 0; item <= header.RowCount; ++item) text << rows.GetRow(row)[item] << ' ';
      text << '\n';
    }
    CNameEntry entry;
    for (int column = 0; header.Columns.GetAt(column, entry) != 0; ++column) {
      std::ifstream file(folder.Orders() + name + "_" + entry.text + ".col", std::ios::binary);
      text << "column " << entry.text << (file ? " " : " missing ") << file.rdbuf() << '\n';
    }
    order.CloseOrder();
  });
  return error->number == -1 ? text.str() : std::string();
}

TEST_F(CrashSafetyTest, KilledOrderBuildLeavesTheOldOrTheNewOrder) {
  folder_.MakeTable("alpha", "ALPHA", 1, 400);
  folder_.MakeTable("beta", "BETA", 1, 500);
  // Each statement replaces the other's order: its information, key and
  // column files.
  const std::string build[2] = {"CREATE ORDER ranked ON alpha title KEY id",
                                "CREATE ORDER ranked ON beta title KEY id"};
  ASSERT_EQ(folder_.Run(build[0]).number, -1);
  Thrown error;
  const std::string order_0 = OrderRead(folder_, "RANKED", &error);
  ASSERT_EQ(error.number, -1) << error.text;
  const std::string keys_0 = folder_.OrderKeys("RANKED");
  const Clock::duration full = TimeInChild(build[1]);
  const std::string order_1 = OrderRead(folder_, "RANKED", &error);
  ASSERT_EQ(error.number, -1) << error.text;
  ASSERT_FALSE(order_0.empty());
  // Whole orders are compared; a difference names the kill point, not the
  // bytes.
  ASSERT_TRUE(order_0 != order_1);
  const std::string* orders[2] = {&order_0, &order_1};

  int current = 1;
  for (int point = 0; point < KillPoints(); ++point) {
    const int target = 1 - current;
    const int status = RunAndKill(build[target], Delay(point, full));
    const std::string now = OrderRead(folder_, "RANKED", &error);
    ASSERT_EQ(error.number, -1) << "kill point " << point << ": " << error.text;
    if (now == *orders[target]) {
      current = target;
    } else {
      ASSERT_TRUE(now == *orders[current])
          << "kill point " << point << ": neither the old nor the new order";
    }
    if (status == 0) {
      EXPECT_EQ(current, target) << "a finished build was not published";
    }
    ExpectUnlocked("NORVEX_SYNCHRONIZE_ORDERRANKED", "RANKED", kOrderFileLock);
    // The reader undid any cut-off publish: no second name marks one.
    for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Orders())) {
      EXPECT_FALSE(file.ends_with(".sri.old")) << "kill point " << point << ": " << file;
    }
  }
  EXPECT_GT(kills_, 0);
  RecordProperty("kills", kills_);
  // The next build runs at once and publishes; nothing is left aside.
  ASSERT_EQ(folder_.Run(build[0]).number, -1);
  EXPECT_TRUE(OrderRead(folder_, "RANKED", &error) == order_0) << error.text;
  EXPECT_EQ(folder_.OrderKeys("RANKED"), keys_0);
  for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Orders())) {
    EXPECT_FALSE(file.ends_with(".old")) << file;
  }
}

// Regression: a builder killed between the renames of an order's files left
// a new key file beside the old information file.
TEST_F(CrashSafetyTest, OrderPublishCutOffBetweenItsRenamesIsUndoneByTheReader) {
  folder_.MakeTable("alpha", "ALPHA", 1, 400);
  folder_.MakeTable("beta", "BETA", 1, 500);
  ASSERT_EQ(folder_.Run("CREATE ORDER ranked ON alpha title KEY id").number, -1);
  ASSERT_EQ(folder_.Run("CREATE ORDER other ON beta title KEY id").number, -1);
  Thrown error;
  const std::string old_order = OrderRead(folder_, "RANKED", &error);
  ASSERT_EQ(error.number, -1) << error.text;
  // The publish's state after its second names and two of its renames.
  const std::string orders = folder_.Orders();
  for (const char* file : {"RANKED_TITLE.col", "RANKED.srt", "RANKED.sri"}) {
    ASSERT_EQ(::link((orders + file).c_str(), (orders + file + ".old").c_str()), 0) << file;
  }
  ASSERT_EQ(::rename((orders + "OTHER.srt").c_str(), (orders + "RANKED.srt").c_str()), 0);
  ASSERT_EQ(::rename((orders + "OTHER_TITLE.col").c_str(), (orders + "RANKED_TITLE.col").c_str()),
            0);

  EXPECT_TRUE(OrderRead(folder_, "RANKED", &error) == old_order) << error.text;
  for (const std::string& file : ReliabilityFolder::FilesIn(orders)) {
    EXPECT_FALSE(file.ends_with(".old")) << file;
  }
  ExpectUnlocked("NORVEX_SYNCHRONIZE_ORDERRANKED", "RANKED", kOrderFileLock);
}

}  // namespace
