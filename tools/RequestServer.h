// The listening side shared by nvxsyncserver and nvxlockserver: one TCP
// listener, one thread per connection, one request per connection in the
// message format of core/doc/stream_format.md, and a clean stop on SIGTERM
// or SIGINT.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/ECComClient.h"

// Command-line options common to both servers.
struct CServerOptions {
  std::string address = "127.0.0.1";
  int port = -1;  // -1: from the settings file
  std::string data_folder;
};

// Parses "--address A", "--port N" and "--data DIR" of program (its name
// for messages). "--help" prints usage on standard output and gives exit
// status 0; an unknown option, a missing value, a port that is not a whole
// number from 1 to 65535 (0: any free port, printed when listening) or a
// data folder that does not exist prints the reason, naming the value, and
// usage on standard error and gives exit status 2. nullopt: go on.
std::optional<int> ParseServerOptions(int argc, char** argv, CServerOptions& options,
                                      const char* program, const char* usage);
// A port text as the options take it: a whole number from 0 to 65535;
// -1 for anything else.
int CheckedPort(std::string_view text);
// The port of the setting named setting_name: a whole number from 0 to
// 65535 (0: any free port); else -1, after "<program>: no valid port: pass
// --port or set <setting_name> (now "<value>")" on standard error.
int SettingPort(const char* program, const char* setting_name);
// Whether folder (from the options or a setting) is an existing folder;
// when not, prints "<program>: the data folder <folder> does not exist"
// (or the system's reason) on standard error.
bool CheckDataFolder(const char* program, const std::string& folder);

// CRequestServer owns its listening socket and its connection threads. Run
// accepts until SIGTERM/SIGINT (or Stop), hands every connection to the
// handler on a thread of its own, and joins every thread before it returns.
// The handler reads one request from the connection's stream and answers;
// a CException or anything else it throws is answered with status 1 and
// the failure's text when the connection still allows it, and never ends
// the server. Stopping shuts down open connections so that no thread waits
// on a silent peer.
class CRequestServer {
 public:
  using Handler = std::function<void(CECComClient& peer, int socket)>;

  // Throws std::runtime_error when the address cannot be listened on.
  CRequestServer(const std::string& address, int port);
  CRequestServer(const CRequestServer&) = delete;
  CRequestServer& operator=(const CRequestServer&) = delete;
  ~CRequestServer();

  int Port() const { return port_; }
  int Run(const Handler& handler);
  bool Stopping() const { return stopping_; }

  // Answers a request: status 0 and the end mark, or status and message.
  static void Reply(CECComClient& peer, int status, const std::string& message);

 private:
  void Serve(const Handler& handler, int socket);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex open_mutex_;
  std::set<int> open_sockets_;
  // Connection threads; each sets its flag when done and is joined by the
  // accept loop, so a long-running server keeps no finished threads.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

// True while the peer at socket has not closed its side of the connection.
bool PeerStillThere(int socket);
