// The driver's pauses on the simulated line's clock.
#include "dartline/sim/virtual_sleep.hpp"

#include "dartline/sleep.hpp"

namespace dartline::sim {

VirtualSleep::VirtualSleep(SimulatedLine& line) noexcept : line_(line) {
  SetSleepHook(&VirtualSleep::Hook, this);
}

// The hook holds this object's address, so it is cleared before the object goes.
VirtualSleep::~VirtualSleep() {
  SetSleepHook(nullptr, nullptr);
}

void VirtualSleep::Hook(void* context, std::uint32_t milliseconds) {
  auto* self = static_cast<VirtualSleep*>(context);
  ++self->pauses_;
  self->milliseconds_ += milliseconds;
  // Pumps and customers go on during the pause, which takes no real waiting here.
  self->line_.AdvanceBy(std::chrono::milliseconds(milliseconds));
}

}  // namespace dartline::sim
