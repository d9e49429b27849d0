#include "core/ReplicaLag.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "core/DeletedKeys.h"
#include "core/ECComClient.h"
#include "core/FindexSet.h"
#include "core/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/LockManager.h"
#include "core/OrderReplace.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Registry.h"

namespace replica_lag {
namespace {

namespace fs = std::filesystem;

constexpr char kFolder[] = "replication";
constexpr char kNoteHeader[] = "NORVEX REPLICATION NOTE 1";
constexpr char kNoteExtension[] = ".note";
constexpr char kLagExtension[] = ".lag";
// A note written ahead and not yet in place (CNoteAhead).
constexpr char kTempExtension[] = ".tmp";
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
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string key = std::to_string(item.kind) + '\t' + item.group + '\t' + AnsiUpper(item.name);
  std::string stem;
  for (unsigned char c : key) {
    stem += kDigits[c >> 4];
    stem += kDigits[c & 15];
  }
  return stem;
}

std::string ErrorText(CException& failure) {
  std::string text = WideToAnsi(failure.GetErrorString(100));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// Writes text, flushed, to the temporary file of path (path + ".tmp");
// throws CReplicaLagException naming what, path and the system's reason
// (the temporary file removed).
void WriteFlushed(const std::string& path, const std::string& text, const char* what) {
  const std::string temp = path + kTempExtension;
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr, std::string(what),
                               path, std::string(std::strerror(error)));
  };
  const int fd = OpenWithMode(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      fail(error);
    }
    written += static_cast<size_t>(n);
  }
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) fail(error);
}

// Writes text to path through a synced temporary file; throws
// CReplicaLagException naming what and the system's reason.
void WriteWhole(const std::string& path, const std::string& text, const char* what) {
  const std::string temp = path + kTempExtension;
  WriteFlushed(path, text, what);
  try {
    PublishFile(temp, path);
  } catch (const std::system_error& failure) {
    ::unlink(temp.c_str());
    throw CReplicaLagException("Cannot write the %S %S: %S", kMethod, nullptr, std::string(what),
                               path, std::string(std::strerror(failure.code().value())));
  }
}

// One note file as read back.
struct CNote {
  std::string path;
  CItem item;
  std::vector<std::pair<bool, std::string>> changes;  // (published, path) in order
};

bool ReadNote(const std::string& path, CNote& note) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != kNoteHeader) return false;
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
  return note.item.kind == kSyncSetFindex || note.item.kind == kSyncSetOrder ||
         note.item.kind == kChunkFileItem;
}

// The notes of each item, oldest first (a note's name begins with the
// item's stem, then its time).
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
    if (!ReadNote(path, note)) continue;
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
    if (!published[path]) {
      set.removed.push_back(path);
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
struct CSendFailure {
  std::string reason;
  bool server = false;
};

// Sends one item; throws CSendFailure.
void SendItem(const CGlobalDefs& settings, const std::string& folder, const std::string& stem,
              const std::vector<std::string>& note_paths) {
  CNote first;
  if (!ReadNote(note_paths.front(), first)) {
    // Not a note of ours (or cut off while written, before its publish).
    for (const std::string& path : note_paths) {
      CNote note;
      if (!ReadNote(path, note)) ::unlink(path.c_str());
    }
    return;
  }
  const CItem& item = first.item;
  CLockManager send_lock;
  send_lock.SetLockName(item.group.c_str(), stem.c_str(), kSendLock, 1);
  try {
    send_lock.LockWriter();
  } catch (const CException&) {
    throw CSendFailure{"another process of this installation was still sending its files after " +
                           std::to_string(kWriterWaitMs / 1000) + " s"};
  }
  const std::string lag_path = folder + stem + kLagExtension;
  // Read again under the send lock: a sender before us may have sent some.
  std::vector<std::string> current = NotesByStem(folder)[stem];
  if (current.empty()) return;
  bool whole = fs::exists(lag_path);
  {
    std::lock_guard<std::mutex> hold(own_mutex);
    for (const std::string& path : current) whole = whole || !own_notes.contains(path);
  }
  std::vector<std::string> read_notes;
  CSet set;
  try {
    CStr data_root;
    CSTDFUN::GetDataPath(settings, data_root, patFullDataPath);
    Collect(data_root.Text() ? data_root.Text() : "", item, current, whole, read_notes, set);
  } catch (CException& failure) {
    throw CSendFailure{"its files could not be read here: " + ErrorText(failure)};
  }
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
    const std::string server = RegistryRead(kSettingSyncServer).value_or("") + ":" +
                               RegistryRead(kSettingSyncPort).value_or("");
    throw CSendFailure{
        "the synchronization server " + server + " did not take its files: " + ErrorText(failure),
        true};
  }
  for (const std::string& path : read_notes) ::unlink(path.c_str());
  ::unlink(lag_path.c_str());
  std::lock_guard<std::mutex> hold(own_mutex);
  for (const std::string& path : read_notes) own_notes.erase(path);
}

// Removes the notes written ahead by processes that no longer run (the
// process id is the second field of a note's stamp).
void RemoveAbandonedNotes(const std::string& folder) {
  const std::string ending = std::string(kNoteExtension) + kTempExtension;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(ending)) continue;
    const size_t first = name.find('-');
    const size_t second = first == std::string::npos ? first : name.find('-', first + 1);
    if (second == std::string::npos) continue;
    const long pid = std::atol(name.substr(first + 1, second - first - 1).c_str());
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlink(entry.path().c_str());
    }
  }
}

}  // namespace

CNoteAhead::CNoteAhead(const CItem& item, const std::vector<std::string>& files,
                       const std::vector<std::string>& removed) {
  if (!Enabled()) return;
  const std::string folder = Folder();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw CReplicaLagException("Cannot make the folder of replication notes %S: %S", kMethod,
                               nullptr, folder, error.message());
  }
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%020lld-%d-%llu",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                static_cast<int>(::getpid()), static_cast<unsigned long long>(++counter));
  const std::string path = folder + Stem(item) + stamp + kNoteExtension;
  std::string text = std::string(kNoteHeader) + "\nitem\t" + std::to_string(item.kind) + '\t' +
                     item.group + '\t' + item.name + '\n';
  for (const std::string& file : files) text += "file\t" + file + '\n';
  for (const std::string& file : removed) text += "removed\t" + file + '\n';
  WriteFlushed(path, text, "replication note");
  path_ = path;
}

CNoteAhead::~CNoteAhead() {
  if (path_.empty() || settled_) return;
  ::unlink((placed_ ? path_ : path_ + kTempExtension).c_str());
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
  if (::rename((path_ + kTempExtension).c_str(), path_.c_str()) != 0) {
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
    // The note is in place; only a crash of the machine could lose it now.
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

void Replicate(const CGlobalDefs& settings) {
  if (!Enabled()) return;
  const std::string folder = Folder();
  RemoveAbandonedNotes(folder);
  std::vector<std::string> lagging;
  std::string transport_failure;
  for (const auto& [stem, notes] : NotesByStem(folder)) {
    CNote note;
    const bool readable = ReadNote(notes.front(), note);
    const std::string what = readable ? Describe(note.item) : stem;
    std::string reason;
    if (!transport_failure.empty()) {
      // The server failed this statement once already: the next statement
      // tries again rather than waiting out its time-out for every item.
      reason = transport_failure;
    } else {
      try {
        SendItem(settings, folder, stem, notes);
        continue;
      } catch (const CSendFailure& failure) {
        reason = failure.reason;
        if (failure.server) transport_failure = reason;
      }
    }
    try {
      WriteWhole(folder + stem + kLagExtension, reason + '\n', "replication lag record");
    } catch (CReplicaLagException& failure) {
      reason += "; " + ErrorText(failure);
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
