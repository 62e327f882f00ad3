// Frame building: control frames, DATA frames with DLE stuffing and CRC.
#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"

namespace dartline {
namespace {

constexpr std::size_t StuffedSize(std::uint8_t b) noexcept {
  return b == kSf ? 2 : 1;
}

// Appends one byte, stuffed; the caller has checked the room.
void PutStuffed(std::span<std::uint8_t> frame, std::size_t& at, std::uint8_t b) {
  if (b == kSf) frame[at++] = kDle;
  frame[at++] = b;
}

}  // namespace

// Counts both CRC bytes as unstuffed, since their values are not known here; EncodeDataFrame adds
// one for each CRC byte equal to SF.
std::size_t DataFrameLength(std::span<const std::uint8_t> transactions) noexcept {
  std::size_t length = 6;  // ADR, CTRL, CRC low, CRC high, ETX, SF
  for (std::uint8_t b : transactions) length += StuffedSize(b);
  return length;
}

std::uint8_t EncodeControlFrame(std::uint8_t address, std::uint8_t control,
                                std::span<std::uint8_t> frame) {
  if (frame.size() < 3) throw ERangeError();
  frame[0] = address;
  frame[1] = control;
  frame[2] = kSf;
  return 3;
}

std::uint8_t EncodeDataFrame(std::uint8_t address, std::uint8_t control,
                             std::span<const std::uint8_t> transactions,
                             std::span<std::uint8_t> frame) {
  if (transactions.empty()) throw ERangeError();
  // The CRC runs over the unstuffed bytes, so a receiver has to remove the stuffing before it
  // checks.
  std::uint16_t crc = 0;
  Crc16Update(crc, address);
  Crc16Update(crc, control);
  for (std::uint8_t b : transactions) Crc16Update(crc, b);
  const auto low = static_cast<std::uint8_t>(crc & 0xFF);
  const auto high = static_cast<std::uint8_t>(crc >> 8);

  // Three transaction bytes with one SF among them give 6 + 4 = 10; a CRC low byte equal to SF
  // makes it 11.
  const std::size_t length =
      DataFrameLength(transactions) + (StuffedSize(low) - 1) + (StuffedSize(high) - 1);
  if (length > frame.size() || length > kFrameCapacity) throw ERangeError();

  std::size_t at = 0;
  // Address and control go out unstuffed, and the length above counts one byte for each.
  frame[at++] = address;
  frame[at++] = control;
  for (std::uint8_t b : transactions) PutStuffed(frame, at, b);
  PutStuffed(frame, at, low);
  PutStuffed(frame, at, high);
  frame[at++] = kEtx;
  frame[at++] = kSf;
  return static_cast<std::uint8_t>(at);
}

std::uint8_t BuildFrame(std::uint8_t pump, std::uint8_t& txSeq,
                        std::span<const std::uint8_t> transactions, FrameBuffer& frame) {
  const auto address = static_cast<std::uint8_t>(kAddressBase + pump);
  // A single byte is taken as the control byte itself and leaves txSeq alone. An empty span goes
  // on to EncodeDataFrame, which throws before txSeq is stored.
  if (transactions.size() == 1) return EncodeControlFrame(address, transactions[0], frame);
  if (transactions.size() > 255) throw ERangeError();
  // The TX# is consumed only once the frame is known to fit: EncodeDataFrame
  // refuses before it writes anything.
  std::uint8_t next = txSeq;
  const auto control = static_cast<std::uint8_t>(kDataControl + NextTxSeq(next));
  const std::uint8_t length = EncodeDataFrame(address, control, transactions, frame);
  txSeq = next;
  return length;
}

// Works in place and returns the new length; bytes past it are leftovers. The closing ETX SF
// stays.
std::size_t RemoveStuffing(std::span<std::uint8_t> bytes, std::size_t count) noexcept {
  if (count > bytes.size()) count = bytes.size();
  if (count < 3) return count;
  const std::size_t limit = count - 2;  // positions 0 .. (count on entry) - 3
  std::size_t n = count;
  std::size_t i = 0;
  // After a removal the SF stands at i and ++i steps over it, so no byte is examined twice: DLE
  // DLE SF becomes DLE SF and is not reduced again. As n shrinks, i + 1 < n keeps the scan off the
  // leftovers.
  for (std::size_t step = 0; step < limit && i + 1 < n; ++step, ++i) {
    if (bytes[i] == kDle && bytes[i + 1] == kSf) {
      for (std::size_t k = i; k + 1 < n; ++k) bytes[k] = bytes[k + 1];
      --n;
    }
  }
  return n;
}

}  // namespace dartline
