// Filling and totals readout: poll for DC2 / DC101, decode, acknowledge.
#include "dartline/bcd.hpp"
#include "pump/wire.hpp"

namespace dartline {

using wire::Byte;
using wire::FieldAt;

namespace {

constexpr std::uint8_t kReadoutReplyMax = 100;
using ReadoutBuffer = std::array<std::uint8_t, kReadoutReplyMax + 1>;

constexpr int kFillingPasses = 4;
constexpr int kFirstRequestPass = 2;  // passes from here on ask for the filling first
constexpr double kUnusableVolume = 1000.0;
constexpr double kAmountRoundingBias = 0.01;

constexpr int kTotalsRequestPasses = 2;
constexpr int kTotalsRequestPassesAfterData = 3;
constexpr int kPollsPerTotalsRequest = 3;

void Poll(ROD30& driver, std::uint8_t channel, std::uint8_t pump, ReadoutBuffer& buffer) {
  buffer[0] = kPollControl;
  if (driver.Exchange(channel, pump, buffer, 1, kReadoutReplyMax) != 0) {
    throw ESerialIO(ESerialIO::Reason::CantGetSost);
  }
}

// A request whose three-byte answer is not examined.
template <class Transaction>
void Request(ROD30& driver, std::uint8_t channel, std::uint8_t pump, ReadoutBuffer& buffer,
             const Transaction& request) {
  const auto length = static_cast<std::uint8_t>(request.Encode(buffer));
  if (driver.Exchange(channel, pump, buffer, length, wire::kCommandReplyMax) != 0) {
    throw ESerialIO(ESerialIO::Reason::CantGetSost);
  }
}

template <std::size_t N>
double Hundredths(const dart::PackedBcd<N>& field) {
  return static_cast<double>(field.FaceValue()) / 100.0;
}

}  // namespace

double ROD30::ReadFilling(int32 channel, int32 pump, double& amount) {
  CheckAddress(channel, pump);
  const std::uint8_t line = Byte(channel);
  const std::uint8_t address = Byte(pump);
  SequenceGuard(line, address);

  double volume = 0.0;
  amount = 0.0;
  bool usable = false;
  ReadoutBuffer buffer{};
  for (int pass = 0; pass < kFillingPasses && !usable;) {
    if (pass >= kFirstRequestPass) {
      Request(*this, line, address, buffer, dart::Cd1Command{dart::command::kReturnFilling});
    }
    Poll(*this, line, address, buffer);

    const int dc2 =
        ChannelState[channel] == kLineGood ? FindTransaction(buffer, dart::kDc2Filling) : -1;
    if (dc2 >= 0) {
      const auto filling = wire::ReadAt<dart::Dc2Filling>(buffer, dc2, dart::kDc2Length);
      amount = static_cast<double>(filling.amount.FaceValue());
      volume = Hundredths(filling.volume);
      if (volume >= kUnusableVolume) {
        ChannelState[channel] = kLineFault;
        amount /= 100.0;
      } else if (AmountFromPrice) {
        const std::int32_t price = Prices[channel][pump][SelectedNozzle[channel][pump]];
        amount = static_cast<double>(RoundHalfEven(price * volume + kAmountRoundingBias)) / 100.0;
        usable = true;
      } else {
        amount /= 100.0;
        usable = true;
      }
    }
    ++pass;

    if (wire::IsDataBlock(buffer[1]) && wire::SendAck(*this, line, address, buffer[1]) != 0) {
      throw ESerialIO(ESerialIO::Reason::ReceiptNotConfirmed);
    }
  }
  // No figures the host can use: say so, rather than report an empty filling.
  if (!usable) ChannelState[channel] = kLineFault;
  return volume;
}

void ROD30::ReadFillingAndUnlock(int32 channel, int32 pump, double& volume, double& amount) {
  CheckAddress(channel, pump);
  // The nozzles are released whatever the readout did; a failure of the
  // release is the one the host sees.
  double filled = 0.0;
  try {
    filled = ReadFilling(channel, pump, amount);
  } catch (...) {
    AllowNozzles(channel, pump, 0);
    throw;
  }
  volume = filled;
  const bool unusable = ChannelState[channel] != kLineGood;
  AllowNozzles(channel, pump, 0);
  // An acknowledged release must not make a readout without figures look good.
  if (unusable) ChannelState[channel] = kLineFault;
}

void ROD30::ReadTotals(int32 channel, int32 pump, int32 counter, double& total, double& second,
                       int32, int32) {
  CheckAddress(channel, pump);
  if (counter < 0 || counter > 255) throw ERangeError();
  const std::uint8_t line = Byte(channel);
  const std::uint8_t address = Byte(pump);
  SequenceGuard(line, address);

  ReadoutBuffer buffer{};
  int passes = kTotalsRequestPasses;
  for (int pass = 0; pass < passes;) {
    ++pass;
    second = 0.0;
    total = 0.0;
    Request(*this, line, address, buffer, dart::Cd101TotalsRequest{Byte(counter)});
    for (int poll = 0; poll < kPollsPerTotalsRequest; ++poll) {
      Poll(*this, line, address, buffer);
      if (ChannelState[channel] != kLineGood) continue;
      const int dc101 = FindTransaction(buffer, dart::kDc101Totals);
      // A DC101 of another counter (a block left over from an earlier request)
      // is no answer to this one.
      if (dc101 >= 0 && wire::ByteAt(buffer, static_cast<std::size_t>(dc101) + 2) == counter) {
        // The figure taken is the one where the full form carries its second
        // figure, whatever the LNG says: what hosts of this driver have
        // always been given.
        using Totals = dart::Dc101Totals;
        const auto at = static_cast<std::size_t>(dc101) + 2 + Totals::kSecondAt;
        total = static_cast<double>(DecodeBcd(FieldAt(buffer, at, Totals::kFigureBytes))) / 100.0;
        if (wire::SendAck(*this, line, address, buffer[1]) != 0) {
          throw ESerialIO(ESerialIO::Reason::CantGetSost);
        }
        return;
      }
      if (wire::IsDataBlock(buffer[1])) {
        passes = kTotalsRequestPassesAfterData;
        // The pump sends the block again if this ACK is lost. Exchange turns
        // a failed Transact into a result; what lands here is a host's
        // dispatcher throwing outside Transact, dropped like the ACK.
        try {
          wire::SendAck(*this, line, address, buffer[1]);
        } catch (...) {
        }
      }
      ChannelState[channel] = kLineFault;
    }
  }
}

}  // namespace dartline
