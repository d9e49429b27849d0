// Replication that converges: what a publish here changed reaches the
// replica whole, or this installation remembers that the replica lags and
// sends the item again until it holds what the builder holds.
//
// A publish writes a note (Note) while it still holds the item's locks,
// before it replaces the files: which files of the item it publishes and
// which it removes. Once the statement has given back every lock, Replicate
// sends each item that has notes to the synchronization server as one set
// (request 111) and removes the notes it sent. A send that fails keeps the
// notes and writes the reason beside them; the next Replicate (the next
// statement of any program of this installation) sends the item again,
// then with its whole current set. Notes are files under the home folder,
// so a lag outlives the process and a restart (format:
// core/sharing/doc/replica_lag_format.md).
//
// Locks: a note is written under the publisher's writer lock and all reader
// counts of the item. A send takes the item's send lock (a local lock that
// only senders take: two senders of one item never cross, so an older set
// never lands after a newer one), then, for the moment it takes to read the
// notes and open the files, one reader count of each lock of the item; it
// sends from the files it opened, with no lock of the item held. Searches
// and builds here never wait for a replica.
//
// A publisher that holds the item's reader counts only for its renames (the
// flex-data indexer) writes its note ahead, under its writer lock
// (CNoteAhead), and puts it in place by a rename once it holds the reader
// counts: a send never finds a note whose publish has not happened, and
// readers wait for no flush.
//
// Accounts: the folder of notes ("replication" under the home folder)
// belongs to the installation as the lock folder does (the data folder's
// group, setgid, group-writable; made so by whichever account comes first),
// and notes, lag records and the counter are 0660 whatever the umask, so
// every account of the installation notes, sends and removes sent notes. A
// note that cannot be read is reported with its path and kept.
//
// Notes are written only for items of the installation's own data folder
// (the "path" setting); items of another data path are not replicated.
// Notes are numbered by a counter of the folder, not by the clock.
//
// A hung server: once a send to the synchronization server failed, the
// statements of every process leave their sends to the retries (the
// engine server's thread, the task runner's look) until the retry interval
// has passed since (a record in the folder); they note their change and
// say that the replica lags at once. The items of one statement share one
// try of the server. A second sender of an item waits for the first (up to
// twice "socket_timeout") and reports a lag only when the item still lags.
//
// Items: a findex (with its companions "<findex>_ADD_<n>"), an order, and
// the chunk file of a flex-data index, which travels on its own (request
// 114, or 113 once it is gone) under the chunk file's own lock.
//
// Failures: Note throws CReplicaLagException when the note cannot be
// written (the publish then does not happen); Replicate throws it, after
// trying every item, when some replica lags; its message names the items,
// the server and the reason, and says that the change here stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(ReplicaLag);

// The lock of a flex-data index's chunk file (with the group and the
// upper-case index name).
constexpr int kChunkFileLock = 7;

namespace replica_lag {

// The kind of item of a flex-data chunk file "<index>.chk" (name: the
// index); the other kinds are those of request 111.
constexpr int kChunkFileItem = 4;

// The item a publish changed: a findex (kSyncSetFindex), an order
// (kSyncSetOrder) or a chunk file (kChunkFileItem) of a group, with the
// name that its locks use.
struct CItem {
  int kind = 0;
  std::string group;
  std::string name;
};

// Records, before a publish, that files (full paths, in the order the
// replica is to receive them) are published and removed ones removed.
// Nothing when synchronization is switched off or the files lie outside the
// installation's data folder.
void Note(const CItem& item, const std::vector<std::string>& files,
          const std::vector<std::string>& removed);

// A note written ahead of its publish. The constructor writes it, flushed,
// under a temporary name, and flushes its folder (nothing when
// synchronization is switched off or the item is not of the installation's
// data folder; throws as Note); Place puts it in place by a rename, under
// the item's reader counts just before the files change; Settle, once the
// publish stood and the reader counts are given back, flushes its folder
// again. A note not settled is removed by the destructor (a placed one
// while the caller still holds the reader counts: its publish failed and
// the old files stand). A temporary note that a killed process (or a
// stopped machine) left is put in place by a later Replicate: its publish
// may stand, and a send passes on the files as they are.
class CNoteAhead {
 public:
  CNoteAhead(const CItem& item, const std::vector<std::string>& files,
             const std::vector<std::string>& removed);
  ~CNoteAhead();
  CNoteAhead(const CNoteAhead&) = delete;
  CNoteAhead& operator=(const CNoteAhead&) = delete;

  // Whether there is a note (synchronization is switched on).
  bool Active() const { return !path_.empty(); }
  void Place();
  void Settle() noexcept;

 private:
  std::string path_;
  std::string temp_;  // written here first
  bool placed_ = false;
  bool settled_ = false;
};

// The seconds between two retries, and between a failed send and the next
// statement that tries the server: "replica_retry_interval" (default 60, at
// most a day); nullopt when it is 0 (the engine server runs no retry, and
// statements try at every call).
inline constexpr char kSettingReplicaRetryInterval[] = "replica_retry_interval";
inline constexpr int64_t kDefaultReplicaRetrySeconds = 60;
std::optional<std::chrono::seconds> RetryInterval();

// The folder of notes, made for the installation when it is missing (and
// given to it when this account made it before with another group or
// mode); returns its path with a trailing "/". Throws CReplicaLagException
// naming the folder and the reason.
std::string PreparedFolder();

// Who sends: a statement after its change, or a retry (which tries the
// server whenever it runs).
enum class Sender { kStatement, kRetry };

// Sends every noted item of this installation; see the header comment.
// Requires: the calling thread holds no lock of a noted item.
void Replicate(Sender sender = Sender::kStatement);

}  // namespace replica_lag
