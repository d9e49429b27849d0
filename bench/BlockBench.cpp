// Block file throughput: appending, rereading and rewriting 4096-byte blocks
// full of fields, as the findex builder and the search engine move them.
// The file lives in the system's temporary folder and stays in its cache,
// so the figures are the layer's own cost on top of the page cache.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/storage/FreeItem.h"

namespace {

// Each unit stands for 64 bytes in the throughput figures: 64 units give kBlockSize = 4096 bytes,
// the amount each block handled adds to SetBytesProcessed.
constexpr int32_t kUnits = 64;
constexpr int64_t kBlockSize = kUnits * 64;

// The process id keeps benchmark programs running at the same time off each other's file, and
// every benchmark unlinks the file when it finishes.
std::string BenchPath() {
  const char* folder = ::getenv("TMPDIR");
  return std::string(folder != nullptr ? folder : "/tmp") + "/nvx-block-bench-" +
         std::to_string(::getpid()) + ".sdx";
}

// A leaf's worth of int rows.
void FillLeaf(CBlock& block, int32_t first) {
  // The block is cleared first because BM_FillLeaf refills the same block on every iteration.
  block.Clear();
  // One entry serves every row; only its int key changes, giving ascending keys first, first + 1,
  // and so on.
  CSortEntry entry(nullptr);
  // The loop has no bound of its own: it stops at the first key that IsFreeRowLeaf rejects, so the
  // block sets the row count.
  for (int32_t row = 0;; ++row) {
    entry.SetKeyInt(first + row);
    if (!block.IsFreeRowLeaf(entry)) break;
    block.InsertRowLeaf(entry, row);
  }
}

// Each iteration opens a new CBFile on the same path and appends count copies of one leaf, filled
// once outside the timed loop.
void BM_AppendBlocks(benchmark::State& state) {
  const std::string path = BenchPath();
  const int32_t count = static_cast<int32_t>(state.range(0));
  CBlock block(kUnits);
  FillLeaf(block, 0);
  for (auto _ : state) {
    CBFile file;
    file.OpenFile(path, 1, kUnits);
    for (int32_t block_no = 0; block_no < count; ++block_no) file.AddBlock(block);
  }
  // With Arg(4096) each iteration counts 4096 × 4096 bytes = 16 MiB.
  state.SetBytesProcessed(state.iterations() * count * kBlockSize);
  ::unlink(path.c_str());
}
BENCHMARK(BM_AppendBlocks)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_ReadBlocksAndFields(benchmark::State& state) {
  const std::string path = BenchPath();
  const int32_t count = static_cast<int32_t>(state.range(0));
  {
    // The braces end the writer's lifetime before the timed loop opens the file again to read it.
    CBFile file;
    file.OpenFile(path, 1, kUnits);
    CBlock block(kUnits);
    FillLeaf(block, 0);
    for (int32_t block_no = 0; block_no < count; ++block_no) file.AddBlock(block);
  }
  CBlock block(kUnits);
  int64_t sum = 0;
  for (auto _ : state) {
    CBFile file;
    file.OpenFile(path, 3, kUnits);
    file.MoveToBlock(0);
    for (int32_t block_no = 0; block_no < count; ++block_no) {
      // Every field is decoded, and the sum runs across all iterations so that DoNotOptimize keeps
      // the reads.
      file.ReadBlock(block);
      while (!block.IsEnd()) sum += block.ReadInt();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * count * kBlockSize);
  ::unlink(path.c_str());
}
BENCHMARK(BM_ReadBlocksAndFields)->Arg(4096)->Unit(benchmark::kMillisecond);

// This is the same read as BM_ReadBlocksAndFields without field decoding, so the gap between the
// two is the cost of decoding.
void BM_ReadBlocks(benchmark::State& state) {
  const std::string path = BenchPath();
  const int32_t count = static_cast<int32_t>(state.range(0));
  {
    CBFile file;
    file.OpenFile(path, 1, kUnits);
    CBlock block(kUnits);
    FillLeaf(block, 0);
    for (int32_t block_no = 0; block_no < count; ++block_no) file.AddBlock(block);
  }
  CBlock block(kUnits);
  for (auto _ : state) {
    CBFile file;
    file.OpenFile(path, 3, kUnits);
    file.MoveToBlock(0);
    for (int32_t block_no = 0; block_no < count; ++block_no) file.ReadBlock(block);
    benchmark::DoNotOptimize(block.Data());
  }
  state.SetBytesProcessed(state.iterations() * count * kBlockSize);
  ::unlink(path.c_str());
}
BENCHMARK(BM_ReadBlocks)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_RewriteBlocksInPlace(benchmark::State& state) {
  const std::string path = BenchPath();
  const int32_t count = static_cast<int32_t>(state.range(0));
  // One open file serves all iterations: each pass rewrites blocks from 0, so the file stays at
  // count blocks, and it is closed before the unlink.
  CBFile file;
  file.OpenFile(path, 1, kUnits);
  CBlock block(kUnits);
  FillLeaf(block, 0);
  for (int32_t block_no = 0; block_no < count; ++block_no) file.AddBlock(block);
  for (auto _ : state) {
    file.MoveToBlock(0);
    for (int32_t block_no = 0; block_no < count; ++block_no) file.WriteBlock(block);
  }
  state.SetBytesProcessed(state.iterations() * count * kBlockSize);
  file.CloseFile();
  ::unlink(path.c_str());
}
BENCHMARK(BM_RewriteBlocksInPlace)->Arg(4096)->Unit(benchmark::kMillisecond);

// Building one leaf of 500 int rows in key order, the builder's inner loop.
void BM_FillLeaf(benchmark::State& state) {
  CBlock block(kUnits);
  for (auto _ : state) {
    FillLeaf(block, 0);
    benchmark::DoNotOptimize(block.Data());
  }
  // One leaf block counts per iteration.
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_FillLeaf);

}  // namespace
