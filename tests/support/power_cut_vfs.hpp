// A SQLite VFS for tests that cuts the power and fails the disk, over the
// default VFS, registered as the default while it lives (every connection
// opened meanwhile uses it).
//
// Writes reach the files at once, as they reach an operating system's cache
// that every connection reads; for each 512-byte sector written since its
// file's last sync the VFS keeps what the sector held then. A cut at the nth
// sync fails that sync and every write after it, and ends with nothing more
// reaching the files; Restore then leaves each file as a disk that lost its
// power there would: every sector written since its file's last sync back as
// it was, kept, or torn (garbage), as the Loss says, and the shared-memory
// index gone, as after a reboot.
//
// Faults: FailWrites makes writes fail with SQLITE_FULL or an I/O error from
// the nth on, until Heal; nothing of a failed write reaches the file.
//
// The VFS claims no power-safe overwrite, so SQLite never trusts the bytes of a
// sector it writes in part.
//
// Threads: every call may come from any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dartline::testing {

class PowerCutVfs {
 public:
  enum class Loss : std::uint8_t {
    Lost,  // every sector written since the last sync as it was then
    Torn,  // each such sector, at random: as it was, as written, or garbage
  };
  // Only files under `folder` are counted, cut and failed; the rest pass.
  explicit PowerCutVfs(std::string folder, std::uint64_t seed = 1);
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  // Syncs and writes since construction (or the last Rearm).
  int Syncs() const;
  int Writes() const;
  // Cuts at the nth sync from the last Rearm (1: the first).
  void CutAtSync(int n, Loss loss);
  // Cuts now, between two syncs.
  void CutNow(Loss loss);
  bool Cut() const;
  // The files as the disk holds them after the cut (a no-op without one),
  // written anew (other inodes), so connections still open on the old ones
  // share no lock with those that open them now. Counting starts again.
  void Restore();
  void Rearm();

  // Writes from the nth (1: the next) fail with `code` until Heal.
  void FailWrites(int n, int code);
  void Heal();
  int Failed() const;  // writes refused so far

 private:
  struct File {
    std::map<sqlite3_int64, std::optional<std::string>> old;  // sector -> as at the last sync
    sqlite3_int64 syncedSize = 0;
  };
  friend struct PowerCutFile;

  // The VFS's own io methods.
  static int Open(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*);
  static int Delete(sqlite3_vfs*, const char*, int);
  int Write(const std::string& path, sqlite3_file* real, const void* data, int amount,
            sqlite3_int64 offset);
  int Truncate(const std::string& path, sqlite3_file* real, sqlite3_int64 size);
  int Sync(const std::string& path, sqlite3_file* real, int flags);
  void Opened(const std::string& path, sqlite3_file* real);
  // Keeps what the sectors of [offset, offset + amount) held at the last sync.
  void Remember(const std::string& path, sqlite3_file* real, sqlite3_int64 offset,
                sqlite3_int64 amount);

  bool Ours(const std::string& path) const { return path.rfind(folder_, 0) == 0; }

  std::string folder_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::uint64_t rng_;
  int syncs_ = 0, writes_ = 0, cutAt_ = 0, failFrom_ = 0, failCode_ = 0, failed_ = 0;
  bool cut_ = false;
  Loss loss_ = Loss::Lost;
};

}  // namespace dartline::testing
