#include "core/sharing/ReplicaLag.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/sharing/DeletedKeys.h"
#include "core/wire/ECComClient.h"
#include "core/sharing/FindexSet.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/OrderReplace.h"
#include "core/STDFUN.h"
#include "core/wire/ServerAuth.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"

namespace replica_lag {
namespace {

namespace fs = std::filesystem;

// The folder belongs to the installation as the lock folder does: every
// account of the data folder's group writes notes and removes sent ones
// (kHomeReplicationFolder).
constexpr char kFolder[] = "replication";
constexpr char kNoteHeader[] = "NORVEX REPLICATION NOTE 1";
constexpr char kNoteExtension[] = ".note";
constexpr char kLagExtension[] = ".lag";
// A file being written, not yet in place: "<its name>.<pid>-<number>.tmp".
constexpr char kTempExtension[] = ".tmp";
// The counter that orders notes, and the record of a failed server.
constexpr char kSequenceName[] = "sequence";
constexpr auto kCounterWait = std::chrono::seconds(5);
constexpr char kServerPrefix[] = "server.";
constexpr char kFailedExtension[] = ".failed";
// The most of a server record that is read.
constexpr size_t kMaxRecord = 4096;
// The lock that senders of one item take (local to this machine).
constexpr int kSendLock = 11;
constexpr char kMethod[] = "Replicate";

// Notes this process wrote and has not sent yet: an item whose notes are
// all its own is sent as they say; any other (a note of a process that
// ended before it sent, or a failed send) is sent with its whole set.
std::mutex own_mutex;
std::set<std::string> own_notes;

bool Enabled() { return RegistryRead(kSettingSyncEnabled).value_or("") == "1"; }

std::string Folder() {
  std::string home = CSTDFUN::GetRegistryValue(std::string_view("home"));
  if (home.empty()) {
    throw CReplicaLagException("The \"home\" setting is missing: replication notes have no folder",
                               kMethod, nullptr);
  }
  if (home.back() != '/') home += '/';
  return home + kFolder + "/";
}

// The installation's own data folder (the "path" setting), with a
// trailing "/"; empty when it is not set.
std::string InstallationData() {
  std::string data = CSTDFUN::GetRegistryValue(std::string_view("path"));
  if (!data.empty() && data.back() != '/') data += '/';
  return data;
}

int SocketTimeoutSeconds() {
  const int seconds = ParsePortText(RegistryRead(kSettingSocketTimeout).value_or(""));
  return seconds > 0 ? seconds : kDefaultSocketTimeoutSeconds;
}

// The synchronization server as the settings name it ("address:port").
std::string ServerName() {
  return RegistryRead(kSettingSyncServer).value_or("") + ":" +
         RegistryRead(kSettingSyncPort).value_or("");
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// A name for the file being written to path that no other writer takes:
// the process id and a number of this process.
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
         kTempExtension;
}

std::string KindWord(int kind) {
  if (kind == kChunkFileItem) return "the chunk file of flex-data index";
  return kind == kSyncSetOrder ? "order" : "findex";
}

std::string Describe(const CItem& item) {
  return KindWord(item.kind) + " " + item.group + "." + item.name;
}

// The file-name stem of an item: its kind, group and upper-cased name in
// hexadecimal, so that any name the system allows makes one plain name.
std::string Stem(const CItem& item) {
  return Hex(std::to_string(item.kind) + '\t' + item.group + '\t' + AnsiUpper(item.name));
}

// The item a stem names; nullopt when it is no stem of an item.
std::optional<CItem> ItemOfStem(const std::string& stem) {
  if (stem.empty() || stem.size() % 2 != 0 ||
      stem.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  std::string key;
  for (size_t at = 0; at < stem.size(); at += 2) {
    key += static_cast<char>(std::stoi(stem.substr(at, 2), nullptr, 16));
  }
  const size_t first = key.find('\t');
  const size_t second = first == std::string::npos ? first : key.find('\t', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return CItem{std::atoi(key.substr(0, first).c_str()), key.substr(first + 1, second - first - 1),
               key.substr(second + 1)};
}

std::string ErrorText(CException& failure) {
  std::string text = WideToAnsi(failure.GetErrorString(100));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// Writes text, flushed, to a file of its own beside path (TempName: made
// with O_EXCL, never through a symbolic link, 0660 whatever the umask) and
// returns its name; throws CReplicaLagException naming what, path and the
// system's reason (the file removed).
std::string WriteFlushed(const std::string& path, const std::string& text, const char* what) {
  const std::string temp = TempName(path);
  const int fd = OpenWithMode(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kInstallationFileMode);
  auto fail = [&](int error) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr, std::string(what),
                               path, std::string(std::strerror(error)));
  };
  if (fd < 0) fail(errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  ::close(fd);
  return temp;
}

// Writes text to path through a synced file of its own; throws
// CReplicaLagException naming what and the system's reason.
void WriteWhole(const std::string& path, const std::string& text, const char* what) {
  const std::string temp = WriteFlushed(path, text, what);
  try {
    PublishFile(temp, path);
  } catch (const std::system_error& failure) {
    ::unlink(temp.c_str());
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr, std::string(what),
                               path, std::string(std::strerror(failure.code().value())));
  }
}

// The number of a note's stamp ("<stem>.<number>-<pid>-<n>.note"); 0 for
// any other name.
uint64_t StampNumber(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || !name.ends_with(kNoteExtension)) return 0;
  return std::strtoull(name.c_str() + dot + 1, nullptr, 10);
}

// The next number of a note: one more than the last one handed out on this
// installation, from the counter file of the folder, under an
// open-description lock and flushed before it is used, so that notes sort
// in the order they were written whatever the clock does. A missing or
// empty counter starts above every note there.
uint64_t NextNumber(const std::string& folder) {
  const std::string path = folder + kSequenceName;
  auto fail = [&](int error) {
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr,
                               std::string("replication note counter"), path,
                               std::string(std::strerror(error)));
  };
  const FileDescriptor file(
      OpenWithMode(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kInstallationFileMode));
  if (!file.Valid()) fail(errno);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // Held for a read and a write: a busy counter is waited for briefly.
  const auto give_up = std::chrono::steady_clock::now() + kCounterWait;
  while (::fcntl(file.Get(), F_OFD_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) fail(errno);
    if (std::chrono::steady_clock::now() >= give_up) fail(EBUSY);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char text[32] = {};
  const ssize_t got = ::pread(file.Get(), text, sizeof text - 1, 0);
  if (got < 0) fail(errno);
  uint64_t last = std::strtoull(text, nullptr, 10);
  if (last == 0) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      last = std::max(last, StampNumber(entry.path().filename().string()));
    }
  }
  char next[32];
  const int length = std::snprintf(next, sizeof next, "%020llu\n",
                                   static_cast<unsigned long long>(last + 1));
  if (::pwrite(file.Get(), next, static_cast<size_t>(length), 0) != length) {
    fail(errno != 0 ? errno : ENOSPC);
  }
  if (::fdatasync(file.Get()) != 0) fail(errno);
  return last + 1;
}

// One note file as read back.
struct CNote {
  std::string path;
  CItem item;
  std::vector<std::pair<bool, std::string>> changes;  // (published, path) in order
};

// Reads the note at path; returns why it cannot be read, empty when it
// was read.
std::string ReadNote(const std::string& path, CNote& note) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.Valid()) return std::strerror(errno);
  std::string text;
  try {
    text = ReadAll(file, path);
  } catch (const std::system_error& failure) {
    return std::strerror(failure.code().value());
  }
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kNoteHeader) return "it is no replication note";
  note.path = path;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string word = line.substr(0, tab);
    const std::string rest = line.substr(tab + 1);
    if (word == "item") {
      std::istringstream fields(rest);
      std::string kind;
      std::getline(fields, kind, '\t');
      std::getline(fields, note.item.group, '\t');
      std::getline(fields, note.item.name);
      note.item.kind = std::atoi(kind.c_str());
    } else if (word == "file" || word == "removed") {
      note.changes.emplace_back(word == "file", rest);
    }
  }
  const bool known = note.item.kind == kSyncSetFindex || note.item.kind == kSyncSetOrder ||
                     note.item.kind == kChunkFileItem;
  return known ? std::string() : std::string("it names no item");
}

// Why an item whose note at path cannot be read is not sent. The note
// stays where it is: it may be the only record of what a replica lacks.
std::string Unreadable(const std::string& path, const std::string& reason) {
  return "the replication note " + path + " cannot be read (" + reason + "); it is kept";
}

// The notes of each item, oldest first (a note's name begins with the
// item's stem, then its number).
std::map<std::string, std::vector<std::string>> NotesByStem(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> stems;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kNoteExtension)) continue;
    const size_t dot = name.find('.');
    stems[name.substr(0, dot)].push_back(entry.path().string());
  }
  for (auto& [stem, paths] : stems) std::sort(paths.begin(), paths.end());
  return stems;
}

// The set to send for an item: files in the order they arrive, removed
// paths, and the descriptors the files are read from.
struct CSet {
  std::vector<std::string> files;
  std::vector<std::string> sources;
  std::vector<std::string> removed;
  std::vector<int> descriptors;
  CSet() = default;
  CSet(const CSet&) = delete;
  CSet& operator=(const CSet&) = delete;
  ~CSet() {
    for (int fd : descriptors) ::close(fd);
  }
};

// The companions of findex name in folder ("<name>_ADD_1" on, up to the
// first number that has neither a tree nor a data file).
std::vector<std::string> Companions(const std::string& folder, const std::string& name) {
  std::vector<std::string> companions;
  for (int number = 1;; ++number) {
    const std::string companion = CompanionName(name, number);
    if (!caseless_path::FindCaseless(folder, companion + ".sdx") &&
        !caseless_path::FindCaseless(folder, companion + ".fst")) {
      return companions;
    }
    companions.push_back(companion);
  }
}

// The files that make a findex whole here (its tree, data, deleted-key
// and replaced-key files, then those of its companions), in folder.
std::vector<std::string> WholeFindex(const std::string& folder, const std::string& name,
                                     const std::vector<std::string>& companions) {
  std::vector<std::string> paths;
  std::vector<std::string> members = {name};
  members.insert(members.end(), companions.begin(), companions.end());
  for (const std::string& member : members) {
    for (const char* extension : {".sdx", ".fst", ".del", kReplacedKeysExtension}) {
      if (const auto found = caseless_path::FindCaseless(folder, member + extension)) {
        paths.push_back(*found);
      }
    }
  }
  return paths;
}

// The locks (number, name) whose reader counts a send of item takes.
std::vector<std::pair<int, std::string>> LocksOf(const CItem& item) {
  const std::string name = AnsiUpper(item.name);
  if (item.kind == kSyncSetOrder) return {{kOrderFileLock, item.name}};
  if (item.kind == kChunkFileItem) return {{kChunkFileLock, name}};
  return {{kFindexFileLock, name}, {kDeletedKeysLock, name}};
}

// Whether path names a file of item's own folder in the data folder
// data_root (<data>/<group>/Indexes or Orders): a plain name directly in
// it, reached by no "." or "..". A note naming anything else was not
// written by a publish here; its files are neither read nor sent.
bool InItemFolder(const std::string& data_root, const CItem& item, const std::string& path) {
  const fs::path file(path);
  if (!file.is_absolute() || file.lexically_normal() != file || !file.has_filename()) {
    return false;
  }
  const fs::path folder = (fs::path(data_root) / item.group /
                           (item.kind == kSyncSetOrder ? "Orders" : "Indexes"))
                              .lexically_normal();
  return item.group.find('/') == std::string::npos &&
         AnsiUpper(file.parent_path().string()) == AnsiUpper(folder.string());
}

// Reads the notes and opens the files under one reader count of each of
// the item's locks (and, for a findex sent whole, of each companion's),
// so that each file is one that a publish here finished. Every noted path
// must lie in the item's folder (InItemFolder); files are opened without
// following a symbolic link, and must be regular files.
void Collect(const std::string& data_root, const CItem& item,
             const std::vector<std::string>& note_paths, bool whole,
             std::vector<std::string>& read_notes, CSet& set) {
  std::vector<std::unique_ptr<CLockManager>> locks;
  auto take = [&](int number, const std::string& name) {
    locks.push_back(std::make_unique<CLockManager>());
    locks.back()->SetLockName(item.group.c_str(), name.c_str(), number, 0);
    locks.back()->LockReader();
  };
  for (const auto& [number, name] : LocksOf(item)) take(number, name);
  // Latest change of each path wins; the first mention fixes the order.
  std::vector<std::string> order;
  std::map<std::string, bool> published;
  auto change = [&](bool is_file, const std::string& path) {
    if (published.emplace(path, is_file).second) {
      order.push_back(path);
    } else {
      published[path] = is_file;
    }
  };
  std::string folder;
  for (const std::string& path : note_paths) {
    CNote note;
    if (const std::string why = ReadNote(path, note); !why.empty()) {
      throw CReplicaLagException("%S", kMethod, nullptr, Unreadable(path, why));
    }
    read_notes.push_back(path);
    for (const auto& [is_file, changed] : note.changes) {
      if (!InItemFolder(data_root, note.item, changed)) {
        throw CReplicaLagException("the replication note %S names %S, which is no file of %S",
                                   kMethod, nullptr, path, changed, Describe(note.item));
      }
      change(is_file, changed);
      if (folder.empty()) folder = fs::path(changed).parent_path().string() + '/';
    }
  }
  if (item.kind == kSyncSetFindex && !folder.empty()) {
    // Under the findex's reader count a set publish is over or was cut
    // off; the one cut off is undone or finished by the next writer or
    // reader here, and its files go after that.
    if (findex_set::Leftover(folder, item.name)) {
      throw CReplicaLagException("a publish of it was cut off here and is not yet undone",
                                 kMethod, nullptr);
    }
    if (whole) {
      const std::vector<std::string> companions = Companions(folder, item.name);
      for (const std::string& companion : companions) take(kFindexFileLock, AnsiUpper(companion));
      for (const std::string& path : WholeFindex(folder, item.name, companions)) {
        if (!published.contains(path)) change(true, path);
      }
    }
  }
  for (const std::string& path : order) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (!published[path] && (fd >= 0 || errno != ENOENT)) {
      // Noted as removed, yet here: the publish that noted it never
      // happened (its process ended first); the replica gets what is here.
      published[path] = true;
    }
    if (!published[path]) {
      set.removed.push_back(path);
      continue;
    }
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(fd);
      throw CReplicaLagException("Cannot send %S: it is not a regular file", kMethod, nullptr,
                                 path);
    }
    if (fd < 0) {
      // Removed here since it was noted: the replica removes it too.
      if (errno == ENOENT) {
        set.removed.push_back(path);
        continue;
      }
      throw CReplicaLagException("Cannot read %S to send it: %S", kMethod, nullptr, path,
                                 std::string(std::strerror(errno)));
    }
    set.descriptors.push_back(fd);
    set.files.push_back(path);
    set.sources.push_back("/proc/self/fd/" + std::to_string(fd));
  }
  for (auto& lock : locks) lock->ReleaseAll();
}

// Why an item was not sent; server: the synchronization server failed.
// paused: not tried, as the server failed a send a short while ago.
struct CSendFailure {
  std::string reason;
  bool server = false;
  bool paused = false;
};

// The server key file as it stands: "key none" when there is none, else
// its device, inode, modification time (s, ns) and size. A key copied in
// (or replaced) gives another stamp.
std::string KeyStamp() {
  struct stat info {};
  if (::stat(ServerKeyPath().c_str(), &info) != 0) return "key none";
  return "key " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
         std::to_string(info.st_mtim.tv_sec) + " " + std::to_string(info.st_mtim.tv_nsec) + " " +
         std::to_string(info.st_size);
}

// Where a statement stands with the synchronization server: a send of an
// item failed there at a time recorded in the folder ("server.<hex of
// address:port>.failed": the time in seconds since 1970, the reason, and
// the stamp of the server key file before the try), and until the retry
// interval has passed statements leave the sends to the retries rather
// than wait for that server again. A key file that differs from the one
// the failed try had (one copied in after "No server key file", or a new
// key where the keys differed) ends the wait: the next statement tries
// with it. A record without a stamp (an older program's) holds its wait.
class CServerState {
 public:
  // The key file's stamp is taken here, before any try of this state.
  explicit CServerState(const std::string& folder)
      : path_(folder + kServerPrefix + Hex(ServerName()) + kFailedExtension),
        key_stamp_(KeyStamp()) {}

  // Why a statement does not try the server now; empty when it does.
  std::string Pause() const {
    const auto interval = RetryInterval();
    if (!interval) return {};
    const FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid()) return {};
    std::string text(kMaxRecord, '\0');
    const ssize_t got = ::pread(file.Get(), text.data(), text.size(), 0);
    if (got <= 0) return {};
    text.resize(static_cast<size_t>(got));
    std::istringstream in(text);
    long long failed_at = 0;
    std::string reason;
    if (!(in >> failed_at) || !std::getline(in >> std::ws, reason)) return {};
    if (std::string key; std::getline(in, key) && key != key_stamp_) return {};
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // A clock set back ends the pause rather than lengthen it.
    if (now < failed_at || now - failed_at >= interval->count()) return {};
    return reason + "; statements leave its files to the retries of the engine server and the "
                    "task runner until " +
           std::to_string(interval->count() - (now - failed_at)) +
           " s have passed (replica_retry_interval)";
  }

  void Failed(const std::string& reason) const {
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    try {
      WriteWhole(path_, std::to_string(now) + "\n" + reason + "\n" + key_stamp_ + "\n",
                 "record of the synchronization server");
    } catch (const CReplicaLagException&) {
      // Without the record the next statement tries the server again.
    }
  }

  void Answered() const { ::unlink(path_.c_str()); }

 private:
  std::string path_;
  std::string key_stamp_;
};

// Sends one item; throws CSendFailure. A statement (retry false) does not
// try a server that state pauses.
void SendItem(const std::string& folder, const std::string& stem, bool retry,
              const CServerState& state) {
  const std::string data_root = InstallationData();
  const std::optional<CItem> named = ItemOfStem(stem);
  CLockManager send_name;
  send_name.SetLockName(named ? named->group.c_str() : "", stem.c_str(), kSendLock, 1);
  // A sender before us ends within its own time-out (connecting, then the
  // server's answer); what it sent needs no second send.
  const int wait_seconds = 2 * SocketTimeoutSeconds() + 1;
  std::optional<LockFile> send_file;
  std::optional<WriterLockHold> sending;
  try {
    send_file.emplace(send_name.GetLockName());
    sending = send_file->LockWriter(std::chrono::seconds(wait_seconds));
  } catch (const std::exception& failure) {
    throw CSendFailure{std::string("its send lock cannot be taken: ") + failure.what()};
  }
  if (!sending) {
    throw CSendFailure{"another process of this installation was still sending its files after " +
                       std::to_string(wait_seconds) + " s"};
  }
  const std::string lag_path = folder + stem + kLagExtension;
  // Read again under the send lock: a sender before us may have sent them.
  std::vector<std::string> current = NotesByStem(folder)[stem];
  if (current.empty()) return;
  if (!retry) {
    if (std::string paused = state.Pause(); !paused.empty()) throw CSendFailure{paused, true, true};
  }
  CNote first;
  if (const std::string why = ReadNote(current.front(), first); !why.empty()) {
    throw CSendFailure{Unreadable(current.front(), why)};
  }
  const CItem& item = first.item;
  bool whole = fs::exists(lag_path);
  {
    std::lock_guard<std::mutex> hold(own_mutex);
    for (const std::string& path : current) whole = whole || !own_notes.contains(path);
  }
  std::vector<std::string> read_notes;
  CSet set;
  try {
    Collect(data_root, item, current, whole, read_notes, set);
  } catch (CException& failure) {
    throw CSendFailure{"its files could not be read here: " + ErrorText(failure)};
  }
  // Paths go as the installation's data folder names them.
  CGlobalDefs settings;
  settings.SetDataPath(data_root.c_str());
  try {
    if (item.kind != kChunkFileItem) {
      CECComClient().SynchronizeReplaceSet(settings, item.kind, item.name.c_str(), set.files,
                                           set.removed, set.sources);
    } else if (!set.files.empty()) {
      CECComClient().SynchronizeCopyFile(settings, set.files.front().c_str(), set.sources.front());
    } else if (!set.removed.empty()) {
      CECComClient().SynchronizeDeleteFile(settings, set.removed.front().c_str());
    }
  } catch (CException& failure) {
    throw CSendFailure{"the synchronization server " + ServerName() +
                           " did not take its files: " + ErrorText(failure),
                       true};
  }
  state.Answered();
  for (const std::string& path : read_notes) ::unlink(path.c_str());
  ::unlink(lag_path.c_str());
  std::lock_guard<std::mutex> hold(own_mutex);
  for (const std::string& path : read_notes) own_notes.erase(path);
}

// Files being written by processes that no longer run (the process id
// stands before the ".tmp" of their name): a note written ahead is put in
// place, since its publish may stand (a send then passes on what is here,
// whether or not the publish happened); anything else is removed.
void SettleAbandoned(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kTempExtension)) continue;
    const std::string stamped = name.substr(0, name.size() - std::strlen(kTempExtension));
    const size_t dot = stamped.rfind('.');
    if (dot == std::string::npos) continue;
    const long pid = std::atol(stamped.c_str() + dot + 1);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string target = folder + stamped.substr(0, dot);
    if (target.ends_with(kNoteExtension) &&
        ::rename(entry.path().c_str(), target.c_str()) == 0) {
      continue;
    }
    ::unlink(entry.path().c_str());
  }
}

// Whether every file lies in the item's own folder of the installation's
// data folder; the paths are rewritten as that folder names them. Items of
// another data path (a session's own) are not replicated.
bool OfInstallation(const std::string& data_root, const CItem& item,
                    std::vector<std::string>& paths) {
  if (data_root.empty()) return false;
  std::error_code error;
  for (std::string& path : paths) {
    const fs::path file(path);
    const fs::path folder = file.parent_path();
    const fs::path named = fs::path(data_root) / folder.parent_path().filename() /
                           folder.filename() / file.filename();
    if (!fs::equivalent(folder.parent_path().parent_path(), data_root, error) || error ||
        !InItemFolder(data_root, item, named.string())) {
      return false;
    }
    path = named.string();
  }
  return true;
}

}  // namespace

std::string PreparedFolder() {
  const std::string folder = Folder();
  try {
    PrepareSharedFolder(folder, kHomeReplicationFolder);
  } catch (const std::exception& failure) {
    throw CReplicaLagException("Cannot use the folder of replication notes %S: %S", kMethod,
                               nullptr, folder, std::string(failure.what()));
  }
  return folder;
}

std::optional<std::chrono::seconds> RetryInterval() {
  const std::string value = RegistryRead(kSettingReplicaRetryInterval).value_or("");
  if (!value.empty() && value.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return std::chrono::seconds(std::min<int64_t>(
      RegistryReadPositive(kSettingReplicaRetryInterval, kDefaultReplicaRetrySeconds), 24 * 3600));
}

CNoteAhead::CNoteAhead(const CItem& item, const std::vector<std::string>& files,
                       const std::vector<std::string>& removed) {
  if (!Enabled()) return;
  std::vector<std::string> published = files;
  std::vector<std::string> gone = removed;
  const std::string data_root = InstallationData();
  if (!OfInstallation(data_root, item, published) || !OfInstallation(data_root, item, gone)) {
    return;
  }
  const std::string folder = PreparedFolder();
  char stamp[64];
  static std::atomic<uint64_t> counter{0};
  std::snprintf(stamp, sizeof stamp, ".%020llu-%d-%llu",
                static_cast<unsigned long long>(NextNumber(folder)), static_cast<int>(::getpid()),
                static_cast<unsigned long long>(++counter));
  const std::string path = folder + Stem(item) + stamp + kNoteExtension;
  std::string text = std::string(kNoteHeader) + "\nitem\t" + std::to_string(item.kind) + '\t' +
                     item.group + '\t' + item.name + '\n';
  for (const std::string& file : published) text += "file\t" + file + '\n';
  for (const std::string& file : gone) text += "removed\t" + file + '\n';
  temp_ = WriteFlushed(path, text, "replication note");
  path_ = path;
  // The note's name is on disk before any publish it describes: should the
  // machine stop before Place's rename is, a later send puts it in place.
  try {
    SyncFile(folder);
  } catch (const std::system_error& failure) {
    ::unlink(temp_.c_str());
    path_.clear();
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr,
                               std::string("replication note"), path,
                               std::string(failure.what()));
  }
}

CNoteAhead::~CNoteAhead() {
  if (path_.empty() || settled_) return;
  ::unlink((placed_ ? path_ : temp_).c_str());
  if (placed_) {
    std::lock_guard<std::mutex> hold(own_mutex);
    own_notes.erase(path_);
  }
}

void CNoteAhead::Place() {
  if (path_.empty() || placed_) return;
  {
    std::lock_guard<std::mutex> hold(own_mutex);
    own_notes.insert(path_);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    std::lock_guard<std::mutex> hold(own_mutex);
    own_notes.erase(path_);
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr,
                               std::string("replication note"), path_,
                               std::string(std::strerror(error)));
  }
  placed_ = true;
}

void CNoteAhead::Settle() noexcept {
  if (path_.empty() || !placed_) return;
  settled_ = true;
  try {
    SyncFile(fs::path(path_).parent_path().string());
  } catch (const std::system_error&) {
    // The note's temporary name is on disk: a crash now leaves it for the
    // next send to put in place.
  }
}

void Note(const CItem& item, const std::vector<std::string>& files,
          const std::vector<std::string>& removed) {
  CNoteAhead note(item, files, removed);
  note.Place();
  if (note.Active()) {
    // Nothing is published yet: a note that may not outlive a crash stops
    // the publish (the destructor takes it back).
    const std::string folder = Folder();
    try {
      SyncFile(folder);
    } catch (const std::system_error& failure) {
      throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr,
                                 std::string("replication note"), folder,
                                 std::string(failure.what()));
    }
  }
  note.Settle();
}

void Replicate(Sender sender) {
  if (!Enabled()) return;
  const std::string folder = Folder();
  // Nothing was ever noted here: no folder to make, no connection.
  if (!fs::is_directory(folder)) return;
  SettleAbandoned(folder);
  const std::map<std::string, std::vector<std::string>> stems = NotesByStem(folder);
  if (stems.empty()) return;
  const CServerState state(folder);
  std::vector<std::string> lagging;
  // The items of one statement share one try of the server; a statement
  // does not try a server that failed a short while ago.
  std::string transport_failure = sender == Sender::kStatement ? state.Pause() : std::string();
  for (const auto& [stem, notes] : stems) {
    CNote note;
    std::optional<CItem> item = ItemOfStem(stem);
    if (ReadNote(notes.front(), note).empty()) item = note.item;
    const std::string what = item ? Describe(*item) : stem;
    std::string reason;
    if (!transport_failure.empty()) {
      reason = transport_failure;
    } else {
      try {
        SendItem(folder, stem, sender == Sender::kRetry, state);
        continue;
      } catch (const CSendFailure& failure) {
        reason = failure.reason;
        if (failure.server) transport_failure = reason;
        if (failure.server && !failure.paused) state.Failed(reason);
        if (!failure.paused) {
          try {
            WriteWhole(folder + stem + kLagExtension, reason + '\n', "replication lag record");
          } catch (CReplicaLagException& unwritten) {
            reason += "; " + ErrorText(unwritten);
          }
        }
      }
    }
    lagging.push_back(what + ": " + reason);
  }
  if (lagging.empty()) return;
  std::string list;
  for (const std::string& line : lagging) list += (list.empty() ? "" : "; ") + line;
  throw CReplicaLagException(
      "The change made here stands, but the replica lags for %S. Its files are sent again by "
      "the next statement on this installation and by the retries of its engine server and "
      "task runner (notes in %S)",
      kMethod, nullptr, list, folder);
}

}  // namespace replica_lag
