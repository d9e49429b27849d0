// The "GiStartPoint" unit: the search session, the local implementation of
// every method of the search server object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/connection/ShownLine.h"
#include "errors/Exception.h"
#include "search/GiMemory.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiStartPoint);

// The most result sets that Execute with AddNewResultSet adds up in one
// session before Close (settings file); keep docs/guide.md in step.
inline constexpr char kSettingSearchMaxResultSets[] = "search_max_result_sets";
inline constexpr int64_t kDefaultSearchMaxResultSets = 100;

class CGiFIndexCache;
class CGiTermRepositories;
class CGiTreeRowset;

// CGiStartPoint holds the session's settings (group "PUBLIC" at start, data
// folder, trace flags, version "5.07"), at most one open result set with
// its command list, and the counters that the total and count methods
// report; it lists the words of a findex and its companions.
//
// States: no result set (m_bResultOpen 0; m_oTreeRowset null, or cleared
// and kept for the next statement) and result set open. ExecuteW opens one (or adds a command to it); Close, a failed
// parse or a failed evaluation return to none. SetGroup and SetDataPath
// work only with none; GetVersion, GetFindexWords, GetTotalWords,
// GetNumWords and ValidateStatementW in both; every other operation needs
// an open result set ("No open result set" and its variants otherwise).
//
// Memory: the result set, the readers and every operation's working rows
// count against the session's budget (CGiMemory), which bounds what one
// operation holds at once and what all sessions of the process hold; an
// operation beyond it fails with the limit error and, as any failed
// evaluation, leaves no result set. A result set holds at most
// "search_max_result_sets" statements; Execute that would add one more is
// refused and leaves the result set open.
//
// Statements are parsed by the command list of the result set and
// evaluated by the result set (StartRowset); ordering, groups and the
// group cursor are the result set's (CGiTreeOrder).
//
// Owns its settings, its result set, the findex readers that its
// searches leave open for the next search (CGiFIndexCache; dropped when
// the group or the data folder changes) and the term names its searches
// resolved to findexes (CGiTermRepositories, checked again by each search). One thread at a time (the thread
// of its server object). Every operation returns 0 or raises
// CGiStartPointException (own failures, and any other CException wrapped
// with the method word) or CGiStartPointUnknownException.
class CGiStartPoint {
 public:
  CGiStartPoint();
  ~CGiStartPoint();
  CGiStartPoint(const CGiStartPoint&) = delete;
  CGiStartPoint& operator=(const CGiStartPoint&) = delete;

  // Returns the parser's code; out is written only for 0.
  int ValidateStatementW(const char16_t* statement, std::u16string& out);
  int ExecuteW(const char16_t* statement, int add);
  int GetSql(int32_t start, int32_t count, std::u16string& out);
  int GetGroupSql(int32_t start, int32_t count, const char* column, std::u16string& out);
  int GetRawKeyString(int32_t start, int32_t count, int32_t command, std::string& out);
  int GetVersion(std::string& out);
  int GetTotal(int32_t& out);
  int GetNum(int32_t& out);
  int GetTotalGroups(int32_t& out);
  int GetNumGroups(int32_t& out);
  int GetTotalWords(int32_t& out);
  int GetNumWords(int32_t& out);
  int Close();
  int GetTruncInfo(int32_t& out);
  int MoveNext();
  int MovePrev();
  int SetLimits(int32_t start, int32_t count);
  int OrderBy(const char* columns, int add_order_clause);
  int CollectGroups();
  int GetGroupString(const char* column, std::string& out);
  int GetValue(const char* column, int32_t& out);
  int GetCount(const char* column, int32_t& out);
  int GetMaxScore(int32_t& out);
  // The cursor's end flag as 0 or 1.
  int GetEOF(int32_t& out);
  int SetGroup(const char* group);
  int SetDataPath(const char* path);
  // Words of findex name and its companions "<name>_ADD_1", "_ADD_2", ...
  // up to the first missing one, joined by separator.
  int GetFindexWords(const char* name, const char16_t* filter, int32_t start, int32_t count,
                     const char16_t* separator, std::u16string& out);

  const CGlobalDefs& Settings() const { return m_oGlobalDefs; }
  bool IsResultOpen() const { return m_bResultOpen != 0; }
  const CGiMemory& Memory() const { return memory_; }

 private:
  void CheckOpen(const char* message, const char* method) const;
  void DropResult() noexcept;
  void Execute(const char16_t* statement, int add);
  void ListWords(const std::string& name, const std::u16string& filter, int32_t start,
                 int32_t count, const std::u16string& separator, std::u16string& out);

  int32_t m_nNumWords = 0;
  int32_t m_nTotalWords = 0;
  int32_t m_bResultOpen = 0;
  int32_t m_nTotal = 0;
  int32_t m_nNum = 0;
  int32_t m_nTotalGroups = 0;
  int32_t m_nNumGroups = 0;
  CGlobalDefs m_oGlobalDefs;
  // The passwords of the statements of the open result set (what any
  // reading of each takes for one), masked in every trace line until the
  // result set is dropped (CRunPasswords, core/connection/ShownLine.h).
  std::vector<std::unique_ptr<CRunPasswords>> statement_passwords_;
  // Declared before everything whose item arrays it counts.
  CGiMemory memory_;
  // Declared before the result set, which borrows them.
  std::unique_ptr<CGiFIndexCache> findexes_;
  std::unique_ptr<CGiTermRepositories> terms_;
  std::unique_ptr<CGiTreeRowset> m_oTreeRowset;
};
