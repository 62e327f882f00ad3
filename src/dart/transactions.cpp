// The transactions' field layouts: each decoded from its data, encoded whole.
#include "dartline/transactions.hpp"

namespace dartline::dart {
namespace {

// A transaction's data being written: TRANS and LNG first, then the fields in
// order. Room for all of it is checked before anything is written.
class Writer {
 public:
  // dataLength counts the data bytes about to be put, without TRANS and LNG. LNG is a single byte,
  // hence the limit of 255, and the header takes two more: 4 bytes of data need 6 in `out`. A
  // refusal leaves `out` untouched.
  Writer(std::span<std::uint8_t> out, std::uint8_t code, std::size_t dataLength) : out_(out) {
    if (dataLength > 255 || out.size() < 2 + dataLength) throw ERangeError();
    out_[0] = code;
    out_[1] = static_cast<std::uint8_t>(dataLength);
    end_ = 2 + dataLength;
  }
  // Unchecked: the constructor has tested the room for the announced length only, so the bytes put
  // must stay within it.
  void Put(std::uint8_t b) noexcept { out_[at_++] = b; }
  template <std::size_t N>
  void Put(const PackedBcd<N>& field) noexcept {
    for (std::uint8_t b : field.bytes) Put(b);
  }
  void Zeros(std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) Put(0);
  }
  // The length announced to the constructor, header included, not a count of the bytes put: an
  // Encode must put exactly what it announced.
  std::size_t Done() const noexcept { return end_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 2;
  std::size_t end_ = 0;
};

// The caller must have checked that `data` holds at + N bytes. They are copied as they stand:
// digits are neither decoded nor checked here.
template <std::size_t N>
PackedBcd<N> BcdAt(std::span<const std::uint8_t> data, std::size_t at) noexcept {
  PackedBcd<N> field;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), N, field.bytes.begin());
  return field;
}

// One-byte transactions: CD1, CD13, CD101 and DC1.
template <class T, class Field>
std::optional<T> DecodeByte(std::span<const std::uint8_t> data, Field T::*field) noexcept {
  if (data.size() != 1) return std::nullopt;
  T value;
  // The member pointer picks the field of T that takes the byte. The cast lets fields of different
  // types share this code; it does not check that the byte is a value the type names.
  value.*field = static_cast<Field>(data[0]);
  return value;
}

std::size_t EncodeByte(std::span<std::uint8_t> out, std::uint8_t code, std::uint8_t b) {
  Writer w(out, code, 1);
  w.Put(b);
  return w.Done();
}

// CD9: 22 unused bytes, the decimals of volume, amount and price, 5 unused,
// the maximum amount, 17 unused.
constexpr std::size_t kDecimalsAt = 22;
constexpr std::size_t kMaximumAmountAt = 30;
constexpr std::size_t kMaximumAmountBytes = 4;
// 30 + 4 + 17 = 51: a changed offset or length stops the build here instead of shifting fields on
// the wire.
static_assert(kMaximumAmountAt + kMaximumAmountBytes + 17 == kCd9Length);

// The pumps' transactions are their fields end to end.
static_assert(kDc2Length == 4 + 4);
static_assert(kDc3Length == 3 + 1);
// A counter byte is followed by one figure in the short form and by three in the full one.
static_assert(kDc101ShortLength == 1 + Dc101Totals::kFigureBytes);
static_assert(kDc101Length == 1 + 3 * Dc101Totals::kFigureBytes);

}  // namespace

std::optional<Cd1Command> Cd1Command::Decode(std::span<const std::uint8_t> data) noexcept {
  return DecodeByte(data, &Cd1Command::command);
}
// TRANS, LNG and one data byte. Length gives the size of the whole transaction, the same number
// that Encode returns.
std::size_t Cd1Command::Length() const noexcept {
  return 3;
}
std::size_t Cd1Command::Encode(std::span<std::uint8_t> out) const {
  return EncodeByte(out, kCode, command);
}

std::optional<Cd2AllowedNozzles> Cd2AllowedNozzles::Decode(
    std::span<const std::uint8_t> data) noexcept {
  Cd2AllowedNozzles value;
  // Tested before the first Push, so that the bytes all have a place in the list. Empty data
  // passes and gives an empty list.
  if (data.size() > decltype(nozzles)::kCapacity) return std::nullopt;
  for (std::uint8_t n : data) value.nozzles.Push(n);
  return value;
}
std::size_t Cd2AllowedNozzles::Length() const noexcept {
  return 2 + nozzles.Size();
}
std::size_t Cd2AllowedNozzles::Encode(std::span<std::uint8_t> out) const {
  // One byte per nozzle: three nozzles give LNG 3 and 5 bytes in all.
  Writer w(out, kCode, nozzles.Size());
  for (std::uint8_t n : nozzles.Items()) w.Put(n);
  return w.Done();
}

std::optional<Cd3PresetVolume> Cd3PresetVolume::Decode(
    std::span<const std::uint8_t> data) noexcept {
  if (data.size() != 4) return std::nullopt;
  return Cd3PresetVolume{BcdAt<4>(data, 0)};
}
std::size_t Cd3PresetVolume::Length() const noexcept {
  return 6;
}
std::size_t Cd3PresetVolume::Encode(std::span<std::uint8_t> out) const {
  Writer w(out, kCode, 4);
  w.Put(volume);
  return w.Done();
}

std::optional<Cd4PresetAmount> Cd4PresetAmount::Decode(
    std::span<const std::uint8_t> data) noexcept {
  if (data.size() != 4) return std::nullopt;
  return Cd4PresetAmount{BcdAt<4>(data, 0)};
}
std::size_t Cd4PresetAmount::Length() const noexcept {
  return 6;
}
std::size_t Cd4PresetAmount::Encode(std::span<std::uint8_t> out) const {
  Writer w(out, kCode, 4);
  w.Put(amount);
  return w.Done();
}

std::optional<Cd5Prices> Cd5Prices::Decode(std::span<const std::uint8_t> data) noexcept {
  // Part of a price left over at the end refuses the whole transaction, since the loop below reads
  // kPriceBytes at a time. Empty data passes and gives no prices.
  if (data.size() % kPriceBytes != 0) return std::nullopt;
  Cd5Prices value;
  for (std::size_t at = 0; at < data.size(); at += kPriceBytes)
    value.prices.Push(BcdAt<kPriceBytes>(data, at));
  return value;
}
std::size_t Cd5Prices::Length() const noexcept {
  return 2 + kPriceBytes * prices.Size();
}
std::size_t Cd5Prices::Encode(std::span<std::uint8_t> out) const {
  Writer w(out, kCode, kPriceBytes * prices.Size());
  for (const PackedBcd<kPriceBytes>& price : prices.Items()) w.Put(price);
  return w.Done();
}

std::optional<Cd9PumpParameters> Cd9PumpParameters::Decode(
    std::span<const std::uint8_t> data) noexcept {
  // The exact length keeps the fixed offsets below inside `data`. The unused bytes are not looked
  // at or kept: encoding the result writes them as zeros.
  if (data.size() != kCd9Length) return std::nullopt;
  Cd9PumpParameters value;
  value.volumeDecimals = data[kDecimalsAt];
  value.amountDecimals = data[kDecimalsAt + 1];
  value.priceDecimals = data[kDecimalsAt + 2];
  value.maximumAmount = BcdAt<kMaximumAmountBytes>(data, kMaximumAmountAt);
  return value;
}
std::size_t Cd9PumpParameters::Length() const noexcept {
  return 2 + kCd9Length;
}
std::size_t Cd9PumpParameters::Encode(std::span<std::uint8_t> out) const {
  Writer w(out, kCode, kCd9Length);
  w.Zeros(kDecimalsAt);
  w.Put(volumeDecimals);
  w.Put(amountDecimals);
  w.Put(priceDecimals);
  // 30 - 22 - 3 = 5 unused bytes between the decimals and the maximum amount.
  w.Zeros(kMaximumAmountAt - kDecimalsAt - 3);
  w.Put(maximumAmount);
  w.Zeros(kCd9Length - kMaximumAmountAt - kMaximumAmountBytes);
  return w.Done();
}

std::optional<Cd13FillingType> Cd13FillingType::Decode(
    std::span<const std::uint8_t> data) noexcept {
  return DecodeByte(data, &Cd13FillingType::type);
}
std::size_t Cd13FillingType::Length() const noexcept {
  return 3;
}
std::size_t Cd13FillingType::Encode(std::span<std::uint8_t> out) const {
  return EncodeByte(out, kCode, type);
}

std::optional<Cd101TotalsRequest> Cd101TotalsRequest::Decode(
    std::span<const std::uint8_t> data) noexcept {
  return DecodeByte(data, &Cd101TotalsRequest::counter);
}
std::size_t Cd101TotalsRequest::Length() const noexcept {
  return 3;
}
std::size_t Cd101TotalsRequest::Encode(std::span<std::uint8_t> out) const {
  return EncodeByte(out, kCode, counter);
}

std::optional<Dc1Status> Dc1Status::Decode(std::span<const std::uint8_t> data) noexcept {
  return DecodeByte(data, &Dc1Status::state);
}
std::size_t Dc1Status::Length() const noexcept {
  return 2 + kDc1Length;
}
std::size_t Dc1Status::Encode(std::span<std::uint8_t> out) const {
  return EncodeByte(out, kCode, static_cast<std::uint8_t>(state));
}

std::optional<Dc2Filling> Dc2Filling::Decode(std::span<const std::uint8_t> data) noexcept {
  if (data.size() != kDc2Length) return std::nullopt;
  // Volume is in bytes 0 to 3 and amount in bytes 4 to 7; Encode puts them in the same order.
  return Dc2Filling{BcdAt<4>(data, 0), BcdAt<4>(data, 4)};
}
std::size_t Dc2Filling::Length() const noexcept {
  return 2 + kDc2Length;
}
std::size_t Dc2Filling::Encode(std::span<std::uint8_t> out) const {
  Writer w(out, kCode, kDc2Length);
  w.Put(volume);
  w.Put(amount);
  return w.Done();
}

std::optional<Dc3Nozzle> Dc3Nozzle::Decode(std::span<const std::uint8_t> data) noexcept {
  if (data.size() != kDc3Length) return std::nullopt;
  // The price takes bytes 0 to 2; byte 3 is kept as received, its bits not taken apart.
  return Dc3Nozzle{BcdAt<3>(data, 0), data[3]};
}
std::size_t Dc3Nozzle::Length() const noexcept {
  return 2 + kDc3Length;
}
std::size_t Dc3Nozzle::Encode(std::span<std::uint8_t> out) const {
  Writer w(out, kCode, kDc3Length);
  w.Put(price);
  w.Put(nozio);
  return w.Done();
}

std::optional<Dc101Totals> Dc101Totals::Decode(std::span<const std::uint8_t> data) noexcept {
  if (data.size() != kDc101Length && data.size() != kDc101ShortLength) return std::nullopt;
  Dc101Totals value;
  value.counter = data[0];
  value.total = BcdAt<kFigureBytes>(data, 1);
  // Kept so that Length and Encode give back the form that was received. In the short form
  // `second` and `third` keep their initial values, so check this flag before using them.
  value.full = data.size() == kDc101Length;
  if (value.full) {
    value.second = BcdAt<kFigureBytes>(data, kSecondAt);
    value.third = BcdAt<kFigureBytes>(data, kSecondAt + kFigureBytes);
  }
  return value;
}
std::size_t Dc101Totals::Length() const noexcept {
  return 2u + (full ? kDc101Length : kDc101ShortLength);
}
std::size_t Dc101Totals::Encode(std::span<std::uint8_t> out) const {
  // The same flag must choose the length here and the figures below, or LNG would not match the
  // data.
  Writer w(out, kCode, full ? kDc101Length : kDc101ShortLength);
  w.Put(counter);
  w.Put(total);
  if (full) {
    w.Put(second);
    w.Put(third);
  }
  return w.Done();
}

}  // namespace dartline::dart
