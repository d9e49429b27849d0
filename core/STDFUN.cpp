#include "core/STDFUN.h"

#include <sodium.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/CaselessPath.h"
#include "core/GlobalDefs.h"
#include "core/STDFUNInternal.h"
#include "core/StringFuncU.h"
#include "platform/Beneath.h"
#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Interrupt.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"

namespace {

using caseless_path::CaselessPath;
using stdfun_internal::Assign;
using stdfun_internal::ViewOf;

// ---- Settings record ----

std::string SettingsDataFolder(const CGlobalDefs& settings) {
  return std::string(ViewOf(settings.DataPath));
}

std::string SettingsGroup(const CGlobalDefs& settings) {
  return std::string(ViewOf(settings.Group));
}

// ---- Folders ----

constexpr std::string_view kTempNamePrefix = "tmpxxxx_";
// Between a temporary name's number and the id of the process that holds it.
constexpr std::string_view kTempPidMark = "_p";
constexpr std::string_view kCounterFileName = "generator.dat";
constexpr std::string_view kKeyFileName = kSavedConnectionKeyName;
constexpr std::string_view kObscuredPrefix = "NVX1:";
// How long a busy counter file is waited for.
constexpr auto kCounterWait = std::chrono::seconds(5);
constexpr auto kCounterRetry = std::chrono::milliseconds(5);

// The sub-folder of each path kind below the group folder (data kinds) or
// the home folder (home kinds). Keep in step with patPathEnum.
struct PathKind {
  bool home;
  const char* sub;  // "" for none
};
constexpr PathKind kPathKinds[] = {
    {false, ""},              // 0 data folder, no group
    {false, "Repositories"},  // 1
    {false, "Definitions"},   // 2
    {false, "WorkData"},      // 3
    {false, "Queries"},       // 4
    {false, "Converters"},    // 5
    {false, "DataStore"},     // 6
    {false, ""},              // 7 group folder
    {true, ""},               // 8 home folder
    {false, "Config"},        // 9
    {true, "System"},         // 10
    {true, "Log"},            // 11
    {false, "Indexes"},       // 12
    {false, "Orders"},        // 13
    {true, "Config"},         // 14
    {true, "Tasks"},          // 15
    {false, "Repositories"},  // 16 collectors
};
constexpr int kPathKindCount = static_cast<int>(std::size(kPathKinds));

[[noreturn]] void ThrowMissingSetting(std::string_view name, std::string_view role,
                                      std::string_view method) {
  const std::string& file = RegistryFilePath();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    throw CSTDFUNException(
        "The settings file %S does not exist, so the setting \"%S\" (the %S folder) has no "
        "value: the environment variable NORVEX_REGISTRY names the settings file, else it is "
        "/etc/norvex/registry.conf",
        method, nullptr, file, name, role);
  }
  throw CSTDFUNException("The setting \"%S\" (the %S folder) is not set in %S", method, nullptr,
                         name, role, file);
}

std::string WithSlash(std::string folder) {
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string SubFolder(const std::string& folder, std::string_view name) {
  return CaselessPath(folder, name) + "/";
}

// Refuses folder, the installation's what, when its way passes a folder
// that an account outside the installation may write (CheckInstallationWay),
// before anything of it is used.
void CheckWay(const std::string& folder, std::string_view what, std::string_view setting,
              std::string_view method) {
  try {
    CheckInstallationWay(folder, what, setting);
  } catch (const LockFolderRefused& refusal) {
    throw CSTDFUNException("%S", method, nullptr, std::string(refusal.what()));
  }
}

std::string HomeFolder(std::string_view method) {
  const std::string home = CSTDFUN::GetRegistryValue("home");
  if (home.empty()) ThrowMissingSetting("home", "home", method);
  CheckWay(home, "home", "home", method);
  return WithSlash(home);
}

std::string DataFolder(const CGlobalDefs& settings, std::string_view method) {
  std::string data = SettingsDataFolder(settings);
  if (data.empty()) data = CSTDFUN::GetRegistryValue("path");
  if (data.empty()) ThrowMissingSetting("path", "data", method);
  CheckWay(data, "data folder", "path", method);
  return WithSlash(data);
}

// The root that group folders must stay in; empty: not confined.
std::mutex g_group_root_mutex;
std::string g_group_root;

// Refuses a group folder (or, with root_itself, the data folder of the
// settings) that leads out of the confined root, and in every program one
// that is, or lies in, a folder reserved for the servers' own use (the
// receive folder of the synchronization server, the replica records),
// once links are resolved.
void CheckGroupFolder(const std::string& group_folder, std::string_view method,
                      bool root_itself = false) {
  std::string root;
  {
    std::lock_guard<std::mutex> hold(g_group_root_mutex);
    root = g_group_root;
  }
  const std::string what = root_itself ? "data folder" : "group folder";
  if (root.empty()) {
    std::error_code failure;
    const std::string real = std::filesystem::weakly_canonical(group_folder, failure).string();
    if (const auto reserved = ReservedComponent(failure ? group_folder : real)) {
      throw CSTDFUNException(
          "The %S %S names the folder %S, which is reserved for the server's own use", method,
          nullptr, what, group_folder, *reserved);
    }
    return;
  }
  const std::optional<std::string> below = RealPathBelow(root, group_folder, root_itself);
  if (!below) {
    throw CSTDFUNException("The %S %S leads outside the server's data folder", method, nullptr,
                           what, group_folder);
  }
  if (const auto reserved = ReservedComponent(*below)) {
    throw CSTDFUNException(
        "The %S %S names the folder %S, which is reserved for the server's own use", method,
        nullptr, what, group_folder, *reserved);
  }
  if (const auto place = ServerReservedPlaces().Holding(group_folder)) {
    throw CSTDFUNException("The %S %S", method, nullptr, what,
                           ReservedPlaces::Refusal(group_folder, *place));
  }
}

// The folder of kind (not the data folder itself) of group in data.
std::string KindSubFolder(const std::string& data, const std::string& group, int kind,
                          std::string_view method) {
  CSTDFUN::CheckPlainName(group, "group", method);
  const std::string group_folder = SubFolder(data, group);
  CheckGroupFolder(group_folder, method);
  // A home kind or a kind outside the table has no sub-folder here.
  const bool has_sub = kind > 0 && kind < kPathKindCount && !kPathKinds[kind].home;
  const std::string_view sub = has_sub ? kPathKinds[kind].sub : "";
  if (sub.empty()) return group_folder;
  std::string folder = SubFolder(group_folder, sub);
  CheckGroupFolder(folder, method);  // a link as "Indexes" leads nowhere else either
  return folder;
}

// The folder of a data kind. The text stays valid until the next call on
// this thread.
const std::string& DataKindFolder(const CGlobalDefs& settings, int kind,
                                  std::string_view method) {
  // The folders of the data tree stand as the change checks found them:
  // within a statement as found at its start, and across statements for
  // as long as the checks' epoch lasts (the settings file, the data folder
  // and every folder on the way are looked at through them).
  struct Found {
    std::string setting, registry, group;
    int kind;
    std::string folder;
  };
  struct Memo {
    uint64_t statement = 0;
    // The epoch under which every entry was found; 0: this statement's only.
    uint64_t epoch = 0;
    // A deque: an entry stays where it is while others are added.
    std::deque<Found> found;
    // The folder of a call outside any statement, which nothing keeps.
    std::string unkept;
  };
  thread_local Memo memo;
  const uint64_t statement = change_watch::StatementNumber();
  const uint64_t epoch = change_watch::Epoch();
  const bool same_statement = statement != 0 && statement == memo.statement;
  const bool same_epoch = epoch != 0 && epoch == memo.epoch;
  if (!same_statement && !same_epoch) {
    memo.found.clear();
    memo.epoch = epoch;
  } else if (!same_epoch) {
    memo.epoch = 0;
  }
  memo.statement = statement;
  const std::string_view setting = ViewOf(settings.DataPath);
  const std::string_view group = ViewOf(settings.Group);
  // Without a data folder in the settings record, the settings file names it.
  const std::string_view registry =
      setting.empty() ? std::string_view(RegistryFilePath()) : std::string_view();
  if (statement != 0) {
    for (const Found& entry : memo.found) {
      if (entry.kind == kind && entry.group == group && entry.setting == setting &&
          entry.registry == registry) {
        return entry.folder;
      }
    }
  }
  const std::string data = DataFolder(settings, method);
  if (kind == patFullDataPath) CheckGroupFolder(data, method, true);
  std::string folder =
      kind == patFullDataPath ? data : KindSubFolder(data, std::string(group), kind, method);
  if (statement == 0) {
    memo.unkept = std::move(folder);
    return memo.unkept;
  }
  if (change_watch::Epoch() != epoch) memo.epoch = 0;
  return memo.found
      .emplace_back(Found{std::string(setting), std::string(registry), std::string(group), kind,
                          std::move(folder)})
      .folder;
}

std::string HomeKindFolder(int kind, std::string_view method) {
  const std::string home = HomeFolder(method);
  if (kind == patFullPathNorvexConfig) {
    return stdfun_internal::UseConfigFolder(home, false, method) + "/";
  }
  const std::string_view sub = kPathKinds[kind].sub;
  return sub.empty() ? home : SubFolder(home, sub);
}

// The folder of a kind; nullopt for a kind outside 0 to 16.
std::optional<std::string> KindFolder(const CGlobalDefs* settings, int kind,
                                      std::string_view method) {
  if (kind < 0 || kind >= kPathKindCount) return std::nullopt;
  if (kPathKinds[kind].home) return HomeKindFolder(kind, method);
  return DataKindFolder(*settings, kind, method);
}

// The name of the running program as trace file names carry it: letters,
// digits, "-" and "_" kept, anything else "_".
std::string TraceProgramName() {
  std::string name = program_invocation_short_name;
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!kept) c = '_';
  }
  return name.empty() ? "program" : name;
}

// ---- Temporary names ----

[[noreturn]] void ThrowAccessDenied(const std::string& path) {
  throw CSTDFUNException(
      "Access denied. Could not create file: %S. If you are running this component from a web "
      "server, the Internet user must have write access to the Norvex data directory.",
      "SLGetTempFileName", nullptr, path);
}

// A file of the data folder that could not be created: its path and the
// system's reason (a folder that does not exist or cannot be written).
[[noreturn]] void ThrowNotCreated(const std::string& path, const FileOpenResult& result) {
  if (result.status == FileOpenStatus::kBusy) ThrowAccessDenied(path);
  throw CSTDFUNException("Could not create file %S: %S", "SLGetTempFileName", nullptr, path,
                         result.Describe());
}

// Opens the counter file exclusively, waiting briefly while another opener
// holds it.
File OpenCounterFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kCounterWait;
  File file;
  while (true) {
    const FileOpenResult result = file.Open(path, FileMode::kOpenOrCreate, FileShare::kExclusive);
    if (result.Opened()) return file;
    if (result.status != FileOpenStatus::kBusy || std::chrono::steady_clock::now() >= deadline) {
      ThrowNotCreated(path, result);
    }
    std::this_thread::sleep_for(kCounterRetry);
  }
}

int32_t NextTempNumber(int64_t number) {
  return (number < 1 || number >= CSTDFUN::kTempNameCount) ? 1 : static_cast<int32_t>(number + 1);
}

// Issues the next free number of the group's counter file and creates
// folder + name + extension for it.
// Invariants: 1. the counter file is held exclusively from the read to the
// write, so no two issuers read the same number; 2. a name is handed out
// only after its file was created with O_EXCL, so a name in use (also one
// issued before the counter wrapped) is skipped, never handed out twice.
std::string IssueTempName(const CGlobalDefs& settings, std::string_view folder,
                          std::string_view extension) {
  const std::string group_folder =
      DataKindFolder(settings, patFullPathDataGroup, "SLGetTempFileName");
  std::error_code missing;
  const std::string data_folder = DataFolder(settings, "SLGetTempFileName");
  if (!std::filesystem::is_directory(data_folder, missing)) {
    throw CSTDFUNException("The data folder %S does not exist", "SLGetTempFileName", nullptr,
                           data_folder);
  }
  if (!std::filesystem::is_directory(group_folder, missing)) {
    throw CSTDFUNException("The group %S does not exist (no folder %S)", "SLGetTempFileName",
                           nullptr, SettingsGroup(settings), group_folder);
  }
  const std::string counter_path =
      DataKindFolder(settings, patFullPathConfig, "SLGetTempFileName") +
      std::string(kCounterFileName);
  File counter = OpenCounterFile(counter_path);
  unsigned char stored[4] = {};
  int64_t last = 0;
  try {
    if (counter.ReadExact(stored, sizeof stored)) {
      last = static_cast<int32_t>(static_cast<uint32_t>(stored[0]) |
                                  static_cast<uint32_t>(stored[1]) << 8 |
                                  static_cast<uint32_t>(stored[2]) << 16 |
                                  static_cast<uint32_t>(stored[3]) << 24);
    }
  } catch (const std::system_error&) {
    ThrowAccessDenied(counter_path);
  }
  int32_t number = NextTempNumber(last);
  std::string name;
  for (int32_t tried = 0;; ++tried) {
    if (tried == CSTDFUN::kTempNameCount) {
      throw CSTDFUNException("Every temporary name of %S is in use", "SLGetTempFileName",
                             nullptr, std::string(folder));
    }
    name = std::string(kTempNamePrefix) + std::to_string(number) + std::string(kTempPidMark) +
           std::to_string(::getpid());
    const std::string path = std::string(folder) + name + std::string(extension);
    File reserved;
    const FileOpenResult result =
        reserved.Open(path, FileMode::kCreateNew, FileShare::kExclusive);
    if (result.Opened()) break;
    if (result.status != FileOpenStatus::kAlreadyExists) ThrowNotCreated(path, result);
    number = NextTempNumber(number);
  }
  const unsigned char written[4] = {
      static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
      static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)};
  try {
    counter.Seek(0);
    counter.Write(written, sizeof written);
  } catch (const std::system_error&) {
    throw CSTDFUNException("Error writing to generator.dat", "SLGetTempFileName", nullptr);
  }
  return name;
}

// ---- Key of stored connection strings ----

using SecretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void InitSodium() {
  if (sodium_init() < 0) {
    throw CSTDFUNException("The encryption library could not be started", "ObscureString",
                           nullptr);
  }
}

SecretKey LoadKey(bool create) {
  InitSodium();
  const std::string path =
      stdfun_internal::UseConfigFolder(HomeFolder("ObscureString"), create, "ObscureString") +
      "/" + std::string(kKeyFileName);
  constexpr auto kOwner = stdfun_internal::KeyReaders::kOwner;
  SecretKey key;
  if (stdfun_internal::ReadKeyFile(path, key.data(), key.size(), kOwner, "ObscureString")) {
    return key;
  }
  if (!create) throw CSTDFUNException("No key file %S", "RevealString", nullptr, path);
  stdfun_internal::CreateKeyFile(path, key.size(), kPrivateFileMode, -1, "ObscureString");
  if (!stdfun_internal::ReadKeyFile(path, key.data(), key.size(), kOwner, "ObscureString")) {
    throw CSTDFUNException("The key file %S cannot be read", "ObscureString", nullptr, path);
  }
  return key;
}

}  // namespace

// ---- Text ----

char* CSTDFUN::SUpper(char* text) {
  for (char* at = text; *at != '\0'; ++at) *at = AnsiUpper(*at);
  return text;
}

char* CSTDFUN::SLower(char* text) {
  for (char* at = text; *at != '\0'; ++at) *at = AnsiLower(*at);
  return text;
}

const char* CSTDFUN::NextField(CStr& source, CStr& field, char separator, int16_t stripQuotes) {
  Assign(field, std::string());
  const std::string text(ViewOf(source));
  stdfun_internal::FieldRules rules;
  rules.hash_spans = true;
  auto result = stdfun_internal::ReadField<char>(text, separator, stripQuotes != 0, rules);
  if (!result) return nullptr;
  Assign(field, result->field);
  Assign(source, text.substr(result->consumed));
  return field.Text();
}

char* CSTDFUN::NextField(char* source, char* field, char separator, int16_t stripQuotes) {
  field[0] = '\0';
  const std::string_view text(source);
  stdfun_internal::FieldRules rules;
  rules.stop_at_lf = true;
  rules.doubled = stdfun_internal::DoubledQuote::kQuotesAsStripped;
  auto result = stdfun_internal::ReadField<char>(text, separator, stripQuotes != 0, rules);
  if (!result) return nullptr;
  std::memcpy(field, result->field.data(), result->field.size());
  field[result->field.size()] = '\0';
  const size_t rest = text.size() - result->consumed;
  std::memmove(source, source + result->consumed, rest);
  source[rest] = '\0';
  return field;
}

int CSTDFUN::STrim(char* text, const char* set, int mode) {
  stdfun_internal::TrimSetInPlace<char>(text, set, mode);
  return 0;
}

void CSTDFUN::SReplace(CStr& text, const char* search, const char* replacement) {
  const std::string_view view = ViewOf(text);
  if (view.find(search) == std::string_view::npos) return;
  Assign(text, stdfun_internal::ReplaceAll<char>(view, search, replacement ? replacement : ""));
}

std::string CSTDFUN::TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(kWordBlanks);
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(kWordBlanks);
  return std::string(text.substr(first, last - first + 1));
}

// ---- Names ----

bool CSTDFUN::IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || code < 0x20 || code == 0x7F) return false;
  }
  return true;
}

void CSTDFUN::CheckPlainName(std::string_view name, std::string_view what,
                             std::string_view method) {
  if (IsPlainName(name)) return;
  throw CSTDFUNException(
      "Invalid %S name \"%S\": a name may not be empty or contain \"/\", \"\\\", \"..\" or "
      "control characters",
      method, nullptr, std::string(what), std::string(name));
}

// ---- Settings file ----

char* CSTDFUN::GetRegistryValue(const char* name, char* buffer) {
  const std::string value = GetRegistryValue(std::string_view(name));
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return buffer;
}

std::string CSTDFUN::GetRegistryValue(std::string_view name) {
  std::optional<std::string> value;
  try {
    value = RegistryRead(name);
  } catch (const std::exception&) {
    return std::string();
  }
  if (!value || value->size() >= kRegistryValueSize) return std::string();
  return *value;
}

// ---- Folders ----

int CSTDFUN::GetPath(const CGlobalDefs& settings, CStr& result, int kind) {
  if (const auto folder = KindFolder(&settings, kind, "GetPath")) Assign(result, *folder);
  return 0;
}

void CSTDFUN::ConfineGroupFolders(const std::string& data_root) {
  std::lock_guard<std::mutex> hold(g_group_root_mutex);
  g_group_root = data_root;
  if (!g_group_root.empty() && g_group_root.back() != '/') g_group_root += '/';
}

int CSTDFUN::GetHomePath(CStr& result, int kind) {
  // A kind without a home sub-folder gives the home folder alone.
  const bool has_sub = kind >= 0 && kind < kPathKindCount && kPathKinds[kind].home;
  Assign(result, has_sub ? HomeKindFolder(kind, "GetHomePath") : HomeFolder("GetHomePath"));
  return 0;
}

const std::string& CSTDFUN::DataFolderText(const CGlobalDefs& settings, int kind) {
  return DataKindFolder(settings, kind, "GetDataPath");
}

int CSTDFUN::GetDataPath(const CGlobalDefs& settings, CStr& result, int kind) {
  Assign(result, DataKindFolder(settings, kind, "GetDataPath"));
  return 0;
}

int CSTDFUN::GetDataPath(const CGlobalDefs& settings, char* buffer, size_t size, int kind) {
  assert(size > 0);  // a caller passed no buffer
  CStr folder;
  GetDataPath(settings, folder, kind);
  const std::string_view text = ViewOf(folder);
  if (text.size() >= size) {
    throw CSTDFUNException("The folder %S is too long", "GetDataPath", nullptr,
                           std::string(text));
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return 0;
}

int CSTDFUN::GetTraceFileName(CStr& result, const char* library) {
  CheckPlainName(library, "library", "GetTraceFileName");
  const std::string home = HomeFolder("GetTraceFileName");
  Assign(result, CaselessPath(home, kTraceFolder) + "/trace_" + AnsiUpper(library) + "." +
                     TraceProgramName() + ".log");
  return 0;
}

int CSTDFUN::ExpandPathTokens(const CGlobalDefs& settings, CStr& text) {
  std::string expanded(ViewOf(text));
  auto replace_first = [&expanded](std::string_view token, auto folder_of) {
    const size_t at = expanded.find(token);
    if (at != std::string::npos) expanded.replace(at, token.size(), folder_of());
  };
  replace_first(kHomeToken, [] { return HomeFolder("ExpandPathTokens"); });
  replace_first(kDataToken, [&] { return DataFolder(settings, "ExpandPathTokens"); });
  replace_first(kDataStoreToken,
                [&] { return DataKindFolder(settings, patFullPathDataStore, "ExpandPathTokens"); });
  Assign(text, expanded);
  return 0;
}

int CSTDFUN::ToDataPathToken(const CGlobalDefs& settings, CStr& path) {
  std::string upper = AnsiUpper(ViewOf(path));
  const std::string data = AnsiUpper(DataFolder(settings, "ToDataPathToken"));
  const size_t at = upper.find(data);
  if (at != std::string::npos) upper.replace(at, data.size(), kDataToken);
  Assign(path, upper);
  return 0;
}

int CSTDFUN::SRemoveFile(const char* path) {
  struct stat info;
  if (::lstat(path, &info) != 0) return 0;
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::unlink(path) == 0 || errno == ENOENT) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw CSTDFUNException::Wrap("", nullptr);
}

// ---- Temporary names ----

int CSTDFUN::SLGetTempFileName(const CGlobalDefs& settings, CStr& name) {
  const std::string folder = DataKindFolder(settings, patFullPathWorkData, "SLGetTempFileName");
  Assign(name, IssueTempName(settings, folder, ".tmp"));
  return 0;
}

int CSTDFUN::SLGetTempFileName(const CGlobalDefs& settings, CStr& name, std::string_view folder,
                               std::string_view extension) {
  Assign(name, IssueTempName(settings, folder, extension));
  return 0;
}

int CSTDFUN::GetWorkTempFileName(const CGlobalDefs& settings, CStr& path) {
  CStr name;
  return GetWorkTempFileName(settings, path, name);
}

int CSTDFUN::GetWorkTempFileName(const CGlobalDefs& settings, CStr& path, CStr& name) {
  const std::string folder = DataKindFolder(settings, patFullPathWorkData, "GetWorkTempFileName");
  const std::string issued = IssueTempName(settings, folder, ".tmp");
  Assign(name, issued);
  Assign(path, folder + issued + ".tmp");
  return 0;
}

void CSTDFUN::CheckInterrupt(const char* method) {
  if (ThreadStopRaised()) throw CSTDFUNException(kThreadStoppedText, method, nullptr);
  const int signal_number = InterruptSignal();
  if (signal_number == 0) return;
  const char* name = signal_number == SIGINT    ? "SIGINT"
                     : signal_number == SIGTERM ? "SIGTERM"
                                                : "a signal";
  throw CSTDFUNException("Stopped by %S", method, nullptr, name);
}

bool CSTDFUN::IsTemporaryName(std::string_view name) { return name.starts_with(kTempNamePrefix); }

int CSTDFUN::RemoveAbandonedTempFiles(const CGlobalDefs& settings, patPathEnum folder) {
  const std::string swept = DataKindFolder(settings, folder, "RemoveAbandonedTempFiles");
  int removed = 0;
  std::error_code failure;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator entry(swept, failure), end;
       !failure && entry != end; entry.increment(failure)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(kTempNamePrefix)) continue;
    const size_t mark = name.find(kTempPidMark, kTempNamePrefix.size());
    if (mark == std::string::npos) continue;
    const size_t pid_start = mark + kTempPidMark.size();
    const size_t pid_end = name.find_first_not_of("0123456789", pid_start);
    // The name ends after the id, or an extension or a companion mark
    // ("_ADD_<n>") follows it.
    if (pid_end == pid_start ||
        (pid_end != std::string::npos && name[pid_end] != '.' && name[pid_end] != '_')) {
      continue;
    }
    const long pid = std::strtol(name.c_str() + pid_start, nullptr, 10);
    // Only a process that is gone leaves its files to others.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno != ESRCH) {
      continue;
    }
    std::error_code ignored;
    if (entry->is_regular_file(ignored) && fs::remove(entry->path(), ignored)) ++removed;
  }
  return removed;
}

// ---- Timestamps ----

int CSTDFUN::SystemTimeToTimestamp(const std::tm* time, CTimestamp* timestamp) {
  if (time == nullptr || timestamp == nullptr) throw CSTDFUNException::Wrap("", nullptr);
  timestamp->year = static_cast<int16_t>(time->tm_year + 1900);
  timestamp->month = static_cast<uint16_t>(time->tm_mon + 1);
  timestamp->day = static_cast<uint16_t>(time->tm_mday);
  timestamp->hour = static_cast<uint16_t>(time->tm_hour);
  timestamp->minute = static_cast<uint16_t>(time->tm_min);
  timestamp->second = static_cast<uint16_t>(time->tm_sec);
  timestamp->fraction = 0;
  return 0;
}

int CSTDFUN::TimestampToText(const CTimestamp* timestamp, char* text) {
  if (timestamp == nullptr) throw CSTDFUNException::Wrap("", nullptr);
  std::snprintf(text, kTimestampTextSize, "%d-%u-%u %u:%u:%u", timestamp->year,
                static_cast<unsigned>(timestamp->month), static_cast<unsigned>(timestamp->day),
                static_cast<unsigned>(timestamp->hour), static_cast<unsigned>(timestamp->minute),
                static_cast<unsigned>(timestamp->second));
  return 0;
}

int CSTDFUN::TimestampToText(const CTimestamp* timestamp, CStr& text) {
  char buffer[kTimestampTextSize];
  TimestampToText(timestamp, buffer);
  Assign(text, buffer);
  return 0;
}

// ---- Connection strings ----

int CSTDFUN::GetAccessConnectionString(const CGlobalDefs& settings, CStr& result,
                                       const char* file, const char* user,
                                       const char* password) {
  const std::string store =
      DataKindFolder(settings, patFullPathDataStore, "GetAccessConnectionString");
  Assign(result, "Driver={Microsoft Access Driver (*.mdb)};Dbq=" + QuoteConnectionValue(file ? file : "") +
                     ";DefaultDir=" + QuoteConnectionValue(store) + ";Uid=" + QuoteConnectionValue(user ? user : "") +
                     ";PWD=" + QuoteConnectionValue(password ? password : "") + ";");
  return 0;
}

namespace {

// The group's default data store is made when it is first chosen: an empty
// file is an empty SQLite database, which the driver (refused a database
// file that does not exist) then opens. Made through the thread's reach,
// the installation's group may use it, nobody else, whatever the umask; an
// existing file is left as it is, and a store that cannot be made is
// reported when it is connected to (as missing).
void MakeDefaultDataStore(const std::string& path) {
  try {
    const PathEntry entry = PathReach::OfThread().Entry(path);
    const FileDescriptor made = OpenBeneath(entry.folder.Get(), entry.name,
                                            O_WRONLY | O_CREAT | O_EXCL, kInstallationFileMode);
    // One that cannot take the installation's mode is not kept.
    if (made.Valid() && ::fchmod(made.Get(), kInstallationFileMode) != 0) {
      ::unlinkat(entry.folder.Get(), entry.name.c_str(), 0);
    }
  } catch (const std::system_error&) {
  }
}

}  // namespace

int CSTDFUN::GetDefaultConnectionString(const CGlobalDefs& settings, CStr& result) {
  const std::string store =
      DataKindFolder(settings, patFullPathDataStore, "GetDefaultConnectionString");
  Assign(result, "Driver=SQLite3;Database=" + QuoteConnectionValue(store + std::string(kDefaultDataStoreFile)) +
                     ";");
  return 0;
}

int CSTDFUN::SetDBConnectionString(CGlobalDefs& settings, const char* connection,
                                   const char* displayName) {
  const std::string_view text = connection ? connection : "";
  CStr stored;
  if (AnsiUpper(text) == "DEFAULT") {
    GetDefaultConnectionString(settings, stored);
    MakeDefaultDataStore(DataKindFolder(settings, patFullPathDataStore, "SetDBConnectionString") +
                         std::string(kDefaultDataStoreFile));
  } else {
    Assign(stored, std::string(text));
  }
  settings.SetDBConnectionString(stored.Text(), displayName ? displayName : "");
  return 0;
}

std::string CSTDFUN::ObscureString(std::string_view text) {
  SecretKey key = LoadKey(true);
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 text.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        box.data(), key.data());
  sodium_memzero(key.data(), key.size());
  std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(kObscuredPrefix) + encoded;
}

std::string CSTDFUN::RevealString(std::string_view text) {
  if (text.substr(0, kObscuredPrefix.size()) != kObscuredPrefix) return std::string();
  const std::string_view encoded = text.substr(kObscuredPrefix.size());
  // The prefix alone holds no box; the decoder must not get an empty buffer.
  if (encoded.empty()) return std::string();
  std::vector<unsigned char> box(encoded.size());
  size_t box_size = 0;
  try {
    InitSodium();
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr,
                          &box_size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        box_size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
      return std::string();
    }
    SecretKey key = LoadKey(false);
    std::string plain(box_size - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const int opened = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(plain.data()), box.data() + crypto_secretbox_NONCEBYTES,
        box_size - crypto_secretbox_NONCEBYTES, box.data(), key.data());
    sodium_memzero(key.data(), key.size());
    return opened == 0 ? plain : std::string();
  } catch (const CException&) {
    return std::string();
  }
}

// ---- Blank trims of buffers ----

void STrimLeft(char* text) {
  const std::string_view view(text);
  if (view.size() > stdfun_internal::kMaxTrimLength) {
    throw CSTDFUNException(stdfun_internal::kStringTooLong, "STrimLeft", nullptr);
  }
  const size_t count = stdfun_internal::NamedLeftCount(view, [](char c) { return c == ' '; });
  if (count == 0) return;
  std::memmove(text, text + count, view.size() - count);
  text[view.size() - count] = '\0';
}

void STrimRight(char* text) {
  const std::string_view view(text);
  if (view.size() > stdfun_internal::kMaxTrimLength) {
    throw CSTDFUNException(stdfun_internal::kStringTooLong, "STrimRight", nullptr);
  }
  text[stdfun_internal::NamedRightLength(view, [](char c) { return c == ' '; })] = '\0';
}

// ---- Key files ----

namespace stdfun_internal {

std::string ConfigFolderOf(const std::string& home) {
  return CaselessPath(WithSlash(home), "Config");
}

std::string UseConfigFolder(const std::string& home, bool create, std::string_view method) {
  const std::string folder = ConfigFolderOf(home);
  // Only the owner's programs hand a folder over; another account's read
  // what the folder and each key file let them.
  struct stat status {};
  const bool own = ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                   status.st_uid == ::geteuid();
  if (!create && !own) return folder;
  // Group members (the installation's other accounts) may pass through it;
  // each key file decides who may read it.
  try {
    PrepareSharedFolder(folder, kHomeConfigFolder);
  } catch (const std::exception& failure) {
    throw CSTDFUNException("The folder %S cannot be used for the installation: %S", method,
                           nullptr, folder, std::string(failure.what()));
  }
  return folder;
}

bool ReadKeyFile(const std::string& path, unsigned char* key, size_t size, KeyReaders readers,
                 std::string_view method) {
  File file;
  const FileOpenResult result = file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead);
  if (result.status == FileOpenStatus::kNotFound) return false;
  if (result.Opened()) {
    if (file.ReadExact(key, size)) return true;
    throw CSTDFUNException("The key file %S cannot be read: it is shorter than %i bytes", method,
                           nullptr, path, static_cast<int32_t>(size));
  }
  std::string why = ClosedPassage(path);
  struct stat status {};
  if (why.empty() && ::stat(path.c_str(), &status) == 0 &&
      ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    why = "this account may not read it (" + FolderStanding(status) + "). ";
    if (readers == KeyReaders::kOwner) {
      why += "It is its owner's alone: only that account saves connections and uses saved ones";
    } else {
      // A hand-over is promised only where the owner's programs make one.
      const std::string::size_type slash = path.find_last_of('/');
      const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
      struct stat folder_status {};
      const bool handed = slash != std::string::npos &&
                          ::stat(folder.c_str(), &folder_status) == 0 &&
                          HandedOverAtNextStart(folder_status, status, path.substr(slash + 1),
                                                kHomeConfigFolder);
      why += std::string(handed ? "Its owner's programs give it to the installation's group "
                                  "when one of them next starts and uses it; or, as its owner "
                                  "or root: "
                                : "As its owner or root: ") +
             "chgrp " + InstallationGroupArgument() + " " + path + "; chmod 0640 " + path;
    }
  }
  if (why.empty()) why = result.Describe();
  throw CSTDFUNException("The key file %S cannot be read: %S", method, nullptr, path, why);
}

void CreateKeyFile(const std::string& path, size_t size, int mode, int group,
                   std::string_view method) {
  if (sodium_init() < 0) {
    throw CSTDFUNException("The encryption library could not be started", method, nullptr);
  }
  std::vector<unsigned char> key(size);
  randombytes_buf(key.data(), key.size());
  std::array<unsigned char, 8> tag;
  randombytes_buf(tag.data(), tag.size());
  std::string temp_path = path + ".";
  for (unsigned char c : tag) temp_path += "0123456789abcdef"[c & 15];
  File temp;
  FileOpenOptions options;
  options.delete_on_close = true;
  options.permissions = mode;
  if (!temp.Open(temp_path, FileMode::kCreateNew, FileShare::kExclusive, options).Opened()) {
    throw CSTDFUNException("The key file %S cannot be created", method, nullptr, path);
  }
  temp.Write(key.data(), key.size());
  temp.Flush();
  sodium_memzero(key.data(), key.size());
  // The file made has exactly mode, whatever the umask; a group the caller
  // is not in is left as it was (the file stays its owner's). The group is
  // given to the file opened, never to what its name leads to by then.
  if (group >= 0 &&
      ::fchown(temp.Descriptor(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
    errno = 0;
  }
  if (::link(temp_path.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    throw CSTDFUNException("The key file %S cannot be created", method, nullptr, path);
  }
}

}  // namespace stdfun_internal
