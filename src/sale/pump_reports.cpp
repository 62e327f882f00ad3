/*
 * Passes line calls through to an inner line and reads what the pumps report out of the replies on
 * the way. Transact runs the exchange; when it succeeds, Take checks the reply, drops a repeated
 * block and copies the figures it finds into the record for that line and pump. Each kind of
 * report has its own counter beside its figures. A caller notes a counter before it asks and
 * compares afterwards, which tells a fresh report from an old one even when the figures are equal.
 */
#include "dartline/sale/pump_reports.hpp"

#include <span>

#include "dartline/dart_codes.hpp"
#include "dartline/frame.hpp"
#include "dartline/transactions.hpp"

namespace dartline::sale {
namespace {

template <std::size_t N>
std::int64_t Figure(const dart::PackedBcd<N>& field) {
  return static_cast<std::int64_t>(field.FaceValue());
}

}  // namespace

const char* PumpStateText(std::uint8_t state) noexcept {
  switch (state) {
    case kStateNotProgrammed:
      return "not programmed";
    case kStateReset:
      return "reset";
    case kStateAuthorized:
      return "authorized";
    case kStateFilling:
      return "filling";
    case kStateFillingCompleted:
      return "filling completed";
    case kStateMaxReached:
      return "preset reached";
    case kStateSwitchedOff:
      return "switched off";
    case kStateSuspended:
      return "suspended";
    case kStateNone:
      return "not reported";
    default:
      return "unknown state";
  }
}

const PumpReport& PumpReports::Of(std::uint8_t line, std::uint8_t pump) const {
  return reports_[line][pump];
}

// Clears the set of states seen, not the current state or the counters, so marks taken from the
// counters stay valid.
void PumpReports::ForgetStates(std::uint8_t line, std::uint8_t pump) {
  reports_[line][pump].statesSeen = 0;
}

std::int32_t PumpReports::GetLineError(std::uint8_t line) {
  return inner_.GetLineError(line);
}
void PumpReports::SetLineError(std::uint8_t line, std::int32_t code) {
  inner_.SetLineError(line, code);
}
void PumpReports::SetLineStatus(std::uint8_t line, std::uint8_t status) {
  inner_.SetLineStatus(line, status);
}
std::uint8_t PumpReports::GetLineStatus(std::uint8_t line) {
  return inner_.GetLineStatus(line);
}
std::int32_t PumpReports::ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) {
  return inner_.ConfigureLine(line, mode, baud);
}
void PumpReports::SetReplyCheck(std::uint8_t line, ReplyCheck check) {
  inner_.SetReplyCheck(line, check);
}
void PumpReports::SetLineInit(std::uint8_t line, LineInit init) {
  inner_.SetLineInit(line, init);
}

std::int32_t PumpReports::Transact(std::uint8_t line, const std::uint8_t* frame,
                                   std::uint8_t frameLength, std::uint8_t* reply,
                                   std::uint8_t replyMax, std::uint8_t address) {
  const std::int32_t result = inner_.Transact(line, frame, frameLength, reply, replyMax, address);
  if (result == 0 && reply != nullptr && replyMax > 3 && inner_.GetLineStatus(line) == kLineGood)
    Take(line, reply, replyMax, address);
  return result;
}

void PumpReports::Take(std::uint8_t line, const std::uint8_t* bytes, std::uint8_t replyMax,
                       std::uint8_t address) {
  if (line < 1 || line > 32 || !IsPumpAddress(address)) return;
  // replyMax is the highest index of the buffer, not its size: 255 stands for 256 bytes.
  const std::span<const std::uint8_t> reply(bytes, static_cast<std::size_t>(replyMax) + 1);
  if (reply[0] != address || ControlKind(reply[1]) != kDataControl) return;
  // The accepted frame ends at its first ETX SF; its CRC tells a repeat.
  // The CRC is that of the bytes before it: over them and it, it is always 0.
  std::size_t end = 2;
  while (end + 1 < reply.size() && !(reply[end] == kEtx && reply[end + 1] == kSf)) ++end;
  // Here end is the index of ETX, and the CRC is the two bytes before it. With ETX at 10, bytes 0
  // to 7 are summed and 8 and 9 left out; below 4 there is no room for address, control and CRC.
  if (end + 1 >= reply.size() || end < 4) return;
  const std::uint16_t crc = Crc16(reply.first(end - 2));

  PumpReport& r = reports_[line][address - kAddressBase];
  // A block sent again has the same control byte and CRC; counting it would pass for a fresh
  // report. The test of blocks lets the first block through whatever the initial values are.
  if (r.blocks != 0 && r.lastControl == reply[1] && r.lastCrc == crc) return;
  r.lastControl = reply[1];
  r.lastCrc = crc;
  ++r.blocks;

  // A transaction whose LNG is not its own is not read: its figures would be
  // other bytes of the frame.
  if (const auto status = dart::FindIn<dart::Dc1Status>(reply)) {
    r.state = static_cast<std::uint8_t>(status->state);
    // State 4 sets bit 4 (0x10). The mask has 16 bits, so a higher value is kept in state but
    // leaves no bit.
    if (r.state < 16) r.statesSeen = static_cast<std::uint16_t>(r.statesSeen | (1u << r.state));
    ++r.stateReports;
  }
  if (const auto nozzle = dart::FindIn<dart::Dc3Nozzle>(reply)) {
    r.nozzlePrice = Figure(nozzle->price);
    r.nozzle = nozzle->Number();
    r.nozzleOut = nozzle->Out();
    ++r.nozzleReports;
  }
  if (const auto filling = dart::FindIn<dart::Dc2Filling>(reply)) {
    r.volume = Figure(filling->volume);
    r.amount = Figure(filling->amount);
    ++r.fillingReports;
  }
  if (const auto totals = dart::FindIn<dart::Dc101Totals>(reply)) {
    r.counter = totals->counter;
    r.total = Figure(totals->total);
    ++r.totalReports;
  }
}

}  // namespace dartline::sale
