// The memory of the cases that the memory settings bound, and the figures
// their defaults rest on (search/GiMemory.h, search/GiStartPoint.h,
// flexdata/DrStartPoint.h; docs/guide.md gives them).
//
// BM_SearchMemory: searches of a findex built by CREATE FINDEX ... PHRASES
// from 1,000,000 generated texts of 400 to 800 bytes (bench/BuildSource.h),
// each statement in a search session of its own with the default
// settings: the word in the share of texts nearest 38% ("frequent", as
// BM_FrequentWord of FlexBench.cpp), the word in the most texts
// ("commonest"), a phrase of the two commonest words, a prefix of three
// letters of the commonest word, and an OR of the five vowels as
// wildcards ("*A*" and so on: every word of every text, five times).
// Reported: the most memory the statement held at once as its session
// counts it ("counted_MB"), the rise of resident memory ("rise_MB"), the
// keys found, whether the default "search_max_bytes" refused it
// ("refused") and, for a statement it allowed, how many of it the default
// "search_max_bytes_total" lets run at once ("at_once"). Targets: every
// statement but the wildcards within the default with room to spare
// (counted_MB at most a third of it), the wildcards refused.
//
// BM_ResultSets: one session adds result sets of the frequent word with
// AddNewResultSet and no Close until it is refused: how many it holds
// ("sets"), what it holds then ("held_MB", counted) and the rise of
// resident memory. Target: the default "search_max_result_sets" ends it
// below "search_max_bytes".
//
// BM_FlexBuffer: a flex-data row whose text is handed over in 1 MB pieces
// by InsertIntoBuffer, then InsertIntoIndex and CloseIndex: the rise of
// resident memory for texts of 4, 16 and 64 MB of UTF-16 ("rise_MB",
// "rise_per_MB"). The default "flex_max_buffer_bytes" times the sessions a
// listener serves at once (64) times rise_per_MB is what buffered texts
// may cost a server at most.
#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BuildSource.h"
#include "bench/FlexNews.h"
#include "builder/db.h"
#include "flexdata/DrStartPoint.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "search/GiMemory.h"
#include "search/GiStartPoint.h"

namespace {

using nvx_bench::CInstallation;
using nvx_bench::CPeakMemory;
using nvx_bench::CSourceTable;

constexpr int kTexts = 1000000;
constexpr double kFrequentShare = 0.38;
constexpr double kMb = 1024.0 * 1024.0;

// The findex DOCS of kTexts generated texts, and words chosen by the
// number of texts that hold them.
struct CCorpus {
  CCorpus() {
    table = nvx_bench::MakeSourceTable(kTexts);
    nvx_bench::CreateDocsFindex(*table);
    std::unordered_map<std::string, int> held;
    nvx_bench::CTextSource source;
    std::vector<std::string> words;
    for (int row = 0; row < kTexts; ++row) {
      std::istringstream cut(source.NextRow());
      words.clear();
      for (std::string word; cut >> word;) words.push_back(word);
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      for (const std::string& word : words) ++held[word];
    }
    std::vector<std::pair<int, std::string>> by_texts;
    for (const auto& [word, texts] : held) by_texts.emplace_back(texts, word);
    std::sort(by_texts.rbegin(), by_texts.rend());
    commonest = by_texts[0].second;
    second = by_texts[1].second;
    const auto distance = [](const std::pair<int, std::string>& entry) {
      return std::abs(entry.first - kFrequentShare * kTexts);
    };
    const auto nearest = std::min_element(
        by_texts.begin(), by_texts.end(),
        [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
    frequent = nearest->second;
  }
  CInstallation installation;
  std::unique_ptr<CSourceTable> table;
  std::string commonest;
  std::string second;
  std::string frequent;
};

CCorpus& TheCorpus() {
  static CCorpus corpus;
  return corpus;
}

enum SearchCase { kFrequent, kCommonest, kPhrase, kPrefix, kWildcards };

std::string Condition(SearchCase kind, const CCorpus& corpus) {
  switch (kind) {
    case kFrequent:
      return "DOCS = " + corpus.frequent;
    case kCommonest:
      return "DOCS = " + corpus.commonest;
    case kPhrase:
      return "DOCS = '" + corpus.commonest + " " + corpus.second + "'";
    case kPrefix:
      return "DOCS = " + corpus.commonest.substr(0, 3) + "*";
    default:
      return "DOCS = '*A*' OR DOCS = '*E*' OR DOCS = '*I*' OR DOCS = '*O*' OR DOCS = '*U*'";
  }
}

void BM_SearchMemory(benchmark::State& state) {
  const CCorpus& corpus = TheCorpus();
  const auto kind = static_cast<SearchCase>(state.range(0));
  const std::string condition = Condition(kind, corpus);
  const std::u16string statement = AnsiToWide("SELECT id FROM docs WHERE [" + condition + "]");
  state.SetLabel(condition.substr(0, 60));
  CPeakMemory memory;
  double counted = 0;
  int32_t keys = 0;
  bool refused = false;
  for (auto _ : state) {
    CGiStartPoint session;
    memory.Begin();
    try {
      session.ExecuteW(statement.c_str(), 1);
    } catch (const CException&) {
      refused = true;
    }
    memory.End();
    counted = std::max(counted, static_cast<double>(session.Memory().PeakBytes()));
    if (!refused) session.GetTotal(keys);
  }
  state.counters["counted_MB"] = counted / kMb;
  state.counters["keys"] = keys;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["limit_MB"] = static_cast<double>(kDefaultSearchMaxBytes) / kMb;
  if (!refused && counted > 0) {
    state.counters["at_once"] = static_cast<double>(kDefaultSearchMaxBytesTotal) / counted;
  }
  CSourceTable rows;
  rows.rows = kTexts;
  memory.Report(state, rows);
}

void BM_ResultSets(benchmark::State& state) {
  const CCorpus& corpus = TheCorpus();
  const std::u16string statement =
      AnsiToWide("SELECT id FROM docs WHERE [" + Condition(kFrequent, corpus) + "]");
  CPeakMemory memory;
  int sets = 0;
  double held = 0;
  std::string refusal;
  for (auto _ : state) {
    CGiStartPoint session;
    memory.Begin();
    sets = 0;
    try {
      for (;; ++sets) session.ExecuteW(statement.c_str(), 1);
    } catch (CException& caught) {
      refusal = WideToAnsi(caught.GetErrorString(100));
    }
    memory.End();
    held = static_cast<double>(session.Memory().HeldBytes());
  }
  state.SetLabel(refusal.substr(0, refusal.find(" (Module")));
  state.counters["sets"] = sets;
  state.counters["held_MB"] = held / kMb;
  CSourceTable rows;
  rows.rows = kTexts;
  memory.Report(state, rows);
}

void BM_FlexBuffer(benchmark::State& state) {
  const int megabytes = static_cast<int>(state.range(0));
  CInstallation installation;
  // Measured beyond the default.
  RegistryWrite(kSettingFlexMaxBufferBytes, std::to_string(int64_t{1} << 30));
  // One MB of UTF-16: generated words, blank-separated.
  std::u16string piece;
  nvx_bench::CTextSource source;
  while (piece.size() < 512 * 1024) piece += AnsiToWide(source.NextRow()) + u" ";
  piece.resize(512 * 1024);
  piece.back() = u' ';
  CPeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    const nvx_test::TestDatabase database =
        nvx_bench::FlexNewsTable(installation.install.Data(), 10);
    dravel::db flex;
    HRESULT status = flex.SetDBConnectionString(AnsiToWide(database.connection_string));
    if (!Failed(status)) status = nvx_bench::CreateFlexNews(flex, 1);
    memory.Begin();
    state.ResumeTiming();
    for (int piece_no = 0; piece_no < megabytes && !Failed(status); ++piece_no) {
      status = flex.InsertIntoBuffer(piece);
    }
    if (!Failed(status)) status = flex.InsertIntoIndex(u"''", u"end");
    if (!Failed(status)) status = flex.CloseIndex();
    if (Failed(status)) {
      state.SkipWithError(("flex buffer: " + nvx_bench::LastErrorText()).c_str());
      break;
    }
    memory.End();
  }
  CSourceTable rows;
  rows.rows = 1;
  rows.text_bytes = int64_t{megabytes} << 20;
  memory.Report(state, rows);
  state.counters["rise_per_MB"] = state.counters["rise_MB"] / megabytes;
  state.counters["limit_MB"] = static_cast<double>(kDefaultFlexMaxBufferBytes) / kMb;
}

BENCHMARK(BM_SearchMemory)
    ->DenseRange(kFrequent, kWildcards)
    ->ArgNames({"case"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultSets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlexBuffer)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->ArgNames({"MB"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
