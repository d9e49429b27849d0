// The "MemoryBudget" unit: a count of the bytes that a piece of work holds
// in memory, against limits that its owner sets.
#pragma once

#include <cstdint>
#include <string_view>

// CMemoryBudget is what the large in-memory work of a request is counted
// against. While a CMemoryBudget::Scope lives on a thread, every item array
// (CItems, core/storage/FreeItem.h) made on that thread counts the block that holds
// its rows against the scope's budget, for the array's life, whichever
// thread then grows or frees it; a CMemoryBudget::Hold counts other storage
// the same way. Outside every scope nothing is counted, so work that opens
// no scope (builds, tools) is not bounded.
//
// A budget must outlive every array and hold that counted against it. The
// derived class decides the limits, and whether threads may share it; the
// scope is per thread and nests (the innermost counts). A refused charge
// counts nothing; RaiseRefusal raises the derived class's error for it.
class CMemoryBudget {
 public:
  // Counts bytes more; false, counting nothing, when they do not fit. It
  // may raise only what looking up the budget's limits raises.
  virtual bool TryCharge(int64_t bytes) = 0;
  virtual void Refund(int64_t bytes) noexcept = 0;
  // Raises the budget's error for the last refused charge; method is where
  // the memory was asked for.
  [[noreturn]] virtual void RaiseRefusal(std::string_view method) const = 0;

  // The budget of the innermost scope of this thread; null outside scopes.
  static CMemoryBudget* Current() noexcept;

  class Scope {
   public:
    explicit Scope(CMemoryBudget& budget) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CMemoryBudget* outer_;
  };

  // Counts bytes against the current budget for its life; raises the
  // budget's refusal (naming method) when they do not fit.
  class Hold {
   public:
    Hold(int64_t bytes, std::string_view method);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CMemoryBudget* budget_;
    int64_t bytes_;
  };

 protected:
  ~CMemoryBudget() = default;
};
