#include "core/EntrySort.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "core/MFile.h"
#include "core/SortWorkFile.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"

namespace {

// One 8-bit text entry of a run as the fast sort sees it: the first eight
// bytes of the word (zero-padded, big-endian, so that comparing numbers
// compares bytes as strcmp does), the word, the row id and the entry's
// place in the run, which makes equal entries keep their order.
struct CTextSortKey {
  uint64_t prefix;
  const char* word;
  size_t place;
  int32_t id;
};

uint64_t WordPrefix(const char* word) {
  uint64_t prefix = 0;
  int shift = 56;
  for (const char* c = word; *c != '\0' && shift >= 0; ++c, shift -= 8) {
    prefix |= static_cast<uint64_t>(static_cast<unsigned char>(*c)) << shift;
  }
  return prefix;
}

// The order of CSortEntry::Compare for 8-bit text keys, then the place.
bool TextKeyLess(const CTextSortKey& a, const CTextSortKey& b, bool by_id) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  // Equal prefixes: a word shorter than eight bytes ended inside its prefix,
  // and so did the other; only longer words differ further on.
  if ((a.prefix & 0xFF) != 0) {
    const int by_word = std::strcmp(a.word + 8, b.word + 8);
    if (by_word != 0) return by_word < 0;
  }
  if (by_id && a.id != b.id) return a.id < b.id;
  return a.place < b.place;
}

// Sorts the first count entries, all with 8-bit text keys and rows, in the
// order of a stable sort by CSortEntry::Compare, comparing cached prefixes
// instead of calling Compare (which also traces every comparison at trace
// level 3). false, with nothing moved, when some entry does not qualify or
// that trace is on: the caller then sorts by Compare.
bool SortTextEntries(std::vector<std::unique_ptr<CSortEntry>>& entries, int32_t count,
                     int compare_ids) {
  if (GlobalTraceFlag(3) != 0) return false;
  std::vector<CTextSortKey> keys;
  keys.reserve(static_cast<size_t>(count));
  for (int32_t place = 0; place < count; ++place) {
    const CSortEntry& entry = *entries[static_cast<size_t>(place)];
    if (entry.Key().type != kValueStr || entry.Key().sval == nullptr || entry.Row() == nullptr) {
      return false;
    }
    keys.push_back({WordPrefix(entry.Key().sval), entry.Key().sval, static_cast<size_t>(place),
                    entry.Row()->GetItem(0)});
  }
  const bool by_id = compare_ids == 1;
  std::sort(keys.begin(), keys.end(), [by_id](const CTextSortKey& a, const CTextSortKey& b) {
    return TextKeyLess(a, b, by_id);
  });
  std::vector<std::unique_ptr<CSortEntry>> sorted;
  sorted.reserve(keys.size());
  for (const CTextSortKey& key : keys) sorted.push_back(std::move(entries[key.place]));
  std::move(sorted.begin(), sorted.end(), entries.begin());
  return true;
}

}  // namespace

CEntrySort::CEntrySort(const CGlobalDefs& settings, const CItemsDef& descriptor, int16_t key_type,
                       int32_t run_size)
    : settings_(settings), descriptor_(descriptor), key_type_(key_type), run_capacity_(run_size) {
  assert(run_size >= 1);  // a run holds at least one entry
}

void CEntrySort::SortEntries(std::vector<std::unique_ptr<CSortEntry>>& entries, int32_t count,
                             int compare_ids) {
  const int32_t n = std::clamp<int32_t>(count, 0, static_cast<int32_t>(entries.size()));
  if (SortTextEntries(entries, n, compare_ids)) return;
  std::stable_sort(entries.begin(), entries.begin() + n,
                   [compare_ids](const std::unique_ptr<CSortEntry>& a,
                                 const std::unique_ptr<CSortEntry>& b) {
                     return a->Compare(*b, compare_ids) < 0;
                   });
}

int32_t CEntrySort::MergeRuns(CMFile& in1, CMFile& in2, CMFile& out1, CMFile& out2,
                              int32_t run_length, const CItemsDef& descriptor, int16_t key_type,
                              int compare_ids) {
  CSortEntry left(&descriptor);
  CSortEntry right(&descriptor);
  left.Key().type = key_type;
  right.Key().type = key_type;
  bool has_left = in1.ReadEntry(left) == 0;
  bool has_right = in2.ReadEntry(right) == 0;
  int32_t turns = 0;
  CMFile* out = &out1;
  while (has_left || has_right) {
    int32_t taken_left = 0;
    int32_t taken_right = 0;
    while (true) {
      const bool left_open = has_left && taken_left < run_length;
      const bool right_open = has_right && taken_right < run_length;
      if (!left_open && !right_open) break;
      const bool take_left = left_open && (!right_open || left.Compare(right, compare_ids) <= 0);
      if (take_left) {
        out->WriteEntry(left);
        ++taken_left;
        has_left = in1.ReadEntry(left) == 0;
      } else {
        out->WriteEntry(right);
        ++taken_right;
        has_right = in2.ReadEntry(right) == 0;
      }
    }
    out->MCommit();
    ++turns;
    out = out == &out1 ? &out2 : &out1;
  }
  return turns;
}

bool CEntrySort::ReadRun(CMFile& file) {
  for (int32_t slot = 0; slot < run_capacity_; ++slot) {
    if (static_cast<size_t>(slot) == run_.size()) {
      try {
        run_.push_back(std::make_unique<CSortEntry>(&descriptor_));
      } catch (const std::bad_alloc&) {
        run_.clear();
        throw CEntrySortException(kErrOutOfMemory, "AllocateRowArrays", nullptr);
      }
    }
    CSortEntry& entry = *run_[static_cast<size_t>(slot)];
    entry.Key().type = key_type_;
    if (file.ReadEntry(entry) != 0) {
      run_size_ = slot;
      return true;
    }
  }
  run_size_ = run_capacity_;
  return false;
}

void CEntrySort::Sort(CMFile& raw, CMFile& result, int compare_ids) {
  CSortWorkFile w1(settings_);
  CSortWorkFile w2(settings_);
  w1.Create();
  w2.Create();
  int64_t entries = 0;
  {
    // The run lives for the first level only.
    struct CRunRelease {
      std::vector<std::unique_ptr<CSortEntry>>& run;
      ~CRunRelease() {
        run.clear();
        run.shrink_to_fit();
      }
    } release{run_};
    bool exhausted = false;
    CSortWorkFile* target = &w1;
    while (!exhausted) {
      exhausted = ReadRun(raw);
      SortEntries(run_, run_size_, compare_ids);
      for (int32_t slot = 0; slot < run_size_; ++slot) {
        target->File().WriteEntry(*run_[static_cast<size_t>(slot)]);
      }
      target->File().MCommit();
      entries += run_size_;
      target = target == &w1 ? &w2 : &w1;
    }
  }
  raw.CloseFile();
  if (on_runs_written) on_runs_written(entries);
  w1.File().Rewind();
  w2.File().Rewind();
  CSortWorkFile w3(settings_);
  CSortWorkFile w4(settings_);
  w3.Create();
  w4.Create();

  // Each pass merges (a, b) into (c, d), empties a and b and rewinds c and
  // d; the roles then swap.
  CSortWorkFile* in[2] = {&w1, &w2};
  CSortWorkFile* out[2] = {&w3, &w4};
  int64_t run_length = run_capacity_;
  for (;;) {
    const int32_t pairs =
        MergeRuns(in[0]->File(), in[1]->File(), out[0]->File(), out[1]->File(),
                  static_cast<int32_t>(std::min<int64_t>(run_length, INT32_MAX)), descriptor_,
                  key_type_, compare_ids);
    in[0]->Create();
    in[1]->Create();
    for (CSortWorkFile* file : out) {
      file->File().MCommit();
      file->File().Rewind();
    }
    run_length *= 2;
    if (on_pass) on_pass(pairs);
    if (pairs <= 1) break;
    std::swap(in[0], out[0]);
    std::swap(in[1], out[1]);
  }
  out[1]->File().CloseFile();
  out[0]->File().moveto(result);
}
