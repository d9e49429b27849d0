// The client side of the remote mode that the engine objects share: the
// connection to the engine server process, one request with its reply, and
// requests sent together with their replies read in order
// (doc/stream_format.md). Each engine object raises its own unit's
// exception class (Exception) with the texts below.
#pragma once

#include <cassert>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/STDFUN.h"
#include "core/wire/ServerAuth.h"

// A fresh client connected to the engine server at host `server` (a dotted
// IPv4 address) and the port of the setting port_setting (a setting that is
// no port gives port 0, which fails). A failure raises Exception with
// "Error connecting to Norvex Server. ..." naming the server; when the
// server showed that it holds another key, a text that says the server
// runs and that both need the same server key; when it answered that it
// is busy, a text that says so; the cause chained.
template <class Exception>
std::unique_ptr<CECComClient> ConnectEngineServer(const std::string& server,
                                                  std::string_view port_setting) {
  auto client = std::make_unique<CECComClient>();
  try {
    const int port = ParsePortText(CSTDFUN::GetRegistryValue(port_setting));
    client->ConnectToServer(server.c_str(), port < 0 ? 0 : port);
  } catch (const CException& caught) {
    if (client->LastHandshakeFailure() == HandshakeFailure::kBusy) {
      throw Exception(
          "The Norvex server at %S is running but busy: it has no room for another connection "
          "now. Try again shortly",
          "ConnectToServer", &caught, server);
    }
    if (client->LastHandshakeFailure() == HandshakeFailure::kKeyDiffers) {
      throw Exception(
          "The Norvex server at %S is running but did not accept this installation: both need "
          "the same server key. Copy the key file of the server's installation to %S (see "
          "tools/doc/server_security.md)",
          "ConnectToServer", &caught, server, ServerKeyPath());
    }
    throw Exception(
        "Error connecting to Norvex Server. Make sure that the Norvex service is running on the "
        "specified server: %S",
        "ConnectToServer", &caught, server);
  }
  return client;
}

// ConnectToServer of an engine object: an open connection (remote 1) is
// closed first and remote set to 0, then client is replaced by a fresh one
// connected as ConnectEngineServer connects it, and remote becomes 1. The
// object's server name is the caller's and is left alone, so that a second
// ConnectToServer reaches the server that it names. On failure remote stays
// 0 (the object is local) and Exception is raised as ConnectEngineServer
// raises it.
template <class Exception>
void ReconnectEngineServer(std::unique_ptr<CECComClient>& client, int32_t& remote,
                           const std::string& server, std::string_view port_setting) {
  if (remote != 0) {
    remote = 0;
    client->Disconnect();
  }
  client = ConnectEngineServer<Exception>(server, port_setting);
  remote = 1;
}

// Writes request (its number, then the items that put writes) as one
// message into client's outgoing buffer; what does not fit is sent on the
// way. Raises the stream's own exceptions.
inline void PutRequest(CECComClient& client, int32_t request,
                       const std::function<void(CStream&)>& put) {
  client.PutSOM();
  client.PutInt(request);
  put(client);
  client.PutEOM();
}

// Sends every byte written so far. A send that times out raises Exception
// "The request could not be sent in time".
template <class Exception>
void SendWritten(CECComClient& client) {
  while (client.OutgoingUsed() > 0) {
    if (client.Flush() == 1) {
      throw Exception("The request could not be sent in time", "Call", nullptr);
    }
  }
}

// Reads one reply: with status 0 the results through read, and nothing is
// returned; else the server's message is returned whole
// (CStream::GetErrorText).
inline std::optional<std::u16string> ReadReply(CECComClient& client,
                                               const std::function<void(CStream&)>& read) {
  client.ResetReplySlots();
  client.CheckSOM();
  const int32_t status = client.GetInt();
  if (status != 0) {
    std::u16string message = client.GetErrorText();
    client.CheckEOM();
    return message;
  }
  read(client);
  client.CheckEOM();
  return std::nullopt;
}

// Runs body, a step of the conversation with the engine server. A failure
// of the stream (sending, receiving, a mark or item of the wrong type)
// first calls on_broken, then raises Exception "Error communicating with
// Norvex server. The server is no longer available." with the cause
// chained; any other failure calls on_broken and passes on, since the
// stream may hold half a message.
template <class Exception, class Body>
auto EngineStep(const std::function<void()>& on_broken, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const CException& caught) {
    on_broken();
    throw Exception("Error communicating with Norvex server. The server is no longer available.",
                    "Unknown", &caught);
  } catch (...) {
    on_broken();
    throw;
  }
}

// Sends request (its number, then the items that put writes) and reads the
// reply: with status 0 the results through read, and nothing is returned;
// else the server's message is returned. Failures of the stream as
// EngineStep reports them.
template <class Exception>
std::optional<std::u16string> EngineRequest(CECComClient& client, int32_t request,
                                         const std::function<void(CStream&)>& put,
                                         const std::function<void(CStream&)>& read,
                                         const std::function<void()>& on_broken) {
  return EngineStep<Exception>(on_broken, [&] {
    PutRequest(client, request, put);
    SendWritten<Exception>(client);
    return ReadReply(client, read);
  });
}

// CReplyWindow lets an engine object send requests whose reply is a bare
// status without waiting for each reply (doc/stream_format.md, "Requests on
// their way together"). Up to `limit` requests are on their way at once;
// their replies are read in the order the requests went, each matched with
// the tag that its request was sent with, and the failures handed to the
// caller. The server answers the requests of one connection one after
// another, so a reply needs no number of its own: the messages are those
// of a request that waits for its reply, and a server that reads one
// request at a time serves the window as it always did.
//
// Invariants:
//  1. Waiting() <= limit: memory stays flat however many requests go;
//     the requests themselves wait in the sockets' buffers, not here.
//  2. Before a reply is read, every request written is sent, so the reply
//     awaited is never that of a request still held back here.
//  3. The replies of a full window (limit bare statuses, a few hundred
//     bytes each at most) fit in the sockets' buffers, so the server never
//     waits to write a reply while this side is still sending: neither end
//     waits for the other. A server that stops answering all the same runs
//     into the stream's time-out, never a hang.
//
// The window borrows the client, which must outlive it; Forget drops the
// tags when the connection is given up. Stream failures pass on unchanged
// (wrap the calls in EngineStep). One thread at a time.
template <class Tag>
class CReplyWindow {
 public:
  struct Failure {
    Tag tag;
    std::u16string message;  // the server's text
  };

  // Requires: limit >= 1.
  explicit CReplyWindow(size_t limit) : limit_(limit) {
    assert(limit >= 1 && "a window holds at least the request being sent");
  }

  size_t Waiting() const { return tags_.size(); }

  // Writes request; first, while the window is full, reads the oldest
  // reply, appending a failure to failures. The request is written, not
  // necessarily sent: Send (or a full buffer) sends it.
  template <class Exception>
  void Put(CECComClient& client, int32_t request, const std::function<void(CStream&)>& put,
           Tag tag, std::vector<Failure>& failures) {
    while (tags_.size() >= limit_) ReadOldest<Exception>(client, failures);
    PutRequest(client, request, put);
    tags_.push_back(std::move(tag));
  }

  // Sends what Put wrote.
  template <class Exception>
  void Send(CECComClient& client) {
    SendWritten<Exception>(client);
  }

  // Reads the replies of every request on its way.
  template <class Exception>
  void Drain(CECComClient& client, std::vector<Failure>& failures) {
    while (!tags_.empty()) ReadOldest<Exception>(client, failures);
  }

  // The connection is gone: the replies still awaited will not come.
  void Forget() { tags_.clear(); }

 private:
  template <class Exception>
  void ReadOldest(CECComClient& client, std::vector<Failure>& failures) {
    SendWritten<Exception>(client);
    std::optional<std::u16string> refused = ReadReply(client, [](CStream&) {});
    Tag tag = std::move(tags_.front());
    tags_.pop_front();
    if (refused) failures.push_back({std::move(tag), std::move(*refused)});
  }

  size_t limit_;
  std::deque<Tag> tags_;
};
