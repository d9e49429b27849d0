/*
 * Keeps the chunk file of one index, whose bytes are two int32 values (the next chunk index and
 * the free range count) followed by one (size, start) int32 pair per free range. The constructor
 * takes the index's writer lock, records the file's publish generation and loads the file.
 * GetChunk and DeleteChunk each change the in-memory state through Changed, which commits at once
 * and restores the old state when the change or the commit throws. Commit writes a temporary file
 * and renames it over the chunk file under the publish lock. Holds are separate empty files beside
 * the chunk file, and Holds finds them again by parsing their names.
 */
#include "flexdata/DrChunker.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/CaselessPath.h"
#include "core/GlobalDefs.h"
#include "core/sharing/PublishLock.h"
#include "core/STDFUN.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace {

// Raised by DeleteChunk when the range being freed overlaps a free range; the %S receives the
// chunk file's path.
constexpr char kFatalOverlap[] =
    "FATAL ERROR: Chunk index already in free chunk list. This index is corrupted and needs to "
    "be re-created. Chunker file name: %S";
// Chunk file mode: owner and group of the installation, no one else.
constexpr mode_t kChunkFileMode = 0660;

// Copies 4 bytes in host byte order; the caller must make sure that offset + 4 lies within bytes,
// as LoadChunker does by checking the size first.
int32_t ReadInt32(const std::vector<uint8_t>& bytes, size_t offset) {
  int32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Appends in the same host byte order that ReadInt32 reads, so Commit's bytes load back unchanged.
void PutInt32(std::vector<uint8_t>& bytes, int32_t value) {
  uint8_t raw[4];
  std::memcpy(raw, &value, 4);
  bytes.insert(bytes.end(), raw, raw + 4);
}

// Whether [a, a + a_size) and [b, b + b_size) share a chunk index.
bool Overlap(int64_t a, int64_t a_size, int64_t b, int64_t b_size) {
  // Half-open ranges in int64, so start + size cannot overflow: [5, 8) and [8, 10) give 5 < 10 but
  // 8 < 8 is false, so ranges that only touch do not overlap.
  return a < b + b_size && b < a + a_size;
}

}  // namespace

CDrChunker::CDrChunker(const char* index_name, CGlobalDefs* settings) : Settings(settings) {
  // A null name becomes the empty string, which the plain-name check then judges.
  const std::string name = index_name ? index_name : "";
  CSTDFUN::CheckPlainName(name, "findex", "CDrChunker");
  CStr folder;
  CSTDFUN::GetPath(*Settings, folder, patFullPathIndexes);
  const std::string path =
      caseless_path::CaselessPath(folder.Text() ? folder.Text() : "", name + ".chk");
  FilePath = CStr(path.c_str());
  index_name_ = name;
  // One lock for every spelling of the name.
  Lock.SetLockName(Settings->Group.Text(), AnsiUpper(name).c_str(), kChunkFileLock, 0);
  try {
    // The lock is taken before the generation is read and the file is loaded, so both describe the
    // same file state that only this writer can change.
    Lock.LockWriter();
  } catch (const CException& caught) {
    // Only a lock time-out is turned into the chunker's own error 42, with the caught exception as
    // its cause; any other failure passes on unchanged.
    if (caught.ErrorCodeExists(kErrLockTimeout)) {
      throw CDrChunkerException(kErrLockTimeout, "CDrChunker", &caught);
    }
    throw;
  }
  // Commit's CPublish compares against this generation, and Commit advances it after each rename.
  started_ = publish_lock::Generation(
      publish_lock::ChunkFileItem(Settings->Group.Text() ? Settings->Group.Text() : "", name));
  LoadChunker();
}

void CDrChunker::GiveBack() { Lock.ReleaseWriter(); }

CDrChunker::~CDrChunker() {
  try {
    Lock.ReleaseWriter();
  } catch (...) {
    // The lock record's own destructor tries again and traces a refusal.
  }
}

// Always throws, adding the chunk file's path to the message.
void CDrChunker::Damaged(const char* what) const {
  throw CDrChunkerException(std::string(what) + ". Chunker file name: %S", "LoadChunker", nullptr,
                            std::string(Path()));
}

int CDrChunker::LoadChunker() {
  // State is cleared first, so a missing file leaves next index 0 and no free range.
  next_chunk_ = 0;
  free_ranges_.clear();
  File file;
  const FileOpenResult opened =
      file.Open(Path(), FileMode::kOpenReadOnly, FileShare::kShareRead);
  if (opened.status == FileOpenStatus::kNotFound) return 0;
  if (!opened.Opened()) {
    throw CDrChunkerException("Error opening chunker file %S: %S", "LoadChunker", nullptr,
                              std::string(Path()), opened.Describe());
  }
  std::vector<uint8_t> bytes;
  try {
    // File read failures that arrive as std::system_error are turned into a chunker exception that
    // names the file.
    bytes.resize(file.Size());
    if (!file.ReadExact(bytes.data(), bytes.size())) Damaged("Error loading free chunks");
  } catch (const std::system_error& failure) {
    throw CDrChunkerException("Error reading chunker file %S: %S", "LoadChunker", nullptr,
                              std::string(Path()), std::string(failure.what()));
  }
  if (bytes.size() < 4) Damaged("Error loading next chunk index");
  if (bytes.size() < 8) Damaged("Error loading free chunk count");
  const int32_t next = ReadInt32(bytes, 0);
  const int32_t count = ReadInt32(bytes, 4);
  if (next < 0) Damaged("Error loading next chunk index");
  // The size must be exactly 8 + 8 × count, worked in 64 bits: a count of 2 needs 24 bytes, so a
  // 23- or 25-byte file is refused.
  if (count < 0 || bytes.size() - 8 != static_cast<uint64_t>(count) * 8) {
    Damaged("Error loading free chunks");
  }
  std::vector<CChunkRange> ranges(static_cast<size_t>(count));
  for (size_t index = 0; index < ranges.size(); ++index) {
    // The pair is stored as size then start: the first range's size is at offset 8 and its start
    // at offset 12.
    ranges[index].size = ReadInt32(bytes, 8 + 8 * index);
    ranges[index].start = ReadInt32(bytes, 12 + 8 * index);
    const CChunkRange& range = ranges[index];
    if (range.size < 1 || range.start < 0) Damaged("Empty or negative free chunk range");
    // A range must end at or before next: with next 10, start 8 and size 2 end at 10 and pass, but
    // size 3 ends at 11 and is refused.
    if (int64_t{range.start} + range.size > next) {
      Damaged("Free chunk range beyond the next chunk index");
    }
    // Each range must start at or after the end of the one before it, so ranges that touch (end 8,
    // next start 8) are accepted.
    if (index > 0 && int64_t{ranges[index - 1].start} + ranges[index - 1].size > range.start) {
      Damaged("Free chunk ranges out of order or overlapping");
    }
  }
  // The state is replaced only after every range has passed its checks.
  next_chunk_ = next;
  free_ranges_ = std::move(ranges);
  return 0;
}

int CDrChunker::Commit() {
  std::vector<uint8_t> bytes;
  PutInt32(bytes, next_chunk_);
  PutInt32(bytes, static_cast<int32_t>(free_ranges_.size()));
  for (const CChunkRange& range : free_ranges_) {
    PutInt32(bytes, range.size);
    PutInt32(bytes, range.start);
  }
  const std::string target = Path();
  // The folder keeps its trailing '/'; a path with no '/' gives npos + 1 = 0 and so an empty
  // folder.
  const std::string folder = target.substr(0, target.rfind('/') + 1);
  // A temporary name that carries this process's id, so that the next
  // operation removes it when this process dies before the rename.
  CStr temp_name;
  try {
    CSTDFUN::SLGetTempFileName(*Settings, temp_name, folder, ".chk");
  } catch (const CException& caught) {
    throw CDrChunkerException("Error creating chunker file. Access denied.", "SaveChunker",
                              &caught);
  }
  std::string temp = folder + (temp_name.Text() ? temp_name.Text() : "") + ".chk";
  ::chmod(temp.c_str(), kChunkFileMode);
  // Removes the temporary file on every exit until temp is cleared after a successful rename.
  struct CTempRemover {
    std::string& path;
    ~CTempRemover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover{temp};
  // The replica gets the file once the operation has given back its locks
  // (core/sharing/ReplicaLag.h): its note is written ahead and put in place under
  // the chunk file's reader counts, with the file, so that a send reads
  // either neither or both.
  struct CReaders {
    // Gives back the reader counts on exit only if the commit took them.
    CLockManager& lock;
    bool held = false;
    ~CReaders() {
      if (!held) return;
      try {
        lock.ReleaseReaders();
      } catch (...) {
        // The lock record's own destructor tries again.
      }
    }
  } readers{Lock};
  replica_lag::CNoteAhead note(
      {replica_lag::kChunkFileItem, Settings->Group.Text() ? Settings->Group.Text() : "",
       index_name_},
      {target}, {});
  try {
    File file;
    const FileOpenResult opened =
        file.Open(temp, FileMode::kCreateTruncate, FileShare::kExclusive);
    if (!opened.Opened()) {
      throw CDrChunkerException("Error creating chunker file. Access denied.", "SaveChunker",
                                nullptr);
    }
    // The file is written, flushed and closed before it is renamed, so the chunk file is never
    // replaced by a partial one.
    file.Write(bytes.data(), bytes.size());
    file.Flush();
    file.Close();
    // The reader counts are taken only when the replica note is active, so that a send sees the
    // note and the file together.
    if (note.Active()) {
      Lock.LockAllReaders();
      readers.held = true;
    }
    // The chunk file this object read, and nothing another process wrote
    // since, is what it replaces.
    const publish_lock::CPublish publish(
        publish_lock::ChunkFileItem(Settings->Group.Text() ? Settings->Group.Text() : "",
                                    index_name_),
        started_, "change");
    // The note is placed, the file is renamed and the generation is advanced while publish is
    // held; a later commit then checks against the file this one wrote.
    note.Place();
    PublishFile(temp, target);
    // Clearing temp stops the remover from unlinking a path that has now been renamed.
    temp.clear();
    started_ = publish.Generation();
    note.Settle();
  } catch (const std::system_error& failure) {
    // Only std::system_error is rewrapped here; a CException, such as a refusal by the publish
    // check, passes on unchanged.
    throw CDrChunkerException("Error saving chunker file %S: %S", "SaveChunker", nullptr, target,
                              std::string(failure.what()));
  }
  return 0;
}

template <class Change>
void CDrChunker::Changed(Change&& change) {
  // Copies of the state are taken, so that a throw from change or from Commit brings both fields
  // back before it is re-raised.
  const int32_t next = next_chunk_;
  const std::vector<CChunkRange> ranges = free_ranges_;
  try {
    change();
    Commit();
  } catch (...) {
    next_chunk_ = next;
    free_ranges_ = ranges;
    throw;
  }
}

int32_t CDrChunker::GetChunk(int32_t size) {
  if (size < 1) {
    throw CDrChunkerException("Invalid chunk count %i", "GetChunk", nullptr, size);
  }
  int32_t first = 0;
  Changed([&] {
    // An exact fit is tried first, then the first larger range: with free ranges (size 2, start 3)
    // and (5, 10), a request for 5 takes all of the second range and returns 10, while a request
    // for 3 returns 10 and leaves (2, 13).
    for (size_t index = 0; index < free_ranges_.size(); ++index) {
      if (free_ranges_[index].size == size) {
        first = free_ranges_[index].start;
        free_ranges_.erase(free_ranges_.begin() + static_cast<std::ptrdiff_t>(index));
        return;
      }
    }
    for (CChunkRange& range : free_ranges_) {
      if (range.size > size) {
        first = range.start;
        range.start += size;
        range.size -= size;
        return;
      }
    }
    // The last key of the range, (next + size) x 10000, must fit into int32.
    if ((int64_t{next_chunk_} + size) * kChunkKeys > INT32_MAX) {
      throw CDrChunkerException("No more keys: %i chunks from chunk %i pass the largest key",
                                "GetChunk", nullptr, size, next_chunk_);
    }
    first = next_chunk_;
    next_chunk_ += size;
  });
  return first;
}

int CDrChunker::DeleteChunk(int32_t size, int32_t start) {
  // The range must lie wholly below next_chunk_, so only chunks that were handed out can be freed.
  if (size < 1 || start < 0 || int64_t{start} + size > next_chunk_) {
    throw CDrChunkerException("Invalid chunk range %i from %i. Chunker file name: %S",
                              "DeleteChunk", nullptr, size, start, std::string(Path()));
  }
  Changed([&] {
    const CChunkRange freed{size, start};
    // Walks the ranges in ascending order; overlap is checked before any merge, so a range that
    // meets an earlier range throws before anything changes.
    for (auto range = free_ranges_.begin(); range != free_ranges_.end(); ++range) {
      if (Overlap(range->start, range->size, start, size)) {
        throw CDrChunkerException(kFatalOverlap, "DeleteChunk", nullptr, std::string(Path()));
      }
      // Freeing start 8, size 2 after a free range of start 5, size 3 extends that range to size
      // 5. It is not joined with a next range that starts at 10, which the loader accepts because
      // the two only touch.
      if (int64_t{range->start} + range->size == start) {
        // The freed range follows this one; the next range must not overlap.
        const auto after = range + 1;
        if (after != free_ranges_.end() && Overlap(after->start, after->size, start, size)) {
          throw CDrChunkerException(kFatalOverlap, "DeleteChunk", nullptr, std::string(Path()));
        }
        range->size += size;
        return;
      }
      // Freeing start 3, size 2 before a free range at 5 of size 3 gives start 3 and size 5.
      if (int64_t{start} + size == range->start) {
        range->start = start;
        range->size += size;
        return;
      }
      // Inserting before the first range that starts later keeps the list ascending.
      if (range->start > start) {
        free_ranges_.insert(range, freed);
        return;
      }
    }
    // Appended when every free range lies before the freed one.
    free_ranges_.push_back(freed);
  });
  return 0;
}

// Index "orders", start 40, size 3 and pid 1234 give "<folder>orders.40_3_p1234.chk", the form
// that Holds parses back.
std::string CDrChunker::HoldPath(const CChunkRange& range, long pid) const {
  const std::string path = Path();
  return path.substr(0, path.rfind('/') + 1) + index_name_ + "." + std::to_string(range.start) +
         "_" + std::to_string(range.size) + "_p" + std::to_string(pid) + ".chk";
}

int32_t CDrChunker::Reserve(int32_t size) {
  // GetChunk commits before the hold exists; if Hold then fails, the range is freed again and the
  // Hold failure is re-raised.
  const int32_t start = GetChunk(size);
  try {
    Hold({size, start});
  } catch (...) {
    try {
      DeleteChunk(size, start);
    } catch (...) {
      // Without its hold the range is returned by the next tidy.
    }
    throw;
  }
  return start;
}

void CDrChunker::Hold(const CChunkRange& range) {
  const std::string path = HoldPath(range, ::getpid());
  File file;
  FileOpenOptions options;
  options.permissions = kChunkFileMode;
  const FileOpenResult opened =
      file.Open(path, FileMode::kCreateTruncate, FileShare::kExclusive, options);
  if (!opened.Opened()) {
    throw CDrChunkerException("Error creating chunk hold %S: %S", "Hold", nullptr, path,
                              opened.Describe());
  }
}

void CDrChunker::Release(const CChunkRange& range) {
  ::unlink(HoldPath(range, ::getpid()).c_str());
}

std::vector<CChunkHold> CDrChunker::Holds() const {
  const std::string path = Path();
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  // The prefix is upper-cased and compared with the upper-cased start of each name, so the hold
  // files of any spelling of the index name are found.
  const std::string prefix = AnsiUpper(index_name_ + ".");
  std::vector<CChunkHold> holds;
  std::error_code failure;
  for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    const std::string name = entry->path().filename().string();
    if (name.size() <= prefix.size() || AnsiUpper(name.substr(0, prefix.size())) != prefix) {
      continue;
    }
    long start = -1;
    long size = -1;
    long pid = -1;
    int length = 0;
    // sscanf must fill all three numbers, and %n (which is not counted in the return value) must
    // reach the end of the name, so any trailing text skips the file; out-of-range values are
    // skipped too, before the narrowing casts.
    if (std::sscanf(name.c_str() + prefix.size(), "%ld_%ld_p%ld.chk%n", &start, &size, &pid,
                    &length) != 3 ||
        prefix.size() + static_cast<size_t>(length) != name.size() ||
        start < 0 || size < 1 || pid < 1 || start > INT32_MAX || size > INT32_MAX) {
      continue;
    }
    CChunkHold hold;
    hold.range = {static_cast<int32_t>(size), static_cast<int32_t>(start)};
    hold.pid = pid;
    // Counts as alive when the pid is this process, when kill with signal 0 succeeds, or when kill
    // fails for a reason other than ESRCH (for example EPERM, where the process exists); errno is
    // read only after kill has failed.
    hold.alive = pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    hold.path = folder + name;
    holds.push_back(std::move(hold));
  }
  return holds;
}
