// nvxsyncserver: repeats the index builder's file changes in a data folder
// of its own. It answers requests 112 (a key deleted from a findex), 113 (a
// file removed) and 114 (a file created or replaced), one per connection
// (core/doc/stream_format.md). Paths arrive as "[NORVEX_DATA]\" + the rest
// of the path; the rest is resolved inside the data folder one folder at a
// time beneath the data folder's descriptor (each name matched whatever its
// case), and any path that would leave the folder, by ".." or a symbolic
// link, is refused; the file is replaced or removed in the folder so
// opened. Files are replaced by a temporary file renamed into place (mode
// 0660), under the writer lock and all reader counts of the lock the
// builder takes.
//
// File items are taken only by request 114, one of at most the
// "server_syncronize_max_file" setting's bytes (default 1 GiB), into the
// receive folder ".receive" of the data folder; a received file that was
// not renamed into place is removed when its request ends, whatever
// happened, and what a stopped server left there is removed at its start.
// Replicated files get the installation's mode (0660), and the folders
// made for them the data folder's group and setgid bit with owner and group
// full access (0770), whatever the umask. The receive folder stays the
// server's own (0700).
//
// Usage: nvxsyncserver [--address A] [--port N] [--data DIR]
// Defaults: 127.0.0.1, the "server_syncronize_port" setting, the "path"
// setting. The chosen port is printed as "listening on A:PORT".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ConnectionRules.h"
#include "core/LockManager.h"
#include "platform/Beneath.h"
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
std::string MatchCase(int folder, const std::string& name) {
  return FindCaselessAt(folder, name).value_or(name);
}

class CSyncServer {
 public:
  // Holds the data folder open and makes the receive folder, empty.
  explicit CSyncServer(fs::path data) : data_(std::move(data)) {
    data_fd_ = FileDescriptor(::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data_fd_.Valid()) {
      throw CSyncServerException("The data folder %S cannot be opened", "Start", nullptr,
                                 data_.string());
    }
    std::error_code ignored;
    fs::remove_all(data_ / kReceiveFolder, ignored);
    if (::mkdirat(data_fd_.Get(), kReceiveFolder, 0700) != 0 && errno != EEXIST) {
      throw CSyncServerException("The receive folder cannot be made in %S", "Start", nullptr,
                                 data_.string());
    }
    receive_fd_ = FileDescriptor(
        ::openat(data_fd_.Get(), kReceiveFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!receive_fd_.Valid()) {
      throw CSyncServerException("The receive folder cannot be made in %S", "Start", nullptr,
                                 data_.string());
    }
  }

  void Handle(CECComClient& peer) {
    // Received files go into the receive folder through its descriptor,
    // whatever takes its name meanwhile.
    peer.SetReceiveFolder("/proc/self/fd/" + std::to_string(receive_fd_.Get()));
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
  // The names of a data-token path, each a plain name.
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

  // The folder of the file that names stand for, opened one folder at a
  // time beneath the data folder's descriptor (each name matched whatever
  // its case; missing folders made when create is set), and the file's
  // name in it. A link that leads out of its folder is refused.
  PathEntry Walk(const std::vector<std::string>& names, bool create,
                 const std::string& token_path) const {
    PathEntry entry;
    entry.folder = FileDescriptor(::openat(data_fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    entry.path = data_.string();
    for (size_t name_no = 0; name_no + 1 < names.size(); ++name_no) {
      const std::string name = MatchCase(entry.folder.Get(), names[name_no]);
      FileDescriptor next = OpenBeneath(entry.folder.Get(), name, O_RDONLY | O_DIRECTORY);
      if (!next.Valid() && errno == ENOENT && create) {
        MadeFolder made = MakeInstallationFolder(entry.folder.Get(), name, DataFolderStatus());
        if (made.status == MadeFolder::Status::kMade) {
          next = std::move(made.folder);
        } else if (made.status == MadeFolder::Status::kNotMade && made.error_number == EEXIST) {
          next = OpenBeneath(entry.folder.Get(), name, O_RDONLY | O_DIRECTORY);  // made meanwhile
        } else {
          throw CSyncServerException("Folder %S could not be made", "Resolve", nullptr, token_path);
        }
      }
      if (!next.Valid()) {
        const bool outside = errno == EXDEV || errno == ELOOP || errno == ENOTDIR;
        throw CSyncServerException(outside ? "Path outside the data folder: %S"
                                           : "Folder of %S not found",
                                   "Resolve", nullptr, token_path);
      }
      entry.folder = std::move(next);
      entry.path += "/" + name;
    }
    entry.name = MatchCase(entry.folder.Get(), names.back());
    entry.path += "/" + entry.name;
    return entry;
  }

  // The data folder's status, which the folders made in it take on.
  struct stat DataFolderStatus() const {
    struct stat status;
    if (::fstat(data_fd_.Get(), &status) != 0) {
      throw CSyncServerException("The data folder %S cannot be read", "Resolve", nullptr,
                                 data_.string());
    }
    return status;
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
    const PathEntry entry = Walk(names, false, token_path);
    CLockManager lock;
    NameLock(lock, names);
    lock.LockAll();
    if (::unlinkat(entry.folder.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT &&
        !(errno == EISDIR && ::unlinkat(entry.folder.Get(), entry.name.c_str(), AT_REMOVEDIR) == 0)) {
      throw CSyncServerException("File %S could not be removed", "DeleteFile", nullptr, token_path);
    }
  }

  void CopyFile(CECComClient& peer, const CSimpleFile& record) {
    const std::string token_path = record.TransferName.Text() ? record.TransferName.Text() : "";
    const std::vector<std::string> names = Resolve(token_path);
    const PathEntry entry = Walk(names, true, token_path);
    CLockManager lock;
    NameLock(lock, names);
    lock.LockAll();
    const std::string received = record.LocalPath.Text();
    const std::string received_name = fs::path(received).filename().string();
    try {
      // The installation's group reads replicated files as it reads built ones.
      if (::fchmodat(receive_fd_.Get(), received_name.c_str(), kInstallationFileMode, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod");
      }
      PublishEntry(receive_fd_.Get(), received_name, entry);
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
    const PathEntry entry = Walk(names, true, group + "/Indexes/" + names.back());
    CLockManager lock;
    lock.SetLockName(AnsiUpper(group).c_str(), AnsiUpper(findex).c_str(), 1, 1);
    lock.LockAll();
    std::vector<int32_t> keys = ReadKeys(entry);
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at != keys.end() && *at == key) return;
    keys.insert(at, key);
    WriteKeys(entry, keys);
  }

  static std::vector<int32_t> ReadKeys(const PathEntry& entry) {
    const FileDescriptor file = OpenBeneath(entry.folder.Get(), entry.name, O_RDONLY);
    if (!file.Valid() && errno == ENOENT) return {};
    std::string bytes;
    try {
      if (file.Valid()) bytes = ReadAll(file, entry.path);
    } catch (const std::system_error&) {
      bytes.clear();
    }
    int32_t count = -1;
    if (bytes.size() >= 4) std::memcpy(&count, bytes.data(), 4);
    if (!file.Valid() || count < 0 || count > kMaxDeletedKeys ||
        bytes.size() != 4 + 4 * static_cast<uint64_t>(count)) {
      throw CSyncServerException("Deleted-key file %S is damaged", "DeleteKey", nullptr,
                                 entry.path);
    }
    std::vector<int32_t> keys(static_cast<size_t>(count));
    std::memcpy(keys.data(), bytes.data() + 4, keys.size() * 4);
    return keys;
  }

  static void WriteKeys(const PathEntry& entry, const std::vector<int32_t>& keys) {
    const auto count = static_cast<int32_t>(keys.size());
    std::string bytes(4 + keys.size() * 4, '\0');
    std::memcpy(bytes.data(), &count, 4);
    std::memcpy(bytes.data() + 4, keys.data(), keys.size() * 4);
    try {
      ReplaceEntry(entry, bytes, kInstallationFileMode);
    } catch (const std::system_error&) {
      throw CSyncServerException("File %S could not be created", "DeleteKey", nullptr, entry.path);
    }
  }

  fs::path data_;
  FileDescriptor data_fd_;
  FileDescriptor receive_fd_;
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
