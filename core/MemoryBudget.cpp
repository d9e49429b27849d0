/*
 * Keeps each thread's innermost budget in a thread-local pointer: a Scope swaps its budget in and
 * restores the outer one, and a Hold charges that budget.
 */
#include "core/MemoryBudget.h"

namespace {

thread_local CMemoryBudget* t_current = nullptr;

}  // namespace

CMemoryBudget* CMemoryBudget::Current() noexcept { return t_current; }

CMemoryBudget::Scope::Scope(CMemoryBudget& budget) noexcept : outer_(t_current) {
  t_current = &budget;
}

CMemoryBudget::Scope::~Scope() { t_current = outer_; }

// The budget is captured at construction, so the refund reaches it even after the scope ends.
CMemoryBudget::Hold::Hold(int64_t bytes, std::string_view method)
    : budget_(t_current), bytes_(bytes) {
  if (budget_ != nullptr && !budget_->TryCharge(bytes_)) budget_->RaiseRefusal(method);
}

CMemoryBudget::Hold::~Hold() {
  if (budget_ != nullptr) budget_->Refund(bytes_);
}
