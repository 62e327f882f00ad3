// The DART transactions as values, and the one place where their fields are
// laid out: what a pump sends (DC1, DC2, DC3, DC101) and what the host sends
// (CD1 ... CD5, CD9, CD13, CD101).
//
//   T::Decode(data)   the value from a transaction's data bytes (those after
//                     TRANS and LNG); nothing when the data is not of the
//                     transaction's length (a list: not whole entries)
//   x.Length()        bytes of the whole transaction: TRANS, LNG and data
//   x.Encode(out)     writes the whole transaction at the start of out and
//                     returns its length; ERangeError, nothing written, when
//                     it does not fit
//
// Figures stay packed BCD as they were sent, so that each reader decides how
// to take a nibble above 9. Every value is fixed in size: nothing here
// allocates. The codes themselves are in dart_codes.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dartline/bcd.hpp"
#include "dartline/dart_codes.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/export.hpp"

namespace dartline::dart {

// A packed BCD field of N bytes (2N digits), most significant byte first.
template <std::size_t N>
struct PackedBcd {
  std::array<std::uint8_t, N> bytes{};

  // ERangeError when the value is negative or has more than 2N digits.
  static PackedBcd Of(std::int64_t value) {
    PackedBcd field;
    EncodeBcd(value, field.bytes);
    return field;
  }
  // Every nibble at its face value: the byte 0x1A reads 20.
  std::uint64_t FaceValue() const noexcept { return DecodeBcd(bytes); }
  // The value, when every nibble is a decimal digit.
  std::optional<std::int64_t> Value() const noexcept {
    for (std::uint8_t b : bytes)
      if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
    return static_cast<std::int64_t>(DecodeBcd(bytes));
  }
  friend bool operator==(const PackedBcd&, const PackedBcd&) = default;
};

// Up to N entries in place.
template <class T, std::size_t N>
class BoundedList {
 public:
  static constexpr std::size_t kCapacity = N;

  std::span<const T> Items() const noexcept { return {items_.data(), count_}; }
  std::size_t Size() const noexcept { return count_; }
  // ERangeError when the list is full.
  void Push(const T& item) {
    if (count_ >= N) throw ERangeError();
    items_[count_++] = item;
  }
  friend bool operator==(const BoundedList& a, const BoundedList& b) noexcept {
    return std::ranges::equal(a.Items(), b.Items());
  }

 private:
  std::array<T, N> items_{};
  std::size_t count_ = 0;
};

// ---- From the host to a pump ----

// CD1: one command byte (command::kAuthorize, ...).
struct DARTLINE_API Cd1Command {
  static constexpr std::uint8_t kCode = kCd1Command;
  std::uint8_t command = 0;

  static std::optional<Cd1Command> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd1Command&, const Cd1Command&) = default;
};

// CD2: the nozzles that may start a filling, one number a byte.
struct DARTLINE_API Cd2AllowedNozzles {
  static constexpr std::uint8_t kCode = kCd2AllowedNozzles;
  BoundedList<std::uint8_t, 255> nozzles;

  static std::optional<Cd2AllowedNozzles> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd2AllowedNozzles&, const Cd2AllowedNozzles&) = default;
};

// CD3 and CD4: a preset for the next filling, in hundredths.
struct DARTLINE_API Cd3PresetVolume {
  static constexpr std::uint8_t kCode = kCd3PresetVolume;
  PackedBcd<4> volume;

  static std::optional<Cd3PresetVolume> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd3PresetVolume&, const Cd3PresetVolume&) = default;
};

struct DARTLINE_API Cd4PresetAmount {
  static constexpr std::uint8_t kCode = kCd4PresetAmount;
  PackedBcd<4> amount;

  static std::optional<Cd4PresetAmount> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd4PresetAmount&, const Cd4PresetAmount&) = default;
};

// CD5: the unit price of every nozzle, nozzle 1 first, in hundredths.
struct DARTLINE_API Cd5Prices {
  static constexpr std::uint8_t kCode = kCd5PriceUpdate;
  static constexpr std::size_t kPriceBytes = 3;
  BoundedList<PackedBcd<kPriceBytes>, 255 / kPriceBytes> prices;

  static std::optional<Cd5Prices> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd5Prices&, const Cd5Prices&) = default;
};

// CD9: the pump's parameters; the bytes not named here go out as 0.
struct DARTLINE_API Cd9PumpParameters {
  static constexpr std::uint8_t kCode = kCd9PumpParameters;
  std::uint8_t volumeDecimals = 0;
  std::uint8_t amountDecimals = 0;
  std::uint8_t priceDecimals = 0;
  PackedBcd<4> maximumAmount;

  static std::optional<Cd9PumpParameters> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd9PumpParameters&, const Cd9PumpParameters&) = default;
};

// CD13: the filling type, 0 cash, 1 credit.
struct DARTLINE_API Cd13FillingType {
  static constexpr std::uint8_t kCode = kCd13FillingType;
  std::uint8_t type = 0;

  static std::optional<Cd13FillingType> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd13FillingType&, const Cd13FillingType&) = default;
};

// CD101: asks for one total counter (kAllNozzlesCounter, kAmountCounters, ...).
struct DARTLINE_API Cd101TotalsRequest {
  static constexpr std::uint8_t kCode = kCd101TotalsRequest;
  std::uint8_t counter = 0;

  static std::optional<Cd101TotalsRequest> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Cd101TotalsRequest&, const Cd101TotalsRequest&) = default;
};

// ---- From a pump to the host ----

// DC1: the pump's state; any byte, not only the states PumpState names.
struct DARTLINE_API Dc1Status {
  static constexpr std::uint8_t kCode = kDc1Status;
  PumpState state = PumpState::NotProgrammed;

  static std::optional<Dc1Status> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Dc1Status&, const Dc1Status&) = default;
};

// DC2: the filling's volume and amount, in hundredths.
struct DARTLINE_API Dc2Filling {
  static constexpr std::uint8_t kCode = kDc2Filling;
  PackedBcd<4> volume;
  PackedBcd<4> amount;

  static std::optional<Dc2Filling> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Dc2Filling&, const Dc2Filling&) = default;
};

// DC3: the unit price of the filling's nozzle (hundredths) and the NOZIO
// byte: the nozzle number, and kNozzleOut while it is out of its holder.
struct DARTLINE_API Dc3Nozzle {
  static constexpr std::uint8_t kCode = kDc3Nozzle;
  PackedBcd<3> price;
  std::uint8_t nozio = 0;

  std::uint8_t Number() const noexcept { return nozio & kNozzleNumberMask; }
  bool Out() const noexcept { return (nozio & kNozzleOut) != 0; }

  static std::optional<Dc3Nozzle> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Dc3Nozzle&, const Dc3Nozzle&) = default;
};

// DC101: a total counter. The full form (LNG kDc101Length) carries after the
// total a second figure (volume counters: the primary meter; amount counters:
// the number of fillings) and a third (the secondary meter); the short form
// (kDc101ShortLength) the counter number and the total only.
struct DARTLINE_API Dc101Totals {
  static constexpr std::uint8_t kCode = kDc101Totals;
  static constexpr std::size_t kFigureBytes = 5;
  // Where the second figure stands in the data.
  static constexpr std::size_t kSecondAt = 1 + kFigureBytes;
  std::uint8_t counter = 0;
  PackedBcd<kFigureBytes> total;
  bool full = true;
  PackedBcd<kFigureBytes> second;  // with `full` only
  PackedBcd<kFigureBytes> third;   // with `full` only

  static std::optional<Dc101Totals> Decode(std::span<const std::uint8_t> data) noexcept;
  std::size_t Length() const noexcept;
  std::size_t Encode(std::span<std::uint8_t> out) const;
  friend bool operator==(const Dc101Totals& a, const Dc101Totals& b) noexcept {
    return a.counter == b.counter && a.total == b.total && a.full == b.full &&
           (!a.full || (a.second == b.second && a.third == b.third));
  }
};

// ---- In a frame ----

// The data of the last transaction with this code in a received frame
// (stuffing removed, its CRC ahead of the first ETX SF), as its LNG gives it;
// nothing when there is none or its LNG runs into the CRC.
DARTLINE_API std::optional<std::span<const std::uint8_t>> TransactionData(
    std::span<const std::uint8_t> frame, std::uint8_t code);

// The last transaction of type T in a received frame, decoded.
template <class T>
std::optional<T> FindIn(std::span<const std::uint8_t> frame) {
  const auto data = TransactionData(frame, T::kCode);
  if (!data) return std::nullopt;
  return T::Decode(*data);
}

}  // namespace dartline::dart
