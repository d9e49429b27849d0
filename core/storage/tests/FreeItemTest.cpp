/*
 * Tests the row-array storage: the descriptor that sets how wide each row is, a single row that
 * checks which item kinds it may touch, and the growable array of rows. The array tests cover
 * growth, sorting, merging, truncation and reading and writing files. Further tests cover the
 * memory budget that charges an array's block and the sort entry that pairs a row with a key. Rows
 * go in through Fill and come back out through RowsOf, so each test compares whole rows as vectors
 * of int32. File tests work in a per-test temporary folder. They use either the array's own writer
 * or raw words laid down by WriteBytes, which lets a test build a damaged file one word at a time.
 */
#include "core/storage/FreeItem.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/MFile.h"
#include "core/tests/support/Thrown.h"
#include "errors/ErrorNumbers.h"
#include "platform/tests/support/TempFolder.h"

namespace {

using nvx_test::Text;
using nvx_test::Thrown;

using Rows = std::vector<std::vector<int32_t>>;

// Copies each of the Count() rows out of the array, ItemCount() ints wide; GetRow yields only a
// pointer to the row's first item, so the width has to come from the array.
Rows RowsOf(const CItems& items) {
  Rows rows;
  for (int32_t i = 0; i < items.Count(); ++i) {
    const int32_t* row = items.GetRow(i);
    rows.emplace_back(row, row + items.ItemCount());
  }
  return rows;
}

void Fill(CItems& items, const Rows& rows) {
  // Appends rows in input order; every vector here is given the array's full row width.
  for (const auto& row : rows) items.InsertItem(row.data());
}

class FreeItemFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets callers join a file name to the folder by plain concatenation.
    folder_ = temp_.Path() + "/";
  }

  std::string WriteBytes(const std::string& name, const std::vector<int32_t>& words) {
    // Writes the words verbatim, four bytes each in host memory order, with no header or count
    // added, and returns the full path.
    const std::string path = folder_ + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(words.size() * 4));
    return path;
  }

  TempFolder temp_;
  std::string folder_;
};

TEST(ItemsDefTest, RowLayoutPutsItem3AfterTheList) {
  // Worked numbers: the descriptor (1,1,0,0) gives three items per row, and at four bytes each
  // that is 12 bytes.
  EXPECT_EQ(CItemsDef(1, 1, 0, 0).GetItemCount(), 3);
  EXPECT_EQ(CItemsDef(1, 1, 0, 0).GetRowSize(), 12);

  // With (0,0,1,2) the row is four items wide: item 0, the two list slots that SetItemAt(0) and
  // SetItemAt(1) reach at indices 1 and 2, then item 3 after the list.
  CItemsRow row(CItemsDef(0, 0, 1, 2));
  ASSERT_EQ(row.ItemCount(), 4);
  row.Items()[3] = 33;
  row.SetItemAt(0, 10);
  row.SetItemAt(1, 11);
  row.SetItem(0, 5);
  EXPECT_EQ(row.GetItem(3), 33);
  EXPECT_EQ(row.Items()[1], 10);
  EXPECT_EQ(row.Items()[2], 11);
  EXPECT_EQ(row.GetItem(0), 5);

  CItemsDef wide(1, 0, 1, 2);
  // After Combine, each of the first three fields is 1 where either side had 1, while the last
  // field adds up: 2 + 3 = 5.
  wide.Combine(CItemsDef(0, 1, 0, 3));
  EXPECT_EQ(wide.c0, 1);
  EXPECT_EQ(wide.c1, 1);
  EXPECT_EQ(wide.c2, 1);
  EXPECT_EQ(wide.c3, 5);
}

TEST(ItemsRowTest, KindsTheDescriptorLacksAreRefused) {
  // A row made from (1,0,0,1) has item 0, one list slot and item 1, so item kinds 2, 3 and 4, list
  // index 1 and list index -1 are all refused with kErrGeneral.
  CItemsRow row(CItemsDef(1, 0, 0, 1));
  const CException error = Thrown([&] { row.GetItem(3); });
  EXPECT_EQ(Text(error), u"General Error (Module:FreeItem)\r\n");
  EXPECT_EQ(Thrown([&] { row.GetItem(2); }).GetNumber(), kErrGeneral);
  EXPECT_EQ(Thrown([&] { row.GetItem(4); }).GetNumber(), kErrGeneral);
  EXPECT_EQ(Thrown([&] { row.SetItem(2, 1); }).GetNumber(), kErrGeneral);
  EXPECT_EQ(Thrown([&] { row.SetItemAt(1, 1); }).GetNumber(), kErrGeneral);
  EXPECT_EQ(Thrown([&] { row.SetItemAt(-1, 1); }).GetNumber(), kErrGeneral);
  // Even with the three flags set and no list, writing item 3 is refused.
  CItemsRow with_item3(CItemsDef(1, 1, 1, 0));
  EXPECT_EQ(Text(Thrown([&] { with_item3.SetItem(3, 1); })), u"General Error (Module:FreeItem)\r\n");
}

TEST(ItemsTest, GrowsByOneStepAndAllocateMemoryEmptiesOnlyWhenItGrows) {
  // A default array starts with room for 2000 rows, and the 2001st insert raises the capacity to
  // 4000.
  CItems items{CItemsDef()};
  EXPECT_EQ(items.Capacity(), 2000);
  for (int32_t id = 0; id < 2001; ++id) items.InsertItem(&id);
  EXPECT_EQ(items.Capacity(), 4000);
  EXPECT_EQ(items.GetRow(2000)[0], 2000);
  EXPECT_EQ(items.GetRow(2001), nullptr);

  // AllocateMemory(4000) fits the current capacity and keeps all 2001 rows.
  // AllocateMemoryPreserve(5000) grows to 7000 and keeps them. AllocateMemory(7001) grows to 9001
  // and drops them, so Count() falls to 0.
  items.AllocateMemory(4000);
  EXPECT_EQ(items.Count(), 2001);
  items.AllocateMemoryPreserve(5000);
  EXPECT_EQ(items.Capacity(), 7000);
  EXPECT_EQ(items.GetRow(1234)[0], 1234);
  items.AllocateMemory(7001);
  EXPECT_EQ(items.Count(), 0);
  EXPECT_EQ(items.Capacity(), 9001);

  items.FreeMemory();
  EXPECT_EQ(items.Capacity(), 0);
  const int32_t id = 9;
  // After FreeMemory the next insert allocates 4000 rows, not 2000.
  items.InsertItem(&id);
  EXPECT_EQ(items.Capacity(), 4000);

  const int32_t other = 11;
  // SetItem at index Count() appends, so writing index 1 after a single row makes two rows. Index
  // 3 lies beyond Count() and is refused.
  items.SetItem(0, &other);
  items.SetItem(1, &other);
  EXPECT_EQ(items.Count(), 2);
  EXPECT_EQ(Thrown([&] { items.SetItem(3, &other); }).GetNumber(), kErrGeneral);
}

TEST(ItemsTest, AppendRowsGrowsKeepingRowsAndTruncateDropsTheTail) {
  CItems items{CItemsDef(1, 0, 0, 0)};
  const int32_t first[2] = {7, 70};
  items.InsertItem(first);
  // AppendRows returns a pointer to the first new row, which is row 1 here, and keeps row 0
  // through the growth.
  int32_t* added = items.AppendRows(2500);
  EXPECT_EQ(items.Count(), 2501);
  EXPECT_GE(items.Capacity(), 2501);
  EXPECT_EQ(added, items.GetRow(1));
  // Rows are two ints wide, so offset 2 × 2499 is item 0 of the 2500th added row, which is row
  // 2500.
  added[2 * 2499] = 42;
  EXPECT_EQ(items.GetRow(0)[1], 70);
  EXPECT_EQ(items.GetRow(2500)[0], 42);
  EXPECT_EQ(items.Data(), items.GetRow(0));
  const int32_t capacity = items.Capacity();
  // Truncate drops rows but keeps the capacity. A count above Count() or below zero is refused,
  // and so is a negative AppendRows.
  items.Truncate(1);
  EXPECT_EQ(items.Count(), 1);
  EXPECT_EQ(items.Capacity(), capacity);
  EXPECT_EQ(items.GetRow(1), nullptr);
  EXPECT_EQ(Thrown([&] { items.Truncate(2); }).GetNumber(), kErrGeneral);
  EXPECT_EQ(Thrown([&] { items.Truncate(-1); }).GetNumber(), kErrGeneral);
  EXPECT_EQ(Thrown([&] { items.AppendRows(-1); }).GetNumber(), kErrGeneral);
}

TEST(ItemsTest, SortByIdPutsEqualIdsInReverseInputOrder) {
  CItems items{CItemsDef(0, 0, 0, 1)};
  // Rows are (id, char value); the chars are stored as plain int32 values.
  Fill(items, {{5, 'P'}, {3, 'Q'}, {5, 'R'}, {1, 'S'}});
  // Sorting orders by item 0 and puts equal ids in the reverse of their input order: P came before
  // R, so R ends up first.
  items.SortById();
  EXPECT_EQ(RowsOf(items), (Rows{{1, 'S'}, {3, 'Q'}, {5, 'R'}, {5, 'P'}}));

  CItems one{CItemsDef()};
  // An empty array and a one-row array both sort without change.
  one.SortById();
  EXPECT_EQ(one.Count(), 0);
  const int32_t id = 4;
  one.InsertItem(&id);
  one.SortById();
  EXPECT_EQ(RowsOf(one), (Rows{{4}}));
}

TEST(ItemsTest, SortByIdOrdersManyRowsWithNegativeIds) {
  CItems items{CItemsDef(1, 0, 0, 0)};
  std::mt19937 random(7);
  Rows rows;
  for (int32_t n = 0; n < 5003; ++n) {
    // Random 32-bit values cast to int32 include negative ids. The 5003 rows reach past two
    // 2000-row steps, and the row index n makes every row distinct.
    rows.push_back({static_cast<int32_t>(random()) , n});
  }
  Fill(items, rows);
  items.SortById();
  Rows sorted = RowsOf(items);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a[0] < b[0]; }));
  // Sorting both whole-row lists compares their contents regardless of how equal ids were ordered,
  // so the check proves no row was lost or changed.
  std::sort(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, rows);
}

// One merge case. mine and other hold two-int rows (id, value). merged holds three-int rows: id,
// mine's value, other's value, with kMissingItem for the side that lacks the id.
struct MergeCase {
  const char* name;
  Rows mine;
  Rows other;
  Rows merged;
};

const MergeCase kMergeCases[] = {
    {"Interleaved",
     {{1, 10}, {2, 20}, {4, 40}},
     {{2, 7}, {3, 8}},
     {{1, 10, kMissingItem}, {2, 20, 7}, {3, kMissingItem, 8}, {4, 40, kMissingItem}}},
    {"OtherEmpty", {{1, 10}, {2, 20}}, {}, {{1, 10, kMissingItem}, {2, 20, kMissingItem}}},
    {"ThisEmpty", {}, {{3, 8}, {5, 9}}, {{3, kMissingItem, 8}, {5, kMissingItem, 9}}},
    {"ThisRunsBeyondOther",
     {{1, 10}, {6, 60}, {7, 70}},
     {{1, 2}},
     {{1, 10, 2}, {6, 60, kMissingItem}, {7, 70, kMissingItem}}},
};

class MergeByIdTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeByIdTest, EveryIdOnceWithMissingItemsMarked) {
  const MergeCase& c = GetParam();
  CItems mine{CItemsDef(0, 0, 0, 1)};
  CItems other{CItemsDef(0, 0, 0, 1)};
  Fill(mine, c.mine);
  Fill(other, c.other);
  mine.MergeById(other);
  // The merged array's last descriptor count becomes 2, one value column for each side, and its
  // rows come out in id order.
  EXPECT_EQ(mine.Descriptor().c3, 2);
  EXPECT_EQ(RowsOf(mine), c.merged);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeByIdTest, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A merge whose ids outgrew the first block wrote its wider rows past the
// end of that block (below 2000 rows) or lost the rows written before it
// grew (above).
TEST(ItemsTest, MergeByIdKeepsEveryRowAsItGrows) {
  for (const int32_t rows : {1500, 3000}) {
    CItems mine{CItemsDef(0, 0, 0, 1)};
    CItems other{CItemsDef(0, 0, 0, 1)};
    for (int32_t id = 0; id < rows; ++id) {
      // mine holds the even ids and other the odd ones. The merge therefore interleaves them,
      // merged row i has id i, and exactly one side of every row is missing.
      const int32_t row[] = {2 * id, id};
      mine.InsertItem(row);
      const int32_t other_row[] = {2 * id + 1, -id};
      other.InsertItem(other_row);
    }
    mine.MergeById(other);
    ASSERT_EQ(mine.Count(), 2 * rows);
    for (int32_t id = 0; id < 2 * rows; ++id) {
      const int32_t* row = mine.GetRow(id);
      const bool mine_side = id % 2 == 0;
      // Even ids carry mine's value id / 2; odd ids carry other's value -(id / 2).
      const std::vector<int32_t> expected = {id, mine_side ? id / 2 : kMissingItem,
                                             mine_side ? kMissingItem : -(id / 2)};
      ASSERT_EQ(std::vector<int32_t>(row, row + 3), expected) << rows << " rows, row " << id;
    }
  }
}

// A budget that counts what is charged and refuses beyond a limit.
class CountingBudget final : public CMemoryBudget {
 public:
  explicit CountingBudget(int64_t limit) : limit_(limit) {}
  // Refuses without charging when the sum would pass the limit, so a refused charge leaves held
  // unchanged.
  bool TryCharge(int64_t bytes) override {
    if (held + bytes > limit_) return false;
    held += bytes;
    return true;
  }
  void Refund(int64_t bytes) noexcept override { held -= bytes; }
  // Throws with the method name passed in, which shows up in the message text the tests compare.
  [[noreturn]] void RaiseRefusal(std::string_view method) const override {
    throw CFreeItemException("Refused", method, nullptr);
  }
  // Bytes currently charged; it is public so that tests can read it.
  int64_t held = 0;

 private:
  int64_t limit_;
};

TEST(ItemsBudgetTest, AnArrayCountsItsBlockAgainstTheScopeItWasMadeInForItsLife) {
  CountingBudget budget(int64_t{1} << 30);
  {
    std::unique_ptr<CItems> counted;
    {
      // While the Scope lives, newly made arrays charge this budget. The first block is 2000 rows
      // of two int32, so 2000 × 8 bytes.
      const CMemoryBudget::Scope scope(budget);
      counted = std::make_unique<CItems>(CItemsDef(0, 0, 0, 1));
      EXPECT_EQ(budget.held, 2000 * 8);
    }
    // Made after the scope ended, this array charges nothing, so only the counted array's capacity
    // shows in held.
    CItems outside{CItemsDef(0, 0, 0, 1)};
    for (int32_t id = 3000; id > 0; --id) {
      const int32_t row[] = {id, -id};
      counted->InsertItem(row);
      outside.InsertItem(row);
    }
    counted->SortById();
    // Grown and sorted outside the scope: still counted, and only it.
    EXPECT_EQ(budget.held, int64_t{counted->Capacity()} * 8);
    // Destroying the counted array refunds its whole block, bringing held back to zero.
    counted.reset();
    EXPECT_EQ(budget.held, 0);
  }
  EXPECT_EQ(budget.held, 0);
}

TEST(ItemsBudgetTest, ARefusedGrowthRaisesTheBudgetsErrorAndKeepsTheRows) {
  // Room for the first block, not for a second one beside it.
  CountingBudget budget(3000 * 8);
  const CMemoryBudget::Scope scope(budget);
  CItems items{CItemsDef(0, 0, 0, 1)};
  for (int32_t id = 0; id < 2000; ++id) {
    const int32_t row[] = {id, id};
    items.InsertItem(row);
  }
  // The 2001st row forces growth. The refusal names InsertItem, and the rows and the charge stay
  // as they were.
  const int32_t more[] = {2000, 2000};
  EXPECT_EQ(Text(Thrown([&] { items.InsertItem(more); })),
            u"Refused (Module:FreeItem,Method:CItems::InsertItem)\r\n");
  EXPECT_EQ(items.Count(), 2000);
  EXPECT_EQ(items.GetRow(1999)[1], 1999);
  EXPECT_EQ(budget.held, 2000 * 8);
  // A Hold charges the budget of the current scope: 16000 + 8001 exceeds 24000 and is refused
  // under the given method name. 8000 fits exactly and is refunded when the Hold ends.
  EXPECT_EQ(Text(Thrown([] { const CMemoryBudget::Hold held(8001, "Work"); })),
            u"Refused (Module:FreeItem,Method:Work)\r\n");
  {
    const CMemoryBudget::Hold held(8000, "Work");
    EXPECT_EQ(budget.held, 3000 * 8);
  }
  EXPECT_EQ(budget.held, 2000 * 8);
}

TEST_F(FreeItemFileTest, WriteToFileAndReadFromFileRoundTrip) {
  const std::string path = folder_ + "rows.srt";
  CItems items{CItemsDef(0, 0, 0, 1)};
  Fill(items, {{1, 100}, {2, 200}, {3, 300}});
  {
    CMFile file;
    file.GetFile(path, kMFileCreate);
    items.WriteToFile(file);
    file.CloseFile();
  }
  const std::string bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // 28 bytes is one count word plus 3 rows × 2 ints × 4 bytes. The file starts with the count 3,
  // followed by the id 1 of the first row.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x03\0\0\0\x01\0\0\0", 8));

  CMFile file;
  file.GetFile(path, kMFileReadOnly);
  CItems read{CItemsDef(0, 0, 0, 1)};
  read.ReadFromFile(file);
  EXPECT_EQ(RowsOf(read), RowsOf(items));
}

TEST_F(FreeItemFileTest, LoadFromFileAppendsOrReplaces) {
  // The words are a count of 3 followed by three two-int rows.
  const std::string path = WriteBytes("three.srt", {3, 7, 70, 8, 80, 9, 90});
  CItems items{CItemsDef(0, 0, 0, 1)};
  Fill(items, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
  // Mode 0 appends after the five rows already there, giving 8 rows with the originals kept in
  // place.
  items.LoadFromFile(path, 0);
  ASSERT_EQ(items.Count(), 8);
  EXPECT_EQ(RowsOf(items).back(), (std::vector<int32_t>{9, 90}));
  EXPECT_EQ(items.GetRow(4)[0], 5);

  // Mode 1 replaces the contents with the file's rows.
  items.LoadFromFile(path, 1);
  EXPECT_EQ(RowsOf(items), (Rows{{7, 70}, {8, 80}, {9, 90}}));
}

// A count that the file cannot hold was once read as a size to allocate.
TEST_F(FreeItemFileTest, CountsThatTheFileCannotHoldAreItemErrors) {
  const std::vector<std::vector<int32_t>> damaged = {
      {5, 1, 10, 2, 20},    // five rows announced, two present
      {-1},                 // negative count
      {0x7FFFFFFF, 1, 10},  // absurd count
  };
  // Every damaged file must fail with kErrItem through both LoadFromFile and ReadFromFile and
  // leave the array empty.
  for (const auto& words : damaged) {
    const std::string path = WriteBytes("bad.srt", words);
    CItems loaded{CItemsDef(0, 0, 0, 1)};
    const CException load_error = Thrown([&] { loaded.LoadFromFile(path, 1); });
    EXPECT_EQ(load_error.GetNumber(), kErrItem);
    EXPECT_EQ(loaded.Count(), 0);

    CMFile file;
    file.GetFile(path, kMFileReadOnly);
    CItems read{CItemsDef(0, 0, 0, 1)};
    EXPECT_EQ(Thrown([&] { read.ReadFromFile(file); }).GetNumber(), kErrItem);
    EXPECT_EQ(read.Count(), 0);
  }
  // A file shorter than one count word is an item error too, while a file that does not exist
  // raises a general error instead.
  CItems short_count{CItemsDef()};
  const std::string two_bytes = folder_ + "two";
  std::ofstream(two_bytes, std::ios::binary).write("\x01\x00", 2);
  EXPECT_EQ(Thrown([&] { short_count.LoadFromFile(two_bytes, 1); }).GetNumber(), kErrItem);
  EXPECT_EQ(Text(Thrown([&] { short_count.LoadFromFile(folder_ + "missing", 1); })),
            u"General Error (Module:FreeItem)\r\n");
}

TEST(SortEntryTest, CompareTakesIdsOnlyWhenAskedWithExactlyOne) {
  CSortEntry a;
  CSortEntry b;
  // Compare orders by key first. With equal keys, a last argument of exactly 1 breaks the tie by
  // row item 0, so 7 against 9 gives -1 and 9 against 7 gives 1. The arguments 0 and 2 compare
  // keys only.
  a.SetKeyInt(4);
  b.SetKeyInt(4);
  a.Row()->SetItem(0, 7);
  b.Row()->SetItem(0, 9);
  EXPECT_EQ(a.Compare(b, 1), -1);
  EXPECT_EQ(b.Compare(a, 1), 1);
  EXPECT_EQ(a.Compare(b, 0), 0);
  EXPECT_EQ(a.Compare(b, 2), 0);
  // Key 4 against key 3 gives 1 before the ids are looked at.
  b.SetKeyInt(3);
  EXPECT_EQ(a.Compare(b, 1), 1);
}

TEST(SortEntryTest, CopyFromCopiesRowAndKeyAssignOnlyTheType) {
  const CItemsDef def(1, 0, 0, 0);
  CSortEntry source(&def);
  source.Row()->SetItem(0, 12);
  source.Row()->SetItem(1, 34);
  source.SetKeyStr("WORD");
  CSortEntry copy(&def);
  // CopyFrom copies both the row items and the string key, so the copy compares equal to its
  // source even with ids taken into account.
  copy.CopyFrom(source);
  EXPECT_EQ(copy.Row()->GetItem(1), 34);
  EXPECT_EQ(copy.Key().type, kValueStr);
  EXPECT_STREQ(copy.Key().sval, "WORD");
  EXPECT_EQ(copy.Compare(source, 1), 0);

  // An entry made without a descriptor has no row, and Assign still copies the key's type into it.
  CSortEntry bare(nullptr);
  EXPECT_EQ(bare.Row(), nullptr);
  bare.Assign(source);
  EXPECT_EQ(bare.Key().type, kValueStr);
}

}  // namespace
