#include "core/sharing/PublishLock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>

#include "core/Companions.h"
#include "core/StepPoints.h"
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

std::string Hex(uint64_t number) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  return hex;
}

// The publish lock's name, or nothing when the item's folder does not
// exist (nothing of the item is there to change).
std::optional<std::string> LockNameOf(const CItem& item) {
  struct stat status {};
  if (::stat(item.folder.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw CPublishLockException("The folder %S cannot be read: %S", "PublishLock", nullptr,
                                item.folder, std::string(std::strerror(errno)));
  }
  return "NORVEX_PUBLISH_" + std::to_string(KindNumber(item.kind)) + "_" +
         Hex(static_cast<uint64_t>(status.st_dev)) + "_" +
         Hex(static_cast<uint64_t>(status.st_ino)) + "_" + item.name;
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

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

// Marks the publish lock as held by this thread while it lives.
class CHeldHere {
 public:
  explicit CHeldHere(std::string lock_name) : name_(std::move(lock_name)) {
    held_here.push_back(name_);
  }
  ~CHeldHere() {
    const auto at = std::find(held_here.begin(), held_here.end(), name_);
    if (at != held_here.end()) held_here.erase(at);
  }
  CHeldHere(const CHeldHere&) = delete;
  CHeldHere& operator=(const CHeldHere&) = delete;

 private:
  std::string name_;
};

CItem FindexItem(const std::string& folder, const std::string& findex) {
  return {Kind::kFindex, folder, AnsiUpper(CompanionOwner(findex).value_or(findex))};
}

CItem DeletedKeysItem(const std::string& folder, const std::string& findex) {
  return {Kind::kDeletedKeys, folder, AnsiUpper(findex)};
}

CItem OrderItem(const std::string& folder, const std::string& order) {
  return {Kind::kOrder, folder, AnsiUpper(order)};
}

CItem ChunkFileItem(const std::string& folder, const std::string& index) {
  return {Kind::kChunkFile, folder, AnsiUpper(index)};
}

CItem FindexItemOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  std::string name = path.substr(folder.size());
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return FindexItem(folder, name);
}

uint64_t Generation(const CItem& item) {
  const std::optional<std::string> name = LockNameOf(item);
  if (!name) return 0;
  if (HeldHere(*name)) {
    throw CPublishLockException("The publish lock %S is held by this thread already",
                                "Generation", nullptr, *name);
  }
  const std::unique_ptr<LockFile> file = OpenLockFile(*name, "Generation");
  const WriterLockHold hold = TakeLock(*file, item, "Generation");
  return ReadGeneration(*file, "Generation");
}

CPublish::CPublish(const CItem& item, uint64_t started, const char* operation,
                   const std::vector<const CLockManager*>& also) {
  const std::optional<std::string> name = LockNameOf(item);
  if (!name) {
    throw CPublishLockException("The folder %S of %S %S does not exist", "Publish", nullptr,
                                item.folder, KindText(item.kind), item.name);
  }
  if (HeldHere(*name)) {
    throw CPublishLockException("The publish lock %S is held by this thread already", "Publish",
                                nullptr, *name);
  }
  file_ = OpenLockFile(*name, "Publish");
  hold_ = TakeLock(*file_, item, "Publish");
  held_ = std::make_unique<CHeldHere>(*name);
  // A writer whose lock the lock server has ended publishes nothing.
  CLockManager::ConfirmWriters(also);
  const uint64_t now = ReadGeneration(*file_, "Publish");
  if (now != started) {
    throw CPublishLockException(
        "%S %S: another writer published %S since this %S began; nothing was published",
        "Publish", nullptr, KindText(item.kind), item.name, item.name, std::string(operation));
  }
  generation_ = now + 1;
  try {
    file_->WriteNumber(generation_);
  } catch (const std::exception& failure) {
    throw CPublishLockException("%S", "Publish", nullptr, std::string(failure.what()));
  }
}

CPublish::~CPublish() = default;

CRecovery::CRecovery(const CItem& item) {
  const std::optional<std::string> name = LockNameOf(item);
  if (!name || HeldHere(*name)) return;
  file_ = OpenLockFile(*name, "Recover");
  hold_ = TakeLock(*file_, item, "Recover");
  held_ = std::make_unique<CHeldHere>(*name);
}

CRecovery::~CRecovery() = default;

}  // namespace publish_lock
