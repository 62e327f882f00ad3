// One-transaction commands: reset, allowed nozzles, authorize, stop and the
// pump parameter block.
#include "dartline/sleep.hpp"
#include "pump/wire.hpp"

namespace dartline {

using wire::Block;
using wire::Byte;
using wire::SendCommand;
using Reason = ESerialIO::Reason;

namespace {

constexpr std::uint32_t kAuthorizeSettleMs = 600;
constexpr std::uint32_t kReleaseAllPauseMs = 20;
constexpr std::size_t kMaxAllowedNozzles = 49;
constexpr int32 kMaxAuthorizedNozzle = 23;  // 0xE8 + nozzle must stay a byte

void PutCd1(Block& block, std::uint8_t command) {
  block.Put(dart::kCd1Command);
  block.Put(1);
  block.Put(command);
}

}  // namespace

void ROD30::ResetPump(int32 channel, int32 pump) {
  CheckAddress(channel, pump);
  SequenceGuard(Byte(channel), Byte(pump));
  Block block;
  PutCd1(block, dart::command::kReset);
  SendCommand(*this, channel, pump, block, Reason::CantReset);
}

void ROD30::AllowNozzles(int32 channel, int32 pump, int32 nozzle) {
  CheckAddress(channel, pump);
  SequenceGuard(Byte(channel), Byte(pump));
  Block block;
  block.Put(dart::kCd2AllowedNozzles);
  if (nozzle > 0) {
    const int32 number = FixedNozzle != 0 ? FixedNozzle : nozzle;
    if (number > 255) throw ERangeError();
    block.Put(1);
    block.Put(Byte(number));
  } else {
    dartline::Sleep(kReleaseAllPauseMs);
    const std::uint8_t count = NozzleCount[channel][pump];
    if (count > kMaxAllowedNozzles) throw ERangeError();
    block.Put(count);
    for (std::uint8_t n = 1; n <= count; ++n) block.Put(n);
  }
  SendCommand(*this, channel, pump, block, Reason::CantGetSost);
}

void ROD30::Authorize(int32 channel, int32 pump, int32 nozzle) {
  if (const std::uint32_t settle = AuthorizeWithoutPause(channel, pump, nozzle); settle != 0)
    dartline::Sleep(settle);
}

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
  SelectedNozzle[channel][pump] = Byte(nozzle);
  PumpState[channel][pump].Status = static_cast<std::uint8_t>(kStatusAuthorized + nozzle);
  PollCount[channel][pump] = 0;
  return kAuthorizeSettleMs;
}

void ROD30::AuthorizeEx(int32 channel, int32 pump, int32 nozzle, int32) {
  Authorize(channel, pump, nozzle);
}

void ROD30::HaltPump(int32 channel, int32 pump, int32, int32) {
  CheckAddress(channel, pump);
  SequenceGuard(Byte(channel), Byte(pump));
  Block block;
  PutCd1(block, dart::command::kStop);
  SendCommand(*this, channel, pump, block, Reason::CannotStopDispenser);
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
  // 22 unused bytes, the decimals of volume, amount and price, then 26 unused.
  constexpr std::size_t kLength = dart::kCd9Length;
  constexpr std::size_t kDecimalsAt = 22;
  Block block;
  block.Put(dart::kCd9PumpParameters);
  block.Put(static_cast<std::uint8_t>(kLength));
  for (std::size_t i = 0; i < kLength; ++i) {
    const bool decimals = i >= kDecimalsAt && i < kDecimalsAt + 3;
    block.Put(decimals ? 2 : 0);
  }
  SendCommand(*this, channel, pump, block, Reason::CannotSetParameters);
}

}  // namespace dartline
