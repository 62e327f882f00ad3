/*
 * Checks that CD and DC transactions encode to hand-written wire bytes, decode back to the same
 * values and are found inside a framed buffer. Cases() pairs values with their complete wire form,
 * and Make wraps each pair in two closures, so a single loop can run values of different types
 * through Encode and Decode. The other tests cover what that table cannot: data of a wrong length,
 * too little output room, numbers beyond their digits, and lookup in a frame made by BuildFrame.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/transactions.hpp"
#include "support/scripted_dispatcher.hpp"

namespace dartline::dart {
namespace {

using testing::Bytes;

template <std::size_t N>
PackedBcd<N> Bcd(std::int64_t value) {
  return PackedBcd<N>::Of(value);
}

// A value and the whole transaction it is on the wire: encoding the one gives
// the other, decoding the other's data gives the one back.
struct Case {
  std::string name;
  Bytes wire;
  std::function<Bytes()> encode;
  std::function<bool(std::span<const std::uint8_t>)> decodesBack;
};

// Hides T behind the two closures, so transactions of different types fit in one vector. Each
// closure holds its own copy of value. T needs Length(), Encode(), a static Decode() and an
// equality that fails when Decode yields nothing.
template <class T>
Case Make(std::string name, T value, Bytes wire) {
  return {std::move(name), std::move(wire),
          [value] {
            // The buffer is cut to the count Encode returns, so the comparison with the wire bytes
            // checks that count too.
            Bytes out(value.Length());
            out.resize(value.Encode(out));
            return out;
          },
          [value](std::span<const std::uint8_t> data) { return T::Decode(data) == value; }};
}

std::vector<Case> Cases() {
  Cd2AllowedNozzles allowed;
  allowed.nozzles.Push(1);
  allowed.nozzles.Push(3);
  Cd5Prices prices;
  prices.prices.Push(Bcd<3>(160));
  prices.prices.Push(Bcd<3>(99'999));
  Cd9PumpParameters parameters;
  parameters.volumeDecimals = 2;
  parameters.amountDecimals = 3;
  parameters.priceDecimals = 1;
  parameters.maximumAmount = Bcd<4>(999'999);
  // Two header bytes and 51 data bytes. Data bytes count from 0 here, so data byte n sits at index
  // n + 2; whatever is not set below must encode as zero.
  Bytes cd9(53, 0x00);
  cd9[0] = 0x09;
  cd9[1] = 51;
  cd9[24] = 2;  // the decimals: data bytes 22 .. 24
  cd9[25] = 3;
  cd9[26] = 1;
  // 999'999 in four bytes is 00 99 99 99, so index 32 keeps its zero.
  cd9[33] = 0x99;  // the maximum amount: data bytes 30 .. 33
  cd9[34] = 0x99;
  cd9[35] = 0x99;
  // The flag picks the form: with it the data take 1 + 3 * 5 = 16 bytes (LNG 0x10), without it 1 +
  // 5 = 6.
  Dc101Totals full{0x19, Bcd<5>(123'456), true, Bcd<5>(42), Bcd<5>(0)};
  Dc101Totals short_{0x01, Bcd<5>(1'234'567'890), false, {}, {}};
  return {
      Make("CD1", Cd1Command{command::kAuthorize}, {0x01, 0x01, 0x06}),
      Make("CD2", allowed, {0x02, 0x02, 0x01, 0x03}),
      Make("CD2 none", Cd2AllowedNozzles{}, {0x02, 0x00}),
      Make("CD3", Cd3PresetVolume{Bcd<4>(1234)}, {0x03, 0x04, 0x00, 0x00, 0x12, 0x34}),
      Make("CD4", Cd4PresetAmount{Bcd<4>(99'999'999)}, {0x04, 0x04, 0x99, 0x99, 0x99, 0x99}),
      Make("CD5", prices, {0x05, 0x06, 0x00, 0x01, 0x60, 0x09, 0x99, 0x99}),
      Make("CD9", parameters, cd9),
      Make("CD13", Cd13FillingType{1}, {0x0D, 0x01, 0x01}),
      Make("CD101", Cd101TotalsRequest{0x19}, {0x65, 0x01, 0x19}),
      Make("DC1", Dc1Status{PumpState::Filling}, {0x01, 0x01, 0x04}),
      Make("DC1 unnamed state", Dc1Status{static_cast<PumpState>(0x99)}, {0x01, 0x01, 0x99}),
      Make("DC2", Dc2Filling{Bcd<4>(1234), Bcd<4>(12'345)},
           {0x02, 0x08, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 0x23, 0x45}),
      Make("DC3", Dc3Nozzle{Bcd<3>(165), 0x12}, {0x03, 0x04, 0x00, 0x01, 0x65, 0x12}),
      Make("DC101 full", full,
           {0x65, 0x10, 0x19, 0x00, 0x00, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x00, 0x42, 0x00,
            0x00, 0x00, 0x00, 0x00}),
      Make("DC101 short", short_, {0x65, 0x06, 0x01, 0x12, 0x34, 0x56, 0x78, 0x90}),
  };
}

TEST(Transactions, EncodeToTheirLayoutAndDecodeBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.wire);
    // Decode takes the data alone, so the code and length bytes are skipped.
    EXPECT_TRUE(c.decodesBack(std::span(c.wire).subspan(2)));
  }
}

TEST(Transactions, DataOfAnotherLengthDecodesToNothing) {
  const Bytes two = {0x01, 0x02};
  EXPECT_FALSE(Cd1Command::Decode(two));
  EXPECT_FALSE(Cd3PresetVolume::Decode(std::span(two).first(1)));
  EXPECT_FALSE(Cd5Prices::Decode(Bytes{0x00, 0x01, 0x60, 0x00}));  // a price and a stray byte
  // The next lengths miss narrowly: 50 for 51, 0 for 1, 7 for 8 and 5 for 4.
  EXPECT_FALSE(Cd9PumpParameters::Decode(Bytes(50, 0x00)));
  EXPECT_FALSE(Dc1Status::Decode({}));
  EXPECT_FALSE(Dc2Filling::Decode(Bytes(7, 0x00)));
  EXPECT_FALSE(Dc3Nozzle::Decode(Bytes(5, 0x00)));
  EXPECT_FALSE(Dc101Totals::Decode(Bytes(11, 0x00)));  // neither form
}

TEST(Transactions, EncodeRefusesTooLittleRoomAndValuesBeyondTheirDigits) {
  // A DC2 needs 2 + 8 = 10 bytes. The 0xEE fill shows that the room is checked before the first
  // byte is written.
  Bytes out(9, 0xEE);
  EXPECT_THROW(Dc2Filling{}.Encode(out), ERangeError);
  EXPECT_EQ(out, Bytes(9, 0xEE));
  EXPECT_THROW(PackedBcd<3>::Of(1'000'000), ERangeError);
  EXPECT_THROW(PackedBcd<4>::Of(-1), ERangeError);
}

TEST(Transactions, FiguresReadAtFaceValueOrOnlyAsDigits) {
  const PackedBcd<4> odd{{0x00, 0x00, 0x1A, 0x00}};
  EXPECT_EQ(odd.FaceValue(), 2000u);  // 0x1A reads 20
  EXPECT_FALSE(odd.Value());
  EXPECT_EQ(Bcd<4>(1234).Value(), 1234);
}

TEST(Transactions, FoundInAFrameOnlyWhenTheirLengthStaysBeforeTheCrc) {
  // DC1 4 then DC2, framed for pump 1; the rest of the buffer zero.
  Bytes transactions = {0x01, 0x01, 0x04, 0x02, 0x08, 0, 0, 0x12, 0x34, 0, 0, 0x20, 0x36};
  FrameBuffer frame;
  std::uint8_t seq = 1;
  const std::uint8_t n = BuildFrame(1, seq, transactions, frame);
  Bytes buffer(frame.begin(), frame.begin() + n);
  // Zeros behind SF make the buffer longer than the frame, so its size does not tell where the
  // frame ends.
  buffer.resize(101, 0x00);
  EXPECT_EQ(FindIn<Dc1Status>(buffer), Dc1Status{PumpState::Filling});
  EXPECT_EQ(FindIn<Dc2Filling>(buffer), (Dc2Filling{Bcd<4>(1234), Bcd<4>(2036)}));
  EXPECT_FALSE(FindIn<Dc3Nozzle>(buffer));

  // A DC2 whose LNG says 9: its last byte would be the CRC's.
  transactions[4] = 0x09;
  seq = 1;
  const std::uint8_t m = BuildFrame(1, seq, transactions, frame);
  Bytes cut(frame.begin(), frame.begin() + m);
  cut.resize(101, 0x00);
  // The raw lookup is checked as well, because a Decode that merely wants 8 bytes would also turn
  // down 9 and hide a lookup that runs into the CRC.
  EXPECT_FALSE(TransactionData(cut, kDc2Filling));
  EXPECT_FALSE(FindIn<Dc2Filling>(cut));
}

}  // namespace
}  // namespace dartline::dart
