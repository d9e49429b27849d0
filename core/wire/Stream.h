// The message stream shared by the system's servers and the remote
// processes that answer them: typed items framed into messages between a
// start mark and an end mark. Layout, worked example and what a reader does
// with damage: see doc/stream_format.md.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(Stream);

// Item tags; the list must stay in step with doc/stream_format.md.
constexpr int16_t kTagStr = 1;
constexpr int16_t kTagWStr = 2;
constexpr int16_t kTagInt = 3;
constexpr int16_t kTagShort = 4;
constexpr int16_t kTagTimestamp = 5;
constexpr int16_t kTagValue = 6;
constexpr int16_t kTagFile = 7;
constexpr int16_t kTagFileList = 8;
constexpr int16_t kTagEOM = 9;
constexpr int16_t kTagSOM = 10;

// Both buffers start at, and the incoming buffer shrinks back to, this size.
constexpr int32_t kStreamBufferSize = 5096;
// Reply slots of each kind between two ResetReplySlots calls.
constexpr int kReplySlots = 20;
// Bounds on what a peer may announce; anything outside is refused before
// it is used. A stream may set a lower text bound (SetTextLimit).
constexpr int32_t kMaxTextBytes = 16 * 1024 * 1024;
// File items: SetFileItemLimit(kNoFileItems) refuses every one.
constexpr int64_t kNoFileItems = -1;
constexpr int32_t kMaxFileListCount = 10000;

// text as a message shows it: bytes below 0x20 and 0x7F as "\xNN", so
// that a NUL or another control character in a name a peer sent is seen.
std::string PrintableText(std::string_view text);

// CSimpleFile describes one file that travels in a file item: where it lies
// here, the name it travels under, and its size in bytes.
struct CSimpleFile {
  CStr LocalPath;
  CStr TransferName;
  int32_t Size = 0;
};

// CStream encodes typed items into an outgoing buffer and decodes them from
// an incoming buffer; a derived class supplies the transport through
// Refill (bring more incoming bytes) and Flush (send outgoing bytes), each
// returning 1 for a time-out and anything else for success.
//
// Ownership: the stream owns both buffers, the reply slots, the received
// file list and every temporary file it created for a received file item;
// those files are removed when the stream is destroyed unless the user took
// them over with KeepReceivedFile first.
//
// Invariants of the outgoing side:
//  1. Items are written only between PutSOM and PutEOM (message_open_).
//  2. After every Put the outgoing buffer holds fewer bytes than its
//     capacity, so the one Flush after PutEOM sends the rest of a message.
// Invariants of the incoming side:
//  3. Every count or length read from the peer is checked against its bound
//     before a byte is allocated or read for it, and the memory for a text
//     grows with the bytes that arrive, never ahead of them by more than
//     one chunk.
//  4. A received file item is written to a new file that no one else could
//     have created (exclusive create) and that the stream removes again.
//  5. A file item beyond the file item limit (or any, with kNoFileItems)
//     is refused before its file is created.
//
// Threads: one thread at a time per stream; only the received file list is
// guarded (its own mutex). Every failure is a CStreamException (or, for a
// failure that is not a CException, a CStreamUnknownException).
class CStream {
 public:
  CStream();
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;
  virtual ~CStream();

  // Reading. check == true: the item's own tag is still to be read.
  int Get(char* destination, int n);
  int CheckDataType(int16_t tag);
  int ClearData(int16_t tag);
  int CheckSOM();
  int CheckEOM();
  int32_t GetInt();
  const char* GetStr();
  const char16_t* GetWStr();
  int Get(CStr& text, bool check);
  int Get(CWStr& text, bool check);
  int Get(int& value, bool check);
  int Get(int16_t& value, bool check);
  int Get(CTimestamp& value, bool check);
  int Get(CValue& value, bool check);
  int Get(CSimpleFile& record, bool check);
  const std::vector<CSimpleFile>& GetFileList(bool check);
  // A text item whole, NUL bytes included (a peer may send them; the caller
  // refuses what it must). Kept in no reply slot: a request may carry as
  // many texts as its own bound allows.
  std::string GetText();
  // The same for a UTF-16 text item.
  std::u16string GetWideText();
  // The error text of a reply (PutErrorText) whole: the UTF-8 form after
  // the first NUL where a valid one follows it, else the Windows-1252 text
  // before that NUL (all of it from a peer that writes no NUL).
  std::u16string GetErrorText();
  // Sets the three reply slot counts to 0 before a reply is read.
  void ResetReplySlots();

  // Writing.
  int Put(const char* source, int n);
  int PutSOM();
  int PutEOM();
  int PutInt(int32_t value);
  int PutShort(int16_t value);
  int PutStr(const char* text);
  // The error text of a reply (doc/stream_format.md, "Messages"), as one
  // text item that every peer reads: text in Windows-1252, which a reader
  // that takes the item as a C text reads alone ("?" for a character that
  // the code page lacks); where text holds such a character, a NUL and the
  // whole text in UTF-8 follow it, so that a reader that knows the form
  // (GetErrorText) shows the message as it was made. A text too long for
  // both forms in one item goes in Windows-1252 alone.
  int PutErrorText(std::u16string_view text);
  int PutWStr(const char16_t* text);
  int PutTimestamp(const CTimestamp& value);
  int PutValue(const CValue& value);
  int Put(CSimpleFile& record);
  int PutFileList(std::vector<CSimpleFile>& records);

  // Where received file items are written (default: TMPDIR or /tmp). A
  // folder on the file system of their final place lets them be renamed.
  void SetReceiveFolder(std::string folder) { receive_folder_ = std::move(folder); }
  // The most bytes all file items received by this stream may hold
  // together (default: no limit but the item's own); kNoFileItems: none.
  void SetFileItemLimit(int64_t bytes) { file_item_limit_ = bytes; }
  // The longest text item accepted, in bytes (at most kMaxTextBytes).
  void SetTextLimit(int32_t bytes) { text_limit_ = std::min(bytes, kMaxTextBytes); }
  // The stream no longer removes the received file at path (for example
  // because the user renamed it into place). Returns false for an unknown path.
  bool KeepReceivedFile(const std::string& path);

  // Drops a reply half written (nothing of it flushed yet, or the peer gets
  // a damaged message), so that a refusal can be written instead. Complete
  // messages written before it stay, to be sent first.
  void DiscardOutgoing() {
    outgoing_.used =
        static_cast<int32_t>(std::max<int64_t>(0, outgoing_.used - open_message_bytes_));
    open_message_bytes_ = 0;
    message_open_ = false;
  }

  int32_t IncomingUsed() const { return incoming_.used; }
  int32_t OutgoingUsed() const { return outgoing_.used; }
  // Between PutSOM and PutEOM.
  bool MessageOpen() const { return message_open_; }

 protected:
  // One growable byte buffer: data holds capacity bytes, of which the first
  // used are valid.
  struct Buffer {
    std::unique_ptr<char[]> data;
    int32_t capacity = 0;
    int32_t used = 0;
  };

  virtual int Refill() = 0;
  virtual int Flush() = 0;

  // Takes the first n bytes of buffer; shrinks it back to 5096 bytes (or to
  // what it still holds).
  void pop_front(Buffer& buffer, char* destination, int32_t n);
  // Appends n bytes, growing the buffer to exactly what it needs.
  void push_back(Buffer& buffer, const char* source, int32_t n);

  Buffer incoming_;
  Buffer outgoing_;
  // The other end, as a time-out names it: "client" (a server's stream,
  // and streams in memory) or "server" (a client's connection).
  const char* peer_role_ = "client";

 private:
  int GetBytes(char* destination, int n);
  int PutBytes(const char* source, int n);
  int16_t GetTag();
  int32_t GetLength(const char* what, int32_t limit, const char* method);
  int GetSimpleFile(CSimpleFile& record, bool check);
  // Reads n bytes into bytes, growing it as they arrive.
  void GetGrowing(std::string& bytes, int32_t n);
  // The length and the units of a UTF-16 text item whose tag was read.
  std::u16string GetWideRest(const char* method);
  int PutSimpleFile(CSimpleFile& record);

  CStr str_slots_[kReplySlots];
  int str_count_ = 0;
  CWStr wstr_slots_[kReplySlots];
  int wstr_count_ = 0;
  int32_t int_slots_[kReplySlots] = {};
  int int_count_ = 0;

  std::mutex received_mutex_;
  std::vector<CSimpleFile> received_files_;
  int16_t last_tag_ = 0;
  bool message_open_ = false;
  int64_t open_message_bytes_ = 0;  // bytes of the open message written so far

  std::string receive_folder_;
  int64_t file_item_limit_ = INT64_MAX;
  int64_t file_item_bytes_ = 0;
  int32_t text_limit_ = kMaxTextBytes;
  std::vector<std::string> owned_temp_files_;
};
