// The external sort of sort entries (an item row, then a typed key) shared
// by the findex word sort, the order sort and the flex-data indexer: one
// in-memory run sort and the merge passes over work files. Every road gives the order of a stable sort by
// CSortEntry::Compare (key, then the row id when asked): equal entries keep
// the order in which they were written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/storage/FreeItem.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(EntrySort);

class CGlobalDefs;
class CMFile;
class CSortWorkFile;

// CEntrySort sorts one file of entries: level one reads runs of run_size
// entries, sorts each in memory and deals them to up to kMergeWays work
// files in turn; each merge pass then merges the next run of every file
// into one run of an output file (files dealt in turn again), until a
// single run is left. Memory is run_size entries and one entry per way,
// whatever the size of the input; n entries take about
// log32(n / run_size) passes.
//
// Borrows the settings (work files in the group's WorkData folder, removed
// when closed, also while an exception unwinds). One sort at a time, one
// thread. Raises what CMFile raises, and CEntrySortException (catalogue
// error 11) when the run cannot be allocated.
class CEntrySort {
 public:
  static constexpr size_t kMergeWays = 32;

  // Requires: run_size >= 1.
  CEntrySort(const CGlobalDefs& settings, const CItemsDef& descriptor, int16_t key_type,
             int32_t run_size);
  CEntrySort(const CEntrySort&) = delete;
  CEntrySort& operator=(const CEntrySort&) = delete;

  // Entries a merge pass writes between two on_merging calls.
  static constexpr int64_t kMergeStep = 65536;

  // Called after each level-one run (runs and entries written so far),
  // after level one (all entries), while a merge pass runs (its number,
  // the number of passes the sort takes, the entries it has written and
  // all entries; every kMergeStep entries) and after each merge pass (its
  // number, the number of passes, the runs left).
  std::function<void(int32_t runs, int64_t entries)> on_run;
  std::function<void(int64_t entries)> on_level_one;
  std::function<void(int32_t pass, int32_t passes, int64_t merged, int64_t entries)> on_merging;
  std::function<void(int32_t pass, int32_t passes, int32_t runs)> on_pass;

  // Sorts raw (read from its current position to its end; closed after
  // level one) into result: open, at its start, removed when result closes
  // it. compare_ids as for CSortEntry::Compare. Returns the entries sorted.
  int64_t Sort(CMFile& raw, CMFile& result, int compare_ids);

  // Sorts the first count entries stably by CSortEntry::Compare.
  static void SortEntries(std::vector<std::unique_ptr<CSortEntry>>& entries, int32_t count,
                          int compare_ids);

 private:
  // Fills the run from file; true at the end of the file.
  bool ReadRun(CMFile& file);
  // The work file of run number run (files are dealt in turn and added as
  // first needed), created empty.
  CMFile& RunFile(std::vector<std::unique_ptr<CSortWorkFile>>& files, int32_t run);
  // One merge pass: run after run, merges the next run (up to run_length
  // entries) of every input file into one run of out, equal entries in the
  // order of their inputs; merged(entries written) every kMergeStep
  // entries. Returns the runs written.
  int32_t MergePass(std::vector<std::unique_ptr<CSortWorkFile>>& in,
                    std::vector<std::unique_ptr<CSortWorkFile>>& out, int64_t run_length,
                    int compare_ids, const std::function<void(int64_t)>& merged);

  const CGlobalDefs& settings_;
  const CItemsDef descriptor_;
  const int16_t key_type_;
  const int32_t run_capacity_;
  std::vector<std::unique_ptr<CSortEntry>> run_;
  int32_t run_size_ = 0;
};
