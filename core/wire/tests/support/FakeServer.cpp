/*
 * Builds raw reply bytes in the wire layout and runs the fake server's thread. The thread accepts
 * authenticated connections one at a time, reads each request's number and text items through a
 * client-side stream, records the request, and writes the handler's bytes straight to the socket.
 * Only that thread fills requests_, which is why callers must Join before reading it.
 */
#include "core/wire/tests/support/FakeServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/wire/ECComClient.h"
#include "core/wire/ServerAuth.h"

namespace {

// Four little-endian bytes, the way integer items carry them; -1 gives FF FF FF FF.
std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  for (int byte_no = 0; byte_no < 4; ++byte_no) {
    bytes[byte_no] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * byte_no)) & 0xFF);
  }
  return bytes;
}

}  // namespace

std::string ReplyBytes(int status, const std::string& message) {
  // Start mark and status as an integer item; a text item follows only for a non-zero status.
  std::string bytes = std::string("\x0A\x00", 2) + std::string("\x03\x00", 2) + Le32(status);
  if (status != 0) {
    bytes +=
        std::string("\x01\x00\x03\x00", 4) + Le32(static_cast<int32_t>(message.size())) + message;
  }
  return bytes + std::string("\x09\x00", 2);
}

std::string KeepAliveReplyBytes(int held_silence_seconds) {
  // Reuses the granted reply without its end mark, so the held silence goes in as a second integer
  // item before the mark.
  const std::string granted = ReplyBytes(0);
  return granted.substr(0, granted.size() - 2) + std::string("\x03\x00", 2) +
         Le32(held_silence_seconds) + std::string("\x09\x00", 2);
}

CFakeServer::CFakeServer(int requests, Handler handler, int accept_wait_ms) {
  // Made before any client connects, as a server makes it when it starts.
  const CServerKey key = LoadServerKey(true);
  thread_ = std::thread([this, requests, handler, accept_wait_ms, key] {
    int served = 0;
    while (served < requests) {
      CECComClient peer;
      // A time-out or a failed handshake ends the thread, even if fewer requests were served.
      const int socket = listener_.AcceptAuthenticated(key, peer, false, accept_wait_ms);
      if (socket < 0) return;
      // One connection may carry several requests (the lock client keeps
      // its connection while it holds a lock); it ends when the peer closes.
      for (; served < requests; ++served) {
        CFakeRequest request;
        try {
          // A failed read of the start mark is taken as the peer having closed, so the next
          // connection is accepted.
          peer.CheckSOM();
        } catch (const CException&) {
          break;
        }
        try {
          peer.ResetReplySlots();
          request.number = peer.GetInt();
          CStr text;
          // At most three items after the number are looked at; items other than text are skipped
          // with ClearData.
          for (int item_no = 0; item_no < 3; ++item_no) {
            char tag[2];
            peer.Get(tag, 2);
            if (tag[0] == kTagEOM) break;
            if (tag[0] != kTagStr) {
              peer.ClearData(tag[0]);
              continue;
            }
            peer.Get(text, false);
            request.texts.push_back(text.Text() ? text.Text() : "");
          }
        } catch (const CException&) {
          // A damaged request is still recorded and answered, then counted, and its connection is
          // dropped.
          request.number = -1;
        }
        requests_.push_back(request);
        const std::string reply = handler(request);
        send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (request.number == -1) {
          ++served;
          break;
        }
      }
    }
  });
}

void CFakeServer::Join() {
  if (thread_.joinable()) thread_.join();
}

CFakeServer::~CFakeServer() { Join(); }
