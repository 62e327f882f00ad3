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

}  // namespace dartline::line::os
