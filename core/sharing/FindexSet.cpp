#include "core/sharing/FindexSet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/CaselessPath.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/PairReplace.h"
#include "core/sharing/PublishLock.h"
#include "platform/StepPoints.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace findex_set {
namespace {

constexpr char kMagic[] = "NVXSET 1";
constexpr char kJournalExtension[] = ".pub";
// The journal while it is written, before it is moved into place.
constexpr char kTemporaryExtension[] = ".tmp";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One file of a journal: its name and whether the old set had it.
struct CEntry {
  std::string name;
  bool had_old = false;
};

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

[[noreturn]] void Damaged(const std::string& journal, const std::string& what) {
  const CFindexSetException detail("Findex set journal %S is damaged: %S", "Recover", nullptr,
                                   journal, what);
  throw CFindexSetException(kErrIndex, "Recover", &detail);
}

std::vector<CEntry> ReadJournal(const std::string& path, const std::string& shown) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Damaged(shown, "it cannot be read");
  std::string line;
  if (!std::getline(in, line) || line != kMagic) Damaged(shown, "no \"NVXSET 1\" line");
  std::vector<CEntry> entries;
  while (std::getline(in, line)) {
    if (line.size() < 3 || (line[0] != 'O' && line[0] != 'F') || line[1] != ' ' ||
        !IsPlainFileName(line.substr(2))) {
      Damaged(shown, "a line is no file record");
    }
    entries.push_back({line.substr(2), line[0] == 'O'});
  }
  return entries;
}

// The pair-replace set of a journal: the journal (marker) first.
std::vector<pair_replace::CAsideFile> AsideSet(const std::string& folder,
                                               const std::string& journal,
                                               const std::vector<CEntry>& entries) {
  std::vector<pair_replace::CAsideFile> files{pair_replace::WithAside(journal)};
  for (const CEntry& entry : entries) {
    pair_replace::CAsideFile file = pair_replace::WithAside(folder + entry.name);
    file.fresh = !entry.had_old;
    files.push_back(std::move(file));
  }
  return files;
}

// The findex a file of the set belongs to: its name without the extension.
std::string FindexOf(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string JournalPath(const std::string& folder, const std::string& findex) {
  return caseless_path::CaselessPath(folder, findex + kJournalExtension);
}

bool Present(const std::string& folder, const std::string& findex) {
  // Asked after waiting for a lock, so the folder is asked as it stands:
  // a statement's kept answers and listings may still show the journal of
  // a publish that ended while the caller waited, which a reader would
  // take for one cut off. Only their "no other spelling" is trusted.
  if (Exists(folder + findex + kJournalExtension)) return true;
  const std::optional<std::string> spelled =
      caseless_path::FindCaseless(folder, findex + kJournalExtension);
  return spelled && Exists(*spelled);
}

bool Leftover(const std::string& folder, const std::string& findex) {
  const std::string journal = JournalPath(folder, findex);
  return Exists(journal) || Exists(journal + kTemporaryExtension);
}

bool Recover(const CGlobalDefs& settings, const std::string& folder, const std::string& findex) {
  const std::string journal = JournalPath(folder, findex);
  const std::string aside = pair_replace::AsideOf(journal);
  if (!Leftover(folder, findex)) return false;
  // Invariant 3: every other findex of a set cut off is locked as the
  // publish locked it, so no reader sees one of its files change under it.
  // The journal's second name is complete once it exists; what it names is
  // read before the publish lock, which is taken last.
  std::vector<std::unique_ptr<CLockManager>> locks;
  if (Exists(aside)) {
    std::vector<std::string> locked{AnsiUpper(findex)};
    for (const CEntry& entry : ReadJournal(aside, journal)) {
      const std::string other = AnsiUpper(FindexOf(entry.name));
      if (std::find(locked.begin(), locked.end(), other) != locked.end()) continue;
      locked.push_back(other);
      auto lock = std::make_unique<CLockManager>();
      lock->SetLockName(settings.Group.Text(), other.c_str(), kFindexFileLock, 0);
      lock->LockAll();
      locks.push_back(std::move(lock));
    }
  }
  // A publish under way (by a writer that may have lost its lock) is waited
  // for, not undone under it; what it left is looked at again afterwards.
  const publish_lock::CRecovery publish_lock(
      publish_lock::FindexItem(settings.Group.Text() ? settings.Group.Text() : "", findex));
  // A journal cut off while it was written names nothing yet.
  ::unlink((journal + kTemporaryExtension).c_str());
  if (!Exists(aside)) {
    if (!Exists(journal)) return false;
    // Stale: its publish never began (Begin cut off) or ended (End cut
    // off). Either way the files stand as readers see them, and every
    // second name the journal lists names a file no longer wanted: it goes
    // before the journal, so that none outlives it.
    const std::vector<CEntry> entries = ReadJournal(journal, journal);
    for (const CEntry& entry : entries) {
      ::unlink(pair_replace::AsideOf(folder + entry.name).c_str());
    }
    SyncFolder(folder);
    ::unlink(journal.c_str());
    SyncFolder(folder);
    return false;
  }
  const std::vector<CEntry> entries = ReadJournal(aside, journal);
  pair_replace::Recover(AsideSet(folder, journal, entries));
  ::unlink(journal.c_str());
  SyncFolder(folder);
  for (auto lock = locks.rbegin(); lock != locks.rend(); ++lock) (*lock)->ReleaseAll();
  return true;
}

bool RecoverLeftover(const CGlobalDefs& settings, const std::string& folder,
                     const std::string& findex, int local_only) {
  if (!Leftover(folder, findex)) return false;
  CLockManager lock;
  lock.SetLockName(settings.Group.Text(), AnsiUpper(findex).c_str(), kFindexFileLock, local_only);
  lock.LockAll();
  const bool recovered = Recover(settings, folder, findex);
  lock.ReleaseAll();
  return recovered;
}

CSetLocks::CSetLocks(const CGlobalDefs& settings, const std::string& folder,
                     const std::string& findex, int local_only)
    : settings_(settings), local_only_(local_only) {
  names_.push_back(AnsiUpper(findex));
  locks_.push_back(std::make_unique<CLockManager>());
  CLockManager& lock = *locks_.front();
  lock.SetLockName(settings.Group.Text(), names_.front().c_str(), kFindexFileLock, local_only);
  lock.LockWriter();
  if (Leftover(folder, findex)) {
    lock.LockAllReaders();
    Recover(settings, folder, findex);
    lock.ReleaseReaders();
  }
}

CSetLocks::~CSetLocks() {
  // The last taken goes first; each manager gives back what it holds.
  while (!locks_.empty()) locks_.pop_back();
}

void CSetLocks::Release() {
  // Every lock is given back, the last taken first; the first give-back
  // that failed is raised once all were tried.
  std::exception_ptr failure;
  while (!locks_.empty()) {
    try {
      locks_.back()->ReleaseAll();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    locks_.pop_back();
  }
  if (failure) std::rethrow_exception(failure);
}

void CSetLocks::Member(const std::string& file_name) {
  const std::string name = AnsiUpper(FindexOf(file_name));
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return;
  auto lock = std::make_unique<CLockManager>();
  lock->SetLockName(settings_.Group.Text(), name.c_str(), kFindexFileLock, local_only_);
  lock->LockWriter();
  names_.push_back(name);
  locks_.push_back(std::move(lock));
}

void CSetLocks::LockReaders() {
  for (const std::unique_ptr<CLockManager>& lock : locks_) lock->LockAllReaders();
}

void Publish(const std::string& folder, const std::string& findex,
             const std::vector<CMove>& moves, const publish_lock::CPublish& /*publish*/) {
  const std::string journal = JournalPath(folder, findex);
  std::vector<CEntry> entries;
  std::ostringstream text;
  text << kMagic << '\n';
  for (const CMove& move : moves) {
    const bool had_old = Exists(folder + move.name);
    if (move.from.empty() && !had_old) continue;  // nothing to remove
    entries.push_back({move.name, had_old});
    text << (had_old ? 'O' : 'F') << ' ' << move.name << '\n';
  }
  // Invariant 1: the journal is on disk before any aside. What a killed
  // publish left under the temporary name goes first; the new one is made
  // afresh, never through a link that took the name.
  const std::string temp = journal + kTemporaryExtension;
  ::unlink(temp.c_str());
  try {
    {
      File file;
      const FileOpenResult opened = file.Open(temp, FileMode::kCreateNew, FileShare::kExclusive);
      if (!opened.Opened()) {
        throw CFindexSetException("Cannot write %S: %S", "Publish", nullptr, temp,
                                  opened.Describe());
      }
      const std::string bytes = text.str();
      file.Write(bytes.data(), bytes.size());
    }
    PublishFile(temp, journal);
  } catch (const std::system_error& failure) {
    // A full disk, say: nothing was replaced, and no part of the journal
    // stays behind for the next operation to clear.
    ::unlink(temp.c_str());
    throw CFindexSetException("Cannot write the set journal %S: %S", "Publish", nullptr, journal,
                              std::string(failure.what()));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  step_points::Reach("FindexSet.Journal");
  const std::vector<pair_replace::CAsideFile> files = AsideSet(folder, journal, entries);
  try {
    pair_replace::Begin(files);
  } catch (...) {
    ::unlink(journal.c_str());
    throw;
  }
  size_t step = 0;
  try {
    for (const CMove& move : moves) {
      const std::string path = folder + move.name;
      if (move.from.empty()) {
        if (!Exists(path)) continue;
        step_points::Reach("FindexSet.Step." + std::to_string(++step));
        if (::unlink(path.c_str()) != 0) {
          throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
        }
      } else {
        step_points::Reach("FindexSet.Step." + std::to_string(++step));
        // The file's own flush finds nothing left where the caller
        // flushed it before taking the counts; the folder is flushed once
        // for all renames, before the end of the set.
        SyncFile(move.from);
        if (::rename(move.from.c_str(), path.c_str()) != 0) {
          throw std::system_error(errno, std::generic_category(),
                                  "cannot rename " + move.from + " to " + path);
        }
      }
    }
    SyncFolder(folder);
    step_points::Reach("FindexSet.Renamed");
  } catch (...) {
    // The old set stands again; moved temporaries are gone with the undo.
    pair_replace::Recover(files);
    ::unlink(journal.c_str());
    throw;
  }
  pair_replace::End(files);
  step_points::Reach("FindexSet.Ended");
  ::unlink(journal.c_str());
  SyncFolder(folder);
}

}  // namespace findex_set
