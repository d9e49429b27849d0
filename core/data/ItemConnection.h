// The use of a findex's or order's saved connection by an engine object
// without handing the string to the caller: how a remote client has the
// engine server lend its sessions an item's connection for that item's
// update (the saved password never crosses the connection, and no text of
// the client runs on it), and how a script names the item
// whose connection it runs on instead of holding the password.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComStatus.h"
#include "platform/Variant.h"

// The request number of UseSavedConnection, the same on every listener of
// the engine server (command, system and flex-data sessions): order (int),
// name, group; the reply holds no results.
inline constexpr int32_t kRequestUseSavedConnection = 131;

// Reached from an engine object (command, system, flex-data) by
// dynamic_cast: the object connects with the connection saved with a
// findex (Order false) or an order (true) of Group, as SetDBConnectionString
// would with the string and display name saved. In remote mode the engine
// server reads the item and lends its session the connection (below); the
// command object
// also does it on this machine (a script that names the item); the system
// and flex-data objects do it only remotely (on this machine their caller
// reads the item through the command object and sets the string). A saved
// connection that may not be used (core/connection/ConnectionRules.h) and an item that
// saves none fail, naming the item; the engine server lends no replica's
// connection, nor one that the item's definition was not made on. A session lent the connection
// (tools/ItemLoan.h) never holds the string: the server runs on it only the item's
// update, written from its stored definition, and refuses a client's own
// statements and SQL there. Returns S_OK, or DISP_E_EXCEPTION with an error
// record on the calling thread.
class IItemConnection {
 public:
  virtual ~IItemConnection() = default;
  virtual HRESULT UseSavedConnection(VARIANT_BOOL Order, const std::u16string& Group,
                                     const std::u16string& Name) = 0;
};
