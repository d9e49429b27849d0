/*
 * Orders, reverses and groups the rows of the result set (rowset_.BS) and serves a cursor over the
 * groups. SetOrder turns an order text into aOrderPairs and the command list's order clause.
 * SortItems sorts lazily: it keeps a copy of the rows plus a widened copy that carries the
 * attached order columns. EnsureSorted then places sorted rows only as far as they are asked for,
 * and every call that reorders or groups finishes any pending sort first. CollectItems folds the
 * ordered rows into one row per group (oItemsOut) with per-pair counts (oItemsOutCount), which the
 * group readers and the cursor methods read.
 */
#include "search/GiTreeOrder.h"

#include <algorithm>
#include <numeric>
#include <climits>

#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "search/GiOrder.h"

namespace {

// Failures are raised as CGiTreeRowset exceptions; unlike the session's Guard, this one takes no
// memory request.
template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiTreeRowsetException, CGiTreeRowsetUnknownException>(
      method, std::forward<Body>(body));
}

constexpr char kTraceOrder[] = "ZOZED.GiTreeRowset.SetOrder";
// The list items a row may carry (CItemsDef counts are int16).
constexpr int32_t kMaxListItems = 32000;

// The ","-separated entries of an order text; a "," inside '...' does not
// separate.
std::vector<std::string> SplitEntries(const std::string& text) {
  // Starts with one empty entry, so an empty text yields one empty entry and a trailing "," yields
  // an empty last one. Quote characters stay in the entry: "A,'x,y',B" splits into A, 'x,y' and B.
  std::vector<std::string> entries(1);
  bool in_quote = false;
  for (char c : text) {
    if (c == '\'') in_quote = !in_quote;
    if (c == ',' && !in_quote) {
      entries.emplace_back();
      continue;
    }
    entries.back() += c;
  }
  return entries;
}

// Every ASC of an order clause becomes DESC and every DESC becomes ASC.
std::string SwapDirections(const std::string& clause) {
  std::string swapped;
  for (const std::string& entry : SplitEntries(clause)) {
    std::string flipped = entry;
    // Only the word after the last blank is looked at. An entry with no blank, such as "NAME", is
    // kept as it is, and entries are joined again with "," and no blank.
    const size_t blank = entry.rfind(' ');
    if (blank != std::string::npos) {
      const std::string word = entry.substr(blank + 1);
      if (word == "ASC") flipped = entry.substr(0, blank + 1) + "DESC";
      if (word == "DESC") flipped = entry.substr(0, blank + 1) + "ASC";
    }
    if (!swapped.empty()) swapped += ',';
    swapped += flipped;
  }
  return swapped;
}

// The row of a key-ordered array holding id, or null.
const int32_t* FindById(const CItems& rows, int32_t id) {
  // Lower-bound binary search over rows 0 to Count()-1. The rows must be ascending by their first
  // item, and when an id repeats, the first row holding it is returned.
  int32_t low = 0;
  int32_t high = rows.Count();
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (rows.GetRow(middle)[0] < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < rows.Count() && rows.GetRow(low)[0] == id ? rows.GetRow(low) : nullptr;
}

// Marked noreturn so that PairOf can end on this call with no return after it.
[[noreturn]] void GroupNameNotFound(const char* method) {
  throw CGiTreeRowsetException("Group name not found", method, nullptr);
}

}  // namespace

CGiTreeOrder::CGiTreeOrder(CGiTreeRowset& rowset) : rowset_(rowset) {}

CGiTreeOrder::~CGiTreeOrder() = default;

// Reads names until GetAt returns 0. A name's index in this list is the column number that an
// OrderPair stores, and a column with several values appears once per value.
std::vector<std::string> CGiTreeOrder::ColumnList() const {
  std::vector<std::string> names;
  const CSafeArray& list = rowset_.oCmdContainer->orderColumns;
  CNameEntry entry;
  for (int index = 0; list.GetAt(index, entry) != 0; ++index) names.push_back(entry.text);
  return names;
}

// The number of values that Widen adds to each row after the row's own items.
int32_t CGiTreeOrder::AttachedValues() const {
  int32_t values = 0;
  for (const AttachedOrder& order : attached_) values += order.rows->Descriptor().c3;
  return values;
}

// Widen writes the attached values from this position on, right after the id, the c0 items, the c1
// items and the c3 items. With no rows, it is 1.
int32_t CGiTreeOrder::FirstColumnPosition() const {
  if (!rowset_.BS) return 1;
  const CItemsDef& layout = rowset_.BS->Descriptor();
  return 1 + layout.c0 + layout.c1 + layout.c3;
}

std::string CGiTreeOrder::KeyName() const {
  const CGiCmdContainer& commands = *rowset_.oCmdContainer;
  return commands.headerValid != 0 ? AnsiUpper(commands.firstHeader.KeyName) : std::string();
}

// "KEY" always names the key; the header's key name does so only when the header is valid.
bool CGiTreeOrder::IsKey(const std::string& name) const {
  const std::string key = KeyName();
  return name == "KEY" || (!key.empty() && name == key);
}

// The pending sort is dropped because its copies describe rows that have now been replaced; the
// order falls back to the key ascending, or to no clause without a valid header.
void CGiTreeOrder::ResultReplaced() {
  pending_.reset();
  aOrderPairs.clear();
  const std::string key = KeyName();
  rowset_.oCmdContainer->orderClause = key.empty() ? std::string() : key + " ASC";
}

int CGiTreeOrder::SetOrder(const char* text_in, int32_t add_order_clause) {
  return Guard("SetOrder", [&] {
    // The rows of the last sort take their places by the order they were
    // sorted by.
    EnsureSorted(kAllRows);
    const std::string text = CSTDFUN::TrimBlanks(AnsiUpper(text_in ? text_in : ""));
    WriteTrace(rowset_.oSettings.TraceFlag2, kTraceOrder, "Order: %s", text);
    CGiCmdContainer& commands = *rowset_.oCmdContainer;
    // REVERSE builds no new pairs. It flips the clause and every pair, and bReverse makes the next
    // SortItems reverse the rows rather than sort them.
    if (text == "REVERSE") {
      commands.orderClause = SwapDirections(commands.orderClause);
      for (OrderPair& pair : aOrderPairs) pair.descending = pair.descending != 0 ? 0 : 1;
      bReverse = 1;
      return 0;
    }
    // Built aside and taken over only when the whole text is read, so a
    // refused text leaves the former order in place.
    std::vector<OrderPair> pairs;
    int32_t key_ordered = 0;
    int32_t key_descending = 0;
    int16_t score_active = 0;
    std::string clause;
    for (const std::string& raw_entry : SplitEntries(text)) {
      const std::string entry = CSTDFUN::TrimBlanks(raw_entry);
      if (entry.empty()) continue;
      const size_t blank = entry.find(' ');
      const std::string name = entry.substr(0, blank);
      // SCORE defaults to descending and every other column to ascending. For example, "NAME DESC,
      // SCORE" gives the clause "NAME DESC,SCORE DESC".
      int32_t descending = name == "SCORE" ? 1 : 0;
      if (blank != std::string::npos) {
        const std::string rest = CSTDFUN::TrimBlanks(entry.substr(blank + 1));
        if (rest == "ASC") {
          descending = 0;
        } else if (rest == "DESC") {
          descending = 1;
        } else {
          throw CGiTreeRowsetException(kErrNoAscDesc, "SetOrder", nullptr);
        }
      }
      const char* direction = descending != 0 ? " DESC," : " ASC,";
      // The key adds no pair: Compare uses it only as the last tiebreak, wherever it appears in
      // the text.
      if (IsKey(name)) {
        key_ordered = 1;
        key_descending = descending;
        const std::string key = KeyName();
        if (!key.empty()) clause += key + direction;
        continue;
      }
      if (name == "SCORE") {
        if (!rowset_.BS || rowset_.BS->Descriptor().c0 == 0) {
          throw CGiTreeRowsetException(kErrNotOrderedByWeight, "SetOrder", nullptr);
        }
        pairs.push_back({kScore, descending});
        clause += std::string("SCORE") + direction;
        score_active = 1;
      } else {
        std::vector<std::string> columns = ColumnList();
        auto found = std::find(columns.begin(), columns.end(), name);
        if (found == columns.end()) {
          AttachOrder(name.c_str());
          columns = ColumnList();
          found = std::find(columns.begin(), columns.end(), name);
          if (found == columns.end()) {
            throw CGiTreeRowsetException("Column %S is not prepared for order", "SetOrder",
                                         nullptr, name);
          }
        }
        const int32_t index = static_cast<int32_t>(found - columns.begin());
        pairs.push_back({index, descending});
        // A column whose name fills two consecutive list entries, one per value, orders by both of
        // them.
        if (found + 1 != columns.end() && *(found + 1) == name) {
          pairs.push_back({index + 1, descending});
        }
        const size_t dot = name.find('.');
        clause += (dot == std::string::npos ? name : name.substr(dot + 1)) + direction;
      }
      // The limit is checked after each entry, so a text is refused as soon as it passes
      // kMaxOrderPairs pairs.
      if (pairs.size() > kMaxOrderPairs) {
        throw CGiTreeRowsetException("An order may hold at most %S columns", "SetOrder", nullptr,
                                     std::to_string(kMaxOrderPairs));
      }
    }
    if (!clause.empty()) clause.pop_back();
    aOrderPairs = std::move(pairs);
    bKeyOrdered = key_ordered;
    bKeyDescending = key_descending;
    bReverse = 0;
    commands.orderClause = std::move(clause);
    commands.scoreActive = score_active;
    commands.addOrderClause = add_order_clause;
    return 0;
  });
}

// Takes "ORDER.COLUMN". For an order already attached, it only checks that this column is in the
// list. Otherwise the order is opened read-only, and its key rows are copied so that the order can
// be closed when the call returns.
int CGiTreeOrder::AttachOrder(const char* text_in) {
  return Guard("AttachOrder", [&] {
    EnsureSorted(kAllRows);
    const std::string text = AnsiUpper(text_in ? text_in : "");
    const size_t dot = text.find('.');
    const std::string order_name = text.substr(0, dot);
    const std::string column = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    for (const AttachedOrder& order : attached_) {
      if (order.name != order_name) continue;
      const std::vector<std::string> columns = ColumnList();
      if (std::find(columns.begin(), columns.end(), text) != columns.end()) return 0;
      throw CGiTreeRowsetException("Column %S is not prepared for order", "AttachOrder", nullptr,
                                   column);
    }
    CGiOrder order(rowset_.oSettings);
    order.OpenOrder(order_name.c_str(), kMFileReadOnly);
    if (order.HasColumn(column.c_str()) == 0) {
      throw CGiTreeRowsetException("Column %S is not prepared for order", "AttachOrder", nullptr,
                                   column);
    }
    // For example, with 31000 values attached and an order whose header gives 1500, the total of
    // 32500 is refused.
    if (AttachedValues() + order.Header().RowCount > kMaxListItems) {
      throw CGiTreeRowsetException("Too many order columns are attached to the result",
                                   "AttachOrder", nullptr);
    }
    AttachedOrder attached{order_name, std::make_unique<CItems>(CItemsDef(
                                           0, 0, 0, static_cast<int16_t>(order.Header().RowCount)))};
    order.ReadKeyRows(*attached.rows);
    // Names are added for every column of the order, not only for the one asked for, with one
    // entry per value, each as "ORDER.NAME".
    for (const CGiOrderColumn& order_column : order.Columns()) {
      for (int32_t value = 0; value < order_column.values; ++value) {
        rowset_.oCmdContainer->orderColumns.Add(CNameEntry(order_name + "." + order_column.name));
      }
    }
    attached_.push_back(std::move(attached));
    return 0;
  });
}

// Builds a copy of BS with nTotal + 1 rows, in which row 0 carries only the first item of BS row
// 0. Each other row gets its own items, then each attached order's values in the order they were
// attached (kMissingItem where that id has no row), and then BS's last item when c2 is not 0. With
// 2 orders attached, a row costs 3 steps.
std::unique_ptr<CItems> CGiTreeOrder::Widen() const {
  const CItems& rows = *rowset_.BS;
  const CItemsDef& layout = rows.Descriptor();
  const int32_t own = 1 + layout.c0 + layout.c1 + layout.c3;
  const CItemsDef wide_layout(layout.c0, layout.c1, layout.c2,
                              static_cast<int16_t>(layout.c3 + AttachedValues()));
  auto wide = std::make_unique<CItems>(wide_layout);
  wide->AllocateMemory(rowset_.nTotal + 1);
  std::vector<int32_t> items(static_cast<size_t>(wide_layout.GetItemCount()), 0);
  items[0] = rows.GetRow(0)[0];
  wide->InsertItem(items.data());
  // A row and each look-up of its key count as steps of the work.
  CStopPoint<CGiTreeRowsetException> point("Widen");
  const auto steps_per_row = static_cast<uint32_t>(1 + attached_.size());
  for (int32_t row_index = 1; row_index <= rowset_.nTotal; ++row_index) {
    point.Step(steps_per_row);
    const int32_t* row = rows.GetRow(row_index);
    std::copy(row, row + own, items.begin());
    size_t position = static_cast<size_t>(own);
    for (const AttachedOrder& order : attached_) {
      const int32_t values = order.rows->Descriptor().c3;
      const int32_t* found = FindById(*order.rows, row[0]);
      for (int32_t value = 0; value < values; ++value) {
        items[position++] = found != nullptr ? found[1 + value] : kMissingItem;
      }
    }
    if (layout.c2 != 0) items.back() = row[rows.ItemCount() - 1];
    wide->InsertItem(items.data());
  }
  return wide;
}

// The first pair whose values differ decides, and a descending pair flips the sign. For a
// descending SCORE pair, scores 7 and 5 give 1, flipped to -1, so the row scoring 7 comes first.
// The key breaks ties only when it was named in the order.
int CGiTreeOrder::Compare(const int32_t* a, const int32_t* b, int32_t first_column) const {
  for (const OrderPair& pair : aOrderPairs) {
    const int32_t position = pair.Position(first_column);
    const int32_t left = a[position];
    const int32_t right = b[position];
    if (left != right) {
      const int result = left < right ? -1 : 1;
      return pair.descending != 0 ? -result : result;
    }
  }
  if (bKeyOrdered != 0 && a[0] != b[0]) {
    const int result = a[0] < b[0] ? -1 : 1;
    return bKeyDescending != 0 ? -result : result;
  }
  return 0;
}

// Returns the index of the first differing pair, or -1. It uses the pairs and the offset captured
// by CollectItems, not the current order.
int CGiTreeOrder::FindFirstDifference(const int32_t* a, const int32_t* b) const {
  for (size_t p = 0; p < group_pairs_.size(); ++p) {
    const int32_t position = group_pairs_[p].Position(group_first_column_);
    if (a[position] != b[position]) return static_cast<int>(p);
  }
  return -1;
}

// The first placed rows of BS are final. order holds the numbers 1 to total of the original rows,
// before holds those rows' contents, and wide holds their widened copies. Rows of BS beyond placed
// still hold stale contents, so every reader calls this before reading them.
void CGiTreeOrder::EnsureSorted(int32_t rows_wanted) {
  if (!pending_ || rows_wanted <= pending_->placed) return;
  PendingSort& sort = *pending_;
  const int32_t total = static_cast<int32_t>(sort.order.size());
  // Placing more than asked spares the next pages a pass over the rest
  // each; once a good part is asked for, the rest is sorted whole.
  int32_t target = std::max({rows_wanted, 2 * sort.placed, kFirstPlaced});
  // For example, with 8000 rows, any target of 1000 or more sorts all 8000 at once.
  if (target >= total / 8) target = total;
  // Equal rows come out in reverse of their former order unless the key
  // decides: a total order, so a partial and a whole sort agree. Each
  // comparison is a step of the work.
  step_points::Reach("GiTreeOrder.Sort");
  CStopPoint<CGiTreeRowsetException> point("SortItems");
  const auto goes_first = [&](int32_t a, int32_t b) {
    point.Step();
    const int order = Compare(sort.wide->GetRow(a), sort.wide->GetRow(b), sort.first_column);
    return order < 0 || (order == 0 && a > b);
  };
  const auto from = sort.order.begin() + sort.placed;
  try {
    if (target == total) {
      // partial_sort brings the smallest target minus placed rows of the rest into order. Since
      // the order is total, they follow the rows already placed.
      std::sort(from, sort.order.end(), goes_first);
    } else {
      std::partial_sort(from, sort.order.begin() + target, sort.order.end(), goes_first);
    }
  } catch (...) {
    // A sort stopped midway may leave a row number twice and another out
    // among the rows not placed: they are numbered afresh, so that the
    // next read sorts them again and no row is placed before it is sorted.
    std::vector<bool> is_placed(static_cast<size_t>(total) + 1, false);
    // Row numbers start at 1, hence the total + 1 flags.
    for (int32_t index = 0; index < sort.placed; ++index) {
      is_placed[static_cast<size_t>(sort.order[static_cast<size_t>(index)])] = true;
    }
    int32_t unplaced = sort.placed;
    for (int32_t row = 1; row <= total; ++row) {
      if (!is_placed[static_cast<size_t>(row)]) sort.order[static_cast<size_t>(unplaced++)] = row;
    }
    throw;
  }
  // The sorted rows take their places by copies, without a work point:
  // once sorted, they are all placed.
  CItems& rows = *rowset_.BS;
  // Original row r lies at offset (r-1) times width in before, and it goes to BS row index + 1.
  for (int32_t index = sort.placed; index < target; ++index) {
    rows.SetItem(index + 1, sort.before.data() +
                                static_cast<size_t>(sort.order[index] - 1) * sort.width);
  }
  sort.placed = target;
  if (target == total) pending_.reset();
}

// The state is saved before SetOrder, which already refuses a bad text without changing anything
// itself; if the sort then fails, the former order is put back whole.
int CGiTreeOrder::SortBy(const char* text, int32_t add_order_clause) {
  CGiCmdContainer& commands = *rowset_.oCmdContainer;
  std::vector<OrderPair> pairs = aOrderPairs;
  const int32_t key_ordered = bKeyOrdered;
  const int32_t key_descending = bKeyDescending;
  const int32_t reverse = bReverse;
  std::string clause = commands.orderClause;
  const int16_t score_active = commands.scoreActive;
  const int32_t add_clause = commands.addOrderClause;
  SetOrder(text, add_order_clause);
  try {
    return SortItems();
  } catch (...) {
    aOrderPairs = std::move(pairs);
    bKeyOrdered = key_ordered;
    bKeyDescending = key_descending;
    bReverse = reverse;
    commands.orderClause = std::move(clause);
    commands.scoreActive = score_active;
    commands.addOrderClause = add_clause;
    throw;
  }
}

int CGiTreeOrder::SortItems() {
  return Guard("SortItems", [&] {
    EnsureSorted(kAllRows);
    // After REVERSE the rows are reversed rather than sorted, and the order pairs are ignored.
    if (bReverse != 0) return ReverseItems();
    const int32_t total = rowset_.nTotal;
    if (!rowset_.BS || total < 1) return 0;
    CItems& rows = *rowset_.BS;
    // A single row needs no sort, but it still gets the row-0 item and the score update.
    if (total > 1) {
      for (const OrderPair& pair : aOrderPairs) {
        if (pair.column == kScore && rows.Descriptor().c0 == 0) {
          throw CGiTreeRowsetException(kErrNotOrderedByWeight, "SortItems", nullptr);
        }
      }
      // The rows are placed in their new order only as far as they are read
      // (EnsureSorted): a first page costs a partial sort.
      auto sort = std::make_unique<PendingSort>();
      sort->first_column = FirstColumnPosition();
      sort->wide = Widen();
      sort->width = static_cast<size_t>(rows.ItemCount());
      // For example, rows 5 items wide with 1000 rows hold (5000 + 1000) times 4 bytes, which
      // covers the copy of the rows plus the order vector.
      const size_t copied = sort->width * static_cast<size_t>(total);
      sort->held.emplace(static_cast<int64_t>((copied + static_cast<size_t>(total)) *
                                              sizeof(int32_t)),
                         "SortItems");
      sort->order.resize(static_cast<size_t>(total));
      std::iota(sort->order.begin(), sort->order.end(), 1);
      sort->before.assign(rows.GetRow(1), rows.GetRow(1) + copied);
      pending_ = std::move(sort);
      try {
        EnsureSorted(1);
      } catch (...) {
        // Nothing was placed: the rows keep their places and the order
        // they had (SortBy puts it back).
        pending_.reset();
        throw;
      }
    }
    rows.GetRow(0)[0] = total + 1;
    rowset_.UpdateMaxScore();
    return 0;
  });
}

int CGiTreeOrder::ReverseItems() {
  return Guard("ReverseItems", [&] {
    EnsureSorted(kAllRows);
    const int32_t total = rowset_.nTotal;
    if (!rowset_.BS || total < 1) return 0;
    CItems& rows = *rowset_.BS;
    const size_t width_items = static_cast<size_t>(rows.ItemCount());
    const auto swap_rows = [&](int32_t low, int32_t high) {
      std::swap_ranges(rows.GetRow(low), rows.GetRow(low) + width_items, rows.GetRow(high));
    };
    CStopPoint<CGiTreeRowsetException> point("ReverseItems");
    int32_t low = 1;
    try {
      // Row i swaps with row total + 1 - i. With 5 rows, the pairs are (1,5) and (2,4), and row 3
      // stays.
      for (int32_t high = total; low < high; ++low, --high) {
        point.Step();
        swap_rows(low, high);
      }
    } catch (...) {
      // Stopped midway: the pairs swapped are swapped back, so that the
      // rows stand as they stood.
      for (int32_t back = 1; back < low; ++back) swap_rows(back, total + 1 - back);
      throw;
    }
    rows.GetRow(0)[0] = total + 1;
    rowset_.UpdateMaxScore();
    return 0;
  });
}

int CGiTreeOrder::CollectItems() {
  return Guard("CollectItems", [&] {
    EnsureSorted(kAllRows);
    oItemsOutCount.clear();
    nGroups = 0;
    bCollected = 1;
    // The pairs and the offset are captured, so a later SetOrder does not change how the collected
    // groups are read.
    group_pairs_ = aOrderPairs;
    group_first_column_ = FirstColumnPosition();
    const int32_t total = rowset_.nTotal;
    // An empty result still counts as collected, with no groups.
    if (!rowset_.BS || total < 1) {
      oItemsOut = std::make_unique<CItems>(CItemsDef());
      return 0;
    }
    for (const OrderPair& pair : group_pairs_) {
      if (pair.column == kScore && rowset_.BS->Descriptor().c0 == 0) {
        throw CGiTreeRowsetException(kErrNotOrderedByWeight, "CollectItems", nullptr);
      }
    }
    const std::unique_ptr<CItems> wide = Widen();
    oItemsOut = std::make_unique<CItems>(wide->Descriptor());
    const size_t pair_count = group_pairs_.size();
    std::vector<int32_t> running(pair_count, 0);
    // A group's row is the wide row of its last row. The counts of the pairs from first_changed on
    // end here, while the earlier pairs keep counting, because their values go on into the next
    // group.
    auto close_group = [&](int32_t last_row, size_t first_changed) {
      oItemsOut->InsertItem(wide->GetRow(last_row));
      std::vector<int32_t> counts(pair_count, 0);
      for (size_t p = first_changed; p < pair_count; ++p) {
        counts[p] = running[p];
        running[p] = 0;
      }
      oItemsOutCount.push_back(std::move(counts));
      ++nGroups;
    };
    step_points::Reach("GiTreeOrder.Collect");
    // A row and a group count as steps of the work. A collection stopped
    // midway leaves none: the groups are not collected.
    CStopPoint<CGiTreeRowsetException> point("CollectItems");
    try {
      for (int32_t row = 2; row <= total; ++row) {
        point.Step();
        for (int32_t& count : running) ++count;
        const int e = FindFirstDifference(wide->GetRow(row), wide->GetRow(row - 1));
        if (e >= 0) close_group(row - 1, static_cast<size_t>(e));
      }
      for (int32_t& count : running) ++count;
      close_group(total, 0);
      // Carry each count up to the first group of its run (one pass from
      // the bottom, so a count climbs over every 0 above it).
      for (int32_t group = nGroups - 2; group >= 0; --group) {
        point.Step();
        for (size_t p = 0; p < pair_count; ++p) {
          int32_t& here = oItemsOutCount[group][p];
          int32_t& below = oItemsOutCount[group + 1][p];
          if (here == 0) std::swap(here, below);
        }
      }
    } catch (...) {
      oItemsOut = std::make_unique<CItems>(CItemsDef());
      oItemsOutCount.clear();
      nGroups = 0;
      bCollected = 0;
      throw;
    }
    // nCurrentGroup is not reset here; the end flag is set from where the cursor already stands.
    bEOF = nCurrentGroup >= nGroups ? 1 : 0;
    return 0;
  });
}

void CGiTreeOrder::CheckCollected(const char* method) const {
  if (bCollected == 0) {
    throw CGiTreeRowsetException("Result set has not been collected", method, nullptr);
  }
}

void CGiTreeOrder::CheckCursor(const char* method) const {
  // Only 0 to nGroups - 1 is valid. The cursor may stand at nGroups after MoveNext, and a result
  // that was never collected has no groups at all.
  if (nCurrentGroup < 0 || nCurrentGroup >= nGroups) {
    throw CGiTreeRowsetException("Out of bound", method, nullptr);
  }
}

std::string CGiTreeOrder::ColumnArgument(const char* column, const char* method) const {
  const std::string name = column ? column : "";
  // The length is checked before upper-casing, and a null column becomes an empty name.
  if (name.size() > kMaxColumnName) {
    throw CGiTreeRowsetException("A column name may have at most %S characters", method, nullptr,
                                 std::to_string(kMaxColumnName));
  }
  return AnsiUpper(name);
}

size_t CGiTreeOrder::PairOf(const std::string& column, const char* method) const {
  // An empty name or the key means the last pair, which is the finest grouping. Any other name
  // must be both in the list and among the collected pairs.
  if (column.empty() || IsKey(column)) {
    if (group_pairs_.empty()) GroupNameNotFound(method);
    return group_pairs_.size() - 1;
  }
  const std::vector<std::string> columns = ColumnList();
  const auto found = std::find(columns.begin(), columns.end(), column);
  if (found == columns.end()) GroupNameNotFound(method);
  const int32_t index = static_cast<int32_t>(found - columns.begin());
  for (size_t p = 0; p < group_pairs_.size(); ++p) {
    if (group_pairs_[p].column == index) return p;
  }
  GroupNameNotFound(method);
}

// Counts only the groups where pair p has a nonzero count, that is, where its value starts.
// Starting at nStart (at least 1), it writes at most nNum of them, and nNum below 1 sets no limit.
// For example, nStart 3 and nNum 2 write the 3rd and 4th such groups.
template <class Write>
int32_t CGiTreeOrder::WalkPage(size_t p, Write&& write) const {
  // A page that starts beyond the last row starts beyond the last group.
  if (rowset_.PagePastEnd()) return 0;
  const int32_t first = std::max(rowset_.nStart, 1);
  const int32_t wanted = rowset_.nNum < 1 ? INT32_MAX : rowset_.nNum;
  int32_t value_number = 0;
  int32_t written = 0;
  CStopPoint<CGiTreeRowsetException> point("WalkPage");
  for (int32_t group = 0; group < nGroups && written < wanted; ++group) {
    point.Step();
    if (oItemsOutCount[group][p] == 0) continue;
    if (++value_number < first) continue;
    write(group);
    ++written;
  }
  return written;
}

int32_t CGiTreeOrder::GetGroupString(std::string& out, const char* column, int32_t) {
  return Guard("GetGroupString", [&] {
    const std::string name = ColumnArgument(column, "GetGroupString");
    CheckCollected("GetGroupString");
    const size_t p = PairOf(name, "GetGroupString");
    const int32_t position =
        name.empty() || IsKey(name) ? 0 : group_pairs_[p].Position(group_first_column_);
    std::string text = "(";
    const int32_t written = WalkPage(p, [&](int32_t group) {
      text += std::to_string(oItemsOut->GetRow(group)[position]) + ",";
    });
    // A page with no groups gives "()".
    if (text.back() == ',') text.pop_back();
    out = text + ")";
    return written;
  });
}

int32_t CGiTreeOrder::GetGroupKeyString(std::string& out, const char* column, int32_t) {
  return Guard("GetGroupKeyString", [&] {
    const std::string name = ColumnArgument(column, "GetGroupKeyString");
    CheckCollected("GetGroupKeyString");
    const size_t p = PairOf(name, "GetGroupKeyString");
    std::string text = "(";
    // Writes the ids of the group rows, that is, the id of each group's last row.
    const int32_t written = WalkPage(
        p, [&](int32_t group) { text += std::to_string(oItemsOut->GetRow(group)[0]) + ","; });
    if (text.back() == ',') text.pop_back();
    out = text + ")";
    return written;
  });
}

int32_t CGiTreeOrder::GetValue(const char* column) {
  return Guard("GetValue", [&] {
    std::string name = ColumnArgument(column, "GetValue");
    if (name.empty()) name = "KEY";
    CheckCursor("GetValue");
    const int32_t* row = oItemsOut->GetRow(nCurrentGroup);
    if (name == "SCORE") {
      if (oItemsOut->Descriptor().c0 == 0) {
        throw CGiTreeRowsetException(kErrNotOrderedByWeight, "GetValue", nullptr);
      }
      // The score is item 1, the first item after the id.
      return row[1];
    }
    if (IsKey(name)) return row[0];
    CheckCollected("GetValue");
    const std::vector<std::string> columns = ColumnList();
    const auto found = std::find(columns.begin(), columns.end(), name);
    const int32_t position = group_first_column_ + static_cast<int32_t>(found - columns.begin());
    if (found == columns.end() || position >= oItemsOut->ItemCount()) GroupNameNotFound("GetValue");
    return row[position];
  });
}

int32_t CGiTreeOrder::GetCount(const char* column) {
  return Guard("GetCount", [&] {
    const std::string name = ColumnArgument(column, "GetCount");
    CheckCursor("GetCount");
    CheckCollected("GetCount");
    // Reads the current group's count for that pair, which is 0 on a group that continues an
    // earlier value.
    return oItemsOutCount[nCurrentGroup][PairOf(name, "GetCount")];
  });
}

int CGiTreeOrder::MoveNext() {
  // The cursor can move one place past the last group and no further. With 3 groups, cursor 2
  // moves to 3 and the end flag is set.
  if (nCurrentGroup < nGroups) {
    ++nCurrentGroup;
    if (nCurrentGroup == nGroups) bEOF = 1;
  }
  bBOF = 0;
  return 0;
}

int CGiTreeOrder::MovePrev() {
  // The cursor stops at group 0, where the begin flag is set; stepping back from past the end
  // clears the end flag.
  if (nCurrentGroup > 0) --nCurrentGroup;
  bBOF = nCurrentGroup == 0 ? 1 : 0;
  if (nCurrentGroup < nGroups) bEOF = 0;
  return 0;
}
