// Item rows (sort, merge), typed buffered files (write, read) and stemming.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/storage/FreeItem.h"
#include "core/storage/MFile.h"
#include "core/text/Stemmer.h"

namespace {

// Gives each row a random first item, masked to 27 bits (0 to 134,217,727), and sets every other
// item to the row number n; the row width comes from items.ItemCount().
void FillRandom(CItems& items, int32_t rows, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> row(static_cast<size_t>(items.ItemCount()));
  for (int32_t n = 0; n < rows; ++n) {
    row[0] = static_cast<int32_t>(random() & 0x7FFFFFF);
    for (size_t i = 1; i < row.size(); ++i) row[i] = n;
    items.InsertItem(row.data());
  }
}

void BM_ItemsSortById(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // Building and filling a fresh CItems happens with the timer paused, so each iteration times
    // only SortById, and always on unsorted rows.
    state.PauseTiming();
    CItems items{CItemsDef(1, 1, 0, 0)};
    FillRandom(items, rows, 1);
    state.ResumeTiming();
    items.SortById();
    benchmark::DoNotOptimize(items.GetRow(0));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ItemsSortById)->Arg(100000)->Arg(1000000);

void BM_ItemsMergeById(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  // The second input is filled with a different seed and sorted once, outside the timed loop, and
  // is reused by every iteration.
  CItems other{CItemsDef(0, 0, 0, 1)};
  FillRandom(other, rows, 2);
  other.SortById();
  for (auto _ : state) {
    state.PauseTiming();
    CItems mine{CItemsDef(0, 0, 0, 1)};
    FillRandom(mine, rows, 3);
    mine.SortById();
    state.ResumeTiming();
    mine.MergeById(other);
    benchmark::DoNotOptimize(mine.GetRow(0));
  }
  // Both inputs hold rows rows each, so every merge handles rows * 2 rows.
  state.SetItemsProcessed(state.iterations() * rows * 2);
}
BENCHMARK(BM_ItemsMergeById)->Arg(1000000);

void BM_Stem(benchmark::State& state) {
  const std::vector<std::string> words = {
      "RUNNING", "ORGANISATION", "RELATIONAL", "PONIES",    "HOPEFULNESS", "ELECTRICAL",
      "SEARCH",  "MEGABYTES",    "DATABASES",  "GENERALLY", "ADOPTION",    "CONDITIONAL"};
  char buffer[256];
  const CStemmer stemmer;
  size_t n = 0;
  for (auto _ : state) {
    // n cycles through the twelve words in order, so a run of 30 iterations passes each word two
    // or three times.
    const std::string& word = words[n++ % words.size()];
    // The copy includes the terminating zero, so buffer always holds the whole current word when
    // it is handed to Stem.
    std::memcpy(buffer, word.c_str(), word.size() + 1);
    stemmer.Stem(buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Stem);

std::string BenchPath() {
  const char* dir = ::getenv("TMPDIR");
  // The process id in the name keeps runs started at the same time from writing the same file.
  return std::string(dir ? dir : "/tmp") + "/nvx-mfile-bench-" + std::to_string(::getpid());
}

constexpr int32_t kEntries = 1000000;

// A findex-like run file: entries of a 3-item row and a short text key.
void WriteEntries(CMFile& file) {
  const CItemsDef def(1, 1, 0, 0);
  // A single entry is reused: only item 0 changes per write, so the key stays NORVEXWORD
  // throughout.
  CSortEntry entry(&def);
  entry.SetKeyStr("NORVEXWORD");
  for (int32_t n = 0; n < kEntries; ++n) {
    entry.Row()->SetItem(0, n);
    file.WriteEntry(entry);
  }
  file.MCommit();
}

void BM_MFileWriteEntries(benchmark::State& state) {
  const std::string path = BenchPath();
  int64_t bytes = 0;
  for (auto _ : state) {
    CMFile file;
    file.GetFile(path, kMFileCreate, kMFileDeleteOnClose);
    WriteEntries(file);
    // The end position is added up over all iterations, giving the total bytes written.
    bytes += file.GetEndPosition(0);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MFileWriteEntries)->Unit(benchmark::kMillisecond);

void BM_MFileReadEntries(benchmark::State& state) {
  const std::string path = BenchPath();
  CMFile file;
  file.GetFile(path, kMFileCreate, kMFileDeleteOnClose);
  WriteEntries(file);
  const int64_t size = file.GetEndPosition(0);
  const CItemsDef def(1, 1, 0, 0);
  CSortEntry entry(&def);
  for (auto _ : state) {
    file.Rewind();
    entry.Key().type = kValueStr;
    while (file.ReadEntry(entry) == 0) benchmark::DoNotOptimize(entry.Row()->Items());
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_MFileReadEntries)->Unit(benchmark::kMillisecond);

}  // namespace
