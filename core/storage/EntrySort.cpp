#include "core/storage/EntrySort.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "core/storage/MFile.h"
#include "core/storage/SortWorkFile.h"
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

CMFile& CEntrySort::RunFile(std::vector<std::unique_ptr<CSortWorkFile>>& files, int32_t run) {
  const size_t slot = static_cast<size_t>(run) % kMergeWays;
  if (slot == files.size()) {
    files.push_back(std::make_unique<CSortWorkFile>(settings_));
    files.back()->Create();
  }
  return files[slot]->File();
}

int32_t CEntrySort::MergePass(std::vector<std::unique_ptr<CSortWorkFile>>& in,
                              std::vector<std::unique_ptr<CSortWorkFile>>& out,
                              int64_t run_length, int compare_ids,
                              const std::function<void(int64_t)>& merged) {
  const size_t ways = in.size();
  std::vector<std::unique_ptr<CSortEntry>> heads;
  std::vector<int64_t> taken(ways, 0);
  std::vector<bool> has(ways, false);
  auto read = [&](size_t way) { has[way] = in[way]->File().ReadEntry(*heads[way]) == 0; };
  for (size_t way = 0; way < ways; ++way) {
    heads.push_back(std::make_unique<CSortEntry>(&descriptor_));
    heads.back()->Key().type = key_type_;
    read(way);
  }
  // A max-heap on "comes later": the top is the smallest entry, and of
  // equal entries the one of the lowest input, whose run came first.
  auto later = [&](size_t a, size_t b) {
    const int order = heads[a]->Compare(*heads[b], compare_ids);
    return order != 0 ? order > 0 : a > b;
  };
  std::vector<size_t> heap;
  int32_t runs = 0;
  int64_t written = 0;
  while (std::find(has.begin(), has.end(), true) != has.end()) {
    CMFile& target = RunFile(out, runs);
    heap.clear();
    for (size_t way = 0; way < ways; ++way) {
      taken[way] = 0;
      if (has[way]) heap.push_back(way);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const size_t way = heap.back();
      heap.pop_back();
      target.WriteEntry(*heads[way]);
      if (++written % kMergeStep == 0) merged(written);
      read(way);
      if (has[way] && ++taken[way] < run_length) {
        heap.push_back(way);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    target.MCommit();
    ++runs;
  }
  return runs;
}

int64_t CEntrySort::Sort(CMFile& raw, CMFile& result, int compare_ids) {
  std::vector<std::unique_ptr<CSortWorkFile>> runs;
  int32_t run_count = 0;
  int64_t entries = 0;
  {
    // The run lives for level one only.
    struct CRunRelease {
      std::vector<std::unique_ptr<CSortEntry>>& run;
      ~CRunRelease() {
        run.clear();
        run.shrink_to_fit();
      }
    } release{run_};
    // Always at least one run: the last (perhaps empty) one holds what is
    // left after the full ones.
    bool at_end = false;
    while (!at_end) {
      CMFile& file = RunFile(runs, run_count);
      at_end = ReadRun(raw);
      SortEntries(run_, run_size_, compare_ids);
      for (int32_t slot = 0; slot < run_size_; ++slot) {
        file.WriteEntry(*run_[static_cast<size_t>(slot)]);
      }
      file.MCommit();
      ++run_count;
      entries += run_size_;
      if (on_run) on_run(run_count, entries);
    }
  }
  raw.CloseFile();
  if (on_level_one) on_level_one(entries);

  int32_t passes = 0;
  for (int64_t left = run_count; left > 1;
       left = (left + static_cast<int64_t>(kMergeWays) - 1) / static_cast<int64_t>(kMergeWays)) {
    ++passes;
  }
  int64_t run_length = run_capacity_;
  for (int32_t pass_no = 1; run_count > 1; ++pass_no) {
    for (auto& file : runs) file->File().Rewind();
    std::vector<std::unique_ptr<CSortWorkFile>> merged;
    const auto step = [&, pass_no](int64_t written) {
      if (on_merging) on_merging(pass_no, passes, written, entries);
    };
    run_count = MergePass(runs, merged, run_length, compare_ids, step);
    if (on_pass) on_pass(pass_no, passes, run_count);
    runs = std::move(merged);
    run_length *= static_cast<int64_t>(kMergeWays);
  }
  CMFile& sorted = runs.front()->File();
  sorted.Rewind();
  sorted.moveto(result);
  return entries;
}
