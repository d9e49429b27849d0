// The reply to a request on a raw session, read as far as every reply of
// the servers goes alike: its status, and with any status but 0 the
// server's message. What a reply of status 0 holds after its status
// belongs to the request, and is left to the caller, as is the end of the
// message (CheckEOM). A session that fails throws CException as
// CECComClient does. Header-only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/wire/ECComClient.h"

namespace nvx_test {

struct StatusReply {
  int32_t status = 0;
  std::string message;  // with any status but 0
  bool operator==(const StatusReply&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const StatusReply& reply) {
  return out << "{" << reply.status << ", \"" << reply.message << "\"}";
}

inline StatusReply ReadStatusReply(CECComClient& client) {
  StatusReply reply;
  client.ResetReplySlots();
  client.CheckSOM();
  reply.status = client.GetInt();
  if (reply.status != 0) {
    const char* message = client.GetStr();
    reply.message = message ? message : "";
  }
  return reply;
}

}  // namespace nvx_test
