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

#include "bench/ReadFloor.h"
#include "builder/SaFIndex.h"
#include "builder/SaSort.h"
#include "builder/db.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/HighStructures.h"
#include "core/MFile.h"
#include "core/Value.h"
#include "core/VadudDatabase.h"
#include "core/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

namespace {

constexpr uint32_t kSeed = 20240607;
constexpr int kVocabularySize = 30000;
// Row text lengths are drawn uniformly from this range (bytes).
constexpr int kMinRowBytes = 400;
constexpr int kMaxRowBytes = 800;
constexpr int kRowsPerCommit = 5000;

// A fixed vocabulary of pronounceable words of 2 to 12 letters.
std::vector<std::string> MakeVocabulary() {
  static const char kConsonants[] = "BCDFGHJKLMNPRSTVWZ";
  static const char kVowels[] = "AEIOU";
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> syllables(1, 6);
  std::uniform_int_distribution<size_t> consonant(0, sizeof(kConsonants) - 2);
  std::uniform_int_distribution<size_t> vowel(0, sizeof(kVowels) - 2);
  std::vector<std::string> words;
  words.reserve(kVocabularySize);
  for (int word_no = 0; word_no < kVocabularySize; ++word_no) {
    std::string word;
    for (int count = syllables(random); count > 0; --count) {
      word += kConsonants[consonant(random)];
      word += kVowels[vowel(random)];
    }
    words.push_back(word);
  }
  return words;
}

// Rows of text whose words follow a Zipf-like law (weight 1/rank).
class CTextSource {
 public:
  CTextSource() : vocabulary_(MakeVocabulary()), random_(kSeed), length_(kMinRowBytes, kMaxRowBytes) {
    std::vector<double> weights(vocabulary_.size());
    for (size_t rank = 0; rank < weights.size(); ++rank) weights[rank] = 1.0 / double(rank + 1);
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  std::string NextRow() {
    const int target = length_(random_);
    std::string text;
    while (static_cast<int>(text.size()) < target) {
      if (!text.empty()) text += ' ';
      text += vocabulary_[pick_(random_)];
    }
    return text;
  }

 private:
  std::vector<std::string> vocabulary_;
  std::mt19937 random_;
  std::uniform_int_distribution<int> length_;
  std::discrete_distribution<size_t> pick_;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void Check(SQLRETURN result, const char* what) {
  if (!SQL_SUCCEEDED(result)) Fail(std::string("ODBC call failed: ") + what);
}

// A SQLite database with table docs (id integer, body varchar) of rows
// generated text rows, and the total bytes of that text.
struct CSourceTable {
  nvx_test::TestDatabase db;
  int rows = 0;
  int64_t text_bytes = 0;
};

// Inserts the rows through one ODBC connection with a prepared statement,
// committing every kRowsPerCommit rows.
std::unique_ptr<CSourceTable> MakeSourceTable(int rows) {
  auto table = std::make_unique<CSourceTable>();
  table->db = nvx_test::FreshSqliteDatabase();
  table->rows = rows;
  nvx_test::RunSql(table->db, "create table docs (id integer primary key, body varchar(1000))");

  COdbcHandle environment, connection, statement;
  if (!environment.Allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE)) Fail("no ODBC environment");
  Check(SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                      reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
        "SQLSetEnvAttr");
  if (!connection.Allocate(SQL_HANDLE_DBC, environment.get())) Fail("no ODBC connection");
  std::string text = table->db.connection_string;
  Check(SQLDriverConnect(connection.get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
        "SQLDriverConnect");
  Check(SQLSetConnectAttr(connection.get(), SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        "autocommit off");
  if (!statement.Allocate(SQL_HANDLE_STMT, connection.get())) Fail("no ODBC statement");
  std::string insert = "insert into docs (id, body) values (?, ?)";
  Check(SQLPrepare(statement.get(), reinterpret_cast<SQLCHAR*>(insert.data()), SQL_NTS),
        "SQLPrepare");

  SQLINTEGER key = 0;
  std::vector<char> body(kMaxRowBytes + 64);
  SQLLEN body_length = 0;
  Check(SQLBindParameter(statement.get(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                         &key, 0, nullptr),
        "bind id");
  Check(SQLBindParameter(statement.get(), 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         body.size(), 0, body.data(), static_cast<SQLLEN>(body.size()),
                         &body_length),
        "bind body");
  CTextSource source;
  for (int row_no = 1; row_no <= rows; ++row_no) {
    const std::string row = source.NextRow();
    std::copy(row.begin(), row.end(), body.begin());
    body_length = static_cast<SQLLEN>(row.size());
    key = row_no;
    table->text_bytes += static_cast<int64_t>(row.size());
    Check(SQLExecute(statement.get()), "insert");
    if (row_no % kRowsPerCommit == 0 || row_no == rows) {
      Check(SQLEndTran(SQL_HANDLE_DBC, connection.get(), SQL_COMMIT), "commit");
    }
  }
  statement.Free();
  SQLDisconnect(connection.get());
  return table;
}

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

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB.
double StatusMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// The resident memory of one measured step: what the process held when it
// began (after giving free heap back, so that the tables made before do
// not count) and its peak until End.
class CPeakMemory {
 public:
  void Begin() {
    ::malloc_trim(0);
    // Resets VmHWM to the current resident set (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    start_mb_ = StatusMb("VmRSS");
  }
  void End() { rise_mb_ = std::max(rise_mb_, StatusMb("VmHWM") - start_mb_); }

  void Report(benchmark::State& state, const CSourceTable& table) const {
    state.SetItemsProcessed(state.iterations() * table.rows);
    state.SetBytesProcessed(state.iterations() * table.text_bytes);
    state.counters["start_MB"] = start_mb_;
    state.counters["rise_MB"] = rise_mb_;
    state.counters["text_MB"] = double(table.text_bytes) / (1024.0 * 1024.0);
  }

 private:
  double start_mb_ = 0;
  double rise_mb_ = 0;
};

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

// The engine server as a child process on a free loopback port. It
// inherits the environment, so it reads the settings file (NORVEX_REGISTRY)
// and the ODBC configuration of the benchmark. It is stopped with SIGTERM
// at the end.
std::unique_ptr<nvx_test::ChildProgram> StartEngineServer() {
  auto server = std::make_unique<nvx_test::ChildProgram>(
      NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0"},
      nvx_test::ChildProgram::Output::kFirstLine, nvx_test::ChildProgram::Ending::kStop);
  // The first line is "listening on A:PORT".
  if (server->Port() <= 0) {
    Fail("the engine server did not start: \"" + server->FirstLine() + "\"");
  }
  return server;
}

std::string Description(HRESULT status) {
  const auto record = TakeLastErrorRecord();
  return record ? WideToAnsi(record->description) : "HRESULT " + std::to_string(status);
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
      state.SkipWithError(("ConnectToServer: " + Description(status)).c_str());
      return;
    }
  }
  state.SetLabel(remote ? "remote 127.0.0.1" : "local");
  const std::u16string statement = u"SET CONNECTIONSTRING \"" +
                                   AnsiToWide(table.db.connection_string) +
                                   u"\"; CREATE FINDEX docs ON docs body KEY id";
  CPeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    VARIANT_BOOL exists = VARIANT_FALSE;
    if (Failed(object.FindexExist(u"DOCS", u"PUBLIC", &exists)) ||
        (exists == VARIANT_TRUE && Failed(object.DropFindex(u"DOCS")))) {
      state.SkipWithError("the findex of the previous run could not be dropped");
      break;
    }
    memory.Begin();
    state.ResumeTiming();
    const HRESULT status = object.Execute(statement, VARIANT_TRUE);
    if (Failed(status)) {
      state.SkipWithError(("CREATE FINDEX: " + Description(status)).c_str());
      break;
    }
    memory.End();
  }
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

BENCHMARK_MAIN();
