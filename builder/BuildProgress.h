// The progress of a build's first part as the findex and order builders
// report it (CGlobalDefs::SetProgress): 5 before the rows are read,
// climbing towards 15 while they are read, 15 after, 20 after level one of
// the sort, and from there to 90 through the sort's merge passes and the
// read-out of the sorted entries; the builder that writes the files sets
// 100 when they are in place. Header only; no failures.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/GlobalDefs.h"

namespace build_progress {

constexpr int32_t kReading = 5;
constexpr int32_t kRowsRead = 15;
constexpr int32_t kLevelOne = 20;
constexpr int32_t kSorted = 90;
// The row count is not known beforehand: reading reaches half its span at
// kRowsHalfSpan rows, and is reported every kRowsPerStep rows.
constexpr int64_t kRowsHalfSpan = 100000;
constexpr int32_t kRowsPerStep = 4096;

// The progress after `rows` rows read.
inline int32_t Reading(int64_t rows) {
  return kReading + static_cast<int32_t>((kRowsRead - kReading) * rows / (rows + kRowsHalfSpan));
}

// A span of the progress from `from` to `to` cut into equal parts that are
// taken in turn (a sort's merge passes, the read-out of its result, the
// columns of an order). Borrows the settings.
class CProgressSpan {
 public:
  CProgressSpan(CGlobalDefs& settings, int32_t from, int32_t to)
      : settings_(settings), from_(from), to_(to) {}
  // The value after `done` of `total` entries of part `part` (from 0) of
  // `parts`; a part with no entries counts as not begun.
  int32_t Value(int64_t part, int64_t parts, int64_t done, int64_t total) const {
    if (parts <= 0) return from_;
    const double within = total > 0 ? static_cast<double>(std::clamp<int64_t>(done, 0, total)) /
                                          static_cast<double>(total)
                                    : 0.0;
    const double share = (static_cast<double>(part) + within) / static_cast<double>(parts);
    return from_ + static_cast<int32_t>((to_ - from_) * std::clamp(share, 0.0, 1.0));
  }
  void Set(int64_t part, int64_t parts, int64_t done, int64_t total) const {
    settings_.SetProgress(Value(part, parts, done, total));
  }
  // The part `part` of `parts` begun: the span below it done.
  void Begin(int64_t part, int64_t parts) const { Set(part, parts, 0, 1); }
  int32_t From() const { return from_; }
  int32_t To() const { return to_; }

 private:
  CGlobalDefs& settings_;
  const int32_t from_;
  const int32_t to_;
};

}  // namespace build_progress
