#include "core/sharing/PublishLock.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "core/Companions.h"
#include "platform/StepPoints.h"
#include "core/sharing/DeletedKeys.h"
#include "core/sharing/OrderReplace.h"
#include "core/sharing/ReplicaLag.h"
#include "core/storage/FindexWriter.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace publish_lock {
namespace {

// The publish locks the calling thread holds, by lock name.
thread_local std::vector<std::string> held_here;

// The number in each lock name: that of the item's own file lock.
int KindNumber(Kind kind) {
  switch (kind) {
    case Kind::kFindex: return kFindexFileLock;
    case Kind::kDeletedKeys: return kDeletedKeysLock;
    case Kind::kOrder: return kOrderFileLock;
    case Kind::kChunkFile: return kChunkFileLock;
  }
  return 0;
}

// How messages name the item.
std::string KindText(Kind kind) {
  switch (kind) {
    case Kind::kFindex: return "Findex";
    case Kind::kDeletedKeys: return "The deleted keys of findex";
    case Kind::kOrder: return "Order";
    case Kind::kChunkFile: return "The chunk file of flex-data index";
  }
  return "";
}

std::unique_ptr<LockFile> OpenLockFile(const std::string& name, const char* method) {
  try {
    return std::make_unique<LockFile>(name);
  } catch (const LockFolderRefused& refused) {
    throw CPublishLockException("%S", method, nullptr, std::string(refused.what()));
  } catch (const std::exception& failure) {
    throw CPublishLockException("Error creating the publish lock %S: %S", method, nullptr, name,
                                std::string(failure.what()));
  }
}

// The writer lock of file, waiting up to kWriterWaitMs; error 42 naming the
// item and the lock file when it stays taken.
WriterLockHold TakeLock(LockFile& file, const CItem& item, const char* method) {
  std::optional<WriterLockHold> hold;
  try {
    hold = file.LockWriter(std::chrono::milliseconds(0));
    if (!hold) {
      // Held by a publish under way, or by a writer that hangs inside one.
      step_points::Reach("PublishLock.Wait");
      hold = file.LockWriter(std::chrono::milliseconds(kWriterWaitMs));
    }
  } catch (const std::exception& failure) {
    throw CPublishLockException("Error taking the publish lock %S: %S", method, nullptr,
                                file.Path(), std::string(failure.what()));
  }
  if (!hold) {
    const CPublishLockException detail("Publish lock of %S %S, lock file %S", method, nullptr,
                                       KindText(item.kind), item.name, file.Path());
    throw CPublishLockException(kErrLockTimeout, method, &detail);
  }
  return std::move(*hold);
}

uint64_t ReadGeneration(const LockFile& file, const char* method) {
  try {
    return file.ReadNumber();
  } catch (const std::exception& failure) {
    throw CPublishLockException("%S", method, nullptr, std::string(failure.what()));
  }
}

bool HeldHere(const std::string& name) {
  return std::find(held_here.begin(), held_here.end(), name) != held_here.end();
}

}  // namespace

// A publish lock that the calling thread holds while it lives, marked as
// held here.
class CHeld {
 public:
  CHeld(const CItem& item, const char* method)
      : name_(LockName(item)),
        file_(OpenLockFile(name_, method)),
        hold_(TakeLock(*file_, item, method)) {
    held_here.push_back(name_);
  }
  ~CHeld() {
    const auto at = std::find(held_here.begin(), held_here.end(), name_);
    if (at != held_here.end()) held_here.erase(at);
  }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;

  uint64_t Read(const char* method) const { return ReadGeneration(*file_, method); }
  void Write(uint64_t generation, const char* method) const {
    try {
      file_->WriteNumber(generation);
    } catch (const std::exception& failure) {
      throw CPublishLockException("%S", method, nullptr, std::string(failure.what()));
    }
  }

 private:
  std::string name_;
  std::unique_ptr<LockFile> file_;
  WriterLockHold hold_;  // borrows file_, so it ends first
};

CItem FindexItem(const std::string& group, const std::string& findex) {
  return {Kind::kFindex, AnsiUpper(group), AnsiUpper(CompanionOwner(findex).value_or(findex))};
}

CItem DeletedKeysItem(const std::string& group, const std::string& findex) {
  return {Kind::kDeletedKeys, AnsiUpper(group), AnsiUpper(findex)};
}

CItem OrderItem(const std::string& group, const std::string& order) {
  return {Kind::kOrder, AnsiUpper(group), AnsiUpper(order)};
}

CItem ChunkFileItem(const std::string& group, const std::string& index) {
  return {Kind::kChunkFile, AnsiUpper(group), AnsiUpper(index)};
}

std::string LockName(const CItem& item) {
  // No group or item name holds "/", so no two pairs join alike.
  return "NORVEX_PUBLISH_" + std::to_string(KindNumber(item.kind)) + "_" + AnsiUpper(item.group) +
         "/" + AnsiUpper(item.name);
}

uint64_t Generation(const CItem& item, const std::function<void()>& also_read) {
  if (HeldHere(LockName(item))) {
    throw CPublishLockException("The publish lock %S is held by this thread already",
                                "Generation", nullptr, LockName(item));
  }
  const CHeld held(item, "Generation");
  const uint64_t generation = held.Read("Generation");
  if (also_read) also_read();
  return generation;
}

CPublish::CPublish(const CItem& item, uint64_t started, const char* operation,
                   const std::vector<const CLockManager*>& also, OnNewer on_newer)
    : item_(item), also_(also), uncaught_(std::uncaught_exceptions()) {
  if (HeldHere(LockName(item))) {
    throw CPublishLockException("The publish lock %S is held by this thread already", "Publish",
                                nullptr, LockName(item));
  }
  lock_ = std::make_unique<CHeld>(item, "Publish");
  if (item.kind == Kind::kFindex) {
    deleted_keys_ = std::make_unique<CHeld>(DeletedKeysItem(item.group, item.name), "Publish");
  }
  // A writer whose lock the lock server has ended publishes nothing.
  CLockManager::ConfirmWriters(also);
  const uint64_t now = lock_->Read("Publish");
  if (now != started) {
    if (on_newer == OnNewer::kRefuse) {
      throw CPublishLockException(
          "%S %S: another writer published %S since this %S began; nothing was published",
          "Publish", nullptr, KindText(item.kind), item.name, item.name, std::string(operation));
    }
    read_again_ = true;
  }
  generation_ = now + 1;
  lock_->Write(generation_, "Publish");
  // Whoever began from the deleted keys before this publish reads them
  // again (invariant 5).
  if (deleted_keys_) {
    deleted_keys_found_ = deleted_keys_->Read("Publish");
    deleted_keys_->Write(*deleted_keys_found_ + 1, "Publish");
  }
}

bool IsRefusal(const CException& failure) {
  return dynamic_cast<const CPublishLockException*>(&failure) != nullptr ||
         dynamic_cast<const CLockManagerException*>(&failure) != nullptr;
}

CPublish::~CPublish() {
  // Ended by its holder, not by an exception: the publish completed.
  if (std::uncaught_exceptions() == uncaught_) CLockManager::NotePublished(also_);
}

CRecovery::CRecovery(const CItem& item) {
  if (HeldHere(LockName(item))) return;
  lock_ = std::make_unique<CHeld>(item, "Recover");
  if (item.kind == Kind::kFindex) {
    deleted_keys_ = std::make_unique<CHeld>(DeletedKeysItem(item.group, item.name), "Recover");
  }
}

CRecovery::~CRecovery() = default;

}  // namespace publish_lock
