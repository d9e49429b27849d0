// The message stream over one TCP connection, and the short requests sent
// through it to the synchronization server and the lock server. Message
// layout: see doc/stream_format.md.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/ServerAuth.h"
#include "core/wire/Stream.h"
#include "errors/Exception.h"

class CGlobalDefs;

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(ECComClient);

// Request numbers of the synchronization server (doc/stream_format.md).
constexpr int kRequestSyncReplaceSet = 111;
constexpr int kRequestSyncDeleteKey = 112;
constexpr int kRequestSyncDeleteFile = 113;
constexpr int kRequestSyncCopyFile = 114;
// The sets of request 111: a findex with its companions, deleted-key and
// replaced-key files (published under lock 2 of each), and an order with
// its key and column files (under lock 3).
constexpr int kSyncSetFindex = 2;
constexpr int kSyncSetOrder = 3;
// Request numbers (lock codes) of the lock server.
constexpr int kLockTakeWriter = 115;
constexpr int kLockReleaseWriter = 116;
constexpr int kLockTakeAllReaders = 117;
constexpr int kLockTakeOneReader = 118;
constexpr int kLockReleaseOneReader = 119;
constexpr int kLockReleaseAllReaders = 120;
// Changes nothing: a holder that is busy elsewhere tells the lock server
// that it is still there; the reply holds the server's hold silence.
constexpr int kLockKeepAlive = 121;
// Seconds a lock-server connection that holds locks may send nothing
// before the server ends it (the lock server's setting; its clients keep
// to the value its reply to 121 states).
inline constexpr char kSettingHeldSilence[] = "server_lock_hold_silence";
constexpr int64_t kDefaultHeldSilenceSeconds = 3600;

// Settings read by the client (settings file, platform/Registry.h).
inline constexpr char kSettingSyncEnabled[] = "server_syncronize_enabled";
inline constexpr char kSettingSyncServer[] = "server_syncronize_server";
inline constexpr char kSettingSyncPort[] = "server_syncronize_port";
inline constexpr char kSettingLockServer[] = "server_syncronize_lock_server";
inline constexpr char kSettingLockPort[] = "server_syncronize_lock_port";
// The setting that hands every lock that is not local-only to the lock server.
inline constexpr char kSettingLockEnabled[] = "server_syncronize_lock_enabled";
// Seconds a receive or send may wait before the request fails (default 30).
inline constexpr char kSettingSocketTimeout[] = "socket_timeout";
constexpr int kDefaultSocketTimeoutSeconds = 30;

// The decimal value of the leading digits of text; 0 when there are none,
// -1 when the number is larger than a TCP port.
int ParsePortText(std::string_view text);

// CECComClient is a CStream whose transport is one TCP connection to a
// dotted IPv4 address. It owns the socket (closed by Disconnect and by the
// destructor). ConnectToServer proves the installation's server key to the
// server and checks the server's proof before anything else is sent
// (core/wire/doc/server_handshake_format.md); a server that asks for it gets
// every byte after that sealed. Sends never raise SIGPIPE; a receive or
// send that waits longer than the "socket_timeout" setting fails, or, while
// a deadline is set, one that would end after the deadline; a peer that
// closes the connection before a message is complete is an error. One
// thread at a time. Throws CECComClientException (own failures, "authentication
// failed" and server replies with a status other than 0), CStreamException
// (transport and message errors) and their unknown forms.
class CECComClient : public CStream {
 public:
  CECComClient() = default;
  ~CECComClient() override;

  int ConnectToServer(const char* address, int port);
  // Why the handshake of the last ConnectToServer failed (kNone when it
  // did not fail or the server was not reached): kKeyDiffers only when
  // the server's proof showed that it holds another key, kBusy when the
  // server answered that it has no room for the connection.
  HandshakeFailure LastHandshakeFailure() const { return handshake_failure_; }
  // Takes over a socket that is already connected and authenticated (a
  // server's accepted connection, with the cipher of its handshake when
  // the session is sealed); the client closes it.
  int Attach(int socket, std::unique_ptr<CSessionCipher> cipher = nullptr);
  // A server's bound on each exchange: reading one request, from the first
  // receive after a send, and writing one reply, from the first send after
  // a receive, must each end within limit, or Refill and Flush throw
  // CStreamException. nullopt (the default): no bound but the time-out.
  void SetExchangeLimit(std::optional<std::chrono::seconds> limit) { exchange_limit_ = limit; }
  // A server's bound on the arrival of each request: from its first
  // receive (or BeginRequest), a request must arrive whole within limit,
  // plus one second for each kArrivalBytesPerSecond bytes of it received
  // so far (so that a large request that keeps coming is not cut), or
  // Refill throws CStreamException and ArrivalExpired() turns true. The
  // exchange limit bounds it as well. nullopt (the default): no bound.
  static constexpr int64_t kArrivalBytesPerSecond = int64_t{1} << 20;
  void SetArrivalLimit(std::optional<std::chrono::seconds> limit) { arrival_limit_ = limit; }
  // Whether a request was cut off because it came too slowly.
  bool ArrivalExpired() const { return arrival_expired_; }
  // A server begins to read the next request (its first bytes may be at
  // hand already): the bound counts from now, not from the first receive
  // after the last send, so the time spent serving the requests before it
  // does not count against it.
  void BeginRequest() {
    sending_ = false;
    exchange_start_ = std::chrono::steady_clock::now();
    received_ = 0;
  }
  bool Sealed() const { return cipher_ != nullptr; }
  // Whether no one but the two ends can read the session: it is sealed, or
  // its other end is on loopback (127.0.0.0/8). False when not connected.
  bool Private() const;
  int Disconnect();
  virtual int GetSocket() const { return socket_; }

  // Returns 1 when synchronization is switched off (nothing connected).
  int SynchronizeConnect();
  // Requests 113, 114 and 112; each returns 0 at once when synchronization
  // is switched off. Paths are sent in the data-token form of settings'
  // data folder. source, when given, is where the bytes of 114's file are
  // read (an open descriptor's /proc path), path naming it on the replica.
  int SynchronizeDeleteFile(const CGlobalDefs& settings, const char* path);
  int SynchronizeCopyFile(const CGlobalDefs& settings, const char* path,
                          const std::string& source = {});
  int SynchronizeDeleteFromIndex(const char* group, const char* findex, int key);
  // Request 111: the files of findex or order `name` (kind kSyncSetFindex
  // or kSyncSetOrder) that one publish here replaced, sent whole, and
  // removed, sent by path, for the server to replace together, so that its
  // readers see the whole old set or the whole new one. For an order the
  // information file comes first. sources, when given, holds for each file
  // where its bytes are read (an open descriptor's /proc path), the file's
  // own path naming it on the replica. Returns 0 at once when
  // synchronization is switched off.
  int SynchronizeReplaceSet(const CGlobalDefs& settings, int kind, const char* name,
                            const std::vector<std::string>& files,
                            const std::vector<std::string>& removed,
                            const std::vector<std::string>& sources = {});
  // One request to the lock server; returns once the server has granted it.
  // The connection stays open (connected first when it is not): the server
  // keeps what it granted only while the connection that took it lives. A
  // lock server that cannot be reached is named by its address and the
  // settings that give it.
  int SynchronizeLock(int code, const char* name);
  // Request 121 on the connection of name's locks: the holder is still
  // there. Returns the server's hold silence in seconds.
  int SynchronizeKeepAlive(const char* name);

  // One receive into the incoming buffer; 1 when the receive timed out.
  // Before it waits for bytes to come, it sends the complete messages
  // still waiting in the outgoing buffer: a server that writes its replies
  // without sending each (CRequestServer::WriteReply) sends them together
  // once it has no request at hand, and never waits while a reply the peer
  // may be waiting for is held back.
  int Refill() override;
  // Sends up to 5096 bytes of the outgoing buffer; 1 when the send timed out.
  int Flush() override;

 private:
  int ConnectTo(const char* address, int port);
  // One lock request; returns 0, or for 121 the hold silence it replies.
  int Lock(int code, const char* name);
  int ReadSyncReply(const char* method);
  void ApplyTimeout();
  // Waits until the socket is ready for events; false when the socket
  // time-out passed first. Throws once the deadline has passed.
  bool WaitReady(short events, const char* method);
  // Sends the complete messages written, then waits to read (WaitReady).
  bool WaitReadable();
  // Throws once the exchange's deadline (or, receiving, the request's
  // arrival deadline) has passed.
  void CheckDeadline(const char* method);
  // The earliest of the exchange's deadlines; nullopt when none is set.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Marks the start of a receiving or a sending exchange.
  void Turn(bool sending);
  int RefillSealed();
  void SendAll(const char* bytes, size_t n);

  int socket_ = -1;
  int timeout_seconds_ = kDefaultSocketTimeoutSeconds;  // the setting, read on connecting
  std::unique_ptr<CSessionCipher> cipher_;
  std::string sealed_in_;  // bytes of a sealed frame not yet complete
  std::optional<std::chrono::seconds> exchange_limit_;
  std::optional<std::chrono::seconds> arrival_limit_;
  std::chrono::steady_clock::time_point exchange_start_;
  int64_t received_ = 0;  // bytes received since the exchange began
  bool arrival_expired_ = false;
  bool sending_ = true;  // the last exchange was a send (a request comes next)
  sockaddr_in address_{};
  bool connected_ = false;
  HandshakeFailure handshake_failure_ = HandshakeFailure::kNone;
  // The last ConnectToServer found nothing listening at its address.
  bool unreachable_ = false;
};
