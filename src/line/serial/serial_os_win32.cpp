#include <windows.h>

#include "serial_os.hpp"

namespace dartline::line::os {

std::error_code DrainOutput(asio::serial_port::native_handle_type handle,
                            std::chrono::microseconds) noexcept {
  if (::FlushFileBuffers(handle)) return {};
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

void DiscardInput(asio::serial_port::native_handle_type handle) noexcept {
  ::PurgeComm(handle, PURGE_RXCLEAR);
}

bool IsPseudoTerminal(asio::serial_port::native_handle_type) noexcept {
  return false;
}

}  // namespace dartline::line::os
