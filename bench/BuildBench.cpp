// Building a findex from a SQLite table through the real builder (the word
// sort of CSaSort and the files of CSaFIndex), next to the floor: reading
// the same rows through ODBC with CVadudDatabase and doing nothing else.
//
// Each row count gets its own table of generated text (about 600 bytes a
// row, words drawn from a fixed vocabulary with a Zipf-like distribution
// and a fixed seed), made once before the first measurement. Every run
// reports rows/s, bytes of text per second and the resident memory of the
// measured step: "start_MB" when it began and "rise_MB", how far VmHWM
// (reset through /proc/self/clear_refs at the start) rose above that, so
// that runs at 25k, 50k and 100k rows show whether memory grows with the
// row count.
//
// BM_BuildThroughDb runs the same build as one blocking CREATE FINDEX
// statement through the command server object `db`, locally and in remote
// mode against the engine server (tools/nvxserver) started as a child
// process on a free loopback port with the benchmark's settings file, so
// that the two times show what the remote mode adds. Its memory figures
// are those of the benchmark process, which in remote mode only waits.
#include <malloc.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BuildSource.h"
#include "bench/ReadFloor.h"
#include "builder/SaFIndex.h"
#include "builder/SaSort.h"
#include "builder/db.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/Value.h"
#include "core/data/VadudDatabase.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

namespace {

using nvx_bench::CPeakMemory;
using nvx_bench::CSourceTable;
using nvx_bench::MakeSourceTable;
using nvx_bench::StartEngineServer;

// One table per row count, made on first use and kept for the process.
const CSourceTable& SourceTable(int rows) {
  static std::map<int, std::unique_ptr<CSourceTable>> tables;
  auto& table = tables[rows];
  if (!table) table = MakeSourceTable(rows);
  return *table;
}

// Connects the settings to the table. With the second argument 1 the
// SQLite driver steps through a result row by row (StepAPI=1); by default
// it holds a whole result set in memory, which the driver's own memory
// then grows with.
void Connect(benchmark::State& state, nvx_test::FindexFolder& folder, const CSourceTable& table) {
  const bool step = state.range(1) != 0;
  const std::string connection = table.db.connection_string + (step ? "StepAPI=1;" : "");
  folder.Settings().SetDBConnectionString(connection.c_str(), "");
  state.SetLabel(step ? "StepAPI=1" : "driver default");
}

CIndexHeader DocsHeader() {
  CIndexHeader header;
  header.IndexName = "DOCS";
  header.TableName = "docs";
  header.KeyName = "id";
  header.Columns.Add(CNameEntry("body", 0, 1, 0));
  header.Separators.assign(1, u' ');
  return header;
}

// The whole build: word sort, then the findex files published by rename.
void BM_BuildFindex(benchmark::State& state) {
  const CSourceTable& table = SourceTable(static_cast<int>(state.range(0)));
  nvx_test::FindexFolder folder;
  Connect(state, folder, table);
  CPeakMemory memory;
  for (auto _ : state) {
    memory.Begin();
    CIndexHeader header = DocsHeader();
    CSaFIndex findex(folder.Settings());
    findex.BuildRowFindex(header, 1);
    memory.End();
    if (header.KeyCount != table.rows) state.SkipWithError("row count differs");
    state.counters["words"] = header.Count;
    state.counters["distinct"] = header.DistinctWords;
  }
  memory.Report(state, table);
}

// The word sort alone (rows read, cut and sorted into one file).
void BM_WordSort(benchmark::State& state) {
  const CSourceTable& table = SourceTable(static_cast<int>(state.range(0)));
  nvx_test::FindexFolder folder;
  Connect(state, folder, table);
  CPeakMemory memory;
  for (auto _ : state) {
    memory.Begin();
    CIndexHeader header = DocsHeader();
    CMFile sorted;
    CSaSort sort(&folder.Settings());
    sort.SortFindexTable(&header, sorted);
    sorted.CloseFile();
    memory.End();
    if (header.KeyCount != table.rows) state.SkipWithError("row count differs");
  }
  memory.Report(state, table);
}

// The floor: the builder's own SELECT read through the column cache, each
// text value fetched, nothing done with it.
void BM_ReadRowsFloor(benchmark::State& state) {
  const CSourceTable& table = SourceTable(static_cast<int>(state.range(0)));
  nvx_test::FindexFolder folder;
  Connect(state, folder, table);
  const std::string sql = CSaSort::BuildStatement(DocsHeader());
  CPeakMemory memory;
  for (auto _ : state) {
    memory.Begin();
    const int64_t seen = nvx_bench::ReadEveryRow(folder.Settings(), sql);
    if (seen != table.rows) state.SkipWithError("row count differs");
    memory.End();
  }
  memory.Report(state, table);
}

// The build as one blocking statement through `db`: with the second
// argument 1 through the engine server on 127.0.0.1, else locally. The
// findex of the previous iteration is dropped outside the measurement, so
// that every run is a full build.
void BM_BuildThroughDb(benchmark::State& state) {
  const CSourceTable& table = SourceTable(static_cast<int>(state.range(0)));
  const bool remote = state.range(1) != 0;
  nvx_test::FindexFolder folder;
  std::unique_ptr<nvx_test::ChildProgram> server;
  db object;
  if (remote) {
    server = StartEngineServer();
    RegistryWrite(kSettingClientSaPort, std::to_string(server->Port()));
    const HRESULT status = object.ConnectToServer(u"127.0.0.1");
    if (Failed(status)) {
      state.SkipWithError(("ConnectToServer: " + nvx_bench::LastErrorText()).c_str());
      return;
    }
  }
  state.SetLabel(remote ? "remote 127.0.0.1" : "local");
  const std::u16string statement = nvx_bench::CreateDocsStatement(table, false);
  CPeakMemory memory;
  nvx_bench::MeasureCreateFindex(state, object, statement, memory);
  std::u16string words;
  if (!Failed(object.GetFindexInfo(u"PUBLIC", u"DOCS", idxWordCount, &words))) {
    state.counters["words"] = std::atof(WideToAnsi(words).c_str());
  }
  memory.Report(state, table);
}

// Row counts, each with the driver's default and with StepAPI=1.
void RowCounts(benchmark::internal::Benchmark* bench) {
  bench->ArgsProduct({{25000, 50000, 100000}, {0, 1}})
      ->ArgNames({"rows", "step"})
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// One row holding a text value of 1 to 64 MB (words of six letters), read
// through the column cache as a build reads it: the time per byte stays
// flat as the value grows (the driver is asked for the rest of a long value
// at once, not in small pieces that it converts again each time).
void BM_ReadLongValue(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20;
  nvx_test::FindexFolder folder;
  const nvx_test::TestDatabase db = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(db, "create table docs (id integer primary key, body text)");
  nvx_test::RunSql(db, "insert into docs values (1, replace(printf('%.*c', " +
                           std::to_string(bytes) + ", 'x'), 'xxxxxxx', 'abcdef '))");
  folder.Settings().SetDBConnectionString(db.connection_string.c_str(), "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(nvx_bench::ReadEveryRow(folder.Settings(), "select id, body from docs"));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_ReadLongValue)
    ->RangeMultiplier(4)
    ->Range(1, 64)
    ->ArgName("MB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRowsFloor)->Apply(RowCounts);
BENCHMARK(BM_WordSort)->Apply(RowCounts);
BENCHMARK(BM_BuildFindex)->Apply(RowCounts);
BENCHMARK(BM_BuildThroughDb)
    ->ArgsProduct({{25000, 100000}, {0, 1}})
    ->ArgNames({"rows", "remote"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
