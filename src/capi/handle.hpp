// What every handle of the C interface carries: the message of its last
// failure. Guarded runs a call and turns whatever it throws into a status,
// so that no exception ever reaches a host.
#pragma once

#include <array>
#include <string_view>

#include "dartline/dartline.h"

namespace dartline::capi {

class Handle {
 public:
  const char* LastError() const noexcept { return message_.data(); }
  void Clear() noexcept { message_[0] = '\0'; }
  // Keeps `message` (UTF-8, cut at a character boundary when too long) and
  // returns `status`.
  dl_status Fail(dl_status status, std::string_view message) noexcept;

 private:
  std::array<char, 256> message_{};
};

// The handle of calls that make none (the opens): one per thread.
Handle& ThreadHandle() noexcept;

// Fails with DL_ERR_ARGUMENT on the thread's handle: "<what> is null".
dl_status NullArgument(std::string_view what) noexcept;

// Runs `call` (which returns a dl_status, and keeps its own message on
// failure) and maps any exception to a status with its message on `handle`.
// The handle's message is cleared when the call succeeds.
template <typename Call>
dl_status Guarded(Handle& handle, Call&& call) noexcept;

// The status and message for the exception in flight (call inside a catch).
dl_status FailWithCurrentException(Handle& handle) noexcept;

template <typename Call>
dl_status Guarded(Handle& handle, Call&& call) noexcept {
  try {
    const dl_status status = call();
    if (status == DL_OK) handle.Clear();
    return status;
  } catch (...) {
    return FailWithCurrentException(handle);
  }
}

}  // namespace dartline::capi
