// nvxExecute running a script of 1,000 search statements, in SQLite and in
// PostgreSQL (a private cluster): the whole program from start to end, as a
// person runs it. The table NEWS holds 100 rows, 50 of which the searched
// word finds; every search must print its 50 rows' count, or the run fails
// instead of looking fast. The program run is NVX_BENCH_EXECUTE when that
// is set (another build of nvxExecute, to compare), else the one built
// here.
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/data/tests/support/TestDatabases.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

using nvx_test::DatabaseKind;

constexpr int kSearches = 1000;
constexpr int kRows = 100;

std::string Program() {
  const char* other = std::getenv("NVX_BENCH_EXECUTE");
  return other != nullptr && *other != '\0' ? other : NVX_EXECUTE;
}

// The installation of the process (its settings file and data folder) and
// the databases, each with NEWS and its findex, made once.
struct CScriptSetup {
  nvx_test::DemoFolder demo;
  std::map<DatabaseKind, std::string> scripts;  // the 1,000 searches of each
  std::string failure;
};

CScriptSetup& Setup() {
  static CScriptSetup* setup = [] {
    auto* made = new CScriptSetup;
    try {
      PrepareDemoInstall(made->demo.Layout(), FindSqliteDriver());
      for (DatabaseKind kind : {DatabaseKind::kSqlite, DatabaseKind::kPostgres}) {
        if (kind == DatabaseKind::kPostgres && nvx_test::PostgresDisabled()) continue;
        const nvx_test::TestDatabase db = nvx_test::FreshDatabase(kind);
        nvx_test::RunSql(db, "create table NEWS (ID integer primary key, BODY varchar(200))");
        std::string rows;
        for (int id = 1; id <= kRows; ++id) {
          rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(id) + ", '" +
                  (id % 2 == 0 ? "brown fox " : "lazy dog ") + std::to_string(id) + "')";
        }
        nvx_test::RunSql(db, "insert into NEWS values " + rows);
        const std::string connect =
            "CONNECT " + db.dsn + " " + db.user + " " + db.password + "\n";
        const std::string name = made->demo.Root() + "/" + nvx_test::KindName(kind);
        std::ofstream(name + "-build.txt") << connect << "CREATE FINDEX NEWS ON NEWS BODY KEY ID\n";
        const nvx_test::ProgramRun built =
            nvx_test::RunProgram(Program(), {"-c", name + "-build.txt"});
        if (built.status != 0) throw std::runtime_error("the findex was not built: " + built.err);
        std::ofstream script(name + "-searches.txt");
        script << connect;
        for (int n = 0; n < kSearches; ++n) {
          script << "SELECT COUNT(*) AS N FROM NEWS WHERE [NEWS = brown]\n";
        }
        made->scripts[kind] = name + "-searches.txt";
      }
    } catch (const std::exception& failed) {
      made->failure = failed.what();
    }
    return made;
  }();
  return *setup;
}

void BM_ScriptOfSearches(benchmark::State& state) {
  const auto kind = static_cast<DatabaseKind>(state.range(0));
  CScriptSetup& setup = Setup();
  if (!setup.failure.empty()) {
    state.SkipWithError(setup.failure.c_str());
    return;
  }
  const auto script = setup.scripts.find(kind);
  if (script == setup.scripts.end()) {
    state.SkipWithError("PostgreSQL is switched off (NVX_NO_POSTGRES=1)");
    return;
  }
  const std::string program = Program();
  for (auto _ : state) {
    const nvx_test::ProgramRun run = nvx_test::RunProgram(program, {"-c", script->second});
    size_t counted = 0;
    for (size_t at = run.out.find("\n50\n"); at != std::string::npos;
         at = run.out.find("\n50\n", at + 1)) {
      ++counted;
    }
    if (run.status != 0 || counted != kSearches) {
      state.SkipWithError(("the script failed: " + run.err.substr(0, 400)).c_str());
      return;
    }
  }
  state.SetLabel(nvx_test::KindName(kind));
  state.counters["searches/s"] = benchmark::Counter(
      double(kSearches) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScriptOfSearches)
    ->Arg(static_cast<int>(DatabaseKind::kSqlite))
    ->Arg(static_cast<int>(DatabaseKind::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
