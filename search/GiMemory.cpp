/*
 * Counts the bytes one session holds, plus a process-wide atomic total shared by every session.
 * The outermost Request resets the request's start and peak. TryCharge reads both limits at a
 * request's first charge, checks the request limit and then the process limit, and records which
 * one refused so RaiseRefusal can name it.
 */
#include "search/GiMemory.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <string>

#include "errors/ErrorNumbers.h"
#include "platform/Registry.h"

namespace {

std::atomic<int64_t> g_process_bytes{0};

}  // namespace

CGiMemory::~CGiMemory() {
  assert(held_ == 0 && "an item array outlived the session whose memory it counted");
}

CGiMemory::Request::Request(CGiMemory& memory) : memory_(memory), scope_(memory) {
  // Only the outermost request, taking the count from 0 to 1, resets the start; nested requests
  // keep it.
  if (memory_.requests_++ > 0) return;
  memory_.limits_read_ = false;
  memory_.start_ = memory_.held_;
  memory_.peak_ = 0;
}

CGiMemory::Request::~Request() { --memory_.requests_; }

bool CGiMemory::TryCharge(int64_t bytes) {
  // Read once a request takes memory: requests that take none (the
  // counters, the cursor) look at no settings.
  if (!limits_read_) {
    most_ = RegistryReadPositive(kSettingSearchMaxBytes, kDefaultSearchMaxBytes);
    most_total_ = RegistryReadPositive(kSettingSearchMaxBytesTotal, kDefaultSearchMaxBytesTotal);
    limits_read_ = true;
  }
  // With 300 held at start, 900 now, a limit of 1000 and a charge of 500: 600 + 500 = 1100 > 1000,
  // so the charge is refused.
  if (held_ - start_ + bytes > most_) {
    refused_ = Limit::kRequest;
    return false;
  }
  // Adding before checking makes the bytes visible to other sessions at once; a refused charge
  // takes them back.
  if (g_process_bytes.fetch_add(bytes) + bytes > most_total_) {
    g_process_bytes.fetch_sub(bytes);
    refused_ = Limit::kProcess;
    return false;
  }
  held_ += bytes;
  peak_ = std::max(peak_, held_ - start_);
  return true;
}

void CGiMemory::Refund(int64_t bytes) noexcept {
  held_ -= bytes;
  g_process_bytes.fetch_sub(bytes);
}

void CGiMemory::RaiseRefusal(std::string_view method) const {
  const bool process = refused_ == Limit::kProcess;
  const std::string limit = std::to_string(process ? most_total_ : most_) + " bytes";
  throw CGiMemoryException(kErrLimit, method, nullptr,
                           process ? "The memory that all searches of the server hold"
                                   : "The memory that one search holds at once",
                           limit, process ? kSettingSearchMaxBytesTotal : kSettingSearchMaxBytes);
}
