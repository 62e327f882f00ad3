// Master-side frames and reply parsing for the simulator's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/sim/pump.hpp"

namespace dartline::sim::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Poll(std::uint8_t pump) {
  return {static_cast<std::uint8_t>(kAddressBase + pump), kPollControl, kSf};
}
inline Bytes Ack(std::uint8_t pump, std::uint8_t tx) {
  return {static_cast<std::uint8_t>(kAddressBase + pump),
          static_cast<std::uint8_t>(kAckControl + tx), kSf};
}
inline Bytes Data(std::uint8_t pump, std::uint8_t tx, std::initializer_list<std::uint8_t> t) {
  FrameBuffer frame{};
  const Bytes transactions(t);
  const std::uint8_t n =
      EncodeDataFrame(static_cast<std::uint8_t>(kAddressBase + pump),
                      static_cast<std::uint8_t>(kDataControl + tx), transactions, frame);
  return Bytes(frame.begin(), frame.begin() + n);
}

// A DATA frame from the pump, unstuffed and checked.
struct Report {
  std::uint8_t address = 0;
  std::uint8_t tx = 0;
  Bytes transactions;  // between CTRL and CRC

  // The data of the transaction with this code, if present.
  std::optional<Bytes> Find(std::uint8_t code) const {
    for (std::size_t p = 0; p + 1 < transactions.size(); p += 2u + transactions[p + 1]) {
      if (transactions[p] == code) {
        return Bytes(transactions.begin() + static_cast<long>(p) + 2,
                     transactions.begin() + static_cast<long>(p) + 2 + transactions[p + 1]);
      }
    }
    return std::nullopt;
  }
  // The codes in frame order.
  Bytes Codes() const {
    Bytes codes;
    for (std::size_t p = 0; p + 1 < transactions.size(); p += 2u + transactions[p + 1]) {
      codes.push_back(transactions[p]);
    }
    return codes;
  }
};

// nullopt unless `bytes` is a whole DATA frame with a good CRC.
inline std::optional<Report> ParseReport(Bytes bytes) {
  const std::size_t n = RemoveStuffing(bytes, bytes.size());
  if (n < 6 || (bytes[1] & 0xF0) != kDataControl || bytes[n - 2] != kEtx || bytes[n - 1] != kSf) {
    return std::nullopt;
  }
  const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(bytes.data(), n - 4));
  if (crc != (bytes[n - 4] | (bytes[n - 3] << 8))) return std::nullopt;
  return Report{bytes[0], static_cast<std::uint8_t>(bytes[1] & 0x0F),
                Bytes(bytes.begin() + 2, bytes.begin() + static_cast<long>(n) - 4)};
}

// Feeds a frame straight to a pump and returns its answer.
inline Bytes Talk(SimulatedPump& pump, const Bytes& frame, Micros now) {
  FrameBuffer reply{};
  const std::size_t n = pump.HandleFrame(frame, now, reply);
  return Bytes(reply.begin(), reply.begin() + static_cast<long>(n));
}

inline std::int64_t Bcd(const Bytes& b, std::size_t from, std::size_t width) {
  std::int64_t v = 0;
  for (std::size_t i = from; i < from + width; ++i)
    v = v * 100 + (b.at(i) >> 4) * 10 + (b.at(i) & 0xF);
  return v;
}

}  // namespace dartline::sim::testing
