/*
 * Passes each line call on to inner_ and reads along in the replies, keeping one report per line
 * and pump. After a successful exchange on a good line, Transact hands the reply to Take, which
 * drops repeated blocks and copies any state, nozzle, filling and totals data into the table that
 * Of reads. The counters in a report rise only with new data, so a caller can remember a count,
 * poll, and take a changed count as fresh news.
 */
#include "dartline/sale/pump_reports.hpp"

#include <span>

#include "dartline/bcd.hpp"
#include "dartline/dart_codes.hpp"
#include "dartline/frame.hpp"

namespace dartline::sale {
namespace {

// Gives -1 when the field would run past the reply, which callers test before storing anything.
// Four bytes at index 9 need a reply of at least 13.
std::int64_t Figure(std::span<const std::uint8_t> reply, int at, std::size_t width) {
  const auto start = static_cast<std::size_t>(at);
  if (at < 0 || start + width > reply.size()) return -1;
  return static_cast<std::int64_t>(DecodeBcd(reply.subspan(start, width)));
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

// Refers to the live table, so a later Transact for this pump can change what the caller sees. The
// indices are not checked here.
const PumpReport& PumpReports::Of(std::uint8_t line, std::uint8_t pump) const {
  return reports_[line][pump];
}

// Clears only the set of states seen; the last state, the counters and the repeat check carry on.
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
  // replyMax is the highest index, not the length: 10 stands for 11 bytes.
  const std::span<const std::uint8_t> reply(bytes, static_cast<std::size_t>(replyMax) + 1);
  if (reply[0] != address || ControlKind(reply[1]) != kDataControl) return;
  // The accepted frame ends at its first ETX SF; its CRC tells a repeat.
  // The CRC is that of the bytes before it: over them and it, it is always 0.
  std::size_t end = 2;
  while (end + 1 < reply.size() && !(reply[end] == kEtx && reply[end + 1] == kSf)) ++end;
  // Without an end mark there is no whole frame, and below 4 there is no room for address, control
  // and two CRC bytes. With ETX at index 10, the CRC covers bytes 0 to 7.
  if (end + 1 >= reply.size() || end < 4) return;
  const std::uint16_t crc = Crc16(reply.first(end - 2));

  PumpReport& r = reports_[line][address - kAddressBase];
  // The same control byte and CRC mean the block was sent again, so no counter moves. The test on
  // blocks lets the first block through, when there is nothing to compare with.
  if (r.blocks != 0 && r.lastControl == reply[1] && r.lastCrc == crc) return;
  r.lastControl = reply[1];
  r.lastCrc = crc;
  ++r.blocks;

  if (const int p = FindTransaction(reply, dart::kDc1Status); p >= 0) {
    if (static_cast<std::size_t>(p) + 2 < reply.size()) {
      r.state = reply[static_cast<std::size_t>(p) + 2];
      // One bit per state, so state 5 sets 32. States from 16 up are still stored as the last
      // state but leave no bit.
      if (r.state < 16) r.statesSeen = static_cast<std::uint16_t>(r.statesSeen | (1u << r.state));
      ++r.stateReports;
    }
  }
  if (const int p = FindTransaction(reply, dart::kDc3Nozzle); p >= 0) {
    const std::int64_t price = Figure(reply, p + 2, 3);
    // Both the price and the byte after it must be present, so a cut-off reply never leaves a
    // half-updated nozzle report.
    if (price >= 0 && static_cast<std::size_t>(p) + 5 < reply.size()) {
      const std::uint8_t nozio = reply[static_cast<std::size_t>(p) + 5];
      r.nozzlePrice = price;
      r.nozzle = nozio & dart::kNozzleNumberMask;
      r.nozzleOut = (nozio & dart::kNozzleOut) != 0;
      ++r.nozzleReports;
    }
  }
  if (const int p = FindTransaction(reply, dart::kDc2Filling); p >= 0) {
    const std::int64_t volume = Figure(reply, p + 2, 4);
    const std::int64_t amount = Figure(reply, p + 6, 4);
    if (volume >= 0 && amount >= 0) {
      r.volume = volume;
      r.amount = amount;
      ++r.fillingReports;
    }
  }
  if (const int p = FindTransaction(reply, dart::kDc101Totals); p >= 0) {
    const std::int64_t total = Figure(reply, p + 3, 5);  // the total, after the counter number
    if (total >= 0) {
      r.counter = reply[static_cast<std::size_t>(p) + 2];
      r.total = total;
      ++r.totalReports;
    }
  }
}

}  // namespace dartline::sale
