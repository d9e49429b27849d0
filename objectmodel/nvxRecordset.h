// The "nvxRecordset" unit: the paged result of one search statement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "objectmodel/Ado.h"
#include "platform/ComStatus.h"
#include "search/Idb.h"

class nvxConnection;

// nvxRecordset runs one search on a search object of its own and holds one
// page of its rows at a time: for each page it asks the search object for
// the SQL that selects exactly the page's rows and runs that SQL on the
// connection's ADO connection, whose rows it keeps in memory. Moving past
// either end of the page fetches the neighbouring page.
//
// Positions are 1-based; a page of RecordsToDiplay rows (100 unless set)
// starts at CurrentStartIndex; page p (from 0) starts at p × size + 1, so
// CurrentPageIndex is (CurrentStartIndex − 1) / size, and TotalPageCount
// is the number of pages that hold the rows (the ceiling). The statement is
// passed on as given: the search object upper-cases its search condition
// itself, and the SQL around it keeps its literals.
//
// Ownership: shared by std::shared_ptr; holds its connection, its search
// object and its page. One thread, the connection's. Members throw
// nvxException: failures of the search object and of the database pass on
// unchanged; 7000 when no connection is set; 6 when position arithmetic
// overflows 32 bits (nothing is fetched then); 3021 reading a field or the
// score without a current row; 3265 for an unknown field.
// Registered as "Halmora.nvxRecordset".
class nvxRecordset : public ComObject {
 public:
  // Score of the current row as a percentage of the best score of the
  // result, rounded half to even; 0 when the best score is 0. The row's
  // score is its field "score" (selected when the search orders by score).
  int32_t Score() const;
  const std::u16string& Sort() const { return sort_; }
  // Stores the order and fetches the current page again in that order; the
  // search object keeps it for later pages.
  void SetSort(const std::u16string& value);
  // The fields of the current row of the page.
  const ado::Value& Fields(const std::u16string& name) const;
  const ado::Value& Fields(int32_t position) const;
  // Before the first row, after the last (get_: EOF is a C macro). True
  // while there is no page.
  bool get_BOF();
  bool get_EOF();
  // The page; null when there is none.
  std::shared_ptr<ado::Recordset> ADORecordSet() const { return page_; }
  const std::shared_ptr<nvxConnection>& Connection() const { return connection_; }
  // A new search object on the connection's server, data path (when set)
  // and group replaces the old one. When configuring it fails, the
  // recordset keeps its earlier connection and search object.
  // Requires: connection != nullptr (else kErrInvalidArgument).
  void SetConnection(std::shared_ptr<nvxConnection> connection);

  // The next or previous row; past the end of the page, the next or the
  // previous page.
  void MoveNext();
  void MovePrev();
  void MoveNextPage();
  void MovePrevPage();
  void MoveTo(int32_t StartIndex);
  void MoveToPage(int32_t PageIndex);
  void MoveToStart();

  int32_t RecordsToDiplay() const { return records_to_display_; }
  // Stores the page size (a size below 1 becomes 1 at the fetch), counts
  // the pages anew for a positive size and fetches the current page again.
  void SetRecordsToDiplay(int32_t value);
  int32_t TotalRecordCount() const { return total_record_count_; }
  int32_t TotalPageCount() const { return total_page_count_; }
  int32_t CurrentRecordCount() const { return current_record_count_; }
  int32_t CurrentStartIndex() const { return current_start_index_; }
  int32_t CurrentPageIndex() const;

  // Close on the search object, when there is one.
  void CloseRecordset();
  // Runs the search (a new result set) and fetches its first page. A
  // search that found no key has a first page too, and no page after it:
  // the rows (or the failure) that the database gives the statement with
  // its condition as a test that no row passes.
  void Execute(const std::u16string& NorvexSQL);
  // The rows of the statement itself over every key the search found, in
  // the search's order: COUNT, ORDER BY, LIMIT and OFFSET act on every
  // matching row, and a search that found no key leaves the statement to
  // the database with its condition as a test that no row passes. A page
  // that starts at row 1 and holds every key gives them (a copy, on its
  // first row) without asking the database again. The page and the
  // position stay as they are.
  std::shared_ptr<ado::Recordset> StatementRows();

 private:
  norvex::Idb& Search() const;
  // Fetches count rows from start; start and count are corrected in place
  // (below 1 they become 1).
  void FetchPage(int32_t& start, int32_t& count, const std::u16string& sort);
  void CountPages(int32_t size);
  const ado::Recordset& Page() const;

  std::shared_ptr<nvxConnection> connection_;
  std::shared_ptr<norvex::Idb> search_;
  std::shared_ptr<ado::Recordset> page_;
  bool eof_ = true;
  bool bof_ = true;
  int32_t total_record_count_ = 0;
  int32_t current_record_count_ = 0;
  int32_t total_page_count_ = 0;
  int32_t records_to_display_ = 100;
  int32_t current_start_index_ = 0;
  std::u16string sort_;
};
