// Stand-in for the host framework's application object: the driver hands it
// the host's application window handle at construction, and nothing else.
#pragma once

#include <atomic>
#include <cstdint>

namespace dartline::platform {

class Application {
 public:
  // Drivers may be constructed on several threads at once.
  void SetHandle(std::uint32_t handle) noexcept {
    handle_.store(handle, std::memory_order_relaxed);
  }
  std::uint32_t Handle() const noexcept { return handle_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> handle_{0};
};

// The process's one application object.
Application& TheApplication() noexcept;

}  // namespace dartline::platform
