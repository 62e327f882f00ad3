#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "serial_os.hpp"

namespace dartline::line::os {

std::error_code DrainOutput(asio::serial_port::native_handle_type handle,
                            std::chrono::microseconds limit) noexcept {
  // tcdrain() has no time limit; watch the output queue instead.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int pending = 0;
    if (::ioctl(handle, TIOCOUTQ, &pending) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTTY || errno == EINVAL) return {};  // no queue to watch
      return {errno, std::generic_category()};
    }
    if (pending <= 0) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return std::make_error_code(std::errc::timed_out);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void DiscardInput(asio::serial_port::native_handle_type handle) noexcept {
  ::tcflush(handle, TCIFLUSH);
}

bool IsPseudoTerminal(asio::serial_port::native_handle_type handle) noexcept {
  struct stat st {};
  if (::fstat(handle, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;  // Unix98 pseudo-terminal slaves
}

}  // namespace dartline::line::os
