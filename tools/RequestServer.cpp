#include "tools/RequestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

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

}  // namespace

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

CRequestServer::CRequestServer(const std::string& address, int port) {
  InstallStopSignals();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    throw std::runtime_error("invalid listening address " + address);
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  socklen_t length = sizeof(where);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      listen(listener_, 64) != 0 ||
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

void CRequestServer::Reply(CECComClient& peer, int status, const std::string& message) {
  peer.PutSOM();
  peer.PutInt(status);
  if (status != 0) peer.PutStr(message.c_str());
  peer.PutEOM();
  peer.Flush();
}

void CRequestServer::Serve(const Handler& handler, int socket) {
  CECComClient peer;
  peer.Attach(socket);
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
  try {
    handler(peer, socket);
  } catch (CException& failure) {
    try {
      CECComClient answer;  // the old stream may hold half a message
      answer.Attach(dup(socket));
      Reply(answer, 1, WideToAnsi(failure.GetErrorString(100)));
    } catch (...) {
      // The peer is gone; nothing is owed to it.
    }
  } catch (...) {
    try {
      CECComClient answer;
      answer.Attach(dup(socket));
      Reply(answer, 1, "Request failed");
    } catch (...) {
    }
  }
}

int CRequestServer::Run(const Handler& handler) {
  while (!stopping_) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    if (poll(waiting, 2, 1000) < 0 && errno != EINTR) break;
    if ((waiting[1].revents & POLLIN) != 0) break;
    if ((waiting[0].revents & POLLIN) == 0) continue;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    {
      std::lock_guard<std::mutex> hold(open_mutex_);
      open_sockets_.insert(socket);
    }
    for (auto worker = workers_.begin(); worker != workers_.end();) {
      if (!*worker->done) {
        ++worker;
        continue;
      }
      worker->thread.join();
      worker = workers_.erase(worker);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, &handler, socket, done] {
                          Serve(handler, socket);
                          *done = true;
                        }),
                        done});
  }
  stopping_ = true;
  {
    std::lock_guard<std::mutex> hold(open_mutex_);
    for (int socket : open_sockets_) shutdown(socket, SHUT_RDWR);
  }
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
  return 0;
}
