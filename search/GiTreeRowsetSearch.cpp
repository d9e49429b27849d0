// The evaluation of a search statement by CGiTreeRowset: the lookup of each
// word in the findexes of its term and their companions, the merge of the
// partial results by the tree's operators with their scores, and the
// storing of the outcome as the result rows.
//
// Every finished result is one run: row 0 is the count row (its id the
// number of rows including itself), rows 1 to n follow in ascending id, in
// ascending position within an id where positions exist.
#include <algorithm>
#include <bit>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <numeric>
#include <vector>

#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/Guard.h"
#include "platform/StepPoints.h"
#include "core/text/Split.h"
#include "core/text/Stemmer.h"
#include "core/text/StringFuncUSearch.h"
#include "core/Trace.h"
#include "core/text/WordCutter.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "search/GiFIndex.h"
#include "search/GiRepository.h"
#include "search/GiRules.h"
#include "search/GiRunUnion.h"
#include "search/GiTreeOrder.h"
#include "search/GiTreeRowset.h"

namespace {

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiTreeRowsetException, CGiTreeRowsetUnknownException>(
      method, std::forward<Body>(body));
}

constexpr char kTraceSearch[] = "ZOZED.GiTreeRowset.SearchNext";
constexpr char kTraceItems[] = "ZOZED.GiTreeRowset.GetItems";
constexpr char kTraceExclude[] = "ZOZED.GiTreeRowset.Exclude";
constexpr char kTraceGenerate[] = "ZOZED.GiTreeRowset.GenerateOneResultset";

// The end of a prefix range: the piece followed by the highest code unit
// as often as a word has characters, above every word that begins with the
// piece (keys compare unit by unit, unsigned), whatever plane its next
// character lies in.
std::u16string PrefixRangeEnd(const std::u16string& piece, bool wide) {
  return piece + std::u16string(CWordCutter::kWordRoom, wide ? u'\xFFFF' : u'\xFF');
}
constexpr int kSimilarityDefault = 25;
constexpr int kDistanceDefault = 2;

// Positions of the items of a row.
struct RowLayout {
  explicit RowLayout(const CItemsDef& def)
      : has_score(def.c0 != 0), has_position(def.c1 != 0), score(1),
        position(1 + def.c0) {}
  bool has_score;
  bool has_position;
  int score;
  int position;
};

// The rows of a finished result, without the count row: the count row's id
// less one, bounded by the rows present.
int32_t RowsOf(const CItems& items) {
  if (items.Count() == 0) return 0;
  return std::clamp(items.GetRow(0)[0] - 1, 0, items.Count() - 1);
}

std::unique_ptr<CItems> NewResult(const CItemsDef& def, int32_t room) {
  auto items = std::make_unique<CItems>(def);
  if (room > 0) items->AllocateMemory(room + 1);
  std::fill_n(items->AppendRows(1), items->ItemCount(), 0);  // the count row
  return items;
}

void Finish(CItems& items) { items.GetRow(0)[0] = items.Count(); }

bool SameLayout(const CItemsDef& a, const CItemsDef& b) {
  return a.c0 == b.c0 && a.c1 == b.c1 && a.c3 == b.c3;
}

int32_t Divisor(int32_t words) { return words > 0 ? words : 1; }

// Writes rows into a result in place. It takes room for at most max_rows
// rows behind the rows held when it starts, and Close gives back what was
// not written. Rows are addressed through the raw array: bounds are fixed
// once, by max_rows.
class RowWriter {
 public:
  RowWriter(CItems& out, int32_t max_rows)
      : out_(out),
        held_(out.Count()),
        width_(static_cast<size_t>(out.ItemCount())),
        first_(out.AppendRows(max_rows)),
        next_(first_),
        end_(first_ + static_cast<size_t>(max_rows) * width_) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Appends a copy of row and returns the copy.
  int32_t* Add(const int32_t* row) {
    assert(next_ + width_ <= end_ && "a writer took too little room");
    int32_t* at = next_;
    std::copy_n(row, width_, at);
    next_ += width_;
    return at;
  }
  // Appends copies of n rows that stand back to back.
  void AddBlock(const int32_t* rows, int32_t n) {
    const size_t items = static_cast<size_t>(n) * width_;
    assert(next_ + items <= end_ && "a writer took too little room");
    std::copy_n(rows, items, next_);
    next_ += items;
  }
  bool Empty() const { return next_ == first_; }
  // Requires: !Empty().
  int32_t* Last() { return next_ - width_; }
  void Close() {
    out_.Truncate(held_ + static_cast<int32_t>(static_cast<size_t>(next_ - first_) / width_));
  }

 private:
  CItems& out_;
  int32_t held_;
  size_t width_;
  int32_t* first_;
  int32_t* next_;
  [[maybe_unused]] int32_t* end_;  // for the assertions alone
};

// Row r of a finished result; r from 0 to Count() - 1.
const int32_t* RowAt(const CItems& items, int32_t r) {
  return items.Data() + static_cast<size_t>(r) * static_cast<size_t>(items.ItemCount());
}

void FilterResultsets(const CItems& left, const CItems& right, CItems& out, int32_t op) {
  const int32_t left_rows = RowsOf(left);
  const int32_t right_rows = RowsOf(right);
  RowWriter writer(out, left_rows);
  step_points::Reach("GiTreeRowset.Merge");
  CStopPoint<CGiTreeRowsetException> point("MergeTwoResultset");
  int32_t i = 1;
  int32_t j = 1;
  if (op == kOpFilter) {
    while (i <= left_rows && j <= right_rows) {
      point.Step();
      const int32_t left_id = RowAt(left, i)[0];
      const int32_t right_id = RowAt(right, j)[0];
      if (left_id < right_id) {
        ++i;
      } else if (left_id > right_id) {
        ++j;
      } else {
        writer.Add(RowAt(left, i));
        ++i;
        ++j;
      }
    }
    writer.Close();
    return;
  }
  while (i <= left_rows) {
    point.Step();
    if (j > right_rows) {
      writer.AddBlock(RowAt(left, i), left_rows - i + 1);
      break;
    }
    const int32_t left_id = RowAt(left, i)[0];
    const int32_t right_id = RowAt(right, j)[0];
    if (left_id < right_id) {
      writer.Add(RowAt(left, i++));
    } else if (left_id > right_id) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  writer.Close();
}

void CombineResultsets(const CItems& left, const CItems& right, CItems& out, int32_t op,
                       int32_t number, int32_t words) {
  const RowLayout layout(left.Descriptor());
  const int32_t left_rows = RowsOf(left);
  const int32_t right_rows = RowsOf(right);
  const int32_t full = 200 / Divisor(words);
  const auto score = [&](const int32_t* row) { return layout.has_score ? row[layout.score] : 0; };
  const auto position = [&](const int32_t* row) { return row[layout.position]; };
  RowWriter writer(out, left_rows + right_rows);
  step_points::Reach("GiTreeRowset.Merge");
  CStopPoint<CGiTreeRowsetException> point("MergeTwoResultset");
  // Appends row with its score replaced (when the layout has scores).
  const auto write_scored = [&](const int32_t* row, int32_t new_score) {
    int32_t* written = writer.Add(row);
    if (layout.has_score) written[layout.score] = new_score;
  };
  const bool keep_unmatched = op == kOpOr || (op == kOpProximity && number == -1);
  int32_t i = 1;
  int32_t j = 1;
  while (i <= left_rows && j <= right_rows) {
    point.Step();
    const int32_t* l = RowAt(left, i);
    const int32_t* r = RowAt(right, j);
    if (l[0] != r[0]) {
      const bool left_smaller = l[0] < r[0];
      if (keep_unmatched) writer.Add(left_smaller ? l : r);
      left_smaller ? ++i : ++j;
      continue;
    }
    switch (op) {
      case kOpAnd:
      case kOpOr:
        write_scored(l, score(l) + score(r));
        ++i;
        ++j;
        break;
      case kOpPhraseJoint:
        if (position(l) < position(r) - 1) {
          ++i;
        } else if (position(l) > position(r) - 1) {
          ++j;
        } else {
          write_scored(l, score(l) + full + score(r));
          ++i;
          ++j;
        }
        break;
      default: {  // proximity
        // Every occurrence meets the other side's as in the phrase merge:
        // of a pair too far apart only the one that stands first moves on,
        // since the other may still stand near a later occurrence.
        const int32_t d = std::abs(position(l) - position(r) + 1);
        const int32_t bonus = (25 - d) * 2 / Divisor(words);
        const bool near = number <= 0 || d <= number;
        if (position(l) == position(r) - 1) {
          write_scored(l, score(l) + score(r) + full);
          ++i;
          ++j;
        } else if (!near) {
          if (position(l) < position(r) - 1) {
            ++i;
          } else {
            ++j;
          }
        } else if (position(l) < position(r) - 1) {
          write_scored(l, std::max(score(l) + score(r) + bonus, 0));
          ++i;
        } else {
          write_scored(r, std::max(score(l) + score(r) + bonus, 0));
          ++j;
        }
        break;
      }
    }
  }
  if (keep_unmatched) {
    if (i <= left_rows) writer.AddBlock(RowAt(left, i), left_rows - i + 1);
    if (j <= right_rows) writer.AddBlock(RowAt(right, j), right_rows - j + 1);
  }
  writer.Close();
}

}  // namespace

namespace {

// The most word forms a session keeps (see SearchForms).
constexpr size_t kMostKeptForms = 4096;

// The first row after `from` (up to `rows`; rows + 1 when none) whose id is
// not below id, in rows of ascending id (width items each, from data) where
// row `from` has a smaller id: steps of doubling length past the smaller
// ids, then halving.
int32_t SkipTo(const int32_t* data, size_t width, int32_t from, int32_t rows, int32_t id) {
  const auto id_at = [&](int32_t r) { return data[static_cast<size_t>(r) * width]; };
  int32_t low = from;
  int32_t step = 1;
  while (low + step <= rows && id_at(low + step) < id) {
    low += step;
    step *= 2;
  }
  // The row of `low` has a smaller id; the answer lies after it, up to high.
  int32_t high = std::min(low + step, rows + 1);
  while (high - low > 1) {
    const int32_t middle = low + (high - low) / 2;
    if (id_at(middle) < id) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

int32_t SkipTo(const CItems& items, int32_t from, int32_t rows, int32_t id) {
  return SkipTo(items.Data(), static_cast<size_t>(items.ItemCount()), from, rows, id);
}

}  // namespace

void KeepCommonIds(CItems& left, CItems& right) {
  // One side: its rows 1 to rows, the next row to read and the next place
  // to write (rows move down, never up, in order). Held in locals, so that
  // the moves do not make the compiler read the layout again.
  struct Side {
    explicit Side(CItems& items)
        : data(items.Data()),
          width(static_cast<size_t>(items.ItemCount())),
          rows(RowsOf(items)) {}
    int32_t Id(int32_t r) const { return data[static_cast<size_t>(r) * width]; }
    bool Done() const { return read > rows; }
    void SkipTo(int32_t id) { read = ::SkipTo(data, width, read, rows, id); }
    // Keeps the rows of the id at `read`; how many they are.
    int32_t KeepBlock() {
      const int32_t id = Id(read);
      int32_t end = read + 1;
      while (end <= rows && Id(end) == id) ++end;
      if (write != read) {
        std::copy(data + static_cast<size_t>(read) * width, data + static_cast<size_t>(end) * width,
                  data + static_cast<size_t>(write) * width);
      }
      const int32_t kept = end - read;
      write += kept;
      read = end;
      return kept;
    }
    int32_t* data;
    size_t width;
    int32_t rows;
    int32_t read = 1;
    int32_t write = 1;
  };
  Side kept_left(left);
  Side kept_right(right);
  step_points::Reach("GiTreeRowset.Join");
  CStopPoint<CGiTreeRowsetException> point("KeepCommonIds");
  while (!kept_left.Done() && !kept_right.Done()) {
    point.Step();
    const int32_t left_id = kept_left.Id(kept_left.read);
    const int32_t right_id = kept_right.Id(kept_right.read);
    if (left_id < right_id) {
      kept_left.SkipTo(right_id);
    } else if (right_id < left_id) {
      kept_right.SkipTo(left_id);
    } else {
      // Counted by the rows moved: one id may hold many positions.
      point.Step(static_cast<uint32_t>(kept_left.KeepBlock() + kept_right.KeepBlock()));
    }
  }
  for (auto [items, write] :
       {std::pair{&left, kept_left.write}, std::pair{&right, kept_right.write}}) {
    if (items->Count() == 0) continue;
    items->Truncate(write);
    Finish(*items);
  }
}

namespace {

// Whether the rows of three items (id, score, position) from row up to end
// stand in (id, position) order, equal pairs allowed. Every row is looked
// at: four at a time where the processor has SSE2 (ids and positions
// gathered into one register each and compared with the row before).
bool InIdPositionOrder(const int32_t* row, const int32_t* end) {
  if (row == end) return true;
  int32_t last_id = row[0];
  int32_t last_position = row[2];
  row += 3;
#ifdef __SSE2__
  __m128i out_of_place = _mm_setzero_si128();
  __m128i before_ids = _mm_cvtsi32_si128(last_id);
  __m128i before_positions = _mm_cvtsi32_si128(last_position);
  for (; end - row >= 12; row += 12) {
    // Rows r0..r3: a = [i0 s0 p0 i1], b = [s1 p1 i2 s2], c = [p2 i3 s3 p3].
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4)));
    const __m128 c = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8)));
    const __m128 late_ids = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));        // i2 i2 i3 i3
    const __m128 early_positions = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));  // p0 p0 p1 p1
    const __m128i ids = _mm_castps_si128(_mm_shuffle_ps(a, late_ids, _MM_SHUFFLE(2, 0, 3, 0)));
    const __m128i positions =
        _mm_castps_si128(_mm_shuffle_ps(early_positions, c, _MM_SHUFFLE(3, 0, 2, 0)));
    // The pairs of the rows before: the last of the previous four, then r0..r2.
    const __m128i previous_ids = _mm_or_si128(_mm_slli_si128(ids, 4), before_ids);
    const __m128i previous_positions = _mm_or_si128(_mm_slli_si128(positions, 4), before_positions);
    out_of_place = _mm_or_si128(
        out_of_place,
        _mm_or_si128(_mm_cmplt_epi32(ids, previous_ids),
                     _mm_and_si128(_mm_cmpeq_epi32(ids, previous_ids),
                                   _mm_cmplt_epi32(positions, previous_positions))));
    before_ids = _mm_srli_si128(ids, 12);
    before_positions = _mm_srli_si128(positions, 12);
  }
  if (_mm_movemask_epi8(out_of_place) != 0) return false;
  last_id = _mm_cvtsi128_si32(before_ids);
  last_position = _mm_cvtsi128_si32(before_positions);
#endif
  for (; row < end; row += 3) {
    if (row[0] < last_id || (row[0] == last_id && row[2] < last_position)) return false;
    last_id = row[0];
    last_position = row[2];
  }
  return true;
}

// RowsStay for rows [first, end) at once.
bool PieceStays(const CItems& runs, int32_t first, int32_t end) {
  const RowLayout layout(runs.Descriptor());
  const size_t width = static_cast<size_t>(runs.ItemCount());
  const int32_t* row = RowAt(runs, first);
  const int32_t* const stop = RowAt(runs, end);
  if (layout.has_position && width == 3) return InIdPositionOrder(row, stop);
  if (layout.has_position) {
    const int32_t position = layout.position;
    for (const int32_t* next = row + width; next < stop; row = next, next += width) {
      if (next[0] < row[0] || (next[0] == row[0] && next[position] < row[position])) {
        return false;
      }
    }
    return true;
  }
  for (const int32_t* next = row + width; next < stop; row = next, next += width) {
    if (next[0] <= row[0]) return false;
  }
  return true;
}

// Whether rows [first, end) of a word's run stay as they are in a result:
// each (id, position) pair follows the one before it (or equals it), and
// without positions each id is above the one before. The walk stops at the
// first row out of place. It goes in pieces, each beginning with the last
// row of the one before, with a work point between two.
bool RowsStay(const CItems& runs, int32_t first, int32_t end) {
  constexpr int32_t kPieceRows = 1 << 16;
  CStopPoint<CGiTreeRowsetException> point("SearchNext");
  for (int32_t from = first; from < end; from += kPieceRows) {
    point.Step(kPieceRows);
    const auto piece_end = static_cast<int32_t>(std::min<int64_t>(end, int64_t{from} + kPieceRows + 1));
    if (!PieceStays(runs, from, piece_end)) return false;
  }
  return true;
}

// The working form of a word's rows (runs, each with its own count row,
// ended by an id-0 row) into one id-ordered run. Without positions the rows
// of one id become one row with the scores added; with positions all stay,
// ordered by position. Rows that compare equal keep their input order.
// A single run is looked at row by row unless known_in_order says that it
// was found in order before; one_run_in_order tells whether the result is
// such a run as it stood.
std::unique_ptr<CItems> SortUniqueItems(std::unique_ptr<CItems> runs_in, bool known_in_order,
                                        bool& one_run_in_order) {
  one_run_in_order = false;
  const CItems& runs = *runs_in;
  const RowLayout layout(runs.Descriptor());
  // The rows of each run, [first, end) by row number.
  std::vector<std::pair<int32_t, int32_t>> spans;
  int32_t total = 0;
  int32_t row = 0;
  while (row < runs.Count()) {
    const int32_t run_rows = RowAt(runs, row)[0];
    if (run_rows <= 0) break;  // the terminator
    const int32_t run_end = std::min(row + run_rows, runs.Count());
    if (run_end > row + 1) spans.emplace_back(row + 1, run_end);
    total += run_end - row - 1;
    row = run_end;
  }
  const auto before = [&](const int32_t* x, const int32_t* y) {
    if (x[0] != y[0]) return x[0] < y[0];
    return layout.has_position && x[layout.position] < y[layout.position];
  };
  // A single run that leads the array and whose rows all stay as they are
  // is the result itself: its count row is cleared and the closing row
  // dropped.
  if (spans.size() == 1 && spans[0].first == 1 &&
      (known_in_order || RowsStay(runs, spans[0].first, spans[0].second))) {
    one_run_in_order = true;
    std::fill_n(runs_in->Data(), runs.ItemCount(), 0);
    runs_in->Truncate(spans[0].second);
    Finish(*runs_in);
    return runs_in;
  }
  auto out = NewResult(runs.Descriptor(), total);
  RowWriter writer(*out, total);
  const auto take = [&](const int32_t* source) {
    if (!layout.has_position && !writer.Empty()) {
      int32_t* last = writer.Last();
      if (last[0] == source[0]) {
        if (layout.has_score) last[layout.score] += source[layout.score];
        return;
      }
    }
    writer.Add(source);
  };
  // A findex stores the rows of each word in order, so a run is normally
  // in order already; one that is not is sorted stably on its own. The
  // runs are then merged pairwise, a row of an earlier run first among
  // equals: the order of a stable sort of all rows. Each row looked at,
  // placed or compared counts as a step of the work.
  CStopPoint<CGiTreeRowsetException> point("SortUniqueItems");
  const auto in_order = [&](const std::pair<int32_t, int32_t>& span) {
    for (int32_t r = span.first + 1; r < span.second; ++r) {
      point.Step();
      if (before(RowAt(runs, r), RowAt(runs, r - 1))) return false;
    }
    return true;
  };
  if (spans.size() == 1 && in_order(spans[0])) {
    if (layout.has_position) {
      writer.AddBlock(RowAt(runs, spans[0].first), spans[0].second - spans[0].first);
    } else {
      for (int32_t r = spans[0].first; r < spans[0].second; ++r) {
        point.Step();
        take(RowAt(runs, r));
      }
    }
  } else {
    // What the order asks of a row, beside it: merges read no row twice.
    struct SortKey {
      int32_t id;
      int32_t position;
      int32_t row;
    };
    const auto key_before = [&point](const SortKey& x, const SortKey& y) {
      point.Step();
      if (x.id != y.id) return x.id < y.id;
      return x.position < y.position;
    };
    // The keys and the merge's second array.
    const CMemoryBudget::Hold held(int64_t{total} * 2 * int64_t{sizeof(SortKey)},
                                   "SortUniqueItems");
    std::vector<SortKey> keys;
    keys.reserve(static_cast<size_t>(total));
    // Where each run starts in keys, and the end of the last.
    std::vector<size_t> bounds;
    step_points::Reach("GiTreeRowset.Sort");
    for (const auto& span : spans) {
      bounds.push_back(keys.size());
      for (int32_t r = span.first; r < span.second; ++r) {
        point.Step();
        const int32_t* source = RowAt(runs, r);
        keys.push_back({source[0], layout.has_position ? source[layout.position] : 0, r});
      }
      if (!in_order(span)) {
        std::stable_sort(keys.begin() + static_cast<std::ptrdiff_t>(bounds.back()), keys.end(),
                         key_before);
      }
    }
    bounds.push_back(keys.size());
    std::vector<SortKey> merged(keys.size());
    const auto from = [&](size_t i) { return keys.begin() + static_cast<std::ptrdiff_t>(i); };
    const auto into = [&](size_t i) { return merged.begin() + static_cast<std::ptrdiff_t>(i); };
    // Invariant: bounds holds the start of each run in keys, then keys' size.
    while (bounds.size() > 2) {
      std::vector<size_t> next_bounds;
      size_t run = 0;
      for (; run + 2 < bounds.size(); run += 2) {
        std::merge(from(bounds[run]), from(bounds[run + 1]), from(bounds[run + 1]),
                   from(bounds[run + 2]), into(bounds[run]), key_before);
        next_bounds.push_back(bounds[run]);
      }
      if (run + 1 < bounds.size()) {  // the last run, without a partner
        std::copy(from(bounds[run]), keys.end(), into(bounds[run]));
        next_bounds.push_back(bounds[run]);
      }
      next_bounds.push_back(keys.size());
      keys.swap(merged);
      bounds = std::move(next_bounds);
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      point.Step();
      take(RowAt(runs, keys[k].row));
    }
  }
  writer.Close();
  Finish(*out);
  return out;
}

// Drops every row of a finished result whose id is in deleted (ascending),
// in place: each deleted id is skipped to, and the rows between two
// deleted ones move down in one piece.
void Exclude(CItems& rows, const std::vector<int32_t>& deleted) {
  if (rows.Count() == 0) return;
  const int32_t last = RowsOf(rows);
  const size_t width = static_cast<size_t>(rows.ItemCount());
  int32_t* const data = rows.Data();
  // Rows from `read` on are still to be placed, at `write` and after.
  int32_t read = 1;
  int32_t write = 1;
  const auto keep = [&](int32_t end) {
    if (write != read) {
      std::copy(data + static_cast<size_t>(read) * width, data + static_cast<size_t>(end) * width,
                data + static_cast<size_t>(write) * width);
    }
    write += end - read;
  };
  CStopPoint<CGiTreeRowsetException> point("Exclude");
  for (const int32_t id : deleted) {
    point.Step();
    if (read > last) break;
    const int32_t at = RowAt(rows, read)[0] >= id ? read : SkipTo(rows, read, last, id);
    if (at > last) break;
    point.Step(static_cast<uint32_t>(at - read));
    keep(at);
    read = at;
    while (read <= last && RowAt(rows, read)[0] == id) ++read;
  }
  keep(last + 1);
  rows.Truncate(write);
  Finish(rows);
}

// The rows that one findex of a chain (a findex and its companions, in
// order) added to the runs of a lookup: from the row where its first read
// began; and, for a companion, the keys it replaces (ascending).
struct CChainPart {
  int32_t chain;
  int32_t first_row;
  CGiKeyList replaced;
};

// One read of a findex for a term, as it lies in the joined rows of a
// search (see CGiTreeRowset::SearchNext): the rows after its first count
// row are [first, end); that count row itself is head (empty when the read
// found nothing). run_start is where the one word's run it read starts in
// the findex (-1 for rows of a scan or a range), which keys the findex's
// memory of runs found in order; the reader stays open until the statement
// ends.
struct CJoinedRead {
  CGiFIndex* findex;
  int32_t run_start;
  int32_t first;
  int32_t end;
  std::vector<int32_t> head;
};

// The working form of joined rows (each read's count row before its rows,
// then a closing id-0 row), as reading each findex's rows behind the
// reads before it gives; parts learn where each read's rows begin there.
std::unique_ptr<CItems> WorkingForm(const CItems& joined, const std::vector<CJoinedRead>& reads,
                                    std::vector<CChainPart>& parts) {
  const size_t width = static_cast<size_t>(joined.ItemCount());
  int32_t total = 1;
  for (const CJoinedRead& read : reads) {
    if (!read.head.empty()) total += 1 + read.end - read.first;
  }
  auto runs = std::make_unique<CItems>(joined.Descriptor());
  runs->AllocateMemory(total);
  for (size_t at = 0; at < reads.size(); ++at) {
    const CJoinedRead& read = reads[at];
    parts[at].first_row = runs->Count();
    if (read.head.empty()) continue;
    std::copy(read.head.begin(), read.head.end(), runs->AppendRows(1));
    const int32_t rows = read.end - read.first;
    if (rows > 0) {
      std::copy_n(RowAt(joined, read.first), static_cast<size_t>(rows) * width,
                  runs->AppendRows(rows));
    }
  }
  std::fill_n(runs->AppendRows(1), width, 0);
  return runs;
}

// The joined rows as the result when every read is one word's run in order
// and each run's ids lie above those of the run before: what a merge would
// make of them. The first count row is cleared and the closing row dropped,
// in place; runs found in order now are noted in their findex. Null, rows
// untouched, when they do not join so.
std::unique_ptr<CItems> JoinedResult(std::unique_ptr<CItems>& joined,
                                     const std::vector<CJoinedRead>& reads) {
  const int32_t* last = nullptr;
  for (const CJoinedRead& read : reads) {
    if (read.head.empty()) continue;
    if (read.run_start < 0) return nullptr;
    if (read.first == read.end) continue;
    if (last != nullptr && RowAt(*joined, read.first)[0] <= last[0]) return nullptr;
    if (!read.findex->RunKnownInOrder(read.run_start)) {
      if (!RowsStay(*joined, read.first, read.end)) return nullptr;
      read.findex->NoteRunInOrder(read.run_start);
    }
    last = RowAt(*joined, read.end - 1);
  }
  std::fill_n(joined->Data(), joined->ItemCount(), 0);
  joined->Truncate(joined->Count() - 1);
  Finish(*joined);
  return std::move(joined);
}

// The runs without the rows whose key a later companion of their chain
// replaces: that companion holds the row's present words. A record whose
// rows all go is dropped with its count row; the closing row stays.
std::unique_ptr<CItems> DropReplacedRows(const CItems& runs, const std::vector<CChainPart>& parts) {
  // Each part's keys to drop: those replaced by the parts after it, as an
  // index of `unions`, which holds each such set once (the first empty).
  // Each set counts against the memory budget while it lives.
  std::vector<std::vector<int32_t>> unions(1);
  std::deque<CMemoryBudget::Hold> held;
  std::vector<size_t> dropped(parts.size());
  size_t later = 0;
  for (size_t part = parts.size(); part-- > 0;) {
    if (part + 1 == parts.size() || parts[part + 1].chain != parts[part].chain) later = 0;
    dropped[part] = later;
    const std::vector<int32_t>& replaced = parts[part].replaced.keys;
    if (!replaced.empty()) {
      const std::vector<int32_t>& before = unions[later];
      const size_t most = before.size() + replaced.size();
      held.emplace_back(static_cast<int64_t>(most * sizeof(int32_t)), "DropReplacedRows");
      std::vector<int32_t> merged;
      merged.reserve(most);
      std::set_union(before.begin(), before.end(), replaced.begin(), replaced.end(),
                     std::back_inserter(merged));
      unions.push_back(std::move(merged));
      later = unions.size() - 1;
    }
  }
  auto kept = std::make_unique<CItems>(runs.Descriptor());
  const size_t width = static_cast<size_t>(runs.ItemCount());
  CStopPoint<CGiTreeRowsetException> point("DropReplacedRows");
  const auto append = [&](const int32_t* row) {
    std::copy(row, row + width, kept->AppendRows(1));
  };
  size_t part = 0;
  int32_t row = 0;
  while (row < runs.Count()) {
    const int32_t* head = runs.GetRow(row);
    if (head[0] <= 0) break;  // the closing row
    while (part + 1 < parts.size() && parts[part + 1].first_row <= row) ++part;
    const std::vector<int32_t>& drop = unions[dropped[part]];
    const int32_t end = std::min(row + head[0], runs.Count());
    const int32_t head_at = kept->Count();
    append(head);
    for (int32_t at = row + 1; at < end; ++at) {
      point.Step();
      const int32_t* item = runs.GetRow(at);
      if (!std::binary_search(drop.begin(), drop.end(), item[0])) append(item);
    }
    const int32_t record_rows = kept->Count() - head_at;
    if (record_rows == 1) {
      kept->Truncate(head_at);
    } else {
      kept->GetRow(head_at)[0] = record_rows;
    }
    row = end;
  }
  for (; row < runs.Count(); ++row) append(runs.GetRow(row));
  return kept;
}

// The text of a leaf key as UTF-16.
std::u16string LeafWord(const CValue& key) {
  if (key.type == kValueWStr) return key.wval ? std::u16string(key.wval) : std::u16string();
  if (key.type == kValueStr) return key.sval ? AnsiToWide(key.sval) : std::u16string();
  return {};
}

// A list of the one form, moved in (a braced list would copy it).
std::vector<std::u16string> OneForm(std::u16string form) {
  std::vector<std::u16string> forms;
  forms.push_back(std::move(form));
  return forms;
}

// What a number findex is searched with, for the message of a term that
// is none of it.
constexpr char kNumberTermForms[] =
    "The number findex %S is searched with a whole number of 32 bits (12) or a range of two "
    "('10-30'), not with '%s'";

// One piece of a numeric term; error 1, naming the findex, the term and the
// forms it takes, for a text that is no number.
int32_t NumberPiece(const std::u16string& piece, const std::string& findex,
                    std::u16string_view word) {
  const std::string text = WideToAnsi(piece);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  const bool overflow = errno == ERANGE || value > INT32_MAX || value < INT32_MIN;
  if ((value == 0 && text != "0") || overflow) {
    throw CGiTreeRowsetException(kNumberTermForms, "SearchNext", nullptr, findex, word);
  }
  return static_cast<int32_t>(value);
}

// Every date of a date term must be a day of the calendar (and a time of
// the day): '31/12/2023' (day first) or '2023-13-45' is refused with error
// 1, naming the findex, the term and the forms it takes.
void CheckDateTokens(const std::vector<std::u16string>& tokens, const std::string& findex,
                     std::u16string_view word) {
  for (const std::u16string& token : tokens) {
    CValue date;
    date.SetDateText(token, 1);
    const CTimestamp& t = date.tval;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    const bool valid =
        t.year >= 1 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
        t.day <= kDays[t.month - 1] - (t.month == 2 && !leap ? 1 : 0) &&
        (t.hour <= 23 || t.hour == 25) && (t.minute <= 59 || t.minute == 61) &&
        (t.second <= 59 || t.second == 61);
    if (!valid) {
      throw CGiTreeRowsetException(
          "The date findex %S is searched with a date month/day/year [hour[:minute[:second]] "
          "[AM|PM]] ('12/31/2023', '1/2/2024 6 PM') or year-month-day [hour:minute:second] "
          "('2023-12-31'), or a range of two dates ('12/31/2023'-'1/2/2024'), not with '%s'",
          "SearchNext", nullptr, findex, word);
    }
  }
}

// Reads a date of a date term into value and answers the precision of what
// the text gave: 1 a day, 2 an hour, 3 a minute, 0 a whole time. The parts
// not given read as 0.
int ReadRangeDate(const std::u16string& text, CValue& value) {
  value.SetDateText(text, 1);
  const int precision = value.tval.hour == 25 ? 1 : value.tval.minute == 61 ? 2
                        : value.tval.second == 61 ? 3 : 0;
  if (value.tval.hour == 25) value.tval.hour = 0;
  if (value.tval.minute == 61) value.tval.minute = 0;
  if (value.tval.second == 61) value.tval.second = 0;
  return precision;
}

// The tokens of a date term: the word enclosed in single quotes, cut into
// pieces at '-' outside single quotes, quotes removed. The parser has taken
// the enclosing quotes off, so a range '1/1/05'-'2/1/05' arrives as
// 1/1/05'-'2/1/05; a term without quotes is one date.
std::vector<std::u16string> DateTokens(std::u16string_view word) {
  if (word.find(u'\'') == std::u16string_view::npos) return {std::u16string(word)};
  std::vector<std::u16string> tokens;
  std::u16string token;
  bool quoted = false;
  std::u16string enclosed;
  enclosed.reserve(word.size() + 2);
  enclosed += u'\'';
  enclosed += word;
  enclosed += u'\'';
  for (char16_t c : enclosed) {
    if (c == u'\'') {
      quoted = !quoted;
    } else if (c == u'-' && !quoted) {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

}  // namespace

int CGiTreeRowset::StartRowset(int32_t command, int32_t addNewResultSet) {
  return Guard("StartRowset", [&] {
    // A new command's rows join the rows held, each in its sorted place.
    if (ordering_) ordering_->EnsureSorted(CGiTreeOrder::kAllRows);
    if (command == 0) command = oCmdContainer->GetCommandCount();
    CGiCmdTree* tree = oCmdContainer->GetCommand(command);
    if (tree == nullptr || tree->Root() == nullptr) {
      throw CGiTreeRowsetException("Command number not executed", "StartRowset", nullptr);
    }
    std::unique_ptr<CItems> result;
    try {
      // The rules the parser took for this statement, else the session's.
      oLangRules = tree->TakeFreshRules();
      if (!oLangRules) oLangRules = oCmdContainer->TermRepositories().WordRules();
      // Terms of one findex share its reader, open until the evaluation ends.
      const CGiFIndexCache::Statement statement(*findexes_);
      EvaluateNode(*tree->Root(), result);
    } catch (...) {
      oSoundRules.reset();
      oLangRules.reset();
      oCmdContainer->TermRepositories().Clear();
      throw;
    }
    oSoundRules.reset();
    oLangRules.reset();
    oCmdContainer->TermRepositories().Clear();
    if (!result) result = NewResult(oCmdContainer->firstHeader.GetItemsDef(), 0);
    if (oCmdContainer->headerValid != 0) {
      oCmdContainer->orderClause = oCmdContainer->firstHeader.KeyName + " ASC";
    }
    if (bHasResult == 0 || !BS) {
      oCmdContainer->scoreActive = 0;
      SetResult(std::move(result));
    } else {
      // Rows of another width never join the stored rows.
      if (!SameLayout(BS->Descriptor(), result->Descriptor())) {
        throw CGiTreeRowsetException(kErrFindexTypesDiffer, "StartRowset", nullptr);
      }
      if (addNewResultSet != 0 && BS->Descriptor().c2 != 0) {
        // Rows tagged already: the new command's rows go behind them in
        // place, so that each result set added costs its own rows only.
        AppendResultset(*result);
      } else {
        CItemsDef def = BS->Descriptor();
        if (addNewResultSet != 0) def.c2 = 1;
        auto output = std::make_unique<CItems>(def);
        if (addNewResultSet != 0) {
          ++nCommands;
          AddResultset(*result, *output);
        } else {
          UnionResultset(*result, *output);
        }
        SetResult(std::move(output));
      }
    }
    WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Total resulting items for search: %i",
               nTotal);
    return 0;
  });
}

void CGiTreeRowset::EvaluateNode(const CGiCmdNode& node, std::unique_ptr<CItems>& result) {
  if (node.kind == kNodeTerm) {
    const int32_t term_words = EvaluateTerm(node, result);
    ReduceTerm(*result, term_words);
    return;
  }
  if (node.kind != kNodeOperator || !node.left || !node.right) return;
  if (node.op == kOpAnd && node.left->kind == kNodeTerm && node.right->kind == kNodeTerm) {
    // Both terms' rows, cut to the ids that both hold before they are
    // reduced: the AND keeps no other id, and each id's reduced row
    // depends on that id's rows alone.
    const int32_t left_words = EvaluateTerm(*node.left, result);
    std::unique_ptr<CItems> right;
    const int32_t right_words = EvaluateTerm(*node.right, right);
    KeepCommonIds(*result, *right);
    ReduceTerm(*result, left_words);
    ReduceTerm(*right, right_words);
    MergeTwoResultset(result, right, node.op, 0, 0, 1, WideToAnsi(node.left->indexName));
    return;
  }
  EvaluateNode(*node.left, result);
  std::unique_ptr<CItems> right;
  EvaluateNode(*node.right, right);
  if (!result || !right) return;  // a side above the terms that found nothing to evaluate
  // The left side is named by its first term: the terms of one side share
  // their layout (else error 10 stopped it).
  MergeTwoResultset(result, right, node.op, 0, 0, 1,
                    WideToAnsi(CGiCmdTree::FindFirstIndexW(*node.left)));
}

void CGiTreeRowset::ReduceTerm(CItems& rows, int32_t term_words) {
  if (rows.Descriptor().c1 != 0) ReduceItems(rows, rows.Descriptor().c0, term_words);
}

int32_t CGiTreeRowset::EvaluateTerm(const CGiCmdNode& node, std::unique_ptr<CItems>& result) {
  {
    const CGiRepository& repository = oCmdContainer->TermRepositories().Open(node.indexName);
    if (oCmdContainer->headerValid == 0) {
      oCmdContainer->CopyFirstHeader(repository.GetFindex(0).header);
    }
    // A word that the word pipeline empties is dropped as the builder drops
    // it: no lookup, no phrase slot, not counted.
    std::vector<WordForms> forms;
    if (node.phrase) CollectForms(*node.phrase, repository, node.flags, forms);
    const int32_t term_words = static_cast<int32_t>(
        std::count_if(forms.begin(), forms.end(), [](const WordForms& f) { return f.has_value(); }));
    if (node.phrase) {
      size_t next = 0;
      EvaluatePhrase(*node.phrase, repository, node.flags, node.number, forms, next, result,
                     term_words);
    }
    // A term without a kept word finds nothing.
    if (!result) result = NewResult(repository.GetFindex(0).header.GetItemsDef(), 0);
    return term_words;
  }
}

void CGiTreeRowset::CollectForms(const CGiCmdNode& node, const CGiRepository& repository,
                                 int32_t flags, std::vector<WordForms>& forms) {
  if (node.kind == kNodePhraseWord) {
    forms.push_back(SearchForms(node.word, repository, flags));
  } else if (node.kind == kNodeOperator && node.left && node.right) {
    CollectForms(*node.left, repository, flags, forms);
    CollectForms(*node.right, repository, flags, forms);
  }
}

void CGiTreeRowset::EvaluatePhrase(const CGiCmdNode& node, const CGiRepository& repository,
                                   int32_t flags, int32_t number,
                                   const std::vector<WordForms>& forms, size_t& next,
                                   std::unique_ptr<CItems>& result, int32_t words) {
  if (node.kind == kNodeOperator && node.left && node.right) {
    EvaluatePhrase(*node.left, repository, flags, number, forms, next, result, words);
    std::unique_ptr<CItems> right;
    EvaluatePhrase(*node.right, repository, flags, number, forms, next, right, words);
    // A side without a kept word takes no slot: the other side stands alone.
    if (!right) return;
    if (!result) {
      result = std::move(right);
      return;
    }
    MergeTwoResultset(result, right, node.op, flags, number, words, repository.Name());
    return;
  }
  if (node.kind != kNodePhraseWord || next >= forms.size()) return;
  const WordForms& word = forms[next++];
  if (!word) return;
  if (word->empty()) {
    result = NewResult(repository.GetFindex(0).header.GetItemsDef(), 0);
    return;
  }
  GenerateOneResultset((*word)[0], repository, result, flags, number);
  for (size_t form = 1; form < word->size(); ++form) {
    std::unique_ptr<CItems> more;
    GenerateOneResultset((*word)[form], repository, more, flags, number);
    MergeTwoResultset(result, more, kOpOr, flags, number, words, repository.Name());
  }
}

CGiTreeRowset::WordForms CGiTreeRowset::SearchForms(std::u16string_view word,
                                                    const CGiRepository& repository,
                                                    int32_t flags) {
  const int32_t type = repository.findexType;
  if (type != kValueStr && type != kValueWStr) return OneForm(std::u16string(word));
  const bool stemming = repository.SupportStemming != 0;
  const bool sound = (flags & kTermSoundAlike) != 0 && type == kValueStr;
  if (sound) return CutForms(word, type, stemming, true);
  if (forms_rules_ != oLangRules || forms_kept_ >= kMostKeptForms) {
    for (FormsByWord& kept : kept_forms_) kept.clear();
    forms_kept_ = 0;
    forms_rules_ = oLangRules;
  }
  FormsByWord& kept = kept_forms_[(type == kValueWStr ? 2 : 0) + (stemming ? 1 : 0)];
  if (const auto found = kept.find(word); found != kept.end()) return found->second;
  WordForms forms = CutForms(word, type, stemming, false);
  kept.emplace(std::u16string(word), forms);
  ++forms_kept_;
  return forms;
}

CGiTreeRowset::WordForms CGiTreeRowset::CutForms(std::u16string_view word, int32_t type,
                                                 bool stemming, bool sound) {
  // The builder's pipeline: casing, stop words, lang.txt and, for 8-bit
  // words, stemming; sound variants come between translation and stemming.
  // The sound rules are read by the first sound-alike word of a search.
  if (sound && !oSoundRules) {
    oSoundRules = std::make_unique<CGiRules>(oSettings);
    oSoundRules->LoadRules("sound.txt");
  }
  // One word at a time: the cutter cuts nothing, so it needs no separators.
  const CWordCutter cutter(oLangRules.get(), {}, stemming && !sound);
  if (type == kValueWStr) {
    std::u16string stored;
    if (!cutter.ProcessWordW(word, stored)) return std::nullopt;
    return OneForm(std::move(stored));
  }
  // A character outside the code page is in no word of 8-bit text (the
  // stored word holds "?" for it): the word finds nothing, neither as a
  // literal "?" nor as a wildcard.
  if (!IsAnsiText(word)) return std::vector<std::u16string>();
  std::string stored;
  if (!cutter.ProcessWord(WideToAnsi(word), stored)) return std::nullopt;
  if (!sound) return OneForm(AnsiToWide(stored));
  std::u16string variants = AnsiToWide(stored);
  oSoundRules->ApplySound2(variants);
  if (!oSoundRules->IsLoaded()) variants += u' ';
  std::vector<std::u16string> forms;
  size_t start = 0;
  while (start < variants.size()) {
    const size_t end = variants.find(u' ', start);
    if (end == start || end == std::u16string::npos) break;
    std::string variant = WideToAnsi(variants.substr(start, end - start));
    if (stemming) variant = CStemmer::StemText(variant);
    // A variant that stemming empties is dropped as such a word is.
    if (!variant.empty()) forms.push_back(AnsiToWide(variant));
    start = end + 1;
  }
  if (forms.empty()) return std::nullopt;
  return forms;
}

int CGiTreeRowset::GenerateOneResultset(std::u16string_view word,
                                        const CGiRepository& repository,
                                        std::unique_ptr<CItems>& result, int32_t flags,
                                        int32_t number) {
  try {
    std::unique_ptr<CItems> rows = SearchNext(repository, word, flags, number);
    WriteTrace(oSettings.TraceFlag2, kTraceGenerate, "Setting Resultset");
    result = std::move(rows);
    return 0;
  } catch (...) {
    nTotal = 0;
    throw;
  }
}

std::unique_ptr<CItems> CGiTreeRowset::SearchNext(const CGiRepository& repository,
                                                  std::u16string_view word, int32_t flags,
                                                  int32_t number) {
  return Guard("SearchNext", [&] {
    const CItemsDef def = repository.GetFindex(0).header.GetItemsDef();
    const int32_t type = repository.GetFindex(0).header.IndexType;
    const bool fuzzy = (flags & (kTermSimilarity | kTermEditDistance)) != 0 &&
                       (type == kValueStr || type == kValueWStr);
    // Keys only: a lookup reads no row of them.
    CSortEntry start(nullptr);
    CSortEntry stop(nullptr);
    CSplit split;
    bool split_made = false;
    int16_t single = 1;
    if (type == kValueInt) {
      std::vector<std::u16string> pieces;
      std::u16string piece;
      for (char16_t c : std::u16string(word) + u"-") {
        if (c != u'-') {
          piece += c;
        } else if (!piece.empty()) {
          pieces.push_back(std::move(piece));
          piece.clear();
        }
      }
      const std::string& findex = repository.GetFindex(0).name;
      if (pieces.empty()) {
        throw CGiTreeRowsetException(kNumberTermForms, "SearchNext", nullptr, findex, word);
      }
      start.SetKeyInt(NumberPiece(pieces[0], findex, word));
      if (pieces.size() > 1) {
        stop.SetKeyInt(NumberPiece(pieces[1], findex, word));
        single = 0;
      }
    } else if (type == kValueTimestamp) {
      const std::vector<std::u16string> tokens = DateTokens(word);
      if (tokens.empty()) throw CGiTreeRowsetException::Wrap("SearchNext", nullptr);
      CheckDateTokens(tokens, repository.GetFindex(0).name, word);
      CValue from;
      const int precision = ReadRangeDate(tokens[0], from);
      start.SetKeyDate(from.tval);
      if (tokens.size() > 1) {
        // A range ends with the whole period of its last date: its last
        // day, hour or minute when the date stops there.
        CValue to;
        const int to_precision = ReadRangeDate(tokens[1], to);
        if (to_precision != 0) to.SetEndOfPeriod(to_precision);
        stop.SetKeyDate(to.tval);
        single = 0;
      } else if (precision != 0) {
        from.SetEndOfPeriod(precision);
        stop.SetKeyDate(from.tval);
        single = 0;
      }
    } else {
      std::u16string from = u"\x01";
      if (!fuzzy) {
        split.SplitW(word);
        split_made = true;
        if (split.pieceCount > 0 && split.pieceKind[0] == kPieceLiteral) from = split.pieces[0];
      }
      std::u16string to;
      if (split_made && split.quick != 0 && split.trailingStar != 0) {
        to = PrefixRangeEnd(from, type == kValueWStr);
        single = 0;
      }
      if (type == kValueWStr) {
        start.SetKeyStrW(from.c_str());
        stop.SetKeyStrW(to.c_str());
      } else {
        start.SetKeyStr(WideToAnsi(from).c_str());
        stop.SetKeyStr(WideToAnsi(to).c_str());
      }
    }

    // A term of one word reads one run from each findex: their rows lie
    // joined in runs. The first read's count row stands in row 0, and each
    // later read's count row lands on the last row held, which stands aside
    // as the closing row for the read and is put back after it. One word's
    // runs from a findex and its companions so lie as one result once read,
    // without a copy, when they follow one another; each read's count row
    // is kept to give the working form that a merge needs otherwise. Other
    // terms read each findex's runs behind those before, in working form.
    const bool join = single != 0 && !fuzzy && (!split_made || split.quick != 0);
    auto runs = std::make_unique<CItems>(def);
    const size_t width = static_cast<size_t>(runs->ItemCount());
    std::vector<CJoinedRead> reads;
    std::vector<CChainPart> parts;
    bool any_replaced = false;
    std::vector<CGiKeyList> deleted;
    bool any_hit = false;
    // The findexes that found rows; with one of them, the run of the one
    // word it read (-1 for rows of a scan or a range).
    int32_t findexes_hit = 0;
    CGiFIndex* run_findex = nullptr;
    int32_t run_start = -1;
    const auto read = [&](CGiFIndex& findex, int32_t chain, bool append) {
      const int32_t held = runs->Count();
      const bool closed = held > 0 && RowAt(*runs, held - 1)[0] == 0;
      // Where the read's first count row lands.
      const int32_t at = join && held >= 2 ? held - 2 : closed ? held - 1 : held;
      std::vector<int32_t> aside;
      if (join && held >= 2) {
        aside.assign(RowAt(*runs, at), RowAt(*runs, at) + width);
        runs->Truncate(held - 1);
        std::fill_n(runs->GetRow(at), width, 0);
      }
      CJoinedRead joined{&findex, -1, at + 1, at + 1, {}};
      parts.push_back({chain, at, {}});
      const bool hit = GetItems(findex, split, split_made, start, stop, word, *runs, flags,
                                number, single, append, joined.run_start);
      if (hit && join) {
        joined.head.assign(RowAt(*runs, at), RowAt(*runs, at) + width);
        joined.end = runs->Count() - 1;
      }
      if (!aside.empty()) {
        std::copy(aside.begin(), aside.end(), runs->GetRow(at));
        if (!hit) std::fill_n(runs->AppendRows(1), width, 0);
      }
      reads.push_back(std::move(joined));
      return hit;
    };
    // Each findex and each companion is read under the reader count of its
    // own lock, which opening takes and the lease's end gives back. The
    // findex's count is held until its last companion is read: a close
    // publishes a findex with its companions under all the findex's counts,
    // so the chain read is one set, old or new, never a mix.
    for (int32_t index = 0; index < repository.GetCount(); ++index) {
      const std::string& name = repository.GetFindex(index).name;
      CGiFIndexCache::Lease findex = findexes_->Open(name);
      if (!SameLayout(findex->Header().GetItemsDef(), def)) {
        throw CGiTreeRowsetException(kErrFindexTypesDiffer, "SearchNext", nullptr);
      }
      WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Searching index: %s", name);
      const int32_t chain_first = runs->Count();
      if (read(*findex, index, index > 0)) {
        any_hit = true;
        ++findexes_hit;
        run_findex = &*findex;
        run_start = reads.back().run_start;
      }
      // The rows of the chain are noted for the next read of the word's run
      // (GetItems takes their room before it reads).
      CGiFIndex* const chain_base = join && reads.back().run_start >= 0 ? &*findex : nullptr;
      const int32_t chain_start = reads.back().run_start;
      WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Got items");
      deleted.emplace_back();
      findex->ReadDel(deleted.back());
      const CGiFIndex* opened = &*findex;
      WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Looping through additional indexes");
      for (int companion_no = 1;; ++companion_no) {
        const std::string companion_name = CompanionName(name, companion_no);
        WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Looking for additional index: %s",
                   companion_name);
        // Only a missing companion ends the list; a locked or damaged one fails.
        CGiFIndexCache::Lease companion = findexes_->OpenIfPresent(companion_name, opened);
        if (!companion) {
          WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Additional index %s doesn't exist",
                     companion_name);
          break;
        }
        if (!SameLayout(companion->Header().GetItemsDef(), def)) {
          throw CGiTreeRowsetException(kErrFindexTypesDiffer, "SearchNext", nullptr);
        }
        WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Found additional index; %s",
                   companion_name);
        if (read(*companion, index, true)) {
          any_hit = true;
          ++findexes_hit;
        }
        any_replaced = companion->ReadReplacedKeys(parts.back().replaced) == 0 || any_replaced;
        companion.Done();
      }
      // Parked, the reader stays in the cache for the rest of the search.
      findex.Done();
      if (chain_base != nullptr) chain_base->NoteChainRows(chain_start, runs->Count() - chain_first);
    }
    if (!any_hit) {
      WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Empty Search");
      auto empty = NewResult(def, 0);
      empty->GetRow(0)[0] = 0;
      return empty;
    }
    std::unique_ptr<CItems> rows;
    if (join && !any_replaced) rows = JoinedResult(runs, reads);
    if (!rows) {
      if (join) runs = WorkingForm(*runs, reads, parts);
      // A changed row is found by the words its newest companion holds.
      if (any_replaced) runs = DropReplacedRows(*runs, parts);
      // The order of one word's run is looked at once while its files are
      // kept open (they do not change under a reader).
      // (Rows dropped above leave a run in order that the file may not hold so.)
      const bool one_run =
          !any_replaced && findexes_hit == 1 && run_findex != nullptr && run_start >= 0;
      const bool known_in_order = one_run && run_findex->RunKnownInOrder(run_start);
      bool one_run_in_order = false;
      // A prefix, range or scan may read many words' runs: those are laid
      // out by id in one pass where that pays, else merged.
      rows = UnionWordRuns(*runs);
      if (!rows) rows = SortUniqueItems(std::move(runs), known_in_order, one_run_in_order);
      if (one_run && !known_in_order && one_run_in_order) run_findex->NoteRunInOrder(run_start);
    }
    WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Found a total of %i items", RowsOf(*rows));
    for (int32_t index = 0; index < repository.GetCount(); ++index) {
      const std::string& name = repository.GetFindex(index).name;
      const std::vector<int32_t>& keys = deleted[static_cast<size_t>(index)].keys;
      if (keys.empty()) {
        WriteTrace(oSettings.TraceFlag1, kTraceExclude, "No deleted items for index %s", name);
        continue;
      }
      WriteTrace(oSettings.TraceFlag1, kTraceExclude, "Found %i deleted items for index %s",
                 static_cast<int32_t>(keys.size()), name);
      Exclude(*rows, keys);
    }
    WriteTrace(oSettings.TraceFlag1, kTraceSearch, "Total resulting items for repository: %i",
               RowsOf(*rows));
    return rows;
  });
}

bool CGiTreeRowset::GetItems(CGiFIndex& findex, const CSplit& split, bool split_made,
                             const CSortEntry& start, const CSortEntry& stop,
                             std::u16string_view word, CItems& items, int32_t flags,
                             int32_t number, int16_t single, bool append,
                             int32_t& single_run_start) {
  single_run_start = -1;
  WriteTrace(oSettings.TraceFlag1, kTraceItems, "Starting");
  const int32_t type = findex.Header().IndexType;
  const bool fuzzy = (flags & (kTermSimilarity | kTermEditDistance)) != 0 &&
                     (type == kValueStr || type == kValueWStr);
  if (!fuzzy && (!split_made || split.quick != 0)) {
    WriteTrace(oSettings.TraceFlag1, kTraceItems, "Quick Search Starting");
    int32_t first = 0;
    int32_t end = 0;
    const int outcome = findex.FindStartStop(start, stop, first, end, single);
    if (outcome == kLookupNotFound) return false;
    if (outcome == kLookupNoStop) end = findex.GetDataFileSize();
    if (!append) items.Truncate(0);
    // The room that the rows of this run and its companions' took in the
    // last search of the word is taken at once, so that the rows held do
    // not move as the companions' runs join them.
    const int32_t chain_rows = single != 0 ? findex.ChainRowsHint(first) : 0;
    if (chain_rows > 0) items.AllocateMemoryPreserve(items.Count() + chain_rows + 1);
    const int32_t bytes = single != 0 ? findex.ReadRun(items, first)
                                      : findex.ReadMoreItems(items, first, end);
    if (single != 0) single_run_start = first;
    WriteTrace(oSettings.TraceFlag1, kTraceItems,
               "Quick Search. Number of items found in %s (including count item) : %i",
               findex.Header().IndexName, bytes / std::max(findex.GetRowSize(), 1));
    return true;
  }
  // A scan: every word of the findex from the start key on (for fuzzy terms
  // from the lowest key), consecutive matching words read as one run.
  int32_t leaf = 0;
  if (findex.FindBlockNum(start, leaf) == kLookupNotFound) return false;
  const int32_t threshold =
      (flags & kTermSimilarity) != 0 ? (number == -1 ? kSimilarityDefault : number)
                                     : (number == -1 ? kDistanceDefault : number);
  int32_t loaded = 0;
  bool any = false;
  bool in_run = false;
  int32_t run_start = 0;
  std::vector<CGiLeafRow> leaf_rows;
  while (leaf != 0) {
    // Each leaf is a work point (kept leaves are read without a block read).
    StopIfRaised<CGiTreeRowsetException>("GetItems");
    int32_t next = 0;
    findex.ReadLeaf(leaf, leaf_rows, next);
    for (const CGiLeafRow& leaf_row : leaf_rows) {
      int match = kMatchNo;
      if (fuzzy) {
        const std::u16string candidate = LeafWord(leaf_row.key);
        const int32_t measure = (flags & kTermSimilarity) != 0
                                    ? SimilarityW(candidate, word)
                                    : EditDistanceW(candidate, word);
        match = measure <= threshold ? kMatchYes : kMatchNo;
      } else if (leaf_row.key.Compare(start.Key()) >= 0) {
        match = WildcardMatchW(LeafWord(leaf_row.key), split);
      }
      if (match == kMatchYes) {
        if (!in_run) run_start = leaf_row.position;
        in_run = true;
        any = true;
        continue;
      }
      if (in_run) findex.ReadSingle(items, loaded, run_start, leaf_row.position);
      in_run = false;
      if (match == kMatchNoneLater) {
        leaf = 0;
        break;
      }
    }
    if (leaf != 0) leaf = next;
  }
  if (in_run) findex.ReadSingle(items, loaded, run_start, findex.GetDataFileSize());
  return any;
}

int CGiTreeRowset::MergeTwoResultset(std::unique_ptr<CItems>& left,
                                     std::unique_ptr<CItems>& right, int32_t op, int32_t flags,
                                     int32_t number, int32_t words,
                                     std::string_view findex) {
  if (op == kOpAnd || op == kOpAndNot || op == kOpOr || op == kOpPhraseJoint) {
    if ((flags & kTermProximity) != 0) op = kOpProximity;
  }
  const bool combine = op == kOpAnd || op == kOpOr || op == kOpPhraseJoint ||
                       op == kOpProximity || op == kOpAndNot;
  if (combine) {
    if (!SameLayout(left->Descriptor(), right->Descriptor()) ||
        left->ItemCount() != right->ItemCount()) {
      left.reset();
      right.reset();
      throw CGiTreeRowsetException(kErrFindexTypesDiffer, "MergeTwoResultset", nullptr);
    }
    if ((op == kOpPhraseJoint || op == kOpProximity) &&
        (left->Descriptor().c1 == 0 || right->Descriptor().c1 == 0)) {
      left.reset();
      right.reset();
      throw CGiTreeRowsetException(kErrNoPhrases, "MergeTwoResultset", nullptr,
                                   std::string(findex));
    }
  } else if (op != kOpFilter && op != kOpFilterNot) {
    return 0;
  }
  auto output = NewResult(left->Descriptor(), RowsOf(*left) + RowsOf(*right));
  if (op == kOpAndNot || op == kOpFilter || op == kOpFilterNot) {
    FilterResultsets(*left, *right, *output, op == kOpFilter ? kOpFilter : kOpFilterNot);
  } else {
    CombineResultsets(*left, *right, *output, op, number, words);
  }
  Finish(*output);
  left = std::move(output);
  right.reset();
  return 0;
}

int CGiTreeRowset::ReduceItems(CItems& rows, int32_t hasScore, int32_t words) {
  return Guard("ReduceItems", [&] {
    step_points::Reach("GiTreeRowset.Reduce");
    const RowLayout layout(rows.Descriptor());
    const bool scored = hasScore != 0 && layout.has_score;
    const int32_t full = 200 / Divisor(words);
    // Rows 0 to RowsOf(rows) exist: they are walked directly.
    const size_t width = static_cast<size_t>(rows.ItemCount());
    int32_t* const first = rows.Data() + width;
    int32_t* const end = first + static_cast<size_t>(RowsOf(rows)) * width;
    int32_t* write = first;
    CStopPoint<CGiTreeRowsetException> point("ReduceItems");
    if (scored && width == 3 && first < end) {
      // Id, score and position, the common layout: each row is written
      // over the slot of its id's block, so that the block's last row
      // stays, with the score of the block so far; a new id moves on to the
      // next slot. Rows move down (never up), and no branch depends on how
      // long a block is.
      int32_t* slot = first;
      int32_t best = std::max(0, first[1]);
      int32_t occurrences = 1;
      int32_t last_id = first[0];
      slot[1] = full + occurrences + best;
      for (const int32_t* row = first + 3; row < end; row += 3) {
        point.Step();
        const int32_t id = row[0];
        const int32_t score = row[1];
        const int32_t position = row[2];
        // Compared with the id held, not the one just written.
        const bool same = id == last_id;
        last_id = id;
        slot += same ? 0 : 3;
        occurrences = same ? occurrences + 1 : 1;
        best = std::max(same ? best : 0, score);
        // Id and score go in one 8-byte store (rows are little-endian).
        static_assert(std::endian::native == std::endian::little);
        const uint64_t id_and_score =
            static_cast<uint32_t>(id) |
            uint64_t{static_cast<uint32_t>(full + occurrences + best)} << 32;
        std::memcpy(slot, &id_and_score, sizeof id_and_score);
        slot[2] = position;
      }
      write = slot + 3;
    } else {
      int32_t* row = first;
      while (row < end) {
        const int32_t id = row[0];
        int32_t* block_end = row;
        int32_t best = 0;
        int32_t occurrences = 0;
        do {
          if (scored) best = std::max(best, block_end[layout.score]);
          block_end += width;
          ++occurrences;
        } while (block_end < end && block_end[0] == id);
        // The kept row of a block is its last row, with that row's
        // position; it moves down (never up), item by item.
        const int32_t* kept = block_end - width;
        if (write != kept) {
          for (size_t item = 0; item < width; ++item) write[item] = kept[item];
        }
        if (scored) write[layout.score] = full + occurrences + best;
        write += width;
        row = block_end;
        point.Step(static_cast<uint32_t>(occurrences));
      }
    }
    // Rows behind the count row's id carry no meaning any more.
    rows.GetRow(0)[0] = 1 + static_cast<int32_t>(static_cast<size_t>(write - first) / width);
    return 0;
  });
}

namespace {

// Appends a result row (no command tag) to an output with the command
// group, tagged with command.
void InsertTagged(CItems& output, const int32_t* row, int32_t source_items, int32_t command) {
  std::vector<int32_t> tagged(row, row + source_items);
  tagged.push_back(command);
  output.InsertItem(tagged.data());
}

}  // namespace

void CGiTreeRowset::AddResultset(const CItems& rows, CItems& output) {
  Guard("AddResultset", [&] {
    const bool tagged_before = BS->Descriptor().c2 != 0;
    output.AllocateMemory(RowsOf(*BS) + RowsOf(rows) + 1);
    std::vector<int32_t> count_row(static_cast<size_t>(output.ItemCount()), 0);
    output.InsertItem(count_row.data());
    CStopPoint<CGiTreeRowsetException> point("AddResultset");
    if (tagged_before && BS->ItemCount() == output.ItemCount()) {
      if (RowsOf(*BS) > 0) output.SetRows(output.Count(), BS->GetRow(1), RowsOf(*BS));
    } else if (tagged_before) {
      for (int32_t r = 1; r <= RowsOf(*BS); ++r) {
        point.Step();
        output.InsertItem(BS->GetRow(r));
      }
    } else {
      for (int32_t r = 1; r <= RowsOf(*BS); ++r) {
        point.Step();
        InsertTagged(output, BS->GetRow(r), BS->ItemCount(), 1);
      }
    }
    for (int32_t r = 1; r <= RowsOf(rows); ++r) {
      point.Step();
      InsertTagged(output, rows.GetRow(r), rows.ItemCount(), nCommands);
    }
    Finish(output);
    return 0;
  });
}

void CGiTreeRowset::AppendResultset(const CItems& rows) {
  Guard("AddResultset", [&] {
    const int32_t held = RowsOf(*BS);
    const int32_t fresh = RowsOf(rows);
    const int32_t command = oCmdContainer->GetCommandCount();
    const size_t source = static_cast<size_t>(rows.ItemCount());
    const size_t width = static_cast<size_t>(BS->ItemCount());
    if (width != source + 1) {
      throw CGiTreeRowsetException(kErrFindexTypesDiffer, "StartRowset", nullptr);
    }
    BS->Truncate(held + 1);
    // Grows the block geometrically; a refusal leaves the rows as they were.
    int32_t* out = BS->AppendRows(fresh);
    CStopPoint<CGiTreeRowsetException> point("AddResultset");
    for (int32_t r = 1; r <= fresh; ++r, out += width) {
      point.Step();
      std::copy_n(rows.GetRow(r), source, out);
      out[source] = command;
    }
    Finish(*BS);
    nTotal = held + fresh;
    nCommands = command;
    // The earlier commands' keys stand as counted; the new one holds a key
    // for each of its rows.
    command_keys_.resize(static_cast<size_t>(std::max(nCommands, 0)), 0);
    if (nCommands > 0) command_keys_[static_cast<size_t>(nCommands - 1)] = fresh;
    bHasResult = 1;
    if (ordering_) ordering_->ResultReplaced();
    return 0;
  });
}

void CGiTreeRowset::UnionResultset(const CItems& rows, CItems& output) {
  const bool tagged = BS->Descriptor().c2 != 0;
  const RowLayout layout(BS->Descriptor());
  const int32_t tag_item = BS->ItemCount() - 1;
  output.AllocateMemory(RowsOf(*BS) + RowsOf(rows) + 1);
  std::vector<int32_t> count_row(static_cast<size_t>(output.ItemCount()), 0);
  output.InsertItem(count_row.data());
  const auto insert_new = [&](const int32_t* row) {
    if (tagged) {
      InsertTagged(output, row, rows.ItemCount(), nCommands);
    } else {
      output.InsertItem(row);
    }
  };
  // Rows of earlier commands are kept as they stand, ahead of the rest;
  // only the last command's rows merge with the new ones, so that every
  // command holds each key once, in ascending order. (One pass over all
  // stored rows would meet one ascending run per command, and could store
  // a key of the last command twice.)
  CStopPoint<CGiTreeRowsetException> point("AddResultset");
  std::vector<const int32_t*> last;
  for (int32_t r = 1; r <= RowsOf(*BS); ++r) {
    point.Step();
    const int32_t* row = BS->GetRow(r);
    if (tagged && row[tag_item] < nCommands) {
      output.InsertItem(row);
    } else {
      last.push_back(row);
    }
  }
  size_t i = 0;
  int32_t j = 1;
  const size_t stored_rows = last.size();
  const int32_t new_rows = RowsOf(rows);
  while (i < stored_rows && j <= new_rows) {
    point.Step();
    const int32_t* stored = last[i];
    const int32_t* fresh = rows.GetRow(j);
    if (stored[0] < fresh[0]) {
      output.InsertItem(stored);
      ++i;
    } else if (stored[0] > fresh[0]) {
      insert_new(fresh);
      ++j;
    } else {
      output.InsertItem(stored);
      if (layout.has_score) {
        output.GetRow(output.Count() - 1)[layout.score] += fresh[layout.score];
      }
      ++i;
      ++j;
    }
  }
  for (; j <= new_rows; ++j) {
    point.Step();
    insert_new(rows.GetRow(j));
  }
  for (; i < stored_rows; ++i) {
    point.Step();
    output.InsertItem(last[i]);
  }
  Finish(output);
}
