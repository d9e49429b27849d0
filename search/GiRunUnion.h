// The union of the runs that a term spanning many words reads (a prefix
// such as "LIB*" meets one run per matching word and findex): the runs are
// laid out by id with one counting pass over the range of their ids, in
// place of a merge of thousands of sorted runs. Stateless; any thread.
#pragma once

#include <memory>

class CItems;

// The runs in runs (each with its own count row, ended by an id-0 row or
// the array's end) as one finished result in id order: without positions
// one row per id, the first of its rows in run order with the scores of
// all of them added; with positions every row, ordered by position within
// an id. Rows that compare equal keep their order in runs, so the result
// equals a stable sort of all rows by (id, position) folded that way.
// Null when the runs are too few, or their ids too sparse for a table over
// their range, to gain over a merge; the caller merges those itself.
std::unique_ptr<CItems> UnionWordRuns(const CItems& runs);
