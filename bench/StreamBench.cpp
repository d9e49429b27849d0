// The message stream over loopback TCP: CECComClient on both ends, a client
// in the benchmark's thread and a small echo server in a thread of its own.
// Measures round trips per second of small requests and MB/s of large file
// items sent to the server (upload) and received from it (download; the
// received file is written to disk, as the stream always does).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/wire/ECComClient.h"
#include "core/wire/tests/support/Loopback.h"

namespace {

// Requests of the echo server; each reply is start mark, status 0, the
// items named here, end mark.
constexpr int32_t kRequestEcho = 1;      // int, text -> the same int and text
constexpr int32_t kRequestUpload = 2;    // file item -> its size
constexpr int32_t kRequestDownload = 3;  // text (a path) -> that file as a file item

// A folder of the benchmark's own under TMPDIR (or /tmp), removed with its
// content when the object dies.
class CScratchFolder {
 public:
  CScratchFolder() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/nvx-stream-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~CScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CScratchFolder(const CScratchFolder&) = delete;
  CScratchFolder& operator=(const CScratchFolder&) = delete;

  const std::string& Path() const { return path_; }

  // A file of size bytes of seeded random data.
  std::string MakeFile(const std::string& name, int64_t size) const {
    const std::string path = path_ + "/" + name;
    std::mt19937 random(7);
    std::vector<uint32_t> chunk(1 << 16);
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < size;) {
      for (uint32_t& word : chunk) word = random();
      const int64_t n = std::min<int64_t>(size - written, int64_t(chunk.size() * 4));
      out.write(reinterpret_cast<const char*>(chunk.data()), n);
      written += n;
    }
    return path;
  }

 private:
  std::string path_;
};

// Serves one connection on loopback until the client closes it. Received
// files go to the scratch folder and are removed after each request. The
// destructor waits for the thread, so the client must disconnect first.
class CEchoServer {
 public:
  explicit CEchoServer(const std::string& folder)
      : folder_(folder), key_(LoadServerKey(true)), thread_([this] { Serve(); }) {}
  ~CEchoServer() { thread_.join(); }
  CEchoServer(const CEchoServer&) = delete;
  CEchoServer& operator=(const CEchoServer&) = delete;

  int Port() const { return listener_.Port(); }

 private:
  void Serve() {
    CECComClient stream;
    if (listener_.AcceptAuthenticated(key_, stream) < 0) return;
    stream.SetReceiveFolder(folder_);
    try {
      for (;;) Answer(stream);
    } catch (const CException&) {
      // The client closed the connection: the benchmark is over.
    }
  }

  static void Answer(CECComClient& stream) {
    stream.ResetReplySlots();
    stream.CheckSOM();
    const int32_t request = stream.GetInt();
    if (request == kRequestEcho) {
      const int32_t value = stream.GetInt();
      const std::string text = stream.GetStr();
      stream.CheckEOM();
      stream.PutSOM();
      stream.PutInt(0);
      stream.PutInt(value);
      stream.PutStr(text.c_str());
    } else if (request == kRequestUpload) {
      CSimpleFile record;
      stream.Get(record, true);
      stream.CheckEOM();
      const std::string path = record.LocalPath.Text();
      stream.KeepReceivedFile(path);
      ::unlink(path.c_str());
      stream.PutSOM();
      stream.PutInt(0);
      stream.PutInt(record.Size);
    } else {
      CSimpleFile record;
      record.LocalPath = CStr(stream.GetStr());
      record.TransferName = CStr("download");
      stream.CheckEOM();
      stream.PutSOM();
      stream.PutInt(0);
      stream.Put(record);
    }
    stream.PutEOM();
    stream.Flush();
  }

  std::string folder_;
  CServerKey key_;
  CLoopbackListener listener_;
  std::thread thread_;
};

// The settings file, scratch folder, server and connected client of one
// benchmark run.
struct CSession {
  CTestSettings settings;
  CScratchFolder scratch;
  CEchoServer server{scratch.Path()};
  CECComClient client;

  CSession() {
    client.ConnectToServer("127.0.0.1", server.Port());
    client.SetReceiveFolder(scratch.Path());
  }
  ~CSession() { client.Disconnect(); }

  // Reads the start of a reply and its status.
  void ReplyStatus(benchmark::State& state) {
    client.ResetReplySlots();
    client.CheckSOM();
    if (client.GetInt() != 0) state.SkipWithError("server refused the request");
  }
};

void BM_SmallRoundTrip(benchmark::State& state) {
  CSession session;
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  int32_t sent = 0;
  for (auto _ : state) {
    session.client.PutSOM();
    session.client.PutInt(kRequestEcho);
    session.client.PutInt(++sent);
    session.client.PutStr(text.c_str());
    session.client.PutEOM();
    session.client.Flush();
    session.ReplyStatus(state);
    if (session.client.GetInt() != sent) state.SkipWithError("wrong echo");
    benchmark::DoNotOptimize(session.client.GetStr());
    session.client.CheckEOM();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallRoundTrip)->Arg(0)->Arg(100)->Arg(1000)->UseRealTime();

void BM_FileUpload(benchmark::State& state) {
  CSession session;
  const int64_t size = state.range(0) << 20;
  CSimpleFile record;
  record.LocalPath = CStr(session.scratch.MakeFile("upload", size).c_str());
  record.TransferName = CStr("upload");
  for (auto _ : state) {
    session.client.PutSOM();
    session.client.PutInt(kRequestUpload);
    session.client.Put(record);
    session.client.PutEOM();
    session.client.Flush();
    session.ReplyStatus(state);
    if (session.client.GetInt() != size) state.SkipWithError("wrong size received");
    session.client.CheckEOM();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_FileUpload)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FileDownload(benchmark::State& state) {
  CSession session;
  const int64_t size = state.range(0) << 20;
  const std::string source = session.scratch.MakeFile("source", size);
  for (auto _ : state) {
    session.client.PutSOM();
    session.client.PutInt(kRequestDownload);
    session.client.PutStr(source.c_str());
    session.client.PutEOM();
    session.client.Flush();
    session.ReplyStatus(state);
    CSimpleFile record;
    session.client.Get(record, true);
    session.client.CheckEOM();
    if (record.Size != size) state.SkipWithError("wrong size received");
    const std::string path = record.LocalPath.Text();
    session.client.KeepReceivedFile(path);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_FileDownload)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
