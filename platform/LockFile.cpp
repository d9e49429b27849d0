#include "platform/LockFile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

constexpr const char* kDefaultLockFolder = "/tmp/norvex-locks";
constexpr const char* kLockFolderSetting = "lock_folder";
// Pause between two tries of a wait. Short against the shortest time-out
// callers use (1000 ms for a reader count).
constexpr std::chrono::milliseconds kRetryPause(5);
// Longest hex name kept whole; with ".lock" it stays well below NAME_MAX.
constexpr std::size_t kLongestHexName = 200;
// A cut name keeps this many leading hex digits before its hash.
constexpr std::size_t kCutHexName = 160;
constexpr int kWriterByte = 0;

[[noreturn]] void ThrowErrno(int error_number, const std::string& what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// FNV-1a, 64 bits.
std::uint64_t HashOf(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Creates each missing level of folder (mode 0700) and checks that the
// folder is a real folder of this user or of root, so that nobody else can
// plant lock files (or links) where we look for them.
void PrepareFolder(const std::string& folder) {
  for (std::string::size_type slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string level = folder.substr(0, slash);
    if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      ThrowErrno(errno, "cannot create the lock folder " + level);
    }
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) ThrowErrno(errno, "cannot examine the lock folder " + folder);
  if (!S_ISDIR(status.st_mode)) ThrowErrno(ENOTDIR, "the lock folder is not a folder: " + folder);
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    ThrowErrno(EACCES, "the lock folder belongs to another user: " + folder);
  }
}

// The hash of bytes as 16 hex digits, most significant first.
std::string HashHex(std::string_view bytes) {
  std::uint64_t hash = HashOf(bytes);
  std::string hex(16, '0');
  for (auto digit = hex.rbegin(); digit != hex.rend(); ++digit, hash >>= 4) {
    *digit = "0123456789ABCDEF"[hash & 0x0F];
  }
  return hex;
}

std::uint16_t ReaderBit(int byte) { return static_cast<std::uint16_t>(1u << byte); }

}  // namespace

std::string LockFolder() {
  std::optional<std::string> setting = RegistryRead(kLockFolderSetting);
  if (setting && !setting->empty()) return *setting;
  return kDefaultLockFolder;
}

std::string LockFilePath(const std::string& folder, std::string_view lock_name) {
  const std::string folded = AnsiUpper(lock_name);
  std::string name = Hex(folded);
  if (name.size() > kLongestHexName) {
    name = name.substr(0, kCutHexName) + "-" + HashHex(folded);
  }
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name + ".lock";
}

// ---------------------------------------------------------------- holders

WriterLockHold::WriterLockHold(WriterLockHold&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)) {}

WriterLockHold& WriterLockHold::operator=(WriterLockHold&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

WriterLockHold::~WriterLockHold() { Release(); }

void WriterLockHold::Release() noexcept {
  if (file_ == nullptr) return;
  file_->ReleaseByte(kWriterByte);
  file_->writer_held_ = false;
  file_ = nullptr;
}

ReaderLockHold::ReaderLockHold(ReaderLockHold&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), counts_(std::exchange(other.counts_, 0)) {}

ReaderLockHold& ReaderLockHold::operator=(ReaderLockHold&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, nullptr);
    counts_ = std::exchange(other.counts_, 0);
  }
  return *this;
}

ReaderLockHold::~ReaderLockHold() { Release(); }

int ReaderLockHold::Count() const { return std::popcount(static_cast<unsigned>(counts_)); }

void ReaderLockHold::Release() noexcept {
  if (file_ == nullptr) return;
  file_->ReleaseReaders(counts_);
  file_ = nullptr;
  counts_ = 0;
}

// ---------------------------------------------------------------- LockFile
//
// Byte states of one lock file, as seen by one LockFile object:
//   free --TryByte--> held by us --ReleaseByte / close--> free
//   free --another description's lock--> held elsewhere --its release,
//        close or process end--> free
// Invariants:
//   1. writer_held_ is true exactly while this object holds byte 0.
//   2. readers_held_ has bit k set exactly while this object holds byte k.
//   3. Each held byte has exactly one holder object, so one release never
//      drops a byte that another holder still counts on.

LockFile::LockFile(std::string_view lock_name, const std::string& folder)
    : path_(LockFilePath(folder, lock_name)) {
  PrepareFolder(folder);
  do {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) ThrowErrno(errno, "cannot open the lock file " + path_);
}

LockFile::~LockFile() {
  // Closing the description gives back every byte it holds.
  ::close(fd_);
}

int LockFile::ReaderCountsHeld() const { return std::popcount(static_cast<unsigned>(readers_held_)); }

bool LockFile::TryByte(int byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) ThrowErrno(errno, "cannot lock " + path_);
  }
  return true;
}

bool LockFile::WaitForByte(int byte, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (TryByte(byte)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

void LockFile::ReleaseByte(int byte) noexcept {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  // Unlocking a byte of an open description fails only for a bad
  // descriptor, which the constructor rules out.
  while (::fcntl(fd_, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

void LockFile::ReleaseReaders(std::uint16_t counts) noexcept {
  for (int byte = 1; byte <= kReaderCounts; ++byte) {
    if (counts & ReaderBit(byte)) ReleaseByte(byte);
  }
  readers_held_ = static_cast<std::uint16_t>(readers_held_ & ~counts);
}

std::optional<WriterLockHold> LockFile::LockWriter(std::chrono::milliseconds timeout) {
  // A second try on a byte we hold would succeed at once (the description
  // already owns it) and give two holders one lock.
  if (writer_held_) throw std::logic_error("the writer lock of " + path_ + " is already held by this object");
  if (!WaitForByte(kWriterByte, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  writer_held_ = true;
  return WriterLockHold(*this);
}

std::optional<ReaderLockHold> LockFile::LockReader(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (int byte = 1; byte <= kReaderCounts; ++byte) {
      if ((readers_held_ & ReaderBit(byte)) == 0 && TryByte(byte)) {
        readers_held_ |= ReaderBit(byte);
        return ReaderLockHold(*this, ReaderBit(byte));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

std::optional<ReaderLockHold> LockFile::LockAllReaders(std::chrono::milliseconds timeout_each) {
  std::uint16_t taken = 0;
  for (int byte = 1; byte <= kReaderCounts; ++byte) {
    if (readers_held_ & ReaderBit(byte)) continue;
    if (!WaitForByte(byte, std::chrono::steady_clock::now() + timeout_each)) {
      ReleaseReaders(taken);
      return std::nullopt;
    }
    taken |= ReaderBit(byte);
    readers_held_ |= ReaderBit(byte);
  }
  return ReaderLockHold(*this, taken);
}
