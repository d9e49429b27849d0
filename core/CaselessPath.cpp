#include "core/CaselessPath.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"

namespace caseless_path {

bool PathExists(const std::string& path) {
  struct stat info;
  return change_watch::Lstat(path, info) == 0;
}

namespace {

// What a folder was when a scan of it began: adding, removing or renaming
// an entry changes its modification time; replacing it changes its inode.
struct FolderState {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_ns = 0;
  bool operator==(const FolderState&) const = default;
};

std::optional<FolderState> StateOf(const std::string& folder, int64_t& now_ns) {
  struct stat info;
  if (change_watch::Stat(folder, info) != 0) return std::nullopt;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  return FolderState{info.st_dev, info.st_ino,
                     int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// A folder changed less than this long before a scan began is not trusted
// to show a later change in its time: well above any tick of the
// file-system clock.
constexpr int64_t kQuietNs = 2'000'000'000;
// Remembered misses; the list starts again when it is full.
constexpr size_t kMaxMisses = 256;

// The names (upper case) that a scan found in no spelling, by folder, with
// the folder's state when the scan began. While the folder keeps that
// state, a new scan would find nothing either. Shared by all threads
// under its mutex.
class MissedNames {
 public:
  bool Knows(const std::string& folder, const std::string& wanted, const FolderState& state) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = misses_.find(Key(folder, wanted));
    return found != misses_.end() && found->second == state;
  }
  void Remember(const std::string& folder, const std::string& wanted, const FolderState& state) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (misses_.size() >= kMaxMisses) misses_.clear();
    misses_[Key(folder, wanted)] = state;
  }

 private:
  // A NUL parts folder and name: neither holds one.
  static std::string Key(const std::string& folder, const std::string& wanted) {
    std::string key = folder;
    key += '\0';
    key += wanted;
    return key;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, FolderState> misses_;
};

MissedNames& Misses() {
  static MissedNames misses;
  return misses;
}

// The last folder that a scan listed inside a statement
// (change_watch::Scope) of this thread: its names by their upper case, the
// first in directory order for each. The statement's other lookups of
// names missing there answer from it, as its change checks answer as of
// its start, so that a lookup of a missing name costs one scan per
// statement and folder, not one per name.
struct Listing {
  uint64_t statement = 0;
  std::string folder;
  std::unordered_map<std::string, std::string> names;
};

thread_local Listing t_listing;

}  // namespace

std::optional<std::string> FindCaseless(const std::string& folder, std::string_view name) {
  std::string exact = folder + std::string(name);
  if (PathExists(exact)) return exact;
  const std::string wanted = AnsiUpper(name);
  int64_t now_ns = 0;
  const std::optional<FolderState> state = StateOf(folder, now_ns);
  if (!state) return std::nullopt;  // no folder, no entries
  if (Misses().Knows(folder, wanted, *state)) return std::nullopt;
  const uint64_t statement = change_watch::StatementNumber();
  if (statement != 0 && t_listing.statement == statement && t_listing.folder == folder) {
    const auto listed = t_listing.names.find(wanted);
    if (listed == t_listing.names.end()) return std::nullopt;
    return folder + listed->second;
  }
  std::error_code error;
  if (statement != 0) {
    // The whole folder, for the statement's next lookups in it.
    t_listing.statement = 0;
    t_listing.names.clear();
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      std::string found = entry->path().filename().string();
      t_listing.names.try_emplace(AnsiUpper(found), std::move(found));
    }
    if (error) return std::nullopt;  // an unreadable folder holds nothing
    t_listing.statement = statement;
    t_listing.folder = folder;
    const auto listed = t_listing.names.find(wanted);
    if (listed != t_listing.names.end()) return folder + listed->second;
  } else {
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string found = entry->path().filename().string();
      if (AnsiUpper(found) == wanted) return folder + found;
    }
  }
  // A complete scan of a folder quiet since before it began.
  if (!error && state->modified_ns < now_ns - kQuietNs) {
    Misses().Remember(folder, wanted, *state);
  }
  return std::nullopt;
}

std::optional<std::string> FindCaselessNow(const std::string& folder, std::string_view name) {
  const std::string exact = folder + std::string(name);
  struct stat info;
  if (::lstat(exact.c_str(), &info) == 0) return exact;
  const std::string wanted = AnsiUpper(std::string(name));
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string found = entry->path().filename().string();
    if (AnsiUpper(found) == wanted) return folder + found;
  }
  return std::nullopt;
}

std::string CaselessPath(const std::string& folder, std::string_view name) {
  return FindCaseless(folder, name).value_or(folder + std::string(name));
}

}  // namespace caseless_path
