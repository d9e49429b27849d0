// The external sort of sort entries (an item row, then a typed key) shared
// by the findex word sort, the order sort and the flex-data indexer: one
// in-memory run sort, one two-way merge pass and the four-file merge sort
// built from them. Every road gives the order of a stable sort by
// CSortEntry::Compare (key, then the row id when asked): equal entries keep
// the order in which they were written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/FreeItem.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(EntrySort);

class CGlobalDefs;
class CMFile;

// CEntrySort sorts one file of entries with the four-file merge: runs of
// run_size entries are sorted in memory and written alternately to two work
// files; merge passes over four work files then merge run pairs and double
// the run length until a single run is left. Memory is run_size entries,
// whatever the size of the input.
//
// Borrows the settings (work files in the group's WorkData folder, removed
// when closed, also while an exception unwinds). One sort at a time, one
// thread. Raises what CMFile raises, and CEntrySortException (catalogue
// error 11) when the run cannot be allocated.
class CEntrySort {
 public:
  // Requires: run_size >= 1.
  CEntrySort(const CGlobalDefs& settings, const CItemsDef& descriptor, int16_t key_type,
             int32_t run_size);
  CEntrySort(const CEntrySort&) = delete;
  CEntrySort& operator=(const CEntrySort&) = delete;

  // Called after the runs are written (with the entries read) and after
  // each merge pass (with the run pairs it merged).
  std::function<void(int64_t entries)> on_runs_written;
  std::function<void(int32_t pairs)> on_pass;

  // Sorts raw (read from its current position to its end; closed
  // afterwards) into result: open, at its start, removed when result closes
  // it. compare_ids as for CSortEntry::Compare.
  void Sort(CMFile& raw, CMFile& result, int compare_ids);

  // Sorts the first count entries stably by CSortEntry::Compare.
  static void SortEntries(std::vector<std::unique_ptr<CSortEntry>>& entries, int32_t count,
                          int compare_ids);
  // One merge pass: merges pairs of runs of up to run_length entries of in1
  // and in2 (in1 first on equal entries) into out1 and out2 alternately,
  // commits each, and returns the number of pairs merged.
  static int32_t MergeRuns(CMFile& in1, CMFile& in2, CMFile& out1, CMFile& out2,
                           int32_t run_length, const CItemsDef& descriptor, int16_t key_type,
                           int compare_ids);

 private:
  // Fills the run from file; true at the end of the file.
  bool ReadRun(CMFile& file);

  const CGlobalDefs& settings_;
  const CItemsDef descriptor_;
  const int16_t key_type_;
  const int32_t run_capacity_;
  std::vector<std::unique_ptr<CSortEntry>> run_;
  int32_t run_size_ = 0;
};
