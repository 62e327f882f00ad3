// Volume and amount presets: reset, allowed nozzles, then the preset itself;
// or an amount turned into a volume by the stored unit price.
#include "dartline/bcd.hpp"
#include "pump/wire.hpp"

namespace dartline {

using wire::Block;
using wire::Byte;

namespace {

constexpr std::int32_t kMaxPresetHundredths = 99'999'999;  // eight digits on the wire
// Added to an amount before it is turned into a volume: less than half a
// hundredth, so it never buys a hundredth of money more, yet enough that an
// amount held a little low in binary (9.99999... for 10) buys what it names.
constexpr double kAmountAllowance = 0.00499;

// Reset, allowed nozzles and the CD3 / CD4 preset, each only after the one
// before was acknowledged.
template <class Preset>
void SendPreset(ROD30& driver, int32 channel, int32 pump, int32 nozzle, double value) {
  driver.ResetPump(channel, pump);
  if (driver.ChannelState[channel] != kLineGood) return;
  driver.AllowNozzles(channel, pump, nozzle);
  driver.SequenceGuard(Byte(channel), Byte(pump));
  if (driver.ChannelState[channel] != kLineGood) return;

  // Never send a preset with digits dropped: it would be another preset.
  const std::int32_t hundredths = ToHundredths(value);
  if (hundredths < 0 || hundredths > kMaxPresetHundredths) throw ERangeError();
  Block block;
  block.PutTransaction(Preset{dart::PackedBcd<4>::Of(hundredths)});
  wire::SendCommand(driver, channel, pump, block, ESerialIO::Reason::CantGetSost);
}

}  // namespace

void ROD30::PresetVolume(int32 channel, int32 pump, int32 nozzle, int32, double volume) {
  CheckAddress(channel, pump);
  SendPreset<dart::Cd3PresetVolume>(*this, channel, pump, nozzle, volume);
}

void ROD30::PresetAmount(int32 channel, int32 pump, int32 nozzle, int32 unused, double amount) {
  CheckAddress(channel, pump);
  if (!PresetAmountAsVolume) {
    SendPreset<dart::Cd4PresetAmount>(*this, channel, pump, nozzle, amount);
    return;
  }
  // The volume the amount buys, in hundredths, cut down, never rounded up.
  const double a = amount + kAmountAllowance;
  const std::int32_t price = Prices[channel][pump][nozzle];
  if (price == 0) throw EZeroDivide();
  const std::int64_t hundredths = wire::TruncateToInt64(a * 100.0 * 100.0 / price);
  PresetVolume(channel, pump, nozzle, unused, static_cast<double>(hundredths) / 100.0);
}

}  // namespace dartline
