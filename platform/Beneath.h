// Opening files beneath a folder held by its descriptor, and the reach of
// file requests that name paths.
//
// What callers may rely on:
// - OpenBeneath resolves a relative path beneath a folder descriptor with
//   openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where the system has
//   no openat2, one component at a time with O_NOFOLLOW (so that no link at
//   all is followed). Either way no "..", absolute link or /proc link leads
//   out of the folder, and a folder renamed or swapped for a link while the
//   path is resolved cannot carry the open elsewhere: the open fails
//   (EXDEV or ELOOP) instead.
// - A PathEntry holds the folder of an entry open, so that what is done to
//   the entry (create, replace, unlink, mkdir) happens in that folder,
//   whatever is renamed on the way to it afterwards.
// - ReplaceEntry and PublishEntry replace an entry atomically: the new file
//   is written under a temporary name beside it, synced, renamed over it,
//   and the folder synced; a failure leaves the old entry and removes the
//   temporary file.
// - PathReach says where the file requests of a thread may go. The local
//   reach (the default) opens every path as given: programs run by their
//   own user keep their rights. A confined reach (a server's remote
//   session) maps an absolute path onto one of its roots, lexically ("..":
//   refused), and opens it beneath that root's descriptor, held since the
//   reach was made. The writable root takes every use; readable roots only
//   reading. Hidden files and folders (the settings file, the key and task
//   folders) are refused even where they lie below a root, and so is a path
//   that names one of the servers' own places (IsReservedName) anywhere
//   below a root.
// - Failures throw std::system_error carrying the errno and a sentence that
//   names the path; a path outside the reach fails with EACCES and
//   "outside the server's data folder", one naming a reserved folder with
//   EACCES and "reserved for the server's own use".
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// FileDescriptor owns one descriptor (closed by the destructor). Movable,
// not copyable.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// Opens relative beneath folder (see above) with flags (O_CLOEXEC added).
// A file created with O_CREAT | O_EXCL gets exactly mode, whatever the
// umask. "" and "." open the folder itself. Returns an invalid descriptor
// with errno set on failure.
FileDescriptor OpenBeneath(int folder, std::string_view relative, int flags, unsigned mode = 0);

// OpenBeneath's way where the system has no openat2: one component at a
// time, no link followed at all, ".." and absolute paths refused (EXDEV).
FileDescriptor OpenBeneathByComponents(int folder, std::string_view relative, int flags,
                                       unsigned mode = 0);

// FolderWalk reaches a folder from "/" (or, for a relative path, from the
// working folder) one name at a time, each opened without following a
// link, so that what a caller checks and changes on the way is the very
// folder it opened, whatever is renamed or swapped for a link meanwhile.
// A symbolic link on the way is followed only where no account but root
// and this one can have put it there: the link belongs to root or to this
// account, and so does the folder it stands in, which no other account may
// write to unless it is sticky (as /var/run, root's link to /run). Any
// other link stops the walk, and so do more than 40 links. A caller that
// knows who may have made a link gives its own rule instead (follows: the
// link's status and that of the folder it stands in; true to follow it).
// ".." opens the parent of the folder reached. Owns its descriptors; one
// thread at a time.
class FolderWalk {
 public:
  using LinkRule = std::function<bool(const struct stat& link, const struct stat& folder)>;
  // Throws std::system_error naming path when its first folder cannot be
  // opened.
  explicit FolderWalk(const std::string& path, LinkRule follows = nullptr);

  // Whether every name has been entered.
  bool AtEnd() const { return names_.empty(); }
  // Whether the next name is the last one (a link's target may add more).
  bool AtLast() const { return names_.size() == 1; }
  // The next name, and the path up to and including it as the walk spells
  // it (for messages): the folder reached and the name. A name reached
  // through a link is spelled where it really is, below "/" for an
  // absolute target and below the link's folder for a relative one, so
  // that a message names the level at fault and a command that it gives
  // acts on that level, not on what the link leads to.
  const std::string& Name() const { return names_.back(); }
  std::string Spelled() const { return Below(reached_, names_.back()); }
  // The path up to the name after the next one (the next one's own when
  // it is the last): the level that cannot be made when the next name is
  // not a folder.
  std::string SpelledBelow() const;
  // The folder reached, which holds the next name, and its path as the
  // walk spells it ("/" once an absolute link target is followed).
  int Folder() const { return current_.Get(); }
  const std::string& Reached() const { return reached_; }
  // The folder that held the folder reached when it was entered; -1 before
  // the first name is entered.
  int Holder() const { return holder_.Get(); }
  // Opens the next name as a folder (for reading where this account may
  // list it, else as a path only, through which it may still pass) and
  // moves to it (kEntered); for a link that it follows, puts the names of
  // the link's target in the link's place instead (kFollowedLink). kFailed,
  // with errno set, when it cannot: ELOOP for a link that is not followed
  // (ForeignLink then names it as given) or for too many links, ENOTDIR
  // for something that is not a folder, else openat's errno.
  enum class Move { kEntered, kFollowedLink, kFailed };
  Move Enter();
  const std::string& ForeignLink() const { return foreign_link_; }
  // The status of the last link followed, valid after Enter returned
  // kFollowedLink.
  const struct stat& LinkFollowed() const { return link_status_; }

 private:
  // Puts the names of path before those left.
  void PushNames(std::string_view path);
  // name spelled in folder ("." for the working folder at a relative
  // walk's start: name alone).
  static std::string Below(const std::string& folder, const std::string& name);
  // Follows the link name of the folder reached, when it may be followed.
  Move FollowLink(const std::string& link);

  std::vector<std::string> names_;  // the next name last
  FileDescriptor holder_;
  FileDescriptor current_;
  std::string reached_;
  int links_ = 0;
  std::string foreign_link_;
  LinkRule follows_;
  struct stat link_status_ {};
};

// An entry of a folder: the folder, open for reading (so that it can be
// listed and synced), and the entry's name in it.
struct PathEntry {
  FileDescriptor folder;
  std::string name;
  std::string path;  // for messages
};

// Writes bytes to a new file beside entry and renames it over the entry.
// The new file gets mode.
void ReplaceEntry(const PathEntry& entry, std::string_view bytes, unsigned mode);
// Moves the finished file from_name of from_folder over entry (fsync of the
// file, renameat, fsync of entry's folder). On failure nothing is moved.
void PublishEntry(int from_folder, const std::string& from_name, const PathEntry& entry);
// The name of an entry of folder that matches name whatever its case
// (Windows-1252 upper case); nullopt when there is none.
std::optional<std::string> FindCaselessAt(int folder, std::string_view name);
// Everything the open file holds from its current position.
std::string ReadAll(const FileDescriptor& file, const std::string& path);

// What MakeInstallationFolder did: made the folder (its descriptor in
// folder), could not make it (kNotMade; EEXIST when the name exists
// already), or made it but could not share it (kNotShared; the folder is
// removed again).
struct MadeFolder {
  enum class Status { kMade, kNotMade, kNotShared };
  Status status = Status::kNotMade;
  int error_number = 0;  // errno of the call that failed
  FileDescriptor folder;
};
// Makes the folder name in parent as every folder of an installation's
// data folder is: it takes the data folder's group and setgid bit (from
// data_folder, the data folder's status) and gives owner and group full
// access (0770), whatever the caller's umask, so that each account of the
// installation's group works in it as in the data folder; others get
// nothing, since a folder that they may write lets them replace the files
// in it. It is made for its owner alone first, never through a link that
// took its place, and shared once it has its group.
MadeFolder MakeInstallationFolder(int parent, const std::string& name,
                                  const struct stat& data_folder);
// Gives the open folder the data folder's group, setgid bit and 0770, as
// MakeInstallationFolder does; false (errno set) when it cannot.
bool ShareAsDataFolder(int folder, const struct stat& data_folder);

// What RemoveTreeAt could not remove: the entry's path (for messages), the
// errno of the call that failed, and whether the entry is a folder (one
// that could not be opened, or not be removed once emptied).
struct RemovalFailure {
  std::string path;
  int error_number = 0;
  bool folder = false;
};
// Removes the folder name of the open folder parent (path: its path, for
// messages) with everything in it, never through a link: each folder is
// opened relative to the one that holds it without following a link, a
// link in it is removed as a link, and so what goes is what lies in parent,
// whatever is renamed or swapped for a link on the way meanwhile. take,
// when given, chooses which entries of the folder itself go (with all that
// is in them); the folder is removed after them. Stops at the first entry
// that cannot be removed and names it; what was removed before stays
// removed. nullopt when all went.
std::optional<RemovalFailure> RemoveTreeAt(
    int parent, const std::string& name, const std::string& path,
    const std::function<bool(std::string_view)>& take = nullptr);

// The servers' own places in a data folder, which no request reaches:
// the synchronization server's receive folder and the lock file beside it
// that one server at a time holds (tools/nvxsyncserver.cpp), and the
// folder where an installation records the items it holds as replicas
// (core/sharing/ReplicaRecord.h).
inline constexpr char kReceiveFolderName[] = ".receive";
inline constexpr char kReceiveLockName[] = ".receive.lock";
inline constexpr char kReplicaFolderName[] = ".replicas";
inline constexpr const char* kServersOwnNames[] = {kReceiveFolderName, kReceiveLockName,
                                                   kReplicaFolderName};
// Whether name is the name of one of them, whatever its case (Windows-1252
// upper case).
bool IsReservedName(std::string_view name);
// The first name of path (names separated by "/" or a backslash) that is
// reserved; nullopt when there is none.
std::optional<std::string> ReservedComponent(std::string_view path);
// Where path lies below root (a real folder path ending in "/"), once ".."
// and links are resolved as far as they exist: the rest of its real path
// after root, ending in "/" ("" for root itself, only with root_itself);
// nullopt when it lies outside, root is empty or the path cannot be
// resolved.
std::optional<std::string> RealPathBelow(const std::string& root, const std::string& path,
                                         bool root_itself);

// ReservedPlaces: the places of an installation that no remote request
// reaches, wherever they lie (inside the data folder too): its home and
// everything in it (key files, server list, tasks), the settings file, the
// lock folder and the servers' own places. Every server refuses them
// through this one gate: by real path (".." and links resolved as far as
// the path exists) for paths that it resolves as text, and by identity
// (device and inode, so that a link or a second name of a place counts
// too) for what it opened. Immutable; threads may share it.
class ReservedPlaces {
 public:
  ReservedPlaces() = default;
  // open: folders that stay reachable where they lie inside a place (the
  // data folder, when an installation keeps it inside its home).
  explicit ReservedPlaces(std::vector<std::string> paths, std::vector<std::string> open = {})
      : paths_(std::move(paths)), open_(std::move(open)) {}

  const std::vector<std::string>& Paths() const { return paths_; }
  // The place that path is or lies in; nullopt when none.
  std::optional<std::string> Holding(const std::string& path) const;
  // The place that the open file or folder fd is; nullopt when none.
  std::optional<std::string> OpenedAs(int fd) const;
  // The place that the entry name of the open folder is (a link itself,
  // not followed); nullopt when none or when there is no such entry.
  std::optional<std::string> EntryAs(int folder, const std::string& name) const;
  // The sentence of a refusal: "<path> lies in <place>, which no remote
  // request reaches".
  static std::string Refusal(const std::string& path, const std::string& place);

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> open_;
};

// The reserved places of this process's servers, fixed when the server
// starts (before its first session); a process that sets none has none.
void SetServerReservedPlaces(std::vector<std::string> paths, std::vector<std::string> open);
const ReservedPlaces& ServerReservedPlaces();

enum class PathUse { kRead, kWrite };

// PathReach: see above. Immutable once made; threads may share it.
class PathReach {
 public:
  // The local reach.
  PathReach() = default;
  ~PathReach();
  PathReach(const PathReach&) = delete;
  PathReach& operator=(const PathReach&) = delete;

  // A confined reach. writable: the data folder; readable: folders that may
  // only be read (a log folder); hidden: files and folders never reached.
  // Folders that do not exist are left out (hidden ones) or refuse every
  // path below them (roots). Throws std::system_error when the writable
  // root cannot be opened.
  static std::shared_ptr<const PathReach> Confined(const std::string& writable,
                                                   const std::vector<std::string>& readable,
                                                   const std::vector<std::string>& hidden);

  bool IsConfined() const { return !roots_.empty(); }
  // Whether path names something of a root that use allows, by its
  // spelling alone (what is really there is decided when it is opened).
  bool Holds(const std::string& path, PathUse use) const;
  // Opens path (flags as for OpenBeneath); throws on failure.
  FileDescriptor Open(const std::string& path, int flags, PathUse use, unsigned mode = 0) const;
  // The folder that holds path's last name, opened for writing into it.
  PathEntry Entry(const std::string& path) const;

  // The reach of the calling thread: the local one unless a Scope says
  // otherwise.
  static const PathReach& OfThread();
  // Sets the calling thread's reach for its life; the reach must outlive it.
  class Scope {
   public:
    explicit Scope(const PathReach& reach);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const PathReach* previous_;
  };

 private:
  struct Root;
  struct Identity {
    unsigned long long device, inode;
  };
  // The root that holds path for use, and the path relative to it; null
  // when none does.
  const Root* Find(const std::string& path, PathUse use, std::string& relative) const;
  // Refuses (throws) when folder or anything between it and root is hidden.
  void CheckNotHidden(int folder, const Root& root, const std::string& path,
                      const std::vector<Identity>& hidden) const;
  static void CheckIdentity(int fd, const std::string& path, const std::vector<Identity>& hidden);
  // What the hidden paths are now (a settings file is replaced, not
  // rewritten in place, so its identity changes).
  std::vector<Identity> HiddenNow() const;

  std::vector<std::unique_ptr<Root>> roots_;
  std::vector<std::string> hidden_;
};
