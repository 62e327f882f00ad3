// The serial device on Windows: Asio's overlapped reads and writes, each run
// against a timer.
// Asio before windows.h: it must see winsock2.h first.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "serial_os.hpp"

// The Win32 calls Asio does not wrap.
#include <windows.h>

namespace dartline::line::os {
namespace {

// Runs one operation against a timer: whichever finishes first cancels the
// other, and both have completed when this returns.
template <typename Start>
void RunWithDeadline(asio::serial_port& port, Micros deadline, Start start) {
  auto& io = static_cast<asio::io_context&>(port.get_executor().context());
  asio::steady_timer timer(io);
  bool finished = false;
  start([&] {
    finished = true;
    timer.cancel();
  });
  timer.expires_after(std::max(deadline, Micros{0}));
  timer.async_wait([&](const std::error_code& ec) {
    if (!ec && !finished) {
      std::error_code ignored;
      port.cancel(ignored);
    }
  });
  io.restart();
  io.run();
}

}  // namespace

std::error_code ReadSome(asio::serial_port& port, std::span<std::uint8_t> out, std::size_t, Micros,
                         Micros timeout, Pace&, std::size_t& count) noexcept {
  std::error_code result;
  count = 0;
  RunWithDeadline(port, timeout, [&](auto done) {
    port.async_read_some(asio::buffer(out.data(), out.size()),
                         [&, done](const std::error_code& ec, std::size_t n) {
                           result = ec;
                           count = n;
                           done();
                         });
  });
  if (result == asio::error::operation_aborted) return {};
  return result;
}

std::error_code WriteAll(asio::serial_port& port, std::span<const std::uint8_t> bytes,
                         Micros characterTime, Micros limit, bool drain) noexcept {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code result = asio::error::timed_out;
  RunWithDeadline(port, limit, [&](auto done) {
    asio::async_write(port, asio::buffer(bytes.data(), bytes.size()),
                      [&result, done](const std::error_code& ec, std::size_t) {
                        // A write cut off by the deadline reports the timeout.
                        if (ec != asio::error::operation_aborted) result = ec;
                        done();
                      });
  });
  if (result || !drain) return result;
  // FlushFileBuffers has no time limit. The driver's output queue tells how
  // much is left, and that much takes its wire time: wait that long, then one
  // character more for the byte in the transmitter.
  for (;;) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(port.native_handle(), &errors, &stat)) {
      return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    const auto left = std::chrono::duration_cast<Micros>(until - std::chrono::steady_clock::now());
    const Micros wait = characterTime * (stat.cbOutQue + 1);
    if (stat.cbOutQue == 0) {
      if (left.count() > 0) std::this_thread::sleep_for(std::min(left, wait));
      return {};
    }
    if (left.count() <= 0) return asio::error::timed_out;
    std::this_thread::sleep_for(std::min(left, wait));
  }
}

void DiscardInput(asio::serial_port::native_handle_type handle) noexcept {
  ::PurgeComm(handle, PURGE_RXCLEAR);
}

bool IsPseudoTerminal(asio::serial_port::native_handle_type) noexcept {
  return false;
}

}  // namespace dartline::line::os
