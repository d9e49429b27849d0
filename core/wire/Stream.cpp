/*
 * CStream moves tagged, little-endian items between two peers through an incoming and an outgoing
 * byte buffer. Each item is a 16-bit tag followed by its body, and a message is bracketed by the
 * SOM and EOM tags. Readers draw from incoming_ through GetBytes, which calls Refill when the
 * buffer runs short; writers fill outgoing_ through PutBytes, which calls Flush when it is full.
 * Writing requires PutSOM first. The Check methods verify the next tag and consume an unexpected
 * item's body through ClearData before throwing. Received file items are streamed into temporary
 * files the stream deletes in its destructor unless KeepReceivedFile releases them.
 */
#include "core/wire/Stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/Guard.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace {

void EncodeLE16(char* out, int16_t value) {
  // Negative values go out in two's complement, e.g. -2 encodes as FE FF.
  const auto bits = static_cast<uint16_t>(value);
  out[0] = static_cast<char>(bits & 0xFF);
  out[1] = static_cast<char>(bits >> 8);
}

void EncodeLE32(char* out, uint32_t bits) {
  for (int byte_no = 0; byte_no < 4; ++byte_no) {
    out[byte_no] = static_cast<char>((bits >> (8 * byte_no)) & 0xFF);
  }
}

uint16_t DecodeLE16(const char* in) {
  return static_cast<uint16_t>(static_cast<unsigned char>(in[0]) |
                               (static_cast<unsigned char>(in[1]) << 8));
}

// Built from the highest byte down. Example: bytes 01 02 00 00 give 0x0201 = 513.
uint32_t DecodeLE32(const char* in) {
  uint32_t bits = 0;
  for (int byte_no = 3; byte_no >= 0; --byte_no) {
    bits = (bits << 8) | static_cast<unsigned char>(in[byte_no]);
  }
  return bits;
}

// The 16-byte timestamp: year, month, day, hour, minute, second (int16
// each), fraction (uint32), all little-endian.
void EncodeTimestamp(char* out, const CTimestamp& value) {
  // Offsets: year 0, month 2, day 4, hour 6, minute 8, second 10, fraction 12; 16 bytes in all.
  EncodeLE16(out, value.year);
  EncodeLE16(out + 2, static_cast<int16_t>(value.month));
  EncodeLE16(out + 4, static_cast<int16_t>(value.day));
  EncodeLE16(out + 6, static_cast<int16_t>(value.hour));
  EncodeLE16(out + 8, static_cast<int16_t>(value.minute));
  EncodeLE16(out + 10, static_cast<int16_t>(value.second));
  EncodeLE32(out + 12, value.fraction);
}

CTimestamp DecodeTimestamp(const char* in) {
  CTimestamp value;
  // Only the year is sign-extended; the other fields take the unsigned 16-bit value.
  value.year = static_cast<int16_t>(DecodeLE16(in));
  value.month = DecodeLE16(in + 2);
  value.day = DecodeLE16(in + 4);
  value.hour = DecodeLE16(in + 6);
  value.minute = DecodeLE16(in + 8);
  value.second = DecodeLE16(in + 10);
  value.fraction = DecodeLE32(in + 12);
  return value;
}

std::string DefaultReceiveFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return (tmpdir != nullptr && tmpdir[0] != '\0') ? tmpdir : "/tmp";
}

// Creates a new file in folder under a name that no one else holds
// (exclusive create; a name in use is skipped).
File CreateReceiveFile(const std::string& folder) {
  // One counter is shared by every stream in the process, so the pid plus the counter give
  // distinct names across threads. kCreateNew fails on a name that exists, and only that case
  // moves on to the next name; any other failure throws at once. After 1000 names in use it gives
  // up.
  static std::atomic<uint32_t> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path =
        folder + "/tmpxxxx_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + ".tmp";
    File file;
    FileOpenOptions options;
    // Until the stream takes the file over, closing it deletes it, so a transfer that fails midway
    // leaves no file behind.
    options.delete_on_close = true;
    options.permissions = kPrivateFileMode;
    const FileOpenResult result =
        file.Open(path, FileMode::kCreateNew, FileShare::kExclusive, options);
    if (result.Opened()) return file;
    if (result.status != FileOpenStatus::kAlreadyExists) {
      throw CStreamException("File %S could not be created", "Put(SimpleFile)", nullptr, path);
    }
  }
  throw CStreamException("File %S could not be created", "Put(SimpleFile)", nullptr,
                         folder + "/tmpxxxx_*.tmp");
}

}  // namespace

CStream::CStream() : receive_folder_(DefaultReceiveFolder()) {
  // Both buffers start at kStreamBufferSize. push_back may grow them and pop_front shrinks
  // incoming_ back.
  incoming_.data = std::make_unique<char[]>(kStreamBufferSize);
  incoming_.capacity = kStreamBufferSize;
  outgoing_.data = std::make_unique<char[]>(kStreamBufferSize);
  outgoing_.capacity = kStreamBufferSize;
}

CStream::~CStream() {
  // These are received files that KeepReceivedFile did not release.
  for (const std::string& path : owned_temp_files_) {
    unlink(path.c_str());
  }
}

bool CStream::KeepReceivedFile(const std::string& path) {
  // Returns false for a path this stream did not receive or has already released; a true result
  // means the caller now owns the file.
  auto found = std::find(owned_temp_files_.begin(), owned_temp_files_.end(), path);
  if (found == owned_temp_files_.end()) return false;
  owned_temp_files_.erase(found);
  return true;
}

void CStream::pop_front(Buffer& buffer, char* destination, int32_t n) {
  // n may be 0, which copies nothing.
  if (n > buffer.used || n < 0) {
    throw CStreamException("Could not deliver data. Not enough data in input buffer.", "pop_front",
                           nullptr);
  }
  std::memcpy(destination, buffer.data.get(), static_cast<size_t>(n));
  const int32_t rest = buffer.used - n;
  // A buffer grown above the default is cut back as soon as the rest fits. Example: capacity
  // 3*kStreamBufferSize with rest < kStreamBufferSize gets a fresh buffer of the default size.
  // When the capacity stays the same, the rest is only shifted down.
  const int32_t capacity = std::max(kStreamBufferSize, rest);
  if (capacity != buffer.capacity) {
    auto data = std::make_unique<char[]>(static_cast<size_t>(capacity));
    std::memcpy(data.get(), buffer.data.get() + n, static_cast<size_t>(rest));
    buffer.data = std::move(data);
    buffer.capacity = capacity;
  } else {
    std::memmove(buffer.data.get(), buffer.data.get() + n, static_cast<size_t>(rest));
  }
  buffer.used = rest;
}

void CStream::push_back(Buffer& buffer, const char* source, int32_t n) {
  // n > INT32_MAX - used is the overflow-free form of used + n > INT32_MAX.
  if (n < 0 || n > INT32_MAX - buffer.used) {
    throw CStreamException("Error Reallocating Memory.", "push_back", nullptr);
  }
  if (buffer.used + n > buffer.capacity) {
    // The buffer grows to exactly used + n, with no spare room.
    const int32_t capacity = buffer.used + n;
    auto data = std::make_unique<char[]>(static_cast<size_t>(capacity));
    std::memcpy(data.get(), buffer.data.get(), static_cast<size_t>(buffer.used));
    buffer.data = std::move(data);
    buffer.capacity = capacity;
  }
  std::memcpy(buffer.data.get() + buffer.used, source, static_cast<size_t>(n));
  buffer.used += n;
}

int CStream::Get(char* destination, int n) {
  return GuardMethod<CStreamException, CStreamUnknownException>(
      "Get(char)", [&] { return GetBytes(destination, n); });
}

int CStream::GetBytes(char* destination, int n) {
  // n <= 0 reads nothing and returns 1; a full read returns 0.
  if (n <= 0) return 1;
  int missing = n;
  while (true) {
    // Example: n = 10 and 4 bytes buffered: the 4 are taken, missing becomes 6, Refill runs, and
    // the loop takes the last 6 once they are in.
    if (incoming_.used >= missing) {
      pop_front(incoming_, destination + (n - missing), missing);
      return 0;
    }
    const int32_t at_hand = incoming_.used;
    pop_front(incoming_, destination + (n - missing), at_hand);
    missing -= at_hand;
    // A Refill result of 1 is taken as a time-out waiting for the peer.
    if (Refill() == 1) {
      throw CStreamException("Fatal Error. Timeout waiting for data from the %S", "Get", nullptr,
                             peer_role_);
    }
  }
}

int CStream::Put(const char* source, int n) {
  return GuardMethod<CStreamException, CStreamUnknownException>(
      "Put(char)", [&] { return PutBytes(source, n); });
}

int CStream::PutBytes(const char* source, int n) {
  // The open-message check comes before the size check, so even an empty Put outside a message
  // throws.
  if (!message_open_) {
    throw CStreamException("Unexpected Data. No start of message has been send yet.", "Put",
                           nullptr);
  }
  if (n <= 0) return 1;
  open_message_bytes_ += n;
  int written = 0;
  while (true) {
    const int32_t room = outgoing_.capacity - outgoing_.used;
    const int missing = n - written;
    // The strict > keeps the buffer below full after every return, which the assert in
    // PutSimpleFile relies on. Example: room 10 and missing 10 fills the buffer, flushes, then
    // pushes 0 bytes and returns.
    if (room > missing) {
      push_back(outgoing_, source + written, missing);
      return 0;
    }
    push_back(outgoing_, source + written, room);
    written += room;
    if (Flush() == 1) {
      throw CStreamException(
          "Fatal Error. Timeout waiting for free space in the output buffer. Client may "
          "refuse to accept data",
          "Put", nullptr);
    }
  }
}

// The tag is also kept in last_tag_.
int16_t CStream::GetTag() {
  char bytes[2];
  Get(bytes, 2);
  last_tag_ = static_cast<int16_t>(DecodeLE16(bytes));
  return last_tag_;
}

int32_t CStream::GetLength(const char* what, int32_t limit, const char* method) {
  int32_t length = 0;
  // The length arrives as a tagged int, so its kTagInt tag is checked first.
  Get(length, true);
  if (length < 0 || length > limit) {
    throw CStreamException("Invalid %S received: %i. Accepted: 0 to %i", method, nullptr, what,
                           length, limit);
  }
  return length;
}

int CStream::CheckDataType(int16_t tag) {
  const int16_t received = GetTag();
  // EOM has no body to skip, so it is reported at once.
  if (received == kTagEOM) {
    throw CStreamException("Unexpected end of message. Expected Data Type:%i", "CheckDataType",
                           nullptr, static_cast<int32_t>(tag));
  }
  if (received != tag) {
    // The unexpected item's body is consumed first, so the stream stays positioned at the next
    // item after the throw.
    ClearData(received);
    throw CStreamException("Data type mismatch. Expected Type:%i Received Type:%i", "CheckDataType",
                           nullptr, static_cast<int32_t>(tag), static_cast<int32_t>(received));
  }
  return 0;
}

int CStream::ClearData(int16_t tag) {
  // The tag is already consumed, so each body is read with check false. File items are still
  // written to temporary files, and file lists still add to received_files_. SOM, EOM and unknown
  // tags throw.
  switch (tag) {
    case kTagStr: {
      CStr text;
      return Get(text, false);
    }
    case kTagWStr: {
      CWStr text;
      return Get(text, false);
    }
    case kTagInt: {
      int value = 0;
      return Get(value, false);
    }
    case kTagShort: {
      int16_t value = 0;
      return Get(value, false);
    }
    case kTagTimestamp: {
      CTimestamp value;
      return Get(value, false);
    }
    case kTagValue: {
      CValue value;
      return Get(value, false);
    }
    case kTagFile: {
      CSimpleFile record;
      return Get(record, false);
    }
    case kTagFileList:
      GetFileList(false);
      return 0;
    default:
      throw CStreamException("Unknown data type :%i", "ClearData", nullptr,
                             static_cast<int32_t>(tag));
  }
}

std::string PrintableText(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F and 0x7F become \xHH, e.g. a newline shows as \x0A; bytes from 0x80 up
    // pass through unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kDigits[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0F];
    } else {
      shown += c;
    }
  }
  return shown;
}

int CStream::CheckEOM() {
  const int16_t received = GetTag();
  if (received != kTagEOM) {
    ClearData(received);
    throw CStreamException("Expected end of message. Recieved Data Type:%i", "CheckEOM", nullptr,
                           static_cast<int32_t>(received));
  }
  return 0;
}

int CStream::CheckSOM() {
  const int16_t received = GetTag();
  if (received != kTagSOM) {
    ClearData(received);
    throw CStreamException("Expected start of message. Recieved Data Type:%i", "CheckEOM", nullptr,
                           static_cast<int32_t>(received));
  }
  return 0;
}

void CStream::ResetReplySlots() {
  // The slots are reused after this, so pointers returned earlier by GetStr or GetWStr then point
  // at text that the next reads overwrite.
  str_count_ = 0;
  wstr_count_ = 0;
  int_count_ = 0;
}

int32_t CStream::GetInt() {
  // At most kReplySlots ints are read between resets; each value is kept in its own slot.
  if (int_count_ >= kReplySlots) {
    throw CStreamException("Too many reply items of type %i. At most %i are read per reply",
                           "GetInt", nullptr, static_cast<int32_t>(kTagInt), kReplySlots);
  }
  int value = 0;
  Get(value, true);
  int_slots_[int_count_] = value;
  return int_slots_[int_count_++];
}

const char* CStream::GetStr() {
  if (str_count_ >= kReplySlots) {
    throw CStreamException("Too many reply items of type %i. At most %i are read per reply",
                           "GetStr", nullptr, static_cast<int32_t>(kTagStr), kReplySlots);
  }
  CStr& slot = str_slots_[str_count_];
  Get(slot, true);
  ++str_count_;
  // The pointer stays valid until this slot is refilled after a reset.
  return slot.Text();
}

const char16_t* CStream::GetWStr() {
  if (wstr_count_ >= kReplySlots) {
    throw CStreamException("Too many reply items of type %i. At most %i are read per reply",
                           "GetWStr", nullptr, static_cast<int32_t>(kTagWStr), kReplySlots);
  }
  CWStr& slot = wstr_slots_[wstr_count_];
  Get(slot, true);
  ++wstr_count_;
  return slot.Text();
}

void CStream::GetGrowing(std::string& bytes, int32_t n) {
  // The string grows 64 KiB at a time, so a large declared length only takes memory as the bytes
  // actually arrive. n <= 0 leaves it empty.
  constexpr int32_t kChunk = 64 * 1024;
  bytes.clear();
  while (static_cast<int32_t>(bytes.size()) < n) {
    const int32_t at = static_cast<int32_t>(bytes.size());
    const int32_t size = std::min(kChunk, n - at);
    bytes.resize(static_cast<size_t>(at + size));
    Get(bytes.data() + at, size);
  }
}

std::string CStream::GetText() {
  CheckDataType(kTagStr);
  const int32_t length = GetLength("text length", text_limit_, "GetText");
  std::string bytes;
  GetGrowing(bytes, length);
  return bytes;
}

std::u16string CStream::GetErrorText() {
  const std::string bytes = GetText();
  const size_t nul = bytes.find('\0');
  // This matches PutErrorText. Without a NUL, the whole text is the ANSI form. With one, the part
  // after the first NUL is used as UTF-8 when it is valid; otherwise the ANSI part before the NUL
  // is used.
  if (nul == std::string::npos) return AnsiToWide(bytes);
  const std::string_view whole = std::string_view(bytes).substr(nul + 1);
  return IsValidUtf8(whole) ? Utf8ToWide(whole)
                            : AnsiToWide(std::string_view(bytes).substr(0, nul));
}

int CStream::Get(CStr& text, bool check) {
  if (check) CheckDataType(kTagStr);
  const int32_t length = GetLength("text length", text_limit_, "Get(CStr)");
  std::string bytes;
  GetGrowing(bytes, length);
  // The copy takes exactly length bytes from the received data.
  text.SCopy0(bytes.c_str(), length);
  return 0;
}

std::u16string CStream::GetWideRest(const char* method) {
  // The limit is halved because each unit takes 2 bytes. Example: a count of 3 reads 6 bytes and
  // decodes 3 little-endian units.
  const int32_t count = GetLength("text length", text_limit_ / 2, method);
  std::string bytes;
  GetGrowing(bytes, count * 2);
  std::u16string wide(static_cast<size_t>(count), u'\0');
  for (int32_t char_no = 0; char_no < count; ++char_no) {
    wide[static_cast<size_t>(char_no)] = static_cast<char16_t>(DecodeLE16(&bytes[2 * char_no]));
  }
  return wide;
}

std::u16string CStream::GetWideText() {
  CheckDataType(kTagWStr);
  return GetWideRest("GetWideText");
}

int CStream::Get(CWStr& text, bool check) {
  if (check) CheckDataType(kTagWStr);
  const std::u16string wide = GetWideRest("Get(CWStr)");
  text.SCopy0(wide.c_str(), static_cast<int>(wide.size()));
  return 0;
}

int CStream::Get(int& value, bool check) {
  if (check) CheckDataType(kTagInt);
  char bytes[4];
  Get(bytes, 4);
  value = static_cast<int32_t>(DecodeLE32(bytes));
  return 0;
}

int CStream::Get(int16_t& value, bool check) {
  if (check) CheckDataType(kTagShort);
  char bytes[2];
  Get(bytes, 2);
  value = static_cast<int16_t>(DecodeLE16(bytes));
  return 0;
}

int CStream::Get(CTimestamp& value, bool check) {
  if (check) CheckDataType(kTagTimestamp);
  char bytes[16];
  Get(bytes, 16);
  value = DecodeTimestamp(bytes);
  return 0;
}

int CStream::Get(CValue& value, bool check) {
  if (check) CheckDataType(kTagValue);
  // The type comes as a tagged short, as PutValue writes it. Each body is read with its own tag
  // check, and unknown types carry no body.
  Get(value.type, true);
  switch (value.type) {
    case kValueInt:
      Get(value.ival, true);
      break;
    case kValueStr: {
      CStr text;
      Get(text, true);
      value.SetStr(text.Text() ? text.Text() : "");
      break;
    }
    case kValueWStr: {
      CWStr text;
      Get(text, true);
      value.SetStrW(text.Text() ? text.Text() : u"");
      break;
    }
    case kValueTimestamp:
      Get(value.tval, true);
      break;
    default:
      break;
  }
  return 0;
}

int CStream::Get(CSimpleFile& record, bool check) {
  return GuardMethod<CStreamException, CStreamUnknownException>(
      "Get(CSimpleFile)", [&] { return GetSimpleFile(record, check); });
}

int CStream::GetSimpleFile(CSimpleFile& record, bool check) {
  if (check) CheckDataType(kTagFile);
  const std::string name = GetText();
  // A transfer name is a path: a NUL would cut it short where it is used.
  if (name.find('\0') != std::string::npos) {
    throw CStreamException("File name holding a NUL refused: %S", "Get(CSimpleFile)", nullptr,
                           PrintableText(name));
  }
  record.TransferName = CStr(name.c_str());
  // Name and size are read before the limits are checked.
  record.Size = GetLength("file size", INT32_MAX, "Get(CSimpleFile)");
  if (file_item_limit_ == kNoFileItems) {
    throw CStreamException("File items are not accepted here", "Get(CSimpleFile)", nullptr);
  }
  // Written as Size > limit - bytes so the sum cannot overflow. file_item_bytes_ adds up across
  // all items. Example: limit 1000, 600 already taken, Size 500 > 400, so the item is refused.
  if (record.Size > file_item_limit_ - file_item_bytes_) {
    throw CStreamException("File item of %i bytes refused: the limit is %i bytes",
                           "Get(CSimpleFile)", nullptr, record.Size,
                           static_cast<int32_t>(std::min<int64_t>(file_item_limit_, INT32_MAX)));
  }
  file_item_bytes_ += record.Size;
  File file = CreateReceiveFile(receive_folder_);
  const std::string path = file.Path();
  std::vector<char> chunk;
  int32_t written = 0;
  while (written < record.Size) {
    // Each chunk takes what is already buffered, or a full buffer's worth when nothing is, capped
    // at the bytes still owed.
    const int32_t at_hand = incoming_.used > 0 ? incoming_.used : kStreamBufferSize;
    const int32_t size = std::min(at_hand, record.Size - written);
    chunk.resize(static_cast<size_t>(size));
    Get(chunk.data(), size);
    try {
      file.Write(chunk.data(), chunk.size());
    } catch (const std::system_error& failure) {
      throw CStreamException("File %S could not be written: %S", "Get(CSimpleFile)", nullptr, path,
                             std::string(failure.what()));
    }
    written += size;
  }
  // The file is complete: from here on the stream, not the File, removes it.
  owned_temp_files_.push_back(path);
  // Clearing delete-on-close before Close keeps the finished file on disk; the destructor removes
  // it later unless it is released.
  file.SetDeleteOnClose(false);
  file.Close();
  record.LocalPath.SCopy0(path.c_str(), static_cast<int>(path.size()));
  return 0;
}

const std::vector<CSimpleFile>& CStream::GetFileList(bool check) {
  if (check) CheckDataType(kTagFileList);
  // The count is bounded by kMaxFileListCount, and each record must carry its own kTagFile tag.
  const int32_t count = GetLength("file count", kMaxFileListCount, "GetFileList");
  for (int32_t file_no = 0; file_no < count; ++file_no) {
    CSimpleFile record;
    Get(record, true);
    // Records are appended under received_mutex_, so the list grows across calls; the returned
    // reference is the whole list, not just this message's files.
    std::lock_guard<std::mutex> hold(received_mutex_);
    received_files_.push_back(record);
  }
  return received_files_;
}

int CStream::PutSOM() {
  if (message_open_) {
    throw CStreamException("Unexpected start of message. No end of message has been send yet.",
                           "PutSOM", nullptr);
  }
  // The flag is set before the SOM tag is written, because Put refuses bytes while no message is
  // open.
  message_open_ = true;
  open_message_bytes_ = 0;
  PutShort(kTagSOM);
  return 0;
}

int CStream::PutEOM() {
  if (!message_open_) {
    throw CStreamException("Unexpected end of message. No start of message has been send yet.",
                           "PutEOM", nullptr);
  }
  // EOM is written while the message is still open; only then is the flag cleared.
  PutShort(kTagEOM);
  message_open_ = false;
  open_message_bytes_ = 0;
  return 0;
}

// Writes 2 raw bytes with no tag of their own, which is how tags themselves go out.
int CStream::PutShort(int16_t value) {
  char bytes[2];
  EncodeLE16(bytes, value);
  Put(bytes, 2);
  return 0;
}

int CStream::PutInt(int32_t value) {
  // Tag and value go out together in one 6-byte Put.
  char bytes[6];
  EncodeLE16(bytes, kTagInt);
  EncodeLE32(bytes + 2, static_cast<uint32_t>(value));
  Put(bytes, 6);
  return 0;
}

int CStream::PutStr(const char* text) {
  // A null text goes out as an empty string. Only the length and the bytes are sent, with no NUL
  // terminator.
  const size_t length = text ? std::strlen(text) : 0;
  if (length > static_cast<size_t>(kMaxTextBytes)) {
    throw CStreamException("Item too large to send. At most %i units are allowed", "PutStr",
                           nullptr, kMaxTextBytes);
  }
  PutShort(kTagStr);
  PutInt(static_cast<int32_t>(length));
  Put(text, static_cast<int>(length));
  return 0;
}

int CStream::PutErrorText(std::u16string_view text) {
  // A text that holds a NUL is cut there, as a reader of C texts reads
  // it: the NUL after the Windows-1252 form is the first.
  text = text.substr(0, text.find(u'\0'));
  std::string bytes = WideToAnsi(text);
  // The UTF-8 form is added after a NUL only when some character lies outside ANSI and the whole
  // still fits within kMaxTextBytes; otherwise the ANSI form goes alone.
  if (FirstOutsideAnsi(text)) {
    const std::string whole = WideToUtf8(text);
    if (bytes.size() + 1 + whole.size() <= static_cast<size_t>(kMaxTextBytes)) {
      bytes += '\0';
      bytes += whole;
    }
  }
  if (bytes.size() > static_cast<size_t>(kMaxTextBytes)) {
    throw CStreamException("Item too large to send. At most %i units are allowed",
                           "PutErrorText", nullptr, kMaxTextBytes);
  }
  PutShort(kTagStr);
  PutInt(static_cast<int32_t>(bytes.size()));
  Put(bytes.data(), static_cast<int>(bytes.size()));
  return 0;
}

int CStream::PutWStr(const char16_t* text) {
  // A null pointer sends zero units. The count is in char16_t units, each sent as 2 little-endian
  // bytes.
  const std::u16string_view wide = text ? std::u16string_view(text) : std::u16string_view();
  if (wide.size() > static_cast<size_t>(kMaxTextBytes / 2)) {
    throw CStreamException("Item too large to send. At most %i units are allowed", "PutWStr",
                           nullptr, kMaxTextBytes / 2);
  }
  PutShort(kTagWStr);
  PutInt(static_cast<int32_t>(wide.size()));
  std::string bytes(wide.size() * 2, '\0');
  for (size_t char_no = 0; char_no < wide.size(); ++char_no) {
    EncodeLE16(&bytes[2 * char_no], static_cast<int16_t>(wide[char_no]));
  }
  Put(bytes.data(), static_cast<int>(bytes.size()));
  return 0;
}

int CStream::PutTimestamp(const CTimestamp& value) {
  // 18 bytes: a 2-byte tag plus the 16-byte timestamp.
  char bytes[18];
  EncodeLE16(bytes, kTagTimestamp);
  EncodeTimestamp(bytes + 2, value);
  Put(bytes, 18);
  return 0;
}

int CStream::PutValue(const CValue& value) {
  PutShort(kTagValue);
  // The type goes out as a tagged short, which Get(CValue) reads with a tag check.
  PutShort(kTagShort);
  PutShort(value.type);
  switch (value.type) {
    case kValueInt:
      PutInt(value.ival);
      break;
    case kValueStr:
      PutStr(value.sval);
      break;
    case kValueWStr:
      PutWStr(value.wval);
      break;
    case kValueTimestamp:
      PutTimestamp(value.tval);
      break;
    default:
      break;
  }
  return 0;
}

int CStream::Put(CSimpleFile& record) {
  return GuardMethod<CStreamException, CStreamUnknownException>(
      "Put(CSimpleFile)", [&] { return PutSimpleFile(record); });
}

int CStream::PutSimpleFile(CSimpleFile& record) {
  // Layout: the kTagFile tag, the name as a tagged string, the size as a tagged int, then the raw
  // file bytes.
  PutShort(kTagFile);
  PutStr(record.TransferName.Text());
  const std::string path = record.LocalPath.Text() ? record.LocalPath.Text() : "";
  File file;
  if (!file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead).Opened()) {
    throw CStreamException("File %S not found", "Put(SimpleFile)", nullptr, path);
  }
  const uint64_t size = file.Size();
  if (size > static_cast<uint64_t>(INT32_MAX)) {
    throw CStreamException("Item too large to send. At most %i units are allowed",
                           "Put(SimpleFile)", nullptr, INT32_MAX);
  }
  // The measured size is written back into the caller's record.
  record.Size = static_cast<int32_t>(size);
  PutInt(record.Size);
  std::vector<char> chunk;
  int32_t sent = 0;
  while (sent < record.Size) {
    const int32_t room = outgoing_.capacity - outgoing_.used;
    assert(room > 0 && "invariant 2: Put leaves the outgoing buffer below its capacity");
    // Each chunk fills exactly the room left, so each Put fills the buffer and flushes. Its strict
    // check then leaves room again for the next round.
    const int32_t size_now = std::min(room, record.Size - sent);
    chunk.resize(static_cast<size_t>(size_now));
    bool complete = false;
    try {
      complete = file.ReadExact(chunk.data(), chunk.size());
    } catch (const std::system_error&) {
      complete = false;
    }
    if (!complete) {
      throw CStreamException("File %S could not be read", "Put(SimpleFile)", nullptr, path);
    }
    Put(chunk.data(), size_now);
    sent += size_now;
  }
  return 0;
}

int CStream::PutFileList(std::vector<CSimpleFile>& records) {
  if (records.size() > static_cast<size_t>(kMaxFileListCount)) {
    throw CStreamException("Item too large to send. At most %i units are allowed", "PutFileList",
                           nullptr, kMaxFileListCount);
  }
  PutShort(kTagFileList);
  PutInt(static_cast<int32_t>(records.size()));
  // Each record goes out with its own kTagFile tag, as GetFileList expects when it reads with
  // check true.
  for (CSimpleFile& record : records) Put(record);
  return 0;
}
