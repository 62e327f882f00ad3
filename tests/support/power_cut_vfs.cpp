/*
 * Simulates power loss and disk faults by standing between SQLite and its default VFS. Open wraps
 * each file in a PowerCutFile, whose writes, truncations and syncs go to the PowerCutVfs; an empty
 * path marks a file that just passes through. Before a sector changes, Remember saves its content
 * as of the last sync, and a successful sync drops what was saved. After a cut, Restore rebuilds
 * the files from these records. One mutex guards the records, counters and fault settings, which
 * all connections share.
 */
#include "power_cut_vfs.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "vfs_shim.hpp"

namespace dartline::testing {
namespace {

// The unit of loss in Remember and Restore, and also the sector size reported to SQLite, so both
// agree on how far damage can spread.
constexpr sqlite3_int64 kSector = 512;

}  // namespace

// What SQLite holds for each open file: ours, then the real VFS's own.
struct PowerCutFile : VfsShim<PowerCutFile> {
  PowerCutVfs* vfs;
  // A pointer because SQLite supplies raw memory, in which no constructor runs; Open allocates the
  // string and Close deletes it.
  std::string* path;

  static int Close(sqlite3_file* f) {
    const int rc = Real(f)->pMethods->xClose(Real(f));
    // Only the handle's copy of the path goes. The record in files_ stays, so unsynced sectors of
    // a closed file can still be lost.
    delete Of(f)->path;
    return rc;
  }
  static int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return Of(f)->vfs->Write(*Of(f)->path, Real(f), data, amount, offset);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Of(f)->vfs->Truncate(*Of(f)->path, Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    return Of(f)->vfs->Sync(*Of(f)->path, Real(f), flags);
  }
  static int SectorSize(sqlite3_file*) { return static_cast<int>(kSector); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f)) & ~SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  }
  // No memory-mapped reads: every byte comes through Read.
  static int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    // A null pointer with SQLITE_OK makes SQLite fall back to xRead.
    return SQLITE_OK;
  }
  static int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }
};

namespace {

sqlite3_int64 SizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  return size;
}

}  // namespace

PowerCutVfs::PowerCutVfs(std::string folder, std::uint64_t seed)
    : folder_(std::move(folder)), rng_(seed) {
  real_ = sqlite3_vfs_find(nullptr);
  vfs_ = *real_;
  vfs_.zName = "power-cut";
  // SQLite allocates this many bytes per open file, so it must cover our part and the real VFS's
  // part behind it.
  vfs_.szOsFile = PowerCutFile::OsFileSize(real_);
  vfs_.pAppData = this;
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  sqlite3_vfs_register(&vfs_, 1);
}

PowerCutVfs::~PowerCutVfs() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real_, 1);
}

int PowerCutVfs::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                      int* outFlags) {
  auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
  auto* f = PowerCutFile::Of(file);
  // SQLite calls xClose even after a failed open if pMethods is set. It stays null until vfs and
  // path are filled in, so Close never meets an unset path.
  f->base.pMethods = nullptr;
  const int rc = self->real_->xOpen(self->real_, name, PowerCutFile::Real(file), flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  f->vfs = self;
  f->path = new std::string(name && self->Ours(name) ? name : "");
  f->base.pMethods = PowerCutFile::Methods();
  self->Opened(*f->path, PowerCutFile::Real(file));
  return SQLITE_OK;
}

int PowerCutVfs::Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
  {
    std::lock_guard lock(self->mutex_);
    if (self->cut_ && self->Ours(name)) return SQLITE_IOERR_DELETE;
    // A new file of the same name must not inherit the old one's sectors or synced size.
    self->files_.erase(name);
  }
  return self->real_->xDelete(self->real_, name, syncDir);
}

void PowerCutVfs::Opened(const std::string& path, sqlite3_file* real) {
  if (path.empty()) return;
  std::lock_guard lock(mutex_);
  // Only the first open sets the synced size; a second connection may find the file already grown
  // by unsynced writes.
  if (!files_.count(path)) files_[path].syncedSize = SizeOf(real);
}

// The caller must hold mutex_ and call this before the change reaches the file. Bytes 500 to 599
// (offset 500, amount 100) touch sectors 0 and 1, since 599 / 512 = 1.
void PowerCutVfs::Remember(const std::string& path, sqlite3_file* real, sqlite3_int64 offset,
                           sqlite3_int64 amount) {
  if (path.empty() || amount <= 0) return;
  File& file = files_[path];
  for (sqlite3_int64 s = offset / kSector; s <= (offset + amount - 1) / kSector; ++s) {
    // The first copy since the sync wins; a later one would save unsynced data.
    if (file.old.count(s)) continue;
    // The sector lay wholly past the synced end, so it has no old content. With a synced size of
    // 1000, sector 1 (from 512) is read and sector 2 (from 1024) is not.
    if (s * kSector >= file.syncedSize) {
      file.old[s] = std::nullopt;
      continue;
    }
    std::string bytes(static_cast<std::size_t>(kSector), '\0');
    real->pMethods->xRead(real, bytes.data(), static_cast<int>(kSector), s * kSector);
    file.old[s] = std::move(bytes);
  }
}

int PowerCutVfs::Write(const std::string& path, sqlite3_file* real, const void* data, int amount,
                       sqlite3_int64 offset) {
  if (path.empty()) return real->pMethods->xWrite(real, data, amount, offset);
  std::lock_guard lock(mutex_);
  ++writes_;
  if (cut_) return SQLITE_IOERR_WRITE;
  // The write was counted above, so n = 1 fails the very next one. Writes refused because of a cut
  // do not add to failed_.
  if (failFrom_ != 0 && writes_ >= failFrom_) {
    ++failed_;
    return failCode_;
  }
  Remember(path, real, offset, amount);
  return real->pMethods->xWrite(real, data, amount, offset);
}

int PowerCutVfs::Truncate(const std::string& path, sqlite3_file* real, sqlite3_int64 size) {
  if (path.empty()) return real->pMethods->xTruncate(real, size);
  std::lock_guard lock(mutex_);
  if (cut_) return SQLITE_IOERR_TRUNCATE;
  const sqlite3_int64 now = SizeOf(real);
  // Cut-off sectors count as changed: their content must come back if the truncation is lost.
  // Growing a file destroys nothing.
  if (size < now) Remember(path, real, size, now - size);
  return real->pMethods->xTruncate(real, size);
}

int PowerCutVfs::Sync(const std::string& path, sqlite3_file* real, int flags) {
  if (path.empty()) return real->pMethods->xSync(real, flags);
  std::lock_guard lock(mutex_);
  ++syncs_;
  if (cut_) return SQLITE_IOERR_FSYNC;
  if (cutAt_ != 0 && syncs_ == cutAt_) {
    cut_ = true;
    return SQLITE_IOERR_FSYNC;
  }
  const int rc = real->pMethods->xSync(real, flags);
  // After a failed sync the records stay, as nothing newer is known to be on the disk.
  if (rc == SQLITE_OK) {
    File& file = files_[path];
    file.old.clear();
    file.syncedSize = SizeOf(real);
  }
  return rc;
}

int PowerCutVfs::Syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}
int PowerCutVfs::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
bool PowerCutVfs::Cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}
int PowerCutVfs::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void PowerCutVfs::CutAtSync(int n, Loss loss) {
  std::lock_guard lock(mutex_);
  // Counted on from the syncs so far: after 3 syncs, n = 2 cuts at the fifth.
  cutAt_ = syncs_ + n;
  loss_ = loss;
}

void PowerCutVfs::CutNow(Loss loss) {
  std::lock_guard lock(mutex_);
  cut_ = true;
  loss_ = loss;
}

void PowerCutVfs::FailWrites(int n, int code) {
  std::lock_guard lock(mutex_);
  failFrom_ = writes_ + n;
  failCode_ = code;
}

void PowerCutVfs::Heal() {
  std::lock_guard lock(mutex_);
  failFrom_ = 0;
}

// Zeroes the counters and disarms pending faults, but leaves a cut in force and the sector records
// intact.
void PowerCutVfs::Rearm() {
  std::lock_guard lock(mutex_);
  syncs_ = writes_ = failed_ = 0;
  cutAt_ = failFrom_ = 0;
}

void PowerCutVfs::Restore() {
  std::lock_guard lock(mutex_);
  if (!cut_) return;
  const auto random = [this] {
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  for (const auto& [path, file] : files_) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto current = static_cast<sqlite3_int64>(bytes.size());
    sqlite3_int64 size = file.syncedSize;
    // In a torn loss, growth since the last sync survives half the time; otherwise the file
    // returns to its synced length.
    if (loss_ == Loss::Torn && current > size && random() % 2 == 0) size = current;
    bytes.resize(static_cast<std::size_t>(size), '\0');
    for (const auto& [sector, old] : file.old) {
      const sqlite3_int64 at = sector * kSector;
      if (at >= size) continue;
      // The last sector may be partial: with size 1000, sector 1 starts at 512 and has 488 bytes.
      const auto n = static_cast<std::size_t>(std::min(kSector, size - at));
      const auto from = static_cast<std::size_t>(at);
      // 0 brings back the old content (zeros if there was none), 1 keeps what was written, 2 fills
      // with garbage. Lost always takes 0.
      const std::uint64_t pick = loss_ == Loss::Lost ? 0 : random() % 3;
      if (pick == 1) continue;  // as written
      for (std::size_t i = 0; i < n; ++i)
        bytes[from + i] = pick == 2 ? static_cast<char>(random()) : old ? (*old)[i] : '\0';
    }
    // Another inode: locks that connections of before still hold are not on it.
    std::filesystem::remove(path, ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::remove(path + "-shm", ec);
  }
  files_.clear();
  cut_ = false;
  syncs_ = writes_ = failed_ = 0;
  cutAt_ = failFrom_ = 0;
}

}  // namespace dartline::testing
