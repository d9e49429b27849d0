// nvxsyncserver: repeats the index builder's file changes in a data folder
// of its own. It answers requests 112 (a key deleted from a findex), 113 (a
// file removed) and 114 (a file created or replaced), one per connection
// (core/doc/stream_format.md). Paths arrive as "[NORVEX_DATA]\" + the rest
// of the path; the rest is resolved inside the data folder (each name
// matched whatever its case) and any path that would leave the folder is
// refused. Files are replaced by a temporary file renamed into place, under
// the writer lock and all reader counts of the lock the builder takes.
//
// File items are taken only by request 114, one of at most the
// "server_syncronize_max_file" setting's bytes (default 1 GiB), into the
// receive folder ".receive" of the data folder; a received file that was
// not renamed into place is removed when its request ends, whatever
// happened, and what a stopped server left there is removed at its start.
// Replicated files get the installation's mode (0660), whatever the umask.
//
// Usage: nvxsyncserver [--address A] [--port N] [--data DIR]
// Defaults: 127.0.0.1, the "server_syncronize_port" setting, the "path"
// setting. The chosen port is printed as "listening on A:PORT".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ConnectionRules.h"
#include "core/LockManager.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "tools/RequestServer.h"

namespace fs = std::filesystem;

namespace {

NVX_EXCEPTION_CLASS(SyncServer);

constexpr int32_t kMaxDeletedKeys = 16 * 1024 * 1024;
inline constexpr char kSettingSyncMaxFile[] = "server_syncronize_max_file";
constexpr int64_t kDefaultMaxFile = int64_t{1} << 30;
constexpr char kReceiveFolder[] = ".receive";


// A name inside a path: not empty, not "." or "..", no control character.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\';
  });
}

// The entry of folder whose name matches name whatever its case, else name.
std::string MatchCase(const fs::path& folder, const std::string& name) {
  std::error_code failure;
  for (const auto& entry : fs::directory_iterator(folder, failure)) {
    const std::string existing = entry.path().filename().string();
    if (AnsiUpper(existing) == AnsiUpper(name)) return existing;
  }
  return name;
}

class CSyncServer {
 public:
  // Makes the receive folder, empty.
  explicit CSyncServer(fs::path data) : data_(std::move(data)), receive_(data_ / kReceiveFolder) {
    std::error_code ignored;
    fs::remove_all(receive_, ignored);
    fs::create_directories(receive_);
  }

  void Handle(CECComClient& peer) {
    peer.SetReceiveFolder(receive_.string());
    peer.CheckSOM();
    peer.ResetReplySlots();
    const int32_t request = peer.GetInt();
    if (request == kRequestSyncCopyFile) peer.SetFileItemLimit(PositiveSetting(kSettingSyncMaxFile, kDefaultMaxFile));
    switch (request) {
      case kRequestSyncDeleteKey: {
        const std::string group = peer.GetStr();
        const std::string findex = peer.GetStr();
        const int32_t key = peer.GetInt();
        peer.CheckEOM();
        DeleteKey(group, findex, key);
        break;
      }
      case kRequestSyncDeleteFile: {
        const std::string path = peer.GetStr();
        peer.CheckEOM();
        DeleteFile(path);
        break;
      }
      case kRequestSyncCopyFile: {
        CSimpleFile record;
        peer.Get(record, true);
        peer.CheckEOM();
        CopyFile(peer, record);
        break;
      }
      default:
        throw CSyncServerException("Unknown request %i", "Handle", nullptr, request);
    }
    CRequestServer::Reply(peer, 0, "");
  }

 private:
  // The local path of a data-token path, inside the data folder.
  std::vector<std::string> Resolve(const std::string& token_path) const {
    const std::string token = "[NORVEX_DATA]\\";
    if (token_path.compare(0, token.size(), token) != 0) {
      throw CSyncServerException("Path outside the data folder: %S", "Resolve", nullptr,
                                 token_path);
    }
    std::vector<std::string> names;
    std::string name;
    for (char c : token_path.substr(token.size()) + "\\") {
      if (c != '\\' && c != '/') {
        name.push_back(c);
        continue;
      }
      if (!IsPlainName(name)) {
        throw CSyncServerException("Path outside the data folder: %S", "Resolve", nullptr,
                                   token_path);
      }
      names.push_back(name);
      name.clear();
    }
    return names;
  }

  // The local file for names; folders that exist are matched by case,
  // missing folders are created when create is set.
  fs::path LocalPath(const std::vector<std::string>& names, bool create) const {
    fs::path path = data_;
    for (size_t name_no = 0; name_no < names.size(); ++name_no) {
      path /= MatchCase(path, names[name_no]);
      if (name_no + 1 < names.size() && create) fs::create_directories(path);
    }
    // A link inside the folder must not lead out of it either.
    const fs::path real_parent = fs::weakly_canonical(path.parent_path());
    const std::string root = fs::weakly_canonical(data_).string();
    if (real_parent.string().compare(0, root.size(), root) != 0) {
      throw CSyncServerException("Path outside the data folder: %S", "Resolve", nullptr,
                                 path.string());
    }
    return path;
  }

  // The lock the builder holds while it replaces this file: number 1 for
  // the deleted-key file, 2 for findex files, 3 for everything else
  // (orders), with the group and the file's base name.
  static void NameLock(CLockManager& lock, const std::vector<std::string>& names) {
    const std::string group = names.size() > 1 ? AnsiUpper(names.front()) : "";
    const std::string file = AnsiUpper(names.back());
    const size_t dot = file.find('.');
    const std::string base = file.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : file.substr(dot);
    const int number = extension == ".DEL"                            ? 1
                       : (extension == ".SDX" || extension == ".FST") ? 2
                                                                      : 3;
    lock.SetLockName(group.c_str(), base.c_str(), number, 1);
  }

  void DeleteFile(const std::string& token_path) {
    const std::vector<std::string> names = Resolve(token_path);
    const fs::path path = LocalPath(names, false);
    CLockManager lock;
    NameLock(lock, names);
    lock.LockAll();
    std::error_code failure;
    fs::remove(path, failure);
    if (failure) {
      throw CSyncServerException("File %S could not be removed", "DeleteFile", nullptr, token_path);
    }
  }

  void CopyFile(CECComClient& peer, const CSimpleFile& record) {
    const std::string token_path = record.TransferName.Text() ? record.TransferName.Text() : "";
    const std::vector<std::string> names = Resolve(token_path);
    const fs::path path = LocalPath(names, true);
    CLockManager lock;
    NameLock(lock, names);
    lock.LockAll();
    const std::string received = record.LocalPath.Text();
    try {
      // Received files are their owner's alone; replicated ones belong to
      // the installation's group like the builder's own.
      const int descriptor = ::open(received.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const bool shared = descriptor >= 0 && ::fchmod(descriptor, kInstallationFileMode) == 0;
      if (descriptor >= 0) ::close(descriptor);
      if (!shared) throw std::runtime_error("mode");
      PublishFile(received, path.string());
    } catch (const std::exception&) {
      throw CSyncServerException("File %S could not be replaced", "CopyFile", nullptr, token_path);
    }
    peer.KeepReceivedFile(received);
  }

  void DeleteKey(const std::string& group, const std::string& findex, int32_t key) {
    if (!IsPlainName(group) || !IsPlainName(findex)) {
      throw CSyncServerException("Invalid group or findex name", "DeleteKey", nullptr);
    }
    const std::vector<std::string> names = {group, "Indexes", AnsiUpper(findex) + ".del"};
    const fs::path path = LocalPath(names, true);
    CLockManager lock;
    lock.SetLockName(AnsiUpper(group).c_str(), AnsiUpper(findex).c_str(), 1, 1);
    lock.LockAll();
    std::vector<int32_t> keys = ReadKeys(path);
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at != keys.end() && *at == key) return;
    keys.insert(at, key);
    WriteKeys(path, keys);
  }

  static std::vector<int32_t> ReadKeys(const fs::path& path) {
    File file;
    const FileOpenResult opened =
        file.Open(path.string(), FileMode::kOpenReadOnly, FileShare::kShareRead);
    if (opened.status == FileOpenStatus::kNotFound) return {};
    int32_t count = 0;
    if (!opened.Opened() || !file.ReadExact(&count, 4) || count < 0 || count > kMaxDeletedKeys ||
        file.Size() != 4 + 4 * static_cast<uint64_t>(count)) {
      throw CSyncServerException("Deleted-key file %S is damaged", "DeleteKey", nullptr,
                                 path.string());
    }
    std::vector<int32_t> keys(static_cast<size_t>(count));
    if (!file.ReadExact(keys.data(), keys.size() * 4)) {
      throw CSyncServerException("Deleted-key file %S is damaged", "DeleteKey", nullptr,
                                 path.string());
    }
    return keys;
  }

  static void WriteKeys(const fs::path& path, const std::vector<int32_t>& keys) {
    const std::string temp = path.string() + ".tmp" + std::to_string(getpid());
    File file;
    FileOpenOptions options;
    options.delete_on_close = true;
    if (!file.Open(temp, FileMode::kCreateTruncate, FileShare::kExclusive, options).Opened()) {
      throw CSyncServerException("File %S could not be created", "DeleteKey", nullptr, temp);
    }
    const auto count = static_cast<int32_t>(keys.size());
    file.Write(&count, 4);
    file.Write(keys.data(), keys.size() * 4);
    PublishFile(temp, path.string());
    file.SetDeleteOnClose(false);
  }

  fs::path data_;
  fs::path receive_;
};

}  // namespace

constexpr char kUsage[] =
    "usage: nvxsyncserver [--address A] [--port N] [--data DIR] | --help\n"
    "  --address A  listen on A (default 127.0.0.1)\n"
    "  --port N     listen on port N, 1 to 65535 (0: any free port); default: the\n"
    "               \"server_syncronize_port\" setting\n"
    "  --data DIR   the existing data folder to repeat changes in; default: the\n"
    "               \"path\" setting\n"
    "The settings file is named by NORVEX_REGISTRY (else /etc/norvex/registry.conf).\n";

int main(int argc, char** argv) {
  CServerOptions options;
  if (auto exit = ParseServerOptions(argc, argv, options, "nvxsyncserver", kUsage)) return *exit;
  if (options.port < 0) {
    options.port = SettingPort("nvxsyncserver", kSettingSyncPort);
    if (options.port < 0) return 2;
  }
  if (options.data_folder.empty()) {
    options.data_folder = RegistryRead("path").value_or("");
    if (options.data_folder.empty()) {
      std::fprintf(stderr, "nvxsyncserver: no data folder: pass --data or set path\n");
      return 2;
    }
    if (!CheckDataFolder("nvxsyncserver", options.data_folder)) return 2;
  }
  try {
    // It opens no database today; any that it opens is data access only.
    RestrictConnections(fs::absolute(options.data_folder).string());
    CSyncServer sync(fs::absolute(options.data_folder));
    CRequestServer server(options.address, options.port);
    std::printf("listening on %s:%d\n", options.address.c_str(), server.Port());
    std::fflush(stdout);
    return server.Run([&](CECComClient& peer, int) { sync.Handle(peer); });
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "nvxsyncserver: %s\n", failure.what());
    return 1;
  }
}
