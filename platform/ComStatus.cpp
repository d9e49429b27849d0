/*
 * Keeps a per-thread error record that failing methods set and callers take back, passing each
 * description through a process-wide filter when one is installed. It also holds a process-wide
 * map from case-folded ProgIDs to factories behind a mutex; creation copies the factory out under
 * the lock and then calls it unlocked.
 */
#include "platform/ComStatus.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

// Being thread_local gives each thread its own record; an empty optional means none is set.
thread_local std::optional<ErrorRecord> last_error_record;
// Atomic, so a filter stored on one thread is seen by SetLastErrorRecord on any other; null leaves
// descriptions as given.
constinit std::atomic<ErrorTextFilter> error_text_filter{nullptr};

// ProgIDs are ASCII; only ASCII letters fold, so that the key of a name
// never depends on a code page.
std::string ProgIdKey(std::string_view progid) {
  std::string key(progid);
  for (char& c : key) {
    // For example "Engine.Object" becomes "engine.object"; bytes at or above 0x80 stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The process's class registry, keyed by ProgIdKey.
class ClassRegistry {
 public:
  static ClassRegistry& Instance() {
    static ClassRegistry registry;
    return registry;
  }

  void Register(std::string key, ClassFactory factory) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Assignment through operator[] replaces a factory already stored under the same key.
    factories_[std::move(key)] = std::move(factory);
  }

  bool Unregister(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    return factories_.erase(key) > 0;
  }

  ClassFactory Find(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = factories_.find(key);
    return found == factories_.end() ? ClassFactory() : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ClassFactory> factories_;
};

}  // namespace

void SetErrorTextFilter(ErrorTextFilter filter) { error_text_filter.store(filter); }

void SetLastErrorRecord(ErrorRecord record) {
  // Loaded once, so the tested filter is the same one that is called.
  if (const ErrorTextFilter filter = error_text_filter.load()) {
    record.description = filter(record.description);
  }
  last_error_record = std::move(record);
}

// The exchange hands back the record and empties it in one step, so a second call yields nullopt.
std::optional<ErrorRecord> TakeLastErrorRecord() { return std::exchange(last_error_record, std::nullopt); }

HRESULT FailWithErrorRecord(std::string source, std::u16string description) {
  SetLastErrorRecord({std::move(source), std::move(description)});
  return DISP_E_EXCEPTION;
}

void RegisterClassFactory(std::string_view progid, ClassFactory factory) {
  if (progid.empty()) throw std::invalid_argument("a class needs a ProgID");
  if (!factory) throw std::invalid_argument("the class " + std::string(progid) + " needs a factory");
  ClassRegistry::Instance().Register(ProgIdKey(progid), std::move(factory));
}

bool UnregisterClassFactory(std::string_view progid) {
  return ClassRegistry::Instance().Unregister(ProgIdKey(progid));
}

std::shared_ptr<ComObject> CreateObjectByProgId(std::string_view progid) {
  // Copied out, so the factory runs without the registry's lock.
  ClassFactory factory = ClassRegistry::Instance().Find(ProgIdKey(progid));
  if (!factory) return nullptr;
  return factory();
}
