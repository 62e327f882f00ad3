// VirtualSleep: while it lives, the driver's pauses (dartline::Sleep) advance
// a simulated line's clock instead of waiting, so a whole sale with its 600 ms
// authorization pause runs in microseconds and exactly the same every time.
//
// It takes the pauses of the thread that creates it (the sleep hook is per
// thread), so every line thread may have one for its own line; create and end
// it on that thread. The line must outlive it.
#pragma once

#include <cstdint>

#include "dartline/sim/line.hpp"

namespace dartline::sim {

class VirtualSleep {
 public:
  explicit VirtualSleep(SimulatedLine& line) noexcept;
  ~VirtualSleep();
  VirtualSleep(const VirtualSleep&) = delete;
  VirtualSleep& operator=(const VirtualSleep&) = delete;

  std::uint64_t Pauses() const noexcept { return pauses_; }
  std::uint64_t TotalMilliseconds() const noexcept { return milliseconds_; }

 private:
  static void Hook(void* context, std::uint32_t milliseconds);

  SimulatedLine& line_;
  std::uint64_t pauses_ = 0;
  std::uint64_t milliseconds_ = 0;
};

}  // namespace dartline::sim
