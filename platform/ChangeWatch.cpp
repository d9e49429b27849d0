#include "platform/ChangeWatch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace change_watch {
namespace {

// Every change of an entry of a watched folder, or of a watched file or
// folder itself.
constexpr uint32_t kEntryEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_MOVE_SELF;
// A folder on the way: only its own move or removal. (These events concern
// the watched inode alone, so busy folders such as /tmp report nothing of
// their other entries.)
constexpr uint32_t kWayEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// Overlay's magic number, which linux/magic.h of older kernels lacks.
constexpr long kOverlayMagic = 0x794c7630;
constexpr long kF2fsMagic = 0xF2F52010;
// The most answers kept at one time.
constexpr size_t kMaxKept = 4096;

// Whether every change of the file system that holds folder is made through
// this kernel, so that inotify reports it.
bool LocalFileSystem(const std::string& folder) {
  struct statfs info;
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case kOverlayMagic:
    case kF2fsMagic:
      return true;
    default:
      return false;
  }
}

struct Answer {
  int result = 0;
  int error = 0;
  struct stat info {};
};

// The kept answers of the process and the inotify instance that tells when
// they must go. Invariant: every kept answer was taken after the watches
// that cover its path were in place, and no report has been read since.
class Watch {
 public:
  Watch() {
    ::pthread_atfork(nullptr, nullptr, [] { Forked().store(true); });
  }

  void Drain() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!Ready()) return;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        changed = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more to read. Anything else: trust nothing.
      if (got == 0 || errno != EAGAIN) changed = true;
      break;
    }
    if (changed) Forget();
  }

  int Ask(const std::string& path, struct stat& info, bool follow) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto& kept = kept_[follow ? 1 : 0];
    if (Ready()) {
      const auto found = kept.find(path);
      if (found != kept.end()) {
        info = found->second.info;
        if (found->second.result != 0) errno = found->second.error;
        return found->second.result;
      }
    }
    const bool keep = Ready() && Cover(path);
    Answer answer;
    answer.result =
        follow ? ::stat(path.c_str(), &answer.info) : ::lstat(path.c_str(), &answer.info);
    answer.error = answer.result != 0 ? errno : 0;
    if (keep) {
      // A process that checks ever new paths starts its list again.
      if (kept_[0].size() + kept_[1].size() >= kMaxKept) Forget();
      kept_[follow ? 1 : 0].emplace(path, answer);
    } else {
      // What was derived from this answer cannot be kept.
      ++epoch_;
    }
    info = answer.info;
    if (answer.result != 0) errno = answer.error;
    return answer.result;
  }

  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return kept_[0].size() + kept_[1].size();
  }

  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  // Whether the instance of this process is open (opened on first use, and
  // again in a forked child, which must not read its parent's reports).
  bool Ready() {
    if (forked_.load(std::memory_order_relaxed) && forked_.exchange(false)) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      tried_ = false;
      Forget();
    }
    if (fd_ < 0 && !tried_) {
      tried_ = true;
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return fd_ >= 0;
  }

  void Forget() {
    kept_[0].clear();
    kept_[1].clear();
    covered_.clear();
    ++epoch_;
  }

  // Puts path under watch: true when every watch its answer relies on is
  // in place (path absolute, its folder on a local file system).
  bool Cover(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    std::string self = path;
    while (self.size() > 1 && self.back() == '/') self.pop_back();
    const size_t slash = self.rfind('/');
    const std::string folder = slash == 0 ? "/" : self.substr(0, slash);
    // Every folder on the way, the folder itself included, as written and as
    // resolved.
    for (size_t end = 0; end != std::string::npos;) {
      end = folder.find('/', end + 1);
      const std::string way = end == std::string::npos ? folder : folder.substr(0, end);
      if (way.empty()) continue;
      if (!Add(way, kWayEvents, true) || !Add(way, kWayEvents, false)) return false;
    }
    if (!Add(folder, kEntryEvents, true)) return false;
    if (covered_.count("local:" + folder) == 0) {
      if (!LocalFileSystem(folder)) return false;
      covered_.insert("local:" + folder);
    }
    // The path itself: a folder reports changes of its entries, a link its
    // own replacement. A missing path is covered by its folder.
    if (self != folder) {
      if (!Add(self, kEntryEvents, true, true) || !Add(self, kWayEvents, false, true)) return false;
    }
    return true;
  }

  // Adds mask to the watch of path (following a last link or not); true
  // when in place (or, with may_miss, when path does not exist).
  bool Add(const std::string& path, uint32_t mask, bool follow, bool may_miss = false) {
    std::string key(1, follow ? 'F' : 'L');
    key += std::to_string(mask);
    key += ':';
    key += path;
    if (covered_.count(key) != 0) return true;
    const uint32_t flags = mask | IN_MASK_ADD | (follow ? 0 : IN_DONT_FOLLOW);
    if (::inotify_add_watch(fd_, path.c_str(), flags) < 0) {
      return may_miss && (errno == ENOENT || errno == ENOTDIR);
    }
    covered_.insert(std::move(key));
    return true;
  }

  // Set in a child of fork: the instance belongs to the parent.
  static std::atomic<bool>& Forked() {
    static std::atomic<bool> forked{false};
    return forked;
  }

  std::mutex mutex_;
  int fd_ = -1;
  // The instance was asked for (it stays closed when that failed).
  bool tried_ = false;
  std::atomic<bool>& forked_ = Forked();
  // By path: [0] lstat answers, [1] stat answers.
  std::unordered_map<std::string, Answer> kept_[2];
  // Watches in place since the last report, and folders found local.
  std::unordered_set<std::string> covered_;
  // Changed under the mutex, read without it.
  std::atomic<uint64_t> epoch_{1};
};

Watch& Instance() {
  static Watch watch;
  return watch;
}

thread_local int scope_depth = 0;
thread_local uint64_t statement_number = 0;
std::atomic<uint64_t> statements_begun{0};

}  // namespace

int Stat(const std::string& path, struct stat& info) {
  if (scope_depth == 0) return ::stat(path.c_str(), &info);
  return Instance().Ask(path, info, true);
}

int Lstat(const std::string& path, struct stat& info) {
  if (scope_depth == 0) return ::lstat(path.c_str(), &info);
  return Instance().Ask(path, info, false);
}

Scope::Scope() {
  if (scope_depth++ == 0) {
    statement_number = ++statements_begun;
    Instance().Drain();
  }
}

Scope::~Scope() {
  if (--scope_depth == 0) statement_number = 0;
}

uint64_t StatementNumber() { return statement_number; }

uint64_t Epoch() { return scope_depth == 0 ? 0 : Instance().Epoch(); }

bool Renew() {
  if (scope_depth == 0) return false;
  const uint64_t before = Instance().Epoch();
  Instance().Drain();
  if (Instance().Epoch() == before) return false;
  statement_number = ++statements_begun;
  return true;
}

size_t KeptCount() { return Instance().Count(); }

}  // namespace change_watch
