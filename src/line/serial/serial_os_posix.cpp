#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>

#include "serial_os.hpp"

namespace dartline::line::os {

std::error_code DrainOutput(asio::serial_port::native_handle_type handle) noexcept {
  while (::tcdrain(handle) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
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
