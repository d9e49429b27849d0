// The "Collection" unit: the small containers of the core library.
//   CNameEntry / CSafeArray     a text with three integers, in a locked list
//                               (column lists of headers and statements);
//   CTextFunction / CFunctionList  the text functions of a settings record;
//   CHandleArray                the worker threads of an engine object;
//   FastArrayInt                a growable array of int32 (order building).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(Collection);

// One record of a named list: a text and three integers whose meaning
// belongs to the list that holds it (for a findex column: 0, its weight, 0).
// A plain value; copies own their text.
struct CNameEntry {
  CNameEntry() = default;
  explicit CNameEntry(std::string_view text_in, int32_t value1_in = 0, int32_t value2_in = 0,
                      int32_t value3_in = 0)
      : text(text_in), value1(value1_in), value2(value2_in), value3(value3_in) {}
  bool operator==(const CNameEntry&) const = default;

  std::string text;
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
};

// One registered text function: the scope it applies to (a table, or table
// "." column), its function type (1 sub-text, 2 replace-text, 3 ignore-text)
// and ten parameter values, of which the first three come from the caller
// and the rest stay without type. A plain value; copies are deep.
struct CTextFunction {
  static constexpr int kParameterCount = 10;

  std::string scope;
  int32_t function_type = 0;
  std::array<CValue, kParameterCount> parameters;
};

// CGuardedList is the locked growable array behind CSafeArray and
// CFunctionList: records in the order of their addition, copied in and out
// under one recursive mutex held for the whole of each operation, so that
// several threads may share a list. Copying a list copies its records under
// both lists' locks; each copy has its own lock. Only what the records' own
// copying throws passes out.
template <class Record>
class CGuardedList {
 public:
  CGuardedList() = default;
  CGuardedList(const CGuardedList& other) : records_(other.Snapshot()) {}
  CGuardedList& operator=(const CGuardedList& other) {
    if (this == &other) return *this;
    std::scoped_lock both(mutex_, other.mutex_);
    records_ = other.records_;
    return *this;
  }

  void Add(const Record& record) {
    std::lock_guard hold(mutex_);
    records_.push_back(record);
  }
  int GetCount() const {
    std::lock_guard hold(mutex_);
    return static_cast<int>(records_.size());
  }
  // Destroys the records; the room stays allocated.
  int RemoveAll() {
    std::lock_guard hold(mutex_);
    records_.clear();
    return 0;
  }

 protected:
  std::vector<Record> Snapshot() const {
    std::lock_guard hold(mutex_);
    return records_;
  }

  mutable std::recursive_mutex mutex_;
  std::vector<Record> records_;
};

// The column lists of headers and statements: CNameEntry records by index.
class CSafeArray : public CGuardedList<CNameEntry> {
 public:
  // 1 and a copy of record `index`; for an index outside the records, 0 with
  // the caller's text emptied and its integers left alone.
  int GetAt(int index, CNameEntry& entry) const;
  // 1 after replacing record `index`; 0 and no change outside the records.
  int SetAt(int index, const CNameEntry& entry);
};

// The text functions of a settings record, in registration order; a scope
// may occur more than once and the first registration wins.
class CFunctionList : public CGuardedList<CTextFunction> {
 public:
  // 1 and a copy of the first record whose scope equals `scope` byte for
  // byte (case-sensitive); 0 and `function` untouched when there is none.
  int Find(std::string_view scope, CTextFunction& function) const;
  // Removes the first record of that scope, if any; returns 0.
  int Remove(std::string_view scope);
};

// CHandleArray owns the worker threads of one engine object, in start
// order. Room grows in steps of 5. CloseAll, and the destructor through it,
// join every thread still running, so no thread outlives the array or is
// left joinable. Not locked: used by its owner's thread only, and never by
// one of its own threads. Throws only what std::thread::join throws.
class CHandleArray {
 public:
  static constexpr int kStep = 5;

  CHandleArray();
  CHandleArray(const CHandleArray&) = delete;
  CHandleArray& operator=(const CHandleArray&) = delete;
  ~CHandleArray();

  int Add(std::thread handle);
  // Joins every thread held, in order, and empties the array; the room stays.
  int CloseAll();
  // Joins the held threads whose ids are listed (threads that said they are
  // ending) and takes them out; the others keep their order. Ids that no
  // held thread has are ignored.
  int CloseEnded(const std::vector<std::thread::id>& ended);
  int GetCount() const { return count_; }
  int GetCapacity() const { return capacity_; }

 private:
  std::unique_ptr<std::thread[]> handles_;
  int count_ = 0;
  int capacity_ = 0;
};

// FastArrayInt is a growable array of int32 owned by one order build: room
// for the capacity its owner asks for, grown in steps of 50 when an Insert
// finds it full. The owner reads the integers through Data() and GetCount().
// Room that was never written reads as 0, and the room always covers the
// count. Insert throws CCollectionException (out of memory) when it cannot
// grow, leaving the array as it was. One thread at a time.
class FastArrayInt {
 public:
  static constexpr int kStep = 50;

  explicit FastArrayInt(int capacity);
  FastArrayInt(const FastArrayInt&) = delete;
  FastArrayInt& operator=(const FastArrayInt&) = delete;
  ~FastArrayInt();

  // Frees the room; the count stays.
  int Release();
  int Clear();
  // Fresh room for `capacity` integers (at least the count, which stays).
  int Allocate(int capacity);
  int Insert(int32_t value);

  const int32_t* Data() const { return array_.get(); }
  int32_t operator[](int index) const;
  int GetCount() const { return count_; }
  int GetCapacity() const { return capacity_; }
  bool IsAllocated() const { return allocated_; }

 private:
  int capacity_ = 0;
  bool allocated_ = false;
  std::unique_ptr<int32_t[]> array_;
  int count_ = 0;
};
