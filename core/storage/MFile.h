// CMFile is a sequential file of untagged typed fields (int32, int16, the
// 16-byte timestamp, counted 8-bit and UTF-16 texts, item rows and sort
// entries), read or written through one 5000-byte buffer. It owns the open
// file (platform/File.h) and the buffer; a work file opened with
// kMFileDeleteOnClose is removed when it is closed or when the object dies.
// Fields are little-endian with no tags and no header; the reader knows
// their order. See doc/mfile_format.md.
//
// Writers need not commit before closing: CloseFile, moveto and the
// destructor write what still waits in the buffer (the destructor swallows
// a failure there, so writers that must know call MCommit or CloseFile).
// A file that stays on disk is flushed (fsync) by CloseFile; while it is
// written, its writeback is started every kWritebackBytes, so that the
// flush finds little left to wait for.
// A field cut short by the end of the file raises; only a clean end between
// records is reported as the end (ReadItemRow, ReadEntry).
//
// Every failure raises CMFileException: "Error opening file %s" for opening,
// "Could not write <path>: <the system's reason>" for a failed write (a full
// disk says "No space left on device"), the bare wrap form "General Error
// (Module:MFile,Method:<method>)" for a short read, catalogue number 67 for a record cut short or a stored
// count that cannot be right. One thread at a time; not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Value.h"
#include "errors/Exception.h"
#include "platform/File.h"

NVX_EXCEPTION_CLASS(MFile);

class CItemsRow;
class CSortEntry;

// Open modes of CMFile::GetFile.
constexpr int kMFileCreate = 1;        // created or emptied; read-write; exclusive
constexpr int kMFileOpenAlways = 2;    // opened or created; read-write; exclusive
constexpr int kMFileReadOnly = 3;      // must exist; read only; shared with readers
// Extra option of CMFile::GetFile: the file is deleted when it is closed.
constexpr int kMFileDeleteOnClose = 1;

class CMFile {
 public:
  static constexpr int32_t kBufferSize = 5000;
  // The bytes written to a file that stays on disk between two starts of
  // its writeback.
  static constexpr int64_t kWritebackBytes = int64_t{4} << 20;
  // The largest text a stored int16 count can announce.
  static constexpr int32_t kMaxTextLength = 32767;

  CMFile() = default;
  ~CMFile();
  CMFile(const CMFile&) = delete;
  CMFile& operator=(const CMFile&) = delete;

  // Closes what was open, then opens path in mode 1, 2 or 3.
  int GetFile(const std::string& path, int mode, int options = 0);
  // Writes the waiting bytes, flushes a file that stays on disk, closes.
  int CloseFile();
  bool IsOpen() const { return file_.IsOpen(); }
  const std::string& Path() const { return path_; }

  // Buffered transfers: mwrite returns n (or for a transfer larger than the
  // buffer the count stored); mread returns n, or 0 when the file ends first.
  int64_t mwrite(const void* bytes, int64_t n);
  int MCommit();
  int64_t mread(void* destination, int64_t n);
  int FillBuffer();

  int WriteInt(int32_t value);
  int WriteShort(int16_t value);
  int WriteData(const CTimestamp& value);
  int WriteStr(const char* text, int32_t n);
  int WriteStrW(const char16_t* text, int32_t n);
  int WriteVoid(const void* bytes, int32_t n);
  int WriteItemRow(const CItemsRow& row);
  int WriteValue(const CValue& value);
  int WriteEntry(const CSortEntry& entry);

  int ReadInt(int32_t& value);
  int ReadShort(int16_t& value);
  int ReadDate(CTimestamp& value);
  // n bytes, then a zero at destination[n]: n + 1 bytes of room.
  int ReadStr(char* destination, int32_t n);
  int ReadStrW(char16_t* destination, int32_t n);
  int ReadData(void* destination, int32_t n);
  // Texts with their int16 length: a CStr in bytes, a CWStr in UTF-16
  // units. A text longer than kMaxTextLength raises instead of wrapping; a
  // negative length, or one reaching past the end of the file, raises.
  int WriteStr(const CStr& text);
  int WriteStr(const CWStr& text);
  int ReadStr(CStr& text);
  int ReadStr(CWStr& text);
  // True at a clean end of the file (no byte left); a row cut short raises.
  bool ReadItemRow(CItemsRow& row);
  // Reads a value whose type is preset.
  int ReadValue(CValue& value);
  // 1 at the end of the file, else 0 with the row and the key read.
  int ReadEntry(CSortEntry& entry);

  int Seek(int64_t position);
  // Seek, then fills the read buffer from there: a read after a move of
  // the position must not take bytes buffered from before it.
  int SeekAndFill(int64_t position);
  // Unless no_write is set, commits first; moves to the end and returns it.
  int64_t GetEndPosition(int no_write);
  int Rewind();
  int64_t WriteDirect(const void* bytes, int64_t n);
  // Reads n bytes at position straight into destination, then rewinds;
  // returns the count read.
  int64_t ReadAt(void* destination, int64_t n, int64_t position);
  // Hands the open file (and its position) to other, after writing what
  // waits in this buffer; this object is closed afterwards.
  int moveto(CMFile& other);

 private:
  // Copies up to n bytes and returns how many came (fewer only at the end).
  int64_t ReadUpTo(void* destination, int64_t n);
  // The typed reads of a sort pass are a few bytes each: when n bytes wait
  // in the read buffer, copies them as mread would and returns true; else
  // false with nothing done.
  bool TakeBuffered(void* destination, int64_t n);
  // The typed reads: exactly n bytes or the bare wrap error of method.
  void ReadExact(void* destination, int64_t n, const char* method);
  void WriteExact(const void* bytes, int64_t n, const char* method);
  // The texts with an int16 length; unit names the length's unit in errors.
  template <class Text>
  void WriteCounted(const Text& text, const char* unit, const char* method);
  template <class Text>
  void ReadCounted(Text& text, const char* method);
  bool AtEnd() const;
  // Writes the waiting bytes when the buffer holds bytes to write (not
  // bytes read); every move of the file position and every close does.
  void CommitPending();
  void RequireOpen(const char* method) const;
  // Writes n bytes at the file position; a file that CloseFile flushes has
  // its writeback started every kWritebackBytes, so that the data goes to
  // disk while the writer works and the flush at the close waits little.
  void WriteOut(const void* bytes, int64_t n);

  int32_t fill_ = 0;
  int32_t buffer_size_ = 0;
  std::unique_ptr<char[]> buffer_;
  int32_t buffer_position_ = 0;
  int mode_ = 0;
  // The buffer holds bytes waiting to be written rather than bytes read.
  bool writing_ = false;
  // Bytes written to a file that CloseFile flushes since the last start of
  // its writeback (WriteOut).
  int64_t unstarted_ = 0;
  std::string path_;
  File file_;
};
