// The command server's second interface: the definition of a findex or an
// order as it was saved, read whole on this machine by the programs that
// must connect with it (the scripts the object model writes, an update on
// the item's own connection); core/data/ItemConnection.h uses an item's saved
// connection without reading it. Information answers (GetFindexInfo, GetOrderInfo)
// mask passwords and lower-case texts because people read them; this
// interface is never shown to a person: its callers keep what it gives out
// of traces, messages and displays. A remote client never receives a saved
// password: the engine server answers GetSavedItem with passwords masked
// and connects with a saved connection itself.
#pragma once

#include <string>

#include "platform/ComStatus.h"
#include "platform/Variant.h"

// Reached from an Idb by dynamic_cast. Returns S_OK, or DISP_E_EXCEPTION
// with an error record on the calling thread.
class ISavedItem {
 public:
  virtual ~ISavedItem() = default;

  // The saved connection string whole ("" when the item saves none), its
  // display name as stored, and the item's SELECT in its own case. Order
  // false: a findex; true: an order. The object's group becomes Group, as
  // with the info calls. In remote mode the texts come from the engine
  // server, the connection string with the values of "PWD" and "Password"
  // masked.
  virtual HRESULT GetSavedItem(VARIANT_BOOL Order, const std::u16string& Group,
                               const std::u16string& Name, std::u16string* Connection,
                               std::u16string* DisplayName, std::u16string* Select) = 0;
};

