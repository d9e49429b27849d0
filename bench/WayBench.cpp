// What judging the ways of an installation costs: nvxExecute running 200
// searches, and a build of 4,000 rows, on an installation whose data
// folder lies at the end of a way of 20 folders of a member of its group
// (each level's owner one whose membership the programs read from the
// user and group databases), of 20 of root's, and of 3 (the demo's own
// layout). Every program judges each way once, whatever its depth: the
// three should stay within a tenth of each other. The program run is
// NVX_BENCH_EXECUTE when that is set (another build of nvxExecute, to
// compare), else the one built here. Needs root to give the folders to
// the member (the account and group daemon, 1, of every Debian system).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "platform/Registry.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSearches = 200;
constexpr int kRows = 4000;
constexpr int kDeepLevels = 20;
// The member whose folders make the way: daemon, whose own group is 1.
constexpr uid_t kMember = 1;
constexpr gid_t kMembersGroup = 1;

enum class Way { kMembers = 0, kRoots = 1, kShort = 2 };

const char* WayName(Way way) {
  switch (way) {
    case Way::kMembers: return "20 levels of a member";
    case Way::kRoots: return "20 levels of root";
    case Way::kShort: return "3 levels";
  }
  return "";
}

std::string Program() {
  const char* other = std::getenv("NVX_BENCH_EXECUTE");
  return other != nullptr && *other != '\0' ? other : NVX_EXECUTE;
}

// One installation per way: the demo's layout with its data folder moved
// to the end of the way, the group's folders given the member's group,
// and the scripts of the searches and of the build.
struct CWaySetup {
  nvx_test::DemoFolder demo;
  std::string searches;
  std::string build;
  std::string failure;
};

// The table NEWS of the demo database: kRows rows, half of them holding
// the word searched.
void FillNews(const std::string& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open the database " + database);
  }
  std::string sql = "BEGIN; CREATE TABLE NEWS (ID integer primary key, BODY varchar(200));";
  for (int id = 1; id <= kRows; ++id) {
    sql += "INSERT INTO NEWS VALUES (" + std::to_string(id) + ", '" +
           (id % 2 == 0 ? "brown fox " : "lazy dog ") + std::to_string(id) + "');";
  }
  sql += "COMMIT;";
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (result != SQLITE_OK) throw std::runtime_error("cannot fill the table NEWS");
}

void Own(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot give " + path + " its owner and mode");
  }
}

CWaySetup* MakeSetup(Way way) {
  auto* made = new CWaySetup;
  try {
    if (::geteuid() != 0) throw std::runtime_error("needs root to give folders to a member");
    PrepareDemoInstall(made->demo.Layout(), FindSqliteDriver());
    const std::string data = made->demo.Layout().data;
    if (way != Way::kShort) {
      std::string deep = made->demo.Root() + "/way";
      fs::create_directory(deep);
      Own(deep, way == Way::kMembers ? kMember : 0, kMembersGroup, 0755);
      for (int level = 1; level < kDeepLevels; ++level) {
        deep += "/l" + std::to_string(level);
        fs::create_directory(deep);
        Own(deep, way == Way::kMembers ? kMember : 0, kMembersGroup, 0755);
      }
      fs::rename(data, deep + "/data");
      RegistryWrite("path", deep + "/data");
    }
    // The data folder and the lock folder are root's and the member's
    // group's, as the guide's sharing block leaves them.
    for (const std::string& shared : {*RegistryRead("path"), made->demo.Layout().locks}) {
      Own(shared, 0, kMembersGroup, 02770);
      for (const auto& entry : fs::recursive_directory_iterator(shared)) {
        Own(entry.path().string(), 0, kMembersGroup, entry.is_directory() ? 02770 : 0660);
      }
    }
    const std::string root = made->demo.Root();
    const std::string connect = std::string("CONNECT ") + kDemoDataSource + "\n";
    FillNews(made->demo.Layout().database);
    made->build = root + "/build.txt";
    std::ofstream(made->build) << connect << "CREATE FINDEX NEWS ON NEWS BODY KEY ID REBUILD\n";
    const nvx_test::ProgramRun built = nvx_test::RunProgram(Program(), {"-c", made->build});
    if (built.status != 0) throw std::runtime_error("the findex was not built: " + built.err);
    made->searches = root + "/searches.txt";
    std::ofstream script(made->searches);
    script << connect;
    for (int n = 0; n < kSearches; ++n) {
      script << "SELECT COUNT(*) AS N FROM NEWS WHERE [NEWS = brown]\n";
    }
  } catch (const std::exception& failed) {
    made->failure = failed.what();
  }
  return made;
}

// The setups live for the process: each one's settings are pointed at
// before it runs (PrepareDemoInstall set them for the last one made).
CWaySetup& Setup(Way way) {
  static std::map<Way, CWaySetup*> setups;
  CWaySetup*& setup = setups[way];
  if (setup == nullptr) setup = MakeSetup(way);
  const CDemoLayout& layout = setup->demo.Layout();
  ::setenv("NORVEX_REGISTRY", layout.registry.c_str(), 1);
  ::setenv("ODBCSYSINI", layout.odbc_folder.c_str(), 1);
  ::setenv("ODBCINI", layout.odbc_ini.c_str(), 1);
  return *setup;
}

void RunScript(benchmark::State& state, bool searches) {
  const Way way = static_cast<Way>(state.range(0));
  CWaySetup& setup = Setup(way);
  if (!setup.failure.empty()) {
    state.SkipWithError(setup.failure.c_str());
    return;
  }
  const std::string program = Program();
  // One run first, untimed: the first run after a setup pays for caches
  // that every later one finds warm.
  nvx_test::RunProgram(program, {"-c", searches ? setup.searches : setup.build});
  for (auto _ : state) {
    const nvx_test::ProgramRun run =
        nvx_test::RunProgram(program, {"-c", searches ? setup.searches : setup.build});
    size_t counted = 0;
    for (size_t at = run.out.find("\n2000\n"); at != std::string::npos;
         at = run.out.find("\n2000\n", at + 1)) {
      ++counted;
    }
    if (run.status != 0 || (searches && counted != kSearches)) {
      state.SkipWithError(("the script failed: " + run.err.substr(0, 400)).c_str());
      return;
    }
  }
  state.SetLabel(WayName(way));
}

void BM_SearchesOnAWay(benchmark::State& state) { RunScript(state, true); }
void BM_BuildOnAWay(benchmark::State& state) { RunScript(state, false); }

BENCHMARK(BM_SearchesOnAWay)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_BuildOnAWay)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
