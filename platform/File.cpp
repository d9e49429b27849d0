#include "platform/File.h"

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

[[noreturn]] void ThrowErrno(int error_number, const std::string& what, const std::string& path) {
  throw std::system_error(error_number, std::generic_category(), what + " " + path);
}

FileOpenResult OpenFailure(int error_number) {
  switch (error_number) {
    case ENOENT:
      return {FileOpenStatus::kNotFound, error_number};
    case EEXIST:
      return {FileOpenStatus::kAlreadyExists, error_number};
    case EWOULDBLOCK:
      return {FileOpenStatus::kBusy, error_number};
    default:
      return {FileOpenStatus::kFailed, error_number};
  }
}

int OpenFlags(FileMode mode) {
  switch (mode) {
    case FileMode::kCreateTruncate:
    case FileMode::kOpenOrCreate:
      return O_RDWR | O_CREAT;
    case FileMode::kCreateNew:
      return O_RDWR | O_CREAT | O_EXCL;
    case FileMode::kOpenReadWrite:
      return O_RDWR;
    case FileMode::kOpenReadOnly:
      return O_RDONLY;
  }
  return O_RDONLY;
}

int OpenRetrying(const char* path, int flags, unsigned permissions) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new file's mode set to exactly permissions; false (errno set) when it
// cannot be, after removing the file again.
bool SetCreatedMode(int fd, const std::string& path, unsigned permissions) {
  if (::fchmod(fd, static_cast<mode_t>(permissions)) == 0) return true;
  const int error_number = errno;
  ::unlink(path.c_str());
  errno = error_number;
  return false;
}

// Owns a descriptor for the span of one function.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void FsyncPath(const std::string& path, int flags, bool folder) {
  ScopedFd fd(OpenRetrying(path.c_str(), flags, 0));
  if (fd.Get() < 0) ThrowErrno(errno, "cannot open", path);
  // Some file systems cannot sync a folder (EINVAL); their renames are as
  // durable as they get.
  if (::fsync(fd.Get()) != 0 && !(folder && errno == EINVAL)) ThrowErrno(errno, "cannot sync", path);
}

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int OpenWithMode(const std::string& path, int flags, unsigned permissions) {
  if ((flags & O_CREAT) == 0) return OpenRetrying(path.c_str(), flags, 0);
  // Whether this call creates the file decides whether its mode is ours to
  // set: try an exclusive create first, else open what is there; a file
  // removed in between is tried again.
  for (;;) {
    int fd = OpenRetrying(path.c_str(), flags | O_EXCL, permissions);
    if (fd >= 0) {
      if (SetCreatedMode(fd, path, permissions)) return fd;
      const int error_number = errno;
      ::close(fd);
      errno = error_number;
      return -1;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    fd = OpenRetrying(path.c_str(), flags & ~O_CREAT, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
}

std::string FileOpenResult::Describe() const {
  switch (status) {
    case FileOpenStatus::kOpened:
      return "the file is open";
    case FileOpenStatus::kBusy:
      return "the file is in use by another opener";
    default:
      return std::generic_category().message(error_number);
  }
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      delete_on_close_(std::exchange(other.delete_on_close_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    delete_on_close_ = std::exchange(other.delete_on_close_, false);
  }
  return *this;
}

FileOpenResult File::Open(const std::string& path, FileMode mode, FileShare share,
                          FileOpenOptions options) {
  // A shared reader of a writable file would let two writers in at once.
  assert(share == FileShare::kExclusive || mode == FileMode::kOpenReadOnly);
  Close();
  ScopedFd fd(OpenWithMode(path, OpenFlags(mode), options.permissions));
  if (fd.Get() < 0) return OpenFailure(errno);
  const int operation = (share == FileShare::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.Get(), operation) != 0) {
    if (errno != EINTR) return OpenFailure(errno);
  }
  // Emptied only now: a file that another opener holds keeps its content.
  if (mode == FileMode::kCreateTruncate && ::ftruncate(fd.Get(), 0) != 0) return OpenFailure(errno);
  fd_ = fd.Release();
  path_ = path;
  delete_on_close_ = options.delete_on_close;
  return {};
}

void File::Close() noexcept {
  if (fd_ < 0) return;
  // Unlinked while the lock is still held, so no other opener of the name
  // can meet the half-gone file.
  if (delete_on_close_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  delete_on_close_ = false;
}

std::size_t File::Read(void* destination, std::size_t n) {
  assert(IsOpen());  // reading a closed File is a caller's bug
  auto* bytes = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd_, bytes + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "cannot read", path_);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool File::ReadExact(void* destination, std::size_t n) { return Read(destination, n) == n; }

std::size_t File::ReadAt(std::uint64_t position, void* destination, std::size_t n) {
  assert(IsOpen());  // reading a closed File is a caller's bug
  auto* bytes = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, bytes + done, n - done, static_cast<off_t>(position + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "cannot read", path_);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void File::Write(const void* source, std::size_t n) {
  assert(IsOpen());  // writing a closed File is a caller's bug
  const auto* bytes = static_cast<const unsigned char*>(source);
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = ::write(fd_, bytes + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "cannot write", path_);
    }
    // write(2) stores nothing without an error only when the device is full.
    if (put == 0) ThrowErrno(ENOSPC, "cannot write", path_);
    done += static_cast<std::size_t>(put);
  }
}

void File::Seek(std::uint64_t position) {
  assert(IsOpen());  // seeking a closed File is a caller's bug
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) ThrowErrno(errno, "cannot seek in", path_);
}

std::uint64_t File::Position() const {
  assert(IsOpen());  // a closed File has no position
  off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) ThrowErrno(errno, "cannot seek in", path_);
  return static_cast<std::uint64_t>(position);
}

std::uint64_t File::Size() const {
  assert(IsOpen());  // a closed File has no size
  struct stat status {};
  if (::fstat(fd_, &status) != 0) ThrowErrno(errno, "cannot stat", path_);
  return static_cast<std::uint64_t>(status.st_size);
}

void File::Truncate(std::uint64_t size) {
  assert(IsOpen());  // truncating a closed File is a caller's bug
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) ThrowErrno(errno, "cannot truncate", path_);
}

void File::Flush() {
  assert(IsOpen());  // flushing a closed File is a caller's bug
  if (::fsync(fd_) != 0) ThrowErrno(errno, "cannot sync", path_);
}

void File::StartWriteback() noexcept {
  assert(IsOpen());  // a closed File has nothing to write
  // The whole file: pages already on their way or clean are passed over.
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SyncFile(const std::string& path) { FsyncPath(path, O_RDONLY, false); }

void PublishFile(const std::string& temp_path, const std::string& target_path) {
  // 1. The content reaches the disk under the temporary name.
  // 2. rename(2) swaps the name over in one step.
  // 3. The folder's entry reaches the disk, so the swap survives a crash.
  FsyncPath(temp_path, O_RDONLY, false);
  if (::rename(temp_path.c_str(), target_path.c_str()) != 0) {
    ThrowErrno(errno, "cannot rename " + temp_path + " to", target_path);
  }
  FsyncPath(FolderOf(target_path), O_RDONLY | O_DIRECTORY, true);
}
