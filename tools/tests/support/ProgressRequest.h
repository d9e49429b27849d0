// The progress request (kRequestGetProgress, the lightest request the
// engine server answers) on a raw session, for tests that speak to a
// server below the engine objects. SendProgressRequest writes the request
// and flushes it; ReadProgressReply reads its reply whole (StatusReply.h,
// then the end of the message): status 0 and the progress, or a status and
// the server's message. A session that fails
// throws CException as CECComClient does. Header-only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "builder/db.h"
#include "core/wire/ECComClient.h"
#include "tools/tests/support/StatusReply.h"

namespace nvx_test {

struct ProgressReply {
  int32_t status = 0;
  int32_t progress = 0;  // with status 0
  std::string message;   // with any other status
  bool operator==(const ProgressReply&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ProgressReply& reply) {
  return out << "{" << reply.status << ", " << reply.progress << ", \"" << reply.message << "\"}";
}

inline void SendProgressRequest(CECComClient& client) {
  client.PutSOM();
  client.PutInt(kRequestGetProgress);
  client.PutEOM();
  client.Flush();
}

inline ProgressReply ReadProgressReply(CECComClient& client) {
  const StatusReply status = ReadStatusReply(client);
  ProgressReply reply{status.status, 0, status.message};
  if (reply.status == 0) reply.progress = client.GetInt();
  client.CheckEOM();
  return reply;
}

inline ProgressReply AskProgress(CECComClient& client) {
  SendProgressRequest(client);
  return ReadProgressReply(client);
}

}  // namespace nvx_test
