#include "dartline/sleep.hpp"
#include "platform/os_sleep.hpp"

namespace dartline {
namespace {
// Per thread: a pause on one line's thread must never reach another line's hook.
thread_local SleepHook t_hook = nullptr;
thread_local void* t_context = nullptr;
}  // namespace

void SetSleepHook(SleepHook hook, void* context) noexcept {
  t_hook = hook;
  t_context = context;
}

void Sleep(std::uint32_t milliseconds) {
  if (t_hook != nullptr) {
    t_hook(t_context, milliseconds);
    return;
  }
  platform::OsSleep(milliseconds);
}

}  // namespace dartline
