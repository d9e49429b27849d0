// A replica catching up with its builder. The builder (this process) holds
// the findex WORDS over 2,000 SQLite rows, replicated to nvxsyncserver on
// loopback. In each run the synchronization server is away (its port
// leads nowhere) through 100 operations on WORDS: 90 deletions of a key
// and 10 updates that add rows. Then the server is back and the timed part
// is the one statement that brings the replica up (a deletion on another
// findex, which sends the lagging one first). A replica whose WORDS files
// then differ from the builder's fails the run instead of looking fast.
//
// BM_RetryWithNothingNoted times one try of the periodic retry (the task
// runner's look, nvxserver's thread) when no replica lags: with the
// server's port leading nowhere, a try that connected would fail the run.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "builder/db.h"
#include "core/wire/ECComClient.h"
#include "core/GlobalDefs.h"
#include "core/sharing/ReplicaLag.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 2000;
constexpr int kOperations = 100;

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A builder installation and a replica installation in a temporary
// folder, with nvxsyncserver running on the replica's.
class CReplicaPair {
 public:
  CReplicaPair() {
    std::string pattern = (fs::temp_directory_path() / "nvx-replica-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const std::string home = root_ + "/home/";
    const std::string data = root_ + "/data/";
    replica_data_ = root_ + "/replica/data/";
    for (const std::string& base : {data, replica_data_}) {
      for (const char* sub : {"Config", "WorkData", "DataStore", "Indexes", "Orders"}) {
        fs::create_directories(base + "PUBLIC/" + sub);
      }
    }
    fs::create_directories(home + "log");
    const std::string replica_settings = root_ + "/replica/registry.conf";
    std::ofstream(replica_settings) << "home=" << home << "\npath=" << replica_data_
                                    << "\nlock_folder=" << root_ << "/replica/locks\n";
    ::setenv("NORVEX_REGISTRY", replica_settings.c_str(), 1);
    sync_ = std::make_unique<nvx_test::ChildProgram>(
        NVX_SYNC_SERVER, std::vector<std::string>{"--port", "0", "--data", replica_data_},
        nvx_test::ChildProgram::Output::kFirstLine, nvx_test::ChildProgram::Ending::kStop);
    ::setenv("NORVEX_REGISTRY", (root_ + "/registry.conf").c_str(), 1);
    if (sync_->Port() <= 0) throw std::runtime_error("nvxsyncserver did not start");
    RegistryWrite("home", home);
    RegistryWrite("path", data);
    RegistryWrite("lock_folder", root_ + "/locks");
    RegistryWrite(kSettingSyncEnabled, "1");
    RegistryWrite(kSettingSyncServer, "127.0.0.1");
    Reach(true);
    builder_data_ = data;

    database_ = nvx_test::FreshSqliteDatabase();
    nvx_test::RunSql(database_, "create table docs (id integer primary key, body varchar(40))");
    nvx_test::RunSql(database_,
                     "insert into docs with recursive n(i) as (select 1 union all select i + 1 "
                     "from n where i < " + std::to_string(kRows) +
                         ") select i, 'word' || (i % 50) || ' common' from n");
    Run(u"CREATE FINDEX WORDS ON docs body KEY id; CREATE FINDEX OTHER ON docs body KEY id");
    if (!Same()) throw std::runtime_error("the replica did not get the first build");
  }
  ~CReplicaPair() {
    sync_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Points the builder at the server (true) or at a port where nothing
  // listens (false).
  void Reach(bool reach) {
    RegistryWrite(kSettingSyncPort,
                  std::to_string(reach ? sync_->Port() : CLoopbackListener().Port()));
  }

  HRESULT Run(const std::u16string& statements) {
    return builder_.Execute(u"SET CONNECTIONSTRING \"" +
                            AnsiToWide(database_.connection_string) + u"\"; " + statements);
  }

  // Whether every file of WORDS on the replica equals the builder's.
  bool Same() const {
    for (const auto& entry : fs::directory_iterator(builder_data_ + "PUBLIC/Indexes")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("WORDS", 0) != 0) continue;
      // The replica spells the names as the data tokens do.
      if (FileText(entry.path()) != FileText(replica_data_ + "PUBLIC/Indexes/" + AnsiUpper(name))) {
        return false;
      }
    }
    return true;
  }

  void AddRows(int first, int count) {
    nvx_test::RunSql(database_, "insert into docs with recursive n(i) as (select " +
                                    std::to_string(first) + " union all select i + 1 from n "
                                    "where i < " + std::to_string(first + count - 1) +
                                    ") select i, 'added common' from n");
  }

 private:
  std::string root_;
  std::string builder_data_;
  std::string replica_data_;
  std::unique_ptr<nvx_test::ChildProgram> sync_;
  nvx_test::TestDatabase database_;
  db builder_;
};

void BM_CatchUpAfter100Operations(benchmark::State& state) {
  CReplicaPair pair;
  int next_key = 1;
  int next_row = kRows + 1;
  for (auto _ : state) {
    state.PauseTiming();
    pair.Reach(false);
    for (int operation = 0; operation < kOperations; ++operation) {
      if (operation % 10 == 9) {
        pair.AddRows(next_row, 5);
        next_row += 5;
        pair.Run(u"UPDATE FINDEX WORDS");
      } else {
        pair.Run(u"DELETE FROM FINDEX WORDS " + AnsiToWide(std::to_string(next_key++)));
      }
    }
    if (pair.Same()) {
      state.SkipWithError("the replica followed while its server was away");
      break;
    }
    pair.Reach(true);
    state.ResumeTiming();
    if (Failed(pair.Run(u"DELETE FROM FINDEX OTHER " + AnsiToWide(std::to_string(next_key))))) {
      state.SkipWithError("the statement after the outage failed");
      break;
    }
    state.PauseTiming();
    if (!pair.Same()) {
      state.SkipWithError("the replica did not catch up");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUpAfter100Operations)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RetryWithNothingNoted(benchmark::State& state) {
  CReplicaPair pair;
  pair.Reach(false);
  for (auto _ : state) {
    try {
      replica_lag::Replicate();
    } catch (CException&) {
      state.SkipWithError("a try with nothing noted reached for the server");
      break;
    }
  }
}
BENCHMARK(BM_RetryWithNothingNoted)->Unit(benchmark::kMicrosecond);

}  // namespace
