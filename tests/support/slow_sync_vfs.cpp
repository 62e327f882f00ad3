#include "slow_sync_vfs.hpp"

#include <stdexcept>
#include <thread>

namespace dartline::testing {

// Our file first, the default file system's right behind it.
struct SlowSyncShim {
  sqlite3_file base;
  SlowSyncVfs* owner;

  static SlowSyncShim* Of(sqlite3_file* f) { return reinterpret_cast<SlowSyncShim*>(f); }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(Of(f) + 1); }

  // Every method but xSync goes straight to the default file system's.
  static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
  static int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return Real(f)->pMethods->xRead(Real(f), p, n, at);
  }
  static int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    return Real(f)->pMethods->xWrite(Real(f), p, n, at);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    Of(f)->owner->Wait();
    return Real(f)->pMethods->xSync(Real(f), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
  }
  static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
  }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
  }
  static int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
  static int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
  }
  static int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
    return Real(f)->pMethods->xFetch(Real(f), at, n, p);
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return Real(f)->pMethods->xUnfetch(Real(f), at, p);
  }

  static constexpr sqlite3_io_methods kMethods = {3,
                                                  Close,
                                                  Read,
                                                  Write,
                                                  Truncate,
                                                  Sync,
                                                  FileSize,
                                                  Lock,
                                                  Unlock,
                                                  CheckReservedLock,
                                                  FileControl,
                                                  SectorSize,
                                                  DeviceCharacteristics,
                                                  ShmMap,
                                                  ShmLock,
                                                  ShmBarrier,
                                                  ShmUnmap,
                                                  Fetch,
                                                  Unfetch};

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<SlowSyncVfs*>(vfs->pAppData);
    auto* shim = Of(file);
    shim->owner = self;
    sqlite3_file* real = Real(file);
    real->pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, real, flags, out);
    // The default file system's methods are version 3 on every platform we build for.
    shim->base.pMethods = real->pMethods ? &kMethods : nullptr;
    return rc;
  }
};

SlowSyncVfs::SlowSyncVfs(std::string name, std::chrono::milliseconds delay, bool asDefault)
    : name_(std::move(name)), delayMs_(delay.count()) {
  real_ = sqlite3_vfs_find(nullptr);
  if (!real_) throw std::runtime_error("no default SQLite file system");
  vfs_ = *real_;
  vfs_.szOsFile = static_cast<int>(sizeof(SlowSyncShim)) + real_->szOsFile;
  vfs_.zName = name_.c_str();
  vfs_.pNext = nullptr;
  vfs_.pAppData = this;
  vfs_.xOpen = SlowSyncShim::Open;
  if (sqlite3_vfs_register(&vfs_, asDefault ? 1 : 0) != SQLITE_OK)
    throw std::runtime_error("cannot register the file system " + name_);
}

SlowSyncVfs::~SlowSyncVfs() {
  sqlite3_vfs_unregister(&vfs_);
}

void SlowSyncVfs::OnSync(Hook hook) {
  std::lock_guard lock(hookMutex_);
  hook_ = std::move(hook);
}

void SlowSyncVfs::Wait() {
  ++syncs_;
  Hook hook;
  {
    std::lock_guard lock(hookMutex_);
    hook = hook_;
  }
  if (hook) hook(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
  if (hook) hook(false);
}

}  // namespace dartline::testing
