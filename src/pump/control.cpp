// One-transaction commands: reset, allowed nozzles, authorize, stop, suspend,
// resume and the pump parameter block.
#include "dartline/sleep.hpp"
#include "pump/wire.hpp"

namespace dartline {

using wire::Block;
using wire::Byte;
using wire::SendCommand;
using Reason = ESerialIO::Reason;

namespace {

// Handed back by AuthorizeWithoutPause after an accepted command, so a caller may do the waiting
// itself; Authorize sleeps it away.
constexpr std::uint32_t kAuthorizeSettleMs = 600;
constexpr std::uint32_t kReleaseAllPauseMs = 20;
constexpr std::size_t kMaxAllowedNozzles = 49;
constexpr int32 kMaxAuthorizedNozzle = 23;  // 0xE8 + nozzle must stay a byte

void PutCd1(Block& block, std::uint8_t command) {
  block.PutTransaction(dart::Cd1Command{command});
}

// A CD1 command alone: acknowledged, or `failure` thrown.
void SendCd1(ROD30& driver, int32 channel, int32 pump, std::uint8_t command, Reason failure) {
  // The address is checked before it is turned into wire bytes and before anything is sent.
  ROD30::CheckAddress(channel, pump);
  driver.SequenceGuard(Byte(channel), Byte(pump));
  Block block;
  PutCd1(block, command);
  SendCommand(driver, channel, pump, block, failure);
}

}  // namespace

void ROD30::ResetPump(int32 channel, int32 pump) {
  SendCd1(*this, channel, pump, dart::command::kReset, Reason::CantReset);
}

// A positive nozzle allows that one alone; zero or less allows nozzles 1 to the pump's
// NozzleCount, which is how ReadFillingAndUnlock releases a pump after a filling.
void ROD30::AllowNozzles(int32 channel, int32 pump, int32 nozzle) {
  CheckAddress(channel, pump);
  SequenceGuard(Byte(channel), Byte(pump));
  dart::Cd2AllowedNozzles allowed;
  if (nozzle > 0) {
    // A FixedNozzle that is set replaces the caller's number, so the range check comes after the
    // choice. The branch for all nozzles ignores it.
    const int32 number = FixedNozzle != 0 ? FixedNozzle : nozzle;
    if (number > 255) throw ERangeError();
    allowed.nozzles.Push(Byte(number));
  } else {
    dartline::Sleep(kReleaseAllPauseMs);
    const std::uint8_t count = NozzleCount[channel][pump];
    if (count > kMaxAllowedNozzles) throw ERangeError();
    // The limit above keeps this one-byte counter from wrapping. A count of 3 sends 1, 2, 3; a
    // count of 0 sends an empty list.
    for (std::uint8_t n = 1; n <= count; ++n) allowed.nozzles.Push(n);
  }
  Block block;
  block.PutTransaction(allowed);
  SendCommand(*this, channel, pump, block, Reason::CantGetSost);
}

void ROD30::Authorize(int32 channel, int32 pump, int32 nozzle) {
  if (const std::uint32_t settle = AuthorizeWithoutPause(channel, pump, nozzle); settle != 0)
    dartline::Sleep(settle);
}

// Returns the milliseconds the caller must let pass, or 0 when the command was not accepted. In
// that case the selected nozzle, status and poll count stay as they were.
std::uint32_t ROD30::AuthorizeWithoutPause(int32 channel, int32 pump, int32 nozzle) {
  CheckAddress(channel, pump);
  // Checked before sending: a pump must never stand authorized for a call
  // that reports failure.
  if (nozzle < 0 || nozzle > kMaxAuthorizedNozzle) throw ERangeError();
  SequenceGuard(Byte(channel), Byte(pump));
  Block block;
  PutCd1(block, dart::command::kAuthorize);
  if (!SendCommand(*this, channel, pump, block, Reason::CantGetSost)) return 0;
  ChannelState[channel] = kLineGood;
  // ReadFilling later takes the unit price of this nozzle when AmountFromPrice is set.
  SelectedNozzle[channel][pump] = Byte(nozzle);
  // The nozzle is carried inside the status: nozzle 5 gives 232 + 5 = 237, and the highest, 23,
  // gives 255.
  PumpState[channel][pump].Status = static_cast<std::uint8_t>(kStatusAuthorized + nozzle);
  PollCount[channel][pump] = 0;
  return kAuthorizeSettleMs;
}

void ROD30::AuthorizeEx(int32 channel, int32 pump, int32 nozzle, int32) {
  Authorize(channel, pump, nozzle);
}

// The last two arguments are not used, so StopPump and StopPumpEx, which end here, send the same
// stop whatever code they are given.
void ROD30::HaltPump(int32 channel, int32 pump, int32, int32) {
  SendCd1(*this, channel, pump, dart::command::kStop, Reason::CannotStopDispenser);
}

void ROD30::SuspendPump(int32 channel, int32 pump) {
  SendCd1(*this, channel, pump, dart::command::kSuspend, Reason::CannotStopDispenser);
}

void ROD30::ResumePump(int32 channel, int32 pump) {
  SendCd1(*this, channel, pump, dart::command::kResume, Reason::CantGetSost);
}

void ROD30::StopPump(int32 channel, int32 pump, int32) {
  HaltPump(channel, pump, wire::kOwnHaltFirst, wire::kOwnHaltSecond);
}

void ROD30::StopPumpEx(int32 channel, int32 pump, int32, std::uint8_t code) {
  StopPump(channel, pump, code);
}

void ROD30::SetPumpParameters(int32 channel, int32 pump, int32, int32) {
  CheckAddress(channel, pump);
  SequenceGuard(Byte(channel), Byte(pump));
  // Two decimals for volume, amount and price; no maximum amount.
  dart::Cd9PumpParameters parameters;
  // Presets and prices are sent as hundredths, so 12.34 travels as 1234 and needs two decimals
  // here to keep its value.
  parameters.volumeDecimals = 2;
  parameters.amountDecimals = 2;
  parameters.priceDecimals = 2;
  Block block;
  block.PutTransaction(parameters);
  SendCommand(*this, channel, pump, block, Reason::CannotSetParameters);
}

}  // namespace dartline
