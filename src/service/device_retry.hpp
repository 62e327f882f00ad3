// When a line whose device cannot be opened (an unplugged USB adapter, a
// device that never was) tries again: 100 ms after the first failure, twice
// as long after each further one, at most 5 s apart; from the start again
// once the device opens. The line's thread sleeps in between, so a missing
// device costs no CPU.
//
// Threads: the line's thread only.
#pragma once

#include <chrono>

#include "dartline/line/transport.hpp"

namespace dartline::service {

class DeviceRetry {
 public:
  static constexpr line::Micros kFirst = std::chrono::milliseconds(100);
  static constexpr line::Micros kLongest = std::chrono::seconds(5);

  // The device could not be opened at `now`: the time of the next try.
  line::Micros Failed(line::Micros now) noexcept;
  // It opened: the next failure waits kFirst again.
  void Opened() noexcept { wait_ = line::Micros{0}; }
  // A failure was counted and the device has not opened since.
  bool Failing() const noexcept { return wait_.count() > 0; }
  line::Micros Due() const noexcept { return due_; }

 private:
  line::Micros wait_{0};
  line::Micros due_{0};
};

}  // namespace dartline::service
