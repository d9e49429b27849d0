// The "BFile" unit: files of fixed-size blocks, the layout of the findex
// block file (.sdx) and the order block file (.sri). See
// doc/block_file_format.md.
#pragma once

#include <cstdint>
#include <string>

#include "errors/Exception.h"
#include "platform/File.h"

NVX_EXCEPTION_CLASS(BFile);

class CBlock;

// CBFile is one open block file: blocks of B = units x 64 bytes, block n at
// bytes n x B to (n + 1) x B - 1, nothing outside the blocks. It reads a
// block, rewrites one in place, appends one at the end and patches the
// 16-bit link of one; each transfer is one system call for the whole block.
// It owns its descriptor (and the share lock of platform/File.h: modes 1 and
// 2 exclusive, mode 3 shared for reading) and closes it in its destructor.
// It borrows the CBlock of each call. One thread at a time.
//
// Every operation returns 0 or raises CBFileException. A failed write names
// the file and the system's reason ("Could not write <path>: No space left
// on device"); other system-call failures raise "General Error" naming the
// method. Damage raises catalogue error 53
// (kErrIndex): a file whose size is not a whole number of blocks, a block cut
// short by the end of the file, a used length outside 4 to B - 1, or a link
// outside the file or to the block itself. A link that the 16-bit field
// cannot hold raises error 29 (kErrFindexTooLarge).
class CBFile {
 public:
  CBFile() = default;
  ~CBFile() = default;
  CBFile(const CBFile&) = delete;
  CBFile& operator=(const CBFile&) = delete;

  // Mode 1: created, an existing file emptied, read-write, exclusive.
  // Mode 2: opened or created, read-write, exclusive.
  // Mode 3: must exist, read only, shared with other readers.
  // An open CBFile closes its file first. Units 1 to 511.
  int OpenFile(const std::string& path, int mode, int32_t units);
  int CloseFile();
  // The file position becomes n x B.
  int MoveToBlock(int32_t n);
  // Reads the block at the file position (a whole block boundary); the
  // block's position becomes 4, its used length and link those stored.
  int ReadBlock(CBlock& block);
  // Stores the used length over bytes 0-3 (so the link becomes 0) and zeroes
  // the unused bytes, then writes the block at the file position, which
  // must lie on an existing block or at the end of the file.
  int WriteBlock(CBlock& block);
  // As WriteBlock, at the end of the file.
  int AddBlock(CBlock& block);
  // Writes the link (0 to 32767) into bytes 2-3 of existing block n only.
  int SetLink(int32_t n, int32_t link);

  bool IsOpen() const { return file_.IsOpen(); }
  int32_t GetBlockSize() const { return block_size_; }
  // Blocks in the file: its size divided by B.
  int32_t GetBlockCount() const { return block_count_; }
  const std::string& GetPath() const { return path_; }

 private:
  // Checks that the file is open, the block matches its size and the file
  // position is a block boundary; raises "General Error" naming method.
  void CheckTransfer(const CBlock& block, const char* method) const;
  // Writes the block's B bytes at the file position after storing its used
  // length and zeroing its tail.
  void Store(CBlock& block, const char* method);
  // Moves the descriptor to the tracked file position when it is elsewhere.
  void SyncPosition();

  File file_;
  int32_t block_size_ = 0;
  std::string path_;
  // Tracked here so that a transfer needs no position query: the opener
  // holds the file exclusively or shares it only with readers.
  int64_t position_ = 0;
  int64_t file_position_ = 0;
  int32_t block_count_ = 0;
};
