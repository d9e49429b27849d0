#include "search/GiTreeRowset.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/GlobalDefs.h"
#include "core/GlobalRules.h"
#include "core/Guard.h"
#include "core/Trace.h"
#include "search/GiFIndex.h"
#include "platform/CodePage.h"
#include "search/GiTreeOrder.h"
#include "search/GiRules.h"

namespace {

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiTreeRowsetException, CGiTreeRowsetUnknownException>(
      method, std::forward<Body>(body));
}

constexpr char kSortStringTrace[] = "ZOZED.GiTreeRowset.GetSortString";

// Whether a key string names at least one key: "()", "0;();" and ");" do not.
bool HoldsKey(const std::string& keys) {
  for (size_t pos = 0; pos + 1 < keys.size(); ++pos) {
    if (keys[pos] == '(' && keys[pos + 1] != ')') return true;
  }
  return false;
}

}  // namespace

CGiTreeRowset::CGiTreeRowset(const CGlobalDefs& settings, CGiFIndexCache* findexes,
                             CGiTermRepositories* terms)
    : own_findexes_(findexes != nullptr
                        ? nullptr
                        // Readers only read the settings.
                        : std::make_unique<CGiFIndexCache>(const_cast<CGlobalDefs&>(settings))),
      findexes_(findexes != nullptr ? findexes : own_findexes_.get()),
      oCmdContainer(std::make_unique<CGiCmdContainer>(settings, terms)),
      oSettings(settings) {}

CGiTreeRowset::~CGiTreeRowset() = default;

int CGiTreeRowset::SetResult(std::unique_ptr<CItems> rows) {
  BS = std::move(rows);
  nTotal = 0;
  if (BS && BS->Count() > 0) {
    const int32_t claimed = BS->GetRow(0)[0] - 1;
    nTotal = std::clamp(claimed, 0, BS->Count() - 1);
  }
  nCommands = oCmdContainer->GetCommandCount();
  bHasResult = 1;
  if (ordering_) ordering_->ResultReplaced();
  return 0;
}

const CItems* CGiTreeRowset::GetResult() {
  if (ordering_) ordering_->EnsureSorted(CGiTreeOrder::kAllRows);
  return BS.get();
}

CGiTreeOrder& CGiTreeRowset::Ordering() {
  if (!ordering_) ordering_ = std::make_unique<CGiTreeOrder>(*this);
  return *ordering_;
}

int CGiTreeRowset::SetLimits(int32_t start, int32_t count) {
  start = std::max(start, 1);
  page_past_end_ = start > nTotal;
  if (page_past_end_) {
    nNum = 0;
    return 0;
  }
  // In 64 bits: start + count may lie beyond the int32 range.
  const int64_t rows_left = int64_t{nTotal} - start + 1;
  nNum = static_cast<int32_t>(std::clamp<int64_t>(count, 0, rows_left));
  nStart = start;
  return 0;
}

int CGiTreeRowset::GetSortString(std::string& out, int32_t command) {
  return Guard("GetSortString", [&] {
    if (command == 0) command = oCmdContainer->GetCommandCount();
    WriteTrace(oSettings.TraceFlag2, kSortStringTrace, "Getting keys for cmd: %i", command);
    const bool scored_form = oCmdContainer->scoreActive != 0;
    if (nTotal == 0 || !BS) {
      WriteTrace(oSettings.TraceFlag2, kSortStringTrace, "Result set is empty");
      out = scored_form ? "0;();" : "()";
      return 0;
    }
    WriteTrace(oSettings.TraceFlag2, kSortStringTrace,
               scored_form ? "Score is active" : "score is not active");
    const CItemsDef& layout = BS->Descriptor();
    const bool has_scores = layout.c0 != 0;
    const bool has_tags = layout.c2 != 0;
    const int32_t tag_item = BS->ItemCount() - 1;
    const int32_t first_row = std::max(nStart, 1);
    const int32_t end_row = std::min(nStart + nNum, BS->Count());
    if (ordering_) ordering_->EnsureSorted(end_row - 1);
    // At most 11 characters and a separator per key, and per score 11
    // characters and ";(" and ");"; written in place, then cut to length.
    const size_t rows = static_cast<size_t>(std::max(end_row - first_row, 0));
    std::string keys(rows * (scored_form ? 28 : 12) + 4, '\0');
    char* at = keys.data();
    const auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
    const auto put_number = [&at, &keys](int32_t value) {
      at = std::to_chars(at, keys.data() + keys.size(), value).ptr;
    };
    if (!scored_form) put("(");
    bool first_written = true;
    int32_t last_score = 0;
    int32_t row_index = first_row;
    const size_t width = static_cast<size_t>(BS->ItemCount());
    for (; row_index < end_row; ++row_index) {
      // Rows first_row to end_row - 1 exist: they are addressed directly.
      const int32_t* row = BS->Data() + static_cast<size_t>(row_index) * width;
      if (has_tags && row[tag_item] != command) continue;
      const int32_t score = has_scores ? row[1] : 0;
      if (scored_form && (first_written || score != last_score)) {
        if (at != keys.data() && at[-1] == ',') --at;
        if (!first_written) put(");");
        put_number(score);
        put(";(");
        last_score = score;
      }
      first_written = false;
      put_number(row[0]);
      put(",");
    }
    if (at != keys.data() && at[-1] == ',') --at;
    put(scored_form ? ");" : ")");
    keys.resize(static_cast<size_t>(at - keys.data()));
    WriteTrace(oSettings.TraceFlag2, kSortStringTrace, "Count: %i, Key String: %s", row_index,
               keys);
    out = std::move(keys);
    return 0;
  });
}

int CGiTreeRowset::GetPageSql(std::u16string& out) {
  return Guard("GetPageSql", [&] {
    std::u16string sql;
    bool union_all = false;
    for (int32_t command = 1; command <= oCmdContainer->GetCommandCount(); ++command) {
      std::string keys;
      GetSortString(keys, command);
      if (!HoldsKey(keys)) continue;
      oCmdContainer->RebuildCommandSql(command, keys);
      if (sql.empty()) {
        // The first statement is taken as it stands, not copied.
        sql = oCmdContainer->TakeCommandSql(command);
        continue;
      }
      sql += u" UNION ALL ";
      union_all = true;
      sql += *oCmdContainer->GetCommandSql(command);
    }
    if (!oCmdContainer->IsOrderOutOfSql() && !sql.empty()) {
      // A single SELECT has no score column to order by.
      const bool single = !union_all && sql.find(u"UNION ALL") == std::u16string::npos;
      oCmdContainer->BuildOrderClause(single ? 1 : 0);
      if (!oCmdContainer->sqlOrderClause.empty()) {
        sql += u" order by " + AnsiToWide(oCmdContainer->sqlOrderClause);
      }
    }
    out = std::move(sql);
    return 0;
  });
}

int CGiTreeRowset::UpdateMaxScore() {
  nMaxScore = 0;
  if (!BS || BS->Descriptor().c0 == 0 || nTotal <= 0) return 0;
  const CGiCmdTree* first = oCmdContainer->GetCommand(1);
  const int32_t best_possible = first == nullptr ? 0 : 200 * first->wordCount;
  nMaxScore = std::max(BS->GetRow(1)[1], best_possible);
  return 0;
}
