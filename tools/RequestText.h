// Reading the texts of a request on every server's session: a text that
// holds a NUL refuses its request whole.
#pragma once

#include <string>

#include "core/wire/ECComClient.h"
#include "errors/Exception.h"
#include "platform/CodePage.h"
#include "tools/RequestServer.h"

NVX_EXCEPTION_CLASS(RequestText);

// Reads and drops the items of a request up to its end mark.
void SkipToEnd(CECComClient& peer);

// A text item of the request, read whole ("" for a null text): every text
// that a request of the servers' listeners carries (statements, search
// statements, SQL, names, paths, values, lock names) is read here. A text
// that holds a NUL would end there wherever it is used, and what follows
// would go unseen (a second statement behind an allowed one, a lock name
// taken for a shorter one): it is refused, throwing CRequestTextException,
// before anything of the request runs (ServeRequest).
std::string ReadStr(CStream& in);
std::u16string ReadWStr(CStream& in);

// Serves one request of a session through serve, which reads its items and
// answers it. A request refused while its items are read (ReadStr,
// ReadWStr) has the rest of its items skipped to its end mark and the
// refusal for its answer; nothing of it runs, and the session goes on.
template <class Serve>
void ServeRequest(CECComClient& peer, Serve&& serve) {
  try {
    serve();
  } catch (CRequestTextException& refused) {
    SkipToEnd(peer);
    CRequestServer::Reply(peer, 1, refused.GetErrorString(100));
  }
}
