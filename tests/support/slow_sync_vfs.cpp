#include "slow_sync_vfs.hpp"

#include <stdexcept>
#include <thread>

#include "vfs_shim.hpp"

namespace dartline::testing {

// Every method but xSync goes straight to the default file system's.
struct SlowSyncShim : VfsShim<SlowSyncShim> {
  SlowSyncVfs* owner;

  static int Sync(sqlite3_file* f, int flags) {
    Of(f)->owner->Wait();
    return Real(f)->pMethods->xSync(Real(f), flags);
  }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<SlowSyncVfs*>(vfs->pAppData);
    auto* shim = Of(file);
    shim->owner = self;
    sqlite3_file* real = Real(file);
    real->pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, real, flags, out);
    shim->base.pMethods = real->pMethods ? Methods() : nullptr;
    return rc;
  }
};

SlowSyncVfs::SlowSyncVfs(std::string name, std::chrono::milliseconds delay, bool asDefault)
    : name_(std::move(name)), delayMs_(delay.count()) {
  real_ = sqlite3_vfs_find(nullptr);
  if (!real_) throw std::runtime_error("no default SQLite file system");
  vfs_ = *real_;
  vfs_.szOsFile = SlowSyncShim::OsFileSize(real_);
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

// The hook runs under the lock, so once OnSync has returned the hook it
// replaced is never called again: a test's hook may capture its locals.
void SlowSyncVfs::Call(bool begins) {
  std::lock_guard lock(hookMutex_);
  if (hook_) hook_(begins);
}

void SlowSyncVfs::Wait() {
  ++syncs_;
  Call(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
  Call(false);
}

}  // namespace dartline::testing
