// nvxsyncserver: repeats the index builder's file changes in a data folder
// of its own. It answers requests 111 (the files of a findex or an order
// replaced as one set), 112 (a key deleted from a findex), 113 (a file
// removed) and 114 (a file created or replaced), one per connection
// (core/wire/doc/stream_format.md).
//
// It writes only what replication makes, each file by its name pattern in
// the folder of a group that holds its kind and at no other depth
// ("[NORVEX_DATA]\" + group, folder and file name, "\" or "/" between):
// - 111: the files of one findex set (`<F>.sdx`, `.fst`, `.del`, `.rep` of
//   F and of its companions `<F>_ADD_<n>`, in Indexes) or one order set
//   (`<O>.sri`, `.srt`, `<O>_<column>.col`, in Orders);
// - 112: the deleted-key file `<F>.del` of a findex (Indexes);
// - 113 and 114: the chunk file `<INDEX>.chk` of a flex-data index
//   (Indexes), the one group file that the builders replicate by itself.
// Any other name, extension or depth, and any name holding a NUL or
// another control character, is refused with a message naming it, and so
// is every place that no remote request reaches (platform/Beneath.h,
// ReservedPlaces: home and everything in it, the settings file, the key
// files, the lock folder, the servers' own folders), wherever it lies,
// inside the data folder too. Each name is resolved one folder at a time
// beneath the data folder's descriptor (matched whatever its case); a
// path that would leave the folder by a symbolic link, or that leads into
// the receive folder or a reserved place by one, is refused.
//
// Replicas: an item (findex, order, or flex-data index by its chunk file)
// that it receives is recorded as a replica of the peer's address
// (core/sharing/ReplicaRecord.h) before it is first published; the record of an
// item goes once a replicated drop removed its files (the chunk file of a
// flex-data index among them: it outlives the index's parts). An item that exists
// here without a record was built on this installation: no request
// replaces, changes or removes it, nor any file that its readers read under
// another name: a findex named as a companion ("<F>_ADD_<n>") is refused,
// companions arriving only in their findex's set, and so is a set that
// carries a companion file of a new findex that exists here, a part
// "<P>_R_<n>" of a flex-data index P built here or a column file
// "<P>_<column>.col" of an order P built here. Requests 111 and 112 decide
// and write under the builder's statement lock of the item
// (core/sharing/StatementLocks.h).
//
// Files are replaced by a temporary file renamed into place (mode 0660),
// under the writer lock and all reader counts of the locks the file's
// readers take. A set (request 111) arrives whole in the receive folder
// before anything of it is published; then, under the locks the builder
// publishes under, a findex set is published as the flex-data indexer
// publishes one (with its journal, core/sharing/FindexSet.h) and an order as the
// builder publishes one (core/sharing/OrderReplace.h). A reader of this data
// folder, which takes those locks, sees the whole old set or the whole new
// one; a publish cut off by a kill is undone by the next reader or publish
// of that findex or order, and before a key deletion changes the findex's
// .del (request 112). A set that only removes files is a findex or an
// order dropped: a reader sees it whole or not at all. Every write of a
// request (111 to 114) happens under the item's publish lock, and only
// while the item is still the generation found when the request took its
// locks (core/sharing/PublishLock.h): a request whose statement lock the
// lock server ended, after which another writer changed the item (a local
// DROP of the replica), writes nothing, and a request that cannot give its
// statement lock back fails, so that the builder sends the item again.
//
// File items are taken only by requests 111 and 114, together at most the
// "server_syncronize_max_file" setting's bytes (default 1 GiB) per
// request, into the receive folder ".receive" of the data folder; a
// received file that was not renamed into place is removed when its
// request ends, whatever happened, and what a stopped server left there is
// removed at its start, in the data folder that the server holds open and
// locked (never by a path that may lead elsewhere by then). Every file
// received goes into the receive folder through its descriptor. Request
// 111 carries at most 10000 new and 10000 removed files, each path at most
// 4096 bytes.
// Replicated files get the installation's mode (0660), and the folders
// made for them the data folder's group and setgid bit with owner and group
// full access (0770), whatever the umask, and so does the receive folder,
// so that the server of any account of the installation empties what
// another's left there. One server at a time serves a data folder: a
// server holds an exclusive lock on the data folder's own descriptor for
// its whole life, taken before anything in the folder is touched
// (CReceiveLock), which no change to a name in the folder moves; the data
// folder itself keys it, whatever lock
// folder the settings name, so one folder by any name is one lock and two
// folders whose names differ only in case are two. A second server on the
// same folder refuses to start, naming the first one's process. Like the
// receive folder, the lock file is reserved: no request reaches it.
//
// Usage: nvxsyncserver [--address A] [--port N] [--data DIR]
// Defaults: 127.0.0.1, the "server_syncronize_port" setting, the "path"
// setting. The chosen port is printed as "listening on A:PORT".
// Exit status: 0 after a stop, 1 for a failure, 2 for a usage error
// (ServerExitStatusHelp, tools/RequestServer.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/connection/ConnectionRules.h"
#include "core/connection/ProgramStart.h"
#include "core/sharing/DeletedKeys.h"
#include "core/sharing/FindexSet.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/OrderReplace.h"
#include "core/sharing/PublishLock.h"
#include "core/sharing/ReplicaRecord.h"
#include "core/sharing/StatementLocks.h"
#include "core/sharing/StatementWarnings.h"
#include "core/connection/ShownLine.h"
#include "core/wire/Stream.h"
#include "flexdata/DrChunker.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"
#include "platform/StepPoints.h"
#include "tools/RequestServer.h"

namespace fs = std::filesystem;

namespace {

NVX_EXCEPTION_CLASS(SyncServer);

using replica_record::Kind;

constexpr int32_t kMaxDeletedKeys = 16 * 1024 * 1024;
inline constexpr char kSettingSyncMaxFile[] = "server_syncronize_max_file";
constexpr int64_t kDefaultMaxFile = int64_t{1} << 30;
// The longest text of a request (names and paths of the data folder), so
// that a set of many files holds little memory.
constexpr int32_t kMaxPathText = 4096;
inline constexpr char kDataToken[] = "[NORVEX_DATA]\\";
inline constexpr char kIndexesFolder[] = "Indexes";
inline constexpr char kOrdersFolder[] = "Orders";
inline constexpr char kChunkExtension[] = ".CHK";

// A name inside a path: not empty, not "." or "..", no control character.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\';
  });
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// A name a peer sent, refused when it holds a NUL or another control
// character (a NUL would cut it short where it is used).
std::string CheckedText(const std::string& text, const char* what) {
  if (HasControl(text)) {
    throw CSyncServerException("%S holding a control character refused: %S", "Handle", nullptr,
                               std::string(what), PrintableText(text));
  }
  return text;
}

// The entry of folder whose name matches name whatever its case, else name.
std::string MatchCase(int folder, const std::string& name) {
  return FindCaselessAt(folder, name).value_or(name);
}

bool Exists(int folder, const std::string& name) {
  return FindCaselessAt(folder, name).has_value();
}

// A path that leads to the open folder fd, ending in "/", for the units
// that work on paths: whatever is renamed on the way to the folder
// afterwards, it names the folder opened.
std::string FolderPath(int fd) { return "/proc/self/fd/" + std::to_string(fd) + "/"; }

// The findex (kSyncSetFindex) or order (kSyncSetOrder) of set that the file
// (upper case) belongs to: the findex or a companion of it with its block,
// data, deleted-key or replaced-key file; the order's information, key or
// column file. nullopt for any other file.
std::optional<std::string> SetOwner(int32_t kind, const std::string& set,
                                    const std::string& file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string base = file.substr(0, dot);
  const std::string extension = file.substr(dot);
  if (kind == kSyncSetFindex) {
    const std::set<std::string> extensions = {".SDX", ".FST", ".DEL",
                                              AnsiUpper(kReplacedKeysExtension)};
    if (extensions.count(extension) == 0) return std::nullopt;
    const std::string companion = set + kCompanionMark;
    const bool numbered =
        base.size() > companion.size() && base.compare(0, companion.size(), companion) == 0 &&
        base.find_first_not_of("0123456789", companion.size()) == std::string::npos;
    if (base == set || numbered) return base;
    return std::nullopt;
  }
  if ((extension == ".SRI" || extension == ".SRT") && base == set) return set;
  const std::string column = set + "_";
  if (extension == ".COL" && base.size() > column.size() &&
      base.compare(0, column.size(), column) == 0) {
    return set;
  }
  return std::nullopt;
}

// Where a replicated file goes: "[NORVEX_DATA]\<group>\<folder>\<file>"
// (either separator), the folder one of a group's folders by its name.
struct CTarget {
  std::string group;
  std::string folder;  // as the request names it
  std::string file;
  std::string path;    // as sent, for messages
};

// The target of token_path, whose folder must be wanted (whatever its
// case); throws naming the path for anything else.
CTarget Target(const std::string& token_path, const char* wanted) {
  CheckedText(token_path, "Path");
  if (token_path.compare(0, std::strlen(kDataToken), kDataToken) != 0) {
    throw CSyncServerException("Path outside the data folder: %S", "Resolve", nullptr,
                               token_path);
  }
  std::vector<std::string> names;
  std::string name;
  for (char c : token_path.substr(std::strlen(kDataToken)) + "\\") {
    if (c != '\\' && c != '/') {
      name.push_back(c);
      continue;
    }
    names.push_back(name);
    name.clear();
  }
  for (const std::string& each : names) {
    if (IsReservedName(each)) {
      throw CSyncServerException(
          "Path names the folder %S, which is reserved for the server's own use: %S",
          "Resolve", nullptr, each, token_path);
    }
    if (!IsPlainName(each)) {
      throw CSyncServerException("Path outside the data folder: %S", "Resolve", nullptr,
                                 token_path);
    }
  }
  if (names.size() != 3 || AnsiUpper(names[1]) != AnsiUpper(wanted)) {
    throw CSyncServerException(
        "Path %S is no file that replication makes: it writes only files of a group's %S "
        "folder (<group>\\%S\\<file>)",
        "Resolve", nullptr, token_path, std::string(wanted), std::string(wanted));
  }
  return {names[0], names[1], names[2], token_path};
}

// The flex-data index whose chunk file target is ("<INDEX>.chk", INDEX a
// plain name without a dot); throws naming the path for any other file.
std::string ChunkIndex(const CTarget& target) {
  const std::string file = AnsiUpper(target.file);
  const size_t dot = file.find('.');
  if (dot == 0 || dot == std::string::npos || file.substr(dot) != kChunkExtension) {
    throw CSyncServerException(
        "Path %S is no file that replication makes: requests 113 and 114 take only the chunk "
        "file <index>.chk of a flex-data index",
        "Resolve", nullptr, target.path);
  }
  return file.substr(0, dot);
}

const char* KindText(Kind kind) { return kind == Kind::kFindex ? "findex" : "order"; }

// CReceiveLock is the hold of one synchronization server on a data folder
// for the server's whole life: an exclusive flock(2) on the data folder's
// own descriptor, which the server holds open, so that the folder itself,
// whatever the settings' lock folder and by whichever name it is reached,
// decides which server serves it, and nothing done to a name in the folder
// (the lock file removed, renamed, or a link in its place) lets a second
// server in: a second server on the folder, of whichever account, refuses
// to start before it touches what the first receives. Nothing else of the
// system holds a flock on a folder longer than a moment (a link removed in
// a lock folder, platform/LockFile.cpp). Beside it the server holds the writer
// lock of ".receive.lock" (platform/LockFile.h), whose number is its
// process id (LockFile::WriteNumber, which writes no file of another name
// as well), so that the refusal names the running server where that file
// still tells it, and so that servers of earlier versions, which took that
// lock only, stay out as well. Owns the lock file; the locks go when the
// object does or the process ends. The constructor throws
// CSyncServerException when another server holds either lock, or when the
// lock file cannot be opened.
class CReceiveLock {
 public:
  CReceiveLock(int data_fd, const fs::path& data) {
    while (::flock(data_fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) Refuse(data_fd, data);
      if (errno != EINTR) {
        throw CSyncServerException("The data folder %S cannot be locked: %S", "Start", nullptr,
                                   data.string(), std::string(std::strerror(errno)));
      }
    }
    file_ = OpenFile(data_fd, data);
    try {
      hold_ = file_->LockWriter(std::chrono::milliseconds(0));
      if (!hold_) Refuse(data_fd, data);
      file_->WriteNumber(static_cast<std::uint64_t>(::getpid()));
    } catch (const std::system_error& error) {
      throw CSyncServerException("The receive folder %S cannot be locked: %S", "Start", nullptr,
                                 (data / kReceiveFolderName).string(), std::string(error.what()));
    }
  }

 private:
  [[noreturn]] static void Refuse(int data_fd, const fs::path& data) {
    const std::optional<std::uint64_t> holder = WriterHoldersNumber(data_fd, kReceiveLockName);
    throw CSyncServerException(
        "Another synchronization server%S serves the data folder %S: one server at a time "
        "receives into its folder %S",
        "Start", nullptr,
        holder && *holder != 0 ? " (process " + std::to_string(*holder) + ")" : std::string(),
        data.string(), (data / kReceiveFolderName).string());
  }

  static std::unique_ptr<LockFile> OpenFile(int data_fd, const fs::path& data) {
    try {
      return std::make_unique<LockFile>(data_fd, kReceiveLockName, data.string());
    } catch (const std::exception& error) {
      throw CSyncServerException("The receive folder %S cannot be locked: %S", "Start", nullptr,
                                 (data / kReceiveFolderName).string(), std::string(error.what()));
    }
  }

  std::unique_ptr<LockFile> file_;
  std::optional<WriterLockHold> hold_;  // given back before file_ closes
};

class CSyncServer {
 public:
  // Holds the data folder open and its receive lock, and makes the receive
  // folder, empty.
  explicit CSyncServer(fs::path data)
      : data_(std::move(data)),
        data_fd_(OpenDataFolder(data_)),
        receive_lock_(data_fd_.Get(), data_) {
    step_points::Reach("SyncServer.Locked");
    receive_fd_ = MakeReceiveFolder();
    if (::fstat(receive_fd_.Get(), &receive_identity_) != 0) {
      throw CSyncServerException("The receive folder %S cannot be examined: %S", "Start", nullptr,
                                 (data_ / kReceiveFolderName).string(),
                                 std::string(std::strerror(errno)));
    }
  }

  // One request; what it published stands even when a lock under which it
  // published was lost at the lock server afterwards, which is said on
  // standard error.
  void Handle(CECComClient& peer, int socket) {
    CStatementWarnings warnings;
    const auto say = [&warnings] {
      std::istringstream lines(WideToAnsi(warnings.Take()));
      for (std::string line; std::getline(lines, line);) {
        std::fprintf(stderr, "nvxsyncserver: warning: %s\n", ShownLine(line).c_str());
      }
    };
    try {
      HandleRequest(peer, socket);
    } catch (...) {
      say();
      throw;
    }
    say();
  }

 private:
  void HandleRequest(CECComClient& peer, int socket) {
    // Received files go into the receive folder through its descriptor,
    // whatever takes its name meanwhile.
    peer.SetReceiveFolder("/proc/self/fd/" + std::to_string(receive_fd_.Get()));
    peer.SetTextLimit(kMaxPathText);
    peer.CheckSOM();
    peer.ResetReplySlots();
    const int32_t request = peer.GetInt();
    if (request == kRequestSyncCopyFile || request == kRequestSyncReplaceSet) {
      peer.SetFileItemLimit(RegistryReadPositive(kSettingSyncMaxFile, kDefaultMaxFile));
    }
    builder_ = PeerAddress(socket, "an unknown builder");
    switch (request) {
      case kRequestSyncReplaceSet: {
        const int32_t kind = peer.GetInt();
        const std::string name = peer.GetText();
        const std::vector<CSimpleFile> files = peer.GetFileList(true);
        const int32_t removed_count = peer.GetInt();
        if (removed_count < 0 || removed_count > kMaxFileListCount) {
          throw CSyncServerException("Invalid count of removed files: %i. Accepted: 0 to %i",
                                     "ReplaceSet", nullptr, removed_count, kMaxFileListCount);
        }
        std::vector<std::string> removed;
        for (int32_t path_no = 0; path_no < removed_count; ++path_no) {
          removed.push_back(peer.GetText());
        }
        peer.CheckEOM();
        ReplaceSet(peer, kind, name, files, removed);
        break;
      }
      case kRequestSyncDeleteKey: {
        const std::string group = peer.GetText();
        const std::string findex = peer.GetText();
        const int32_t key = peer.GetInt();
        peer.CheckEOM();
        DeleteKey(group, findex, key);
        break;
      }
      case kRequestSyncDeleteFile: {
        const std::string path = peer.GetText();
        peer.CheckEOM();
        DeleteFile(path);
        break;
      }
      case kRequestSyncCopyFile: {
        CSimpleFile record;
        peer.Get(record, true);
        peer.CheckEOM();
        CopyFile(peer, record);
        break;
      }
      default:
        throw CSyncServerException("Unknown request %i", "Handle", nullptr, request);
    }
    CRequestServer::Reply(peer, 0, "");
  }

  // One file of a set: its name as sent, the findex (or order) it belongs
  // to, and the received file that replaces it (empty: the file goes).
  struct CSetFile {
    std::string name;
    std::string owner;
    std::string from;
  };

  // No request reaches the receive folder or a reserved place, by a name
  // or by a link to one, which the identity of each folder opened shows.
  void RefuseReserved(int folder, const std::string& path) const {
    struct stat status {};
    if (::fstat(folder, &status) != 0) {
      throw CSyncServerException("Folder of %S cannot be read", "Resolve", nullptr, path);
    }
    if (status.st_dev == receive_identity_.st_dev && status.st_ino == receive_identity_.st_ino) {
      throw CSyncServerException(
          "Path leads into the folder %S, which is reserved for the server's own use: %S",
          "Resolve", nullptr, std::string(kReceiveFolderName), path);
    }
    if (const auto place = ServerReservedPlaces().OpenedAs(folder)) {
      throw CSyncServerException("%S", "Resolve", nullptr, ReservedPlaces::Refusal(path, *place));
    }
  }

  // The folder of target, opened one folder at a time beneath the data
  // folder's descriptor (each name matched whatever its case; missing
  // folders made when create is set), and the file's name in it. A link
  // that leads out of its folder is refused, and so is a folder or file
  // that is the receive folder or a reserved place.
  PathEntry Walk(const CTarget& target, bool create) const {
    PathEntry entry;
    entry.folder = FileDescriptor(::openat(data_fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    entry.path = data_.string();
    for (const std::string& wanted : {target.group, target.folder}) {
      const std::string name = MatchCase(entry.folder.Get(), wanted);
      FileDescriptor next = OpenBeneath(entry.folder.Get(), name, O_RDONLY | O_DIRECTORY);
      if (!next.Valid() && errno == ENOENT && create) {
        MadeFolder made = MakeInstallationFolder(entry.folder.Get(), name, DataFolderStatus());
        if (made.status == MadeFolder::Status::kMade) {
          next = std::move(made.folder);
        } else if (made.status == MadeFolder::Status::kNotMade && made.error_number == EEXIST) {
          next = OpenBeneath(entry.folder.Get(), name, O_RDONLY | O_DIRECTORY);  // made meanwhile
        } else {
          throw CSyncServerException("Folder %S could not be made", "Resolve", nullptr,
                                     target.path);
        }
      }
      if (!next.Valid()) {
        const bool outside = errno == EXDEV || errno == ELOOP || errno == ENOTDIR;
        throw CSyncServerException(outside ? "Path outside the data folder: %S"
                                           : "Folder of %S not found",
                                   "Resolve", nullptr, target.path);
      }
      RefuseReserved(next.Get(), target.path);
      entry.folder = std::move(next);
      entry.path += "/" + name;
    }
    entry.name = MatchCase(entry.folder.Get(), target.file);
    entry.path += "/" + entry.name;
    if (const auto place = ServerReservedPlaces().EntryAs(entry.folder.Get(), entry.name)) {
      throw CSyncServerException("%S", "Resolve", nullptr,
                                 ReservedPlaces::Refusal(target.path, *place));
    }
    return entry;
  }

  // Removes what a stopped server of any account of the installation left
  // in the receive folder, and makes it anew as every folder of the data
  // folder is made (MakeInstallationFolder: the data folder's group and
  // setgid bit, 0770, whatever the umask), so that the next server, of
  // whichever account, can empty it. Both act on the data folder that the
  // lock was taken on, through its descriptor, and follow no link: the
  // receive folder of another data folder, which the path may lead to by
  // now, stays as it is. One that stays is named with the reason this
  // account cannot empty it.
  FileDescriptor MakeReceiveFolder() const {
    const fs::path path = data_ / kReceiveFolderName;
    std::optional<RemovalFailure> removal;
    struct stat status {};
    if (::fstatat(data_fd_.Get(), kReceiveFolderName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      // Anything but a folder (a link) goes as itself.
      if (S_ISDIR(status.st_mode)) {
        removal = RemoveTreeAt(data_fd_.Get(), kReceiveFolderName, path.string());
      } else if (::unlinkat(data_fd_.Get(), kReceiveFolderName, 0) != 0) {
        const int error = errno;
        removal = RemovalFailure{path.string(), error, false};
      }
    }
    MadeFolder made = MakeInstallationFolder(data_fd_.Get(), kReceiveFolderName,
                                             DataFolderStatus());
    if (made.status == MadeFolder::Status::kMade) return std::move(made.folder);
    if (made.status == MadeFolder::Status::kNotMade && made.error_number == EEXIST) {
      throw CSyncServerException("The receive folder %S exists but %S", "Start", nullptr,
                                 path.string(), WhyNotEmptied(removal));
    }
    throw CSyncServerException(made.status == MadeFolder::Status::kNotMade
                                   ? "The receive folder %S cannot be made: %S"
                                   : "The receive folder %S cannot be given the data folder's "
                                     "group and permissions: %S",
                               "Start", nullptr, path.string(),
                               std::string(std::strerror(made.error_number)));
  }

  // Why the receive folder, which exists, could not be removed (removal:
  // the failure of its removal).
  std::string WhyNotEmptied(const std::optional<RemovalFailure>& removal) const {
    struct stat status {};
    if (::fstatat(data_fd_.Get(), kReceiveFolderName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return "cannot be examined: " + std::string(std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) return "is not a folder: remove it";
    const std::string made_by = FolderStanding(status);
    if (status.st_uid != ::geteuid() &&
        ::faccessat(data_fd_.Get(), kReceiveFolderName, R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
      return "cannot be read by this account (" + made_by +
             "): remove it as that user or as root";
    }
    return "cannot be emptied by this account (" + made_by + "): " +
           (removal ? removal->path + ": " + std::strerror(removal->error_number)
                    : std::string("it was made again meanwhile"));
  }

  static FileDescriptor OpenDataFolder(const fs::path& data) {
    FileDescriptor folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) {
      throw CSyncServerException("The data folder %S cannot be opened: %S", "Start", nullptr,
                                 data.string(), std::string(std::strerror(errno)));
    }
    return folder;
  }

  // The data folder's status, which the folders made in it take on.
  struct stat DataFolderStatus() const {
    struct stat status;
    if (::fstat(data_fd_.Get(), &status) != 0) {
      throw CSyncServerException("The data folder %S cannot be read", "Resolve", nullptr,
                                 data_.string());
    }
    return status;
  }

  // Refuses a change of an item that was built on this installation: one
  // that exists in folder (files named by base and one of extensions) and
  // has no replica record. Returns whether it has a record.
  bool CheckReplica(int folder, const std::string& group, Kind kind, const std::string& item,
                    const std::vector<std::string>& files, const char* method) const {
    if (replica_record::BuilderAt(data_fd_.Get(), group, kind, item)) return true;
    for (const std::string& file : files) {
      if (Exists(folder, file)) {
        throw CSyncServerException(
            "The %S %S of group %S was built on this installation: the synchronization server "
            "replaces and removes only replicas",
            method, nullptr, std::string(KindText(kind)), AnsiUpper(item), AnsiUpper(group));
      }
    }
    return false;
  }

  // A companion arrives only as a file of its findex's set: a findex of a
  // companion's name ("<F>_ADD_<n>") is refused, whatever F is here.
  static void RefuseCompanionName(const std::string& findex, const char* method) {
    if (const std::optional<std::string> owner = CompanionOwner(findex)) {
      throw CSyncServerException(
          "%S is the name of a companion of the findex %S: a companion is replicated only with "
          "its findex",
          method, nullptr, findex, *owner);
    }
  }

  // The builder's statement lock of the item (writer lock), held by the
  // caller while it decides whether the item is a replica and writes it.
  static std::unique_ptr<CLockManager> LockStatement(Kind kind, const std::string& item) {
    const std::string name =
        std::string(kind == Kind::kFindex ? kFindexStatementLock : kOrderStatementLock) +
        AnsiUpper(item);
    auto lock = std::make_unique<CLockManager>(name.c_str());
    lock->LockWriter();
    return lock;
  }

  // Whether item is one built here: some of its files exist in folder and
  // it has no replica record.
  bool BuiltHere(int folder, const std::string& group, Kind kind, const std::string& item,
                 const std::vector<std::string>& files) const {
    if (replica_record::BuilderAt(data_fd_.Get(), group, kind, item)) return false;
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& file) { return Exists(folder, file); });
  }

  // Refuses a set any of whose files a reader of an item built here reads,
  // besides the set's own item (CheckReplica): the companions of a new
  // findex whose files are here already (a findex of that name, or what a
  // local one left); the parts "<P>_R_<n>" of a flex-data index P built
  // here (its findex or chunk file); the column files "<P>_<column>.col"
  // of an order P built here.
  void RefuseLocalReads(int folder, const std::string& group, Kind kind, const std::string& set,
                        bool replica, const std::vector<CSetFile>& files) const {
    const auto refuse = [&](const std::string& file, const char* what, const std::string& item) {
      throw CSyncServerException(
          "File %S of %S %S is read by the %S %S of group %S, which was built on this "
          "installation: the synchronization server writes only files of replicas",
          "ReplaceSet", nullptr, file, std::string(KindText(kind)), set, std::string(what), item,
          group);
    };
    if (kind == Kind::kFindex) {
      if (const std::optional<std::string> index = PartIndex(set)) {
        if (BuiltHere(folder, group, Kind::kFindex, *index,
                      {*index + ".sdx", *index + ".fst", *index + ".chk"})) {
          refuse(files.front().name, "flex-data index", *index);
        }
      }
      if (replica) return;
      for (const CSetFile& file : files) {
        if (file.owner != set && BuiltHere(folder, group, Kind::kFindex, set,
                                           {file.owner + ".sdx", file.owner + ".fst"})) {
          refuse(file.name, "findex", file.owner);
        }
      }
      return;
    }
    for (const CSetFile& file : files) {
      const std::string upper = AnsiUpper(file.name);
      if (!upper.ends_with(".COL")) continue;
      const std::string base = upper.substr(0, upper.size() - 4);
      for (size_t cut = base.find('_'); cut != std::string::npos; cut = base.find('_', cut + 1)) {
        const std::string order = base.substr(0, cut);
        if (order != set && BuiltHere(folder, group, Kind::kOrder, order, {order + ".sri"})) {
          refuse(file.name, "order", order);
        }
      }
    }
  }

  // The flex-data index P whose part "<P>_R_<collector>" name is; nullopt
  // for any other name.
  static std::optional<std::string> PartIndex(const std::string& name) {
    const std::string mark = "_R_";
    const size_t at = name.rfind(mark);
    if (at == std::string::npos || at == 0 || at + mark.size() == name.size() ||
        name.find_first_not_of("0123456789", at + mark.size()) != std::string::npos) {
      return std::nullopt;
    }
    return name.substr(0, at);
  }

  // Takes the writer lock and all reader counts of lock number of the
  // group's name.
  static std::unique_ptr<CLockManager> LockAll(const std::string& group, const std::string& name,
                                               int number) {
    auto lock = std::make_unique<CLockManager>();
    lock->SetLockName(AnsiUpper(group).c_str(), AnsiUpper(name).c_str(), number, 1);
    lock->LockAll();
    return lock;
  }

  // Request 113: a chunk file removed, under the chunk file's lock (also
  // while it is decided whether the index is a replica).
  void DeleteFile(const std::string& token_path) {
    const CTarget target = Target(token_path, kIndexesFolder);
    const std::string index = ChunkIndex(target);
    const PathEntry entry = Walk(target, false);
    const auto lock = LockAll(target.group, index, kChunkFileLock);
    const publish_lock::CItem item = publish_lock::ChunkFileItem(target.group, index);
    const uint64_t started = publish_lock::Generation(item);
    CheckReplica(entry.folder.Get(), target.group, Kind::kFindex, index,
                 {index + ".chk", index + ".sdx"}, "DeleteFile");
    const publish_lock::CPublish publish(item, started, "replication");
    if (::unlinkat(entry.folder.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      throw CSyncServerException("File %S could not be removed", "DeleteFile", nullptr, token_path);
    }
  }

  // Request 114: a chunk file created or replaced, under the chunk file's
  // lock; its index is recorded as a replica first.
  void CopyFile(CECComClient& peer, const CSimpleFile& record) {
    const std::string token_path = record.TransferName.Text() ? record.TransferName.Text() : "";
    const CTarget target = Target(token_path, kIndexesFolder);
    const std::string index = ChunkIndex(target);
    const PathEntry entry = Walk(target, true);
    // Decided and written under the lock the flex-data indexer writes the
    // chunk file under.
    const auto lock = LockAll(target.group, index, kChunkFileLock);
    const publish_lock::CItem item = publish_lock::ChunkFileItem(target.group, index);
    const uint64_t started = publish_lock::Generation(item);
    const bool recorded_now = !CheckReplica(entry.folder.Get(), target.group, Kind::kFindex,
                                            index, {index + ".chk", index + ".sdx"}, "CopyFile");
    if (recorded_now) {
      replica_record::RecordAt(data_fd_.Get(), DataFolderStatus(), target.group, Kind::kFindex,
                               index, builder_);
    }
    const std::string received = record.LocalPath.Text();
    try {
      const publish_lock::CPublish publish(item, started, "replication");
      PublishEntry(receive_fd_.Get(), ShareReceived(received), entry);
    } catch (const CException& caught) {
      if (recorded_now) replica_record::ForgetAt(data_fd_.Get(), target.group, Kind::kFindex, index);
      throw CSyncServerException("File %S could not be replaced", "CopyFile", &caught, token_path);
    } catch (const std::exception&) {
      if (recorded_now) replica_record::ForgetAt(data_fd_.Get(), target.group, Kind::kFindex, index);
      throw CSyncServerException("File %S could not be replaced", "CopyFile", nullptr, token_path);
    }
    peer.KeepReceivedFile(received);
  }

  // Gives the received file (its path as the stream received it) the
  // installation's mode: its group reads replicated files as it reads built
  // ones. The change is made on the file opened in the receive folder
  // without following a link, so that a link put in its place changes
  // nothing. Returns its name in the receive folder.
  std::string ShareReceived(const std::string& received) const {
    const std::string name = fs::path(received).filename().string();
    step_points::Reach("SyncServer.Received");
    const FileDescriptor file(::openat(receive_fd_.Get(), name.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.Valid() || ::fstat(file.Get(), &status) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open the received " + name);
    }
    if (!S_ISREG(status.st_mode)) {
      throw std::system_error(EINVAL, std::generic_category(),
                              "the received " + name + " is not a plain file");
    }
    if (::fchmod(file.Get(), kInstallationFileMode) != 0) {
      throw std::system_error(errno, std::generic_category(), "chmod " + name);
    }
    return name;
  }

  // Request 111. Every file of the set lies in one group's Indexes (a
  // findex) or Orders (an order) folder and belongs to the findex or order
  // named; once all have arrived (they are in the receive folder, as the
  // stream read them), the set is published under the locks its readers
  // take.
  void ReplaceSet(CECComClient& peer, int32_t kind, const std::string& name,
                  const std::vector<CSimpleFile>& received,
                  const std::vector<std::string>& removed) {
    if (kind != kSyncSetFindex && kind != kSyncSetOrder) {
      throw CSyncServerException("Unknown kind of set %i", "ReplaceSet", nullptr, kind);
    }
    const Kind item_kind = kind == kSyncSetFindex ? Kind::kFindex : Kind::kOrder;
    const char* what = KindText(item_kind);
    if (!IsPlainName(name) || HasControl(name)) {
      throw CSyncServerException("Invalid %S name %S", "ReplaceSet", nullptr, std::string(what),
                                 PrintableText(name));
    }
    const char* folder_name = kind == kSyncSetFindex ? kIndexesFolder : kOrdersFolder;
    const std::string set = AnsiUpper(name);
    if (kind == kSyncSetFindex) RefuseCompanionName(set, "ReplaceSet");
    std::optional<CTarget> first;  // of the first file: the set's group and folder
    std::vector<CSetFile> files;
    std::set<std::string> seen;
    auto add = [&](const std::string& token_path, const std::string& from) {
      const CTarget target = Target(token_path, folder_name);
      if (first && AnsiUpper(target.group) != AnsiUpper(first->group)) {
        throw CSyncServerException("The files of a set lie in one group's folder: %S",
                                   "ReplaceSet", nullptr, token_path);
      }
      if (!first) first = target;
      const std::optional<std::string> owner = SetOwner(kind, set, AnsiUpper(target.file));
      if (!owner) {
        throw CSyncServerException("File %S is no file of %S %S", "ReplaceSet", nullptr,
                                   token_path, std::string(what), name);
      }
      if (!seen.insert(AnsiUpper(target.file)).second) {
        throw CSyncServerException("File %S is named twice in one set", "ReplaceSet", nullptr,
                                   token_path);
      }
      files.push_back({target.file, *owner, from});
    };
    for (const CSimpleFile& record : received) {
      add(record.TransferName.Text() ? record.TransferName.Text() : "",
          record.LocalPath.Text() ? record.LocalPath.Text() : "");
    }
    for (const std::string& path : removed) add(path, std::string());
    if (files.empty()) return;
    // A new order's information file comes first; an order dropped (a set
    // that only removes files) has none.
    if (kind == kSyncSetOrder && !received.empty() &&
        AnsiUpper(files.front().name) != set + ".SRI") {
      throw CSyncServerException("The first file of order %S is not its information file",
                                 "ReplaceSet", nullptr, name);
    }
    const bool dropped = received.empty();
    const PathEntry entry = Walk(*first, !dropped);
    const std::string group = AnsiUpper(first->group);
    const std::vector<std::string> item_files =
        kind == kSyncSetFindex ? std::vector<std::string>{set + ".sdx", set + ".fst"}
                               : std::vector<std::string>{set + ".sri"};
    // Decided and written under the statement lock the builder takes for
    // the item: a build of the same name here waits, or makes this wait.
    const auto statement = LockStatement(item_kind, set);
    // What is published replaces the item as found now, and nothing that
    // another writer published since (core/sharing/PublishLock.h).
    const publish_lock::CItem item = kind == kSyncSetFindex
                                         ? publish_lock::FindexItem(group, set)
                                         : publish_lock::OrderItem(group, set);
    const uint64_t started = publish_lock::Generation(item);
    const bool replica =
        CheckReplica(entry.folder.Get(), group, item_kind, set, item_files, "ReplaceSet");
    RefuseLocalReads(entry.folder.Get(), group, item_kind, set, replica, files);
    const bool recorded_now = !replica && !dropped;
    if (recorded_now) {
      replica_record::RecordAt(data_fd_.Get(), DataFolderStatus(), group, item_kind, set,
                               builder_);
    }
    try {
      for (const CSimpleFile& record : received) ShareReceived(record.LocalPath.Text());
      if (kind == kSyncSetFindex) {
        PublishFindexSet(group, set, entry.folder.Get(), files, started);
      } else {
        PublishOrderSet(group, set, entry.folder.Get(), files, started);
      }
    } catch (const CException& caught) {
      if (recorded_now) replica_record::ForgetAt(data_fd_.Get(), group, item_kind, set);
      throw CSyncServerException("The files of %S %S could not be replaced", "ReplaceSet",
                                 &caught, std::string(what), name);
    } catch (const std::exception& failure) {
      if (recorded_now) replica_record::ForgetAt(data_fd_.Get(), group, item_kind, set);
      throw CSyncServerException("The files of %S %S could not be replaced: %S", "ReplaceSet",
                                 nullptr, std::string(what), name, std::string(failure.what()));
    }
    for (const CSimpleFile& record : received) peer.KeepReceivedFile(record.LocalPath.Text());
    // A dropped item is no replica any more once no file of it is left; a
    // flex-data index's chunk file outlives its parts and stays its
    // builder's, to be replaced by the builder again.
    std::vector<std::string> left = item_files;
    if (kind == kSyncSetFindex) left.push_back(set + ".chk");
    if (dropped && std::none_of(left.begin(), left.end(), [&](const std::string& file) {
          return Exists(entry.folder.Get(), file);
        })) {
      replica_record::ForgetAt(data_fd_.Get(), group, item_kind, set);
    }
    // A statement lock that was lost is no success: the builder sends the
    // item again.
    statement->ReleaseWriter();
  }

  // Under the writer lock of the findex and of every companion of the set;
  // all their reader counts only while the names change (a publish of the
  // findex cut off before is undone under them first), and its publish lock
  // from the check of the generation started to the last rename. The
  // received files reach the disk before any lock is taken.
  static void PublishFindexSet(const std::string& group, const std::string& findex, int folder,
                               const std::vector<CSetFile>& files, uint64_t started) {
    const std::string folder_path = FolderPath(folder);
    for (const CSetFile& file : files) {
      if (!file.from.empty()) SyncFile(file.from);
    }
    CGlobalDefs settings;
    settings.SetGroup(group.c_str());
    findex_set::CSetLocks locks(settings, folder_path, findex, 1);
    std::vector<findex_set::CMove> moves;
    for (const CSetFile& file : files) {
      locks.Member(file.owner);
      moves.push_back({file.from, MatchCase(folder, file.name)});
    }
    locks.LockReaders();
    {
      const publish_lock::CPublish publish(publish_lock::FindexItem(group, findex), started,
                                           "replication");
      findex_set::Publish(folder_path, findex, moves, publish);
    }
    locks.Release();
  }

  // Under the order's writer lock and all reader counts; column files the
  // new order lacks go once it is published, as the builder removes them.
  // A dropped order's information file goes first: cut off after it, what
  // is left is no order to its readers.
  static void PublishOrderSet(const std::string& group, const std::string& order, int folder,
                              const std::vector<CSetFile>& files, uint64_t started) {
    const std::string folder_path = FolderPath(folder);
    CLockManager lock;
    lock.SetLockName(group.c_str(), order.c_str(), kOrderFileLock, 1);
    lock.LockAll();
    order_replace::Recover(group, folder_path, order);
    std::vector<order_replace::CMove> moves;
    std::vector<std::string> leftovers;
    for (const CSetFile& file : files) {
      const std::string to = folder_path + MatchCase(folder, file.name);
      if (!file.from.empty()) {
        moves.push_back({file.from, to});
      } else if (AnsiUpper(file.name) == order + ".SRI") {
        leftovers.insert(leftovers.begin(), to);
      } else {
        leftovers.push_back(to);
      }
    }
    {
      const publish_lock::CPublish publish(publish_lock::OrderItem(group, order), started,
                                           "replication");
      order_replace::Publish(moves, publish);
      for (const std::string& path : leftovers) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
        }
      }
    }
    lock.ReleaseAll();
  }

  // Request 112: a key added to the deleted-key file of a findex that is
  // a replica here (or that does not exist here).
  void DeleteKey(const std::string& group, const std::string& findex, int32_t key) {
    if (!IsPlainName(group) || !IsPlainName(findex) || HasControl(group) || HasControl(findex)) {
      throw CSyncServerException("Invalid group or findex name: %S, %S", "DeleteKey", nullptr,
                                 PrintableText(group), PrintableText(findex));
    }
    const std::string file = AnsiUpper(findex) + ".del";
    const CTarget target =
        Target(kDataToken + group + "\\" + kIndexesFolder + "\\" + file, kIndexesFolder);
    RefuseCompanionName(AnsiUpper(findex), "DeleteKey");
    const PathEntry entry = Walk(target, true);
    const auto statement = LockStatement(Kind::kFindex, findex);
    CheckReplica(entry.folder.Get(), group, Kind::kFindex, findex,
                 {findex + ".sdx", findex + ".fst"}, "DeleteKey");
    CGlobalDefs settings;
    settings.SetGroup(AnsiUpper(group).c_str());
    findex_set::RecoverLeftover(settings, FolderPath(entry.folder.Get()), AnsiUpper(findex), 1);
    const auto lock = LockAll(group, findex, kDeletedKeysLock);
    const publish_lock::CItem item = publish_lock::DeletedKeysItem(group, findex);
    const uint64_t started = publish_lock::Generation(item);
    std::vector<int32_t> keys = ReadKeys(entry);
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) {
      keys.insert(at, key);
      const publish_lock::CPublish publish(item, started, "replication");
      WriteKeys(entry, keys);
    }
    lock->ReleaseAll();
    statement->ReleaseWriter();
  }

  static std::vector<int32_t> ReadKeys(const PathEntry& entry) {
    const FileDescriptor file = OpenBeneath(entry.folder.Get(), entry.name, O_RDONLY);
    if (!file.Valid() && errno == ENOENT) return {};
    std::string bytes;
    try {
      if (file.Valid()) bytes = ReadAll(file, entry.path);
    } catch (const std::system_error&) {
      bytes.clear();
    }
    int32_t count = -1;
    if (bytes.size() >= 4) std::memcpy(&count, bytes.data(), 4);
    if (!file.Valid() || count < 0 || count > kMaxDeletedKeys ||
        bytes.size() != 4 + 4 * static_cast<uint64_t>(count)) {
      throw CSyncServerException("Deleted-key file %S is damaged", "DeleteKey", nullptr,
                                 entry.path);
    }
    std::vector<int32_t> keys(static_cast<size_t>(count));
    std::memcpy(keys.data(), bytes.data() + 4, keys.size() * 4);
    return keys;
  }

  static void WriteKeys(const PathEntry& entry, const std::vector<int32_t>& keys) {
    const auto count = static_cast<int32_t>(keys.size());
    std::string bytes(4 + keys.size() * 4, '\0');
    std::memcpy(bytes.data(), &count, 4);
    std::memcpy(bytes.data() + 4, keys.data(), keys.size() * 4);
    try {
      ReplaceEntry(entry, bytes, kInstallationFileMode);
    } catch (const std::system_error&) {
      throw CSyncServerException("File %S could not be created", "DeleteKey", nullptr, entry.path);
    }
  }

  fs::path data_;
  FileDescriptor data_fd_;
  CReceiveLock receive_lock_;  // taken before the receive folder is touched
  std::string builder_;  // the peer of the request served: the builder of what it replicates
  FileDescriptor receive_fd_;
  struct stat receive_identity_ {};  // of the receive folder
};

}  // namespace

constexpr char kUsage[] =
    "usage: nvxsyncserver [--address A] [--port N] [--data DIR] | --help\n"
    "  --address A  listen on A (default 127.0.0.1)\n"
    "  --port N     listen on port N, 1 to 65535 (0: any free port); default: the\n"
    "               \"server_syncronize_port\" setting\n"
    "  --data DIR   the existing data folder to repeat changes in; default: the\n"
    "               \"path\" setting\n"
    "The settings file is named by NORVEX_REGISTRY (else /etc/norvex/registry.conf).\n";

int main(int argc, char** argv) {
  StartProgram();
  CServerOptions options;
  if (auto exit = ParseServerOptions(argc, argv, options, "nvxsyncserver", kUsage)) return *exit;
  if (options.port < 0) {
    options.port = SettingPort("nvxsyncserver", kSettingSyncPort);
    if (options.port < 0) return kServerExitUsage;
  }
  if (options.data_folder.empty()) {
    options.data_folder = RegistryRead("path").value_or("");
    if (options.data_folder.empty()) {
      std::fprintf(stderr, "nvxsyncserver: no data folder: pass --data or set path\n");
      return kServerExitUsage;
    }
    if (!CheckDataFolder("nvxsyncserver", options.data_folder)) return kServerExitUsage;
  }
  return RunServer("nvxsyncserver", [&] {
    // Before anything of the installation is used or made.
    CheckInstallationWays(options.data_folder);
    // It opens no database today; any that it opens is data access only.
    RestrictConnections(fs::absolute(options.data_folder).string());
    ReserveInstallationPlaces(fs::absolute(options.data_folder).string());
    CRequestServer server(options.address, options.port);
    // Its folders are made once it listens: a server that cannot (its port
    // busy) leaves the data folder, and another server's receive folder in
    // it, as they were.
    CSyncServer sync(fs::absolute(options.data_folder));
    std::printf("listening on %s:%d\n", options.address.c_str(), server.Port());
    std::fflush(stdout);
    return server.Run([&](CECComClient& peer, int socket) { sync.Handle(peer, socket); });
  });
}
