// The "Block" unit: one block of a block file in memory, with the typed
// fields that findex and order files are made of. See doc/block_file_format.md.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(Block);

class CBFile;
class CSafeArray;
class CSortEntry;

// CBlock is one block of B = units x 64 bytes in memory with a read and write
// position: it puts untagged little-endian fields (int32, timestamp, 8-bit
// and UTF-16 texts, typed values, name lists, sort keys) behind the 4-byte
// block header, takes them out again, and keeps the rows of a leaf block in
// key order. It owns its buffer; CBFile moves the buffer to and from a file.
//
// Invariants: 4 <= used length <= B - 1 (a field is put at position p only
// when p + size < B); every byte from the used length to the end is zero
// when the block is stored. A failed put changes nothing.
//
// Takes are bounded by the used length: a field that would reach past it, a
// negative or too long text length, or a list count that the block cannot
// hold raises CBlockException instead of reading foreign bytes. Text length
// errors raise the block's own texts ("Error reading string" and so on);
// other damage raises catalogue error 53 (kErrIndex). Every failure writes
// an error trace first. One thread at a time.
class CBlock {
 public:
  // Requires: 1 <= units <= 511 (the used length is a signed 16-bit field).
  // When the buffer cannot be allocated the block stays not open.
  explicit CBlock(int32_t units);
  ~CBlock();
  CBlock(const CBlock&) = delete;
  CBlock& operator=(const CBlock&) = delete;

  // Frees the buffer; the block is not open afterwards.
  int Release();
  // Empty block: header 04 00 00 00, position and used length 4, all other
  // bytes zero.
  int Clear();
  // Position := 4 x n (0 is the header, 1 the first field).
  int MoveTo(int32_t n);
  bool IsEnd() const;

  int InsertInt(int32_t value);
  int InsertDate(const CTimestamp& value);
  // The terminated text; a null text is put as the empty text.
  int InsertStr(const char* text);
  int InsertStrW(const char16_t* text);
  // By the value's type: 1 int32, 2 8-bit text, 3 timestamp, 4 wide text;
  // any other type puts nothing.
  int InsertValue(const CValue& value);
  // The count, then per entry its text and its three integers.
  int InsertList(const CSafeArray& list);
  // The entry's key (node blocks; the caller puts what follows).
  int InsertRow(const CSortEntry& entry);
  // Inserts the leaf row (key, number) before the first row whose key is not
  // smaller. Requires: IsFreeRowLeaf(entry).
  int InsertRowLeaf(const CSortEntry& entry, int32_t number);
  // Whether a row with this key fits: used length + key size + 6 < B.
  bool IsFreeRowLeaf(const CSortEntry& entry) const;
  bool IsFreeRowNode(const CSortEntry& entry) const;

  int32_t ReadInt();
  int ReadInt(int32_t& value);
  int ReadDate(CTimestamp& value);
  int ReadStr(CStr& text);
  int ReadStrW(CWStr& text);
  // Takes a value of the type preset in value (1 to 4).
  int ReadValue(CValue& value);
  // ReadValue into the entry's key, whose type is preset.
  int ReadRow(CSortEntry& entry);
  // Empties the list, then takes the count and that many entries.
  int ReadList(CSafeArray& list);

  bool IsOpen() const { return buffer_ != nullptr; }
  int32_t GetBlockSize() const { return block_size_; }
  int32_t GetUsedLength() const { return used_length_; }
  int32_t GetPosition() const { return position_; }
  // The link read by CBFile::ReadBlock; 0 for none.
  int32_t GetLink() const { return link_; }
  // The block's bytes (GetBlockSize() of them); null when not open.
  const uint8_t* Data() const { return buffer_.get(); }

 private:
  friend class CBFile;

  // Room for size bytes at the position (p + size < B) in an open block.
  bool HasRoom(int64_t size) const;
  // Writes the bytes at the position and moves the used length along.
  // Requires: HasRoom(size).
  void Put(const void* source, int32_t size);
  // Takes size bytes at the position; raises error 53 naming method when
  // they reach past the used length.
  void Take(void* destination, int32_t size, const char* method, const char* trace_tag);
  // The signed 16-bit length of a text at the position, or -1 when it cannot
  // be read inside the used length; the position is not moved.
  int32_t PeekLength() const;
  // Whether n units of unit_size bytes follow the 2-byte length inside the
  // used length (and so below B).
  bool TextFits(int32_t n, int32_t unit_size) const;
  // Size in bytes of the entry's key, or raises for a type outside 1 to 4.
  int32_t KeySize(const CSortEntry& entry, const char* trace_tag) const;
  // Puts the leaf row at the end and remembers where it starts.
  void AppendRow(const CSortEntry& entry, int32_t number);
  // Zeroes every byte from the used length to the end (before a store).
  void ZeroTail();

  int32_t block_size_;
  // B bytes with 4 spare bytes behind them.
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t used_length_ = 4;
  int32_t position_ = 4;
  int32_t link_ = 0;
  // Start of the last leaf row when InsertRowLeaf put it at the end and
  // nothing has been put since; -1 otherwise.
  int32_t last_row_start_ = -1;
};
