/*
 * Pauses the calling thread through the standard library; zero milliseconds yields instead of
 * sleeping.
 */
#include <chrono>
#include <thread>

#include "platform/os_sleep.hpp"

namespace dartline::platform {

void OsSleep(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace dartline::platform
