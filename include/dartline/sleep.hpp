// The driver's pauses, and a seam for tests and simulations.
//
// dartline::Sleep(ms) waits for real unless a hook is installed; the hook then
// receives every pause instead (to record it, or to advance a virtual clock).
//
// The hook belongs to the thread that installs it: it receives the pauses of
// driver calls made on that thread only, and other threads keep theirs (or
// the real wait). So every line thread of a host may put its own line's pauses
// on its own clock. Remove it (SetSleepHook(nullptr, nullptr)) on the same
// thread before its context goes away.
#pragma once

#include <cstdint>

#include "dartline/export.hpp"

namespace dartline {

using SleepHook = void (*)(void* context, std::uint32_t milliseconds);

DARTLINE_API void Sleep(std::uint32_t milliseconds);
DARTLINE_API void SetSleepHook(SleepHook hook, void* context) noexcept;

}  // namespace dartline
