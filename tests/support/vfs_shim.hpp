// A file of a test's SQLite file system over the default one: the shim's own
// fields first, the default file system's file right behind them. Every
// method goes straight to the default file's, but those the shim (derived
// from VfsShim<Shim>) has of its own.
#pragma once

#include <sqlite3.h>

namespace dartline::testing {

// Forwards the file operations SQLite makes on a shim's file to the underlying file, which lies
// directly behind the shim object in the same allocation. A derived struct passes itself as Shim,
// and Methods names the functions through Shim, so a static function the derived type declares
// under the same name hides the one here. SQLite calls through that table with the shim's address,
// Real steps past the shim's fields, and the call continues through the underlying file's own
// pMethods. The underlying file must therefore have been opened into that space first.
template <typename Shim>
struct VfsShim {
  // Has to sit at offset zero: SQLite finds pMethods through this address, and Of casts the same
  // address straight to Shim. A virtual function in the shim would put a hidden pointer in front
  // and break both.
  sqlite3_file base;

  static Shim* Of(sqlite3_file* f) { return reinterpret_cast<Shim*>(f); }
  // The + 1 steps over one whole Shim, not one byte: with a Shim of 24 bytes the underlying file
  // starts at byte 24.
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(Of(f) + 1); }
  // What the file system's szOsFile must be.
  static int OsFileSize(sqlite3_vfs* real) {
    // SQLite allocates szOsFile bytes for a file, so a smaller value would let the underlying open
    // write past the end. A 24-byte shim over a 120-byte file needs 144.
    return static_cast<int>(sizeof(Shim)) + real->szOsFile;
  }

  // Closes the underlying file only. SQLite frees the memory without running destructors, so a
  // shim whose fields own something must release it in a Close of its own.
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
  static int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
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

  // The default file system's methods are version 3 on every platform we build for.
  static const sqlite3_io_methods* Methods() {
    // The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells
    // SQLite that the shared-memory methods and Fetch and Unfetch may be called.
    static constexpr sqlite3_io_methods kMethods = {3,
                                                    Shim::Close,
                                                    Shim::Read,
                                                    Shim::Write,
                                                    Shim::Truncate,
                                                    Shim::Sync,
                                                    Shim::FileSize,
                                                    Shim::Lock,
                                                    Shim::Unlock,
                                                    Shim::CheckReservedLock,
                                                    Shim::FileControl,
                                                    Shim::SectorSize,
                                                    Shim::DeviceCharacteristics,
                                                    Shim::ShmMap,
                                                    Shim::ShmLock,
                                                    Shim::ShmBarrier,
                                                    Shim::ShmUnmap,
                                                    Shim::Fetch,
                                                    Shim::Unfetch};
    return &kMethods;
  }
};

}  // namespace dartline::testing
