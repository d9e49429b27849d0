/*
 * Opens, creates and replaces files and folders on Linux while keeping each confined path inside
 * its configured root folders and away from hidden or reserved places. PathReach maps an absolute
 * path to its nearest root and opens the parent folder beneath that root, through openat2 with
 * RESOLVE_BENEATH or, where openat2 is absent, a walk of one component at a time that follows no
 * link. It then checks by device and inode that no folder on the way back up to the root is
 * hidden, and opens the last name. ReplaceEntry writes the bytes to a locked temporary beside the
 * entry and publishes it by fsync, rename and a folder fsync. FolderWalk walks a path one folder
 * at a time and follows only the links a rule accepts. Scope sets a thread's PathReach and
 * OfThread reads it, while the ReservedPlaces sets live in a process-wide list whose last entry is
 * the current one.
 */
#include "platform/Beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/CodePage.h"

namespace {

// Wraps an errno value as a std::system_error in the generic category, so callers can compare
// code() against std::errc values.
[[noreturn]] void ThrowErrno(int error_number, const std::string& what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

[[noreturn]] void ThrowOutside(const std::string& path) {
  ThrowErrno(EACCES, "the path is outside the server's data folder: " + path);
}

// Rejects a relative path if any of its components, separated by '/' or '\\', is one of the
// server's own names. This check runs before anything is opened.
void RefuseReserved(std::string_view relative, const std::string& path) {
  if (const auto reserved = ReservedComponent(relative)) {
    ThrowErrno(EACCES, "the path names the folder " + *reserved +
                           ", which is reserved for the server's own use: " + path);
  }
}

// The names of a path, "" and "." dropped.
std::vector<std::string> Components(std::string_view path) {
  // Example trace: "a//b/./c/" yields {"a","b","c"}. The empty pieces between the two slashes and
  // after the trailing slash are dropped, as is ".". A ".." is kept, so callers can refuse it.
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string_view name =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return names;
}

// Joins names[from, to) with '/'. For example, {"a","b","c"} with from 1 and to 3 gives "b/c", and
// from equal to to gives "".
std::string Join(const std::vector<std::string>& names, size_t from, size_t to) {
  std::string joined;
  for (size_t name_no = from; name_no < to; ++name_no) {
    if (!joined.empty()) joined += '/';
    joined += names[name_no];
  }
  return joined;
}

bool IsPlainName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// One component at a time, no link followed: where openat2 is missing.
int OpenByComponents(int folder, const std::vector<std::string>& names, int flags, unsigned mode) {
  // With no names, this reopens the folder itself with the caller's flags. No mode is passed
  // because nothing is created.
  if (names.empty()) return ::openat(folder, ".", flags | O_CLOEXEC);
  FileDescriptor current;
  int at = folder;
  // Every component except the last must be a folder, opened O_PATH and O_NOFOLLOW. current keeps
  // the newest one open while at borrows its descriptor.
  for (size_t name_no = 0; name_no + 1 < names.size(); ++name_no) {
    // ".." is refused with EXDEV, the error openat2 gives for a path that escapes RESOLVE_BENEATH,
    // so callers see the same error on both routes.
    if (names[name_no] == "..") {
      errno = EXDEV;
      return -1;
    }
    FileDescriptor next(::openat(at, names[name_no].c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) {
      // A link where a folder was expected reads ENOTDIR; it is a link that
      // is not followed, as openat2 reports it.
      struct stat status {};
      if (errno == ENOTDIR && ::fstatat(at, names[name_no].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    current = std::move(next);
    at = current.Get();
  }
  if (names.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  // Only the last name gets the caller's flags and mode, and it too is opened without following a
  // link.
  return ::openat(at, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

int OpenResolvingBeneath(int folder, std::string_view relative, int flags, unsigned mode) {
  // openat2 needs a non-empty path, so an empty relative path means the folder itself.
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // The kernel rejects a nonzero mode unless O_CREAT is set, so the mode is passed only when
  // creating.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // A rename anywhere on the system during the walk makes the kernel give
  // up with EAGAIN rather than risk a wrong answer: try again a few times.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS means the kernel has no openat2, so the component walk is used instead. Release hands
    // its descriptor to this function's plain int result.
    if (errno == ENOSYS) return OpenBeneathByComponents(folder, relative, flags, mode).Release();
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  // After 64 failed attempts this returns -1 with errno still EAGAIN or EINTR from the last try.
  return -1;
}

void SyncOrThrow(int fd, bool folder, const std::string& path) {
  // Some file systems cannot sync a folder (EINVAL); their renames are as
  // durable as they get.
  if (::fsync(fd) != 0 && !(folder && errno == EINVAL)) ThrowErrno(errno, "cannot sync " + path);
}

// A temporary file beside an entry, removed by the destructor unless it
// was published.
class TemporaryBeside {
 public:
  // The name is "<entry>.tmp" followed by a random number below 10^9, so it matches the pattern
  // RemoveStaleTemporaries looks for. O_EXCL makes a clash fail with EEXIST, which triggers a
  // retry with a new number, up to 101 attempts.
  TemporaryBeside(const PathEntry& entry, unsigned mode) : folder_(entry.folder.Get()) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
      name_ = entry.name + ".tmp" + std::to_string(random() % 1000000000);
      file_ = FileDescriptor(::openat(folder_, name_.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      static_cast<mode_t>(mode)));
      // The lock tells RemoveStaleTemporaries that a live writer owns it.
      // One that a remover took first is left to the remover.
      if (file_.Valid()) {
        if (::flock(file_.Get(), LOCK_EX | LOCK_NB) == 0) break;
        // A file this call created but could not lock stays on disk under its name, and the loop
        // tries a new name.
        file_ = FileDescriptor(-1);
        errno = EEXIST;
      }
      if (errno != EEXIST || attempt == 100) {
        ThrowErrno(errno, "cannot create a temporary file beside " + entry.path);
      }
    }
    // The mode given to openat is narrowed by the umask, so fchmod sets the exact mode. On failure
    // the file is unlinked before throwing, because the destructor does not run when a constructor
    // throws.
    if (::fchmod(file_.Get(), static_cast<mode_t>(mode)) != 0) {
      const int error_number = errno;
      ::unlinkat(folder_, name_.c_str(), 0);
      ThrowErrno(error_number, "cannot set the mode of a temporary file beside " + entry.path);
    }
  }
  // Unless Published was called, the name is removed. This covers every exception thrown between
  // construction and the rename.
  ~TemporaryBeside() {
    if (!published_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  TemporaryBeside(const TemporaryBeside&) = delete;
  TemporaryBeside& operator=(const TemporaryBeside&) = delete;

  int Get() const { return file_.Get(); }
  const std::string& Name() const { return name_; }
  // Called only after the rename succeeded, since the temporary name no longer exists once the
  // file has been renamed.
  void Published() { published_ = true; }

 private:
  int folder_;
  std::string name_;
  FileDescriptor file_;
  bool published_ = false;
};

// The reach Scope installed for this thread, or null. OfThread reads it.
thread_local const PathReach* t_reach = nullptr;

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

// Closes the held descriptor before taking the other one. The self check keeps a self-move from
// closing the descriptor it would keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Gives up ownership: the caller must close the returned descriptor, and this object is left
// holding -1.
int FileDescriptor::Release() { return std::exchange(fd_, -1); }

// ---- FolderWalk ----

namespace {

// The most links one walk follows, as the kernel's own limit.
constexpr int kMostLinks = 40;

// The default link rule trusts only links and folders that belong to root or to the effective user
// of this process.
bool RootOrThisAccount(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

}  // namespace

// The walk starts at "/" for an absolute path and at the working folder otherwise. Names are then
// consumed from the back of names_, one Enter at a time.
FolderWalk::FolderWalk(const std::string& path, LinkRule follows) : follows_(std::move(follows)) {
  const bool absolute = path.starts_with('/');
  reached_ = absolute ? "/" : ".";
  current_ = FileDescriptor(::open(reached_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current_.Valid()) {
    ThrowErrno(errno, "cannot open the folder " + reached_ + " to reach " + path);
  }
  PushNames(path);
}

void FolderWalk::PushNames(std::string_view path) {
  const std::vector<std::string> names = Components(path);
  // Pushed in reverse, so names_.back() is always the next name to enter. A link's target is
  // pushed on top of the names that remain after it.
  names_.insert(names_.end(), names.rbegin(), names.rend());
}

std::string FolderWalk::Below(const std::string& folder, const std::string& name) {
  // "." is not spelled out, so a relative walk reads "a/b" rather than "./a/b".
  if (folder == ".") return name;
  return folder + (folder.ends_with('/') ? "" : "/") + name;
}

std::string FolderWalk::SpelledBelow() const {
  const std::string next = Spelled();
  // names_[size-2] is the name after the next one, so this spells where the walk will be one step
  // further on.
  return names_.size() > 1 ? Below(next, names_[names_.size() - 2]) : next;
}

FolderWalk::Move FolderWalk::Enter() {
  const std::string next = names_.back();
  // ".." is the folder above the one reached, never a link.
  const int no_link = next == ".." ? 0 : O_NOFOLLOW;
  FileDescriptor entered(::openat(current_.Get(), next.c_str(),
                                  O_RDONLY | O_DIRECTORY | no_link | O_CLOEXEC));
  // A folder that can be searched but not read refuses O_RDONLY. O_PATH still yields a descriptor
  // good enough to keep walking from.
  if (!entered.Valid() && errno == EACCES) {
    entered = FileDescriptor(::openat(current_.Get(), next.c_str(),
                                      O_PATH | O_DIRECTORY | no_link | O_CLOEXEC));
  }
  if (entered.Valid()) {
    reached_ = Spelled();
    names_.pop_back();
    // holder_ keeps the folder just left open, together with the folder now entered.
    holder_ = std::move(current_);
    current_ = std::move(entered);
    return Move::kEntered;
  }
  // O_NOFOLLOW reports a link as ELOOP, and O_DIRECTORY reports a non-folder as ENOTDIR. Only
  // these two errors can mean a link that FollowLink may accept, and any other errno is a plain
  // failure.
  if (errno != ELOOP && errno != ENOTDIR) return Move::kFailed;
  return FollowLink(next);
}

FolderWalk::Move FolderWalk::FollowLink(const std::string& link) {
  // The link itself, opened once: what is judged is what is read.
  const FileDescriptor opened(::openat(current_.Get(), link.c_str(),
                                       O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat link_status {};
  struct stat folder_status {};
  if (!opened.Valid() || ::fstat(opened.Get(), &link_status) != 0 ||
      ::fstat(current_.Get(), &folder_status) != 0) {
    return Move::kFailed;
  }
  if (!S_ISLNK(link_status.st_mode)) {
    errno = ENOTDIR;
    return Move::kFailed;
  }
  // A folder that group or others can write, without the sticky bit, lets other accounts replace
  // the link, so the default rule refuses links in such a folder.
  const bool others_write = (folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                            (folder_status.st_mode & S_ISVTX) == 0;
  const bool follows = follows_ ? follows_(link_status, folder_status)
                                : RootOrThisAccount(link_status.st_uid) &&
                                      RootOrThisAccount(folder_status.st_uid) && !others_write;
  if (!follows) {
    // The refused link is recorded as it was spelled, and the walk fails with ELOOP.
    foreign_link_ = Spelled();
    errno = ELOOP;
    return Move::kFailed;
  }
  if (++links_ > kMostLinks) {
    errno = ELOOP;
    return Move::kFailed;
  }
  std::string target(PATH_MAX, '\0');
  // An empty path on an O_PATH descriptor of a link makes readlinkat read that link itself, the
  // very file whose owner was just judged.
  const ssize_t length = ::readlinkat(opened.Get(), "", target.data(), target.size());
  if (length < 0) return Move::kFailed;
  // A result that fills the whole buffer may be cut short, so it is refused as too long rather
  // than used truncated.
  if (length == 0 || static_cast<size_t>(length) == target.size()) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return Move::kFailed;
  }
  target.resize(static_cast<size_t>(length));
  // An absolute target restarts the walk at "/". A relative one resolves from the folder holding
  // the link, which current_ already is.
  if (target.front() == '/') {
    FileDescriptor root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) return Move::kFailed;
    current_ = std::move(root);
    reached_ = "/";
  }
  names_.pop_back();
  PushNames(target);
  link_status_ = link_status;
  return Move::kFollowedLink;
}

FileDescriptor OpenBeneathByComponents(int folder, std::string_view relative, int flags,
                                       unsigned mode) {
  // A leading '/' would escape the folder, so it fails with EXDEV, as RESOLVE_BENEATH would.
  if (!relative.empty() && relative.front() == '/') {
    errno = EXDEV;
    return FileDescriptor();
  }
  return FileDescriptor(OpenByComponents(folder, Components(relative), flags, mode));
}

FileDescriptor OpenBeneath(int folder, std::string_view relative, int flags, unsigned mode) {
  FileDescriptor fd(OpenResolvingBeneath(folder, relative, flags, mode));
  // With O_CREAT and O_EXCL the file was certainly made by this call, and fchmod replaces whatever
  // bits the umask removed. A failed fchmod returns an empty descriptor with errno set by fchmod.
  if (fd.Valid() && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
      ::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) {
    return FileDescriptor();
  }
  return fd;
}

void PublishEntry(int from_folder, const std::string& from_name, const PathEntry& entry) {
  // 1. The content reaches the disk under the temporary name.
  // 2. renameat(2) swaps the name over in one step, inside held folders.
  // 3. The folder's entry reaches the disk, so the swap survives a crash.
  {
    FileDescriptor file(::openat(from_folder, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid()) ThrowErrno(errno, "cannot open " + from_name);
    SyncOrThrow(file.Get(), false, from_name);
  }
  // renameat does not cross file systems (EXDEV), so the temporary must live on the same file
  // system as the entry's folder. ReplaceEntry places it in that same folder.
  if (::renameat(from_folder, from_name.c_str(), entry.folder.Get(), entry.name.c_str()) != 0) {
    ThrowErrno(errno, "cannot rename " + from_name + " to " + entry.path);
  }
  SyncOrThrow(entry.folder.Get(), true, entry.path);
}

// Removes the temporaries "<name>.tmp<digits>" beside entry that writers
// left when they died: a writer holds its temporary's exclusive flock from
// its creation to its rename, so one whose lock can be taken is no one's.
void RemoveStaleTemporaries(const PathEntry& entry) {
  // fdopendir takes ownership of its descriptor, so a second descriptor of the same folder is
  // opened. The entry keeps its own folder open this way.
  const int copy = ::openat(entry.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(copy), &::closedir);
  if (!directory) {
    ::close(copy);
    return;
  }
  const std::string prefix = entry.name + ".tmp";
  // Names are gathered before anything is unlinked, so removals do not disturb the readdir pass.
  std::vector<std::string> candidates;
  while (const dirent* item = ::readdir(directory.get())) {
    const std::string_view name = item->d_name;
    // The rest of the name must be one or more digits: "f.tmp42" matches, while "f.tmp" and
    // "f.tmp4x" do not.
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos) {
      candidates.emplace_back(name);
    }
  }
  for (const std::string& name : candidates) {
    const FileDescriptor temporary(::openat(entry.folder.Get(), name.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NONBLOCK keeps the open from blocking on an unusual file. The lock taken here is released
    // when temporary closes, right after the unlink.
    if (temporary.Valid() && ::flock(temporary.Get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(entry.folder.Get(), name.c_str(), 0);
    }
  }
}

void ReplaceEntry(const PathEntry& entry, std::string_view bytes, unsigned mode) {
  RemoveStaleTemporaries(entry);
  TemporaryBeside temporary(entry, mode);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(temporary.Get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 makes no progress, so it is treated as ENOSPC rather than looping
    // forever.
    if (put <= 0) ThrowErrno(put < 0 ? errno : ENOSPC, "cannot write beside " + entry.path);
    done += static_cast<size_t>(put);
  }
  // If publishing throws, the temporary's destructor removes the temporary name.
  PublishEntry(entry.folder.Get(), temporary.Name(), entry);
  temporary.Published();
}

std::optional<std::string> FindCaselessAt(int folder, std::string_view name) {
  // This is a second descriptor, because closedir closes the descriptor it owns and the caller's
  // folder must stay open.
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* directory = ::fdopendir(copy);
  if (directory == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  const std::string wanted = AnsiUpper(name);
  std::optional<std::string> found;
  while (const dirent* item = ::readdir(directory)) {
    // Names are compared in upper case through AnsiUpper. The first match in readdir order wins,
    // and the name is returned as spelled on disk.
    if (AnsiUpper(item->d_name) == wanted) {
      found = item->d_name;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

std::string ReadAll(const FileDescriptor& file, const std::string& path) {
  std::string bytes;
  char piece[16384];
  for (;;) {
    // The file is read in 16 KiB pieces until read returns 0. EINTR retries, and any other error
    // throws.
    const ssize_t got = ::read(file.Get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowErrno(errno, "cannot read " + path);
    if (got == 0) return bytes;
    bytes.append(piece, static_cast<size_t>(got));
  }
}

bool ShareAsDataFolder(int folder, const struct stat& data_folder) {
  struct stat info;
  // Group first: chown may clear the setgid bit.
  return ::fstat(folder, &info) == 0 &&
         (info.st_gid == data_folder.st_gid ||
          ::fchown(folder, static_cast<uid_t>(-1), data_folder.st_gid) == 0) &&
         ::fchmod(folder, 0770 | (data_folder.st_mode & S_ISGID)) == 0;
}

// Removes a folder and its content without following links. The take filter applies only to this
// folder's own entries, because nested folders are emptied completely. The first failure stops the
// removal and is returned; the result is empty on success.
std::optional<RemovalFailure> RemoveTreeAt(int parent, const std::string& name,
                                           const std::string& path,
                                           const std::function<bool(std::string_view)>& take) {
  // Each failure's errno is taken before its path is copied.
  const auto failed = [](const std::string& what, bool folder) {
    const int error = errno;
    return RemovalFailure{what, error, folder};
  };
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(path, true);
  // directory now owns fd, and fd stays usable for the fstatat and unlinkat calls below until the
  // unique_ptr closes it.
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(fd), &::closedir);
  if (!directory) {
    const RemovalFailure failure = failed(path, true);
    ::close(fd);
    return failure;
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(directory.get())) {
    const std::string_view entry = item->d_name;
    if (entry != "." && entry != ".." && (!take || take(entry))) names.emplace_back(entry);
  }
  for (const std::string& entry : names) {
    const std::string entry_path = path + "/" + entry;
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a file, so it is unlinked rather than
    // entered.
    if (::fstatat(fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
      if (auto failure = RemoveTreeAt(fd, entry, entry_path)) return failure;
    } else if (::unlinkat(fd, entry.c_str(), 0) != 0) {
      return failed(entry_path, false);
    }
  }
  // The folder itself is removed only after all its entries are gone. With a take filter that
  // skipped entries, this rmdir fails and is reported.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return failed(path, true);
  return std::nullopt;
}

MadeFolder MakeInstallationFolder(int parent, const std::string& name,
                                  const struct stat& data_folder) {
  MadeFolder result;
  // The folder is created private at 0700 and is opened up to the group only after its group and
  // mode are set.
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    result.error_number = errno;
    return result;
  }
  result.folder =
      FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // On success the result keeps the opened folder, so the caller works in the very folder it made.
  if (result.folder.Valid() && ShareAsDataFolder(result.folder.Get(), data_folder)) {
    result.status = MadeFolder::Status::kMade;
    return result;
  }
  result.status = MadeFolder::Status::kNotShared;
  // errno is read here from whichever step failed, the open or the sharing.
  result.error_number = errno;
  result.folder = FileDescriptor();
  // Still empty; only a folder is removed, whatever took the name since.
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  return result;
}

bool IsReservedName(std::string_view name) {
  // A match is case-insensitive: both sides are raised with AnsiUpper before comparing.
  const std::string upper = AnsiUpper(name);
  return std::any_of(std::begin(kServersOwnNames), std::end(kServersOwnNames),
                     [&upper](const char* own) { return upper == AnsiUpper(own); });
}

// ---- ReservedPlaces ----

namespace {

// Two stats refer to one file when their device and inode agree, whatever names led to them.
bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every set stays alive, so that a reference handed out never dangles.
std::mutex g_server_places_mutex;
// Only appended to, under the mutex. ServerReservedPlaces hands out references into it.
std::vector<std::unique_ptr<const ReservedPlaces>> g_server_places;

// The real form of folder ending in "/"; empty when it cannot be resolved.
std::string RealFolder(const std::string& folder) {
  std::error_code failure;
  std::string real = std::filesystem::weakly_canonical(folder, failure).string();
  if (failure || real.empty()) return std::string();
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  return real == "/" ? real : real + "/";
}

}  // namespace

// Returns the first place whose real form is at or above the path, unless an open folder inside
// that place also holds the path. For example, with place "/srv" and open folder "/srv/pub", the
// path "/srv/pub/x" is not held, while "/srv/etc/x" is held by "/srv".
std::optional<std::string> ReservedPlaces::Holding(const std::string& path) const {
  for (const std::string& place : paths_) {
    const std::string real = RealFolder(place);
    if (real.empty() || !RealPathBelow(real, path, true)) continue;
    const bool opened = std::any_of(open_.begin(), open_.end(), [&](const std::string& open) {
      const std::string real_open = RealFolder(open);
      return !real_open.empty() && real_open.size() > real.size() &&
             real_open.compare(0, real.size(), real) == 0 && RealPathBelow(real_open, path, true);
    });
    if (!opened) return place;
  }
  return std::nullopt;
}

// Checks by identity, so a descriptor reached through any link or other spelling of a place is
// still recognised.
std::optional<std::string> ReservedPlaces::OpenedAs(int fd) const {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::nullopt;
  for (const std::string& place : paths_) {
    struct stat status {};
    if (::stat(place.c_str(), &status) == 0 && SameIdentity(status, opened)) return place;
  }
  return std::nullopt;
}

// The entry is judged without following a link, so a link named like a place does not count as the
// place.
std::optional<std::string> ReservedPlaces::EntryAs(int folder, const std::string& name) const {
  struct stat entry {};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  for (const std::string& place : paths_) {
    struct stat status {};
    if (::stat(place.c_str(), &status) == 0 && SameIdentity(status, entry)) return place;
  }
  return std::nullopt;
}

std::string ReservedPlaces::Refusal(const std::string& path, const std::string& place) {
  return path + " lies in " + place + ", which no remote request reaches";
}

void SetServerReservedPlaces(std::vector<std::string> paths, std::vector<std::string> open) {
  // The new set is built before the lock is taken. From then on it is the set returned to every
  // caller.
  auto places = std::make_unique<const ReservedPlaces>(std::move(paths), std::move(open));
  std::lock_guard<std::mutex> hold(g_server_places_mutex);
  g_server_places.push_back(std::move(places));
}

const ReservedPlaces& ServerReservedPlaces() {
  // Until a set has been stored, callers get this default-constructed empty set.
  static const ReservedPlaces none;
  std::lock_guard<std::mutex> hold(g_server_places_mutex);
  return g_server_places.empty() ? none : *g_server_places.back();
}

std::optional<std::string> ReservedComponent(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = path.find_first_of("/\\", at);
    const std::string_view name =
        path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (IsReservedName(name)) return std::string(name);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> RealPathBelow(const std::string& root, const std::string& path,
                                         bool root_itself) {
  // root must end in '/', as RealFolder makes it, so the prefix test matches only whole
  // components.
  if (root.empty() || path.empty()) return std::nullopt;
  std::error_code failure;
  std::string real = std::filesystem::weakly_canonical(path, failure).string();
  if (failure) return std::nullopt;
  while (!real.empty() && real.back() == '/') real.pop_back();
  // For example, path "/srv/a/b" becomes "/srv/a/b/". With root "/srv/a/" this returns "b/". The
  // path "/srv/a" returns "" only when root_itself is set.
  real += '/';
  if (real.compare(0, root.size(), root) != 0) return std::nullopt;
  if (real.size() == root.size() && !root_itself) return std::nullopt;
  return real.substr(root.size());
}

// ---- PathReach ----

struct PathReach::Root {
  // The folder is held open, so paths are resolved from this folder even if its name is later
  // moved.
  FileDescriptor folder;
  PathUse use;  // kWrite: every use
  // The root's names as given and once links are resolved.
  std::vector<std::string> given, real;
  // Device and inode, the identity CheckNotHidden stops at when walking up.
  Identity identity;
};

PathReach::~PathReach() = default;

std::shared_ptr<const PathReach> PathReach::Confined(const std::string& writable,
                                                     const std::vector<std::string>& readable,
                                                     const std::vector<std::string>& hidden) {
  auto reach = std::shared_ptr<PathReach>(new PathReach());
  auto add = [&](const std::string& folder, PathUse use) {
    auto root = std::make_unique<Root>();
    // A writable root that cannot be opened is an error, while a readable one that cannot be
    // opened is skipped.
    root->folder = FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root->folder.Valid()) {
      if (use == PathUse::kWrite) ThrowErrno(errno, "cannot open the folder " + folder);
      return;
    }
    struct stat status {};
    ::fstat(root->folder.Get(), &status);
    root->identity = {status.st_dev, status.st_ino};
    root->use = use;
    root->given = Components(folder);
    char real[PATH_MAX];
    // If realpath fails, real stays empty and only the given spelling can match.
    if (::realpath(folder.c_str(), real) != nullptr) root->real = Components(real);
    reach->roots_.push_back(std::move(root));
  };
  add(writable, PathUse::kWrite);
  for (const std::string& folder : readable) add(folder, PathUse::kRead);
  reach->hidden_ = hidden;
  return reach;
}

const PathReach::Root* PathReach::Find(const std::string& path, PathUse use,
                                       std::string& relative) const {
  // Only absolute paths are matched, and any ".." refuses the path before the roots are compared.
  if (path.empty() || path.front() != '/') return nullptr;
  const std::vector<std::string> names = Components(path);
  for (const std::string& name : names) {
    if (name == "..") return nullptr;
  }
  // The root nearest to the path: a log folder inside the data folder is
  // read as the log folder (below a home that is otherwise hidden).
  const Root* found = nullptr;
  size_t found_size = 0;
  for (const auto& root : roots_) {
    if (use == PathUse::kWrite && root->use != PathUse::kWrite) continue;
    for (const std::vector<std::string>* spelling : {&root->given, &root->real}) {
      // A spelling no longer than the best match so far is skipped, so the longest match wins and
      // the first root wins a tie. For example, roots /srv/d (write) and /srv/d/log (read) give
      // "/srv/d/log/a" the root /srv/d/log with relative path "a" for reading. For writing, only
      // /srv/d qualifies, giving "log/a".
      if (spelling->empty() || (found != nullptr && spelling->size() <= found_size)) continue;
      if (spelling->size() > names.size() ||
          !std::equal(spelling->begin(), spelling->end(), names.begin())) {
        continue;
      }
      relative = Join(names, spelling->size(), names.size());
      found = root.get();
      found_size = spelling->size();
    }
  }
  return found;
}

bool PathReach::Holds(const std::string& path, PathUse use) const {
  if (!IsConfined()) return true;
  std::string relative;
  return Find(path, use, relative) != nullptr;
}

// Identities are read fresh on each call, so a hidden path that was made or replaced after
// Confined is still caught.
std::vector<PathReach::Identity> PathReach::HiddenNow() const {
  std::vector<Identity> identities;
  for (const std::string& path : hidden_) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) identities.push_back({status.st_dev, status.st_ino});
  }
  return identities;
}

void PathReach::CheckIdentity(int fd, const std::string& path,
                              const std::vector<Identity>& identities) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) ThrowErrno(errno, "cannot examine " + path);
  for (const Identity& hidden : identities) {
    if (hidden.device == status.st_dev && hidden.inode == status.st_ino) ThrowOutside(path);
  }
}

void PathReach::CheckNotHidden(int folder, const Root& root, const std::string& path,
                               const std::vector<Identity>& hidden) const {
  // An empty hidden list skips the walk, and a moved folder is not detected then.
  if (hidden.empty()) return;
  // Up from the folder to the root; a folder moved out of the root meanwhile
  // reaches "/" without meeting it.
  FileDescriptor current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The walk stops at the root's identity. Reaching "/" (whose parent is itself), failing to open
  // "..", or 4096 steps all end in the path counting as outside.
  for (int depth = 0; current.Valid() && depth < 4096; ++depth) {
    struct stat status {};
    if (::fstat(current.Get(), &status) != 0) break;
    if (status.st_dev == root.identity.device && status.st_ino == root.identity.inode) return;
    CheckIdentity(current.Get(), path, hidden);
    FileDescriptor parent(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent.Valid() || ::fstat(parent.Get(), &above) != 0 ||
        (above.st_dev == status.st_dev && above.st_ino == status.st_ino)) {
      break;
    }
    current = std::move(parent);
  }
  ThrowOutside(path);
}

FileDescriptor PathReach::Open(const std::string& path, int flags, PathUse use,
                               unsigned mode) const {
  if (!IsConfined()) {
    // An unconfined reach opens the path directly with no checks.
    FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.Valid()) ThrowErrno(errno, "cannot open " + path);
    return fd;
  }
  std::string relative;
  const Root* root = Find(path, use, relative);
  if (root == nullptr) ThrowOutside(path);
  RefuseReserved(relative, path);
  const std::vector<std::string> names = Components(relative);
  // The parent folder is opened beneath the root first, so it can be checked against the hidden
  // identities before the last name is opened beneath it. An empty relative path opens the root
  // itself.
  FileDescriptor folder = OpenBeneath(root->folder.Get(), Join(names, 0, names.empty() ? 0 : names.size() - 1),
                                      O_PATH | O_DIRECTORY);
  const std::vector<Identity> hidden = HiddenNow();
  if (folder.Valid()) CheckNotHidden(folder.Get(), *root, path, hidden);
  FileDescriptor fd = folder.Valid() ? OpenBeneath(folder.Get(), names.empty() ? "" : names.back(), flags, mode)
                                     : FileDescriptor();
  if (!fd.Valid()) {
    // EXDEV and ELOOP come from an escape attempt or a refused link, so they are reported as
    // outside the data folder.
    if (errno == EXDEV || errno == ELOOP) ThrowOutside(path);
    ThrowErrno(errno, "cannot open " + path);
  }
  // The opened file itself is checked too, so a hidden file reached through a hard link or another
  // name is refused.
  CheckIdentity(fd.Get(), path, hidden);
  return fd;
}

PathEntry PathReach::Entry(const std::string& path) const {
  PathEntry entry;
  entry.path = path;
  const std::vector<std::string> names = Components(path);
  // The path must end in a real name: "/", "x/." and "x/.." name no entry.
  if (names.empty() || !IsPlainName(names.back())) {
    ThrowErrno(EINVAL, "the path names no entry of a folder: " + path);
  }
  entry.name = names.back();
  if (!IsConfined()) {
    // Everything up to the last '/' is the folder. A bare name like "f" uses the working folder.
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (folder.empty()) folder = ".";
    entry.folder = FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entry.folder.Valid()) ThrowErrno(errno, "cannot open the folder of " + path);
    return entry;
  }
  std::string relative;
  // Entry always asks for a writable root, so its folder lies under a root marked kWrite.
  const Root* root = Find(path, PathUse::kWrite, relative);
  if (root == nullptr) ThrowOutside(path);
  RefuseReserved(relative, path);
  const std::vector<std::string> inside = Components(relative);
  if (inside.empty()) ThrowOutside(path);  // the root itself is no entry
  entry.folder = OpenBeneath(root->folder.Get(), Join(inside, 0, inside.size() - 1),
                             O_RDONLY | O_DIRECTORY);
  if (!entry.folder.Valid()) {
    if (errno == EXDEV || errno == ELOOP) ThrowOutside(path);
    ThrowErrno(errno, "cannot open the folder of " + path);
  }
  const std::vector<Identity> identities = HiddenNow();
  CheckNotHidden(entry.folder.Get(), *root, path, identities);
  // The entry itself may not be hidden either (a settings file beside
  // data files).
  struct stat status {};
  // An entry that does not exist yet is allowed, so it can be created.
  if (::fstatat(entry.folder.Get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    for (const Identity& hidden : identities) {
      if (hidden.device == status.st_dev && hidden.inode == status.st_ino) ThrowOutside(path);
    }
  }
  return entry;
}

const PathReach& PathReach::OfThread() {
  static const PathReach local;
  // Without a Scope on this thread, a default-constructed reach is returned.
  return t_reach != nullptr ? *t_reach : local;
}

// Scopes nest: each one saves the previous reach and restores it on destruction. Scopes must
// therefore end in reverse order on the thread that made them, and reach must outlive the Scope.
PathReach::Scope::Scope(const PathReach& reach) : previous_(t_reach) { t_reach = &reach; }

PathReach::Scope::~Scope() { t_reach = previous_; }
