// The lock server under a web server's load: nvxlockserver as a child
// process on loopback. BM_ReaderCycle is one search's lock as the lock
// manager takes it (a connection, the key proved, one reader count taken
// and given back). BM_HeldLocks/N holds N locks at once, one connection
// each, ten readers to a name, from loopback (one client address, which
// may hold half of the sessions); it reports the server's memory and
// threads per lock held, and the cycle of one more reader meanwhile.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/wire/ECComClient.h"
#include "core/sharing/LockManager.h"
#include "core/wire/tests/support/Loopback.h"
#include "platform/CodePage.h"
#include "platform/tests/support/ChildProgram.h"
#include "tools/LockServer.h"

namespace {

using nvx_test::ProcStatus;

// The lock server with its default limits, and the settings that send the
// lock manager's locks to it.
class CLockServerProcess {
 public:
  CLockServerProcess()
      : server_(NVX_LOCK_SERVER, {"--port", "0"}, nvx_test::ChildProgram::Output::kFirstLine,
                nvx_test::ChildProgram::Ending::kStop) {
    if (server_.Port() <= 0) throw std::runtime_error("nvxlockserver did not start");
    settings_.Set(kSettingLockEnabled, "1");
    settings_.Set(kSettingLockServer, "127.0.0.1");
    settings_.Set(kSettingLockPort, std::to_string(server_.Port()));
  }

  int Port() const { return server_.Port(); }
  pid_t Pid() const { return server_.Pid(); }

 private:
  CTestSettings settings_;
  nvx_test::ChildProgram server_;
};

void ReaderCycle() {
  CLockManager reader;
  reader.SetLockName("PUBLIC", "NEWS", 2, 0);
  reader.LockReader();
  reader.ReleaseReaders();
}

void BM_ReaderCycle(benchmark::State& state) {
  CLockServerProcess server;
  for (auto _ : state) ReaderCycle();
}
BENCHMARK(BM_ReaderCycle)->Unit(benchmark::kMicrosecond);

void BM_HeldLocks(benchmark::State& state) {
  const int holders = static_cast<int>(state.range(0));
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = descriptors.rlim_max;
  setrlimit(RLIMIT_NOFILE, &descriptors);
  for (auto _ : state) {
    CLockServerProcess server;
    const long memory_before = ProcStatus(server.Pid(), "VmRSS");
    const long threads_before = ProcStatus(server.Pid(), "Threads");
    std::vector<std::unique_ptr<CECComClient>> held;
    const auto started = std::chrono::steady_clock::now();
    for (int holder_no = 0; holder_no < holders; ++holder_no) {
      // All of loopback is one address, which holds at most half of the
      // 4096 sessions; the lock manager's cycles take one more.
      auto holder = std::make_unique<CECComClient>();
      if (!ConnectFrom(*holder, "127.0.0.1", server.Port())) {
        state.SkipWithError("a holder could not connect");
        return;
      }
      try {
        holder->SynchronizeLock(kLockTakeOneReader,
                                ("NORVEX_2_PUBLIC_F" + std::to_string(holder_no / 10)).c_str());
      } catch (CException& failure) {
        state.SkipWithError(WideToUtf8(failure.GetErrorString(200)).c_str());
        return;
      }
      held.push_back(std::move(holder));
    }
    const double taking_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto cycle_start = std::chrono::steady_clock::now();
    constexpr int kCycles = 50;
    try {
      for (int cycle_no = 0; cycle_no < kCycles; ++cycle_no) ReaderCycle();
    } catch (CException& failure) {
      state.SkipWithError(WideToUtf8(failure.GetErrorString(200)).c_str());
      return;
    }
    const double cycle_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - cycle_start)
            .count() /
        kCycles;
    state.counters["take_all_s"] = taking_s;
    state.counters["kB_per_lock"] =
        static_cast<double>(ProcStatus(server.Pid(), "VmRSS") - memory_before) / holders;
    state.counters["threads_per_lock"] =
        static_cast<double>(ProcStatus(server.Pid(), "Threads") - threads_before) / holders;
    state.counters["cycle_us_meanwhile"] = cycle_us;
  }
}
BENCHMARK(BM_HeldLocks)->Arg(64)->Arg(1024)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
