// Records the driver's pauses instead of waiting, for the life of the object.
#pragma once

#include <cstdint>
#include <vector>

namespace dartline::testing {

class SleepRecorder {
 public:
  SleepRecorder();
  ~SleepRecorder();
  SleepRecorder(const SleepRecorder&) = delete;
  SleepRecorder& operator=(const SleepRecorder&) = delete;

  std::vector<std::uint32_t> pauses;
};

}  // namespace dartline::testing
