// Query latency of the search engine on a generated findex of 30000 rows
// (6 to 12 words each from a vocabulary of 5000 words, with weights and
// positions), built by the builder's findex writer. Each repetition runs one
// query; the median and p95 columns are over the repetitions.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "builder/SaFIndex.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/HighStructures.h"
#include "core/MFile.h"
#include "search/GiStartPoint.h"

namespace {

constexpr int kRows = 30000;
constexpr int kVocabulary = 5000;

struct Posting {
  std::string word;
  int32_t key;
  int32_t position;
};

std::string Word(int n) {
  static const char* kSyllables[] = {"KA", "LO", "MI", "NU", "PE", "RA", "SO", "TI", "VU", "ZE"};
  std::string word;
  for (int digit = 0; digit < 4; ++digit, n /= 10) word += kSyllables[n % 10];
  return word;
}

// One findex for the whole process, in its own installation.
struct Corpus {
  Corpus() {
    std::mt19937 random(7);
    std::vector<Posting> postings;
    for (int32_t key = 1; key <= kRows; ++key) {
      const int length = 6 + static_cast<int>(random() % 7);
      for (int32_t position = 1; position <= length; ++position) {
        // Zipf-like: low word numbers are frequent.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        const int n = static_cast<int>(std::pow(u, 3.0) * kVocabulary);
        postings.push_back({Word(n), key, position});
      }
    }
    std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) {
      if (a.word != b.word) return a.word < b.word;
      return a.key != b.key ? a.key < b.key : a.position < b.position;
    });
    const std::string path = folder.Work("sorted.dat");
    {
      CMFile out;
      out.GetFile(path, kMFileCreate);
      for (const Posting& posting : postings) {
        out.WriteInt(posting.key);
        out.WriteInt(1);
        out.WriteInt(posting.position);
        out.WriteShort(static_cast<int16_t>(posting.word.size()));
        out.WriteStr(posting.word.data(), static_cast<int32_t>(posting.word.size()));
      }
      out.CloseFile();
    }
    CIndexHeader header;
    header.IndexName = "BENCH";
    header.TableName = "ARTICLES";
    header.KeyName = "ID";
    header.IndexType = kValueStr;
    header.SupportWeight = 1;
    header.SupportPhrases = 1;
    header.Separators.assign(1, u' ');
    CMFile sorted;
    sorted.GetFile(path, kMFileReadOnly, kMFileDeleteOnClose);
    CSaFIndex builder(folder.Settings());
    builder.BuildRowFindex(header, sorted, 0);
  }
  nvx_test::FindexFolder folder;
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

void RunQuery(benchmark::State& state, const std::u16string& condition) {
  TheCorpus();
  std::u16string statement(u"SELECT ID FROM ARTICLES WHERE [");
  statement.append(condition).append(u"]");
  int32_t total = 0;
  for (auto _ : state) {
    CGiStartPoint session;
    session.ExecuteW(statement.c_str(), 1);
    session.GetTotal(total);
    benchmark::DoNotOptimize(total);
  }
  state.counters["keys"] = total;
}

double Percentile95(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
}

void Configure(benchmark::internal::Benchmark* bench) {
  bench->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
  bench->ComputeStatistics("p95", Percentile95);
}

}  // namespace

BENCHMARK_CAPTURE(RunQuery, SingleFrequentWord, u"BENCH = KAKAKAKA")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, SingleRareWord, u"BENCH = ZEZELOKA")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, And, u"BENCH = KAKAKAKA AND BENCH = LOKAKAKA")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Or, u"BENCH = KAKAKAKA OR BENCH = LOKAKAKA")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Phrase, u"BENCH = 'KAKAKAKA LOKAKAKA'")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Prefix, u"BENCH = 'KA*'")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Wildcard, u"BENCH = '*KAKA'")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, FuzzyDistance, u"BENCH =^1 KAKAKAKA")->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, FuzzySimilarity, u"BENCH =~ KAKAKAKA")->Apply(Configure);

BENCHMARK_MAIN();
