#include "search/GiTreeRowset.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/Guard.h"
#include "platform/StepPoints.h"
#include "core/Trace.h"
#include "search/GiFIndex.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "search/GiTreeOrder.h"
#include "search/GiRules.h"
#include "search/KeyText.h"

namespace {

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiTreeRowsetException, CGiTreeRowsetUnknownException>(
      method, std::forward<Body>(body));
}

constexpr char kSortStringTrace[] = "ZOZED.GiTreeRowset.GetSortString";

// The key string of a command without keys: its statement then goes to the
// database with its condition as a test that no row passes.
std::string_view NoKeyString(bool scored_form) { return scored_form ? "0;();" : "()"; }

// Whether a key string names at least one key: "()", "0;();" and ");" do not.
bool HoldsKey(const std::string& keys) {
  for (size_t pos = 0; pos + 1 < keys.size(); ++pos) {
    if (keys[pos] == '(' && keys[pos + 1] != ')') return true;
  }
  return false;
}

// The most characters that the key string of rows page rows takes: per
// key its number and a separator, per score its number and ";(" and ");".
size_t MostKeyChars(size_t rows, bool scored_form) {
  return rows * (scored_form ? 2 * kMaxKeyChars + 6 : kMaxKeyChars + 1) + 4;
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

void CGiTreeRowset::Clear() noexcept {
  ordering_.reset();
  BS.reset();
  oSoundRules.reset();
  oLangRules.reset();
  oCmdContainer->Clear();
  nCommands = 0;
  bHasResult = 0;
  nNum = 0;
  nTotal = 0;
  nStart = 1;
  nMaxScore = 0;
  page_past_end_ = false;
  first_page_ = true;
  command_keys_.clear();
}

int CGiTreeRowset::SetResult(std::unique_ptr<CItems> rows) {
  BS = std::move(rows);
  nTotal = 0;
  if (BS && BS->Count() > 0) {
    const int32_t claimed = BS->GetRow(0)[0] - 1;
    nTotal = std::clamp(claimed, 0, BS->Count() - 1);
  }
  nCommands = oCmdContainer->GetCommandCount();
  CountCommandKeys();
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

void CGiTreeRowset::CountCommandKeys() {
  command_keys_.clear();
  if (!BS || BS->Descriptor().c2 == 0) return;
  command_keys_.assign(static_cast<size_t>(std::max(nCommands, 0)), 0);
  const size_t width = static_cast<size_t>(BS->ItemCount());
  CStopPoint<CGiTreeRowsetException> point("CountCommandKeys");
  for (int32_t row = 1; row <= nTotal; ++row) {
    point.Step();
    // The tag is the last item of a row.
    const int32_t tag = BS->Data()[static_cast<size_t>(row) * width + width - 1];
    if (tag >= 1 && tag <= nCommands) ++command_keys_[static_cast<size_t>(tag - 1)];
  }
}

int32_t CGiTreeRowset::CommandKeys(int32_t command) const {
  if (!BS || BS->Descriptor().c2 == 0) return nTotal;
  if (command < 1 || static_cast<size_t>(command) > command_keys_.size()) return 0;
  return command_keys_[static_cast<size_t>(command - 1)];
}

int CGiTreeRowset::SetLimits(int32_t start, int32_t count) {
  start = std::max(start, 1);
  first_page_ = start == 1;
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

size_t CGiTreeRowset::PageRows() const {
  if (!BS) return 0;
  return static_cast<size_t>(std::max(std::min(nStart + nNum, BS->Count()) - std::max(nStart, 1), 0));
}

template <class String>
void CGiTreeRowset::AppendPageKeys(String& out, int32_t command, bool scored_form,
                                   int32_t& rows_seen, int32_t& keys_written) {
  using Char = typename String::value_type;
  // Written through a small buffer in chunks: no room is cleared ahead. One
  // row adds at most two numbers and four more characters.
  Char buffer[512];
  Char* at = buffer;
  Char* const flush_at = buffer + std::size(buffer) - (2 * kMaxKeyChars + 4);
  const auto put = [&at](std::string_view text) {
    for (char c : text) *at++ = Char(c);
  };
  const CItemsDef& layout = BS->Descriptor();
  const bool has_scores = layout.c0 != 0;
  const bool has_tags = layout.c2 != 0;
  const int32_t tag_item = BS->ItemCount() - 1;
  const int32_t first_row = std::max(nStart, 1);
  const int32_t end_row = std::min(nStart + nNum, BS->Count());
  if (ordering_) ordering_->EnsureSorted(end_row - 1);
  if (!scored_form) put("(");
  int32_t written = 0;
  int32_t last_score = 0;
  int32_t row_index = first_row;
  const size_t width = static_cast<size_t>(BS->ItemCount());
  step_points::Reach("GiTreeRowset.PageKeys");
  CStopPoint<CGiTreeRowsetException> point("AppendPageKeys");
  for (; row_index < end_row; ++row_index) {
    point.Step();
    // Rows first_row to end_row - 1 exist: they are addressed directly.
    const int32_t* row = BS->Data() + static_cast<size_t>(row_index) * width;
    if (has_tags && row[tag_item] != command) continue;
    if (at > flush_at) {
      out.append(buffer, at);
      at = buffer;
    }
    const int32_t score = has_scores ? row[1] : 0;
    if (scored_form && (written == 0 || score != last_score)) {
      if (written != 0) put(");");
      at = WriteKeyNumber(at, score);
      put(";(");
      last_score = score;
    } else if (written != 0) {
      *at++ = Char(',');
    }
    ++written;
    at = WriteKeyNumber(at, row[0]);
  }
  put(scored_form ? ");" : ")");
  out.append(buffer, at);
  rows_seen = row_index;
  keys_written = written;
}

int CGiTreeRowset::GetSortString(std::string& out, int32_t command) {
  return Guard("GetSortString", [&] {
    if (command == 0) command = oCmdContainer->GetCommandCount();
    WriteTrace(oSettings.TraceFlag2, kSortStringTrace, "Getting keys for cmd: %i", command);
    const bool scored_form = oCmdContainer->scoreActive != 0;
    if (nTotal == 0 || !BS) {
      WriteTrace(oSettings.TraceFlag2, kSortStringTrace, "Result set is empty");
      out = NoKeyString(scored_form);
      return 0;
    }
    WriteTrace(oSettings.TraceFlag2, kSortStringTrace,
               scored_form ? "Score is active" : "score is not active");
    std::string keys;
    keys.reserve(MostKeyChars(PageRows(), scored_form));
    int32_t rows_seen = 0;
    int32_t keys_written = 0;
    AppendPageKeys(keys, command, scored_form, rows_seen, keys_written);
    WriteTrace(oSettings.TraceFlag2, kSortStringTrace, "Count: %i, Key String: %s", rows_seen,
               keys);
    out = std::move(keys);
    return 0;
  });
}

int CGiTreeRowset::GetPageSql(std::u16string& out) {
  return Guard("GetPageSql", [&] {
    std::u16string sql;
    bool union_all = false;
    const bool scored_form = oCmdContainer->scoreActive != 0;
    // A plain key list goes straight into the SQL; the scored form, and
    // every form while the key strings are traced, passes through the key
    // string.
    const bool direct = !scored_form && oSettings.TraceFlag2 == 0;
    for (int32_t command = 1; command <= oCmdContainer->GetCommandCount(); ++command) {
      if (CommandKeys(command) == 0) {
        // A command whose condition found no key runs as it would alone:
        // its statement, the condition a test that no row passes, once,
        // on the first page.
        if (!first_page_) continue;
        oCmdContainer->RebuildCommandSql(command, NoKeyString(scored_form));
      } else if (direct) {
        int32_t keys_written = 0;
        oCmdContainer->RebuildCommandSqlWith(
            command, MostKeyChars(PageRows(), false), [&](std::u16string& sql_text) {
              int32_t rows_seen = 0;
              AppendPageKeys(sql_text, command, false, rows_seen, keys_written);
            });
        if (keys_written == 0) continue;
      } else {
        std::string keys;
        GetSortString(keys, command);
        if (!HoldsKey(keys)) continue;
        oCmdContainer->RebuildCommandSql(command, keys);
      }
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
