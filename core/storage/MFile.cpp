/*
 * Implements CMFile's buffered file of typed fields: one heap buffer either collects bytes waiting
 * to be written (writing_ set) or holds fill_ bytes read ahead, consumed from buffer_position_.
 * Typed writes and reads go through WriteExact and ReadExact, which copy straight into or out of
 * the buffer when the bytes fit and otherwise fall back to mwrite and mread. Reads, seeks and
 * closes first call CommitPending, so waiting bytes reach the file before the buffer is reused or
 * the position moves. Every write to the file goes through WriteOut, and platform errors surface
 * as CMFileException.
 */
#include "core/storage/MFile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "core/storage/FreeItem.h"
#include "core/STDFUN.h"
#include "errors/ErrorNumbers.h"

// Fields are memcpy'd from the values' own bytes, so the file's byte order is the machine's; on a
// big-endian machine every stored number would read back reversed.
static_assert(std::endian::native == std::endian::little,
              "stored fields are little-endian and copied as they lie in memory");

namespace {

// Used for failures that carry no system reason, so the message names only the method.
[[noreturn]] void ThrowGeneral(const char* method) { throw CMFileException::Wrap(method, nullptr); }

// A failed write names the file and the system's reason (a full disk says
// "No space left on device").
CMFileException WriteFailure(const char* method, const std::string& path,
                             const std::system_error& failure) {
  return CMFileException("Could not write %S: %S", method, nullptr, path,
                         failure.code().message());
}

[[noreturn]] void ThrowWriteFailure(const char* method, const std::string& path,
                                    const std::system_error& failure) {
  throw WriteFailure(method, path, failure);
}

}  // namespace

CMFile::~CMFile() {
  try {
    // Unlike CloseFile, no Flush is called here, so a file kept on disk is not synced by the
    // destructor.
    CommitPending();
  } catch (...) {
    // A destructor never throws; callers that must know close explicitly.
  }
}

int CMFile::GetFile(const std::string& path, int mode, int options) {
  // Commits and flushes whatever this object had open, so one CMFile can be reopened on a new
  // path; a failure there propagates before the new file is touched.
  CloseFile();
  buffer_ = std::make_unique<char[]>(kBufferSize);
  buffer_size_ = kBufferSize;
  buffer_position_ = 0;
  fill_ = 0;
  writing_ = false;
  unstarted_ = 0;
  mode_ = mode;
  FileOpenOptions open_options;
  open_options.delete_on_close = (options & kMFileDeleteOnClose) != 0;
  FileOpenResult result;
  switch (mode) {
    case kMFileCreate:
      result = file_.Open(path, FileMode::kCreateTruncate, FileShare::kExclusive, open_options);
      break;
    case kMFileOpenAlways:
      result = file_.Open(path, FileMode::kOpenOrCreate, FileShare::kExclusive, open_options);
      break;
    case kMFileReadOnly:
      result = file_.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead, open_options);
      break;
    default:
      throw CMFileException("Error opening file %s", "OpenFile", nullptr, WidenAnsi(path));
  }
  // The buffer is released so that RequireOpen rejects later calls on this half-opened object.
  if (!result.Opened()) {
    buffer_.reset();
    buffer_size_ = 0;
    throw CMFileException("Error opening file %s", "GetFile", nullptr, WidenAnsi(path));
  }
  // Set only on success; write-failure messages quote it.
  path_ = path;
  return 0;
}

int CMFile::CloseFile() {
  // The first failure is kept rather than thrown, so the file is always closed and the buffer
  // state reset before the error is rethrown.
  std::exception_ptr failure;
  try {
    CommitPending();
    // A delete-on-close file is not flushed, since it vanishes on Close.
    if (file_.IsOpen() && !file_.DeleteOnClose()) file_.Flush();
  } catch (const CMFileException&) {
    failure = std::current_exception();
  } catch (const std::system_error& flush) {
    // A failed Flush gets the "Could not write" form with the path.
    failure = std::make_exception_ptr(WriteFailure("CloseFile", path_, flush));
  }
  file_.Close();
  buffer_.reset();
  buffer_size_ = 0;
  buffer_position_ = 0;
  fill_ = 0;
  writing_ = false;
  if (failure) std::rethrow_exception(failure);
  return 0;
}

void CMFile::RequireOpen(const char* method) const {
  // Both are checked: after a failed open or a moveto one of them can be missing.
  if (!file_.IsOpen() || !buffer_) ThrowGeneral(method);
}

// Example: with 4 MiB (4,194,304 bytes) and full 5000-byte buffers, 838 writes reach 4,190,000, so
// writeback starts at the 839th (4,195,000) and the count restarts at 0.
void CMFile::WriteOut(const void* bytes, int64_t n) {
  file_.Write(bytes, static_cast<size_t>(n));
  // Delete-on-close files are never counted, since CloseFile does not flush them.
  if (file_.DeleteOnClose()) return;
  unstarted_ += n;
  if (unstarted_ >= kWritebackBytes) {
    file_.StartWriteback();
    unstarted_ = 0;
  }
}

void CMFile::CommitPending() {
  if (writing_ && buffer_position_ > 0) MCommit();
}

int64_t CMFile::mwrite(const void* bytes, int64_t n) {
  CSTDFUN::CheckInterrupt("mwrite");
  try {
    RequireOpen("mwrite");
    if (n < 0) ThrowGeneral("mwrite");
    // A block larger than the whole buffer goes to the file directly, after the waiting bytes so
    // the order on disk stays the order of the calls.
    if (n > buffer_size_) {
      CommitPending();
      WriteOut(bytes, n);
      return n;
    }
    // Switching from reading to writing discards the read-ahead bytes.
    if (!writing_) {
      buffer_position_ = 0;
      fill_ = 0;
    }
    // Example: with 4990 bytes waiting and n = 20, the 4990 are written first and the 20 then
    // start the buffer at 0.
    if (buffer_position_ + n > buffer_size_) MCommit();
    std::memcpy(buffer_.get() + buffer_position_, bytes, static_cast<size_t>(n));
    buffer_position_ += static_cast<int32_t>(n);
    writing_ = true;
    return n;
  } catch (const CMFileException&) {
    throw;
  } catch (const std::system_error& failure) {
    ThrowWriteFailure("mwrite", path_, failure);
  } catch (...) {
    ThrowGeneral("mwrite");
  }
}

int CMFile::MCommit() {
  // With nothing waiting it returns 0 without even checking that the file is open.
  if (!writing_) return 0;
  RequireOpen("MCommit");
  try {
    WriteOut(buffer_.get(), buffer_position_);
  } catch (const std::system_error& failure) {
    ThrowWriteFailure("MCommit", path_, failure);
  }
  buffer_position_ = 0;
  writing_ = false;
  return 0;
}

int CMFile::FillBuffer() {
  RequireOpen("FillBuffer");
  // The read below overwrites the buffer, so waiting writes must reach the file first.
  CommitPending();
  try {
    // fill_ is the count read; 0 at the end of the file.
    fill_ = static_cast<int32_t>(file_.Read(buffer_.get(), static_cast<size_t>(buffer_size_)));
  } catch (const std::system_error&) {
    fill_ = 0;
    ThrowGeneral("FillBuffer");
  }
  buffer_position_ = 0;
  return 0;
}

int64_t CMFile::ReadUpTo(void* destination, int64_t n) {
  RequireOpen("mread");
  CommitPending();
  auto* out = static_cast<char*>(destination);
  int64_t copied = 0;
  while (copied < n) {
    if (buffer_position_ >= fill_) {
      // A read larger than the buffer goes straight to its destination.
      if (n - copied >= buffer_size_) {
        size_t got = 0;
        try {
          got = file_.Read(out + copied, static_cast<size_t>(n - copied));
        } catch (const std::system_error&) {
          ThrowGeneral("FillBuffer");
        }
        // The buffer stays drained (position at fill_), so the next read refills it.
        return copied + static_cast<int64_t>(got);
      }
      FillBuffer();
      // Example: n = 10 with 4 bytes buffered and 3 left in the file copies 4, then 3, then meets
      // fill_ == 0 and returns 7.
      if (fill_ == 0) return copied;
    }
    const int64_t take = std::min<int64_t>(fill_ - buffer_position_, n - copied);
    std::memcpy(out + copied, buffer_.get() + buffer_position_, static_cast<size_t>(take));
    buffer_position_ += static_cast<int32_t>(take);
    copied += take;
  }
  return copied;
}

int64_t CMFile::mread(void* destination, int64_t n) {
  try {
    // All or nothing in the count: on a short read 0 comes back, yet the bytes copied stay in
    // destination and the position has passed them.
    return ReadUpTo(destination, n) == n ? n : 0;
  } catch (...) {
    ThrowGeneral("mread");
  }
}

bool CMFile::TakeBuffered(void* destination, int64_t n) {
  // Only a buffer of read-ahead bytes serves; a writing buffer or a shortfall leaves the slower
  // path to decide.
  if (writing_ || n < 0 || n > fill_ - buffer_position_ || !buffer_ || !file_.IsOpen()) {
    return false;
  }
  std::memcpy(destination, buffer_.get() + buffer_position_, static_cast<size_t>(n));
  buffer_position_ += static_cast<int32_t>(n);
  return true;
}

void CMFile::ReadExact(void* destination, int64_t n, const char* method) {
  if (TakeBuffered(destination, n)) return;
  // mread returns 0 on a short read, so any n > 0 that cannot be met raises; n = 0 passes.
  if (n < 0 || mread(destination, n) != n) ThrowGeneral(method);
}

void CMFile::WriteExact(const void* bytes, int64_t n, const char* method) {
  // As ReadExact: bytes that fit into a buffer that already collects
  // writes are copied here, as mwrite would.
  if (writing_ && n >= 0 && n <= buffer_size_ - buffer_position_ && buffer_ &&
      file_.IsOpen()) {
    std::memcpy(buffer_.get() + buffer_position_, bytes, static_cast<size_t>(n));
    buffer_position_ += static_cast<int32_t>(n);
    return;
  }
  if (n < 0 || mwrite(bytes, n) != n) ThrowGeneral(method);
}

int CMFile::WriteInt(int32_t value) {
  WriteExact(&value, sizeof value, "WriteInt");
  return 0;
}

int CMFile::WriteShort(int16_t value) {
  WriteExact(&value, sizeof value, "WriteShort");
  return 0;
}

int CMFile::WriteData(const CTimestamp& value) {
  WriteExact(&value, sizeof value, "WriteData");
  return 0;
}

int CMFile::WriteStr(const char* text, int32_t n) {
  WriteExact(text, n, "WriteStr");
  return 0;
}

int CMFile::WriteStrW(const char16_t* text, int32_t n) {
  // n counts UTF-16 units, two bytes each.
  WriteExact(text, int64_t{n} * 2, "WriteStrW");
  return 0;
}

int CMFile::WriteVoid(const void* bytes, int32_t n) {
  WriteExact(bytes, n, "WriteVoid");
  return 0;
}

int CMFile::WriteItemRow(const CItemsRow& row) {
  if (row.Items() == nullptr) ThrowGeneral("WriteItemRow");
  WriteExact(row.Items(), row.RowSize(), "WriteItemRow");
  return 0;
}

int CMFile::WriteValue(const CValue& value) {
  switch (value.type) {
    case kValueStr: {
      const size_t length = value.sval ? std::strlen(value.sval) : 0;
      // The bound keeps the int16 count written below from turning negative; a null text is
      // written as length 0.
      if (length > static_cast<size_t>(kMaxTextLength)) {
        throw CMFileException("Text of %i bytes is too long for a stored field", "WriteValue",
                              nullptr, static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
      }
      WriteShort(static_cast<int16_t>(length));
      WriteStr(value.sval, static_cast<int32_t>(length));
      return 0;
    }
    case kValueWStr: {
      const size_t length = value.wval ? std::char_traits<char16_t>::length(value.wval) : 0;
      if (length > static_cast<size_t>(kMaxTextLength)) {
        throw CMFileException("Text of %i bytes is too long for a stored field", "WriteValue",
                              nullptr,
                              static_cast<int32_t>(std::min<size_t>(length * 2, INT32_MAX)));
      }
      WriteShort(static_cast<int16_t>(length));
      WriteStrW(value.wval, static_cast<int32_t>(length));
      return 0;
    }
    case kValueInt:
      return WriteInt(value.ival);
    case kValueTimestamp:
      return WriteData(value.tval);
    // Other types write nothing, so the reader must preset the same type, and ReadValue skips them
    // alike.
    default:
      return 0;
  }
}

int CMFile::WriteEntry(const CSortEntry& entry) {
  // The row goes before the key; ReadEntry reads them in this order.
  if (entry.Row() != nullptr) WriteItemRow(*entry.Row());
  return WriteValue(entry.Key());
}

int CMFile::ReadInt(int32_t& value) {
  ReadExact(&value, sizeof value, "ReadInt");
  return 0;
}

int CMFile::ReadShort(int16_t& value) {
  ReadExact(&value, sizeof value, "ReadShort");
  return 0;
}

int CMFile::ReadDate(CTimestamp& value) {
  ReadExact(&value, sizeof value, "ReadDate");
  return 0;
}

int CMFile::ReadStr(char* destination, int32_t n) {
  ReadExact(destination, n, "ReadStr");
  destination[n] = '\0';
  return 0;
}

int CMFile::ReadStrW(char16_t* destination, int32_t n) {
  ReadExact(destination, int64_t{n} * 2, "ReadStrW");
  destination[n] = u'\0';
  return 0;
}

template <class Text>
void CMFile::WriteCounted(const Text& text, const char* unit, const char* method) {
  const size_t length = text.Length();
  if (length > static_cast<size_t>(kMaxTextLength)) {
    throw CMFileException(std::string("Text of %i ") + unit + " is too long for a stored field",
                          method, nullptr,
                          static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
  }
  WriteShort(static_cast<int16_t>(length));
  // The byte count is units times unit size: a CWStr of 10 units writes its 2-byte count, then 20
  // bytes.
  WriteExact(text.Text(), static_cast<int64_t>(length * sizeof(*text.Text())), method);
}

template <class Text>
void CMFile::ReadCounted(Text& text, const char* method) {
  int16_t length = 0;
  ReadExact(&length, sizeof length, method);
  if (length < 0) ThrowGeneral(method);
  // Room for the text and its zero; Reserve empties a smaller string.
  text.Reserve(static_cast<uint32_t>(length) + 1);
  ReadExact(text.Text(), int64_t{length} * static_cast<int64_t>(sizeof(*text.Text())), method);
  text.Text()[length] = 0;
  text.SCopy(text.Text(), length + 1);
}

int CMFile::WriteStr(const CStr& text) {
  WriteCounted(text, "bytes", "WriteStr");
  return 0;
}

int CMFile::WriteStr(const CWStr& text) {
  WriteCounted(text, "characters", "WriteStr(CWStr)");
  return 0;
}

int CMFile::ReadStr(CStr& text) {
  ReadCounted(text, "ReadStr");
  return 0;
}

int CMFile::ReadStr(CWStr& text) {
  ReadCounted(text, "ReadStr(CWStr)");
  return 0;
}

int CMFile::ReadData(void* destination, int32_t n) {
  ReadExact(destination, n, "ReadData");
  return 0;
}

bool CMFile::ReadItemRow(CItemsRow& row) {
  if (row.Items() == nullptr) ThrowGeneral("ReadItemRow");
  // The fast path means a whole row was taken, so false (not the end).
  if (TakeBuffered(row.Items(), row.RowSize())) return false;
  int64_t got = 0;
  try {
    got = ReadUpTo(row.Items(), row.RowSize());
  } catch (...) {
    ThrowGeneral("mread");
  }
  // True only when not one byte came, the clean end between records.
  if (got == 0) return true;
  // Some bytes but not a whole row is a record cut short.
  if (got < row.RowSize()) throw CMFileException(kErrMFile, "ReadItemRow", nullptr);
  return false;
}

int CMFile::ReadValue(CValue& value) {
  int16_t n = 0;
  switch (value.type) {
    case kValueStr:
      ReadShort(n);
      // A negative stored count is rejected before it reaches PreStr(n + 1), where -1 would ask
      // for no room at all.
      if (n < 0) throw CMFileException(kErrMFile, "ReadValue", nullptr);
      ReadStr(value.PreStr(n + 1), n);
      return 0;
    case kValueWStr:
      ReadShort(n);
      if (n < 0) throw CMFileException(kErrMFile, "ReadValue", nullptr);
      ReadStrW(value.PreStrW(n + 1), n);
      return 0;
    case kValueInt:
      ReadInt(value.ival);
      value.type = kValueInt;
      return 0;
    case kValueTimestamp:
      ReadDate(value.tval);
      value.type = kValueTimestamp;
      return 0;
    default:
      return 0;
  }
}

bool CMFile::AtEnd() const {
  // Buffered bytes mean more to read; only a drained buffer compares the file position with its
  // size, which already lies past those bytes.
  if (buffer_position_ < fill_) return false;
  try {
    return file_.Position() >= file_.Size();
  } catch (const std::system_error&) {
    // A failed size or position query counts as the end.
    return true;
  }
}

int CMFile::ReadEntry(CSortEntry& entry) {
  RequireOpen("ReadEntry");
  CommitPending();
  // 1 only at a clean end between records.
  if (AtEnd()) return 1;
  // Not at the end, so a row that does not come whole is cut short.
  if (entry.Row() != nullptr && ReadItemRow(*entry.Row())) {
    throw CMFileException(kErrMFile, "ReadItemRow", nullptr);
  }
  ReadValue(entry.Key());
  return 0;
}

int CMFile::Seek(int64_t position) {
  RequireOpen("Seek");
  CommitPending();
  try {
    file_.Seek(static_cast<uint64_t>(position));
  } catch (const std::system_error&) {
    ThrowGeneral("Seek");
  }
  return 0;
}

int CMFile::SeekAndFill(int64_t position) {
  Seek(position);
  return FillBuffer();
}

int64_t CMFile::GetEndPosition(int no_write) {
  RequireOpen("GetEndPosition");
  // With no_write set, bytes still waiting are not written, so the size returned leaves them out.
  if (no_write == 0) MCommit();
  try {
    const uint64_t size = file_.Size();
    file_.Seek(size);
    return static_cast<int64_t>(size);
  } catch (const std::system_error&) {
    ThrowGeneral("GetEndPosition");
  }
}

int CMFile::Rewind() {
  RequireOpen("Rewind");
  CommitPending();
  try {
    file_.Seek(0);
  } catch (const std::system_error&) {
    ThrowGeneral("Rewind");
  }
  // fill_ = 0 leaves buffer_position_ at or past it, so the next read refills from offset 0.
  fill_ = 0;
  return 0;
}

int64_t CMFile::WriteDirect(const void* bytes, int64_t n) {
  RequireOpen("WriteDirect");
  // Bytes waiting in the buffer are written first so they precede these; n <= 0 returns 0 after
  // that.
  MCommit();
  if (n <= 0) return 0;
  try {
    WriteOut(bytes, n);
  } catch (const std::system_error& failure) {
    ThrowWriteFailure("WriteDirect", path_, failure);
  }
  return n;
}

int64_t CMFile::ReadAt(void* destination, int64_t n, int64_t position) {
  RequireOpen("ReadAt");
  CommitPending();
  // The read-ahead bytes are dropped.
  fill_ = 0;
  auto* out = static_cast<char*>(destination);
  int64_t got = 0;
  try {
    while (got < n) {
      // Loops because one call may return fewer bytes; a 0 means the file ended and got is
      // returned short.
      const size_t piece = file_.ReadAt(static_cast<uint64_t>(position + got), out + got,
                                        static_cast<size_t>(n - got));
      if (piece == 0) break;
      got += static_cast<int64_t>(piece);
    }
  } catch (const std::system_error&) {
    ThrowGeneral("ReadAt");
  }
  // Whatever the position was before, afterwards it is 0 with the buffer empty.
  Rewind();
  return got;
}

int CMFile::moveto(CMFile& other) {
  try {
    // The receiver's own file is committed, flushed and closed first.
    if (other.IsOpen()) other.CloseFile();
    // With nothing open here, other is left closed.
    if (!IsOpen()) return 0;
    CommitPending();
    other.file_ = std::move(file_);
    other.path_ = path_;
    other.mode_ = mode_;
    // other gets a fresh empty buffer, so bytes this object read ahead are not handed on; other
    // continues at the file's own position.
    other.buffer_ = std::make_unique<char[]>(kBufferSize);
    other.buffer_size_ = kBufferSize;
    other.buffer_position_ = 0;
    other.fill_ = 0;
    other.writing_ = false;
    // The writeback count moves with the file, so the 4 MiB rhythm continues in other.
    other.unstarted_ = unstarted_;
    unstarted_ = 0;
    file_.Close();
    buffer_position_ = 0;
    fill_ = 0;
  } catch (...) {
    // Any failure, including one from other.CloseFile, becomes the bare wrap form.
    ThrowGeneral("moveto");
  }
  return 0;
}
