// Query latency of the search engine on a generated findex of 30000 rows
// (6 to 12 words each from a vocabulary of 5000 words, with weights and
// positions), built by the builder's findex writer. Each repetition runs one
// query; the median and p95 columns are over the repetitions. Every query's
// key count is checked against the count worked out from the generated rows
// themselves, so that a query that finds the wrong keys fails instead of
// looking fast.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/storage/HighStructures.h"
#include "core/data/tests/support/TestDatabases.h"
#include "core/storage/MFile.h"
#include "core/text/StringFuncUSearch.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "search/GiStartPoint.h"
#include "search/ZiVuz.h"
#include "system/db.h"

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

// The words of one row with their positions.
using Row = std::vector<std::pair<std::string, int32_t>>;

// Builds findex name of rows generated rows in folder; the rows go to
// kept (by key; row 0 is empty) when it is given.
void BuildGenerated(nvx_test::FindexFolder& folder, const char* name, int rows,
                    std::vector<Row>* kept) {
  std::mt19937 random(7);
  std::vector<Posting> postings;
  for (int32_t key = 1; key <= rows; ++key) {
    const int length = 6 + static_cast<int>(random() % 7);
    for (int32_t position = 1; position <= length; ++position) {
      // Zipf-like: low word numbers are frequent.
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      const int n = static_cast<int>(std::pow(u, 3.0) * kVocabulary);
      postings.push_back({Word(n), key, position});
    }
  }
  if (kept != nullptr) {
    kept->resize(static_cast<size_t>(rows) + 1);
    for (const Posting& posting : postings) {
      (*kept)[posting.key].emplace_back(posting.word, posting.position);
    }
  }
  std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) {
    if (a.word != b.word) return a.word < b.word;
    return a.key != b.key ? a.key < b.key : a.position < b.position;
  });
  const std::string path = folder.Work(std::string(name) + ".dat");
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
  header.IndexName = name;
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

// One findex for the whole process, in its own installation, and the rows
// it was built from.
struct Corpus {
  Corpus() { BuildGenerated(folder, "BENCH", kRows, &rows); }
  nvx_test::FindexFolder folder;
  std::vector<Row> rows;  // by key; row 0 is empty
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

// Whether a row holds a word for which test is true.
template <class Test>
bool Holds(const Row& row, Test test) {
  return std::any_of(row.begin(), row.end(), [&](const auto& word) { return test(word.first); });
}
bool HoldsWord(const Row& row, const std::string& word) {
  return Holds(row, [&](const std::string& w) { return w == word; });
}

// The keys whose row matches, counted once for each test.
int32_t KeysWhere(bool (*matches)(const Row&)) {
  static std::map<bool (*)(const Row&), int32_t> counts;
  const auto [known, added] = counts.try_emplace(matches, 0);
  if (added) {
    const std::vector<Row>& rows = TheCorpus().rows;
    known->second = static_cast<int32_t>(std::count_if(rows.begin() + 1, rows.end(), matches));
  }
  return known->second;
}

// The fewest one-letter changes that turn a into b.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

bool FrequentWord(const Row& row) { return HoldsWord(row, "KAKAKAKA"); }
bool RareWord(const Row& row) { return HoldsWord(row, "ZEZELOKA"); }
bool BothWords(const Row& row) { return HoldsWord(row, "KAKAKAKA") && HoldsWord(row, "LOKAKAKA"); }
bool EitherWord(const Row& row) { return HoldsWord(row, "KAKAKAKA") || HoldsWord(row, "LOKAKAKA"); }
bool Phrase(const Row& row) {
  for (const auto& [word, position] : row) {
    if (word != "KAKAKAKA") continue;
    for (const auto& [next, next_position] : row) {
      if (next == "LOKAKAKA" && next_position == position + 1) return true;
    }
  }
  return false;
}
bool Prefix(const Row& row) {
  return Holds(row, [](const std::string& w) { return w.starts_with("KA"); });
}
// A piece after a star may stand at any occurrence: "*KAKA" matches every
// word that ends in KAKA.
bool Suffix(const Row& row) {
  return Holds(row, [](const std::string& w) { return w.ends_with("KAKA"); });
}
bool OneChangeAway(const Row& row) {
  return Holds(row, [](const std::string& w) { return Levenshtein(w, "KAKAKAKA") <= 1; });
}
// The similarity measure is the engine's own (its threshold 25 by
// default); what is checked here is that the search finds every key of
// every word that the measure accepts.
bool Similar(const Row& row) {
  return Holds(row, [](const std::string& w) {
    return SimilarityW(AnsiToWide(w), u"KAKAKAKA") <= 25;
  });
}

void RunQuery(benchmark::State& state, const std::u16string& condition,
              bool (*matches)(const Row&)) {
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
  const int32_t expected = KeysWhere(matches);
  if (total != expected) {
    state.SkipWithError(("found " + std::to_string(total) + " keys, not " +
                         std::to_string(expected)).c_str());
  }
  state.counters["keys"] = total;
}

// The time of the n-th result set added to one session (n the argument),
// the n - 1 before it added outside the timing: a session's result sets
// should each cost their own rows, so every n takes about as long.
void AddResultSet(benchmark::State& state) {
  TheCorpus();
  const std::u16string statement = u"SELECT ID FROM ARTICLES WHERE [BENCH = KAKAKAKA]";
  const int32_t nth = static_cast<int32_t>(state.range(0));
  int32_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<CGiStartPoint>();
    for (int32_t added = 1; added < nth; ++added) session->ExecuteW(statement.c_str(), 1);
    state.ResumeTiming();
    session->ExecuteW(statement.c_str(), 1);
    state.PauseTiming();
    session->GetTotal(total);
    session.reset();  // its end is no part of the time
    state.ResumeTiming();
  }
  const int32_t expected = nth * KeysWhere(FrequentWord);
  if (total != expected) {
    state.SkipWithError(("held " + std::to_string(total) + " keys, not " +
                         std::to_string(expected)).c_str());
  }
  state.counters["keys held"] = total;
}

// Builds findex WIDE of 1.5 million generated rows beside BENCH, once.
void BuildWide() {
  static const bool built = [] {
    BuildGenerated(TheCorpus().folder, "WIDE", 1500000, nullptr);
    return true;
  }();
  benchmark::DoNotOptimize(built);
}

// How long a search goes on once its client has gone: a broad prefix
// search of a findex of 1.5 million rows runs on a thread whose stop
// (raised by the engine server when the client's connection closes) is
// raised after the argument's milliseconds; the time from the raise to the
// search's return is the measure (stop_ms; the largest of the
// repetitions shows in the max aggregate), the whole search's time
// search_ms for comparison.
void AbandonedSearchStops(benchmark::State& state) {
  BuildWide();
  const std::u16string statement = u"SELECT ID FROM ARTICLES WHERE [WIDE = 'K*' OR WIDE = 'L*']";
  const auto delay = std::chrono::milliseconds(state.range(0));
  double stop_ms = 0, search_ms = 0;
  for (auto _ : state) {
    CThreadStop gone;
    std::chrono::steady_clock::time_point raised{}, ended{};
    const auto started = std::chrono::steady_clock::now();
    std::thread search([&] {
      SetThreadStop(&gone);
      CGiStartPoint session;
      try {
        session.ExecuteW(statement.c_str(), 1);
      } catch (const CException&) {
        // Stopped, as it should be.
      }
      SetThreadStop(nullptr);
      ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(delay);
    raised = std::chrono::steady_clock::now();
    gone.Raise();
    search.join();
    // A search that ended before the flag took no time to stop.
    stop_ms = std::max(0.0, std::chrono::duration<double, std::milli>(ended - raised).count());
    search_ms = std::chrono::duration<double, std::milli>(ended - started).count();
    state.SetIterationTime(stop_ms / 1000);
  }
  state.counters["stop_ms"] = stop_ms;
  state.counters["search_ms"] = search_ms;
}

// What the clients of ClientsKilledMidSearch are doing when they are
// killed: the broad prefix search itself, or a request on its result of
// about 1.2 million rows (which each client gets first): ordering it,
// grouping it (after an order), the SQL of a page far into it (after an
// order), or ordering it by a column of a prepared order (whose key file
// is read first); or, on the system listener, a statement waiting for a
// SQLite database that the benchmark holds locked.
enum KilledWork : int64_t {
  kKilledSearch,
  kKilledOrder,
  kKilledGroup,
  kKilledPage,
  kKilledOrderRead,
  kKilledDatabaseWait
};

// The rows of the key file of order SIZES: keys 1 to this, one numeric
// value each (32 MB).
constexpr int32_t kOrderRows = 4000000;

// Prepares order SIZES (a numeric column N over ARTICLES) in the corpus's
// group, once: built by the order builder from a table of a few rows, its
// key file then written afresh with kOrderRows rows.
void PrepareOrder() {
  static const bool prepared = [] {
    nvx_test::FindexFolder& folder = TheCorpus().folder;
    const nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabase();
    nvx_test::RunSql(database, "create table articles (id integer, n integer)");
    nvx_test::RunSql(database, "insert into articles values (1, 5), (2, 3), (3, 4)");
    const std::filesystem::path orders =
        std::filesystem::path(folder.Work("")).parent_path().parent_path() / "Orders";
    std::filesystem::create_directories(orders);
    folder.Settings().SetDBConnectionString(database.connection_string.c_str(), "");
    COrderInfo header;
    header.OrderName = "SIZES";
    header.TableName = "articles";
    header.KeyName = "ID";
    header.Columns.Add(CNameEntry("N"));
    CSaOrder(folder.Settings()).BuildOrderInt(header, 1);
    CMFile keys;
    keys.GetFile((orders / "SIZES.srt").string(), kMFileCreate);
    keys.WriteInt(kOrderRows);
    for (int32_t key = 1; key <= kOrderRows; ++key) {
      keys.WriteInt(key);
      keys.WriteInt(static_cast<int32_t>((int64_t{key} * 7919) % 1000003));
    }
    keys.CloseFile();
    return true;
  }();
  benchmark::DoNotOptimize(prepared);
}

// The database of kKilledDatabaseWait, made before the server starts so
// that the server sees its data source.
const nvx_test::TestDatabase& WaitDatabase() {
  static const nvx_test::TestDatabase database = [] {
    nvx_test::TestDatabase made = nvx_test::FreshSqliteDatabase();
    nvx_test::RunSql(made, "create table t (id integer)");
    nvx_test::RunSql(made, "insert into t values (1)");
    return made;
  }();
  return database;
}

// The number of threads of process pid.
int ThreadsOf(pid_t pid) {
  std::error_code failed;
  int threads = 0;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", failed);
       !failed && task != std::filesystem::directory_iterator(); task.increment(failed)) {
    ++threads;
  }
  return threads;
}

// Clients killed in the middle of their work: the first argument's number
// of client processes each start the work that the second argument names
// (KilledWork) through the engine server's search listener; they are
// killed 300 ms after the search or the statement is sent, or 50 ms after
// the request on its result is. Reported: the server's processor seconds
// from the kill until it is idle (cpu_after_kill_s; no 10 ms step of
// 100 ms adds any, and the server runs no more threads than before the
// clients came) and the milliseconds until it is (idle_ms: the last step
// that added any, or the step where its last session thread ended,
// whichever comes later), the processor seconds of the work until the
// kill (cpu_before_kill_s) and how many clients were still waiting for
// their answers when killed (killed_mid_work). A server that lets the work
// of a client gone run to its end stays busy for as long as the work
// takes, and one whose statement waits on a lock keeps its session thread
// for the data source's busy time-out.
void ClientsKilledMidSearch(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const auto work = static_cast<KilledWork>(state.range(1));
  BuildWide();
  if (work == kKilledOrderRead) PrepareOrder();
  if (work == kKilledDatabaseWait) WaitDatabase();
  RegistryWrite("client_giport", "0");
  RegistryWrite(kestrin::kSettingClientKePort, "0");
  nvx_test::ChildProgram server(NVX_ENGINE_SERVER, {"--port", "0"},
                                nvx_test::ChildProgram::Output::kListening,
                                nvx_test::ChildProgram::Ending::kStop);
  const int port = server.PortOf("search listening on");
  const int system_port = server.PortOf("system listening on");
  if (port <= 0 || system_port <= 0) {
    state.SkipWithError("the engine server did not start");
    return;
  }
  RegistryWrite("client_giport", std::to_string(port));
  RegistryWrite(kestrin::kSettingClientKePort, std::to_string(system_port));
  const std::u16string statement = u"SELECT ID FROM ARTICLES WHERE [WIDE = 'K*' OR WIDE = 'L*']";
  const auto kill_after = std::chrono::milliseconds(
      work == kKilledSearch || work == kKilledDatabaseWait ? 300 : 50);
  double after_kill = 0, before_kill = 0, idle_ms = 0, mid_work = 0;
  for (auto _ : state) {
    const int threads_before = ThreadsOf(server.Pid());
    std::vector<pid_t> children;
    // Each child tells over a pipe when the request it is to be killed in
    // is sent; it exits once that request returns, which a killed one's
    // never does. A client of the system listener tells once it is
    // connected to the database, and sends its statement when told over
    // the second pipe, once the database is locked.
    int ready[2];
    int locked[2];
    if (::pipe(ready) != 0 || ::pipe(locked) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const double cpu_start = nvx_test::ProcessorSeconds(server.Pid());
    for (int client = 0; client < clients; ++client) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        ::close(locked[1]);
        if (work == kKilledDatabaseWait) {
          kestrin::db system;
          int32_t columns = 0;
          char go = 0;
          if (Failed(system.ConnectToServer(u"127.0.0.1")) ||
              Failed(system.SetDBConnectionString(
                  AnsiToWide("DSN=" + WaitDatabase().dsn + ";"))) ||
              Failed(system.OpenForSql())) {
            std::fprintf(stderr, "a client could not connect to the database\n");
            ::_exit(2);
          }
          if (::write(ready[1], "s", 1) != 1 || ::read(locked[0], &go, 1) != 1) ::_exit(2);
          system.ExecuteSQL(u"insert into t values (2)", &columns);
          ::_exit(0);
        }
        norvex::db search;
        if (Failed(search.ConnectToServer(u"127.0.0.1"))) ::_exit(2);
        const auto sending = [&] {
          const char sent = 's';
          if (::write(ready[1], &sent, 1) != 1) ::_exit(2);
        };
        if (work == kKilledSearch) sending();
        if (Failed(search.Execute(statement, norvex::VARIANT_TRUE))) ::_exit(2);
        if (work == kKilledOrder || work == kKilledOrderRead) sending();
        const char16_t* order = work == kKilledOrderRead ? u"SIZES.N DESC" : u"KEY DESC";
        if (work != kKilledSearch && Failed(search.OrderBy(order, norvex::VARIANT_FALSE))) {
          ::_exit(2);
        }
        std::u16string sql;
        if (work == kKilledGroup) {
          sending();
          search.CollectGroups();
        } else if (work == kKilledPage) {
          sending();
          search.GetSql(1000000, 10, &sql);
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(ready[1]);
    ::close(locked[0]);
    char sent = 0;
    for (int client = 0; client < clients; ++client) {
      if (::read(ready[0], &sent, 1) != 1) break;
    }
    ::close(ready[0]);
    // The database stays locked until the clients' server threads are
    // back, so that a statement still waiting shows as a thread.
    sqlite3* holder = nullptr;
    if (work == kKilledDatabaseWait &&
        (sqlite3_open_v2(WaitDatabase().file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr) !=
             SQLITE_OK ||
         sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)) {
      state.SkipWithError("the database could not be locked");
    }
    for (int client = 0; client < clients; ++client) {
      if (::write(locked[1], "l", 1) != 1) break;
    }
    ::close(locked[1]);
    std::this_thread::sleep_for(kill_after);
    for (const pid_t child : children) ::kill(child, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    double cpu = nvx_test::ProcessorSeconds(server.Pid());
    before_kill = cpu - cpu_start;
    const double cpu_at_kill = cpu;
    mid_work = 0;
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      mid_work += WIFSIGNALED(status) ? 1 : 0;
    }
    // Idle once 100 ms pass without a tick of processor time and the
    // session threads have ended; 30 s at most.
    auto last_busy = killed;
    for (auto now = killed; (now - last_busy < std::chrono::milliseconds(100) ||
                             ThreadsOf(server.Pid()) > threads_before) &&
                            now - killed < std::chrono::seconds(30);
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const double later = nvx_test::ProcessorSeconds(server.Pid());
      if (later > cpu || ThreadsOf(server.Pid()) > threads_before) {
        last_busy = std::chrono::steady_clock::now();
      }
      cpu = later;
    }
    if (holder != nullptr) {
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    }
    after_kill = cpu - cpu_at_kill;
    idle_ms = std::chrono::duration<double, std::milli>(last_busy - killed).count();
    state.SetIterationTime(idle_ms / 1000);
  }
  state.counters["cpu_after_kill_s"] = after_kill;
  state.counters["idle_ms"] = idle_ms;
  state.counters["cpu_before_kill_s"] = before_kill;
  state.counters["killed_mid_work"] = mid_work;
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

BENCHMARK_CAPTURE(RunQuery, SingleFrequentWord, u"BENCH = KAKAKAKA", FrequentWord)
    ->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, SingleRareWord, u"BENCH = ZEZELOKA", RareWord)->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, And, u"BENCH = KAKAKAKA AND BENCH = LOKAKAKA", BothWords)
    ->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Or, u"BENCH = KAKAKAKA OR BENCH = LOKAKAKA", EitherWord)
    ->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Phrase, u"BENCH = 'KAKAKAKA LOKAKAKA'", Phrase)->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Prefix, u"BENCH = 'KA*'", Prefix)->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, Wildcard, u"BENCH = '*KAKA'", Suffix)->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, FuzzyDistance, u"BENCH =^1 KAKAKAKA", OneChangeAway)
    ->Apply(Configure);
BENCHMARK_CAPTURE(RunQuery, FuzzySimilarity, u"BENCH =~ KAKAKAKA", Similar)->Apply(Configure);

BENCHMARK(AddResultSet)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(99)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(AbandonedSearchStops)
    ->Arg(50)
    ->Arg(300)
    ->Arg(1000)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    })
    ->Unit(benchmark::kMillisecond);

BENCHMARK(ClientsKilledMidSearch)
    ->ArgNames({"clients", "work"})
    ->Args({1, kKilledSearch})
    ->Args({10, kKilledSearch})
    ->Args({4, kKilledOrder})
    ->Args({4, kKilledGroup})
    ->Args({4, kKilledPage})
    ->Args({8, kKilledOrderRead})
    ->Args({8, kKilledDatabaseWait})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    })
    ->Unit(benchmark::kMillisecond);
