// A SQLite file system over the default one that waits in every sync, as a
// slow or busy disk does (a journal on an SD card, a disk shared with a
// backup). Open a database with its name (Journal's `vfs`); everything else
// is the default file system's.
//
// Threads: SetDelay and OnSync from any thread; the hook runs on the thread
// that syncs, once as the wait begins and once as it ends, under a lock that
// OnSync takes too (so it must not call OnSync).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace dartline::testing {

class SlowSyncVfs {
 public:
  // Registers the file system under `name`; with `asDefault`, as the one
  // every database opened without a name uses.
  SlowSyncVfs(std::string name, std::chrono::milliseconds delay, bool asDefault = false);
  ~SlowSyncVfs();
  SlowSyncVfs(const SlowSyncVfs&) = delete;
  SlowSyncVfs& operator=(const SlowSyncVfs&) = delete;

  const char* Name() const noexcept { return name_.c_str(); }
  void SetDelay(std::chrono::milliseconds delay) noexcept { delayMs_ = delay.count(); }
  using Hook = std::function<void(bool begins)>;
  void OnSync(Hook hook);
  std::uint64_t Syncs() const noexcept { return syncs_.load(); }

 private:
  friend struct SlowSyncShim;
  void Wait();
  void Call(bool begins);

  std::string name_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::atomic<std::int64_t> delayMs_;
  std::atomic<std::uint64_t> syncs_{0};
  std::mutex hookMutex_;
  Hook hook_;
};

}  // namespace dartline::testing
