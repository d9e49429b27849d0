/*
 * A TCP client that either connects out and runs a handshake yielding a session cipher, or adopts
 * a socket that is already connected together with its cipher. Message bytes are staged in
 * outgoing_ and incoming_. Flush moves up to kStreamBufferSize bytes to the socket, sealing them
 * as one frame when a cipher exists. Refill pulls bytes in, reading whole length-prefixed frames
 * in the sealed case. Turn restarts the exchange clock whenever the direction changes, and the
 * optional exchange and arrival limits measured from that start bound every wait. The synchronize
 * and lock requests write a message between PutSOM and PutEOM, flush it, and read the reply
 * between CheckSOM and CheckEOM.
 */
#include "core/wire/ECComClient.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "platform/Registry.h"

namespace {

// A missing setting reads as "", which parses as 0 and counts as not set.
std::string Setting(const char* name) { return RegistryRead(name).value_or(""); }

// An empty, non-numeric, zero or over-range value (ParsePortText gives -1 above 65535) falls back
// to the default timeout.
int TimeoutSeconds() {
  const int seconds = ParsePortText(Setting(kSettingSocketTimeout));
  return seconds > 0 ? seconds : kDefaultSocketTimeoutSeconds;
}

}  // namespace

// Reads leading digits only and stops at the first non-digit: "8080x" gives 8080, while "" and "x"
// give 0. It returns -1 as soon as the value passes 65535, so "65536" gives -1 and a long run of
// digits cannot overflow the int.
int ParsePortText(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > 65535) return -1;
  }
  return value;
}

CECComClient::~CECComClient() {
  if (connected_) Disconnect();
}

int CECComClient::ConnectToServer(const char* address, int port) {
  return GuardMethod<CECComClientException, CECComClientUnknownException>(
      "ConnectToServer", [&] { return ConnectTo(address, port); });
}

// Any previous connection is dropped first, and both failure markers are cleared, so after the
// call they describe only this attempt.
int CECComClient::ConnectTo(const char* address, int port) {
  if (connected_) Disconnect();
  handshake_failure_ = HandshakeFailure::kNone;
  unreachable_ = false;
  address_ = sockaddr_in{};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port));
  // Only a port from 1 to 65535 and a numeric IPv4 address pass; inet_pton resolves no host names.
  // An unusable address is reported like a refused connect, as unreachable.
  const bool usable = port > 0 && port <= 65535 && address != nullptr &&
                      inet_pton(AF_INET, address, &address_.sin_addr) == 1;
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    // A socket that cannot be created leaves unreachable_ false, so Lock passes this error on
    // unchanged.
    throw CECComClientException("Socket error", "ConnectToServer", nullptr);
  }
  if (!usable ||
      connect(socket_, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) {
    close(socket_);
    socket_ = -1;
    // unreachable_ lets Lock tell a failed connect apart from a failed handshake.
    unreachable_ = true;
    throw CECComClientException("Socket error. Unable to connect", "ConnectToServer", nullptr);
  }
  connected_ = true;
  peer_role_ = "server";
  // The receive and send timeouts are set before the handshake, so the handshake's reads and
  // writes are bounded too.
  ApplyTimeout();
  // Each message goes whole in one send: the request that follows the
  // handshake's last message must not wait for that message's
  // acknowledgement (which the server delays while it has nothing to send).
  const int no_delay = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  try {
    // On failure the socket and cipher are dropped. A busy server gets its own message, every
    // other CException is reported as an authentication failure with the original chained, and any
    // other exception is rethrown unchanged.
    const CServerKey key = LoadServerKey(false);
    cipher_ = ClientHandshake(socket_, key, &handshake_failure_).cipher;
  } catch (CException& failure) {
    Disconnect();
    if (handshake_failure_ == HandshakeFailure::kBusy) {
      throw CECComClientException("Server %S:%i is busy", "ConnectToServer", &failure,
                                  std::string(address), static_cast<int32_t>(port));
    }
    throw CECComClientException("Server %S:%i: authentication failed", "ConnectToServer",
                                &failure, std::string(address), static_cast<int32_t>(port));
  } catch (...) {
    Disconnect();
    throw;
  }
  return 0;
}

void CECComClient::ApplyTimeout() {
  // The timeout is read from the settings on every call. It bounds both the blocking receive and
  // send options and each poll in WaitReady.
  timeout_seconds_ = TimeoutSeconds();
  timeval limit{};
  limit.tv_sec = timeout_seconds_;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Takes over an already connected socket and its cipher without a handshake. The peer is then
// named "client" in timeout messages.
int CECComClient::Attach(int socket, std::unique_ptr<CSessionCipher> cipher) {
  if (connected_) Disconnect();
  socket_ = socket;
  cipher_ = std::move(cipher);
  peer_role_ = "client";
  connected_ = true;
  ApplyTimeout();
  return 0;
}

bool CECComClient::Private() const {
  if (socket_ < 0) return false;
  if (Sealed()) return true;
  sockaddr_in peer{};
  socklen_t size = sizeof(peer);
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
      peer.sin_family != AF_INET) {
    return false;
  }
  return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

// Can be called repeatedly. It also drops a partly received sealed frame, so a later connection
// never starts with stale bytes.
int CECComClient::Disconnect() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  cipher_.reset();
  sealed_in_.clear();
  connected_ = false;
  return 0;
}

// Only a change of direction restarts the clock and the received count. Repeated Flush calls
// within one send keep the same start, so a limit covers the whole exchange.
void CECComClient::Turn(bool sending) {
  if (sending_ == sending) return;
  sending_ = sending;
  exchange_start_ = std::chrono::steady_clock::now();
  received_ = 0;
}

// The earlier of the two limits, or empty when neither is set. The arrival limit applies only
// while receiving, and each kArrivalBytesPerSecond bytes received extend it by one second. With a
// 10 s limit and received_ equal to three times that rate, the arrival deadline is the start plus
// 13 s.
std::optional<std::chrono::steady_clock::time_point> CECComClient::Deadline() const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (exchange_limit_) deadline = exchange_start_ + *exchange_limit_;
  if (arrival_limit_ && !sending_) {
    const auto arrival = exchange_start_ + *arrival_limit_ +
                         std::chrono::milliseconds(received_ * 1000 / kArrivalBytesPerSecond);
    if (!deadline || arrival < *deadline) deadline = arrival;
  }
  return deadline;
}

void CECComClient::CheckDeadline(const char* method) {
  const auto now = std::chrono::steady_clock::now();
  // The exchange limit is checked first. Once it has passed, this throw is taken, so the later
  // throw can only come from the arrival deadline, which then marks arrival_expired_.
  if (exchange_limit_ && now >= exchange_start_ + *exchange_limit_) {
    throw CStreamException("The request was not exchanged whole within its time limit", method,
                           nullptr);
  }
  const auto deadline = Deadline();
  if (deadline && now >= *deadline) {
    arrival_expired_ = true;
    throw CStreamException(
        "The request did not arrive whole within %i seconds: it was sent too slowly", method,
        nullptr, static_cast<int32_t>(arrival_limit_->count()));
  }
}

// Waits up to timeout_seconds_, shortened to the time left before the deadline plus 1 ms, and
// never less than 1 ms. With 250 ms left and a 30 s timeout, the wait is 251 ms. An EINTR repeats
// the poll. A poll that ends by the deadline throws through the second CheckDeadline, while a
// plain timeout returns false.
bool CECComClient::WaitReady(short events, const char* method) {
  CheckDeadline(method);
  int wait_ms = timeout_seconds_ * 1000;
  if (const auto deadline = Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // One more millisecond: the wait ends after the deadline, not before.
    wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, wait_ms));
  }
  pollfd waiting{socket_, events, 0};
  while (true) {
    const int ready = poll(&waiting, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0) break;
    if (errno != EINTR) {
      throw CStreamException("Socket Error. Error Code: %i", method, nullptr,
                             static_cast<int32_t>(errno));
    }
  }
  CheckDeadline(method);
  return false;
}

bool CECComClient::WaitReadable() {
  // Before waiting for input, unsent bytes left after a complete message are sent in full and the
  // direction turns to receiving, so the peer has the whole request before the reply is awaited. A
  // Flush result of 1 is treated as a timeout.
  if (!MessageOpen() && outgoing_.used > 0) {
    while (outgoing_.used > 0) {
      if (Flush() == 1) {
        throw CStreamException(
            "Fatal Error. Timeout waiting for free space in the output buffer. Client may "
            "refuse to accept data",
            "Refill", nullptr);
      }
    }
    Turn(false);
  }
  return WaitReady(POLLIN, "Refill");
}

// A sealed frame is a 4-byte little-endian box size followed by the box. Bytes 0x20 0 0 0 give 32,
// so 36 bytes are wanted, and once all 36 are held, bytes 4 to 35 are opened and appended to
// incoming_. The read never goes past the current frame, so the next frame stays in the socket.
int CECComClient::RefillSealed() {
  constexpr size_t kLengthBytes = 4;
  while (true) {
    size_t wanted = kLengthBytes;
    if (sealed_in_.size() >= kLengthBytes) {
      uint32_t box_size = 0;
      for (int byte_no = 3; byte_no >= 0; --byte_no) {
        box_size = (box_size << 8) | static_cast<unsigned char>(sealed_in_[byte_no]);
      }
      // The box size must be more than 16 and at most kMaxSealedPayload + 16; anything else is
      // rejected before any allocation for it.
      if (box_size <= 16 || box_size > kMaxSealedPayload + 16) {
        throw CStreamException("Invalid sealed frame of %i bytes", "Refill", nullptr,
                               static_cast<int32_t>(box_size));
      }
      wanted = kLengthBytes + box_size;
      if (sealed_in_.size() == wanted) {
        const std::string bytes = cipher_->Open(sealed_in_.substr(kLengthBytes));
        sealed_in_.clear();
        push_back(incoming_, bytes.data(), static_cast<int32_t>(bytes.size()));
        return 0;
      }
    }
    CheckDeadline("Refill");
    char bytes[4096];
    const size_t room = std::min(sizeof bytes, wanted - sealed_in_.size());
    // The receive does not block; waiting goes through WaitReadable so that the deadlines apply.
    const ssize_t received = recv(socket_, bytes, room, MSG_DONTWAIT);
    if (received > 0) {
      received_ += received;
      sealed_in_.append(bytes, static_cast<size_t>(received));
    } else if (received == 0) {
      throw CStreamException("Socket Error. The connection was closed by the peer", "Refill",
                             nullptr);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReadable()) {
        // A timeout before any byte of a frame returns 1, as the plain path does. A timeout in the
        // middle of a frame throws, because a partial frame cannot be used.
        if (sealed_in_.empty()) return 1;
        throw CStreamException("Fatal Error. Timeout waiting for data from the %S", "Refill",
                               nullptr, peer_role_);
      }
    } else if (errno != EINTR) {
      throw CStreamException("Socket Error. Error Code: %i", "Refill", nullptr,
                             static_cast<int32_t>(errno));
    }
  }
}

// Continues from the sent offset after partial sends. MSG_NOSIGNAL makes a closed peer produce an
// error instead of SIGPIPE. When the socket buffer is full, it waits until it can write, and a
// timeout throws.
void CECComClient::SendAll(const char* bytes, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    CheckDeadline("Flush");
    const ssize_t done = send(socket_, bytes + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done >= 0) {
      sent += static_cast<size_t>(done);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw CECComClientException("Socket error", "Writen", nullptr);
    }
    if (!WaitReady(POLLOUT, "Flush")) {
      throw CStreamException(
          "Fatal Error. Timeout waiting for free space in the output buffer. Client may "
          "refuse to accept data",
          "Put", nullptr);
    }
  }
}

// On the plain path, whatever one recv returns (up to kStreamBufferSize) is appended and 0 is
// returned. A timeout with nothing received returns 1, and a peer close throws.
int CECComClient::Refill() {
  return GuardMethod<CStreamException, CStreamUnknownException>("Refill", [&] {
    Turn(false);
    if (cipher_) return RefillSealed();
    char bytes[kStreamBufferSize];
    while (true) {
      CheckDeadline("Refill");
      const ssize_t received = recv(socket_, bytes, sizeof(bytes), MSG_DONTWAIT);
      if (received > 0) {
        received_ += received;
        push_back(incoming_, bytes, static_cast<int32_t>(received));
        return 0;
      }
      if (received == 0) {
        throw CStreamException("Socket Error. The connection was closed by the peer", "Refill",
                               nullptr);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw CStreamException("Socket Error. Error Code: %i", "Refill", nullptr,
                               static_cast<int32_t>(errno));
      }
      if (!WaitReadable()) return 1;
    }
  });
}

// Sends at most kStreamBufferSize bytes per call, sealed as a single frame when ciphered. A caller
// with more queued must call again, as WaitReadable does.
int CECComClient::Flush() {
  return GuardMethod<CStreamException, CStreamUnknownException>("Flush", [&] {
    Turn(true);
    const int32_t n = std::min(outgoing_.used, kStreamBufferSize);
    char bytes[kStreamBufferSize];
    pop_front(outgoing_, bytes, n);
    if (cipher_) {
      const std::string frame = cipher_->Seal(bytes, static_cast<size_t>(n));
      SendAll(frame.data(), frame.size());
    } else {
      SendAll(bytes, static_cast<size_t>(n));
    }
    return 0;
  });
}

// Returns 1 without connecting unless the setting is exactly "1"; every synchronize request then
// returns 0 and sends nothing. The port must parse to a value from 1 to 65535.
int CECComClient::SynchronizeConnect() {
  if (Setting(kSettingSyncEnabled) != "1") return 1;
  const int port = ParsePortText(Setting(kSettingSyncPort));
  if (port <= 0) {
    throw CECComClientException("Incorrect port", "SynchronizeConnect", nullptr);
  }
  const std::string server = Setting(kSettingSyncServer);
  ConnectToServer(server.c_str(), port);
  return 0;
}

// A status of 0 closes the connection, so each synchronize request uses a connection of its own.
// Any other status carries an error text, which is thrown under the caller's method name.
int CECComClient::ReadSyncReply(const char* method) {
  ResetReplySlots();
  CheckSOM();
  const int32_t status = GetInt();
  if (status == 0) {
    CheckEOM();
    Disconnect();
    return 0;
  }
  const std::u16string message = GetErrorText();
  CheckEOM();
  throw CECComClientException("%s", method, nullptr, message);
}

// The path goes out as a data-path token; a null path is sent as empty.
int CECComClient::SynchronizeDeleteFile(const CGlobalDefs& settings, const char* path) {
  if (SynchronizeConnect() == 1) return 0;
  CStr token_path(path ? path : "");
  CSTDFUN::ToDataPathToken(settings, token_path);
  PutSOM();
  PutInt(kRequestSyncDeleteFile);
  PutStr(token_path.Text());
  PutEOM();
  Flush();
  return ReadSyncReply("SynchronizeDeleteFile");
}

int CECComClient::SynchronizeCopyFile(const CGlobalDefs& settings, const char* path,
                                      const std::string& source) {
  if (SynchronizeConnect() == 1) return 0;
  CSimpleFile record;
  // The local file is read from source when one is given, and otherwise from path; only the
  // transfer name is turned into a token.
  record.LocalPath = CStr(source.empty() ? (path ? path : "") : source.c_str());
  record.TransferName = CStr(path ? path : "");
  CSTDFUN::ToDataPathToken(settings, record.TransferName);
  PutSOM();
  PutInt(kRequestSyncCopyFile);
  Put(record);
  PutEOM();
  Flush();
  return ReadSyncReply("SynchronizeCopyFile");
}

// The request carries the code, kind, name, file list, the count of removed paths and then each
// removed path as a token. sources pair with files by index, and missing ones fall back to the
// file: with files {a, b} and sources {s}, a is read from s and b from b.
int CECComClient::SynchronizeReplaceSet(const CGlobalDefs& settings, int kind, const char* name,
                                        const std::vector<std::string>& files,
                                        const std::vector<std::string>& removed,
                                        const std::vector<std::string>& sources) {
  if (SynchronizeConnect() == 1) return 0;
  std::vector<CSimpleFile> records(files.size());
  for (size_t file_no = 0; file_no < files.size(); ++file_no) {
    const std::string& source = file_no < sources.size() ? sources[file_no] : files[file_no];
    records[file_no].LocalPath = CStr(source.c_str());
    records[file_no].TransferName = CStr(files[file_no].c_str());
    CSTDFUN::ToDataPathToken(settings, records[file_no].TransferName);
  }
  PutSOM();
  PutInt(kRequestSyncReplaceSet);
  PutInt(kind);
  PutStr(name ? name : "");
  PutFileList(records);
  PutInt(static_cast<int32_t>(removed.size()));
  for (const std::string& path : removed) {
    CStr token_path(path.c_str());
    CSTDFUN::ToDataPathToken(settings, token_path);
    PutStr(token_path.Text());
  }
  PutEOM();
  Flush();
  return ReadSyncReply("SynchronizeReplaceSet");
}

// Group, findex and key are sent as they are, with no token conversion.
int CECComClient::SynchronizeDeleteFromIndex(const char* group, const char* findex, int key) {
  if (SynchronizeConnect() == 1) return 0;
  PutSOM();
  PutInt(kRequestSyncDeleteKey);
  PutStr(group);
  PutStr(findex);
  PutInt(key);
  PutEOM();
  Flush();
  return ReadSyncReply("SynchronizeDeleteFromIndex");
}

int CECComClient::SynchronizeLock(int code, const char* name) {
  return GuardMethod<CECComClientException, CECComClientUnknownException>(
      "SynchronizeLock", [&] { return Lock(code, name); });
}

int CECComClient::SynchronizeKeepAlive(const char* name) {
  return GuardMethod<CECComClientException, CECComClientUnknownException>(
      "SynchronizeKeepAlive", [&] { return Lock(kLockKeepAlive, name); });
}

// Connects on first use and keeps the connection for later calls, unlike the synchronize requests.
// A reply status of 0 returns 0, except for keep-alive, which also reads and returns one more int.
// Any other status carries a message that is thrown under the public method's name.
int CECComClient::Lock(int code, const char* name) {
  if (!connected_) {
    const int port = ParsePortText(Setting(kSettingLockPort));
    if (port <= 0) {
      throw CECComClientException("Incorrect port", "Lock", nullptr);
    }
    const std::string server = Setting(kSettingLockServer);
    try {
      ConnectToServer(server.c_str(), port);
    } catch (CException& failure) {
      // Only a failed connect is rewritten into the message about settings; busy and
      // authentication failures pass on unchanged.
      if (!unreachable_) throw;
      throw CECComClientException(
          "The lock server at %S:%i cannot be reached: start nvxlockserver there, or correct "
          "the settings %S and %S (%S=0 locks with lock files instead)",
          "Lock", &failure, server.empty() ? std::string("(no address)") : server,
          static_cast<int32_t>(port), std::string(kSettingLockServer),
          std::string(kSettingLockPort), std::string(kSettingLockEnabled));
    }
  }
  PutSOM();
  PutInt(code);
  PutStr(name);
  PutEOM();
  Flush();
  CheckSOM();
  int32_t status = 0;
  Get(status, true);
  if (status == 0) {
    int32_t held_silence = 0;
    if (code == kLockKeepAlive) Get(held_silence, true);
    CheckEOM();
    return held_silence;
  }
  CStr message;
  Get(message, true);
  CheckEOM();
  throw CECComClientException(message.Text() ? message.Text() : "",
                              code == kLockKeepAlive ? "SynchronizeKeepAlive" : "SynchronizeLock",
                              nullptr);
}
