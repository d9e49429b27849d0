// The "GiTreeRowset" unit: the result set of one search session: the
// command list, the stored result rows and the page that paging selects,
// with the key string of a page and the SQL of a page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FreeItem.h"
#include "errors/Exception.h"
#include "search/GiCmdContainer.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiTreeRowset);

class CGiTreeOrder;
class CGlobalDefs;

// CGiTreeRowset holds the rows of one result (BS): row 0 is the count row,
// whose id is the number of rows including itself; rows 1 to nTotal carry
// per key its id, then its score (c0), its word position (c1), its order
// values (c3) and, once the set holds several commands, the number of the
// command that found it (c2), last. The evaluation stores its rows with
// SetResult; paging selects rows nStart to nStart + nNum - 1; GetSortString
// writes the keys of that page as "(12,40,7)" or, ordered by score, as
// "96;(12,40);80;(7);", and GetPageSql turns the key strings of all
// commands into the caller's SQL.
//
// It owns the command list and the rows and borrows the settings, which
// must outlive it. One thread at a time. Public methods raise
// CGiTreeRowsetException (the general error of module "GiTreeRowset" around
// any other CException) or CGiTreeRowsetUnknownException.
class CGiTreeRowset {
 public:
  explicit CGiTreeRowset(const CGlobalDefs& settings);
  ~CGiTreeRowset();
  CGiTreeRowset(const CGiTreeRowset&) = delete;
  CGiTreeRowset& operator=(const CGiTreeRowset&) = delete;

  // Takes the rows of a result; nTotal is the count row's id less one,
  // bounded by the rows present. A null array stores an empty result.
  int SetResult(std::unique_ptr<CItems> rows);
  const CItems* GetResult() const { return BS.get(); }
  // The page: from row start (a start below 1 starts at row 1) for count
  // rows, cut at the last row; a start beyond the last row gives an empty
  // page and keeps nStart.
  int SetLimits(int32_t start, int32_t count);
  // The key string of the page for command (0 = the last command).
  int GetSortString(std::string& out, int32_t command);
  // The SQL of the page: one rebuilt statement per command with keys on
  // the page, joined by " UNION ALL ", then the ORDER BY clause when the
  // ordering asked for it; empty when the page holds no key.
  int GetPageSql(std::u16string& out);
  // After ordering: the larger of the score of row 1 and 200 for every
  // phrase word of command 1; 0 without scores or rows.
  int UpdateMaxScore();

  int32_t GetTotal() const { return nTotal; }
  int32_t GetNum() const { return nNum; }
  int32_t GetStart() const { return nStart; }
  int32_t GetMaxScore() const { return nMaxScore; }
  CGiCmdContainer& Commands() { return *oCmdContainer; }
  // The ordering, groups and group cursor of this result set
  // (GiTreeOrder.h), made on first use.
  CGiTreeOrder& Ordering();

 private:
  friend class CGiTreeOrder;

  int32_t nCommands = 0;
  int32_t bHasResult = 0;
  std::unique_ptr<CGiCmdContainer> oCmdContainer;
  const CGlobalDefs& oSettings;
  std::unique_ptr<CItems> BS;
  int32_t nNum = 0;
  int32_t nTotal = 0;
  int32_t nStart = 1;
  int32_t nMaxScore = 0;
  std::unique_ptr<CGiTreeOrder> ordering_;
};
