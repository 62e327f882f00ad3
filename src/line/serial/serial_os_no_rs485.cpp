// Systems whose serial drivers offer neither setting to us, and whose timers
// are taken as they come.
#include "serial_os.hpp"

namespace dartline::line::os {

bool RequestLowLatency(asio::serial_port::native_handle_type) noexcept {
  return false;
}

std::error_code EnableRs485(asio::serial_port::native_handle_type) noexcept {
  return std::make_error_code(std::errc::not_supported);
}

void FineTimers() noexcept {}

}  // namespace dartline::line::os
