/*
 * Sorts system error codes into transport errors and builds the message that goes with them.
 */
#include "dartline/line/serial_errors.hpp"

#include <string>

namespace dartline::line {

TransportError ClassifyOpenError(const std::error_code& ec) noexcept {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::no_such_device ||
      ec == std::errc::no_such_device_or_address || ec == std::errc::not_a_directory ||
      ec == std::errc::inappropriate_io_control_operation)  // a path that is no tty
    return TransportError::NoDevice;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return TransportError::Permission;
  // Whatever is not listed above, such as a busy device, counts as Io.
  return TransportError::Io;
}

TransportStatus Failure(TransportError error, std::string_view device, std::string_view what,
                        const std::error_code& ec) {
  std::string detail(device);
  if (!what.empty()) {
    detail += ": ";
    detail += what;
  }
  // A code of zero adds no system words, so a caller passing {} gets just "<device>: <what>".
  if (ec) {
    detail += ": ";
    detail += ec.message();
  }
  return TransportStatus{error, std::move(detail)};
}

}  // namespace dartline::line
