/*
 * Routes pauses into one object's vector through SetSleepHook; destruction clears the hook and
 * restores no earlier one.
 */
#include "support/sleep_recorder.hpp"

#include "dartline/sleep.hpp"

namespace dartline::testing {

SleepRecorder::SleepRecorder() {
  SetSleepHook(
      [](void* self, std::uint32_t ms) { static_cast<SleepRecorder*>(self)->pauses.push_back(ms); },
      this);
}

SleepRecorder::~SleepRecorder() {
  SetSleepHook(nullptr, nullptr);
}

}  // namespace dartline::testing
