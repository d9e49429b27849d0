// The "GiMemory" unit: the memory budget of one search session.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/MemoryBudget.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(GiMemory);

// Settings that bound the memory of searches (settings file), in bytes. The
// defaults are measured by bench/MemoryBench.cpp; keep docs/guide.md in
// step.
inline constexpr char kSettingSearchMaxBytes[] = "search_max_bytes";
inline constexpr char kSettingSearchMaxBytesTotal[] = "search_max_bytes_total";
inline constexpr int64_t kDefaultSearchMaxBytes = int64_t{1} << 30;
inline constexpr int64_t kDefaultSearchMaxBytesTotal = int64_t{4} << 30;

// CGiMemory counts the memory that one search session holds in item arrays
// and in the other large working storage of its searches
// (core/MemoryBudget.h): the rows of its result set between requests, and
// what each request holds on top while it runs. Two limits, read from the
// settings at the first charge of a request:
//   1. a request holds at most "search_max_bytes" more than its session held
//      when the request began;
//   2. the sessions of the process hold at most "search_max_bytes_total"
//      together.
// A charge beyond either is refused, and the refusal raises
// CGiMemoryException with the catalogue's limit error naming the setting.
// The session owns its budget, which must outlive the session's result set
// and readers. One thread at a time; the count of the whole process is
// shared by every session.
class CGiMemory final : public CMemoryBudget {
 public:
  CGiMemory() = default;
  ~CGiMemory();
  CGiMemory(const CGiMemory&) = delete;
  CGiMemory& operator=(const CGiMemory&) = delete;

  // One request of the session: while it lives, what its thread's arrays
  // take counts here. Requests nest; the outermost fixes the start of the
  // count.
  class Request {
   public:
    explicit Request(CGiMemory& memory);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    CGiMemory& memory_;
    CMemoryBudget::Scope scope_;
  };

  bool TryCharge(int64_t bytes) override;
  void Refund(int64_t bytes) noexcept override;
  [[noreturn]] void RaiseRefusal(std::string_view method) const override;

  int64_t HeldBytes() const { return held_; }
  // The most that the last request held above its start.
  int64_t PeakBytes() const { return peak_; }

 private:
  enum class Limit { kRequest, kProcess };

  int64_t held_ = 0;
  int64_t start_ = 0;
  int64_t peak_ = 0;
  int64_t most_ = kDefaultSearchMaxBytes;
  int64_t most_total_ = kDefaultSearchMaxBytesTotal;
  int requests_ = 0;
  bool limits_read_ = false;
  Limit refused_ = Limit::kRequest;
};
