#include "core/sharing/LockManager.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "core/sharing/StatementWarnings.h"
#include "core/wire/ECComClient.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

constexpr char kTraceLocation[] = "ZIRORUDE,SALIB,ZOZED,DRLIB.CLockManager.~CLockManager";
constexpr char kKeepAliveTraceLocation[] = "ZIRORUDE,SALIB,ZOZED,DRLIB.CLockServerLink.KeepAlive";

constexpr char kLostSession[] = "The lock server's session of lock %S is lost: %S";

std::chrono::milliseconds KeepAliveInterval(int64_t held_silence_seconds) {
  const std::chrono::milliseconds quarter(std::max<int64_t>(held_silence_seconds, 1) * 250);
  return std::min<std::chrono::milliseconds>(kLongestKeepAlive, quarter);
}

// The lock manager's method that sends code.
const char* MethodOf(int code) {
  switch (code) {
    case kLockTakeWriter: return "LockWriter";
    case kLockReleaseWriter: return "ReleaseWriter";
    case kLockTakeAllReaders: return "LockAllReaders";
    case kLockTakeOneReader: return "LockReader";
    default: return "ReleaseReaders";
  }
}

// The first line of a failure's own messages, for the lost-session text.
std::string CauseText(CException& failure) {
  std::string text = WideToAnsi(failure.GetErrorString(100));
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Managers that hold anything from the lock server, each with the thread
// that took its first lock there (CLockManager::ConfirmWriters,
// CLockManager::NotePublished).
std::mutex server_holders_mutex;
std::vector<std::pair<std::thread::id, const CLockManager*>> server_holders;

}  // namespace

std::string NumberedLockName(int number, std::string_view first, std::string_view second) {
  return "NORVEX_" + std::to_string(number) + "_" + AnsiUpper(first) + "_" + AnsiUpper(second);
}

CLockServerLink::CLockServerLink(std::string name) : name_(std::move(name)) {}

CLockServerLink::~CLockServerLink() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (keep_alive_.joinable()) keep_alive_.join();
}

void CLockServerLink::Send(int code) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const bool give_back =
      code == kLockReleaseWriter || code == kLockReleaseOneReader || code == kLockReleaseAllReaders;
  try {
    if (failure_) std::rethrow_exception(failure_);
    client_.SynchronizeLock(code, name_.c_str());
  } catch (CException& failure) {
    // A give-back that fails, any request after a failed keep-alive, and a
    // take on a session that the server has ended (it holds locks, and a
    // keep-alive finds it gone) find the session and its locks gone: said
    // so, naming the lock, not as the socket's error alone. A refused take
    // (a time-out, no free session) passes on as the server said it.
    if (!failure_ && !give_back && (!keep_alive_.joinable() || SessionLives())) throw;
    if (!failure_) failure_ = std::current_exception();
    throw CLockManagerException(kLostSession, MethodOf(code), nullptr, name_,
                                CauseText(failure));
  }
  last_request_ = std::chrono::steady_clock::now();
  if (!keep_alive_.joinable()) keep_alive_ = std::thread([this] { KeepAlive(); });
}

bool CLockServerLink::SessionLives() {
  try {
    interval_ = KeepAliveInterval(client_.SynchronizeKeepAlive(name_.c_str()));
  } catch (CException&) {
    return false;
  }
  last_request_ = std::chrono::steady_clock::now();
  return true;
}

void CLockServerLink::Confirm() {
  const std::lock_guard<std::mutex> hold(mutex_);
  try {
    if (failure_) std::rethrow_exception(failure_);
    interval_ = KeepAliveInterval(client_.SynchronizeKeepAlive(name_.c_str()));
    last_request_ = std::chrono::steady_clock::now();
  } catch (CException& failure) {
    if (!failure_) failure_ = std::current_exception();
    throw CLockManagerException(kLostSession, "ConfirmWriters", nullptr, name_,
                                CauseText(failure));
  }
}

void CLockServerLink::KeepAlive() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!ending_) {
    const auto due = last_request_ + interval_;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(hold, due);
      continue;
    }
    try {
      interval_ = KeepAliveInterval(client_.SynchronizeKeepAlive(name_.c_str()));
    } catch (CException& failure) {
      // Kept for the owner's next request; the trace tells when it came.
      failure_ = std::current_exception();
      WriteTrace(1, kKeepAliveTraceLocation, kLostSession, name_,
                 std::u16string(failure.GetErrorString(200)));
      return;
    } catch (...) {
      failure_ = std::current_exception();
      return;
    }
    last_request_ = std::chrono::steady_clock::now();
  }
}

CLockManager::CLockManager(const char* complete_name) { SetLockName(complete_name); }

CLockManager::~CLockManager() {
  try {
    ReleaseAll();
  } catch (CException& failure) {
    // A destructor never throws; the lock server's refusal is recorded.
    WriteTrace(1, kTraceLocation, "Giving back lock %s failed: %S", GetLockName(),
               std::u16string(failure.GetErrorString(200)));
  } catch (...) {
    WriteTrace(1, kTraceLocation, "Giving back lock %s failed", GetLockName());
  }
}

int CLockManager::SetLockName(const char* first, const char* second, int number, int local_only) {
  ReleaseAll();
  LockName = CStr(NumberedLockName(number, first ? first : "", second ? second : "").c_str());
  LocalOnly = local_only;
  lock_file_.reset();
  return 0;
}

int CLockManager::SetLockName(const char* complete_name) {
  ReleaseAll();
  LockName = CStr(AnsiUpper(complete_name ? complete_name : "").c_str());
  LocalOnly = 0;
  lock_file_.reset();
  return 0;
}

[[noreturn]] void CLockManager::ThrowLockFailure(const char* message, const char* method,
                                                 const std::exception& cause) const {
  // The system's text names the lock folder or file and why it failed.
  throw CLockManagerException(message, method, nullptr,
                              std::string(GetLockName()) + " (" + cause.what() + ")");
}

[[noreturn]] void CLockManager::ThrowTimeout(const char* method) const {
  const CLockManagerException detail("Lock %S, lock file %S", method, nullptr,
                                     std::string(GetLockName()), lock_file_->Path());
  throw CLockManagerException(kErrLockTimeout, method, &detail);
}

int CLockManager::OpenLockFile(const char* message, const char* method) {
  if (lock_file_) return 0;
  try {
    lock_file_ = std::make_unique<LockFile>(GetLockName());
  } catch (const LockFolderRefused& refused) {
    // The folder's fault, whatever the lock: the administrator's remedy
    // alone, without the lock's internal name.
    throw CLockManagerException("%S", method, nullptr, std::string(refused.what()));
  } catch (const std::exception& failure) {
    ThrowLockFailure(message, method, failure);
  }
  return 0;
}

int CLockManager::CreateWriterMutex() {
  return OpenLockFile("Error creating mutex: %S", "CreateWriterMutex");
}

int CLockManager::CreateReaderSemaphore() {
  return OpenLockFile("Error creating semaphore: %S", "CreateReaderSemaphore");
}

int CLockManager::ServerLock(int code) {
  if (LocalOnly != 0) return 0;
  if (RegistryRead(kSettingLockEnabled).value_or("") != "1") return 0;
  SendToServer(code);
  return 1;
}

void CLockManager::SendToServer(int code) {
  if (!server_connection_) server_connection_ = std::make_unique<CLockServerLink>(GetLockName());
  const bool release = code == kLockReleaseWriter || code == kLockReleaseOneReader ||
                       code == kLockReleaseAllReaders;
  try {
    server_connection_->Send(code);
  } catch (...) {
    if (!writer_from_server_ && !readers_from_server_) server_connection_.reset();
    throw;
  }
  // Invariant 5: the take's flag is set by the caller after this returns.
  if (release && !writer_from_server_ && !readers_from_server_) server_connection_.reset();
}

int CLockManager::LockWriter() {
  if (WriterFlag != 0) {
    throw CLockManagerException("Writer lock manager already in use", "LockWriter", nullptr);
  }
  // A new hold of the writer lock: a publish under an earlier one says
  // nothing of what this one will do.
  published_ = false;
  if (ServerLock(kLockTakeWriter) == 1) {
    writer_from_server_ = true;
    NoteServerHolds();
  } else {
    CreateWriterMutex();
    std::optional<WriterLockHold> hold;
    try {
      hold = lock_file_->LockWriter(std::chrono::milliseconds(kWriterWaitMs));
    } catch (const std::exception& failure) {
      ThrowLockFailure("Error creating mutex: %S", "CreateWriterMutex", failure);
    }
    if (!hold) ThrowTimeout("LockWriter");
    writer_hold_ = std::move(hold);
    writer_from_server_ = false;
  }
  WriterFlag = 1;
  return 0;
}

int CLockManager::ReleaseWriter() {
  if (WriterFlag == 0) return 0;
  // The flag goes first: a failing give-back is not tried again.
  WriterFlag = 0;
  if (writer_from_server_) {
    writer_from_server_ = false;
    GiveBackToServer(kLockReleaseWriter);
  } else {
    writer_hold_.reset();
  }
  return 0;
}

int CLockManager::LockAllReaders() {
  if (ReaderCount != 0) {
    throw CLockManagerException("Reader lock manager already in use", "LockAllReaders", nullptr);
  }
  if (ServerLock(kLockTakeAllReaders) == 1) {
    readers_from_server_ = true;
    NoteServerHolds();
    ReaderCount = kReaderCounts;
    return 0;
  }
  CreateReaderSemaphore();
  std::optional<ReaderLockHold> hold;
  try {
    hold = lock_file_->LockAllReaders(std::chrono::milliseconds(kReaderWaitMs));
  } catch (const std::exception& failure) {
    ThrowLockFailure("Error creating semaphore: %S", "CreateReaderSemaphore", failure);
  }
  // LockFile gives back the counts it took before a wait ran out.
  if (!hold) ThrowTimeout("LockAllReaders");
  reader_hold_ = std::move(hold);
  readers_from_server_ = false;
  ReaderCount = kReaderCounts;
  return 0;
}

int CLockManager::LockReader() {
  if (ReaderCount != 0) {
    throw CLockManagerException("Reader lock manager already in use", "LockReader", nullptr);
  }
  if (ServerLock(kLockTakeOneReader) == 1) {
    readers_from_server_ = true;
    NoteServerHolds();
    ReaderCount = 1;
    return 0;
  }
  CreateReaderSemaphore();
  std::optional<ReaderLockHold> hold;
  try {
    hold = lock_file_->LockReader(std::chrono::milliseconds(kReaderWaitMs));
  } catch (const std::exception& failure) {
    ThrowLockFailure("Error creating semaphore: %S", "CreateReaderSemaphore", failure);
  }
  if (!hold) ThrowTimeout("LockReader");
  reader_hold_ = std::move(hold);
  readers_from_server_ = false;
  ReaderCount = 1;
  return 0;
}

int CLockManager::ReleaseReaders() {
  if (ReaderCount == 0) return 0;
  const int held = ReaderCount;
  ReaderCount = 0;
  if (readers_from_server_) {
    readers_from_server_ = false;
    GiveBackToServer(held == 1 ? kLockReleaseOneReader : kLockReleaseAllReaders);
  } else {
    reader_hold_.reset();
  }
  return 0;
}

int CLockManager::LockAll() {
  LockWriter();
  try {
    LockAllReaders();
  } catch (...) {
    ReleaseWriter();
    throw;
  }
  return 0;
}

int CLockManager::ReleaseAll() {
  // Both are given back even when the first give-back fails.
  try {
    ReleaseReaders();
  } catch (...) {
    ReleaseWriter();
    throw;
  }
  ReleaseWriter();
  return 0;
}

void CLockManager::NoteServerHolds() {
  const bool holds = writer_from_server_ || readers_from_server_;
  const std::lock_guard<std::mutex> hold(server_holders_mutex);
  const auto entry = std::find_if(server_holders.begin(), server_holders.end(),
                                  [this](const auto& held) { return held.second == this; });
  if (holds && entry == server_holders.end()) {
    server_holders.emplace_back(std::this_thread::get_id(), this);
    loss_said_ = false;
  } else if (!holds && entry != server_holders.end()) {
    server_holders.erase(entry);
    published_ = false;
  }
}

void CLockManager::GiveBackToServer(int code) {
  const bool published = published_;
  NoteServerHolds();
  try {
    SendToServer(code);
  } catch (CException& failure) {
    if (!published) throw;
    // What the publish changed stands: no other writer could publish the
    // item while this one held the item's publish lock. The session's
    // loss is said once, whatever else it held.
    if (std::exchange(loss_said_, true)) return;
    const std::u16string cause(failure.GetErrorString(200));
    WriteTrace(1, kTraceLocation,
               "Warning: lock %s was lost after a publish under it completed, which stands: %S",
               GetLockName(), cause);
    NoteStatementWarning(u"The lock " + AnsiToWide(GetLockName()) +
                         u" was lost after a publish under it completed, which stands: " + cause);
  }
}

void CLockManager::NotePublished(const std::vector<const CLockManager*>& also) noexcept {
  for (const CLockManager* manager : also) {
    if (manager != nullptr) manager->published_ = true;
  }
  const std::lock_guard<std::mutex> hold(server_holders_mutex);
  for (const auto& [thread, manager] : server_holders) {
    if (thread == std::this_thread::get_id()) manager->published_ = true;
  }
}

void CLockManager::ConfirmWriters(const std::vector<const CLockManager*>& also) {
  std::vector<const CLockManager*> writers;
  {
    const std::lock_guard<std::mutex> hold(server_holders_mutex);
    for (const auto& [thread, manager] : server_holders) {
      if (thread == std::this_thread::get_id()) writers.push_back(manager);
    }
  }
  for (const CLockManager* manager : also) {
    if (manager != nullptr && std::find(writers.begin(), writers.end(), manager) == writers.end()) {
      writers.push_back(manager);
    }
  }
  // Each manager is its own thread's (or this session's): its flags and
  // its connection stay as read while this thread confirms.
  for (const CLockManager* manager : writers) {
    if (manager->WriterFlag == 0 || !manager->writer_from_server_) continue;
    manager->server_connection_->Confirm();
  }
}
