// Test helpers for real TCP on loopback: a listening socket on 127.0.0.1
// with an ephemeral port, a plain connection to a server's port, and a
// settings file of the test's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/wire/ServerAuth.h"

class CECComClient;

// CLoopbackListener owns one listening socket on 127.0.0.1 (port chosen by
// the system). Accept waits a bounded time. One thread at a time.
class CLoopbackListener {
 public:
  CLoopbackListener();
  CLoopbackListener(const CLoopbackListener&) = delete;
  CLoopbackListener& operator=(const CLoopbackListener&) = delete;
  ~CLoopbackListener();

  int Port() const { return port_; }
  // The accepted socket (the caller closes it), or -1 after timeout_ms.
  int Accept(int timeout_ms = 10000);
  // Accepts a connection that proves key (sealed or not, as seal says) and
  // attaches it to peer; the socket, or -1 after timeout_ms or when the
  // handshake fails (that connection is closed).
  int AcceptAuthenticated(const CServerKey& key, CECComClient& peer, bool seal = false,
                          int timeout_ms = 10000);

 private:
  int socket_ = -1;
  int port_ = 0;
};

// CRawConnection owns one plain TCP connection to port on 127.0.0.1, for
// tests that speak bytes to a server below the message stream (no
// handshake is made). It is made from the loopback address from, or from
// the one the system picks; a limit other than 0 bounds the connect and
// each send and receive. Connected() is false when the connection could
// not be made. The destructor closes the socket unless Release handed it
// on. Not copyable; one thread.
class CRawConnection {
 public:
  explicit CRawConnection(int port, const char* from = nullptr,
                          std::chrono::seconds limit = std::chrono::seconds(0));
  CRawConnection(const CRawConnection&) = delete;
  CRawConnection& operator=(const CRawConnection&) = delete;
  ~CRawConnection();

  bool Connected() const { return socket_ >= 0; }
  int Socket() const { return socket_; }
  // The socket, which the caller closes from now on.
  int Release();
  // Bounds each later send and receive by limit (SO_SNDTIMEO, SO_RCVTIMEO).
  void SetTimeouts(std::chrono::seconds limit) const;
  bool Send(const std::string& bytes) const;
  // Exactly count bytes into bytes; false when the connection ends or a
  // receive times out first.
  bool Receive(std::string& bytes, size_t count) const;
  // What arrives until the server closes the connection (or resets it);
  // nullopt when it is still open after the wait.
  std::optional<std::string> ReadUntilClosed(std::chrono::seconds wait) const;

 private:
  int socket_ = -1;
};

// Connects client to a server's port on 127.0.0.1 from the loopback
// address from (a second client address for tests of what the servers
// share between addresses) and proves the installation's key, as
// ConnectToServer does; false when the connection or the handshake fails.
bool ConnectFrom(CECComClient& client, const char* from, int port);

// Points NORVEX_REGISTRY at a fresh settings file in a temporary folder for
// the lifetime of the object and removes the folder afterwards.
class CTestSettings {
 public:
  CTestSettings();
  CTestSettings(const CTestSettings&) = delete;
  CTestSettings& operator=(const CTestSettings&) = delete;
  ~CTestSettings();

  const std::string& Folder() const { return folder_; }
  void Set(const std::string& name, const std::string& value);

 private:
  std::string folder_;
  std::string previous_;
  bool had_previous_ = false;
  std::optional<std::string> previous_data_home_;
};

// Reads a file whole ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
