#include "core/connection/SqlWaitStop.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "platform/Interrupt.h"

namespace {

// An open file of the stopping file system: SQLite's handle, followed in
// the same allocation (szOsFile) by the file of the replaced file system.
struct StopFile {
  sqlite3_file base;
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<StopFile*>(file)->Real(); }
const sqlite3_io_methods& Methods(sqlite3_file* file) { return *Real(file)->pMethods; }

int Close(sqlite3_file* file) { return Methods(file).xClose(Real(file)); }
int Read(sqlite3_file* file, void* buffer, int bytes, sqlite3_int64 offset) {
  return Methods(file).xRead(Real(file), buffer, bytes, offset);
}
int Write(sqlite3_file* file, const void* buffer, int bytes, sqlite3_int64 offset) {
  return Methods(file).xWrite(Real(file), buffer, bytes, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  return Methods(file).xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) { return Methods(file).xSync(Real(file), flags); }
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Methods(file).xFileSize(Real(file), size);
}
// The tries for a lock: refused at once for a thread whose stop is raised,
// so that the busy handler's wait ends. Giving locks back always works.
int Lock(sqlite3_file* file, int level) {
  if (ThreadStopRaised()) return SQLITE_INTERRUPT;
  return Methods(file).xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) { return Methods(file).xUnlock(Real(file), level); }
int CheckReservedLock(sqlite3_file* file, int* held) {
  return Methods(file).xCheckReservedLock(Real(file), held);
}
int FileControl(sqlite3_file* file, int operation, void* argument) {
  return Methods(file).xFileControl(Real(file), operation, argument);
}
int SectorSize(sqlite3_file* file) { return Methods(file).xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Methods(file).xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int page_size, int extend, void volatile** mapped) {
  return Methods(file).xShmMap(Real(file), page, page_size, extend, mapped);
}
int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
  if ((flags & SQLITE_SHM_LOCK) != 0 && ThreadStopRaised()) return SQLITE_INTERRUPT;
  return Methods(file).xShmLock(Real(file), offset, count, flags);
}
void ShmBarrier(sqlite3_file* file) { Methods(file).xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return Methods(file).xShmUnmap(Real(file), delete_flag);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int bytes, void** mapped) {
  return Methods(file).xFetch(Real(file), offset, bytes, mapped);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* mapped) {
  return Methods(file).xUnfetch(Real(file), offset, mapped);
}

// One table of methods for each version of the replaced file's: SQLite
// asks a file's version before it calls a method of a later version, so
// the file's version is the one shown.
constexpr sqlite3_io_methods MethodsOfVersion(int version) {
  return {version,    Close,      Read,     Write,  Truncate,          Sync,
          FileSize,   Lock,       Unlock,   CheckReservedLock,         FileControl,
          SectorSize, DeviceCharacteristics, ShmMap, ShmLock,          ShmBarrier,
          ShmUnmap,   Fetch,      Unfetch};
}
constexpr std::array<sqlite3_io_methods, 3> kMethods = {MethodsOfVersion(1), MethodsOfVersion(2),
                                                        MethodsOfVersion(3)};

sqlite3_vfs* Replaced(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* opened = reinterpret_cast<StopFile*>(file);
  opened->base.pMethods = nullptr;
  sqlite3_file* real = opened->Real();
  real->pMethods = nullptr;
  const int status = Replaced(vfs)->xOpen(Replaced(vfs), name, real, flags, out_flags);
  // SQLite closes a file whose open failed only when its methods are set.
  if (real->pMethods != nullptr) {
    const int version = std::clamp(real->pMethods->iVersion, 1, 3);
    opened->base.pMethods = &kMethods[static_cast<size_t>(version) - 1];
  }
  return status;
}
int Delete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  return Replaced(vfs)->xDelete(Replaced(vfs), name, sync_folder);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return Replaced(vfs)->xAccess(Replaced(vfs), name, flags, result);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Replaced(vfs)->xFullPathname(Replaced(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return Replaced(vfs)->xDlOpen(Replaced(vfs), name);
}
void DlError(sqlite3_vfs* vfs, int size, char* message) {
  Replaced(vfs)->xDlError(Replaced(vfs), size, message);
}
void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return Replaced(vfs)->xDlSym(Replaced(vfs), library, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* library) { Replaced(vfs)->xDlClose(Replaced(vfs), library); }
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return Replaced(vfs)->xRandomness(Replaced(vfs), size, out);
}
int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return Replaced(vfs)->xSleep(Replaced(vfs), microseconds);
}
int CurrentTime(sqlite3_vfs* vfs, double* now) {
  return Replaced(vfs)->xCurrentTime(Replaced(vfs), now);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* message) {
  return Replaced(vfs)->xGetLastError(Replaced(vfs), size, message);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return Replaced(vfs)->xCurrentTimeInt64(Replaced(vfs), now);
}
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return Replaced(vfs)->xSetSystemCall(Replaced(vfs), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Replaced(vfs)->xGetSystemCall(Replaced(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Replaced(vfs)->xNextSystemCall(Replaced(vfs), name);
}

}  // namespace

void StopSqlWaitsWithTheirThreads() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (sqlite3_initialize() != SQLITE_OK) {
      throw std::runtime_error("SQLite cannot be initialized");
    }
    sqlite3_vfs* replaced = sqlite3_vfs_find(nullptr);
    // Version 3 file systems carry every method called above; SQLite's
    // own (unix) is one.
    if (replaced == nullptr || replaced->iVersion < 3) {
      throw std::runtime_error("SQLite's file system cannot be wrapped to stop lock waits");
    }
    // Kept for the life of the process: SQLite holds on to it.
    static sqlite3_vfs stopping = {
        3,       static_cast<int>(sizeof(StopFile)) + replaced->szOsFile,
        replaced->mxPathname, nullptr, "norvex-stop", replaced,
        Open,    Delete, Access, FullPathname, DlOpen, DlError, DlSym, DlClose,
        Randomness, Sleep, CurrentTime, GetLastError, CurrentTimeInt64,
        SetSystemCall, GetSystemCall, NextSystemCall};
    if (sqlite3_vfs_register(&stopping, 1) != SQLITE_OK) {
      throw std::runtime_error("SQLite's file system cannot be wrapped to stop lock waits");
    }
  });
}
