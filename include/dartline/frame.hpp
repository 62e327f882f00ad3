// DART frame codec: CRC-16, frame building with DLE stuffing, transaction
// lookup in received frames.
//
// Pure functions: no state beyond the block sequence number entry a caller
// passes in, no heap. Every buffer is a span and every index into it is checked
// (ERangeError rather than a read or write outside it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dartline/dart_codes.hpp"
#include "dartline/export.hpp"

namespace dartline {

inline constexpr std::size_t kFrameCapacity = 255;
using FrameBuffer = std::array<std::uint8_t, kFrameCapacity>;

// Folds one byte into a CRC-16/ARC value (reflected 0xA001, init 0, no final
// XOR), bit by bit.
DARTLINE_API void Crc16Update(std::uint16_t& crc, std::uint8_t byte) noexcept;

// CRC-16/ARC of a whole byte run, from 0.
DARTLINE_API std::uint16_t Crc16(std::span<const std::uint8_t> bytes) noexcept;

// Takes the TX# for the next DATA frame from a block sequence number entry and
// advances the entry: 1, 2, ..., 15, 0, 1, ...
DARTLINE_API std::uint8_t NextTxSeq(std::uint8_t& entry) noexcept;

// Raises a block sequence number entry from 0 to 1; leaves any other value.
DARTLINE_API void ApplySequenceGuard(std::uint8_t& entry) noexcept;

// Length on the wire of a DATA frame carrying these transaction bytes
// (ADR, CTRL, stuffed transactions, stuffed CRC, ETX, SF).
DARTLINE_API std::size_t DataFrameLength(std::span<const std::uint8_t> transactions) noexcept;

// Writes a DATA frame with the given address and control byte. Returns its
// length. Throws ERangeError, before writing anything, when the transactions
// are empty or the frame would not fit its buffer.
DARTLINE_API std::uint8_t EncodeDataFrame(std::uint8_t address, std::uint8_t control,
                                          std::span<const std::uint8_t> transactions,
                                          std::span<std::uint8_t> frame);

// Writes a three-byte control frame: ADR, control byte, SF.
DARTLINE_API std::uint8_t EncodeControlFrame(std::uint8_t address, std::uint8_t control,
                                             std::span<std::uint8_t> frame);

// The driver's frame for pump 1..32: a single transaction byte becomes a
// control frame (the TX# is not touched); two or more become a DATA frame
// whose TX# is taken from txSeq with NextTxSeq. Returns the frame length.
// Throws ERangeError, before anything is written or the TX# consumed, for an
// empty list or one whose frame would be longer than 255 bytes after stuffing.
DARTLINE_API std::uint8_t BuildFrame(std::uint8_t pump, std::uint8_t& txSeq,
                                     std::span<const std::uint8_t> transactions,
                                     FrameBuffer& frame);

// Position of the TRANS byte of the last transaction with this code in a
// received frame, or -1. The reply's highest valid index is reply.size() - 1.
// Walks only TRANS and LNG bytes between position 2 and the CRC (found from
// the first ETX SF pair).
DARTLINE_API int FindTransaction(std::span<const std::uint8_t> reply, std::uint8_t code);

// Removes DLE stuffing in place from bytes [0, count - 2): a DLE followed by
// 0xFA is dropped. Returns the new count.
DARTLINE_API std::size_t RemoveStuffing(std::span<std::uint8_t> bytes, std::size_t count) noexcept;

// True when the bytes received so far end a frame: their last byte is a 0xFA
// that is not stuffed (not preceded by DLE).
constexpr bool EndsFrame(std::span<const std::uint8_t> received) noexcept {
  const std::size_t n = received.size();
  return n != 0 && received[n - 1] == kSf && !(n >= 2 && received[n - 2] == kDle);
}

// The CRC a DATA frame carries (the two bytes ahead of ETX SF, low byte
// first) and the CRC of the bytes before it, for a whole frame with its
// stuffing removed; none for a frame of fewer than 4 bytes.
struct FrameCrc {
  std::uint16_t carried = 0;
  std::uint16_t computed = 0;
  bool Matches() const noexcept { return carried == computed; }
};
inline std::optional<FrameCrc> CrcOfFrame(std::span<const std::uint8_t> frame) noexcept {
  const std::size_t n = frame.size();
  if (n < 4) return std::nullopt;
  return FrameCrc{static_cast<std::uint16_t>(frame[n - 4] | (frame[n - 3] << 8)),
                  Crc16(frame.first(n - 4))};
}

// True when a frame (stuffing removed) carries the right CRC.
inline bool FrameCrcMatches(std::span<const std::uint8_t> frame) noexcept {
  const std::optional<FrameCrc> crc = CrcOfFrame(frame);
  return crc && crc->Matches();
}

}  // namespace dartline
