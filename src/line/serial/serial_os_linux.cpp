// The Linux serial driver's own settings (low latency, RS-485 mode) and the
// thread's timer slack.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <cerrno>

#include "serial_os.hpp"

namespace dartline::line::os {

// Reads the driver's settings first, because TIOCSSERIAL writes the whole structure back and the
// other fields must keep their values.
bool RequestLowLatency(asio::serial_port::native_handle_type handle) noexcept {
  serial_struct serial{};
  if (::ioctl(handle, TIOCGSERIAL, &serial) != 0) return false;
  // Already on: no write is needed, so none can be refused.
  if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return true;
  serial.flags |= ASYNC_LOW_LATENCY;
  return ::ioctl(handle, TIOCSSERIAL, &serial) == 0;
}

std::error_code EnableRs485(asio::serial_port::native_handle_type handle) noexcept {
  serial_rs485 rs485{};
  // Fields left at zero ask for no RTS delay before or after sending.
  rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  if (::ioctl(handle, TIOCSRS485, &rs485) != 0) return {errno, std::generic_category()};
  return {};
}

void FineTimers() noexcept {
  // In nanoseconds; a thread's own setting, inherited by threads it starts.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

}  // namespace dartline::line::os
