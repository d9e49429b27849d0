/*
 * Turns a file into an array of fixed-size blocks for the findex and order block files, checking
 * each block header as it is read. OpenFile fixes the block size from the unit count and counts
 * the blocks from the file size; MoveToBlock sets a tracked byte position that ReadBlock,
 * WriteBlock and SetLink then use. Writes go through Store, which seeks only when the descriptor
 * is not already at the tracked position and grows the block count when a write reaches past the
 * end. Every failure raises CBFileException, and damage raises kErrIndex after a trace that names
 * the file.
 */
#include "core/storage/BFile.h"

#include <cstring>
#include <system_error>

#include "core/storage/Block.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"

namespace {

// At most 511 x 64 = 32704 bytes per block, so a used length up to B - 1 still fits a 16-bit
// field.
constexpr int32_t kMaxUnits = 511;
constexpr int32_t kMaxLink = 32767;

[[noreturn]] void RaiseGeneral(const char* method) {
  throw CBFileException("General Error", method, nullptr);
}

// A system call failed inside method: traced with the system's reason.
[[noreturn]] void RaiseSystem(const char* method, const std::system_error& error) {
  // The system's reason goes only to the trace; the exception carries "General Error" alone.
  WriteTrace(1, std::string("ZIRORUDE_ERROR.BFile.") + method, "%s", error.what());
  RaiseGeneral(method);
}

// A write failed inside method: the message names the file and the
// system's reason (a full disk says "No space left on device").
[[noreturn]] void RaiseWriteFailure(const char* method, const std::string& path,
                                    const std::system_error& error) {
  WriteTrace(1, std::string("ZIRORUDE_ERROR.BFile.") + method, "%s", error.what());
  throw CBFileException("Could not write %S: %S", method, nullptr, path, error.code().message());
}

}  // namespace

int CBFile::OpenFile(const std::string& path, int mode, int32_t units) {
  CloseFile();
  FileMode file_mode = FileMode::kOpenReadOnly;
  FileShare share = FileShare::kShareRead;
  switch (mode) {
    case 1:
      file_mode = FileMode::kCreateTruncate;
      share = FileShare::kExclusive;
      break;
    case 2:
      file_mode = FileMode::kOpenOrCreate;
      share = FileShare::kExclusive;
      break;
    case 3:
      break;
    default:
      throw CBFileException("Unknown index mode", "OpenFile", nullptr);
  }
  // Checked before opening, so a bad unit count never creates or truncates a file in modes 1 and
  // 2.
  if (units < 1 || units > kMaxUnits) {
    throw CBFileException("Block size of %i units outside the format (1 to %i)", "OpenFile",
                          nullptr, units, kMaxUnits);
  }
  const FileOpenResult result = file_.Open(path, file_mode, share);
  if (!result.Opened()) {
    WriteTrace(1, "ZIRORUDE_ERROR.BFile.OpenFile", "Error opening file %s: %s", path,
               result.Describe());
    throw CBFileException("Error opening file %s", "OpenFile", nullptr, WidenAnsi(path));
  }
  block_size_ = units * 64;
  uint64_t size = 0;
  try {
    size = file_.Size();
  } catch (const std::system_error& error) {
    file_.Close();
    RaiseSystem("OpenFile", error);
  }
  // With 2 units (B = 128), a 384-byte file gives 3 blocks, while a 400-byte file leaves 16 bytes
  // over and is refused as damaged. The second test keeps the count within int32_t.
  if (size % static_cast<uint64_t>(block_size_) != 0 ||
      size / static_cast<uint64_t>(block_size_) > static_cast<uint64_t>(INT32_MAX)) {
    file_.Close();
    WriteTrace(1, "ZIRORUDE_ERROR.BFile.OpenFile",
               "Damaged block file %s: its size is not a whole number of blocks", path);
    throw CBFileException(kErrIndex, "OpenFile", nullptr);
  }
  block_count_ = static_cast<int32_t>(size / static_cast<uint64_t>(block_size_));
  path_ = path;
  position_ = 0;
  file_position_ = 0;
  return 0;
}

int CBFile::CloseFile() {
  file_.Close();
  return 0;
}

int CBFile::MoveToBlock(int32_t n) {
  // The product is taken in 64 bits, since n x B can pass INT32_MAX.
  if (!IsOpen() || n < 0) RaiseGeneral("MoveToBlock");
  position_ = static_cast<int64_t>(n) * block_size_;
  return 0;
}

void CBFile::SyncPosition() {
  // A write leaves the descriptor right after the bytes it wrote, so writing consecutive blocks
  // needs no seek.
  if (file_position_ == position_) return;
  file_.Seek(static_cast<uint64_t>(position_));
  file_position_ = position_;
}

void CBFile::CheckTransfer(const CBlock& block, const char* method) const {
  if (!IsOpen() || !block.IsOpen() || block.GetBlockSize() != block_size_ ||
      position_ % block_size_ != 0) {
    RaiseGeneral(method);
  }
}

int CBFile::ReadBlock(CBlock& block) {
  CheckTransfer(block, "ReadBlock");
  const int64_t block_no = position_ / block_size_;
  block.last_row_start_ = -1;
  size_t got = 0;
  try {
    // ReadAt takes its position explicitly, so no SyncPosition is needed first.
    got = file_.ReadAt(static_cast<uint64_t>(position_), block.buffer_.get(),
                       static_cast<size_t>(block_size_));
  } catch (const std::system_error& error) {
    RaiseSystem("ReadBlock", error);
  }
  position_ += static_cast<int64_t>(got);
  if (got < static_cast<size_t>(block_size_)) {
    WriteTrace(1, "ZIRORUDE_ERROR.BFile.ReadBlock",
               "Damaged block file %s: block %i is cut short (%i of %i bytes)", path_,
               static_cast<int32_t>(block_no), static_cast<int32_t>(got), block_size_);
    throw CBFileException(kErrIndex, "ReadBlock", nullptr);
  }
  int16_t used_length = 0;
  int16_t link = 0;
  std::memcpy(&used_length, block.buffer_.get(), 2);
  std::memcpy(&link, block.buffer_.get() + 2, 2);
  // The used length covers the 4 header bytes, so anything under 4 cannot be a block.
  if (used_length < 4 || used_length > block_size_ - 1) {
    WriteTrace(1, "ZIRORUDE_ERROR.BFile.ReadBlock",
               "Damaged block file %s: block %i has used length %i (accepted 4 to %i)", path_,
               static_cast<int32_t>(block_no), static_cast<int32_t>(used_length),
               block_size_ - 1);
    throw CBFileException(kErrIndex, "ReadBlock", nullptr);
  }
  // With 10 blocks, a link of 10 or a negative one is refused, and so is block 3 linking to
  // itself. A link of 0 is accepted for every block, block 0 included.
  if (link < 0 || link >= block_count_ || (link != 0 && link == block_no)) {
    WriteTrace(1, "ZIRORUDE_ERROR.BFile.ReadBlock",
               "Damaged block file %s: block %i links to block %i of %i", path_,
               static_cast<int32_t>(block_no), static_cast<int32_t>(link), block_count_);
    throw CBFileException(kErrIndex, "ReadBlock", nullptr);
  }
  block.used_length_ = used_length;
  block.link_ = link;
  block.position_ = 4;
  return 0;
}

void CBFile::Store(CBlock& block, const char* method) {
  block.ZeroTail();
  const int32_t used_length = block.used_length_;
  // Four bytes go over both header fields, the used length and the link.
  std::memcpy(block.buffer_.get(), &used_length, 4);
  try {
    SyncPosition();
    file_.Write(block.buffer_.get(), static_cast<size_t>(block_size_));
  } catch (const std::system_error& error) {
    RaiseWriteFailure(method, path_, error);
  }
  position_ += block_size_;
  file_position_ = position_;
  const int64_t blocks_reached = position_ / block_size_;
  // Writing at block_count_ appends, so the count grows by one there, and a rewrite leaves it as
  // it is.
  if (blocks_reached > block_count_) block_count_ = static_cast<int32_t>(blocks_reached);
  block.position_ = 4;
}

int CBFile::WriteBlock(CBlock& block) {
  CheckTransfer(block, "WriteBlock");
  // A write beyond the end would leave a hole of blocks without a header.
  if (position_ / block_size_ > block_count_) RaiseGeneral("WriteBlock");
  Store(block, "WriteBlock");
  return 0;
}

int CBFile::AddBlock(CBlock& block) {
  // A block_count_ of INT32_MAX is refused so that the appended block's count fits an int32_t.
  if (!IsOpen() || !block.IsOpen() || block.GetBlockSize() != block_size_ ||
      block_count_ == INT32_MAX) {
    RaiseGeneral("AddBlock");
  }
  block.position_ = 0;
  position_ = static_cast<int64_t>(block_count_) * block_size_;
  Store(block, "AddBlock");
  return 0;
}

int CBFile::SetLink(int32_t n, int32_t link) {
  // Only blocks that already exist can be patched, so this never extends the file.
  if (!IsOpen() || n < 0 || n >= block_count_) RaiseGeneral("SetLink");
  if (link < 0 || link > kMaxLink) {
    WriteTrace(1, "ZIRORUDE_ERROR.BFile.SetLink",
               "Link %i of block %i does not fit the 16-bit link field", link, n);
    throw CBFileException(kErrFindexTooLarge, "SetLink", nullptr);
  }
  const int16_t stored = static_cast<int16_t>(link);
  // The link lies in bytes 2-3 of the block, right after the used length.
  position_ = static_cast<int64_t>(n) * block_size_ + 2;
  try {
    SyncPosition();
    file_.Write(&stored, 2);
  } catch (const std::system_error& error) {
    RaiseWriteFailure("SetLink", path_, error);
  }
  position_ += 2;
  file_position_ = position_;
  return 0;
}
