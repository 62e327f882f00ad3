#include "serial_transport.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "serial_errors.hpp"
#include "serial_os.hpp"

namespace dartline::line {
namespace {

// A write that has not left after its wire time plus this much has stalled
// (a device that takes no more output).
constexpr Micros kWriteSlack{500'000};

std::optional<asio::serial_port::parity::type> AsioParity(Parity parity) {
  switch (parity) {
    case Parity::None:
      return asio::serial_port::parity::none;
    case Parity::Odd:
      return asio::serial_port::parity::odd;
    case Parity::Even:
      return asio::serial_port::parity::even;
  }
  return std::nullopt;
}

std::optional<asio::serial_port::stop_bits::type> AsioStopBits(std::uint8_t stopBits) {
  if (stopBits == 1) return asio::serial_port::stop_bits::one;
  if (stopBits == 2) return asio::serial_port::stop_bits::two;
  return std::nullopt;
}

// Asio reports the system's errors in a category of its own; the standard one
// lets them compare with std::errc.
std::error_code Standard(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category())
    return {ec.value(), std::system_category()};
  return ec;
}

}  // namespace

struct SerialTransport::Port {
  asio::io_context io;
  asio::serial_port port{io};
  asio::steady_timer timer{io};
  LineSettings settings;

  // Runs one operation against the timer: whichever finishes first cancels
  // the other, and both have completed when this returns.
  template <typename Start>
  void RunWithDeadline(Micros deadline, Start start) {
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
};

SerialTransport::SerialTransport(std::string device)
    : device_(std::move(device)), port_(std::make_unique<Port>()) {}

SerialTransport::~SerialTransport() {
  Close();
}

TransportStatus SerialTransport::Open(const LineSettings& settings) {
  auto& p = *port_;
  std::error_code ec;
  if (!p.port.is_open()) {
    p.port.open(device_, ec);
    ec = Standard(ec);
    if (ec == std::errc::inappropriate_io_control_operation)
      return Failure(TransportError::NoDevice, device_, "not a serial device", {});
    if (ec) return Failure(ClassifyOpenError(ec), device_, "cannot open", ec);
  }
  const auto parity = AsioParity(settings.parity);
  const auto stopBits = AsioStopBits(settings.stopBits);
  if (!parity || !stopBits || settings.dataBits < 5 || settings.dataBits > 8 ||
      settings.baud == 0) {
    Close();
    return Failure(TransportError::Unsupported, device_, "unsupported character format", {});
  }
  using sp = asio::serial_port;
  const auto apply = [&](const auto& option) {
    p.port.set_option(option, ec);
    ec = Standard(ec);
    return !ec;
  };
  const char* failed = nullptr;
  if (!apply(sp::baud_rate(settings.baud)))
    failed = "cannot set the baud rate";
  else if (!apply(sp::character_size(settings.dataBits)))
    failed = "cannot set the data bits";
  else if (!apply(sp::parity(*parity)) &&
           !(ec == std::errc::invalid_argument && os::IsPseudoTerminal(p.port.native_handle())))
    // A pseudo-terminal drops the parity bit and the C library reports the
    // setting as refused when nothing else changed; it carries bytes anyway.
    failed = "cannot set the parity";
  else if (!apply(sp::stop_bits(*stopBits)))
    failed = "cannot set the stop bits";
  else if (!apply(sp::flow_control(sp::flow_control::none)))
    failed = "cannot turn off flow control";
  if (failed != nullptr) {
    auto status = Failure(TransportError::Unsupported, device_, failed, ec);
    Close();
    return status;
  }
  p.settings = settings;
  return {};
}

void SerialTransport::Close() noexcept {
  std::error_code ignored;
  port_->port.close(ignored);
}

bool SerialTransport::IsOpen() const noexcept {
  return port_->port.is_open();
}

TransportStatus SerialTransport::Write(std::span<const std::uint8_t> bytes) {
  auto& p = *port_;
  if (!p.port.is_open()) return Failure(TransportError::NotOpen, device_, "not open", {});
  if (bytes.empty()) return {};
  std::error_code result = asio::error::timed_out;
  const Micros wire = p.settings.CharacterTime() * static_cast<std::int64_t>(bytes.size());
  p.RunWithDeadline(2 * wire + kWriteSlack, [&](auto done) {
    asio::async_write(p.port, asio::buffer(bytes.data(), bytes.size()),
                      [&result, done](const std::error_code& ec, std::size_t) {
                        // A write cut off by the deadline reports the timeout.
                        if (ec != asio::error::operation_aborted) result = ec;
                        done();
                      });
  });
  result = Standard(result);
  if (!result) result = os::DrainOutput(p.port.native_handle(), 2 * wire + kWriteSlack);
  if (!result) return {};
  const auto status = Failure(TransportError::Io, device_, "write failed", result);
  Close();
  return status;
}

ReadResult SerialTransport::Read(std::span<std::uint8_t> out, Micros timeout) {
  auto& p = *port_;
  if (!p.port.is_open()) return {0, Failure(TransportError::NotOpen, device_, "not open", {})};
  if (out.empty()) return {};
  std::error_code result;
  std::size_t count = 0;
  p.RunWithDeadline(timeout, [&](auto done) {
    p.port.async_read_some(asio::buffer(out.data(), out.size()),
                           [&, done](const std::error_code& ec, std::size_t n) {
                             result = ec;
                             count = n;
                             done();
                           });
  });
  if (count > 0 || !result || result == asio::error::operation_aborted) return {count, {}};
  // End of file on a tty: the other side hung up.
  const auto status =
      Failure(TransportError::Io, device_, result == asio::error::eof ? "hung up" : "read failed",
              result == asio::error::eof ? std::error_code{} : Standard(result));
  Close();
  return {0, status};
}

void SerialTransport::Discard() noexcept {
  if (port_->port.is_open()) os::DiscardInput(port_->port.native_handle());
}

Micros SerialTransport::Now() const noexcept {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace dartline::line
