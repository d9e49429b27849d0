// What the engine server's sessions share: answering a request, and the
// check that keeps a path a remote request names inside the server's
// folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/wire/ECComClient.h"
#include "errors/Exception.h"
#include "platform/CodePage.h"
#include "platform/ComStatus.h"
#include "tools/RequestServer.h"
#include "tools/RequestText.h"

// Writes the reply of a call: status 0 and the results, or status 1 and the
// description of the error record it left. The reply is sent with those
// after it when the session next waits (CRequestServer::WriteReply).
template <class Results>
void Answer(CECComClient& peer, HRESULT status, Results&& results) {
  if (Failed(status)) {
    const auto record = TakeLastErrorRecord();
    CRequestServer::WriteReply(peer, 1, record ? record->description : u"Request failed");
    return;
  }
  peer.PutSOM();
  peer.PutInt(0);
  results(peer);
  peer.PutEOM();
}

void NoResults(CECComClient&);

// A folder made canonical (symbolic links and ".." resolved) and ending in
// "/"; empty when folder is empty or cannot be resolved.
std::filesystem::path CanonicalRoot(const std::string& folder);

// Whether path, once symbolic links and ".." are resolved (as far as it
// exists), lies below root (canonical, ending in "/"), or is root itself
// when root_itself is true. An empty root holds nothing.
bool IsInside(const std::filesystem::path& root, const std::string& path, bool root_itself);
// Why a data path that a client sends is refused: it lies outside root
// (IsInside with root itself allowed), names one of the servers' own
// folders (platform/Beneath.h) below it, or lies in one of the places that
// no remote request reaches (ServerReservedPlaces: home inside the data
// folder, for one); nullopt when it is accepted.
std::optional<std::string> DataPathRefusal(const std::filesystem::path& root,
                                           const std::string& path);

// Whether the connection saved with a findex (order 0) or an order of
// group in the data folder data_root may be lent for the item's update
// (CSaStartPoint::CheckSavedConnection; tools/ItemLoan.h then lends it to a
// session): the item is no replica, and it saves a connection that may be
// used, on which its definition was made. S_OK; or the item fails, named,
// with an error record (source "Norvex server"). The string itself never
// leaves the server.
HRESULT CheckSavedConnectionOf(const std::filesystem::path& data_root, int32_t order,
                               const std::string& group, const std::string& name);
