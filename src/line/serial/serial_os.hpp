// The device calls of the serial transport that differ by platform; one file
// per platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/serial_port.hpp>

namespace dartline::line::os {

using Micros = std::chrono::microseconds;

// What the caller knows of the pace of the bytes it waits for.
struct Pace {
  bool flowing = false;    // bytes came a moment ago
  bool trickling = false;  // the last reply's bytes came one by one
  bool trickled = false;   // set by ReadSome: this one's did (else as trickling)
};

// Waits up to `timeout` for input and reads what has come into `out` (count
// 0: nothing came). Fewer than `want` bytes are of no use to the caller: once
// some are in, it sleeps the wire time of the rest but the last byte
// (characterTime each, within `timeout`), reads, and returns them, so that
// the caller takes them in while the last byte is still on its way; its next
// call (`want` 1) waits for that byte as input, ending when it comes.
// `flowing` lets it sleep before it looks at all, and `trickling` before it
// reads the first byte (on such a line it is all there is). So a reply at the
// wire's pace comes in a few calls rather than one a byte, and is taken as
// its last byte arrives; a reply an adapter hands over whole is read at once.
// The other side hanging up is asio::error::eof.
std::error_code ReadSome(asio::serial_port& port, std::span<std::uint8_t> out, std::size_t want,
                         Micros characterTime, Micros timeout, Pace& pace,
                         std::size_t& count) noexcept;

// Writes every byte and, with `drain`, waits until they have left the device,
// all within `limit` of the first wait (a timed-out error then: a wedged
// adapter must not hang the caller).
std::error_code WriteAll(asio::serial_port& port, std::span<const std::uint8_t> bytes,
                         Micros characterTime, Micros limit, bool drain) noexcept;

// Drops received bytes that have not been read yet.
void DiscardInput(asio::serial_port::native_handle_type handle) noexcept;

// Asks the device driver to pass received bytes on at once (low latency);
// false where it cannot, which is no failure.
bool RequestLowLatency(asio::serial_port::native_handle_type handle) noexcept;

// Puts the device in the kernel's RS-485 mode, the transmitter driven by RTS
// while sending; the system's error where the device has no such mode.
std::error_code EnableRs485(asio::serial_port::native_handle_type handle) noexcept;

// Asks the system to end this thread's timed waits as near their time as it
// can (timer slack); nothing where it has no such setting.
void FineTimers() noexcept;

// True for a pseudo-terminal, which keeps no parity setting of its own.
bool IsPseudoTerminal(asio::serial_port::native_handle_type handle) noexcept;

}  // namespace dartline::line::os
