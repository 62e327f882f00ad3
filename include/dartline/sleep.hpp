// The driver's pauses, and a seam for tests and simulations.
//
// dartline::Sleep(ms) waits for real unless a hook is installed; the hook then
// receives every pause instead (to record it, or to advance a virtual clock).
// The hook is process-wide: install it before driving the driver and remove it
// (SetSleepHook(nullptr, nullptr)) afterwards. Not for use while another thread
// is inside the driver.
#pragma once

#include <cstdint>

#include "dartline/export.hpp"

namespace dartline {

using SleepHook = void (*)(void* context, std::uint32_t milliseconds);

DARTLINE_API void Sleep(std::uint32_t milliseconds);
DARTLINE_API void SetSleepHook(SleepHook hook, void* context) noexcept;

}  // namespace dartline
