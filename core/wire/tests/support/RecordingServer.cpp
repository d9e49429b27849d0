/*
 * Builds reply bytes in the message format and runs a one-connection engine server for tests. The
 * item helpers put a two-byte tag before each value and write lengths and integers low byte first;
 * Ok wraps the items between the start and end marks after a status of 0. The server's thread
 * accepts one authenticated connection, reads each request item by item into "i:", "s:" or "w:"
 * strings, records it and sends the handler's reply. An empty reply, or a CException raised while
 * reading from the peer, ends the loop, and the peer is then disconnected.
 */
#include "core/wire/tests/support/RecordingServer.h"

#include <sys/socket.h>

#include "core/wire/ECComClient.h"
#include "core/wire/ServerAuth.h"
#include "platform/CodePage.h"

// Byte i holds bits 8i to 8i+7, so 258 gives 02 01 00 00; the cast to uint32_t makes -1 give four
// FF bytes.
std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
  }
  return bytes;
}

const std::string kSom("\x0A\x00", 2);
const std::string kEom("\x09\x00", 2);

// IntItem(5) is six bytes: the tag 03 00, then 05 00 00 00.
std::string IntItem(int32_t value) { return std::string("\x03\x00", 2) + Le32(value); }

// The length counts bytes, not characters: "ab" gives 01 00, then 03 00 02 00 00 00, then 'a' 'b'.
std::string StrItem(const std::string& text) {
  return std::string("\x01\x00", 2) + IntItem(static_cast<int32_t>(text.size())) + text;
}

// The length counts UTF-16 units, and each unit is written low byte first.
std::string WideItem(const std::u16string& text) {
  std::string bytes = std::string("\x02\x00", 2) + IntItem(static_cast<int32_t>(text.size()));
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::string Ok(const std::string& items) { return kSom + IntItem(0) + items + kEom; }

CEngineServer::CEngineServer(Handler handler) {
  const CServerKey key = LoadServerKey(true);
  // The key is captured by value, so the thread holds its own copy.
  thread_ = std::thread([this, handler, key] {
    CECComClient peer;
    // A failed accept or handshake ends the thread with no request recorded.
    const int socket = listener_.AcceptAuthenticated(key, peer);
    if (socket < 0) return;
    try {
      while (true) {
        peer.CheckSOM();
        Items items;
        while (true) {
          char tag[2];
          peer.Get(tag, 2);
          // Only the first tag byte is compared, and any tag other than the end, integer and
          // string tags is read as a wide string.
          if (tag[0] == kTagEOM) break;
          if (tag[0] == kTagInt) {
            int value = 0;
            peer.Get(value, false);
            items.push_back("i:" + std::to_string(value));
          } else if (tag[0] == kTagStr) {
            CStr text;
            peer.Get(text, false);
            items.push_back(std::string("s:") + (text.Text() ? text.Text() : ""));
          } else {
            CWStr text;
            peer.Get(text, false);
            items.push_back("w:" + WideToAnsi(text.Text() ? text.Text() : u""));
          }
        }
        // requests_ is written here without a lock; Join orders these writes before the test reads
        // Requests.
        requests_.push_back(items);
        const std::string reply = handler(items);
        // The reply is not sent, and the client sees the connection close.
        if (reply.empty()) break;
        // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the result of the send
        // is not checked.
        send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    } catch (const CException&) {
      // The client went away.
    }
    peer.Disconnect();
  });
}
