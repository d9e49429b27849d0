/*
 * Socket helpers for wire tests on the loopback address. The listener takes a port the system
 * picks, and its accept can run the server handshake. A raw client connection sends and reads
 * exact bytes, and a helper connects and runs the client handshake. A settings sandbox redirects
 * the registry file and the default data home into a temporary folder for the object's lifetime,
 * and whole-file read and write helpers handle test content.
 */
#include "core/wire/tests/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/wire/ECComClient.h"
#include "platform/Registry.h"

CLoopbackListener::CLoopbackListener() {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so bind takes a free port and getsockname reports it below.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(socket_, 16) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listener could not be set up");
  }
  port_ = ntohs(address.sin_port);
}

CLoopbackListener::~CLoopbackListener() {
  if (socket_ >= 0) close(socket_);
}

int CLoopbackListener::Accept(int timeout_ms) {
  pollfd waiting{socket_, POLLIN, 0};
  // Returns -1 when nothing connects within timeout_ms or when poll fails.
  if (poll(&waiting, 1, timeout_ms) != 1) return -1;
  return accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}

int CLoopbackListener::AcceptAuthenticated(const CServerKey& key, CECComClient& peer, bool seal,
                                           int timeout_ms) {
  const int socket = Accept(timeout_ms);
  if (socket < 0) return -1;
  CHandshakeResult session;
  // The handshake gets ten seconds; on failure the socket is closed here, since nothing owns it
  // yet.
  if (!ServerHandshakeBlocking(socket, key, seal,
                               std::chrono::steady_clock::now() + std::chrono::seconds(10),
                               session)) {
    close(socket);
    return -1;
  }
  peer.Attach(socket, std::move(session.cipher));
  // The socket number is returned as well as attached, so a caller can also write raw bytes on it.
  return socket;
}

CRawConnection::CRawConnection(int port, const char* from, std::chrono::seconds limit) {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  // Send and receive time-outs bound later blocking calls; a zero limit leaves them unset.
  if (limit.count() > 0) SetTimeouts(limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // With from given, the socket binds to that local address first, so a test can choose its source
  // address; a bad address or a failed bind counts as not connected.
  const bool bound = from == nullptr || (inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
                                         bind(socket_, reinterpret_cast<sockaddr*>(&local),
                                              sizeof(local)) == 0);
  if (!bound || connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    // socket_ = -1 marks the failure and keeps the destructor from closing the socket again.
    close(socket_);
    socket_ = -1;
  }
}

bool ConnectFrom(CECComClient& client, const char* from, int port) {
  CRawConnection raw(port, from, std::chrono::seconds(10));
  if (!raw.Connected()) return false;
  const int no_delay = 1;
  // Small handshake writes go out at once instead of waiting to be combined.
  setsockopt(raw.Socket(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  try {
    CHandshakeResult proven = ClientHandshake(raw.Socket(), LoadServerKey(false));
    // Release hands the socket to client; if the handshake throws, raw still owns the socket and
    // closes it.
    client.Attach(raw.Release(), std::move(proven.cipher));
  } catch (const CException&) {
    return false;
  }
  return true;
}

CRawConnection::~CRawConnection() {
  if (socket_ >= 0) close(socket_);
}

// After this call the destructor no longer closes the socket.
int CRawConnection::Release() { return std::exchange(socket_, -1); }

void CRawConnection::SetTimeouts(std::chrono::seconds limit) const {
  timeval bound{static_cast<time_t>(limit.count()), 0};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
}

bool CRawConnection::Send(const std::string& bytes) const {
  return send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool CRawConnection::Receive(std::string& bytes, size_t count) const {
  // Loops because recv may return fewer bytes than asked; a close, an error or a receive time-out
  // gives false.
  bytes.assign(count, '\0');
  for (size_t got = 0; got < count;) {
    const ssize_t n = recv(socket_, bytes.data() + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> CRawConnection::ReadUntilClosed(std::chrono::seconds wait) const {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + wait;
  // Polls in 200 ms steps. It returns what arrived once the peer closes or recv fails, or nullopt
  // if wait elapses with the connection still open.
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char bytes[4096];
    const ssize_t n = recv(socket_, bytes, sizeof bytes, 0);
    if (n <= 0) return received;
    received.append(bytes, static_cast<size_t>(n));
  }
  return std::nullopt;
}

CTestSettings::CTestSettings() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nvx-settings-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // Remembers whether the variable existed at all, so the destructor can unset it instead of
  // leaving an empty value.
  if (const char* previous = std::getenv("NORVEX_REGISTRY")) {
    previous_ = previous;
    had_previous_ = true;
  }
  setenv("NORVEX_REGISTRY", (folder_ + "/registry.conf").c_str(), 1);
  // Empty, but there: a server refuses to start on a settings file that
  // does not exist.
  std::ofstream(folder_ + "/registry.conf").flush();
  // Without a "home" setting the server key lies in the per-user default
  // home, which XDG_DATA_HOME moves into this folder.
  if (const char* previous = std::getenv("XDG_DATA_HOME")) previous_data_home_ = previous;
  setenv("XDG_DATA_HOME", folder_.c_str(), 1);
}

CTestSettings::~CTestSettings() {
  if (had_previous_) {
    setenv("NORVEX_REGISTRY", previous_.c_str(), 1);
  } else {
    unsetenv("NORVEX_REGISTRY");
  }
  if (previous_data_home_) {
    setenv("XDG_DATA_HOME", previous_data_home_->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  std::error_code ignored;
  // Removal errors are ignored so the destructor does not throw from removal.
  std::filesystem::remove_all(folder_, ignored);
}

void CTestSettings::Set(const std::string& name, const std::string& value) {
  RegistryWrite(name, value);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
