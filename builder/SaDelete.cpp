#include "builder/SaDelete.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <system_error>

#include "builder/SaFIndexInternal.h"
#include "core/ECComClient.h"
#include "core/GlobalDefs.h"
#include "core/LockManager.h"
#include "core/STDFUN.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace {

// A damaged deleted-key file: error 53 with the reason as its cause.
[[noreturn]] void ThrowDamaged(const std::string& path, const char* reason) {
  const CSaDeleteException detail("Deleted-key file %S is damaged: %S", "ReadKeys", nullptr, path,
                                  reason);
  throw CSaDeleteException(kErrIndex, "ReadKeys", &detail);
}

// A new file "tmpXXXXXX" of a folder, created here (so it named no file
// before) with the mode of the installation's files, and removed in the
// destructor unless Release was called.
class CScratchFile {
 public:
  explicit CScratchFile(const std::string& folder) : path_(folder + "tmpXXXXXX") {
    const int descriptor = ::mkstemp(path_.data());
    if (descriptor < 0 || ::fchmod(descriptor, kInstallationFileMode) != 0) {
      const std::string reason = std::strerror(errno);
      if (descriptor >= 0) {
        ::close(descriptor);
        ::unlink(path_.c_str());
      }
      path_.clear();
      throw CSaDeleteException("Could not create a temporary file in %S: %S", "DeleteID", nullptr,
                               folder, reason);
    }
    ::close(descriptor);
  }
  ~CScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  CScratchFile(const CScratchFile&) = delete;
  CScratchFile& operator=(const CScratchFile&) = delete;

  const std::string& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

void WriteKeys(const std::string& path, const std::vector<int32_t>& keys) {
  // Stored little-endian: the count, then the keys.
  std::vector<uint8_t> bytes((keys.size() + 1) * 4);
  const int32_t count = static_cast<int32_t>(keys.size());
  std::memcpy(bytes.data(), &count, 4);
  if (!keys.empty()) std::memcpy(bytes.data() + 4, keys.data(), keys.size() * 4);
  try {
    File file;
    const FileOpenResult opened = file.Open(path, FileMode::kCreateTruncate, FileShare::kExclusive);
    if (!opened.Opened()) {
      throw CSaDeleteException("Could not write temporary file %S: %S", "DeleteID", nullptr, path,
                               opened.Describe());
    }
    file.Write(bytes.data(), bytes.size());
  } catch (const std::system_error& failure) {
    throw CSaDeleteException("Could not write temporary file %S: %S", "DeleteID", nullptr, path,
                             std::string(failure.what()));
  }
}

}  // namespace

std::vector<int32_t> CSaDelete::ReadKeys(const std::string& path) {
  File file;
  const FileOpenResult opened = file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead);
  if (opened.status == FileOpenStatus::kNotFound) return {};
  if (!opened.Opened()) {
    throw CSaDeleteException("Could not open deleted-key file %S: %S", "ReadKeys", nullptr, path,
                             opened.Describe());
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(file.Size());
    if (!file.ReadExact(bytes.data(), bytes.size())) ThrowDamaged(path, "cut short while read");
  } catch (const std::system_error& failure) {
    throw CSaDeleteException("Could not read deleted-key file %S: %S", "ReadKeys", nullptr, path,
                             std::string(failure.what()));
  }
  if (bytes.size() < 4) ThrowDamaged(path, "no key count");
  int32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  if (count < 0) ThrowDamaged(path, "negative key count");
  if (bytes.size() - 4 != static_cast<uint64_t>(count) * 4) {
    ThrowDamaged(path, "the length does not match the key count");
  }
  std::vector<int32_t> keys(static_cast<size_t>(count));
  if (count > 0) std::memcpy(keys.data(), bytes.data() + 4, keys.size() * 4);
  for (size_t index = 1; index < keys.size(); ++index) {
    if (keys[index - 1] >= keys[index]) ThrowDamaged(path, "keys not strictly ascending");
  }
  return keys;
}

int CSaDelete::DeleteID(const char* findex, int32_t key, int synchronize) {
  try {
    AddKey(findex ? findex : "", key, synchronize);
  } catch (const CSaDeleteException&) {
    throw;
  } catch (const CException& caught) {
    if (caught.ErrorCodeExists(kErrLockTimeout)) {
      throw CSaDeleteException(kErrLockTimeout, "DeleteID", &caught);
    }
    throw CSaDeleteException::Wrap("DeleteID", &caught);
  }
  return 0;
}

void CSaDelete::AddKey(const std::string& findex, int32_t key, int synchronize) {
  CSTDFUN::CheckPlainName(findex, "findex", "DeleteID");
  CStr folder_text;
  CSTDFUN::GetDataPath(settings_, folder_text, patFullPathIndexes);
  const std::string folder = folder_text.Text() ? folder_text.Text() : "";
  const std::string del_path = safindex_internal::CaselessPath(folder, findex + ".del");

  std::vector<int32_t> keys = ReadKeys(del_path);
  const auto position = std::lower_bound(keys.begin(), keys.end(), key);
  if (position != keys.end() && *position == key) return;
  keys.insert(position, key);

  CScratchFile scratch(folder);
  WriteKeys(scratch.Path(), keys);

  // One lock for every spelling of the name.
  CLockManager lock;
  lock.SetLockName(settings_.Group.Text(), AnsiUpper(findex).c_str(), kDeletedKeysLock, 0);
  lock.LockAll();
  // From here RenameDel either moves the file into place or removes it.
  const std::string temp = scratch.Path();
  scratch.Release();
  RenameDel(temp.c_str(), del_path.c_str());
  if (synchronize != 0) {
    CECComClient().SynchronizeDeleteFromIndex(settings_.Group.Text(), findex.c_str(), key);
  }
  lock.ReleaseAll();
}

int CSaDelete::RenameDel(const char* temp_path, const char* del_path) {
  const std::string temp = temp_path ? temp_path : "";
  const std::string target = del_path ? del_path : "";
  try {
    PublishFile(temp, target);
  } catch (const std::system_error& failure) {
    ::unlink(temp.c_str());
    const CSaDeleteException detail("%S", "RenameDel", nullptr, std::string(failure.what()));
    throw CSaDeleteException(kErrRenameTimeout, "RenameDel", &detail);
  }
  return 0;
}
