// Stand-in for the host framework's application object: the driver hands it
// the host's application window handle at construction, and nothing else.
#pragma once

#include <cstdint>

namespace dartline::platform {

class Application {
 public:
  void SetHandle(std::uint32_t handle) noexcept { handle_ = handle; }
  std::uint32_t Handle() const noexcept { return handle_; }

 private:
  std::uint32_t handle_ = 0;
};

// The process's one application object.
Application& TheApplication() noexcept;

}  // namespace dartline::platform
