// Any transaction list the driver can frame must come back through the reply
// check accepted and unchanged. The input's bytes become transactions end to
// end: each length byte is cut to what the input still holds.
//
// And every typed transaction reads back as it was written: x, decoded from
// the input's bytes, is encoded, decoded again and found in a frame, equal to
// itself each time.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "dartline/transactions.hpp"
#include "fuzz_support.hpp"

using namespace dartline;

namespace {

template <class T>
void RoundTrip(std::span<const std::uint8_t> data) {
  const std::optional<T> x = T::Decode(data);
  if (!x) return;
  std::array<std::uint8_t, 257> bytes{};
  const std::size_t length = x->Length();
  fuzz::Require(length >= 2 && length <= bytes.size());
  fuzz::Require(x->Encode(std::span(bytes).first(length)) == length);
  fuzz::Require(bytes[0] == T::kCode && bytes[1] == length - 2);
  fuzz::Require(T::Decode(std::span(bytes).subspan(2, length - 2)) == x);

  // Too little room: refused, nothing written.
  std::array<std::uint8_t, 257> untouched{};
  try {
    x->Encode(std::span(untouched).first(length - 1));
    fuzz::Require(false);
  } catch (const ERangeError&) {
    fuzz::Require(std::all_of(untouched.begin(), untouched.end(), [](auto b) { return b == 0; }));
  }

  // In a frame, as the pump or the host would send it.
  std::uint8_t seq = 1;
  FrameBuffer frame;
  std::uint8_t n = 0;
  try {
    n = BuildFrame(1, seq, std::span(bytes).first(length), frame);
  } catch (const ERangeError&) {
    return;  // longer than a frame after stuffing
  }
  const auto received = std::span(frame).first(RemoveStuffing(frame, n));
  // A received frame ends at its first ETX SF pair: one that carries the pair
  // earlier (in its data, or with the CRC's first byte) reads as another.
  for (std::size_t i = 0; i + 3 < received.size(); ++i)
    if (received[i] == kEtx && received[i + 1] == kSf) return;
  fuzz::Require(dart::FindIn<T>(received) == x);
}

void TypedRoundTrip(std::uint8_t which, std::span<const std::uint8_t> data) {
  using namespace dart;
  switch (which % 12) {
    case 0:
      return RoundTrip<Cd1Command>(data);
    case 1:
      return RoundTrip<Cd2AllowedNozzles>(data);
    case 2:
      return RoundTrip<Cd3PresetVolume>(data);
    case 3:
      return RoundTrip<Cd4PresetAmount>(data);
    case 4:
      return RoundTrip<Cd5Prices>(data);
    case 5:
      return RoundTrip<Cd9PumpParameters>(data);
    case 6:
      return RoundTrip<Cd13FillingType>(data);
    case 7:
      return RoundTrip<Cd101TotalsRequest>(data);
    case 8:
      return RoundTrip<Dc1Status>(data);
    case 9:
      return RoundTrip<Dc2Filling>(data);
    case 10:
      return RoundTrip<Dc3Nozzle>(data);
    default:
      return RoundTrip<Dc101Totals>(data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 1) TypedRoundTrip(data[0], std::span(data + 1, std::min<std::size_t>(size - 1, 255)));
  static fuzz::QuietDispatcher port;
  static std::unique_ptr<ROD30> driver(GetRO30(0, 0, &port));
  if (size < 4) return 0;  // two or more transaction bytes make a DATA frame
  const std::uint8_t pump = static_cast<std::uint8_t>(1 + data[0] % 32);
  std::uint8_t seq = data[1] % 16;
  std::vector<std::uint8_t> transactions(data + 2, data + std::min<std::size_t>(size, 257));
  for (std::size_t p = 0; p < transactions.size();) {
    if (p + 1 == transactions.size()) {  // a lone TRANS byte: no room for its length
      transactions.pop_back();
      break;
    }
    const std::size_t room = transactions.size() - p - 2;
    transactions[p + 1] =
        static_cast<std::uint8_t>(std::min<std::size_t>(transactions[p + 1], room));
    p += 2u + transactions[p + 1];
  }

  FrameBuffer frame;
  std::uint8_t length = 0;
  const std::uint8_t seqBefore = seq;
  try {
    length = BuildFrame(pump, seq, transactions, frame);
  } catch (const ERangeError&) {
    fuzz::Require(seq == seqBefore);
    fuzz::Require(DataFrameLength(transactions) > 253);
    return 0;
  }
  fuzz::Require(seq == (seqBefore + 1) % 16);

  // Deliver it as a dispatcher would: exactly the frame, plus one spare byte.
  std::vector<std::uint8_t> rx(frame.begin(), frame.begin() + length);
  rx.push_back(0);
  auto count = length;
  driver->AwaitedAddress[1] = frame[0];
  fuzz::Require(driver->CheckReply(1, rx.data(), static_cast<int>(rx.size()) - 1, count, 0));
  fuzz::Require(count == transactions.size() + 6);
  fuzz::Require(std::equal(transactions.begin(), transactions.end(), rx.begin() + 2));
  fuzz::Require(rx[1] == 0x30 + seqBefore);
  return 0;
}
