/*
 * Runs the search session's calls against one result set, a CGiTreeRowset that is created on the
 * first Execute and then kept. Each public method except GetTotalWords and GetNumWords runs inside
 * Guard, which wraps failures as CGiStartPoint exceptions and counts the method's item arrays
 * against memory_. Execute parses a statement into the rowset's command list and evaluates it,
 * then copies the totals into the session counters. Most other methods first require an open
 * result set and then forward to the rowset or to its ordering (CGiTreeOrder). OrderBy or
 * CollectGroups must run before the group readers, and SetGroup and SetDataPath work only while no
 * result set is open.
 */
#include "search/GiStartPoint.h"

#include <sys/stat.h>

#include <vector>

#include "core/storage/FindexWriter.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "search/GiCmdTree.h"
#include "search/GiFIndex.h"
#include "search/GiTreeOrder.h"
#include "search/GiTreeRowset.h"

namespace {

constexpr char kTraceStart[] = "ZOZED.GiStartPoint.GiStartPoint";
constexpr char kTraceEnd[] = "ZOZED.GiStartPoint.~GiStartPoint";
constexpr char kTraceCompanions[] = "ZOZED.GiTreeRowset.SearchNext";
constexpr char kStars[] = "************************************";
constexpr char kNoResult[] = "No open result set";
constexpr char kGroupStringFailed[] =
    "Error fetching group string. Make sure the column has been ordered";

// The guard of every method; what the method's item arrays take counts
// against the session's memory.
template <class Body>
decltype(auto) Guard(CGiMemory& memory, std::string_view method, Body&& body) {
  // The memory request is taken inside the lambda that GuardMethod runs, so it is held exactly
  // while body runs and is released before the result is returned.
  return GuardMethod<CGiStartPointException, CGiStartPointUnknownException>(method, [&] {
    const CGiMemory::Request request(memory);
    return body();
  });
}

}  // namespace

// m_oGlobalDefs is declared before findexes_ and terms_, so it is fully built when they take it;
// the trace level is read before the first banner line so that the banner obeys it.
CGiStartPoint::CGiStartPoint()
    : findexes_(std::make_unique<CGiFIndexCache>(m_oGlobalDefs)),
      terms_(std::make_unique<CGiTermRepositories>(m_oGlobalDefs)) {
  m_oGlobalDefs.ReadTraceLevel();
  const int32_t on = m_oGlobalDefs.TraceFlag1;
  WriteTrace(on, kTraceStart, "");
  WriteTrace(on, kTraceStart, "%s", kStars);
  WriteTrace(on, kTraceStart, "**Starting New ZOZED Trace Session**");
  WriteTrace(on, kTraceStart, "%s", kStars);
  m_oGlobalDefs.SetGroup("PUBLIC");
}

// The result set is released explicitly before the closing banner, so that its teardown is traced
// while the settings it borrows are still alive.
CGiStartPoint::~CGiStartPoint() {
  const int32_t on = m_oGlobalDefs.TraceFlag1;
  if (m_oTreeRowset) {
    WriteTrace(on, kTraceEnd, "Deleting m_oTreeRowset");
    m_oTreeRowset.reset();
  }
  WriteTrace(on, kTraceStart, "");
  WriteTrace(on, kTraceStart, "%s", kStars);
  WriteTrace(on, kTraceStart, "**Ending ZOZED Trace Session********");
  WriteTrace(on, kTraceStart, "%s", kStars);
}

void CGiStartPoint::CheckOpen(const char* message, const char* method) const {
  if (m_bResultOpen == 0) throw CGiStartPointException(message, method, nullptr);
}

// Execute calls this from its catch block, so it must not throw. Clear keeps the rowset object and
// the readers it borrows; emptying the password list ends the masking of those statements in trace
// lines.
void CGiStartPoint::DropResult() noexcept {
  // The result set is kept, cleared, for the next statement.
  if (m_oTreeRowset) m_oTreeRowset->Clear();
  m_bResultOpen = 0;
  statement_passwords_.clear();
}

// Parses and prints the statement on a private command tree, so the open result set, if any, is
// untouched. A null statement is handled as an empty one, and its passwords stay masked for the
// length of this call.
int CGiStartPoint::ValidateStatementW(const char16_t* statement, std::u16string& out) {
  return Guard(memory_, "ValidateStatementW", [&] {
    const change_watch::Scope change_checks;
    const CRunPasswords statement_passwords(statement ? statement : u"");
    CGiCmdTree tree(m_oGlobalDefs);
    if (const int code = tree.SplitSqlW(statement ? statement : u""); code != 0) return code;
    std::u16string printed;
    if (const int code = tree.TreeToString(printed); code != 0) return code;
    out = std::move(printed);
    return 0;
  });
}

int CGiStartPoint::ExecuteW(const char16_t* statement, int add) {
  return Guard(memory_, "ExecuteW", [&] {
    Execute(statement, add);
    return 0;
  });
}

// With no result set open, a statement always starts a new command even when add is not 1. With
// one open, add 1 appends a command, and any other value re-parses the last one in place. For
// example, with 3 commands open and add 0, ParseCommand(3, ...) replaces command 3; with add 1,
// AddCommand makes command 4 and that one is parsed.
void CGiStartPoint::Execute(const char16_t* statement, int add) {
  const bool adding = add == 1 || m_bResultOpen == 0;
  if (statement == nullptr) throw CGiStartPointException("Nothing to execute", "ExecuteW", nullptr);
  // The statement reads the settings (folders, group, locks) once, and
  // checks files for changes as of its start.
  const CRegistryHold settings_read_once;
  const change_watch::Scope change_checks;
  // The limit counts commands already held. With the default of 100 and 100 commands open, the
  // 101st add is refused.
  if (m_bResultOpen != 0 && add == 1) {
    // Refused before anything changes: the open result set stays as it is.
    const int64_t most =
        RegistryReadPositive(kSettingSearchMaxResultSets, kDefaultSearchMaxResultSets);
    if (m_oTreeRowset->Commands().GetCommandCount() >= most) {
      throw CGiStartPointException(kErrLimit, "ExecuteW", nullptr,
                                   "The result sets that the session holds",
                                   std::to_string(most), kSettingSearchMaxResultSets);
    }
  }
  // A statement that replaces the last one of the result set replaces its
  // passwords too.
  if (!adding && !statement_passwords_.empty()) statement_passwords_.pop_back();
  // The passwords are registered before parsing, so the trace lines of the parse and the
  // evaluation already mask them.
  statement_passwords_.push_back(std::make_unique<CRunPasswords>(statement));
  WriteTrace(m_oGlobalDefs.TraceFlag1, "ZOZED.GiStartPoint.ExecuteW", "Opening Recordset");
  // Created once per session; DropResult only clears it, so later statements reuse the same
  // object.
  if (!m_oTreeRowset) {
    m_oTreeRowset =
        std::make_unique<CGiTreeRowset>(m_oGlobalDefs, findexes_.get(), terms_.get());
  }
  // Any failure, whether in parsing or in evaluation, drops the whole result set, including the
  // commands that had succeeded before, and then rethrows.
  try {
    CGiCmdContainer& commands = m_oTreeRowset->Commands();
    if (adding) commands.AddCommand();
    commands.ParseCommand(commands.GetCommandCount(), statement);
    m_oTreeRowset->StartRowset(commands.GetCommandCount(), add);
  } catch (...) {
    DropResult();
    throw;
  }
  // The counters change only after a successful evaluation.
  m_nTotal = m_oTreeRowset->GetTotal();
  m_nNum = m_oTreeRowset->GetNum();
  m_bResultOpen = 1;
}

// A count of 0 or less keeps the page limits already set. The totals are read again because
// building the page can change them.
int CGiStartPoint::GetSql(int32_t start, int32_t count, std::u16string& out) {
  return Guard(memory_, "GetSql", [&] {
    WriteTrace(m_oGlobalDefs.TraceFlag1, "ZOZED.GiStartPoint.GetSql", "Start: %i, Count: %i",
               start, count);
    CheckOpen(kNoResult, "GetSql");
    if (count > 0) m_oTreeRowset->SetLimits(start, count);
    std::u16string sql;
    m_oTreeRowset->GetPageSql(sql);
    m_nTotal = m_oTreeRowset->GetTotal();
    m_nNum = m_oTreeRowset->GetNum();
    WriteTrace(m_oGlobalDefs.TraceFlag1, "ZOZED.GiStartPoint.GetSql",
               "Total: %i, Num: %i, SQL: %S", m_nTotal, m_nNum, sql);
    out = std::move(sql);
    return 0;
  });
}

// Unlike GetSql, this always sets the limits through the session's own SetLimits, even for count
// 0. The group keys of the page, such as "(12,40)", are written into command 1's SQL, and
// m_nNumGroups takes the number of keys written. Zero groups gives an empty out.
int CGiStartPoint::GetGroupSql(int32_t start, int32_t count, const char* column,
                              std::u16string& out) {
  return Guard(memory_, "GetGroupSql", [&] {
    CheckOpen(kNoResult, "GetGroupSql");
    SetLimits(start, count);
    std::string keys;
    try {
      m_nNumGroups = m_oTreeRowset->Ordering().GetGroupKeyString(keys, column, 0);
    } catch (const CException& caught) {
      throw CGiStartPointException(kGroupStringFailed, "GetGroupSql", &caught);
    }
    std::u16string sql;
    CGiCmdContainer& commands = m_oTreeRowset->Commands();
    // Commands are numbered from 1.
    CGiCmdTree* first = commands.GetCommand(1);
    if (m_nNumGroups > 0 && first != nullptr) {
      // The keys of a group page carry no scores, whatever the order.
      first->RebuildSql(keys, 0, commands.firstHeader.KeyName);
      sql = first->searchText;
      if (!commands.IsOrderOutOfSql()) {
        commands.BuildOrderClause(1);
        if (!commands.sqlOrderClause.empty()) {
          sql += u" order by " + AnsiToWide(commands.sqlOrderClause);
        }
      }
    }
    out = std::move(sql);
    return 0;
  });
}

// The check accepts command numbers from 0 through the command count; anything else throws before
// the limits are touched.
int CGiStartPoint::GetRawKeyString(int32_t start, int32_t count, int32_t command,
                                   std::string& out) {
  return Guard(memory_, "GetRawKeyString", [&] {
    WriteTrace(m_oGlobalDefs.TraceFlag1, "ZOZED.GiStartPoint.GetRawKeyString",
               "Start: %i, Count: %i, CmdNumber: %i", start, count, command);
    CheckOpen(kNoResult, "GetRawKeyString");
    if (command > m_oTreeRowset->Commands().GetCommandCount() || command < 0) {
      throw CGiStartPointException("Command number not executed", "GetRawKeyString", nullptr);
    }
    if (count > 0) m_oTreeRowset->SetLimits(start, count);
    std::string keys;
    m_oTreeRowset->GetSortString(keys, command);
    m_nTotal = m_oTreeRowset->GetTotal();
    m_nNum = m_oTreeRowset->GetNum();
    WriteTrace(m_oGlobalDefs.TraceFlag1, "ZOZED.GiStartPoint.GetRawKeyString",
               "Total: %i, Num: %i, Raw Key String: %s", m_nTotal, m_nNum, keys);
    out = std::move(keys);
    return 0;
  });
}

int CGiStartPoint::GetVersion(std::string& out) {
  return Guard(memory_, "GetVersion", [&] {
    // A null version text gives an empty string.
    out = m_oGlobalDefs.VersionText.Text() ? m_oGlobalDefs.VersionText.Text() : "";
    return 0;
  });
}

int CGiStartPoint::GetTotal(int32_t& out) {
  return Guard(memory_, "GetTotal", [&] {
    CheckOpen(kNoResult, "GetTotal");
    out = m_nTotal;
    return 0;
  });
}

int CGiStartPoint::GetNum(int32_t& out) {
  return Guard(memory_, "GetNum", [&] {
    CheckOpen(kNoResult, "GetNum");
    out = m_nNum;
    return 0;
  });
}

int CGiStartPoint::GetTotalGroups(int32_t& out) {
  return Guard(memory_, "GetTotalGroups", [&] {
    CheckOpen(kNoResult, "GetTotalGroups");
    out = m_nTotalGroups;
    return 0;
  });
}

int CGiStartPoint::GetNumGroups(int32_t& out) {
  return Guard(memory_, "GetNumGroups", [&] {
    CheckOpen(kNoResult, "GetNumGroups");
    out = m_nNumGroups;
    return 0;
  });
}

// This and GetNumWords are unguarded and need no result set; they report what the last ListWords
// counted.
int CGiStartPoint::GetTotalWords(int32_t& out) {
  out = m_nTotalWords;
  return 0;
}

int CGiStartPoint::GetNumWords(int32_t& out) {
  out = m_nNumWords;
  return 0;
}

// Close needs an open result set, so a second Close throws.
int CGiStartPoint::Close() {
  return Guard(memory_, "Close", [&] {
    CheckOpen(kNoResult, "Close");
    DropResult();
    return 0;
  });
}

int CGiStartPoint::GetTruncInfo(int32_t&) {
  return Guard(memory_, "GetTruncInfo", [&] {
    CheckOpen(kNoResult, "GetTruncInfo");
    return 0;
  });
}

int CGiStartPoint::MoveNext() {
  return Guard(memory_, "MoveNext", [&] {
    CheckOpen(kNoResult, "MoveNext");
    return m_oTreeRowset->Ordering().MoveNext();
  });
}

int CGiStartPoint::MovePrev() {
  return Guard(memory_, "MovePrev", [&] {
    CheckOpen(kNoResult, "MovePrev");
    return m_oTreeRowset->Ordering().MovePrev();
  });
}

int CGiStartPoint::SetLimits(int32_t start, int32_t count) {
  return Guard(memory_, "SetLimits", [&] {
    CheckOpen(kNoResult, "SetLimits");
    m_oTreeRowset->SetLimits(start, count);
    return 0;
  });
}

int CGiStartPoint::OrderBy(const char* columns, int add_order_clause) {
  return Guard(memory_, "OrderBy", [&] {
    CheckOpen(kNoResult, "OrderBy");
    return m_oTreeRowset->Ordering().SortBy(columns, add_order_clause);
  });
}

int CGiStartPoint::CollectGroups() {
  return Guard(memory_, "CollectGroups", [&] {
    CheckOpen(kNoResult, "CollectGroups");
    CGiTreeOrder& ordering = m_oTreeRowset->Ordering();
    ordering.CollectItems();
    m_nTotalGroups = ordering.GetGroupCount();
    return 0;
  });
}

int CGiStartPoint::GetGroupString(const char* column, std::string& out) {
  return Guard(memory_, "GetGroupString", [&] {
    CheckOpen(kNoResult, "GetGroupString");
    try {
      m_nNumGroups = m_oTreeRowset->Ordering().GetGroupString(out, column, 0);
    } catch (const CException& caught) {
      throw CGiStartPointException(kGroupStringFailed, "GetGroupString", &caught);
    }
    return 0;
  });
}

int CGiStartPoint::GetValue(const char* column, int32_t& out) {
  return Guard(memory_, "GetValue", [&] {
    CheckOpen("GetValue: No open result set", "GetValue");
    try {
      out = m_oTreeRowset->Ordering().GetValue(column);
    } catch (const CException& caught) {
      throw CGiStartPointException("Error fetching value. Make sure the column has been ordered",
                                   "GetValue", &caught);
    }
    return 0;
  });
}

int CGiStartPoint::GetCount(const char* column, int32_t& out) {
  return Guard(memory_, "GetCount", [&] {
    CheckOpen(kNoResult, "GetCount");
    try {
      out = m_oTreeRowset->Ordering().GetCount(column);
    } catch (const CException& caught) {
      throw CGiStartPointException("Error fetching count. Make sure the column has been ordered",
                                   "GetCount", &caught);
    }
    return 0;
  });
}

// A descriptor whose c0 is 0 has no score item in its rows, so the maximum score has nothing to
// read.
int CGiStartPoint::GetMaxScore(int32_t& out) {
  CheckOpen(kNoResult, "GetMaxScore");
  return Guard(memory_, "GetMaxWeight", [&] {
    const CItems* rows = m_oTreeRowset->GetResult();
    if (rows == nullptr || rows->Descriptor().c0 == 0) {
      throw CGiStartPointException("The result set is not ordered by score", "GetMaxWeight",
                                   nullptr);
    }
    out = m_oTreeRowset->GetMaxScore();
    return 0;
  });
}

int CGiStartPoint::GetEOF(int32_t& out) {
  return Guard(memory_, "EOF", [&] {
    CheckOpen("Unknown Exception", "EOF");
    out = m_oTreeRowset->Ordering().IsEOF() ? 1 : 0;
    return 0;
  });
}

// A null group is checked as an empty name. The cached readers are cleared because they were
// opened under the old group.
int CGiStartPoint::SetGroup(const char* group) {
  return Guard(memory_, "SetGroup", [&] {
    if (m_bResultOpen != 0) {
      throw CGiStartPointException(
          "Error: A result set is open, close the result set before changeing group.",
          "SetGroup", nullptr);
    }
    const std::string name = group ? group : "";
    CSTDFUN::CheckPlainName(name, "group", "SetGroup");
    m_oGlobalDefs.SetGroup(name.c_str());
    findexes_->Clear();
    return 0;
  });
}

int CGiStartPoint::SetDataPath(const char* path) {
  return Guard(memory_, "SetDataPath", [&] {
    if (m_bResultOpen != 0) {
      throw CGiStartPointException(
          "A result set is open, close the result set before changing data path.", "SetDataPath",
          nullptr);
    }
    const std::string folder = path ? path : "";
    struct stat info;
    // The check only needs stat to succeed on the path; an empty path is refused before any call.
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0) {
      throw CGiStartPointException("Data path does not exist: %S", "SetDataPath", nullptr, folder);
    }
    m_oGlobalDefs.SetDataPath(folder.c_str());
    findexes_->Clear();
    return 0;
  });
}

int CGiStartPoint::GetFindexWords(const char* name, const char16_t* filter, int32_t start,
                                  int32_t count, const char16_t* separator, std::u16string& out) {
  return Guard(memory_, "GetFindexWords", [&] {
    const change_watch::Scope change_checks;
    ListWords(name ? name : "", filter ? filter : u"", start, count,
              separator ? separator : u"", out);
    return 0;
  });
}

// m_nTotalWords is reset here and then accumulated by each findex's call, which takes it by
// reference. The filter is upper-cased once, and every findex appends its words to the same list
// using the same start and count.
void CGiStartPoint::ListWords(const std::string& name, const std::u16string& filter,
                              int32_t start, int32_t count, const std::u16string& separator,
                              std::u16string& out) {
  m_nTotalWords = 0;
  const std::u16string pattern = WideUpper(filter);
  std::vector<std::u16string> words;
  // Open (under its reader count) until its last companion is read, so
  // that the findex and its companions are read as one set.
  CGiFIndex main_findex(m_oGlobalDefs);
  main_findex.OpenIndex(name.c_str());
  const int32_t type = main_findex.Header().IndexType;
  if (type != kValueStr && type != kValueWStr) {
    throw CGiStartPointException("Index typeIndex type must be Text", "GetFindexWords", nullptr);
  }
  if (type == kValueWStr) {
    main_findex.GetFindexWordsW(pattern, start, count, words, m_nTotalWords);
  } else {
    main_findex.GetFindexWords(pattern, start, count, words, m_nTotalWords);
  }
  const int32_t on = m_oGlobalDefs.TraceFlag1;
  // Companions are numbered from 1 and probed in order until the first one that is absent.
  for (int n = 1;; ++n) {
    const std::string companion = CompanionName(name, n);
    WriteTrace(on, kTraceCompanions, "Looking for additional index: %s", companion);
    CGiFIndex findex(m_oGlobalDefs);
    // Only a companion that does not exist ends the list; a locked or
    // damaged one fails the listing.
    if (!findex.OpenIfPresent(companion.c_str())) {
      WriteTrace(on, kTraceCompanions, "Additional index %s doesn't exist", companion);
      break;
    }
    WriteTrace(on, kTraceCompanions, "Found additional index; %s", companion);
    if (findex.Header().IndexType != type) {
      throw CGiStartPointException(kErrFindexTypesDiffer, "GetFindexWords", nullptr);
    }
    if (type == kValueWStr) {
      findex.GetFindexWordsW(pattern, start, count, words, m_nTotalWords);
    } else {
      findex.GetFindexWords(pattern, start, count, words, m_nTotalWords);
    }
  }
  // A negative count turns into a huge unsigned number, so every collected word is taken. For
  // example, count 10 with 25 words collected gives m_nNumWords 10, and count -1 gives 25. Words
  // are joined in the order they were read: the main findex first, then its companions.
  const uint32_t wanted = static_cast<uint32_t>(count);
  m_nNumWords = wanted > words.size() ? static_cast<int32_t>(words.size()) : count;
  std::u16string joined;
  for (int32_t i = 0; i < m_nNumWords; ++i) {
    if (i > 0) joined += separator;
    joined += words[static_cast<size_t>(i)];
  }
  out = std::move(joined);
}
