#include "tools/RequestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

// The self-pipe that turns SIGTERM and SIGINT into a readable descriptor.
int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 's';
  const ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
}

void InstallStopSignals() {
  if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Dead peers (a machine gone, a cable pulled) are noticed within minutes
// even while a session waits without a time-out (a held lock).
void KeepAlive(int socket) {
  const int on = 1, idle = 60, interval = 10, count = 3;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

// After a refusal the rest of the request may still be arriving; closing at
// once would reset the connection and could destroy the reply before the
// client reads it. Ends the sending side, then reads and drops what comes
// for a short, bounded while.
void LingerBeforeClose(int socket) {
  constexpr size_t kMaxDrained = 1 << 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  shutdown(socket, SHUT_WR);
  size_t drained = 0;
  char bytes[4096];
  while (drained < kMaxDrained && std::chrono::steady_clock::now() < end) {
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

CServerLimits ReadServerLimits() {
  CServerLimits limits;
  limits.max_sessions =
      static_cast<int>(std::min<int64_t>(RegistryReadPositive(kSettingMaxSessions, 64), 100000));
  limits.idle =
      std::chrono::seconds(RegistryReadPositive(kSettingIdleTimeout, limits.idle.count()));
  limits.request =
      std::chrono::seconds(RegistryReadPositive(kSettingRequestTimeout, limits.request.count()));
  limits.max_text_bytes = static_cast<int32_t>(std::min<int64_t>(
      RegistryReadPositive(kSettingMaxStatement, limits.max_text_bytes), kMaxTextBytes));
  return limits;
}

int CheckedPort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  return ParsePortText(text);
}

int SettingPort(const char* program, const char* setting_name) {
  const std::string setting = RegistryRead(setting_name).value_or("");
  const int port = CheckedPort(setting);
  if (port < 0) {
    std::fprintf(stderr, "%s: no valid port: pass --port or set %s (now \"%s\")\n", program,
                 setting_name, setting.c_str());
  }
  return port;
}

bool CheckDataFolder(const char* program, const std::string& folder) {
  struct stat state {};
  if (::stat(folder.c_str(), &state) != 0) {
    if (errno == ENOENT) {
      std::fprintf(stderr, "%s: the data folder %s does not exist\n", program, folder.c_str());
    } else {
      std::fprintf(stderr, "%s: the data folder %s cannot be used: %s\n", program,
                   folder.c_str(), std::strerror(errno));
    }
    return false;
  }
  if (!S_ISDIR(state.st_mode)) {
    std::fprintf(stderr, "%s: the data folder %s is not a folder\n", program, folder.c_str());
    return false;
  }
  return true;
}

std::optional<int> ParseServerOptions(int argc, char** argv, CServerOptions& options,
                                      const char* program, const char* usage) {
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage);
    return 2;
  };
  for (int arg_no = 1; arg_no < argc; ++arg_no) {
    const std::string option = argv[arg_no];
    if (option == "--help" || option == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (option != "--address" && option != "--port" && option != "--data") {
      return refuse("unknown option " + option);
    }
    if (arg_no + 1 >= argc) return refuse("missing value after " + option);
    const std::string value = argv[++arg_no];
    if (option == "--address") {
      options.address = value;
    } else if (option == "--port") {
      options.port = CheckedPort(value);
      if (options.port < 0) {
        return refuse("invalid port \"" + value + "\": a whole number from 1 to 65535 is needed");
      }
    } else {
      if (!CheckDataFolder(program, value)) {
        std::fputs(usage, stderr);
        return 2;
      }
      options.data_folder = value;
    }
  }
  return std::nullopt;
}

bool PeerStillThere(int socket) {
  pollfd state{socket, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) <= 0) return true;
  if ((state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  char byte;
  return recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

// One connection whose handshake is in progress.
struct CRequestServer::Handshake {
  int socket;
  uint32_t address;  // the peer's IPv4 address, network order
  std::unique_ptr<CServerHandshake> handshake;
  std::chrono::steady_clock::time_point deadline;
};

// One connection that proved the key and waits for a session slot.
struct CRequestServer::Waiting {
  int socket;
  std::unique_ptr<CSessionCipher> cipher;
  std::chrono::steady_clock::time_point deadline;
};

CRequestServer::CRequestServer(const std::string& address, int port, const CServerLimits& limits)
    : limits_(limits) {
  InstallStopSignals();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    throw std::runtime_error("invalid listening address " + address);
  }
  // Anything but 127.0.0.0/8 can be reached from another machine.
  seal_ = (ntohl(where.sin_addr.s_addr) >> 24) != 127;
  key_ = LoadServerKey(true);
  // Room for every handshake and waiting connection that the limits allow,
  // and for what sessions open, as far as the system lets this process.
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int reuse = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  socklen_t length = sizeof(where);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on " + address + ": " + reason);
  }
  port_ = ntohs(where.sin_port);
}

CRequestServer::~CRequestServer() {
  if (listener_ >= 0) close(listener_);
}

void CRequestServer::WriteReply(CECComClient& peer, int status, const std::string& message) {
  peer.PutSOM();
  peer.PutInt(status);
  if (status != 0) peer.PutStr(message.c_str());
  peer.PutEOM();
}

void CRequestServer::Reply(CECComClient& peer, int status, const std::string& message) {
  WriteReply(peer, status, message);
  SendReplies(peer);
}

void CRequestServer::SendReplies(CECComClient& peer) {
  while (peer.OutgoingUsed() > 0) {
    if (peer.Flush() == 1) {
      throw CStreamException(
          "Fatal Error. Timeout waiting for free space in the output buffer. Client may "
          "refuse to accept data",
          "Put", nullptr);
    }
  }
}

bool CRequestServer::WaitForRequest(CECComClient& peer, int socket, bool keep_idle) {
  if (peer.IncomingUsed() > 0) {
    peer.BeginRequest();
    return true;
  }
  SendReplies(peer);
  const auto idle_end = std::chrono::steady_clock::now() + limits_.idle;
  while (!stopping_) {
    pollfd waiting{socket, POLLIN, 0};
    if (poll(&waiting, 1, 500) > 0) {
      peer.BeginRequest();
      return PeerStillThere(socket);
    }
    if (!keep_idle && std::chrono::steady_clock::now() >= idle_end) return false;
  }
  return false;
}

void CRequestServer::Serve(const Handler& handler, int socket,
                           std::unique_ptr<CSessionCipher> cipher) {
  CECComClient peer;
  peer.Attach(socket, std::move(cipher));
  peer.SetFileItemLimit(kNoFileItems);
  peer.SetTextLimit(limits_.max_text_bytes);
  peer.SetExchangeLimit(limits_.request);
  // Leaves the open list before peer closes the socket, so that a number
  // the system hands out again is never taken for this one.
  struct Unlist {
    CRequestServer* server;
    int socket;
    ~Unlist() {
      std::lock_guard<std::mutex> hold(server->open_mutex_);
      server->open_sockets_.erase(socket);
    }
  } unlist{this, socket};
  std::string failure_text;
  try {
    handler(peer, socket);
    return;
  } catch (CException& failure) {
    failure_text = WideToAnsi(failure.GetErrorString(100));
  } catch (...) {
    failure_text = "Request failed";
  }
  try {
    peer.DiscardOutgoing();
    Reply(peer, 1, failure_text);
  } catch (...) {
    // The peer is gone; nothing is owed to it.
    return;
  }
  LingerBeforeClose(socket);
}

bool CRequestServer::Known(uint32_t address) const { return known_.count(address) != 0; }

void CRequestServer::Remember(uint32_t address) {
  constexpr size_t kKnownAddresses = 4096;
  known_[address] = ++completions_;
  if (known_.size() <= kKnownAddresses) return;
  auto oldest = known_.begin();
  for (auto entry = known_.begin(); entry != known_.end(); ++entry) {
    if (entry->second < oldest->second) oldest = entry;
  }
  known_.erase(oldest);
}

uint32_t CRequestServer::Crowded(const std::list<Handshake>& handshakes) {
  addresses_.clear();
  for (const Handshake& h : handshakes) addresses_.push_back(h.address);
  std::sort(addresses_.begin(), addresses_.end());
  uint32_t crowded = addresses_.front();
  bool crowded_known = true;
  size_t most = 0;
  for (auto run = addresses_.begin(); run != addresses_.end();) {
    const auto next = std::upper_bound(run, addresses_.end(), *run);
    const size_t count = static_cast<size_t>(next - run);
    const bool known = Known(*run);
    if (!(known && !crowded_known) && ((!known && crowded_known) || count > most)) {
      crowded = *run;
      crowded_known = known;
      most = count;
    }
    run = next;
  }
  return crowded;
}

bool CRequestServer::MakeRoom(std::list<Handshake>& handshakes, uint32_t address, bool full) {
  if (handshakes.empty()) return false;
  // This runs for every connection accepted under a flood, so it keeps
  // its buffers between calls and allocates nothing once they have grown.
  size_t from_address = 0;
  for (const Handshake& h : handshakes) from_address += h.address == address ? 1 : 0;
  uint32_t victim = address;
  if (from_address < limits_.max_handshakes_per_address) {
    if (!full) return true;
    victim = Crowded(handshakes);
  }
  // A handshake whose peer already hung up gives way first, then the
  // oldest: a burst of connections that were closed before they were
  // accepted must not push out a client still answering.
  candidates_.clear();
  polled_.clear();
  for (auto h = handshakes.begin(); h != handshakes.end(); ++h) {
    if (h->address != victim) continue;
    candidates_.push_back(h);
    polled_.push_back({h->socket, POLLRDHUP, 0});
  }
  if (candidates_.empty()) return false;
  size_t chosen = 0;
  if (poll(polled_.data(), polled_.size(), 0) > 0) {
    for (size_t at = 0; at < polled_.size(); ++at) {
      if (polled_[at].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        chosen = at;
        break;
      }
    }
  }
  close(candidates_[chosen]->socket);
  handshakes.erase(candidates_[chosen]);
  return true;
}

void CRequestServer::AcceptNew(std::list<Handshake>& handshakes, size_t waiting) {
  const auto now = std::chrono::steady_clock::now();
  if (now < backoff_until_) return;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A burst at most: the handshakes in progress get their turn too.
  for (int accepted = 0; accepted < 256; ++accepted) {
    // Descriptors stay spare for the sessions' own files and connections:
    // a new connection takes the place of a handshake when the rest are
    // used; with none to give way, accepting waits.
    const size_t in_use = base_descriptors_ + handshakes.size() + waiting + workers_.size();
    const bool out_of_descriptors = in_use + kSpareDescriptors >= limit.rlim_cur;
    if (out_of_descriptors && handshakes.empty()) {
      backoff_until_ = now + std::chrono::milliseconds(100);
      return;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int socket = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Give a descriptor back and let the system breathe; the listener
        // stays readable, so trying again at once would only spin.
        MakeRoom(handshakes, 0, true);
        backoff_until_ = now + std::chrono::milliseconds(100);
      }
      return;
    }
    const uint32_t address = peer.sin_addr.s_addr;
    MakeRoom(handshakes, address, out_of_descriptors || handshakes.size() >= limits_.max_handshakes);
    handshakes.push_back({socket, address, std::make_unique<CServerHandshake>(socket, key_, seal_),
                          now + limits_.handshake});
  }
}

void CRequestServer::JoinFinished() {
  for (auto worker = workers_.begin(); worker != workers_.end();) {
    if (!*worker->done) {
      ++worker;
      continue;
    }
    worker->thread.join();
    worker = workers_.erase(worker);
  }
}

void CRequestServer::StartSessions(std::list<Waiting>& waiting, const Handler& handler) {
  while (!waiting.empty() && workers_.size() < static_cast<size_t>(limits_.max_sessions)) {
    Waiting next = std::move(waiting.front());
    waiting.pop_front();
    {
      std::lock_guard<std::mutex> hold(open_mutex_);
      open_sockets_.insert(next.socket);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto cipher = std::make_shared<std::unique_ptr<CSessionCipher>>(std::move(next.cipher));
    const int socket = next.socket;
    workers_.push_back({std::thread([this, &handler, socket, cipher, done] {
                          Serve(handler, socket, std::move(*cipher));
                          *done = true;
                        }),
                        done});
  }
}

int CRequestServer::Run(const Handler& handler) {
  std::error_code ignored;
  base_descriptors_ = static_cast<size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd", ignored),
      std::filesystem::directory_iterator()));
  std::list<Handshake> handshakes;
  std::list<Waiting> waiting;
  std::vector<pollfd> polled;
  while (!stopping_) {
    JoinFinished();
    StartSessions(waiting, handler);
    const auto now = std::chrono::steady_clock::now();
    // Handshakes and waiting connections past their time are closed.
    handshakes.remove_if([&](const Handshake& h) {
      if (now < h.deadline) return false;
      close(h.socket);
      return true;
    });
    waiting.remove_if([&](const Waiting& w) {
      if (now < w.deadline && PeerStillThere(w.socket)) return false;
      close(w.socket);
      return true;
    });
    polled.clear();
    polled.push_back({g_stop_pipe[0], POLLIN, 0});
    const bool accepting = now >= backoff_until_;
    polled.push_back({accepting ? listener_ : -1, POLLIN, 0});
    for (const Handshake& h : handshakes) {
      polled.push_back({h.socket, static_cast<short>(h.handshake->WantsWrite() ? POLLOUT : POLLIN), 0});
    }
    int wait_ms = accepting ? 500 : 100;
    if (!waiting.empty()) wait_ms = 50;  // a session may end at any time
    if (poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) break;
    if ((polled[0].revents & POLLIN) != 0) break;
    // Handshakes first (polled[2...] are in the list's order), then new ones.
    size_t poll_no = 2;
    for (auto h = handshakes.begin(); h != handshakes.end(); ++poll_no) {
      if (polled[poll_no].revents == 0) {
        ++h;
        continue;
      }
      const CServerHandshake::State state = h->handshake->Advance();
      if (state == CServerHandshake::State::kDone) {
        Remember(h->address);
        if (waiting.size() < limits_.max_waiting) {
          KeepAlive(h->socket);
          waiting.push_back({h->socket, h->handshake->TakeResult().cipher, now + limits_.idle});
        } else {
          close(h->socket);  // too many wait already; the client may try again
        }
      } else if (state == CServerHandshake::State::kFailed) {
        close(h->socket);  // no reply: the peer did not prove the key
      } else {
        ++h;
        continue;
      }
      h = handshakes.erase(h);
    }
    if (accepting && (polled[1].revents & POLLIN) != 0) AcceptNew(handshakes, waiting.size());
  }
  stopping_ = true;
  for (const Handshake& h : handshakes) close(h.socket);
  for (const Waiting& w : waiting) close(w.socket);
  {
    std::lock_guard<std::mutex> hold(open_mutex_);
    for (int socket : open_sockets_) shutdown(socket, SHUT_RDWR);
  }
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
  return 0;
}
