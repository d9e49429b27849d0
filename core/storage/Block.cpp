/*
 * Writes typed fields into one fixed-size block buffer and reads them back. Each insert checks
 * room with HasRoom and writes through Put, which moves the position and the used length along.
 * Each read goes through Take, or through PeekLength and TextFits, and these refuse bytes past the
 * used length. InsertRowLeaf keeps leaf rows in key order and uses last_row_start_ as a shortcut
 * for keys that arrive in order. Any Put clears that marker, so AppendRow sets it again only after
 * its own puts. Every failure throws CBlockException.
 */
#include "core/storage/Block.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/Collection.h"
#include "core/storage/FreeItem.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"

// Fields are copied raw with memcpy, so the stored byte order matches the block format only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little,
              "block fields are stored little-endian by plain copies");

namespace {

// The first four bytes hold an int32 header, written by the constructor and by Clear, so fields
// start at position 4.
constexpr int32_t kHeaderSize = 4;
constexpr int32_t kIntSize = 4;
constexpr int32_t kDateSize = 16;
constexpr int32_t kLengthSize = 2;
// The smallest list entry: an empty text and three int32.
constexpr int32_t kMinListEntrySize = kLengthSize + 3 * kIntSize;
// Room that a leaf or node row needs besides its key (int32 number plus the
// spare bytes the room rule keeps).
constexpr int32_t kRowOverhead = 6;

// The catch-all of this unit: "General Error (Module:Block)".
[[noreturn]] void RaiseGeneral(const char* trace_tag, const char* trace_text) {
  // Calls that pass a null tag, such as the open checks, throw without writing a trace.
  if (trace_tag != nullptr) WriteTrace(1, trace_tag, trace_text);
  throw CBlockException::Wrap("", nullptr);
}

// A block whose bytes contradict its used length: catalogue error 53.
[[noreturn]] void RaiseDamaged(const char* method, const char* trace_tag, const char* what) {
  WriteTrace(1, trace_tag, "Damaged block: %s", what);
  throw CBlockException(kErrIndex, method, nullptr);
}

// A null text counts as length 0, so it is stored as the empty text.
int32_t StrLength(const char* text) {
  return text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text));
}

int32_t WideLength(const char16_t* text) {
  return text == nullptr ? 0 : static_cast<int32_t>(std::char_traits<char16_t>::length(text));
}

// The 16-byte layout is six 2-byte fields at offsets 0 to 10 and the 4-byte fraction at offset 12.
// Copying field by field fixes this layout whatever padding CTimestamp has.
void EncodeDate(const CTimestamp& value, uint8_t* out) {
  std::memcpy(out + 0, &value.year, 2);
  std::memcpy(out + 2, &value.month, 2);
  std::memcpy(out + 4, &value.day, 2);
  std::memcpy(out + 6, &value.hour, 2);
  std::memcpy(out + 8, &value.minute, 2);
  std::memcpy(out + 10, &value.second, 2);
  std::memcpy(out + 12, &value.fraction, 4);
}

CTimestamp DecodeDate(const uint8_t* in) {
  CTimestamp value;
  std::memcpy(&value.year, in + 0, 2);
  std::memcpy(&value.month, in + 2, 2);
  std::memcpy(&value.day, in + 4, 2);
  std::memcpy(&value.hour, in + 6, 2);
  std::memcpy(&value.minute, in + 8, 2);
  std::memcpy(&value.second, in + 10, 2);
  std::memcpy(&value.fraction, in + 12, 4);
  return value;
}

}  // namespace

// For example, 8 units give B = 512. The upper limit of 511 units gives 32704, which still fits
// the signed 16-bit used length.
CBlock::CBlock(int32_t units) : block_size_(units * 64) {
  // A size outside the format leaves the block not open, so that every use
  // raises instead of writing a used length that 16 bits cannot hold.
  assert(units >= 1 && units <= 511 && "block size outside the format");
  if (units < 1 || units > 511) {
    block_size_ = 0;
    return;
  }
  try {
    // The buffer holds B bytes plus 4 spare bytes. Clear zeroes all of them; ZeroTail zeroes only
    // up to B.
    buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(block_size_) + 4);
  } catch (const std::bad_alloc&) {
    return;
  }
  const int32_t header = kHeaderSize;
  // The header bytes 04 00 00 00 match the default used length and position of 4.
  std::memcpy(buffer_.get(), &header, 4);
}

CBlock::~CBlock() = default;

int CBlock::Release() {
  buffer_.reset();
  return 0;
}

int CBlock::Clear() {
  if (!IsOpen()) RaiseGeneral(nullptr, nullptr);
  // The used length is set to 0 first, so that InsertInt at position 0 leaves both the position
  // and the used length at 4.
  std::memset(buffer_.get(), 0, static_cast<size_t>(block_size_) + 4);
  position_ = 0;
  used_length_ = 0;
  link_ = 0;
  InsertInt(kHeaderSize);
  return 0;
}

int CBlock::MoveTo(int32_t n) {
  // n may reach B/4. With B = 512, n = 128 gives position 512: IsEnd is then true and HasRoom
  // refuses any put.
  if (!IsOpen() || n < 0 || n > block_size_ / 4) RaiseGeneral(nullptr, nullptr);
  position_ = 4 * n;
  return 0;
}

bool CBlock::IsEnd() const {
  if (!IsOpen()) RaiseGeneral(nullptr, nullptr);
  return position_ >= used_length_;
}

bool CBlock::HasRoom(int64_t size) const {
  // The strict comparison keeps the used length at or below B - 1. With B = 512 and position 508,
  // an int32 needs 508 + 4 < 512, which fails. The int64 size keeps the sum from overflowing.
  return IsOpen() && position_ >= 0 && position_ + size < block_size_;
}

void CBlock::Put(const void* source, int32_t size) {
  assert(HasRoom(size) && "Put without a room check");
  std::memcpy(buffer_.get() + position_, source, static_cast<size_t>(size));
  // The marker is cleared because a put may overwrite or move past the remembered last row.
  last_row_start_ = -1;
  position_ += size;
  // A put inside the used region never shrinks the used length.
  if (position_ > used_length_) used_length_ = position_;
}

void CBlock::Take(void* destination, int32_t size, const char* method, const char* trace_tag) {
  if (position_ < 0 || position_ + size > used_length_) {
    RaiseDamaged(method, trace_tag, "a field reaches past the used length");
  }
  std::memcpy(destination, buffer_.get() + position_, static_cast<size_t>(size));
  position_ += size;
}

int32_t CBlock::PeekLength() const {
  // A length field that cannot be read gives -1, and TextFits rejects it because n must be at
  // least 0. A negative stored length is rejected the same way.
  if (position_ < 0 || position_ + kLengthSize > used_length_) return -1;
  int16_t n = 0;
  std::memcpy(&n, buffer_.get() + position_, kLengthSize);
  return n;
}

bool CBlock::TextFits(int32_t n, int32_t unit_size) const {
  // For example, position 10 with n = 5 wide units needs 10 + 2 + 10 = 22 bytes within the used
  // length.
  return n >= 0 && position_ + kLengthSize + static_cast<int64_t>(n) * unit_size <= used_length_;
}

void CBlock::ZeroTail() {
  // The 4 spare bytes past B are left untouched.
  std::memset(buffer_.get() + used_length_, 0, static_cast<size_t>(block_size_ - used_length_));
}

int CBlock::InsertInt(int32_t value) {
  if (!HasRoom(kIntSize)) RaiseGeneral("ZIRORUDE_ERROR.Block.InsertInt", "Error inserting int");
  Put(&value, kIntSize);
  return 0;
}

int CBlock::InsertDate(const CTimestamp& value) {
  if (!HasRoom(kDateSize)) {
    RaiseGeneral("ZIRORUDE_ERROR.Block.InsertDate", "Error inserting date");
  }
  uint8_t bytes[kDateSize];
  EncodeDate(value, bytes);
  Put(bytes, kDateSize);
  return 0;
}

int CBlock::InsertStr(const char* text) {
  const int32_t n = StrLength(text);
  if (!HasRoom(static_cast<int64_t>(n) + kLengthSize)) {
    RaiseGeneral("ZIRORUDE_ERROR.Block.InsertStr", "Error inserting string");
  }
  // HasRoom guarantees n + 2 < B <= 32704, so the cast to int16 never truncates.
  const int16_t length = static_cast<int16_t>(n);
  Put(&length, kLengthSize);
  if (n > 0) Put(text, n);
  return 0;
}

int CBlock::InsertStrW(const char16_t* text) {
  const int32_t n = WideLength(text);
  if (!HasRoom(2 * static_cast<int64_t>(n) + kLengthSize)) {
    RaiseGeneral("ZIRORUDE_ERROR.Block.InsertStrW", "Error inserting unicode string");
  }
  const int16_t length = static_cast<int16_t>(n);
  Put(&length, kLengthSize);
  if (n > 0) Put(text, 2 * n);
  return 0;
}

int CBlock::InsertValue(const CValue& value) {
  switch (value.type) {
    case kValueStr:
      WriteTrace(GlobalTraceFlag(3), "SALIB.(ZirorUde)CBlock.InsertValue",
                 "Inserting SVAL value: %s", value.sval != nullptr ? value.sval : "");
      return InsertStr(value.sval);
    case kValueWStr:
      return InsertStrW(value.wval);
    case kValueInt:
      return InsertInt(value.ival);
    case kValueTimestamp:
      return InsertDate(value.tval);
    default:
      return 0;
  }
}

int CBlock::InsertList(const CSafeArray& list) {
  const int count = list.GetCount();
  // The whole list is checked before the first byte is put, so that a list
  // that does not fit leaves the block as it was.
  int64_t size = kIntSize;
  // One entry object is reused for both passes over the list.
  CNameEntry entry;
  for (int entry_idx = 0; entry_idx < count; ++entry_idx) {
    list.GetAt(entry_idx, entry);
    // For example, the entries "ab", "" and "xyz" need 4 + 3 x 14 + 5 = 51 bytes.
    size += kMinListEntrySize + StrLength(entry.text.c_str());
  }
  if (!HasRoom(size)) RaiseGeneral("ZIRORUDE_ERROR.Block.InsertList", "Error inserting list");
  // The individual inserts below cannot fail, because the room for the whole list was already
  // checked.
  InsertInt(count);
  for (int entry_idx = 0; entry_idx < count; ++entry_idx) {
    list.GetAt(entry_idx, entry);
    InsertStr(entry.text.c_str());
    InsertInt(entry.value1);
    InsertInt(entry.value2);
    InsertInt(entry.value3);
  }
  return 0;
}

int CBlock::InsertRow(const CSortEntry& entry) { return InsertValue(entry.Key()); }

int32_t CBlock::KeySize(const CSortEntry& entry, const char* trace_tag) const {
  const CValue& key = entry.Key();
  switch (key.type) {
    case kValueStr:
      return StrLength(key.sval) + kLengthSize;
    case kValueWStr:
      return 2 * WideLength(key.wval) + kLengthSize;
    case kValueInt:
      return kIntSize;
    case kValueTimestamp:
      return kDateSize;
    default:
      WriteTrace(1, trace_tag, "Unrecognized type %i", static_cast<int32_t>(key.type));
      throw CBlockException::Wrap("", nullptr);
  }
}

bool CBlock::IsFreeRowLeaf(const CSortEntry& entry) const {
  if (!IsOpen()) RaiseGeneral(nullptr, nullptr);
  const int32_t key_size = KeySize(entry, "ZIRORUDE_ERROR.Block.IsFreeRowLeaf");
  // The 6 bytes cover the int32 row number and 2 spare bytes. With B = 512, used length 490 and an
  // int key: 490 + 4 + 6 = 500 < 512, so the row fits.
  return used_length_ + key_size + kRowOverhead < block_size_;
}

bool CBlock::IsFreeRowNode(const CSortEntry& entry) const {
  if (!IsOpen()) RaiseGeneral(nullptr, nullptr);
  const int32_t key_size = KeySize(entry, "ZIRORUDE_ERROR.Block.IsFreeRowNode");
  return used_length_ + key_size + kRowOverhead < block_size_;
}

int CBlock::InsertRowLeaf(const CSortEntry& entry, int32_t number) {
  // The tail is shifted behind the new row without further checks, so the
  // room rule is enforced here rather than trusted to the caller.
  if (!IsFreeRowLeaf(entry)) {
    RaiseGeneral("ZIRORUDE_ERROR.Block.InsertRowLeaf", "Error inserting row");
  }
  // A block holding only the header has no rows to compare against.
  if (used_length_ == kHeaderSize) {
    AppendRow(entry, number);
    return 0;
  }
  // Rows usually arrive in key order: a key above the last row's goes to
  // the end without scanning the rows before it. A text key is compared
  // where the last row lies, as CValue::Compare would (stored texts hold
  // no NUL), unless that comparison is traced.
  const CValue& key = entry.Key();
  // The shortcut applies only when the last row is known, the key is a non-null 8-bit text and
  // trace level 3 is off.
  if (last_row_start_ >= kHeaderSize && key.type == kValueStr && key.sval != nullptr &&
      GlobalTraceFlag(3) == 0) {
    int16_t n = 0;
    std::memcpy(&n, buffer_.get() + last_row_start_, kLengthSize);
    const std::string_view last(
        reinterpret_cast<const char*>(buffer_.get()) + last_row_start_ + kLengthSize,
        static_cast<size_t>(n));
    // A key equal to the last row's falls through to the scan and is placed before the first equal
    // row.
    if (last < std::string_view(key.sval)) {
      AppendRow(entry, number);
      return 0;
    }
  }
  // The copy gives scratch a key of the same type, which ReadValue needs preset to know what to
  // read.
  CSortEntry scratch(nullptr);
  scratch.Assign(entry);
  if (last_row_start_ >= kHeaderSize) {
    // For non-text keys, or when tracing is on, the last row's key is read and compared through
    // CValue::Compare.
    position_ = last_row_start_;
    ReadRow(scratch);
    if (scratch.Key().Compare(key) < 0) {
      AppendRow(entry, number);
      return 0;
    }
  }
  // A linear scan over the rows, each a key followed by an int32 number.
  position_ = kHeaderSize;
  int32_t row_start = position_;
  int comparison = -1;
  while (true) {
    row_start = position_;
    ReadRow(scratch);
    int32_t skipped_number = 0;
    Take(&skipped_number, kIntSize, "InsertRowLeaf", "ZIRORUDE_ERROR.Block.InsertRowLeaf");
    comparison = scratch.Key().Compare(entry.Key());
    // The scan stops at the first row whose key is not smaller, or after the last row.
    if (comparison >= 0 || position_ >= used_length_) break;
  }
  // Every row's key was smaller, so the new row goes at the end. A stop at the last row with
  // comparison >= 0 instead inserts before that row.
  if (position_ >= used_length_ && comparison < 0) {
    AppendRow(entry, number);
    return 0;
  }
  std::vector<uint8_t> tail;
  try {
    // The tail is copied out first because writing the new row in place would overwrite it.
    tail.assign(buffer_.get() + row_start, buffer_.get() + used_length_);
  } catch (const std::bad_alloc&) {
    RaiseGeneral("ZIRORUDE_ERROR.Block.InsertRowLeaf", "Error Allocating Memory");
  }
  position_ = row_start;
  // Setting the used length back to the row start lets Put extend it over the new row.
  // IsFreeRowLeaf already ensured that the row and the tail fit.
  used_length_ = row_start;
  InsertValue(entry.Key());
  InsertInt(number);
  // For example, used length 100 with a 10-byte key: the tail moves 14 bytes and the used length
  // becomes 114.
  std::memcpy(buffer_.get() + position_, tail.data(), tail.size());
  used_length_ = position_ + static_cast<int32_t>(tail.size());
  // The position returns to the first row, and the marker is cleared because the rows have
  // shifted.
  position_ = kHeaderSize;
  last_row_start_ = -1;
  return 0;
}

void CBlock::AppendRow(const CSortEntry& entry, int32_t number) {
  const int32_t row_start = used_length_;
  position_ = row_start;
  InsertValue(entry.Key());
  InsertInt(number);
  // The marker is set after the puts, because each Put clears it.
  last_row_start_ = row_start;
}

int32_t CBlock::ReadInt() {
  if (!IsOpen()) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadInt", "Block not open");
  int32_t value = 0;
  Take(&value, kIntSize, "ReadInt", "ZIRORUDE_ERROR.Block.ReadInt");
  return value;
}

int CBlock::ReadInt(int32_t& value) {
  if (!IsOpen()) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadInt(int)", "Error reading int");
  Take(&value, kIntSize, "ReadInt", "ZIRORUDE_ERROR.Block.ReadInt(int)");
  return 0;
}

int CBlock::ReadDate(CTimestamp& value) {
  if (!IsOpen()) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadDate", "Block not open");
  uint8_t bytes[kDateSize];
  Take(bytes, kDateSize, "ReadDate", "ZIRORUDE_ERROR.Block.ReadDate");
  value = DecodeDate(bytes);
  return 0;
}

int CBlock::ReadStr(CStr& text) {
  if (!IsOpen()) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadStr(CStr)", "Block not open");
  const int32_t n = PeekLength();
  if (!TextFits(n, 1)) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadStr(CStr)", "Error reading string");
  const char* source = reinterpret_cast<const char*>(buffer_.get() + position_ + kLengthSize);
  if (n == 0) {
    // An empty text is copied from a literal instead of from the block.
    text.SCopy("", 0);
  } else {
    text.SCopy0(source, n);
  }
  // Skips the 2-byte length and the n text bytes.
  position_ += kLengthSize + n;
  return 0;
}

int CBlock::ReadStrW(CWStr& text) {
  if (!IsOpen()) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadStr(CWStr)", "Block not open");
  const int32_t n = PeekLength();
  if (!TextFits(n, 2)) {
    RaiseGeneral("ZIRORUDE_ERROR.Block.ReadStrW(CWStr)", "Error reading unicode string");
  }
  // The block's bytes need not be aligned for char16_t: copy them out first.
  std::u16string copy(static_cast<size_t>(n), u'\0');
  std::memcpy(copy.data(), buffer_.get() + position_ + kLengthSize, 2 * static_cast<size_t>(n));
  if (n == 0) {
    text.SCopy(u"", 0);
  } else {
    text.SCopy0(copy.c_str(), n);
  }
  position_ += kLengthSize + 2 * n;
  return 0;
}

int CBlock::ReadValue(CValue& value) {
  if (!IsOpen()) {
    WriteTrace(1, "ZIRORUDE_ERROR.Block.ReadValue(TCHAR,int)", "Block not open");
    // Unlike the other readers, this one throws with its own message instead of calling
    // RaiseGeneral.
    throw CBlockException("Block not open", "ReadValue", nullptr);
  }
  switch (value.type) {
    case kValueStr: {
      const int32_t n = PeekLength();
      if (!TextFits(n, 1)) {
        WriteTrace(1, "ZIRORUDE_ERROR.Block.ReadStr(TCHAR,int)", "String length error");
        throw CBlockException("String length error", "ReadValue", nullptr);
      }
      // The extra unit holds the terminator. TextFits has already ensured n >= 0.
      char* target = value.PreStr(n + 1);
      std::memcpy(target, buffer_.get() + position_ + kLengthSize, static_cast<size_t>(n));
      target[n] = '\0';
      position_ += kLengthSize + n;
      return 0;
    }
    case kValueWStr: {
      const int32_t n = PeekLength();
      if (!TextFits(n, 2)) {
        RaiseGeneral("ZIRORUDE_ERROR.Block.ReadStrW(TCHAR,int)", "String length error");
      }
      char16_t* target = value.PreStrW(n + 1);
      std::memcpy(target, buffer_.get() + position_ + kLengthSize, 2 * static_cast<size_t>(n));
      target[n] = u'\0';
      position_ += kLengthSize + 2 * n;
      return 0;
    }
    case kValueInt:
      value.ival = ReadInt();
      value.type = kValueInt;
      return 0;
    case kValueTimestamp:
      ReadDate(value.tval);
      value.type = kValueTimestamp;
      return 0;
    default:
      // An unknown type throws without writing a trace.
      throw CBlockException("Unknown value type", "ReadValue", nullptr);
  }
}

int CBlock::ReadRow(CSortEntry& entry) { return ReadValue(entry.Key()); }

int CBlock::ReadList(CSafeArray& list) {
  if (!IsOpen()) RaiseGeneral("ZIRORUDE_ERROR.Block.ReadInt", "Block not open");
  list.RemoveAll();
  const int32_t count = ReadInt();
  // A zero or negative count leaves the list empty.
  if (count <= 0) return 0;
  // Every entry takes at least 14 bytes: a count the rest of the block
  // cannot hold is damage, found before anything is allocated.
  if (count > (used_length_ - position_) / kMinListEntrySize) {
    // For example, with a used length of 100 and the position at 8, at most 92 / 14 = 6 entries
    // fit, so a count of 7 raises.
    RaiseDamaged("ReadList", "ZIRORUDE_ERROR.Block.ReadList", "a list count beyond the block");
  }
  CStr text;
  for (int32_t entry_idx = 0; entry_idx < count; ++entry_idx) {
    ReadStr(text);
    // A null text from ReadStr becomes the empty text.
    CNameEntry entry(text.Text() != nullptr ? text.Text() : "");
    ReadInt(entry.value1);
    ReadInt(entry.value2);
    ReadInt(entry.value3);
    list.Add(entry);
  }
  return 0;
}
