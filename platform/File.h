// Files opened with a share mode, and temporary work files.
//
// What callers may rely on:
// - Sharing is enforced between every opener that goes through File, in
//   this process or another, with flock(2): an exclusive opener holds
//   LOCK_EX, a shared reader LOCK_SH. A second opener whose share mode
//   conflicts fails at once with FileOpenStatus::kBusy; nobody waits.
//   Two File objects of one process exclude each other exactly as two
//   processes do. Programs that do not use File are not held off (flock is
//   advisory). Descriptors are close-on-exec; a child forked without exec
//   shares them, and their locks, until both have closed them.
// - Opening never throws for a file-system reason: Open returns the reason
//   (not found, already exists, busy, other) with the errno, and the caller
//   decides what it means. Every operation on an open file throws
//   std::system_error carrying the errno when the system call fails.
// - A short read is never passed off as a full one: Read returns the count
//   it got (less than asked only at the end of the file) and ReadExact
//   returns false when the file ends first. Write writes everything or
//   throws.
// - kCreateTruncate empties an existing file only after its lock is taken,
//   so a busy file keeps its content.
// - A file opened with delete_on_close is unlinked when it is closed, when
//   its File is destroyed (also while an exception unwinds) and when a new
//   Open replaces it, so a failure leaves no work files behind. A process
//   that is killed leaves the file; its lock goes with the process.
// - A file that Open creates gets exactly the permissions asked for
//   (default kInstallationFileMode: owner and group read and write, nobody
//   else), whatever the caller's umask; an existing file keeps its mode.
// - PublishFile moves a finished file over its target atomically: readers
//   see the old file or the new one, never a mix, and the new content is on
//   disk before the name points at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class FileMode {
  kCreateTruncate,  // read-write; created, an existing file is emptied
  kCreateNew,       // read-write; created, kAlreadyExists when it exists
  kOpenOrCreate,    // read-write; created when missing
  kOpenReadWrite,   // read-write; must exist
  kOpenReadOnly,    // read only; must exist
};

enum class FileShare {
  kExclusive,  // no other opener may read or write while it is open
  kShareRead,  // other shared readers may open it; no exclusive opener may
};

// Files of an installation: read and written by the accounts of its group
// (the builder as an administrator, searches as a web server), by no one
// else, since findex, order, column, work and trace files hold the indexed
// data itself.
inline constexpr unsigned kInstallationFileMode = 0660;
// Files only their owner may read (keys, received streams).
inline constexpr unsigned kPrivateFileMode = 0600;

struct FileOpenOptions {
  bool delete_on_close = false;
  unsigned permissions = kInstallationFileMode;  // of a created file; the umask does not apply
};

enum class FileOpenStatus { kOpened, kNotFound, kAlreadyExists, kBusy, kFailed };

struct FileOpenResult {
  FileOpenStatus status = FileOpenStatus::kOpened;
  int error_number = 0;  // errno of the failed call; 0 when opened

  bool Opened() const { return status == FileOpenStatus::kOpened; }
  // A sentence for error messages, such as "the file is in use by another
  // opener" or the system's text of error_number.
  std::string Describe() const;
};

// File owns one descriptor and the flock on it, and for a temporary file the
// duty to unlink it. It reads and writes at its own file position without a
// buffer of its own (buffering is the typed files' business). Movable, not
// copyable; one thread at a time. Operations on an open file throw
// std::system_error; opening reports through FileOpenResult.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes what was open, then opens path. On failure the object stays
  // closed and an existing file keeps its content.
  // Requires: share == kShareRead only with kOpenReadOnly.
  FileOpenResult Open(const std::string& path, FileMode mode, FileShare share,
                      FileOpenOptions options = {});
  // Releases the lock and the descriptor; unlinks a delete_on_close file.
  // Never throws; a closed File stays closed.
  void Close() noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  // The open descriptor (-1 when closed), for a call that File does not
  // make on it (fchown); it stays File's.
  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }
  bool DeleteOnClose() const { return delete_on_close_; }
  // Turns the duty to unlink on or off, for example before a finished
  // temporary file is published.
  void SetDeleteOnClose(bool on) { delete_on_close_ = on; }

  // Each requires IsOpen(). Reads up to n bytes from the file position and
  // returns the count; fewer than n only at the end of the file.
  std::size_t Read(void* destination, std::size_t n);
  // True when n bytes were read; false when the file ended first (the bytes
  // that were there are in destination and the position is at the end).
  bool ReadExact(void* destination, std::size_t n);
  // Reads up to n bytes at position without moving the file position.
  std::size_t ReadAt(std::uint64_t position, void* destination, std::size_t n);
  // Writes all n bytes at the file position or throws.
  void Write(const void* source, std::size_t n);
  void Seek(std::uint64_t position);
  std::uint64_t Position() const;
  std::uint64_t Size() const;
  void Truncate(std::uint64_t size);
  // Has the system write the file's data to disk (fsync).
  void Flush();
  // Has the system start writing the file's changed data to disk without
  // waiting for it (sync_file_range), so that a later Flush finds less to
  // wait for. A hint: what it cannot start is left to Flush.
  void StartWriteback() noexcept;

 private:
  int fd_ = -1;
  std::string path_;
  bool delete_on_close_ = false;
};

// open(2) of path with flags (O_CLOEXEC added, EINTR retried); a file that
// the call creates gets exactly permissions, whatever the umask. Returns the
// descriptor, or -1 with errno set (a created file is removed again when its
// mode cannot be set). The one place that decides the mode of a new file.
int OpenWithMode(const std::string& path, int flags, unsigned permissions);

// Has the system write the data of the file at path to disk (fsync).
// Throws std::system_error naming the path.
void SyncFile(const std::string& path);

// Moves the finished file temp_path over target_path: fsync of the file,
// rename(2) (atomic; the old target is replaced, not deleted first), fsync of
// the target's folder so that the rename survives a crash. Both paths must
// lie on one file system. Throws std::system_error; on failure the target is
// untouched and temp_path stays for the caller to remove.
void PublishFile(const std::string& temp_path, const std::string& target_path);
