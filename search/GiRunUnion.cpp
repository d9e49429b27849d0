// Counting union of many runs by id: one pass counts the rows of each id
// over the ids' range, a second places each row's number in its id's slot
// (in run order, so stably), and the slots are read in id order.
#include "search/GiRunUnion.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/StepPoints.h"
#include "core/storage/FreeItem.h"
#include "platform/Interrupt.h"
#include "search/GiTreeRowset.h"

namespace {

// Fewer runs than this merge quickly enough pairwise.
constexpr size_t kFewestRuns = 16;
// The table over the ids' range may hold this many slots per row, plus
// kRangeSlack, before the ids count as too sparse for it.
constexpr int64_t kSlotsPerRow = 4;
constexpr int64_t kRangeSlack = 4096;
// Rows of one id up to this many are ordered by position by insertion.
constexpr size_t kInsertionRows = 16;

}  // namespace

std::unique_ptr<CItems> UnionWordRuns(const CItems& runs) {
  const CItemsDef& def = runs.Descriptor();
  const bool has_score = def.c0 != 0;
  const bool has_position = def.c1 != 0;
  const int score = 1;
  const int position = 1 + def.c0;
  const size_t width = static_cast<size_t>(runs.ItemCount());
  const int32_t* const data = runs.Data();
  const auto row_at = [&](int32_t r) { return data + static_cast<size_t>(r) * width; };

  // The rows of each run, [first, end) by row number: the count rows alone
  // are read until the runs are known to be many.
  std::vector<std::pair<int32_t, int32_t>> spans;
  int64_t total = 0;
  int32_t row = 0;
  while (row < runs.Count()) {
    const int32_t run_rows = row_at(row)[0];
    if (run_rows <= 0) break;  // the terminator
    const int32_t run_end = std::min(row + run_rows, runs.Count());
    if (run_end > row + 1) spans.emplace_back(row + 1, run_end);
    total += run_end - row - 1;
    row = run_end;
  }
  if (spans.size() < kFewestRuns) return nullptr;
  step_points::Reach("GiRunUnion.Union");
  int32_t low = INT32_MAX;
  int32_t high = INT32_MIN;
  // Every row of each pass counts as a step of the work: a search whose
  // client has gone stops within a few of them.
  CStopPoint<CGiTreeRowsetException> point("UnionWordRuns");
  for (const auto& [first, end] : spans) {
    for (int32_t r = first; r < end; ++r) {
      point.Step();
      const int32_t id = row_at(r)[0];
      low = std::min(low, id);
      high = std::max(high, id);
    }
  }
  const int64_t range = int64_t{high} - low + 1;
  if (range > kSlotsPerRow * total + kRangeSlack) return nullptr;

  // starts, next and slots below.
  const CMemoryBudget::Hold held((2 * range + 1 + total) * int64_t{sizeof(int32_t)},
                                 "UnionWordRuns");
  // The tables are allocated unfilled and filled in pieces, each item a
  // step: their pages are first touched between work points, however wide
  // the ids' range.
  const auto fill = [&](int32_t* table, size_t items, const auto& value_at) {
    constexpr size_t kPiece = CStopPoint<CGiTreeRowsetException>::kStepsPerLook;
    for (size_t piece = 0; piece < items; piece += kPiece) {
      const size_t piece_end = std::min(items, piece + kPiece);
      point.Step(static_cast<uint32_t>(piece_end - piece));
      for (size_t i = piece; i < piece_end; ++i) table[i] = value_at(i);
    }
  };
  // starts[i] ends as the first slot of id low + i; slots[] the row numbers.
  const size_t start_count = static_cast<size_t>(range) + 1;
  const auto starts = std::make_unique_for_overwrite<int32_t[]>(start_count);
  fill(starts.get(), start_count, [](size_t) { return 0; });
  for (const auto& [first, end] : spans) {
    for (int32_t r = first; r < end; ++r) {
      point.Step();
      ++starts[static_cast<size_t>(row_at(r)[0] - low) + 1];
    }
  }
  int32_t ids = 0;
  for (size_t i = 1; i < start_count; ++i) {
    point.Step();
    ids += starts[i] != 0;
    starts[i] += starts[i - 1];
  }
  // Every slot is written below: none is cleared first.
  const auto slots = std::make_unique_for_overwrite<int32_t[]>(static_cast<size_t>(total));
  {
    const auto next = std::make_unique_for_overwrite<int32_t[]>(start_count - 1);
    fill(next.get(), start_count - 1, [&](size_t i) { return starts[i]; });
    for (const auto& [first, end] : spans) {
      for (int32_t r = first; r < end; ++r) {
        point.Step();
        slots[static_cast<size_t>(next[static_cast<size_t>(row_at(r)[0] - low)]++)] = r;
      }
    }
  }

  const int32_t out_rows = has_position ? static_cast<int32_t>(total) : ids;
  auto out = std::make_unique<CItems>(def);
  out->AllocateMemory(out_rows + 1);
  int32_t* at = out->AppendRows(out_rows + 1);
  std::fill_n(at, width, 0);
  at[0] = out_rows + 1;  // the count row
  at += width;
  const auto position_before = [&](int32_t x, int32_t y) {
    return row_at(x)[position] < row_at(y)[position];
  };
  for (size_t i = 0; i + 1 < start_count; ++i) {
    // Each id's rows are ordered and copied: a step for the id and each row.
    int32_t* const first = slots.get() + starts[i];
    int32_t* const end = slots.get() + starts[i + 1];
    point.Step(1 + static_cast<uint32_t>(end - first));
    if (first == end) continue;
    if (has_position) {
      if (static_cast<size_t>(end - first) <= kInsertionRows) {
        for (int32_t* s = first + 1; s < end; ++s) {
          const int32_t moving = *s;
          int32_t* hole = s;
          for (; hole > first && position_before(moving, hole[-1]); --hole) *hole = hole[-1];
          *hole = moving;
        }
      } else {
        // Each comparison of a long id's sort is a step too: one id may
        // hold most of the rows.
        std::stable_sort(first, end, [&](int32_t x, int32_t y) {
          point.Step();
          return position_before(x, y);
        });
      }
      for (const int32_t* s = first; s < end; ++s, at += width) std::copy_n(row_at(*s), width, at);
    } else {
      std::copy_n(row_at(*first), width, at);
      if (has_score) {
        // Added as unsigned numbers: an overflow wraps as a running total would.
        uint32_t sum = static_cast<uint32_t>(at[score]);
        for (const int32_t* s = first + 1; s < end; ++s) {
          sum += static_cast<uint32_t>(row_at(*s)[score]);
        }
        at[score] = static_cast<int32_t>(sum);
      }
      at += width;
    }
  }
  return out;
}
