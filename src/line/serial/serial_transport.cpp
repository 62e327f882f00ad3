#include "dartline/line/serial_transport.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include "dartline/line/serial_errors.hpp"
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
  LineSettings settings;
  bool drain = true;  // wait for written bytes to leave the device
  // When the last read brought bytes: a read soon after it finds a reply
  // under way.
  std::chrono::steady_clock::time_point lastBytes{};
  // When a read last found nothing more waiting: until a character's time
  // later no byte can have come in whole, and there is nothing to discard.
  std::chrono::steady_clock::time_point emptyAt{};
  // The last reply's bytes came one by one (a line at the wire's pace, not
  // an adapter that hands over a whole reply).
  bool trickling = false;
};

SerialTransport::SerialTransport(std::string device, SerialOptions options)
    : device_(std::move(device)), options_(options), port_(std::make_unique<Port>()) {}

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
  if (failed == nullptr && options_.rs485) {
    ec = os::EnableRs485(p.port.native_handle());
    if (ec) failed = "RS-485 mode not supported by the device";
  }
  if (failed != nullptr) {
    auto status = Failure(TransportError::Unsupported, device_, failed, ec);
    Close();
    return status;
  }
  if (options_.lowLatency) os::RequestLowLatency(p.port.native_handle());
  p.settings = settings;
  // A pseudo-terminal has no wire: what it holds for output is the other
  // side's unread input, nothing to drain (Write waits the wire time instead).
  p.drain = !os::IsPseudoTerminal(p.port.native_handle());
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
  p.lastBytes = {};  // what comes next is a new reply
  const Micros character = p.settings.CharacterTime();
  const Micros wire = character * static_cast<std::int64_t>(bytes.size());
  // Read before the write: counted from its return, byte after byte written
  // alone (a paced simulator) would drift later by every write's own time.
  const auto started = std::chrono::steady_clock::now();
  const std::error_code result =
      Standard(os::WriteAll(p.port, bytes, character, 2 * wire + kWriteSlack, p.drain));
  if (!result) {
    // A pseudo-terminal takes the bytes at once, but its far side (a bridge to
    // a real line, a paced simulator) sends them at the baud rate, and a
    // pump's answer time counts from their end: the write lasts their wire
    // time, as a port's drain does. Else a long frame eats the answer time.
    if (!p.drain) std::this_thread::sleep_until(started + wire);
    return {};
  }
  const auto status = Failure(TransportError::Io, device_, "write failed", result);
  Close();
  return status;
}

ReadResult SerialTransport::Read(std::span<std::uint8_t> out, Micros timeout) {
  return ReadAtLeast(out, 1, timeout);
}

ReadResult SerialTransport::ReadAtLeast(std::span<std::uint8_t> out, std::size_t want,
                                        Micros timeout) {
  auto& p = *port_;
  if (!p.port.is_open()) return {0, Failure(TransportError::NotOpen, device_, "not open", {})};
  if (out.empty()) return {};
  const Micros character = p.settings.CharacterTime();
  const auto now = std::chrono::steady_clock::now();
  os::Pace pace{.flowing = now - p.lastBytes < 2 * character, .trickling = p.trickling};
  std::size_t count = 0;
  const std::error_code result =
      os::ReadSome(p.port, out, std::max<std::size_t>(want, 1), character, timeout, pace, count);
  p.trickling = pace.trickled;
  if (!result) {
    const auto after = std::chrono::steady_clock::now();
    if (count > 0) p.lastBytes = after;
    // Reads take what is in, up to the room: room left means none is waiting.
    p.emptyAt = count < out.size() ? after : std::chrono::steady_clock::time_point{};
  }
  if (count > 0 || !result) return {count, {}};
  // End of file on a tty: the other side hung up.
  const auto status =
      Failure(TransportError::Io, device_, result == asio::error::eof ? "hung up" : "read failed",
              result == asio::error::eof ? std::error_code{} : Standard(result));
  Close();
  return {0, status};
}

void SerialTransport::Discard() noexcept {
  auto& p = *port_;
  if (!p.port.is_open()) return;
  // Right after the reply's last read (the next frame of a poll cycle) the
  // input is known empty: a system call spared before every frame.
  if (std::chrono::steady_clock::now() - p.emptyAt < p.settings.CharacterTime()) return;
  os::DiscardInput(p.port.native_handle());
}

Micros SerialTransport::Now() const noexcept {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace dartline::line
