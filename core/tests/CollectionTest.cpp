/*
 * Tests of four containers: CSafeArray of CNameEntry records, CFunctionList of CTextFunction
 * entries looked up by scope, CHandleArray of std::thread objects, and FastArrayInt. Each test
 * fills a container, then checks return codes, counts, capacities and contents. The checks show
 * that records go in and come out as copies, that copies of a list do not share records, that adds
 * from several threads are all kept, and that the handle array joins its threads on CloseAll and
 * on destruction.
 */
#include "core/Collection.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors/ErrorNumbers.h"

// Printed by GoogleTest when an expectation fails; found by argument lookup.
std::ostream& operator<<(std::ostream& out, const CNameEntry& entry) {
  // Prints the four fields in braces, for example {BODY,0,5,0}, so a failed EXPECT_EQ on two
  // entries shows both of them whole.
  return out << '{' << entry.text << ',' << entry.value1 << ',' << entry.value2 << ','
             << entry.value3 << '}';
}

namespace {

// ----------------------------------------------------------- CSafeArray

TEST(CSafeArrayTest, GetAtAndSetAtWithinAndOutsideTheRecords) {
  CSafeArray list;
  list.Add(CNameEntry("TITLE", 0, 1, 0));
  list.Add(CNameEntry("BODY", 0, 5, 0));
  EXPECT_EQ(list.GetCount(), 2);

  CNameEntry entry;
  // GetAt returns 1 and copies record 1 into entry.
  EXPECT_EQ(list.GetAt(1, entry), 1);
  EXPECT_EQ(entry, CNameEntry("BODY", 0, 5, 0));

  // The indices -1 and 2 fall one place before and one place after the two records. Each call
  // returns 0 and changes only the text of the entry passed in.
  for (const int outside : {-1, 2}) {
    CNameEntry kept("left", 7, 8, 9);
    EXPECT_EQ(list.GetAt(outside, kept), 0);
    EXPECT_EQ(kept, CNameEntry("", 7, 8, 9));  // text emptied, integers kept
  }

  EXPECT_EQ(list.SetAt(0, CNameEntry("HEAD", 1, 2, 3)), 1);
  // Index 2 equals the count, yet SetAt returns 0 and does not append, so the count stays 2.
  EXPECT_EQ(list.SetAt(2, CNameEntry("PAST", 1, 2, 3)), 0);
  EXPECT_EQ(list.GetCount(), 2);
  list.GetAt(0, entry);
  EXPECT_EQ(entry, CNameEntry("HEAD", 1, 2, 3));
}

TEST(CSafeArrayTest, RecordsAreCopiesAndListsCopyDeep) {
  CSafeArray list;
  CNameEntry added("NAME", 1, 1, 1);
  list.Add(added);
  // The record kept by the list was copied at Add, so this change does not reach it.
  added.text = "CHANGED";

  // Changing the copy's record leaves the original's record as "NAME", so copy construction
  // duplicates the records.
  CSafeArray copy(list);
  copy.SetAt(0, CNameEntry("OTHER"));
  CNameEntry entry;
  list.GetAt(0, entry);
  EXPECT_EQ(entry.text, "NAME");

  list = copy;
  list.GetAt(0, entry);
  EXPECT_EQ(entry.text, "OTHER");

  // A second RemoveAll on an empty list is allowed and leaves the count at 0.
  list.RemoveAll();
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(CSafeArrayTest, ConcurrentAddsAreAllKept) {
  CSafeArray list;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    // Each jthread joins when the block ends, so every Add has finished before GetCount. 4 threads
    // × 500 gives 2000 records.
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < kThreads; ++worker) {
      workers.emplace_back([&list, worker] {
        for (int item = 0; item < kPerThread; ++item) {
          list.Add(CNameEntry("C" + std::to_string(item), worker, item, 0));
        }
      });
    }
  }
  EXPECT_EQ(list.GetCount(), kThreads * kPerThread);
}

// -------------------------------------------------------- CFunctionList

CTextFunction Function(const char* scope, int32_t type) {
  CTextFunction function;
  function.scope = scope;
  function.function_type = type;
  function.parameters[0].SetStrW(u"<");
  function.parameters[1].SetStrW(u">");
  return function;
}

TEST(CFunctionListTest, FindIsCaseSensitiveAndReturnsACopy) {
  CFunctionList list;
  list.Add(Function("ORDERS", 3));

  CTextFunction found = Function("untouched", 9);
  // A lookup in lower case misses: Find returns 0 and leaves found exactly as it was passed in.
  EXPECT_EQ(list.Find("orders", found), 0);
  EXPECT_EQ(found.scope, "untouched");

  EXPECT_EQ(list.Find("ORDERS", found), 1);
  EXPECT_EQ(found.function_type, 3);
  EXPECT_EQ(std::u16string(found.parameters[0].wval), u"<");
  EXPECT_EQ(found.parameters[2].type, 0);

  // Changing the copy that Find returned does not change the stored function, as the second Find
  // shows.
  found.parameters[0].SetStrW(u"changed");
  CTextFunction again;
  list.Find("ORDERS", again);
  EXPECT_EQ(std::u16string(again.parameters[0].wval), u"<");
}

// The two "T" entries are told apart by function_type. Each Remove deletes the earliest "T" still
// present, and a Remove with no "T" left does nothing.
TEST(CFunctionListTest, RemoveTakesFirstOfTheScopeEachTime) {
  CFunctionList list;
  list.Add(Function("T", 1));
  list.Add(Function("U", 2));
  list.Add(Function("T", 3));

  CTextFunction found;
  list.Find("T", found);
  EXPECT_EQ(found.function_type, 1);

  list.Remove("T");
  EXPECT_EQ(list.GetCount(), 2);
  list.Find("T", found);
  EXPECT_EQ(found.function_type, 3);

  list.Remove("T");
  EXPECT_EQ(list.Find("T", found), 0);
  list.Remove("T");
  EXPECT_EQ(list.GetCount(), 1);

  // The copy is made before RemoveAll and keeps its own "U" entry.
  CFunctionList copy(list);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(copy.Find("U", found), 1);
}

// --------------------------------------------------------- CHandleArray

TEST(CHandleArrayTest, SixthHandleGrowsByFiveAndCloseAllJoinsEvery) {
  std::atomic<int> finished{0};
  CHandleArray handles;
  // The capacity starts at 5. The sixth Add raises it by five to 10, and neither CloseAll nor the
  // count falling to 0 lowers it.
  EXPECT_EQ(handles.GetCapacity(), 5);
  for (int worker = 0; worker < 6; ++worker) {
    handles.Add(std::thread([&finished] { ++finished; }));
  }
  EXPECT_EQ(handles.GetCount(), 6);
  EXPECT_EQ(handles.GetCapacity(), 10);

  // CloseAll joins every thread, so all six increments are done when it returns.
  handles.CloseAll();
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(handles.GetCount(), 0);
  EXPECT_EQ(handles.GetCapacity(), 10);

  handles.Add(std::thread([&finished] { ++finished; }));
  EXPECT_EQ(handles.GetCount(), 1);
}

TEST(CHandleArrayTest, DestructionWaitsForRunningThreads) {
  std::atomic<bool> done{false};
  {
    CHandleArray handles;
    handles.Add(std::thread([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = true;
    }));
  }
  EXPECT_TRUE(done.load());
}

// --------------------------------------------------------- FastArrayInt

TEST(FastArrayIntTest, GrowsInStepsOfFiftyFromAnyCapacity) {
  // A capacity of 0 still counts as allocated. The first Insert grows the capacity by 50, from 0
  // to 50.
  FastArrayInt empty(0);
  EXPECT_TRUE(empty.IsAllocated());
  empty.Insert(11);
  EXPECT_EQ(empty.GetCapacity(), 50);
  EXPECT_EQ(empty[0], 11);

  // The third Insert overflows the capacity of 2, which becomes 2 + 50 = 52. Clear keeps that
  // capacity.
  FastArrayInt array(2);
  for (int32_t value = 0; value < 3; ++value) array.Insert(value * 10);
  EXPECT_EQ(array.GetCapacity(), 52);
  EXPECT_EQ(array.GetCount(), 3);
  EXPECT_EQ(array[0], 0);
  EXPECT_EQ(array[2], 20);

  array.Clear();
  EXPECT_EQ(array.GetCount(), 0);
  EXPECT_EQ(array.GetCapacity(), 52);
}

TEST(FastArrayIntTest, AllocateKeepsCountAndCoversIt) {
  FastArrayInt array(10);
  for (int32_t value = 0; value < 5; ++value) array.Insert(value);
  array.Allocate(100);
  EXPECT_EQ(array.GetCapacity(), 100);
  EXPECT_EQ(array.GetCount(), 5);

  // The capacity is raised to the count, 5. The next Insert then grows it to 5 + 50 = 55 and
  // writes at index 5.
  array.Allocate(2);  // a fresh room never smaller than the count
  EXPECT_EQ(array.GetCapacity(), 5);
  array.Insert(7);
  EXPECT_EQ(array.GetCapacity(), 55);
  EXPECT_EQ(array[5], 7);
  // Slot 4 held 4 before the Allocate calls and now reads 0, so Allocate keeps the count but not
  // the values.
  EXPECT_EQ(array[4], 0);  // fresh room reads as zero

  // Release may be called twice. After it, Insert allocates again and carries on from the old
  // count, 6, giving 7 with the new value at index 6.
  array.Release();
  EXPECT_FALSE(array.IsAllocated());
  array.Release();
  array.Insert(1);
  EXPECT_TRUE(array.IsAllocated());
  EXPECT_EQ(array.GetCount(), 7);
  EXPECT_EQ(array[6], 1);
}

}  // namespace
