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

#include "core/connection/ConnectionRules.h"
#include "core/connection/ShownLine.h"
#include "core/connection/SqlWaitStop.h"
#include "errors/Exception.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "platform/LockFile.h"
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

// Dead peers (a machine gone, a cable pulled, a holder whose host
// vanished) are noticed within about twice quiet, even while a session
// waits without a time-out (a held lock): probes after quiet seconds
// without traffic, three at half that interval, and sent bytes left
// unacknowledged as long end the connection. A live peer's system answers
// the probes whatever its program does.
void KeepAlive(int socket, std::chrono::seconds quiet) {
  const int on = 1;
  const int idle = static_cast<int>(std::max<int64_t>(1, quiet.count()));
  const int interval = std::max(1, idle / 2), count = 3;
  const unsigned int unacknowledged_ms = static_cast<unsigned int>(idle + interval * count) * 1000;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof(unacknowledged_ms));
}

// What a refused peer may still send is read and dropped, so that closing
// does not reset a connection whose peer is still sending (its send would
// fail before it reads the refusal): up to kMaxDrained bytes, until the
// peer closes, stays quiet for kDrainQuiet, or limit has passed.
constexpr size_t kMaxDrained = size_t{64} << 20;
constexpr auto kDrainQuiet = std::chrono::seconds(2);

// The session's refusal is sent; ends the sending side, then reads and
// drops what comes (above) before the socket is closed.
void DrainBeforeClose(int socket, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  shutdown(socket, SHUT_WR);
  size_t drained = 0;
  std::vector<char> bytes(64 * 1024);
  while (drained < kMaxDrained) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{socket, POLLIN, 0};
    const int wait_ms = static_cast<int>(
        std::min<int64_t>(left.count(), std::chrono::milliseconds(kDrainQuiet).count()));
    const int polled = poll(&ready, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return;
    const ssize_t n = recv(socket, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

// The bytes of one reply message, written by CRequestServer::WriteReply,
// for a connection that has no session (and so no stream of its own).
class CReplyBytes : public CStream {
 public:
  std::string Take() {
    Flush();
    return std::move(bytes_);
  }

 protected:
  int Refill() override { return 1; }
  int Flush() override {
    const size_t start = bytes_.size();
    bytes_.resize(start + static_cast<size_t>(outgoing_.used));
    pop_front(outgoing_, bytes_.data() + start, outgoing_.used);
    return 0;
  }

 private:
  std::string bytes_;
};

// What a session thread is doing, as the accept thread sees it.
enum SessionPhase : int {
  kAtWork,    // reading, serving or answering a request
  kIdle,      // waiting for the next request; may be ended for others
  kKeptIdle,  // waiting for the next request, not to be ended
  kEnded,     // ended by the accept thread while idle
};

}  // namespace

CServerLimits ReadServerLimits() {
  CServerLimits limits;
  limits.max_sessions =
      static_cast<int>(std::min<int64_t>(RegistryReadPositive(kSettingMaxSessions, 64), 100000));
  limits.idle =
      std::chrono::seconds(RegistryReadPositive(kSettingIdleTimeout, limits.idle.count()));
  limits.request =
      std::chrono::seconds(RegistryReadPositive(kSettingRequestTimeout, limits.request.count()));
  limits.max_text_bytes = static_cast<int32_t>(
      std::min<int64_t>(RegistryReadPositive(kSettingMaxStatement, limits.max_text_bytes), kMaxTextBytes));
  limits.max_sessions_per_address = limits.max_sessions;
  const auto seconds = [](const char* setting, std::chrono::seconds fallback) {
    return std::chrono::seconds(
        std::min<int64_t>(RegistryReadPositive(setting, fallback.count()), 24 * 3600));
  };
  limits.arrival = seconds(kSettingRequestArrival, limits.arrival);
  limits.idle_grace = seconds(kSettingIdleGrace, limits.idle_grace);
  // A client that waits in vain hears why before its own time-out would
  // end its wait without a word.
  const int64_t client_timeout =
      RegistryReadPositive(kSettingSocketTimeout, kDefaultSocketTimeoutSeconds);
  limits.session_wait =
      std::min(seconds(kSettingSessionWait, limits.session_wait),
               std::chrono::seconds(std::max<int64_t>(1, client_timeout * 2 / 3)));
  limits.held_silence = seconds(kSettingHeldSilence, limits.held_silence);
  limits.keepalive = std::chrono::seconds(
      std::min<int64_t>(RegistryReadPositive(kSettingKeepAlive, limits.keepalive.count()), 3600));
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
    const int error = errno;
    // A folder on the way that this account may not pass is named, with
    // what lets the installation's group pass.
    const std::string closed = error == EACCES ? ClosedPassage(folder) : std::string();
    if (error == ENOENT) {
      std::fprintf(stderr, "%s: the data folder %s does not exist\n", program, folder.c_str());
    } else if (!closed.empty()) {
      std::fprintf(stderr, "%s: the data folder %s cannot be reached: %s\n", program,
                   folder.c_str(), closed.c_str());
    } else {
      std::fprintf(stderr, "%s: the data folder %s cannot be used: %s\n", program,
                   folder.c_str(), std::strerror(error));
    }
    return false;
  }
  if (!S_ISDIR(state.st_mode)) {
    std::fprintf(stderr, "%s: the data folder %s is not a folder\n", program, folder.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> ReserveInstallationPlaces(const std::string& data_root) {
  namespace fs = std::filesystem;
  const std::string key = ServerKeyPath();
  std::string home = RegistryRead("home").value_or("");
  if (home.empty()) home = fs::path(key).parent_path().parent_path().string();
  std::vector<std::string> places = {home, key, RegistryFilePath()};
  try {
    places.push_back(LockFolder());
  } catch (const std::exception&) {
    // No lock folder is set or derived: there is none to keep.
  }
  if (!data_root.empty()) {
    for (const char* own : kServersOwnNames) {
      places.push_back((fs::path(data_root) / own).string());
    }
  }
  SetServerReservedPlaces(places, {data_root});
  return places;
}

std::string ServerExitStatusHelp(bool takes_data) {
  return std::string(
             "Exit status: 0 after a stop by SIGTERM or SIGINT (and after --help); 1 when\n"
             "the server cannot start (it cannot listen on its address and port, or its\n"
             "key cannot be read or made) or fails while it runs; 2 for a usage error: a\n"
             "wrong command line (an unknown option, a missing value, an invalid address\n") +
         (takes_data ? "or port, a data folder that does not exist), a settings file that does not\n"
                       "exist, or a setting it needs that is missing or invalid. The reason is\n"
                       "written on standard error.\n"
                     : "or port), a settings file that does not exist, or a setting it needs\n"
                       "that is missing or invalid. The reason is written on standard error.\n");
}

std::optional<int> ParseServerOptions(int argc, char** argv, CServerOptions& options,
                                      const char* program, const char* usage,
                                      bool takes_data) {
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage);
    return kServerExitUsage;
  };
  for (int arg_no = 1; arg_no < argc; ++arg_no) {
    const std::string option = argv[arg_no];
    if (option == "--help" || option == "-h") {
      std::fputs(usage, stdout);
      std::fputs(ServerExitStatusHelp(takes_data).c_str(), stdout);
      return 0;
    }
    if (option != "--address" && option != "--port" && (option != "--data" || !takes_data)) {
      return refuse("unknown option " + option);
    }
    if (arg_no + 1 >= argc) return refuse("missing value after " + option);
    const std::string value = argv[++arg_no];
    if (option == "--address") {
      in_addr parsed{};
      if (inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
        return refuse("invalid address \"" + value +
                      "\": a dotted IPv4 address such as 127.0.0.1 is needed");
      }
      options.address = value;
    } else if (option == "--port") {
      options.port = CheckedPort(value);
      if (options.port < 0) {
        return refuse("invalid port \"" + value + "\": a whole number from 1 to 65535 is needed");
      }
    } else {
      if (!CheckDataFolder(program, value)) {
        std::fputs(usage, stderr);
        return kServerExitUsage;
      }
      options.data_folder = value;
    }
  }
  // Every default the server takes next comes from the settings file: a
  // file that does not exist is named, not the first setting it lacks.
  if (const std::optional<std::string> missing = MissingRegistryFile()) {
    std::fprintf(stderr, "%s: %s\n", program, missing->c_str());
    return kServerExitUsage;
  }
  return std::nullopt;
}

int RunServer(const char* program, const std::function<int()>& body) {
  std::string reason;
  try {
    return body();
  } catch (CException& failure) {
    reason = WideToUtf8(failure.GetErrorString(100));
  } catch (CUnknownException& failure) {
    reason = WideToUtf8(failure.GetErrorString(100));
  } catch (const std::exception& failure) {
    reason = failure.what();
  }
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  std::fprintf(stderr, "%s: %s\n", program, ShownLine(reason).c_str());
  return kServerExitFailure;
}

uint32_t ShareAddress(uint32_t address) {
  return (ntohl(address) >> 24) == 127 ? htonl(0x7F000000u) : address;
}

bool PeerStillThere(int socket) {
  pollfd state{socket, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) <= 0) return true;
  if ((state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  char byte;
  return recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

std::string PeerAddress(int socket, const char* unknown) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return unknown;
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      address.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  if (::inet_ntop(address.ss_family, bytes, text, sizeof text) == nullptr) return unknown;
  return text;
}

// One connection whose handshake is in progress.
struct CRequestServer::Handshake {
  int socket;
  uint32_t address;  // the peer's IPv4 address as shared (ShareAddress), network order
  uint32_t peer;     // the peer's IPv4 address itself
  std::unique_ptr<CServerHandshake> handshake;
  std::chrono::steady_clock::time_point since;  // accepted
  std::chrono::steady_clock::time_point deadline;
};

// One connection that proved the key and waits for a session slot.
struct CRequestServer::Waiting {
  int socket;
  uint32_t address;
  std::unique_ptr<CSessionCipher> cipher;
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point deadline;
};

// One connection that got the busy reply, kept until its peer is done
// sending (DrainBeforeClose's bounds).
struct CRequestServer::Refused {
  int socket;
  std::chrono::steady_clock::time_point quiet_until;
  std::chrono::steady_clock::time_point end;
  size_t drained = 0;
};

// One session and its thread. The thread sets phase and done; the accept
// thread may turn kIdle into kEnded (and then shuts the socket down, under
// open_mutex_, which the thread needs before it closes the socket).
struct CRequestServer::Session {
  Session(int session_socket, uint32_t session_address)
      : socket(session_socket), address(session_address), stop(session_socket) {}
  const int socket;
  const uint32_t address;
  std::atomic<int> phase{kAtWork};
  // When the session last began to wait for a request (steady clock).
  std::atomic<std::chrono::steady_clock::rep> idle_since{0};
  // The thread's stop (platform/Interrupt.h): raised once the peer has
  // closed the connection, by the accept thread or by the thread itself
  // at a work point of a search; a long request then ends.
  CThreadStop stop;
  std::atomic<bool> done{false};
  std::thread thread;
};

thread_local CRequestServer::Session* CRequestServer::current_session_ = nullptr;

CRequestServer::CRequestServer(const std::string& address, int port, const CServerLimits& limits)
    : limits_(limits) {
  InstallStopSignals();
  // The stops that the sessions raise end SQLite's lock waits too.
  if (!StopSqlWaitsWithTheirThreads()) {
    std::fprintf(stderr,
                 "warning: SQLite's own file system cannot be wrapped: a statement waiting for a "
                 "locked SQLite database runs out its busy time-out after its client has gone\n");
  }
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
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    // What the program itself holds open is counted generously.
    constexpr int64_t kProgramDescriptors = 64;
    const int64_t others = static_cast<int64_t>(limits_.max_handshakes + limits_.max_waiting +
                                                kMaxRefused + kSpareDescriptors) +
                           kProgramDescriptors;
    const int64_t room = static_cast<int64_t>(descriptors.rlim_cur) - others;
    limits_.max_sessions =
        static_cast<int>(std::clamp<int64_t>(room, 1, std::max(1, limits_.max_sessions)));
  }
  limits_.max_sessions_per_address =
      std::clamp(limits_.max_sessions_per_address, 1, limits_.max_sessions);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int reuse = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  socklen_t length = sizeof(where);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port) +
                             ": " + reason);
  }
  port_ = ntohs(where.sin_port);
}

CRequestServer::~CRequestServer() {
  if (listener_ >= 0) close(listener_);
}

void CRequestServer::WriteReply(CStream& peer, int status, const std::u16string& message) {
  peer.PutSOM();
  peer.PutInt(status);
  // The one way out of every server's error texts: no pair's password
  // reaches a client, whatever made the text.
  if (status != 0) peer.PutErrorText(ShownLine(std::u16string_view(message)));
  peer.PutEOM();
}

void CRequestServer::WriteReply(CStream& peer, int status, const std::string& message) {
  WriteReply(peer, status, AnsiToWide(message));
}

void CRequestServer::Reply(CECComClient& peer, int status, const std::u16string& message) {
  WriteReply(peer, status, message);
  SendReplies(peer);
}

void CRequestServer::Reply(CECComClient& peer, int status, const std::string& message) {
  Reply(peer, status, AnsiToWide(message));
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

bool CRequestServer::WaitForRequest(CECComClient& peer, int socket, bool keep_idle,
                                    std::chrono::steady_clock::time_point end_by) {
  if (peer.IncomingUsed() > 0) {
    peer.BeginRequest();
    return true;
  }
  SendReplies(peer);
  Session* session = current_session_ != nullptr && current_session_->socket == socket
                         ? current_session_
                         : nullptr;
  const int resting = keep_idle ? kKeptIdle : kIdle;
  const auto idle_start = std::chrono::steady_clock::now();
  if (session != nullptr) {
    session->idle_since = idle_start.time_since_epoch().count();
    session->phase = resting;
  }
  // Stopping, and ending the session for a waiting connection, shut the
  // socket down: the wait needs no time-out of its own for them.
  const auto idle_end =
      std::min(end_by, idle_start + (keep_idle ? limits_.held_silence : limits_.idle));
  bool arrived = false;
  while (!stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        idle_end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
    pollfd waiting{socket, POLLIN, 0};
    const int polled = poll(&waiting, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    arrived = polled > 0;
    if (polled != 0) break;
  }
  if (session != nullptr) {
    int expected = resting;
    // Lost to the accept thread: the session was ended for another address.
    if (!session->phase.compare_exchange_strong(expected, kAtWork)) return false;
  }
  if (!arrived || stopping_) return false;
  peer.BeginRequest();
  return PeerStillThere(socket);
}

void CRequestServer::Serve(const Handler& handler, int socket,
                           std::unique_ptr<CSessionCipher> cipher) {
  CECComClient peer;
  peer.Attach(socket, std::move(cipher));
  peer.SetFileItemLimit(kNoFileItems);
  peer.SetTextLimit(limits_.max_text_bytes);
  peer.SetExchangeLimit(limits_.request);
  peer.SetArrivalLimit(limits_.arrival);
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
  std::u16string failure_text;
  try {
    handler(peer, socket);
    return;
  } catch (CException& failure) {
    failure_text = failure.GetErrorString(100);
  } catch (...) {
    failure_text = u"Request failed";
  }
  try {
    peer.DiscardOutgoing();
    Reply(peer, 1, failure_text);
  } catch (...) {
    // The peer is gone; nothing is owed to it.
    return;
  }
  // A peer that sent too slowly is not waited for any longer.
  if (!peer.ArrivalExpired()) DrainBeforeClose(socket, limits_.request);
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
  for (const Handshake& h : handshakes) addresses_.push_back(h.peer);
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
  if (full) {
    return GiveWay(handshakes, Among::kPeer, Crowded(handshakes), {}) ||
           GiveWay(handshakes, Among::kAny, 0, {});
  }
  // An address at its bound with every handshake under way has no room;
  // one with a silent handshake has, and TrimSilent closes that later.
  size_t from_address = 0, under_way = 0;
  for (const Handshake& h : handshakes) {
    if (h.address != address) continue;
    ++from_address;
    under_way += h.handshake->Heard() ? 1 : 0;
  }
  return from_address < limits_.max_handshakes_per_address || under_way < from_address;
}

bool CRequestServer::GiveWay(std::list<Handshake>& handshakes, Among among, uint32_t address,
                             std::chrono::steady_clock::duration min_silence) {
  // This runs for every connection accepted under a flood, so it keeps
  // its buffers between calls and allocates nothing once they have grown.
  const auto silent_since = std::chrono::steady_clock::now() - min_silence;
  candidates_.clear();
  polled_.clear();
  for (auto h = handshakes.begin(); h != handshakes.end(); ++h) {
    if (h->handshake->Heard() || h->since > silent_since) continue;
    if ((among == Among::kShare && h->address != address) ||
        (among == Among::kPeer && h->peer != address)) {
      continue;
    }
    candidates_.push_back(h);
    polled_.push_back({h->socket, POLLIN | POLLRDHUP, 0});
  }
  if (candidates_.empty() || poll(polled_.data(), polled_.size(), 0) < 0) return false;
  // One whose peer hung up goes first, then the one silent longest; one
  // whose first bytes wait to be read has spoken.
  std::optional<size_t> chosen;
  for (size_t at = 0; at < polled_.size(); ++at) {
    const short events = polled_[at].revents;
    if ((events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      chosen = at;
      break;
    }
    if ((events & POLLIN) != 0) continue;
    if (!chosen || candidates_[at]->since < candidates_[*chosen]->since) chosen = at;
  }
  if (!chosen) return false;
  const auto h = candidates_[*chosen];
  SendBusyAnswer(h->socket);
  close(h->socket);
  handshakes.erase(h);
  return true;
}

void CRequestServer::TrimSilent(std::list<Handshake>& handshakes) {
  counts_.clear();
  for (const Handshake& h : handshakes) ++counts_[h.address];
  for (auto& [address, count] : counts_) {
    while (count > limits_.max_handshakes_per_address &&
           GiveWay(handshakes, Among::kShare, address, kFreshConnection)) {
      --count;
    }
  }
}

void CRequestServer::SendBusyAnswer(int socket) {
  // Four bytes where the server has sent nothing: the socket's buffer
  // takes them at once, or the peer is gone.
  send(socket, kServerBusyMagic, sizeof kServerBusyMagic, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void CRequestServer::RefuseHandshake(int socket) {
  SendBusyAnswer(socket);
  shutdown(socket, SHUT_WR);
  // Its hello may be on the way: the connection is kept until the peer is
  // done, so that closing it does not reset the answer away.
  KeepRefused(socket);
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
    const size_t in_use =
        base_descriptors_ + handshakes.size() + waiting + sessions_.size() + refused_.size();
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
    // Replies go whole in one send each; none waits for an acknowledgement.
    const int no_delay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
    const uint32_t address = ShareAddress(peer.sin_addr.s_addr);
    if (!MakeRoom(handshakes, address,
                  out_of_descriptors || handshakes.size() >= limits_.max_handshakes)) {
      RefuseHandshake(socket);
      continue;
    }
    handshakes.push_back({socket, address, peer.sin_addr.s_addr,
                          std::make_unique<CServerHandshake>(socket, key_, seal_), now,
                          now + limits_.handshake});
  }
}

void CRequestServer::JoinFinished() {
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    if (!session->done) {
      ++session;
      continue;
    }
    session->thread.join();
    const auto count = session_counts_.find(session->address);
    if (--count->second == 0) session_counts_.erase(count);
    session = sessions_.erase(session);
  }
}

size_t CRequestServer::SessionsOf(uint32_t address) const {
  const auto count = session_counts_.find(address);
  return count == session_counts_.end() ? 0 : count->second;
}

size_t CRequestServer::ShareOf(uint32_t address) const {
  const size_t share = static_cast<size_t>(limits_.max_sessions_per_address);
  if (!limits_.half_of_rest_per_address) return share;
  // Sessions are never more than max_sessions.
  const size_t others = sessions_.size() - SessionsOf(address);
  const size_t rest = static_cast<size_t>(limits_.max_sessions) - others;
  return std::min(share, std::max<size_t>(1, rest / 2));
}

void CRequestServer::Refuse(int socket, CSessionCipher* cipher) {
  CReplyBytes reply;
  WriteReply(reply, 1, busy_text_);
  std::string bytes = reply.Take();
  if (cipher != nullptr) bytes = cipher->Seal(bytes.data(), bytes.size());
  // A few dozen bytes where the server has sent nothing since the
  // handshake: the socket's buffer takes them at once, or the peer is gone.
  if (send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size())) {
    close(socket);
    return;
  }
  shutdown(socket, SHUT_WR);
  KeepRefused(socket);
}

void CRequestServer::KeepRefused(int socket) {
  if (refused_.size() >= kMaxRefused) {
    close(refused_.front().socket);
    refused_.pop_front();
  }
  const auto now = std::chrono::steady_clock::now();
  refused_.push_back({socket, now + kDrainQuiet, now + limits_.request});
}

void CRequestServer::DrainRefused(const std::vector<pollfd>& polled, size_t first) {
  const auto now = std::chrono::steady_clock::now();
  size_t poll_no = first;
  for (auto refused = refused_.begin(); refused != refused_.end(); ++poll_no) {
    bool closed = false;
    if (poll_no < polled.size() && polled[poll_no].revents != 0) {
      // What is at hand, a bounded turn's worth, so that the other
      // connections get theirs.
      char bytes[16 * 1024];
      for (size_t turn = 0; turn < 64 && refused->drained < kMaxDrained; ++turn) {
        const ssize_t n = recv(refused->socket, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n <= 0) {
          closed = n == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
        refused->drained += static_cast<size_t>(n);
        refused->quiet_until = now + kDrainQuiet;
      }
    }
    if (!closed && refused->drained < kMaxDrained && now < refused->quiet_until &&
        now < refused->end) {
      ++refused;
      continue;
    }
    close(refused->socket);
    refused = refused_.erase(refused);
  }
}

void CRequestServer::Enqueue(std::list<Waiting>& waiting, Waiting next) {
  if (waiting.size() >= limits_.max_waiting) {
    std::unordered_map<uint32_t, size_t> places;
    for (const Waiting& w : waiting) ++places[w.address];
    const auto newcomer = places.find(next.address);
    const size_t newcomer_places = newcomer == places.end() ? 0 : newcomer->second;
    auto crowded = places.begin();
    for (auto entry = places.begin(); entry != places.end(); ++entry) {
      if (entry->second > crowded->second) crowded = entry;
    }
    if (crowded == places.end() || crowded->second < newcomer_places + 2) {
      Refuse(next.socket, next.cipher.get());
      return;
    }
    const uint32_t victim = crowded->first;
    const auto newest = std::find_if(waiting.rbegin(), waiting.rend(),
                                     [&](const Waiting& w) { return w.address == victim; });
    Refuse(newest->socket, newest->cipher.get());
    waiting.erase(std::next(newest).base());
  }
  waiting.push_back(std::move(next));
}

std::list<CRequestServer::Waiting>::iterator CRequestServer::NextInLine(
    std::list<Waiting>& waiting) {
  auto next = waiting.end();
  size_t fewest = 0;
  for (auto w = waiting.begin(); w != waiting.end(); ++w) {
    const size_t held = SessionsOf(w->address);
    if (held >= ShareOf(w->address)) continue;
    if (next == waiting.end() || held < fewest) {
      next = w;
      fewest = held;
    }
  }
  return next;
}

void CRequestServer::StartSessions(std::list<Waiting>& waiting, const Handler& handler) {
  while (sessions_.size() < static_cast<size_t>(limits_.max_sessions)) {
    const auto next_in_line = NextInLine(waiting);
    if (next_in_line == waiting.end()) return;
    Waiting next = std::move(*next_in_line);
    waiting.erase(next_in_line);
    {
      std::lock_guard<std::mutex> hold(open_mutex_);
      open_sockets_.insert(next.socket);
    }
    Session& session = sessions_.emplace_back(next.socket, next.address);
    ++session_counts_[next.address];
    auto cipher = std::make_shared<std::unique_ptr<CSessionCipher>>(std::move(next.cipher));
    session.thread = std::thread([this, &handler, &session, cipher] {
      current_session_ = &session;
      SetThreadStop(&session.stop);
      Serve(handler, session.socket, std::move(*cipher));
      SetThreadStop(nullptr);
      current_session_ = nullptr;
      session.done = true;
    });
  }
}

void CRequestServer::EndIdleSessions(const std::list<Waiting>& waiting,
                                     std::chrono::steady_clock::time_point now) {
  if (sessions_.size() < static_cast<size_t>(limits_.max_sessions)) return;
  // Each waiting connection that may take a session needs one ended for
  // it, unless one is ending already; so does each that has waited past
  // the grace, whatever its share.
  size_t wanted = 0, overdue = 0;
  size_t fewest = SIZE_MAX;
  for (const Waiting& w : waiting) {
    const bool due = now - w.since >= limits_.idle_grace;
    overdue += due ? 1 : 0;
    const size_t held = SessionsOf(w.address);
    if (held >= ShareOf(w.address)) {
      wanted += due ? 1 : 0;
      continue;
    }
    ++wanted;
    fewest = std::min(fewest, held);
  }
  size_t ending = 0;
  for (const Session& session : sessions_) {
    if (session.phase == kEnded && !session.done) ++ending;
  }
  if (ending >= wanted) return;
  wanted -= ending;
  overdue -= std::min(overdue, ending);
  while (wanted-- > 0) {
    // The address holding the most sessions, among those with one idle;
    // else, for a connection past its grace, the session idle longest.
    Session* crowded = nullptr;
    Session* longest = nullptr;
    size_t most = 0;
    for (Session& session : sessions_) {
      if (session.phase != kIdle) continue;
      const size_t held = SessionsOf(session.address);
      if (held > most) {
        crowded = &session;
        most = held;
      }
      if (longest == nullptr || session.idle_since < longest->idle_since) longest = &session;
    }
    Session* chosen = crowded != nullptr && most >= fewest + 2 ? crowded : nullptr;
    if (chosen == nullptr && overdue > 0) {
      chosen = longest;
      --overdue;
    }
    if (chosen == nullptr) return;
    std::lock_guard<std::mutex> hold(open_mutex_);
    int expected = kIdle;
    // Taken by the session itself meanwhile: a request has come.
    if (!chosen->phase.compare_exchange_strong(expected, kEnded)) continue;
    shutdown(chosen->socket, SHUT_RDWR);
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
    EndIdleSessions(waiting, now);
    // Handshakes and waiting connections past their time are closed (a
    // handshake whose peer has sent nothing within the arrival bound too);
    // a connection that waited for a session in vain is told so.
    handshakes.remove_if([&](const Handshake& h) {
      if (now < h.deadline && (h.handshake->Heard() || now - h.since < limits_.arrival)) {
        return false;
      }
      close(h.socket);
      return true;
    });
    waiting.remove_if([&](const Waiting& w) {
      if (!PeerStillThere(w.socket)) {
        close(w.socket);
        return true;
      }
      if (now < w.deadline) return false;
      Refuse(w.socket, w.cipher.get());
      return true;
    });
    polled.clear();
    polled.push_back({g_stop_pipe[0], POLLIN, 0});
    const bool accepting = now >= backoff_until_;
    polled.push_back({accepting ? listener_ : -1, POLLIN, 0});
    for (const Handshake& h : handshakes) {
      polled.push_back({h.socket, static_cast<short>(h.handshake->WantsWrite() ? POLLOUT : POLLIN), 0});
    }
    const size_t first_refused = polled.size();
    for (const Refused& r : refused_) polled.push_back({r.socket, POLLIN, 0});
    // Sessions whose peer may leave while a request of theirs runs (the
    // request then stops): watched whether at work or idle, so that one
    // that goes to work while this thread waits is watched already. One
    // kept idle (a held lock) has no long request to stop.
    const size_t first_watched = polled.size();
    watched_.clear();
    for (Session& session : sessions_) {
      if (session.phase == kKeptIdle || session.stop.Raised() || session.done) continue;
      watched_.push_back(&session);
      polled.push_back({session.socket, POLLRDHUP, 0});
    }
    int wait_ms = accepting ? 500 : 100;
    // A session may end, a grace pass, or a refused connection's time run
    // out, at any time.
    if (!waiting.empty() || !refused_.empty()) wait_ms = 50;
    if (poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) break;
    if ((polled[0].revents & POLLIN) != 0) break;
    // The refused connections first (before handshakes refuse more), then
    // the handshakes (polled[2...] are in the list's order), then new ones
    // once the addresses beyond their share of handshakes are trimmed.
    DrainRefused(polled, first_refused);
    for (size_t at = 0; at < watched_.size(); ++at) {
      if ((polled[first_watched + at].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        watched_[at]->stop.Raise();
      }
    }
    size_t poll_no = 2;
    for (auto h = handshakes.begin(); h != handshakes.end(); ++poll_no) {
      if (polled[poll_no].revents == 0) {
        ++h;
        continue;
      }
      const CServerHandshake::State state = h->handshake->Advance();
      if (state == CServerHandshake::State::kDone) {
        Remember(h->peer);
        KeepAlive(h->socket, limits_.keepalive);
        Enqueue(waiting, {h->socket, h->address, h->handshake->TakeResult().cipher,
                          now, now + limits_.session_wait});
      } else if (state == CServerHandshake::State::kFailed) {
        close(h->socket);  // no reply: the peer did not prove the key
      } else {
        ++h;
        continue;
      }
      h = handshakes.erase(h);
    }
    TrimSilent(handshakes);
    if (accepting && (polled[1].revents & POLLIN) != 0) AcceptNew(handshakes, waiting.size());
  }
  stopping_ = true;
  for (const Handshake& h : handshakes) close(h.socket);
  for (const Waiting& w : waiting) close(w.socket);
  for (const Refused& r : refused_) close(r.socket);
  refused_.clear();
  {
    std::lock_guard<std::mutex> hold(open_mutex_);
    for (int socket : open_sockets_) shutdown(socket, SHUT_RDWR);
  }
  for (Session& session : sessions_) session.thread.join();
  sessions_.clear();
  session_counts_.clear();
  return 0;
}
