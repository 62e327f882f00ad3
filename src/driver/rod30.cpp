// Construction and the operations that do not touch the line.
#include "dartline/rod30.hpp"

#include <algorithm>

#include "platform/application.hpp"

namespace dartline {
namespace {

// "v2.50#Протокол к Dresser Wayne" in code page 1251, length-prefixed.
constexpr std::array<std::uint8_t, 31> kVersionText = {
    0x1E, 0x76, 0x32, 0x2E, 0x35, 0x30, 0x23, 0xCF, 0xF0, 0xEE, 0xF2, 0xEE, 0xEA, 0xEE, 0xEB, 0x20,
    0xEA, 0x20, 0x44, 0x72, 0x65, 0x73, 0x73, 0x65, 0x72, 0x20, 0x57, 0x61, 0x79, 0x6E, 0x65};

// The application window goes to the framework before anything else is stored.
std::uint32_t HandOver(std::uint32_t appWindow) {
  platform::TheApplication().SetHandle(appWindow);
  return appWindow;
}

}  // namespace

// The comma expression for Port runs HandOver, drops its result and stores port. The options byte
// is split by masks into a fixed nozzle number and two independent flags.
ROD30::ROD30(std::uint8_t options, std::uint32_t appWindow, PortDispatcher* port)
    : Port((HandOver(appWindow), port)),
      Prices{},
      ChannelState{},
      TxSeq{},
      PumpState{},
      SelectedNozzle{},
      NozzleCount{},
      LastNozzle{},
      PartialLen{},
      PartialReply{},
      FixedNozzle(options & kOptionFixedNozzleMask),
      AmountFromPrice((options & kOptionAmountFromPrice) != 0),
      PresetAmountAsVolume((options & kOptionPresetAmountAsVolume) != 0),
      PollCount{},
      AwaitedAddress{},
      AwaitedTx{} {
  // Channels and pumps count from 1, so index 0 is not set here.
  for (int channel = 1; channel <= 32; ++channel) {
    ChannelState[channel] = kLineGood;
    // Left at zero, the entry would read as TX# 0 being awaited, and CheckReply would reject
    // acknowledgements carrying another number.
    AwaitedTx[channel] = kNoTxAwaited;
    for (int pump = 1; pump <= 32; ++pump) {
      TxSeq[channel][pump] = 0;
      PumpState[channel][pump].Returned = kStatusIdle;
    }
  }
}

ROD30::~ROD30() = default;

// Throws on every call; there is no behaviour behind this slot.
void ROD30::Slot0() {
  throw EAbstractError();
}

void ROD30::GetVersionText(ShortString& result) {
  // The first byte, 0x1E, is the length 30, so all 31 bytes are copied and no terminator is added.
  std::copy(kVersionText.begin(), kVersionText.end(), result.begin());
}

void ROD30::SetChannelState(std::uint8_t channel, std::uint8_t state) {
  ChannelState[channel] = state;
}

std::uint8_t ROD30::GetChannelState(std::uint8_t channel) {
  return ChannelState[channel];
}

bool ROD30::QueryOption(int32 kind, int32& value) {
  // An unknown kind leaves value untouched; kinds 1 to 3 succeed and report 0.
  if (kind < 1 || kind > 3) return false;
  value = 0;
  return true;
}

void ROD30::Reserved5(int32) {}
void ROD30::Reserved8(int32, int32, int32, int32, int32, int32, int32) {}
void ROD30::Reserved12(int32, int32, int32) {}
void ROD30::Reserved17(int32, int32, int32) {}

// Takes 64-bit arguments so that a wide number is tested as it is, before any narrowing could turn
// it into a valid index. Exchange calls this before it touches the per-pump tables.
void ROD30::CheckAddress(std::int64_t channel, std::int64_t pump) {
  if (!ChannelTable<int>::Contains(channel) || !ChannelTable<int>::Contains(pump)) {
    throw ERangeError();
  }
}

}  // namespace dartline
