#pragma once
// The quick-search window without its widgets: the default phrase of a
// findex, the quoting of a phrase, the statement for a findex and the
// paging labels and buttons for a page of hits. Pure functions except
// QuickSearchFor, which reads the findex and throws what the object model
// throws.
#include "console/shell/ObjectModel.h"

#include <QString>

namespace console {

inline constexpr int kQuickSearchPageSize = 50;

// "1-10000" for a numeric findex, a date range for a date-and-time one,
// "*" for any other.
QString DefaultPhrase(nvxIndexTypes type);
// The phrase in single quotes: one is put in front unless it starts with
// one, and one behind unless it then ends with one.
QString QuotePhrase(const QString& phrase);
// The search statement of the findex for a phrase: over its table, or over
// its SELECT as "(...) as SelectTable".
QString QuickSearchFor(IIndex& findex, const QString& phrase);

struct CPagingState {
  QString total;       // lblTotal
  QString displaying;  // lblDisplaying
  bool back = false;
  bool forward = false;
};
// The labels and buttons for a page starting at start with count records
// out of total; a page without records keeps the labels (returned empty).
CPagingState PagingState(qint64 start, qint64 count, qint64 total);

}  // namespace console
