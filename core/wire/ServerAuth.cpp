/*
 * Runs a three-message mutual proof between client and server over one socket, then optionally
 * sets up sealing for the messages that follow. The client sends a 40-byte hello with a random
 * nonce. The server answers with a 72-byte hello carrying its mode, its own nonce and a keyed
 * proof over both hellos. The client replies with a 32-byte proof over all 112 bytes. Each proof
 * uses crypto_auth under the shared installation key with a role label in front. In sealed mode
 * both ends hash the full 144-byte transcript into a session key for CSessionCipher. The client
 * side blocks; the server side is a state machine that Advance drives on a non-blocking socket,
 * and ServerHandshakeBlocking wraps it in a poll loop with a deadline.
 */
#include "core/wire/ServerAuth.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/STDFUN.h"
#include "core/STDFUNInternal.h"

namespace {

constexpr char kMagic[4] = {'N', 'V', 'X', 'H'};
constexpr unsigned char kVersion = 1;
constexpr unsigned char kModePlain = 0;
constexpr unsigned char kModeSealed = 1;
constexpr char kServerLabel[] = "NVX server proof";
constexpr char kClientLabel[] = "NVX client proof";
constexpr char kSessionLabel[] = "NVX session key";
constexpr char kKeyFileName[] = "server.key";

// The hello layouts reserve exactly 32 bytes for each proof, and the server key is handed to
// crypto_auth as its key. A libsodium with other sizes therefore fails to compile instead of
// misreading the wire.
static_assert(crypto_auth_BYTES == 32 && crypto_auth_KEYBYTES == kServerKeyBytes,
              "the handshake layout fixes 32-byte proofs and keys");

// sodium_init returns 1 when the library is already started, so only a negative result is a
// failure; every entry point can call this again.
void StartSodium() {
  if (sodium_init() < 0) {
    throw CServerAuthException("The encryption library could not be started", "LoadServerKey",
                               nullptr);
  }
}

// The "home" setting wins. Otherwise an absolute XDG_DATA_HOME gives "<XDG_DATA_HOME>/norvex", and
// anything else, including a relative value, gives "$HOME/.local/share/norvex", or
// "/.local/share/norvex" when HOME is unset.
std::string HomeOrDefault() {
  std::string home = CSTDFUN::GetRegistryValue("home");
  if (home.empty()) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* user_home = std::getenv("HOME");
    if (data_home != nullptr && data_home[0] == '/') {
      home = std::string(data_home) + "/norvex";
    } else {
      home = std::string(user_home != nullptr ? user_home : "") + "/.local/share/norvex";
    }
  }
  // home is non-empty here in every branch, so back() is defined; the trailing slash lets callers
  // append names directly.
  if (home.back() != '/') home += '/';
  return home;
}

// A keyed proof over label and transcript.
std::array<unsigned char, 32> Proof(const CServerKey& key, const char* label,
                                    const std::string& transcript) {
  // Putting the label in front makes the server's and the client's proofs differ even under the
  // same key and transcript.
  const std::string message = std::string(label) + transcript;
  std::array<unsigned char, 32> proof;
  crypto_auth(proof.data(), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), key.data());
  return proof;
}

bool ProofMatches(const CServerKey& key, const char* label, const std::string& transcript,
                  const char* proof) {
  const std::string message = std::string(label) + transcript;
  // crypto_auth_verify returns 0 only for a matching tag; proof must point to at least 32 readable
  // bytes.
  return crypto_auth_verify(reinterpret_cast<const unsigned char*>(proof),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size(), key.data()) == 0;
}

std::unique_ptr<CSessionCipher> SessionCipher(const CServerKey& key, const std::string& transcript,
                                              bool server_side) {
  // The session key is a keyed BLAKE2b hash of the label plus the transcript under the
  // installation key. Both ends hash the same 144 bytes, so they derive the same key. The two
  // random nonces in the transcript give each connection its own key.
  const std::string message = std::string(kSessionLabel) + transcript;
  std::array<unsigned char, 32> session_key;
  crypto_generichash(session_key.data(), session_key.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     key.data(), key.size());
  auto cipher = std::make_unique<CSessionCipher>(session_key, server_side);
  // The cipher holds its own copy of the key, so the local copy can be wiped at once.
  sodium_memzero(session_key.data(), session_key.size());
  return cipher;
}

// Notes why the handshake failed where the caller asked, then throws.
struct CFailure {
  HandshakeFailure* where;
  [[noreturn]] void operator()(HandshakeFailure kind, const char* why) const {
    // The kind is recorded before throwing, so a caller that catches the exception can still tell
    // a busy server from a key mismatch.
    if (where != nullptr) *where = kind;
    if (kind == HandshakeFailure::kBusy) {
      throw CServerAuthException(
          "the server is busy: it has no room for another connection now; try again shortly",
          "ClientHandshake", nullptr);
    }
    throw CServerAuthException("authentication failed: %S", "ClientHandshake", nullptr,
                               std::string(why));
  }
};

// Blocking exchange for the client: SO_RCVTIMEO/SO_SNDTIMEO bound each wait.
void SendAll(int socket, const std::string& bytes, const CFailure& fail) {
  // Loops until every byte has gone out, retrying on EINTR. A zero return or any other error,
  // including an SO_SNDTIMEO time-out, is reported as kOther. MSG_NOSIGNAL keeps a closed peer
  // from raising SIGPIPE.
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t done = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (done > 0) {
      sent += static_cast<size_t>(done);
    } else if (done < 0 && errno == EINTR) {
      continue;
    } else {
      fail(HandshakeFailure::kOther, "the server closed the connection");
    }
  }
}

// Appends n bytes to bytes. A server that closes the connection before it
// answers has not judged the key (it answers every hello with its proof),
// so a closed connection says nothing of the key.
void ReceiveExactly(int socket, size_t n, std::string& bytes, const CFailure& fail) {
  // The string is grown first and filled in place, so the n bytes land right after what it already
  // held. EAGAIN/EWOULDBLOCK means the SO_RCVTIMEO wait ran out; a zero return means the peer
  // closed.
  const size_t start = bytes.size();
  bytes.resize(start + n);
  size_t received = 0;
  while (received < n) {
    const ssize_t done = recv(socket, bytes.data() + start + received, n - received, 0);
    if (done > 0) {
      received += static_cast<size_t>(done);
    } else if (done < 0 && errno == EINTR) {
      continue;
    } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fail(HandshakeFailure::kOther, "the server did not answer in time");
    } else {
      fail(HandshakeFailure::kOther, "the server closed the connection before it answered");
    }
  }
}

}  // namespace

std::string ServerKeyPath() {
  return stdfun_internal::ConfigFolderOf(HomeOrDefault()) + "/" + kKeyFileName;
}

// With create, a first failed read leads to creating the key file; the read after that serves both
// paths. Without create it is the only read, and a false result there throws, naming the path.
CServerKey LoadServerKey(bool create) {
  StartSodium();
  const std::string folder =
      stdfun_internal::UseConfigFolder(HomeOrDefault(), create, "LoadServerKey");
  const std::string path = folder + "/" + kKeyFileName;
  constexpr auto kInstallation = stdfun_internal::KeyReaders::kInstallation;
  CServerKey key;
  if (create &&
      !stdfun_internal::ReadKeyFile(path, key.data(), key.size(), kInstallation, "LoadServerKey")) {
    // Readable by the group that passes through Config: every account of
    // the installation proves with it.
    struct stat status {};
    // The folder's group is read so the new key file gets that group with mode 0640.
    if (::stat(folder.c_str(), &status) != 0) {
      throw CServerAuthException("The folder %S cannot be examined", "LoadServerKey", nullptr,
                                 folder);
    }
    stdfun_internal::CreateKeyFile(path, key.size(), 0640, static_cast<int>(status.st_gid),
                                   "LoadServerKey");
  }
  if (!stdfun_internal::ReadKeyFile(path, key.data(), key.size(), kInstallation, "LoadServerKey")) {
    throw CServerAuthException(
        "No server key file %S: copy it from the server's installation (tools/doc)",
        "LoadServerKey", nullptr, path);
  }
  return key;
}

// ---- Session cipher ----

CSessionCipher::CSessionCipher(const std::array<unsigned char, 32>& session_key,
                               bool server_side)
    : key_(session_key), server_side_(server_side) {
  static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24,
                "frame layout fixes the key and nonce sizes");
}

// The session key is wiped when the cipher goes away.
CSessionCipher::~CSessionCipher() { sodium_memzero(key_.data(), key_.size()); }

// Each end computes the same byte 0 for a given frame. Server sending: true == true, so 1. Server
// receiving: false == true is false, so 0, a client-to-server frame. Client sending: true == false
// is false, so 0. The count goes into bytes 1 to 8; bytes 9 to 23 stay zero.
std::array<unsigned char, 24> CSessionCipher::Nonce(bool sending) {
  // Byte 0: the direction (0 client to server, 1 server to client); bytes
  // 1 to 8: the frame's number in that direction, little-endian.
  const bool from_server = sending == server_side_;
  uint64_t& count = sending ? sent_ : received_;
  std::array<unsigned char, 24> nonce{};
  nonce[0] = from_server ? 1 : 0;
  for (int byte_no = 0; byte_no < 8; ++byte_no) {
    nonce[1 + byte_no] = static_cast<unsigned char>((count >> (8 * byte_no)) & 0xFF);
  }
  // Every call uses up one number in its direction, so Seal and Open must be called in the order
  // the frames travel.
  ++count;
  return nonce;
}

std::string CSessionCipher::Seal(const char* bytes, size_t n) {
  // The box is the payload plus the 16-byte MAC. Example: n = 100 gives a 116-byte box and a
  // 120-byte frame whose first four bytes are 74 00 00 00.
  const size_t box_size = n + crypto_secretbox_MACBYTES;
  std::string frame(4 + box_size, '\0');
  for (int byte_no = 0; byte_no < 4; ++byte_no) {
    frame[byte_no] = static_cast<char>((box_size >> (8 * byte_no)) & 0xFF);
  }
  const auto nonce = Nonce(true);
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(frame.data() + 4),
                        reinterpret_cast<const unsigned char*>(bytes), n, nonce.data(),
                        key_.data());
  return frame;
}

// box is the frame without its 4-byte length prefix. Anything shorter than the MAC cannot hold a
// tag and is refused before a nonce is used.
std::string CSessionCipher::Open(const std::string& box) {
  if (box.size() < crypto_secretbox_MACBYTES) {
    throw CServerAuthException("A sealed frame of %i bytes is too short", "Open", nullptr,
                               static_cast<int32_t>(box.size()));
  }
  std::string bytes(box.size() - crypto_secretbox_MACBYTES, '\0');
  // The receive count advances before the check, so each call uses up one number whether or not
  // the box opens.
  const auto nonce = Nonce(false);
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(bytes.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                 nonce.data(), key_.data()) != 0) {
    throw CServerAuthException("A sealed frame did not authenticate", "Open", nullptr);
  }
  return bytes;
}

// ---- Client side ----

CHandshakeResult ClientHandshake(int socket, const CServerKey& key, HandshakeFailure* failure) {
  const CFailure fail{failure};
  if (failure != nullptr) *failure = HandshakeFailure::kNone;
  StartSodium();
  // Client hello: 4 magic bytes, the version, 3 zero bytes and a 32-byte random nonce, 40 bytes in
  // all.
  std::string hello(kMagic, sizeof kMagic);
  hello += static_cast<char>(kVersion);
  hello += std::string(3, '\0');
  std::string nonce(32, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  hello += nonce;
  SendAll(socket, hello, fail);
  // The busy answer is as long as the magic that opens a hello.
  std::string answer;
  // Only 4 bytes are read first: a busy server sends just its 4-byte busy magic and closes.
  // Waiting for 72 bytes would turn that into a closed-connection error.
  ReceiveExactly(socket, sizeof kServerBusyMagic, answer, fail);
  if (answer.compare(0, 4, kServerBusyMagic, 4) == 0) fail(HandshakeFailure::kBusy, "");
  // 72 - 4 = 68 more bytes complete the server hello.
  ReceiveExactly(socket, kServerHelloBytes - sizeof kServerBusyMagic, answer, fail);
  if (answer.compare(0, 4, kMagic, 4) != 0 || static_cast<unsigned char>(answer[4]) != kVersion) {
    fail(HandshakeFailure::kOther, "the server does not speak this handshake");
  }
  // Server hello: magic 0-3, version 4, mode 5, two zero bytes 6-7, nonce 8-39, proof 40-71.
  const auto mode = static_cast<unsigned char>(answer[5]);
  if (mode != kModePlain && mode != kModeSealed) {
    fail(HandshakeFailure::kOther, "the server does not speak this handshake");
  }
  // The server proved over the client hello plus the first 40 bytes of its own hello, which is
  // everything before the proof.
  if (!ProofMatches(key, kServerLabel, hello + answer.substr(0, 40), answer.data() + 40)) {
    fail(HandshakeFailure::kKeyDiffers, "the server does not hold this installation's key");
  }
  // The client proof covers all 112 bytes. The session key then covers those 112 plus the 32 proof
  // bytes, the same 144 bytes the server holds in transcript_.
  std::string transcript = hello + answer;
  const auto proof = Proof(key, kClientLabel, transcript);
  const std::string proof_bytes(reinterpret_cast<const char*>(proof.data()), proof.size());
  SendAll(socket, proof_bytes, fail);
  CHandshakeResult result;
  if (mode == kModeSealed) result.cipher = SessionCipher(key, transcript + proof_bytes, false);
  return result;
}

// ---- Server side ----

CServerHandshake::CServerHandshake(int socket, const CServerKey& key, bool seal)
    : socket_(socket), key_(key), seal_(seal) {
  // Only the sodium start runs here; no I/O happens until Advance.
  StartSodium();
}

// total is a position in the transcript, not a count: reading stops at exactly that length. Each
// recv is capped at the bytes still missing, so no byte of a later message is taken early. On
// EAGAIN it returns false with the state unchanged; on close or any other error it sets kFailed.
bool CServerHandshake::ReadInto(size_t total) {
  while (transcript_.size() < total) {
    char bytes[kServerHelloBytes];
    const ssize_t done =
        recv(socket_, bytes, std::min(sizeof bytes, total - transcript_.size()), MSG_DONTWAIT);
    if (done > 0) {
      transcript_.append(bytes, static_cast<size_t>(done));
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    state_ = State::kFailed;
    return false;
  }
  return true;
}

// The stages fall through: when one finishes, the next starts in the same call. A peer that has
// already sent everything can therefore finish in a single call.
CServerHandshake::State CServerHandshake::Advance() {
  if (state_ == State::kReadHello && ReadInto(kClientHelloBytes)) {
    if (transcript_.compare(0, 4, kMagic, 4) != 0 ||
        static_cast<unsigned char>(transcript_[4]) != kVersion) {
      state_ = State::kFailed;
      return state_;
    }
    std::string answer(kMagic, sizeof kMagic);
    answer += static_cast<char>(kVersion);
    answer += static_cast<char>(seal_ ? kModeSealed : kModePlain);
    answer += std::string(2, '\0');
    std::string nonce(32, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    answer += nonce;
    // The proof covers transcript_, which holds the 40-byte client hello, plus the first 40 bytes
    // of the answer, matching what ClientHandshake verifies.
    const auto proof = Proof(key_, kServerLabel, transcript_ + answer);
    answer.append(reinterpret_cast<const char*>(proof.data()), proof.size());
    transcript_ += answer;
    // sent_ counts the bytes of the server hello written so far, so a partial send resumes where
    // it stopped.
    sent_ = 0;
    state_ = State::kWriteHello;
  }
  if (state_ == State::kWriteHello) {
    // The server hello sits in transcript_ right after the 40-byte client hello.
    const char* answer = transcript_.data() + kClientHelloBytes;
    while (sent_ < kServerHelloBytes) {
      const ssize_t done =
          send(socket_, answer + sent_, kServerHelloBytes - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (done > 0) {
        sent_ += static_cast<size_t>(done);
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      // Returning kWriteHello makes WantsWrite true, so the caller waits for the socket to become
      // writable.
      if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return state_;
      state_ = State::kFailed;
      return state_;
    }
    state_ = State::kReadProof;
  }
  if (state_ == State::kReadProof &&
      ReadInto(kClientHelloBytes + kServerHelloBytes + kClientProofBytes)) {
    // proof_at = 40 + 72 = 112, where the client's proof begins.
    const size_t proof_at = kClientHelloBytes + kServerHelloBytes;
    if (!ProofMatches(key_, kClientLabel, transcript_.substr(0, proof_at),
                      transcript_.data() + proof_at)) {
      state_ = State::kFailed;
      return state_;
    }
    // transcript_ now holds all 144 bytes, the same input the client hashed.
    if (seal_) result_.cipher = SessionCipher(key_, transcript_, true);
    state_ = State::kDone;
  }
  return state_;
}

// The cipher is moved out, so a second call returns a result with a null cipher.
CHandshakeResult CServerHandshake::TakeResult() { return std::move(result_); }

bool ServerHandshakeBlocking(int socket, const CServerKey& key, bool seal,
                             std::chrono::steady_clock::time_point deadline,
                             CHandshakeResult& result) {
  // Advance is driven by hand on a blocking socket. ReadInto passes MSG_DONTWAIT and the hello is
  // sent with MSG_DONTWAIT too, so neither blocks; poll does the waiting.
  CServerHandshake handshake(socket, key, seal);
  while (true) {
    const CServerHandshake::State state = handshake.Advance();
    if (state == CServerHandshake::State::kDone) {
      result = handshake.TakeResult();
      return true;
    }
    if (state == CServerHandshake::State::kFailed) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is checked on every round. A poll that times out with 0 simply loops back here
    // and returns false.
    if (left.count() <= 0) return false;
    pollfd waiting{socket, static_cast<short>(handshake.WantsWrite() ? POLLOUT : POLLIN), 0};
    // EINTR from poll just loops; any other poll error ends the handshake as failed.
    if (poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}
