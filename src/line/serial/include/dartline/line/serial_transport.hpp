// SerialTransport: a line's bytes over a serial device (a USB adapter, a
// /dev/ttyS* port, a pseudo-terminal).
//
// Open() opens the device path given at construction and applies the line
// settings (baud, 8 data bits, parity, stop bits, no flow control, raw
// bytes) and the SerialOptions (low latency, RS-485 mode). Every call is bounded in time: Write
// gives up after a deadline derived from the frame's wire time, Read after its timeout. Errors come
// back as TransportStatus with the operating system's words in `detail`; nothing throws. After an
// Io error the device is closed (IsOpen() turns false) so the owner knows to reopen it with Open().
//
// System calls (POSIX): a write is one write() and one look at the output
// queue (none on a pseudo-terminal); a read one poll and one read, and when
// the caller wants more bytes than have come (ReadAtLeast), a sleep through
// the wire time of all of them but the last, capped by the timeout, a read,
// and a poll that ends as the last byte comes, and one more read. No timers.
// Bytes taken in such a batch are dated by the read that takes them, so a
// pause inside a reply is seen up to the batch's wire time late (never more
// than the caller's timeout, the gap).
//
// Threads: one thread at a time per transport. On Linux the first read or
// write on a thread sets that thread's timer slack to 1 us: the kernel's
// default 50 us would end every wait for a reply's rest that much late, and a
// line thread does little else than such waits.
#pragma once

#include <memory>
#include <string>

#include "dartline/line/transport.hpp"

namespace dartline::line {

// What Open asks of the device beyond the character format.
struct SerialOptions {
  // The kernel's RS-485 mode: the device driver turns the transmitter on
  // (RTS) while we send and off after the last bit. Open fails with
  // Unsupported where the device has no such mode.
  bool rs485 = false;
  // Ask the device driver to pass received bytes on at once rather than
  // after its latency timer (USB adapters); carried on where it cannot.
  bool lowLatency = true;
};

class SerialTransport final : public Transport {
 public:
  explicit SerialTransport(std::string device, SerialOptions options = {});
  ~SerialTransport() override;
  SerialTransport(const SerialTransport&) = delete;
  SerialTransport& operator=(const SerialTransport&) = delete;

  TransportStatus Open(const LineSettings& settings) override;
  void Close() noexcept override;
  bool IsOpen() const noexcept override;
  TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  ReadResult Read(std::span<std::uint8_t> out, Micros timeout) override;
  ReadResult ReadAtLeast(std::span<std::uint8_t> out, std::size_t want, Micros timeout) override;
  void Discard() noexcept override;
  Micros Now() const noexcept override;

  const std::string& device() const noexcept { return device_; }

 private:
  struct Port;
  std::string device_;
  SerialOptions options_;
  std::unique_ptr<Port> port_;
};

}  // namespace dartline::line
