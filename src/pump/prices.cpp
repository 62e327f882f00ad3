// Unit price update: stores the nozzle's price and sends the prices of all
// of the pump's nozzles, first with the filling type, then alone.
#include <cmath>

#include "dartline/bcd.hpp"
#include "pump/wire.hpp"

namespace dartline {

using wire::Block;
using wire::Byte;

namespace {

constexpr std::int32_t kMaxPriceHundredths = 999'999;  // six digits on the wire
constexpr std::int32_t kUnsetPricePlaceholder = 1234;  // what a pump gets for a price never set
constexpr std::size_t kPriceBytes = dart::Cd5Prices::kPriceBytes;
using NozzlePrices = Indexed<std::int32_t, 1, 6>;

}  // namespace

void ROD30::SetPrice(int32 channel, int32 pump, int32 nozzle, int32, int32, double price) {
  CheckAddress(channel, pump);
  NozzlePrices& prices = Prices[channel][pump];
  if (!NozzlePrices::Contains(nozzle)) throw ERangeError();
  // A price the wire cannot carry whole is refused before it is stored; one
  // far beyond six digits (up to infinity) is the same range error.
  if (std::fabs(price) >= 1e7) throw ERangeError();
  const std::int32_t hundredths = ToHundredths(price);
  if (hundredths < 0 || hundredths > kMaxPriceHundredths) throw ERangeError();

  const std::uint8_t line = Byte(channel);
  SequenceGuard(line, Byte(pump));
  const std::uint8_t count = NozzleCount[channel][pump];
  if (kPriceBytes * count > 255) throw ERangeError();

  prices[nozzle] = hundredths;
  dart::Cd5Prices update;
  for (int i = 1; i <= count; ++i) {
    const std::int32_t stored = prices[i];
    update.prices.Push(
        dart::PackedBcd<kPriceBytes>::Of(stored != 0 ? stored : kUnsetPricePlaceholder));
  }
  Block block;
  for (int pass = 0; pass < 2; ++pass) {
    block.Clear();
    if (pass == 0) block.PutTransaction(dart::Cd13FillingType{0});  // cash
    block.PutTransaction(update);
    if (Exchange(line, Byte(pump), block.bytes, static_cast<std::uint8_t>(block.length),
                 wire::kCommandReplyMax) != 0) {
      throw ESerialIO(ESerialIO::Reason::CantGetSost);
    }
    // Unlike the other commands, a refusal of the first block does not stop
    // the second.
    if (ChannelState[channel] == kLineGood) {
      ChannelState[channel] = block.Control() >= kAckControl ? kLineGood : kLineFault;
    }
  }
}

}  // namespace dartline
