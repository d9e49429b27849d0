// A flex-data build next to a CREATE FINDEX build of the same rows: the
// generated rows of bench/BuildSource.h (the same seed, so the same texts)
// handed one by one to a flex part through Dravel's `db` (each row's text
// also as its SQL part, so that the flex table holds what the source table
// holds), locally and through the engine server on loopback; the same rows
// built by CREATE FINDEX through Sarnic's `db` from a SQLite table; and the
// floor, the time to merely insert the rows into a SQLite table through
// ODBC. Targets: flex time <= 1.5 x (Sarnic time + insert floor) in the
// same run, memory flat as the rows grow, and the build through the engine
// server within 1.3 x the local one. Every run reports rows/s and the
// rise of resident memory of the measured step ("rise_MB"; in remote mode
// that of the waiting client); the flex build also the seconds spent
// handing the texts over ("texts_s": CreateIndex and the InsertIntoIndex
// calls) and in CloseIndex ("close_s"), and in remote mode the processor
// seconds of the engine server ("server_cpu_s").
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BuildSource.h"
#include "builder/db.h"
#include "core/tests/support/InstallFolder.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

using nvx_bench::CPeakMemory;
using nvx_bench::CSourceTable;

// The rows of a source table of `rows` rows, regenerated.
std::vector<std::u16string> Texts(int rows) {
  nvx_bench::CTextSource source;
  std::vector<std::u16string> texts;
  texts.reserve(static_cast<size_t>(rows));
  for (int row = 0; row < rows; ++row) texts.push_back(AnsiToWide(source.NextRow()));
  return texts;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// The processor time (user and system) that process pid has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int field_no = 3; field_no <= 15 && fields >> field; ++field_no) {
    if (field_no >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An installation with the group PUBLIC for one benchmark.
struct CInstallation {
  CInstallation() {
    install.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install.Root() + "/locks");
  }
  nvx_test::InstallFolder install;
};

// The flex build: CreateIndex, one InsertIntoIndex per row, CloseIndex
// (rows inserted in one transaction, words sorted, part published). The
// second argument 1 runs it through the engine server.
void BM_FlexBuild(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool remote = state.range(1) != 0;
  CInstallation installation;
  const std::vector<std::u16string> texts = Texts(rows);
  int64_t text_bytes = 0;
  for (const std::u16string& text : texts) text_bytes += static_cast<int64_t>(text.size());
  std::unique_ptr<nvx_test::ChildProgram> server;
  if (remote) {
    // The server reads the ODBC configuration, with the test driver in it,
    // when it starts.
    nvx_test::UseOwnOdbcConfiguration();
    RegistryWrite(dravel::kSettingClientDrPort, "0");
    server = nvx_bench::StartEngineServer();
    RegistryWrite(dravel::kSettingClientDrPort, std::to_string(server->Port()));
  }
  state.SetLabel(remote ? "remote 127.0.0.1" : "local");
  CPeakMemory memory;
  double texts_s = 0, close_s = 0, server_cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Where the engine server may open it.
    const nvx_test::TestDatabase database =
        nvx_test::FreshSqliteDatabaseIn(installation.install.Data());
    nvx_test::RunSql(database, "create table NEWS (body varchar(1000), Repository_ID integer, "
                               "repository_chunk_id integer, added varchar(40))");
    dravel::db flex;
    if ((remote && Failed(flex.ConnectToServer(u"127.0.0.1"))) ||
        Failed(flex.SetDBConnectionString(AnsiToWide(database.connection_string)))) {
      state.SkipWithError(("connect: " + nvx_bench::LastErrorText()).c_str());
      break;
    }
    const double server_cpu_before = server ? CpuSeconds(server->Pid()) : 0;
    memory.Begin();
    state.ResumeTiming();
    const auto start = Clock::now();
    HRESULT status = flex.CreateIndex(u"NEWS", -1, dravel::VARIANT_FALSE, dravel::VARIANT_TRUE,
                                      dravel::VARIANT_FALSE, dravel::VARIANT_FALSE, u"",
                                      dravel::VARIANT_TRUE, dravel::VARIANT_FALSE, 1,
                                      rows / 10000 + 1);
    for (size_t row = 0; row < texts.size() && !Failed(status); ++row) {
      status = flex.InsertIntoIndex(u"'" + texts[row] + u"'", texts[row]);
    }
    const auto texts_handed = Clock::now();
    if (!Failed(status)) status = flex.CloseIndex();
    const auto closed = Clock::now();
    if (Failed(status)) {
      state.SkipWithError(("flex build: " + nvx_bench::LastErrorText()).c_str());
      break;
    }
    memory.End();
    texts_s += Seconds(texts_handed - start);
    close_s += Seconds(closed - texts_handed);
    if (server) server_cpu_s += CpuSeconds(server->Pid()) - server_cpu_before;
  }
  state.counters["texts_s"] = texts_s / static_cast<double>(state.iterations());
  state.counters["close_s"] = close_s / static_cast<double>(state.iterations());
  if (server) {
    state.counters["server_cpu_s"] = server_cpu_s / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * text_bytes);
  CSourceTable table;
  table.rows = rows;
  table.text_bytes = text_bytes;
  memory.Report(state, table);
}

// The same rows built by CREATE FINDEX through the command server.
void BM_CreateFindex(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  CInstallation installation;
  const std::unique_ptr<CSourceTable> table = nvx_bench::MakeSourceTable(rows);
  db object;
  const std::u16string statement = u"SET CONNECTIONSTRING \"" +
                                   AnsiToWide(table->db.connection_string) +
                                   u"\"; CREATE FINDEX docs ON docs body KEY id PHRASES";
  CPeakMemory memory;
  nvx_bench::MeasureCreateFindex(state, object, statement, memory);
  memory.Report(state, *table);
}

// The floor: inserting the rows into a fresh SQLite table through ODBC.
void BM_InsertFloor(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  CPeakMemory memory;
  std::unique_ptr<CSourceTable> table;
  for (auto _ : state) {
    memory.Begin();
    table = nvx_bench::MakeSourceTable(rows);
    memory.End();
  }
  if (table) memory.Report(state, *table);
}

void RowCounts(benchmark::internal::Benchmark* bench) {
  bench->ArgsProduct({{25000, 100000}})
      ->ArgNames({"rows"})
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_InsertFloor)->Apply(RowCounts);
BENCHMARK(BM_CreateFindex)->Apply(RowCounts);
BENCHMARK(BM_FlexBuild)
    ->ArgsProduct({{25000, 100000}, {0, 1}})
    ->ArgNames({"rows", "remote"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
