#include "dartline/sleep.hpp"
#include "platform/os_sleep.hpp"

namespace dartline {
namespace {
SleepHook g_hook = nullptr;
void* g_context = nullptr;
}  // namespace

void SetSleepHook(SleepHook hook, void* context) noexcept {
  g_hook = hook;
  g_context = context;
}

void Sleep(std::uint32_t milliseconds) {
  if (g_hook != nullptr) {
    g_hook(g_context, milliseconds);
    return;
  }
  platform::OsSleep(milliseconds);
}

}  // namespace dartline
