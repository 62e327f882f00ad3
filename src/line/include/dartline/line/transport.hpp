// Transport: what carries a line's bytes, beneath the line service.
//
// The line service (LineService, a PortDispatcher) runs the DART exchange
// rules; a Transport only moves bytes and tells time. One implementation per
// carrier: the simulated line (virtual clock, simulated pumps) and a serial
// device (real clock). Tests may implement it too.
//
// Time: every transport has its own clock, Now(), in microseconds. A real
// transport returns a steady clock; the simulated one a virtual clock that
// advances with the bytes on the wire and with the waits the line service
// asks for, so runs are fast and exactly repeatable. The line service never
// reads any other clock.
//
// Errors are results, not exceptions: a transport never throws out of these
// calls. A timeout is not an error (Read returns 0 bytes).
//
// Threads: one thread at a time per transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace dartline::line {

using Micros = std::chrono::microseconds;

enum class Parity : std::uint8_t { None, Odd, Even };

// The character format of a line.
struct LineSettings {
  std::uint32_t baud = 9600;
  std::uint8_t dataBits = 8;
  Parity parity = Parity::Odd;
  std::uint8_t stopBits = 1;

  // Bits on the wire for one character (start + data + parity + stop).
  constexpr std::uint32_t BitsPerCharacter() const noexcept {
    return 1u + dataBits + (parity == Parity::None ? 0u : 1u) + stopBits;
  }
  // Wire time of one character.
  constexpr Micros CharacterTime() const noexcept {
    return Micros((1'000'000ull * BitsPerCharacter() + baud - 1) / baud);
  }
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

enum class TransportError : std::uint8_t {
  None = 0,
  NotOpen,      // used before Open, or after Close
  NoDevice,     // the device does not exist
  Permission,   // the device exists but may not be opened
  Unsupported,  // the settings cannot be applied
  Io,           // the device failed (unplugged, hang-up, write error)
};

struct TransportStatus {
  TransportError error = TransportError::None;
  std::string detail;  // the operating system's words, for messages; empty on success
  explicit operator bool() const noexcept { return error == TransportError::None; }
};

struct ReadResult {
  std::size_t count = 0;  // bytes placed at the start of the buffer; 0 = the wait ran out
  TransportStatus status;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // (Re)opens the carrier with these settings. Opening an open transport
  // applies the settings again.
  virtual TransportStatus Open(const LineSettings& settings) = 0;
  virtual void Close() noexcept = 0;
  virtual bool IsOpen() const noexcept = 0;

  // Writes every byte; returns once they are on their way. Their wire time is
  // the transport's to account for (the simulated line advances its clock by
  // it; a serial device drains its output).
  virtual TransportStatus Write(std::span<const std::uint8_t> bytes) = 0;

  // Waits up to `timeout` for at least one byte, then returns what has
  // arrived (at most out.size() bytes) without waiting further. count 0 means
  // nothing arrived within the timeout.
  virtual ReadResult Read(std::span<std::uint8_t> out, Micros timeout) = 0;

  // Read, told that fewer than `want` bytes cannot make a difference to the
  // caller (a frame cannot end sooner). Once bytes arrive, a transport whose
  // bytes come at the wire's pace may wait for the rest of them instead of
  // returning every byte as it comes, never past `timeout` and never longer
  // than those bytes need on the wire, so that the caller sees the line go
  // quiet no more than that late. The default is Read.
  virtual ReadResult ReadAtLeast(std::span<std::uint8_t> out, std::size_t want, Micros timeout) {
    (void)want;
    return Read(out, timeout);
  }

  // Drops whatever has arrived and not been read.
  virtual void Discard() noexcept = 0;

  // The transport's clock.
  virtual Micros Now() const noexcept = 0;
};

}  // namespace dartline::line
