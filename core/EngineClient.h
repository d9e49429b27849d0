// The client side of the remote mode that the engine objects share: the
// connection to the engine server process and one request with its reply
// (doc/stream_format.md). Each engine object raises its own unit's
// exception class (Exception) with the texts below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ECComClient.h"
#include "core/STDFUN.h"

// A fresh client connected to the engine server at host `server` (a dotted
// IPv4 address) and the port of the setting port_setting (a setting that is
// no port gives port 0, which fails). A failure raises Exception with
// "Error connecting to Norvex Server. ..." naming the server, the cause
// chained.
template <class Exception>
std::unique_ptr<CECComClient> ConnectEngineServer(const std::string& server,
                                                  std::string_view port_setting) {
  auto client = std::make_unique<CECComClient>();
  try {
    const int port = ParsePortText(CSTDFUN::GetRegistryValue(port_setting));
    client->ConnectToServer(server.c_str(), port < 0 ? 0 : port);
  } catch (const CException& caught) {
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

// Sends request (its number, then the items that put writes) and reads the
// reply: with status 0 the results through read, and nothing is returned;
// else the server's message is returned. A failure of the stream (sending,
// receiving, a mark or item of the wrong type) first calls on_broken, then
// raises Exception "Error communicating with Norvex server. The server is
// no longer available." with the cause chained; any other failure calls
// on_broken and passes on.
template <class Exception>
std::optional<std::string> EngineRequest(CECComClient& client, int32_t request,
                                         const std::function<void(CStream&)>& put,
                                         const std::function<void(CStream&)>& read,
                                         const std::function<void()>& on_broken) {
  try {
    client.PutSOM();
    client.PutInt(request);
    put(client);
    client.PutEOM();
    if (client.Flush() == 1) {
      throw Exception("The request could not be sent in time", "Call", nullptr);
    }
    client.ResetReplySlots();
    client.CheckSOM();
    const int32_t status = client.GetInt();
    if (status != 0) {
      const char* message = client.GetStr();
      client.CheckEOM();
      return std::string(message ? message : "");
    }
    read(client);
    client.CheckEOM();
    return std::nullopt;
  } catch (const CException& caught) {
    on_broken();
    throw Exception("Error communicating with Norvex server. The server is no longer available.",
                    "Unknown", &caught);
  } catch (...) {
    // The stream may hold half a message: the connection is given up.
    on_broken();
    throw;
  }
}
