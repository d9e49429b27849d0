// The listening side shared by every server program (the engine server's
// listeners, nvxsyncserver, nvxlockserver): one TCP listener, the
// installation's key proved by every connection before it is served
// (core/wire/doc/server_handshake_format.md), a bounded number of sessions,
// one thread per session, requests in the message format of
// core/wire/doc/stream_format.md, and a clean stop on SIGTERM or SIGINT.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/wire/ServerAuth.h"

// Command-line options common to the servers.
struct CServerOptions {
  std::string address = "127.0.0.1";
  int port = -1;  // -1: from the settings file
  std::string data_folder;
};

// The exit statuses of the server programs: a usage error is a wrong
// command line, a settings file that does not exist, or a setting that the
// server needs and lacks or cannot read (no port, no data folder); a failure is one of the server's work
// (it cannot listen on its address and port, its key cannot be read or
// made, or it fails while it runs). A stop by SIGTERM or SIGINT ends with
// 0, as does --help.
inline constexpr int kServerExitFailure = 1;
inline constexpr int kServerExitUsage = 2;
// The lines on these statuses that every server's --help ends with; a
// data folder that does not exist is among the usage errors only of a
// server that takes one (takes_data).
std::string ServerExitStatusHelp(bool takes_data);

// Parses "--address A", "--port N" and, when takes_data, "--data DIR" of
// program (its name for messages). "--help" prints usage and
// ServerExitStatusHelp on standard output and gives exit status 0; an
// unknown option, a missing value, an address that is no dotted IPv4
// address, a port that is not a whole number from 1 to 65535 (0: any free
// port, printed when listening) or a data folder that does not exist
// prints the reason, naming the value, and usage on standard error and
// gives kServerExitUsage; so does a settings file that does not exist
// (named, without usage). nullopt: go on.
std::optional<int> ParseServerOptions(int argc, char** argv, CServerOptions& options,
                                      const char* program, const char* usage,
                                      bool takes_data = true);
// Runs body, a server's work once its options are read, and answers its
// exit status: body's own, or kServerExitFailure after "<program>: <the
// reason>" on standard error when body throws (a CException, such as a
// server key that cannot be read, or any other exception, such as an
// address that cannot be listened on).
int RunServer(const char* program, const std::function<int()>& body);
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
// Fixes the places that no remote request of this server reaches
// (platform/Beneath.h, SetServerReservedPlaces) from the settings as they
// are when it starts, and returns them: the home folder (the "home"
// setting, else the per-user default that holds the server key) and
// everything in it (the Config folder with the key files and the server
// list, the Tasks folder), the server key file wherever it lies, the
// settings file, the lock folder, and the servers' own places in
// data_root (the receive folder, its lock file and the replica records).
// The data folder itself stays reachable where it lies inside home.
std::vector<std::string> ReserveInstallationPlaces(const std::string& data_root);

// Settings that bound the work of each listener (settings file).
inline constexpr char kSettingMaxSessions[] = "server_max_sessions";
inline constexpr char kSettingIdleTimeout[] = "server_idle_timeout";
inline constexpr char kSettingRequestTimeout[] = "server_request_timeout";
inline constexpr char kSettingMaxStatement[] = "server_max_statement";
inline constexpr char kSettingKeepAlive[] = "server_keepalive";
inline constexpr char kSettingRequestArrival[] = "server_request_arrival";
inline constexpr char kSettingIdleGrace[] = "server_idle_grace";
inline constexpr char kSettingSessionWait[] = "server_session_wait";

// What one listener allows. Defaults apply where a setting is missing or
// not a positive number.
struct CServerLimits {
  int max_sessions = 64;                       // sessions served at once
  int max_sessions_per_address = 64;           // of them held by one client address
  // When true, an address holds at most half of the sessions that the
  // other addresses leave (and at most max_sessions_per_address), so that
  // however many addresses fill the server, a new one finds room.
  bool half_of_rest_per_address = false;
  std::chrono::seconds idle{300};              // between two requests
  std::chrono::seconds request{120};           // to read one request, or write one reply
  // A request arrives whole within this, plus a second per MiB of it
  // (CECComClient::SetArrivalLimit); a slower sender is ended.
  std::chrono::seconds arrival{5};
  // A connection that waits this long while every session is held has
  // the session idle longest ended for it, whatever its address.
  std::chrono::seconds idle_grace{3};
  // A proven connection waits for a session; at most two thirds of the
  // clients' socket time-out (30 s), so that a client hears that none is
  // free rather than its own time-out.
  std::chrono::seconds session_wait{20};
  // A session kept idle (WaitForRequest with keep_idle: a held lock) that
  // sends nothing for this long is ended.
  std::chrono::seconds held_silence{kDefaultHeldSilenceSeconds};
  // Quiet seconds before a session's peer is probed; a peer that answers
  // none of three probes, sent at half that interval, is taken for gone,
  // and so is one that leaves sent bytes unacknowledged as long.
  std::chrono::seconds keepalive{10};
  int32_t max_text_bytes = 4 * 1024 * 1024;    // longest statement or other text item
  // Not settings: handshakes in progress at once, of them from one
  // address, the time one may take, and connections that proved the key
  // and wait for a session.
  size_t max_handshakes = 256;
  size_t max_handshakes_per_address = 32;
  std::chrono::seconds handshake{10};
  size_t max_waiting = 256;
};
CServerLimits ReadServerLimits();

// CRequestServer owns its listening socket, the connections whose
// handshake is in progress and its session threads. Run accepts until
// SIGTERM/SIGINT (or Stop): the accept thread carries every handshake
// (non-blocking, a deadline each); a connection that fails it is closed
// without a reply. A connection that proved the key waits, without a
// thread, for a session, and is then handed to the handler on a thread of
// its own, which ends with the session. A connection that the server will
// not serve is refused: it gets the busy reply (status 1 and the busy
// text, SetBusyText) and is closed once it has sent what it was sending.
// Run joins every thread before it returns.
//
// Handshakes are shared fairly between the addresses that connect, so that
// a peer without the key flooding from one address keeps no one else out.
// Only a silent handshake (its peer has sent nothing yet) ever gives way;
// one under way never does. A connection that finds no room gets the busy
// answer (core/wire/doc/server_handshake_format.md), which its client reports
// as a busy server, never as another key:
//  1. An address holds at most max_handshakes_per_address handshakes in
//     progress: beyond that its handshakes silent longest are closed, once
//     their peers have had a second to speak (a client sends its hello at
//     once); a connection finds no room while the address holds that
//     many, all under way.
//  2. When max_handshakes are in progress, the handshake silent longest of
//     the peer address that holds the most gives way, taken first among
//     addresses that never completed a handshake (the server remembers the
//     last 4096 that did), so those keep their room; else the one silent
//     longest of any address. Here each address counts by itself, so that
//     a flood from one loopback address does not push out a slow client of
//     another.
//  A handshake whose peer sends nothing within the arrival bound is closed.
// Sessions and waiting places are shared the same way, so that a client
// flooding with connections that prove the key and then stay idle keeps
// no other address out:
//  3. An address holds at most max_sessions_per_address sessions. When a
//     session is free, the waiting connection whose address holds the
//     fewest sessions gets it, the longest waiting first among equals.
//     With half_of_rest_per_address, the share is at most half of the
//     sessions that other addresses leave.
//  4. While a connection waits and every session is taken, an idle
//     session (one waiting for its next request, WaitForRequest without
//     keep_idle) of the address holding the most is ended for it, as long
//     as that address holds at least two more sessions than the waiting
//     connection's; once it has waited idle_grace, the session idle
//     longest is ended for it, whatever its address. Sessions at work, or
//     kept idle, are not ended for it.
//  5. When max_waiting connections wait, the newest of the address
//     holding the most waiting places is refused for a newcomer whose
//     address holds at least two fewer; else the newcomer is refused.
//  6. A connection waits at most session_wait; then it is refused.
//  7. A request arrives whole within the arrival bound (a second more per
//     MiB): a session whose peer sends more slowly is ended, with the
//     reason as its reply, and its place goes to a waiting connection.
// Handshakes (but for the choice of rule 2.), sessions and waiting places
// are counted by ShareAddress, all of loopback (127.0.0.0/8) as one.
// The constructor raises the process's soft descriptor limit to the hard
// one, and lowers max_sessions to what the descriptors allow beside the
// handshakes and waiting places.
//
// The handler serves the session: one request (sync server) or one after
// another (WaitForRequest). A CException or anything else it throws is
// answered with status 1 and the failure's text when the connection still
// allows it, and never ends the server; the server then reads and drops
// what the peer still sends, at most 64 MiB within the request limit, so
// that a client still sending the rest of a refused message (an item over
// its limit) reads the refusal rather than a reset. Each session's stream
// refuses file items and text items longer than max_text_bytes unless the
// handler allows them, and bounds each exchange by the request limit.
// A request whose client has gone stops: each session thread has a stop
// (CThreadStop, platform/Interrupt.h) that is raised once the peer has
// closed the connection. The accept thread watches the connection of every
// session but one kept idle (a held lock), at work or not (and a statement
// running in a database, or waiting for a lock on it, is cancelled then),
// and a search looks at its
// connection itself at its work points,
// so that a search, a build, a flex-data part or a statement whose client
// has gone ends within a few tens of milliseconds and frees its memory.
// (A client that only shuts down its sending side counts as gone.) The
// constructor has those stops end SQLite's lock waits as well
// (core/connection/SqlWaitStop.h), and warns on standard error where it
// cannot.
// Each connection that proved the key is probed after keepalive quiet
// seconds, so that a peer gone without a word ends its session within
// about twice that time, even one kept idle (a held lock).
//
// Connections never take the process's last 16 descriptors: beyond that a
// new connection takes the place of a handshake in progress (chosen as in
// 2.), or waits in the backlog. Descriptors running out all the same (EMFILE,
// ENFILE) makes the accept thread close the oldest handshake and wait
// 100 ms before it accepts again, instead of trying at once. Stopping shuts down open connections so
// that no thread waits on a silent peer. Sessions on an address other than
// loopback are sealed.
class CRequestServer {
 public:
  using Handler = std::function<void(CECComClient& peer, int socket)>;

  // Throws std::runtime_error when the address cannot be listened on, and
  // CException when the server key cannot be read or made.
  CRequestServer(const std::string& address, int port,
                 const CServerLimits& limits = ReadServerLimits());
  CRequestServer(const CRequestServer&) = delete;
  CRequestServer& operator=(const CRequestServer&) = delete;
  ~CRequestServer();

  int Port() const { return port_; }
  // The text of the busy reply (default "the server has no free session").
  // Requires: Run has not begun.
  void SetBusyText(std::string text) { busy_text_ = std::move(text); }
  int Run(const Handler& handler);
  // Has Run return as on SIGTERM, within half a second; any thread may
  // call it. A handler that does not return keeps Run waiting for it.
  void Stop() { stopping_ = true; }
  bool Stopping() const { return stopping_; }
  const CServerLimits& Limits() const { return limits_; }

  // Waits for the next request of a session: true at once while the bytes
  // of one are at hand; else, once the replies written are sent, true when
  // one begins to arrive, false when the peer left, the server stops, the
  // session was ended for a waiting connection (rule 4.), or the session
  // stayed idle longer than the idle limit (held_silence with keep_idle) or
  // until end_by (a lock server's bound on a hold).
  bool WaitForRequest(CECComClient& peer, int socket, bool keep_idle = false,
                      std::chrono::steady_clock::time_point end_by =
                          std::chrono::steady_clock::time_point::max());

  // Answers a request: status 0 and the end mark, or status and message
  // as ShownLine shows it (core/connection/ShownLine.h), written whole
  // (CStream::PutErrorText), sent at once together with the replies
  // written before it. A message of std::string is Windows-1252 text.
  static void Reply(CECComClient& peer, int status, const std::u16string& message);
  static void Reply(CECComClient& peer, int status, const std::string& message);
  // Writes the same reply without sending it. A client that sends several
  // requests before it reads their replies (core/wire/doc/stream_format.md)
  // gets the replies of all that the server found at hand in one send:
  // they go when the server next waits for a request (WaitForRequest, or a
  // receive that would wait) or when the outgoing buffer fills.
  static void WriteReply(CStream& peer, int status, const std::u16string& message);
  static void WriteReply(CStream& peer, int status, const std::string& message);
  // Sends every reply written.
  static void SendReplies(CECComClient& peer);

 private:
  struct Handshake;
  struct Waiting;
  struct Refused;
  struct Session;
  void Serve(const Handler& handler, int socket, std::unique_ptr<CSessionCipher> cipher);
  void AcceptNew(std::list<Handshake>& handshakes, size_t waiting);
  // Makes room for a connection from address (rules 1. and 2. above):
  // true when there is room, or a silent handshake was closed for it;
  // false when none may give way.
  bool MakeRoom(std::list<Handshake>& handshakes, uint32_t address, bool full);
  // Which handshakes GiveWay chooses among: those of a shared address
  // (ShareAddress), those of one peer address, or all.
  enum class Among { kShare, kPeer, kAny };
  // Closes the handshake silent longest (at least min_silence) among those
  // of address; false when there is none.
  bool GiveWay(std::list<Handshake>& handshakes, Among among, uint32_t address,
               std::chrono::steady_clock::duration min_silence);
  // Closes the silent handshakes of each address beyond its share (rule 1.).
  void TrimSilent(std::list<Handshake>& handshakes);
  // The busy answer, sent without waiting.
  static void SendBusyAnswer(int socket);
  // Gives a connection that found no handshake room the busy answer.
  void RefuseHandshake(int socket);
  // Keeps a refused connection until its peer is done sending.
  void KeepRefused(int socket);
  // The peer address holding the most handshakes, addresses that never
  // completed one first.
  uint32_t Crowded(const std::list<Handshake>& handshakes);
  bool Known(uint32_t address) const;
  void Remember(uint32_t address);
  // A connection that proved the key takes a waiting place (rule 5.).
  void Enqueue(std::list<Waiting>& waiting, Waiting next);
  // Starts sessions for waiting connections (rule 3.).
  void StartSessions(std::list<Waiting>& waiting, const Handler& handler);
  // Ends idle sessions for connections still waiting (rule 4.).
  void EndIdleSessions(const std::list<Waiting>& waiting,
                       std::chrono::steady_clock::time_point now);
  // The waiting connection next in line for a session (rule 3.); end()
  // when none may take one.
  std::list<Waiting>::iterator NextInLine(std::list<Waiting>& waiting);
  size_t SessionsOf(uint32_t address) const;
  // The sessions that address may hold now (rule 3.).
  size_t ShareOf(uint32_t address) const;
  // Sends the busy reply on a connection that is not served and keeps it
  // until its peer has sent what it was sending.
  void Refuse(int socket, CSessionCipher* cipher);
  // Reads and drops what refused connections send; closes those done.
  void DrainRefused(const std::vector<pollfd>& polled, size_t first);
  void JoinFinished();

  // Descriptors kept free of connections for what sessions open.
  static constexpr size_t kSpareDescriptors = 16;
  // Refused connections kept at once to read what their peers still send.
  static constexpr size_t kMaxRefused = 64;
  // How long a new connection may stay silent before it counts against
  // its address's share of handshakes.
  static constexpr std::chrono::seconds kFreshConnection{1};

  int listener_ = -1;
  int port_ = 0;
  size_t base_descriptors_ = 0;  // open when Run began
  bool seal_ = false;
  CServerLimits limits_;
  CServerKey key_{};
  std::string busy_text_ = "the server has no free session";
  std::chrono::steady_clock::time_point backoff_until_{};
  // Addresses that completed a handshake, each with the count of
  // completions when it last did.
  std::unordered_map<uint32_t, uint64_t> known_;
  uint64_t completions_ = 0;
  // MakeRoom's buffers, kept between calls.
  std::vector<uint32_t> addresses_;
  std::vector<std::list<Handshake>::iterator> candidates_;
  std::vector<pollfd> polled_;
  std::unordered_map<uint32_t, size_t> counts_;  // TrimSilent's, kept between calls
  std::list<Refused> refused_;
  std::atomic<bool> stopping_{false};
  std::mutex open_mutex_;
  std::set<int> open_sockets_;
  // Session threads; each marks itself done when it ends and is joined by
  // the accept loop, so a long-running server keeps no finished threads.
  std::list<Session> sessions_;
  // Sessions per address, for the sessions in sessions_.
  std::unordered_map<uint32_t, size_t> session_counts_;
  // Sessions, as polled for their peer leaving (Run's buffer).
  std::vector<Session*> watched_;
  // The session that the calling thread serves, if any.
  static thread_local Session* current_session_;
};

// True while the peer at socket has not closed its side of the connection.
bool PeerStillThere(int socket);

// The address of the peer of a connected socket as text (for logs and
// records), or unknown when it cannot be read.
std::string PeerAddress(int socket, const char* unknown);

// The address that the shares of rules 3. to 5. count a peer's IPv4
// address (network order) under: the address itself, or 127.0.0.0 for
// every address of loopback, which is all this machine.
uint32_t ShareAddress(uint32_t address);
