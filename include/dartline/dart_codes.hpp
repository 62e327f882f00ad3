// The DART protocol's codes, in one place: frame bytes, control bytes,
// transaction codes, CD1 commands, DC1 pump states and total counters. The
// driver, the line service, the simulated pumps and the decoder all take
// them from here.
#pragma once

#include <cstdint>

namespace dartline {

// Frame bytes.
inline constexpr std::uint8_t kAddressBase = 0x4F;  // ADR = 0x4F + pump (0x50..0x6F)
inline constexpr std::uint8_t kMaxPumpAddress = 32;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kSf = 0xFA;
inline constexpr std::uint8_t kDle = 0x10;  // stuffed before a 0xFA inside a frame

constexpr bool IsPumpAddress(std::uint8_t address) noexcept {
  return address > kAddressBase && address <= kAddressBase + kMaxPumpAddress;
}

// Control bytes: the high nibble is the kind, the low nibble the TX#.
inline constexpr std::uint8_t kPollControl = 0x20;
inline constexpr std::uint8_t kDataControl = 0x30;     // + TX#
inline constexpr std::uint8_t kNakControl = 0x50;      // + TX#
inline constexpr std::uint8_t kEotControl = 0x70;      // + TX#
inline constexpr std::uint8_t kAckControl = 0xC0;      // + TX#
inline constexpr std::uint8_t kAckPollControl = 0xE0;  // + TX#
inline constexpr std::uint8_t kControlKindMask = 0xF0;
inline constexpr std::uint8_t kTxSeqMask = 0x0F;
inline constexpr std::uint8_t kMaxTxSeq = 15;

constexpr std::uint8_t ControlKind(std::uint8_t control) noexcept {
  return control & kControlKindMask;
}
constexpr std::uint8_t TxSeqOf(std::uint8_t control) noexcept {
  return control & kTxSeqMask;
}

namespace dart {

// Transactions from the master to a pump (CD) ...
inline constexpr std::uint8_t kCd1Command = 0x01;
inline constexpr std::uint8_t kCd2AllowedNozzles = 0x02;
inline constexpr std::uint8_t kCd3PresetVolume = 0x03;
inline constexpr std::uint8_t kCd4PresetAmount = 0x04;
inline constexpr std::uint8_t kCd5PriceUpdate = 0x05;
inline constexpr std::uint8_t kCd9PumpParameters = 0x09;
inline constexpr std::uint8_t kCd13FillingType = 0x0D;
inline constexpr std::uint8_t kCd101TotalsRequest = 0x65;
// ... and from a pump to the master (DC).
inline constexpr std::uint8_t kDc1Status = 0x01;
inline constexpr std::uint8_t kDc2Filling = 0x02;
inline constexpr std::uint8_t kDc3Nozzle = 0x03;
inline constexpr std::uint8_t kDc101Totals = 0x65;

// LNG of the pump's transactions (DC101 short: counter and total only).
inline constexpr std::uint8_t kDc1Length = 1;
inline constexpr std::uint8_t kDc2Length = 8;
inline constexpr std::uint8_t kDc3Length = 4;
inline constexpr std::uint8_t kDc101Length = 16;
inline constexpr std::uint8_t kDc101ShortLength = 6;
inline constexpr std::uint8_t kCd9Length = 51;

// CD1 command bytes.
namespace command {
inline constexpr std::uint8_t kReturnStatus = 0x00;
inline constexpr std::uint8_t kReturnParameters = 0x02;
inline constexpr std::uint8_t kReturnIdentity = 0x03;
inline constexpr std::uint8_t kReturnFilling = 0x04;
inline constexpr std::uint8_t kReset = 0x05;
inline constexpr std::uint8_t kAuthorize = 0x06;
inline constexpr std::uint8_t kStop = 0x08;
inline constexpr std::uint8_t kSwitchOff = 0x0A;
inline constexpr std::uint8_t kSuspend = 0x0D;
inline constexpr std::uint8_t kResume = 0x0E;
}  // namespace command

// The DC1 status byte.
enum class PumpState : std::uint8_t {
  NotProgrammed = 0,
  Reset = 1,
  Authorized = 2,
  Filling = 4,
  FillingCompleted = 5,
  MaxReached = 6,
  SwitchedOff = 7,
  Suspended = 8,
};

// DC3's NOZIO byte: the nozzle number, and a bit set while it is out.
inline constexpr std::uint8_t kNozzleNumberMask = 0x0F;
inline constexpr std::uint8_t kNozzleOut = 0x10;

// Total counters (CD101, DC101): volume of nozzle 1..8 is 0x01..0x08, of all
// nozzles 0x09; the amount counters add 0x10.
inline constexpr std::uint8_t kAmountCounters = 0x10;
inline constexpr std::uint8_t kAllNozzlesCounter = 0x09;
inline constexpr std::uint8_t kCounterNozzleMask = 0x0F;

constexpr bool IsVolumeCounter(std::uint8_t counter) noexcept {
  return counter >= 0x01 && counter <= kAllNozzlesCounter;
}
constexpr bool IsAmountCounter(std::uint8_t counter) noexcept {
  return IsVolumeCounter(static_cast<std::uint8_t>(counter ^ kAmountCounters)) &&
         (counter & kAmountCounters) != 0;
}

}  // namespace dart
}  // namespace dartline
