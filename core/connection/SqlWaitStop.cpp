#include "core/connection/SqlWaitStop.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/Interrupt.h"

namespace {

// An open file of the stopping file system: SQLite's handle, followed in
// the same allocation (szOsFile) by the file of the wrapped file system.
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

// The wrapper's method where the wrapped one has it; NULL where it has
// none, so that SQLite sees the same gaps it would see unwrapped.
template <class Method>
Method WrapperWhere(Method wrapped, Method wrapper) {
  return wrapped != nullptr ? wrapper : nullptr;
}

// The methods of a stopping file over a file whose methods are real: the
// same version (SQLite reads no method beyond it) and the same gaps.
sqlite3_io_methods FileMethodsOver(const sqlite3_io_methods& real) {
  sqlite3_io_methods methods{};
  methods.iVersion = std::clamp(real.iVersion, 1, 3);
  methods.xClose = WrapperWhere(real.xClose, Close);
  methods.xRead = WrapperWhere(real.xRead, Read);
  methods.xWrite = WrapperWhere(real.xWrite, Write);
  methods.xTruncate = WrapperWhere(real.xTruncate, Truncate);
  methods.xSync = WrapperWhere(real.xSync, Sync);
  methods.xFileSize = WrapperWhere(real.xFileSize, FileSize);
  methods.xLock = WrapperWhere(real.xLock, Lock);
  methods.xUnlock = WrapperWhere(real.xUnlock, Unlock);
  methods.xCheckReservedLock = WrapperWhere(real.xCheckReservedLock, CheckReservedLock);
  methods.xFileControl = WrapperWhere(real.xFileControl, FileControl);
  methods.xSectorSize = WrapperWhere(real.xSectorSize, SectorSize);
  methods.xDeviceCharacteristics =
      WrapperWhere(real.xDeviceCharacteristics, DeviceCharacteristics);
  if (methods.iVersion >= 2) {
    methods.xShmMap = WrapperWhere(real.xShmMap, ShmMap);
    methods.xShmLock = WrapperWhere(real.xShmLock, ShmLock);
    methods.xShmBarrier = WrapperWhere(real.xShmBarrier, ShmBarrier);
    methods.xShmUnmap = WrapperWhere(real.xShmUnmap, ShmUnmap);
  }
  if (methods.iVersion >= 3) {
    methods.xFetch = WrapperWhere(real.xFetch, Fetch);
    methods.xUnfetch = WrapperWhere(real.xUnfetch, Unfetch);
  }
  return methods;
}

// One table of methods per table of the wrapped files (SQLite's unix file
// system has a few: one per way of locking), made on its first open and
// kept for the life of the process, since open files point at it. Plain
// data, so nothing is torn down at exit under a file still open.
struct FileMethodsSlot {
  const sqlite3_io_methods* real;
  sqlite3_io_methods wrapper;
};
constexpr size_t kFileMethodsSlots = 32;
std::mutex g_file_methods_mutex;
std::array<FileMethodsSlot, kFileMethodsSlots> g_file_methods{};
size_t g_file_methods_used = 0;

// The wrapper's table over real; nullptr when every slot is taken (more
// tables than any SQLite file system has).
const sqlite3_io_methods* FileMethods(const sqlite3_io_methods* real) {
  const std::lock_guard<std::mutex> hold(g_file_methods_mutex);
  const auto used = g_file_methods.begin() + static_cast<std::ptrdiff_t>(g_file_methods_used);
  const auto found = std::find_if(g_file_methods.begin(), used, [real](const FileMethodsSlot& slot) {
    return slot.real == real;
  });
  if (found != used) return &found->wrapper;
  if (g_file_methods_used == kFileMethodsSlots) return nullptr;
  g_file_methods[g_file_methods_used] = {real, FileMethodsOver(*real)};
  return &g_file_methods[g_file_methods_used++].wrapper;
}

sqlite3_vfs* Wrapped(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* opened = reinterpret_cast<StopFile*>(file);
  opened->base.pMethods = nullptr;
  sqlite3_file* real = opened->Real();
  real->pMethods = nullptr;
  const int status = Wrapped(vfs)->xOpen(Wrapped(vfs), name, real, flags, out_flags);
  // SQLite closes a file whose open failed only when its methods are set.
  if (real->pMethods == nullptr) return status;
  opened->base.pMethods = FileMethods(real->pMethods);
  if (opened->base.pMethods != nullptr) return status;
  real->pMethods->xClose(real);
  return SQLITE_CANTOPEN;
}
int Delete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  return Wrapped(vfs)->xDelete(Wrapped(vfs), name, sync_folder);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return Wrapped(vfs)->xAccess(Wrapped(vfs), name, flags, result);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Wrapped(vfs)->xFullPathname(Wrapped(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return Wrapped(vfs)->xDlOpen(Wrapped(vfs), name);
}
void DlError(sqlite3_vfs* vfs, int size, char* message) {
  Wrapped(vfs)->xDlError(Wrapped(vfs), size, message);
}
void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return Wrapped(vfs)->xDlSym(Wrapped(vfs), library, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* library) { Wrapped(vfs)->xDlClose(Wrapped(vfs), library); }
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return Wrapped(vfs)->xRandomness(Wrapped(vfs), size, out);
}
int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return Wrapped(vfs)->xSleep(Wrapped(vfs), microseconds);
}
int CurrentTime(sqlite3_vfs* vfs, double* now) {
  return Wrapped(vfs)->xCurrentTime(Wrapped(vfs), now);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* message) {
  return Wrapped(vfs)->xGetLastError(Wrapped(vfs), size, message);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return Wrapped(vfs)->xCurrentTimeInt64(Wrapped(vfs), now);
}
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return Wrapped(vfs)->xSetSystemCall(Wrapped(vfs), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Wrapped(vfs)->xGetSystemCall(Wrapped(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Wrapped(vfs)->xNextSystemCall(Wrapped(vfs), name);
}

// The stopping file system over wrapped: its version, sizes and gaps.
sqlite3_vfs FileSystemOver(sqlite3_vfs* wrapped) {
  sqlite3_vfs vfs{};
  vfs.iVersion = std::clamp(wrapped->iVersion, 1, 3);
  vfs.szOsFile = static_cast<int>(sizeof(StopFile)) + wrapped->szOsFile;
  vfs.mxPathname = wrapped->mxPathname;
  vfs.zName = "norvex-stop";
  vfs.pAppData = wrapped;
  vfs.xOpen = WrapperWhere(wrapped->xOpen, Open);
  vfs.xDelete = WrapperWhere(wrapped->xDelete, Delete);
  vfs.xAccess = WrapperWhere(wrapped->xAccess, Access);
  vfs.xFullPathname = WrapperWhere(wrapped->xFullPathname, FullPathname);
  vfs.xDlOpen = WrapperWhere(wrapped->xDlOpen, DlOpen);
  vfs.xDlError = WrapperWhere(wrapped->xDlError, DlError);
  vfs.xDlSym = WrapperWhere(wrapped->xDlSym, DlSym);
  vfs.xDlClose = WrapperWhere(wrapped->xDlClose, DlClose);
  vfs.xRandomness = WrapperWhere(wrapped->xRandomness, Randomness);
  vfs.xSleep = WrapperWhere(wrapped->xSleep, Sleep);
  vfs.xCurrentTime = WrapperWhere(wrapped->xCurrentTime, CurrentTime);
  vfs.xGetLastError = WrapperWhere(wrapped->xGetLastError, GetLastError);
  if (vfs.iVersion >= 2) {
    vfs.xCurrentTimeInt64 = WrapperWhere(wrapped->xCurrentTimeInt64, CurrentTimeInt64);
  }
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = WrapperWhere(wrapped->xSetSystemCall, SetSystemCall);
    vfs.xGetSystemCall = WrapperWhere(wrapped->xGetSystemCall, GetSystemCall);
    vfs.xNextSystemCall = WrapperWhere(wrapped->xNextSystemCall, NextSystemCall);
  }
  return vfs;
}

bool Install() {
  if (sqlite3_initialize() != SQLITE_OK) return false;
  sqlite3_vfs* own = sqlite3_vfs_find("unix");
  if (own == nullptr || own != sqlite3_vfs_find(nullptr)) return false;
  // Kept for the life of the process: SQLite holds on to it.
  static sqlite3_vfs stopping = FileSystemOver(own);
  return sqlite3_vfs_register(&stopping, 1) == SQLITE_OK;
}

}  // namespace

bool StopSqlWaitsWithTheirThreads() {
  static const bool installed = Install();
  return installed;
}
