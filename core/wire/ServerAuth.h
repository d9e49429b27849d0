// Proof that both ends of a connection to one of the installation's servers
// hold the installation's server key, and the sealing of the messages that
// follow when the server asks for it. Wire layout, key file and worked
// example: see doc/server_handshake_format.md.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(ServerAuth);

constexpr size_t kServerKeyBytes = 32;
using CServerKey = std::array<unsigned char, kServerKeyBytes>;

// Sizes of the three handshake messages.
constexpr size_t kClientHelloBytes = 40;
constexpr size_t kServerHelloBytes = 72;
constexpr size_t kClientProofBytes = 32;
// A sealed frame carries at most this many bytes of the stream.
constexpr uint32_t kMaxSealedPayload = 64 * 1024;

// The key file: "<home>/Config/server.key". Without a "home" setting, the
// per-user default home ($XDG_DATA_HOME or ~/.local/share, then "norvex").
std::string ServerKeyPath();

// Reads the installation's server key, from a Config folder that the
// owner's programs hand over to the installation first (see UseConfigFolder
// in core/STDFUNInternal.h). create == true (a server starting): a missing
// key file is created with 32 random bytes, mode 0640 and the group of
// Config, and a missing Config folder with mode 0750. Throws
// CServerAuthException naming the path when the file is missing
// (create == false), and CSTDFUNException naming it, with its owner, group
// and mode and what lets this account read it, when it is unreadable or
// shorter than 32 bytes, or naming Config when that cannot be used.
CServerKey LoadServerKey(bool create);

// CSessionCipher seals the bytes one side sends and opens the bytes it
// receives with the session key of one connection (libsodium secretbox).
// Each direction counts its frames from 0; the count is the nonce, so a
// frame that is replayed, dropped or moved does not open. One per
// connection; not shared between threads.
class CSessionCipher {
 public:
  CSessionCipher(const std::array<unsigned char, 32>& session_key, bool server_side);
  ~CSessionCipher();
  CSessionCipher(const CSessionCipher&) = delete;
  CSessionCipher& operator=(const CSessionCipher&) = delete;

  // The frame for n bytes (n <= kMaxSealedPayload): 4-byte little-endian
  // length of the box, then the box.
  std::string Seal(const char* bytes, size_t n);
  // The bytes of one received box; throws CServerAuthException when it
  // does not open.
  std::string Open(const std::string& box);

 private:
  std::array<unsigned char, 24> Nonce(bool sending);

  std::array<unsigned char, 32> key_;
  bool server_side_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

// What a finished handshake leaves: the cipher when the server asked for
// sealed messages, else null.
struct CHandshakeResult {
  std::unique_ptr<CSessionCipher> cipher;
};

// The busy answer: what a server sends instead of its hello to a
// connection it has no room for, before it closes the connection.
constexpr char kServerBusyMagic[4] = {'N', 'V', 'X', 'B'};

// Why a client's handshake failed: the server is busy (it sent the busy
// answer), the server does not hold this installation's key (its proof
// did not verify), or anything else (closed, silent, another protocol).
enum class HandshakeFailure { kNone, kBusy, kKeyDiffers, kOther };

// The client's side, blocking on a connected socket with its time-outs
// set. Throws CServerAuthException "authentication failed ..." when the
// server does not prove the key or closes the connection, and "the server
// is busy ..." on the busy answer; failure (when given) tells which.
CHandshakeResult ClientHandshake(int socket, const CServerKey& key,
                                 HandshakeFailure* failure = nullptr);

// CServerHandshake is the server's side of one handshake on a
// non-blocking socket, so that one thread can carry many at once: Advance
// is called whenever the socket is readable or writable and returns the
// state. The socket is borrowed.
//   kReadHello --40 bytes in--> kWriteHello --72 bytes out--> kReadProof
//   --32 bytes in, proof right--> kDone;   anything wrong --> kFailed
class CServerHandshake {
 public:
  enum class State { kReadHello, kWriteHello, kReadProof, kDone, kFailed };

  CServerHandshake(int socket, const CServerKey& key, bool seal);
  State Advance();
  State GetState() const { return state_; }
  // Whether Advance waits to write (else to read).
  bool WantsWrite() const { return state_ == State::kWriteHello; }
  // Whether the client has sent a byte of its hello yet: a handshake that
  // has is under way, one that has not is silent.
  bool Heard() const { return !transcript_.empty(); }
  // Once kDone: the result (taken once).
  CHandshakeResult TakeResult();

 private:
  bool ReadInto(size_t total);

  int socket_;
  const CServerKey& key_;
  bool seal_;
  State state_ = State::kReadHello;
  std::string transcript_;  // client hello, server hello, client proof
  size_t sent_ = 0;
  CHandshakeResult result_;
};

// Runs the server's side on a blocking socket until it is done or the
// deadline passes; true when the client proved the key.
bool ServerHandshakeBlocking(int socket, const CServerKey& key, bool seal,
                             std::chrono::steady_clock::time_point deadline,
                             CHandshakeResult& result);
