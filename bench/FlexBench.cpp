// A flex-data build next to a CREATE FINDEX build of the same rows: the
// generated rows of bench/BuildSource.h (the same seed, so the same texts)
// handed one by one to a flex part through Dravel's `db` (each row's text
// also as its SQL part, so that the flex table holds what the source table
// holds), locally and through the engine server on loopback; the same rows
// built by CREATE FINDEX through Sarnic's `db` from a SQLite table; and the
// floor, the time to merely insert the rows into a SQLite table through
// ODBC. Targets: flex time <= 1.5 x (Sarnic time + insert floor) in the
// same run, memory flat as the rows grow (BM_FlexBuild at 250,000, 500,000
// and 1,000,000 rows: time linear in the rows, rise_MB the same), and the
// build through the engine server within 1.3 x the local one. Every run
// reports rows/s and the rise of resident memory of the measured step
// ("rise_MB"; in remote mode that of the waiting client); the flex build
// also the seconds spent handing the texts over ("texts_s": CreateIndex and
// the InsertIntoIndex calls) and in CloseIndex ("close_s"), and in remote
// mode the processor seconds of the engine server ("server_cpu_s").
//
// BM_FrequentWord: a search of the word held by the share of 1,000,000
// texts nearest 38% on a flex index of default parts (a companion every
// 10,000 texts, so the word's rows come in 100 runs) next to the same on a
// CREATE FINDEX findex of the same texts (one run), in one search session
// each, statement after statement in turns: the first statement of each
// and the median of the later ones. Target: flex within 1.5 x the findex
// from the second statement on ("ratio"), and both find the same number of
// keys. The same for the processor time of the statements ("cpu_ratio"),
// which a busy machine's waits for a processor do not blur.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BuildSource.h"
#include "bench/FlexNews.h"
#include "builder/db.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "search/GiStartPoint.h"

namespace {

using nvx_bench::CInstallation;
using nvx_bench::CPeakMemory;
using nvx_bench::CSourceTable;

// Texts handed to a flex build at a time: generating them is not measured,
// and a million of them at once would hide the build's own memory.
constexpr int kTextBatch = 10000;

// The next rows (at most kTextBatch) of a source table, regenerated.
void NextTexts(nvx_bench::CTextSource& source, int rows, std::vector<std::u16string>& texts) {
  texts.clear();
  for (int row = 0; row < rows && row < kTextBatch; ++row) {
    texts.push_back(AnsiToWide(source.NextRow()));
  }
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// The flex build: CreateIndex, one InsertIntoIndex per row, CloseIndex
// (rows inserted in one transaction, words sorted, part published). The
// second argument 1 runs it through the engine server.
void BM_FlexBuild(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool remote = state.range(1) != 0;
  CInstallation installation;
  int64_t text_bytes = 0;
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
        nvx_bench::FlexNewsTable(installation.install.Data(), 1000);
    dravel::db flex;
    if ((remote && Failed(flex.ConnectToServer(u"127.0.0.1"))) ||
        Failed(flex.SetDBConnectionString(AnsiToWide(database.connection_string)))) {
      state.SkipWithError(("connect: " + nvx_bench::LastErrorText()).c_str());
      break;
    }
    const double server_cpu_before = server ? nvx_test::ProcessorSeconds(server->Pid()) : 0;
    memory.Begin();
    state.ResumeTiming();
    const auto start = Clock::now();
    HRESULT status = nvx_bench::CreateFlexNews(flex, rows / 10000 + 1);
    nvx_bench::CTextSource source;
    std::vector<std::u16string> texts;
    text_bytes = 0;
    Clock::duration generating{};
    for (int done = 0; done < rows && !Failed(status); done += kTextBatch) {
      state.PauseTiming();
      const auto generation = Clock::now();
      NextTexts(source, rows - done, texts);
      for (const std::u16string& text : texts) text_bytes += static_cast<int64_t>(text.size());
      generating += Clock::now() - generation;
      state.ResumeTiming();
      for (size_t row = 0; row < texts.size() && !Failed(status); ++row) {
        status = flex.InsertIntoIndex(u"'" + texts[row] + u"'", texts[row]);
      }
    }
    const auto texts_handed = Clock::now();
    if (!Failed(status)) status = flex.CloseIndex();
    const auto closed = Clock::now();
    if (Failed(status)) {
      state.SkipWithError(("flex build: " + nvx_bench::LastErrorText()).c_str());
      break;
    }
    memory.End();
    texts_s += Seconds(texts_handed - start - generating);
    close_s += Seconds(closed - texts_handed);
    if (server) server_cpu_s += nvx_test::ProcessorSeconds(server->Pid()) - server_cpu_before;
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
  const std::u16string statement = nvx_bench::CreateDocsStatement(*table, true);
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

// ---- Frequent words ----

constexpr int kSearchTexts = 1000000;
constexpr double kFrequentShare = 0.38;

// One installation for the process, built once: the findex DOCS by CREATE
// FINDEX from a source table of kSearchTexts rows, and the flex index NEWS
// of the same texts in default parts (a companion every 10,000 texts),
// with the word whose share of texts is nearest kFrequentShare.
struct CSearchCorpus {
  CSearchCorpus() {
    table = nvx_bench::MakeSourceTable(kSearchTexts);
    nvx_bench::CreateDocsFindex(*table);
    flex_table = nvx_bench::FlexNewsTable(installation.install.Data(), 10);
    dravel::db flex;
    HRESULT status = flex.SetDBConnectionString(AnsiToWide(flex_table.connection_string));
    if (!Failed(status)) status = nvx_bench::CreateFlexNews(flex, 1);
    // How many texts hold each word.
    std::unordered_map<std::string, int> held;
    nvx_bench::CTextSource source;
    std::vector<std::string> words;
    for (int row = 0; row < kSearchTexts && !Failed(status); ++row) {
      const std::string text = source.NextRow();
      std::istringstream cut(text);
      words.clear();
      for (std::string word; cut >> word;) words.push_back(word);
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      for (const std::string& word : words) ++held[word];
      status = flex.InsertIntoIndex(u"''", AnsiToWide(text));
    }
    if (!Failed(status)) status = flex.CloseIndex();
    if (Failed(status)) nvx_bench::Fail("flex build: " + nvx_bench::LastErrorText());
    // Searches within the first seconds after a publish check every file
    // afresh (a change within one tick of the file-system clock would
    // otherwise pass unseen); the findex was published long before the
    // flex parts, so both are searched once the last part has settled.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double best = 2;
    for (const auto& [word, texts] : held) {
      const double distance = std::abs(double(texts) / kSearchTexts - kFrequentShare);
      if (distance < best) {
        best = distance;
        frequent = word;
        frequent_texts = texts;
      }
    }
  }
  CInstallation installation;
  std::unique_ptr<CSourceTable> table;
  nvx_test::TestDatabase flex_table;
  std::string frequent;
  int frequent_texts = 0;
};

CSearchCorpus& TheSearchCorpus() {
  static CSearchCorpus corpus;
  return corpus;
}

// The processor time of the calling thread so far, in ms.
double ThreadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The median of some times.
double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

// One search session for each index; each iteration runs the statement on
// the flex index, then on the findex, so that both meet the same load of
// the machine. Reported in ms: each one's first statement and the median
// of the later ones, and their ratio (the target: at most 1.5).
void BM_FrequentWord(benchmark::State& state) {
  const CSearchCorpus& corpus = TheSearchCorpus();
  const std::u16string word = AnsiToWide(corpus.frequent);
  struct Side {
    std::u16string statement;
    CGiStartPoint session;
    std::vector<double> times;
    std::vector<double> cpu_times;
    int32_t total = 0;
    // One statement; its time in ms. The time the thread ran (in the
    // process and the kernel for it) goes to cpu_times: on a shared machine
    // it leaves out the waits for a processor.
    double Search() {
      const auto started = std::chrono::steady_clock::now();
      const double cpu_started = ThreadCpuMs();
      session.ExecuteW(statement.c_str(), 0);
      session.GetTotal(total);
      session.Close();
      cpu_times.push_back(ThreadCpuMs() - cpu_started);
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
          .count();
    }
  };
  Side flex;
  flex.statement = u"SELECT Repository_ID FROM NEWS WHERE [NEWS = " + word + u"]";
  Side findex;
  findex.statement = u"SELECT id FROM docs WHERE [DOCS = " + word + u"]";
  state.SetLabel(corpus.frequent + " in " + std::to_string(corpus.frequent_texts) +
                 " texts; flex index of " + std::to_string((kSearchTexts + 9999) / 10000) +
                 " parts");
  state.counters["flex_first_ms"] = flex.Search();
  state.counters["findex_first_ms"] = findex.Search();
  for (auto _ : state) {
    flex.times.push_back(flex.Search());
    findex.times.push_back(findex.Search());
  }
  for (const Side* side : {&flex, &findex}) {
    if (side->total != corpus.frequent_texts) {
      state.SkipWithError(("found " + std::to_string(side->total) + " keys, not " +
                           std::to_string(corpus.frequent_texts))
                              .c_str());
    }
  }
  state.counters["flex_ms"] = Median(flex.times);
  state.counters["findex_ms"] = Median(findex.times);
  state.counters["ratio"] = Median(flex.times) / std::max(Median(findex.times), 1e-9);
  // The first statements' processor times are left out as their times are.
  for (Side* side : {&flex, &findex}) side->cpu_times.erase(side->cpu_times.begin());
  state.counters["flex_cpu_ms"] = Median(flex.cpu_times);
  state.counters["findex_cpu_ms"] = Median(findex.cpu_times);
  state.counters["cpu_ratio"] =
      Median(flex.cpu_times) / std::max(Median(findex.cpu_times), 1e-9);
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
BENCHMARK(BM_FlexBuild)
    ->ArgsProduct({{250000, 500000, 1000000}, {0}})
    ->ArgNames({"rows", "remote"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrequentWord)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
