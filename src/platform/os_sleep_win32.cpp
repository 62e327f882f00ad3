/*
 * Pauses the calling thread with the Win32 Sleep call.
 */
#include <windows.h>

#include "platform/os_sleep.hpp"

namespace dartline::platform {

void OsSleep(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

}  // namespace dartline::platform
