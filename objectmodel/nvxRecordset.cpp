/*
 * Runs a search through a search object of its own and shows its hits one page at a time.
 * SetConnection creates and points the search, and Execute runs the statement and reads the total.
 * FetchPage asks the search for the SQL of rows start to start+count-1 and runs it on the
 * connection's ADO connection. current_start_index_, records_to_display_, bof_ and eof_ carry the
 * position between calls, and row moves fall through to page moves at either edge.
 */
#include "objectmodel/nvxRecordset.h"

#include <cmath>
#include <limits>
#include <optional>

#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxError.h"
#include "platform/CodePage.h"
#include "platform/NumberText.h"

namespace {

// Page arithmetic raises an overflow error instead of wrapping around.
int32_t CheckedAdd(int32_t a, int32_t b) {
  int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) RaiseRuntimeError(kErrOverflow);
  return sum;
}

int32_t CheckedSubtract(int32_t a, int32_t b) {
  int32_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) RaiseRuntimeError(kErrOverflow);
  return difference;
}

int32_t CheckedMultiply(int32_t a, int32_t b) {
  int32_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) RaiseRuntimeError(kErrOverflow);
  return product;
}

// A field's value as a number; anything else is a type mismatch.
double Number(const ado::Value& value) {
  if (const auto* integer = std::get_if<int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // Text counts only when ReadNumber parses its ANSI form; other variants, and text that does not
  // parse, raise a type mismatch that names score.
  if (const auto* text = std::get_if<std::u16string>(&value)) {
    if (const std::optional<double> number = ReadNumber(WideToAnsi(*text))) return *number;
  }
  RaiseRuntimeError(kErrTypeMismatch, u"score");
}

}  // namespace

norvex::Idb& nvxRecordset::Search() const {
  if (!search_) nvxError::ThreadError().RaiseError(errCONNECTION_NOT_SET);
  return *search_;
}

const ado::Recordset& nvxRecordset::Page() const {
  if (!page_) RaiseRuntimeError(kErrNoCurrentRow);
  return *page_;
}

void nvxRecordset::SetConnection(std::shared_ptr<nvxConnection> connection) {
  if (!connection) RaiseRuntimeError(kErrInvalidArgument, u"no connection");
  // The new search is stored only after every setup call succeeded, so a failure keeps the
  // previous search and connection.
  std::shared_ptr<norvex::Idb> search = CreateObject<norvex::Idb>(norvex::kNorvexProgId);
  if (!search) RaiseRuntimeError(kErrCannotCreateObject, AnsiToWide(norvex::kNorvexProgId));
  const nvxServer& server = *connection->Server();
  if (!server.IsLocalMachine()) CheckEngine(search->ConnectToServer(server.Host()));
  // The connection's data path, so that the search reads the same folder
  // as the connection's own engine objects.
  if (!connection->DataPath().empty()) CheckEngine(search->SetDataPath(connection->DataPath()));
  CheckEngine(search->SetGroup(connection->GroupName()));
  connection_ = std::move(connection);
  search_ = std::move(search);
}

void nvxRecordset::CountPages(int32_t size) {
  // Requires: size > 0 (a caller checks).
  total_page_count_ =
      static_cast<int32_t>((static_cast<int64_t>(total_record_count_) + size - 1) / size);
}

void nvxRecordset::Execute(const std::u16string& NorvexSQL) {
  norvex::Idb& search = Search();
  sort_.clear();
  CheckEngine(search.Execute(NorvexSQL, norvex::VARIANT_TRUE));
  int32_t total = 0;
  CheckEngine(search.GetTotal(&total));
  total_record_count_ = total;
  total_page_count_ = 0;
  if (records_to_display_ > 0) CountPages(records_to_display_);
  // The old page and counts are dropped before the fetch, so a failing fetch leaves no rows from
  // an earlier statement.
  page_.reset();
  current_record_count_ = 0;
  current_start_index_ = 0;
  eof_ = true;
  int32_t start = 1;
  // records_to_display_ is passed by reference and becomes 1 if it was below 1; the page count was
  // computed only if it was positive.
  FetchPage(start, records_to_display_, u"");
}

std::shared_ptr<ado::Recordset> nvxRecordset::StatementRows() {
  // The page already holds every key, in the search's order, when it
  // starts at row 1 and counts them all: its rows are the statement's.
  if (page_ && current_start_index_ == 1 && current_record_count_ == total_record_count_) {
    // Built from the page and moved to its first row; otherwise the search gives the SQL for rows
    // 1 to the total.
    auto rows = std::make_shared<ado::Recordset>(*page_);
    rows->MoveFirst();
    return rows;
  }
  std::u16string sql;
  CheckEngine(Search().GetSql(1, total_record_count_, &sql));
  return connection_->ADOConnection()->Execute(sql);
}

void nvxRecordset::FetchPage(int32_t& start, int32_t& count, const std::u16string& sort) {
  // start and count are clamped and written back to the caller's variables; SetSort and
  // SetRecordsToDiplay pass the members themselves.
  if (start < 1) start = 1;
  // bof_ becomes false only for a non-empty page that starts later, so an empty page past the end
  // keeps the earlier bof_.
  if (start == 1) bof_ = true;
  if (count < 1) count = 1;
  norvex::Idb& search = Search();
  if (!sort.empty()) CheckEngine(search.OrderBy(sort, norvex::VARIANT_TRUE));
  std::u16string sql;
  CheckEngine(search.GetSql(start, count, &sql));
  int32_t found = 0;
  CheckEngine(search.GetNum(&found));
  current_record_count_ = found;
  // The page SQL is empty past the last row. A search that found no key
  // still has a first page: its statement with the condition as a test
  // that no row passes, whose rows (or failure) are the database's.
  if (!sql.empty()) {
    page_ = connection_->ADOConnection()->Execute(sql);
    current_start_index_ = start;
    records_to_display_ = count;
    eof_ = false;
    // A page that starts after the first row has rows before it.
    if (start > 1) bof_ = false;
  } else {
    // The previous page, start and count stay as they were.
    eof_ = true;
  }
}

void nvxRecordset::MoveNextPage() {
  int32_t start = CheckedAdd(current_start_index_, records_to_display_);
  int32_t count = records_to_display_;
  FetchPage(start, count, u"");
}

void nvxRecordset::MovePrevPage() {
  // A start below 1, as 5 minus 10 gives, is clamped to 1 by FetchPage, which also sets bof_.
  int32_t start = CheckedSubtract(current_start_index_, records_to_display_);
  int32_t count = records_to_display_;
  FetchPage(start, count, u"");
}

void nvxRecordset::MoveTo(int32_t StartIndex) {
  int32_t count = records_to_display_;
  FetchPage(StartIndex, count, u"");
}

void nvxRecordset::MoveToPage(int32_t PageIndex) {
  // Zero-based: page 2 at 10 per page starts at row 21.
  int32_t start = CheckedAdd(CheckedMultiply(PageIndex, records_to_display_), 1);
  int32_t count = records_to_display_;
  FetchPage(start, count, u"");
}

void nvxRecordset::MoveToStart() {
  int32_t start = 1;
  int32_t count = records_to_display_;
  FetchPage(start, count, u"");
}

void nvxRecordset::SetSort(const std::u16string& value) {
  sort_ = value;
  FetchPage(current_start_index_, records_to_display_, sort_);
}

void nvxRecordset::SetRecordsToDiplay(int32_t value) {
  records_to_display_ = value;
  if (value > 0) CountPages(value);
  FetchPage(current_start_index_, records_to_display_, u"");
}

void nvxRecordset::MoveNext() {
  // The page moves first; only when that move reaches its end is the next page fetched.
  if (!get_EOF()) page_->MoveNext();
  if (get_EOF()) MoveNextPage();
}

void nvxRecordset::MovePrev() {
  if (!get_BOF()) page_->MovePrevious();
  if (get_BOF()) MovePrevPage();
}

bool nvxRecordset::get_EOF() {
  // eof_ is refreshed from the page only while it is false; once true it stays true until a fetch
  // returns rows.
  if (!eof_ && page_) eof_ = page_->get_EOF();
  return eof_;
}

bool nvxRecordset::get_BOF() {
  if (!bof_ && page_) bof_ = page_->get_BOF();
  return bof_;
}

const ado::Value& nvxRecordset::Fields(const std::u16string& name) const {
  return Page().Fields(name);
}

const ado::Value& nvxRecordset::Fields(int32_t position) const { return Page().Fields(position); }

int32_t nvxRecordset::Score() const {
  int32_t best = 0;
  CheckEngine(Search().GetMaxScore(&best));
  // The score field is converted before the zero test, so a non-numeric score raises even when the
  // best score is 0.
  const double score = Number(Page().Fields(u"score"));
  if (best == 0) return 0;
  // The default rounding mode rounds a half to the even neighbour.
  const double percent = std::rint(score * 100.0 / best);
  if (!(percent >= std::numeric_limits<int32_t>::min() &&
        percent <= std::numeric_limits<int32_t>::max())) {
    RaiseRuntimeError(kErrOverflow);
  }
  return static_cast<int32_t>(percent);
}

int32_t nvxRecordset::CurrentPageIndex() const {
  if (records_to_display_ <= 0 || current_start_index_ < 1) return 0;
  // Start 21 at 10 per page gives (21-1)/10 = 2, matching MoveToPage.
  return (current_start_index_ - 1) / records_to_display_;
}

void nvxRecordset::CloseRecordset() {
  if (search_) CheckEngine(search_->Close());
}
