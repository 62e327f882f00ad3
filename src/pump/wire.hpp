// Small pieces shared by the pump operations: a transaction block built with
// checked writes, checked reads from a reply, and the exchanges every group
// repeats (a command with its acknowledgement, an ACK of a data block).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/rod30.hpp"
#include "dartline/transactions.hpp"

namespace dartline::wire {

// The driver's own stops call HaltPump (slot 23) with these two values.
// HaltPump reads neither, but a host's override of the slot sees them.
inline constexpr int32 kOwnHaltFirst = 0;
inline constexpr int32 kOwnHaltSecond = 1;

// A command's answer is a three-byte frame.
inline constexpr std::uint8_t kCommandReplyMax = 3;

// Transaction bytes of one DATA block, in a fixed buffer that also receives
// the three-byte answer. The largest block any command sends is 53 bytes.
struct Block {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t length = 0;

  void Put(std::uint8_t b) {
    if (length >= bytes.size()) throw ERangeError();
    bytes[length++] = b;
  }
  void Put(std::span<const std::uint8_t> run) {
    for (std::uint8_t b : run) Put(b);
  }
  // A whole transaction (dart::Cd1Command, ...); ERangeError when it does not fit.
  template <class Transaction>
  void PutTransaction(const Transaction& t) {
    length += t.Encode(std::span<std::uint8_t>(bytes).subspan(length));
  }
  void Clear() noexcept { length = 0; }
  std::uint8_t Control() const noexcept { return bytes[1]; }
};

// A received byte by position, ERangeError beyond the buffer.
inline std::uint8_t ByteAt(std::span<const std::uint8_t> reply, std::size_t at) {
  if (at >= reply.size()) throw ERangeError();
  return reply[at];
}

// count bytes from position at, ERangeError when any of them lies beyond the buffer.
inline std::span<const std::uint8_t> FieldAt(std::span<const std::uint8_t> reply, std::size_t at,
                                             std::size_t count) {
  if (at > reply.size() || count > reply.size() - at) throw ERangeError();
  return reply.subspan(at, count);
}

// The transaction whose TRANS byte stands at `at`, read by its layout of
// `length` data bytes whatever its LNG says; ERangeError when that runs past
// the buffer.
template <class Transaction>
Transaction ReadAt(std::span<const std::uint8_t> reply, int at, std::size_t length) {
  return Transaction::Decode(FieldAt(reply, static_cast<std::size_t>(at) + 2, length)).value();
}

inline bool IsDataBlock(std::uint8_t control) noexcept {
  return ControlKind(control) == kDataControl;
}

inline std::uint8_t Byte(int32 value) noexcept {
  return static_cast<std::uint8_t>(value);
}

// Sends the block and applies the acknowledgement rule: true when the pump
// acknowledged. A failed exchange raises ESerialIO with the given reason.
inline bool SendCommand(ROD30& driver, int32 channel, int32 pump, Block& block,
                        ESerialIO::Reason failure) {
  const std::uint8_t line = Byte(channel);
  if (driver.Exchange(line, Byte(pump), block.bytes, static_cast<std::uint8_t>(block.length),
                      kCommandReplyMax) != 0) {
    throw ESerialIO(failure);
  }
  return driver.Acknowledged(line, block.Control());
}

// Acknowledges a received data block; returns the exchange's result.
inline std::int32_t SendAck(ROD30& driver, std::uint8_t channel, std::uint8_t pump,
                            std::uint8_t receivedControl) {
  std::array<std::uint8_t, 1> ack = {
      static_cast<std::uint8_t>(kAckControl | TxSeqOf(receivedControl))};
  return driver.Exchange(channel, pump, ack, 1, 0);
}

// Truncates toward zero; EInvalidOp for NaN or beyond the 64-bit range.
inline std::int64_t TruncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value) || value >= kLimit || value < -kLimit) throw EInvalidOp();
  return static_cast<std::int64_t>(value);
}

}  // namespace dartline::wire
