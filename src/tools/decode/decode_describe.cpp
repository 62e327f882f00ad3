// Frames and transactions in words.
#include <fmt/format.h>

#include "dartline/dart_codes.hpp"
#include "dartline/text/hundredths.hpp"
#include "dartline/transactions.hpp"
#include "decode/decode.hpp"

namespace dartline::tools {
namespace {

using namespace dart;

// Hundredths in packed BCD as "1234.56"; bytes with a nibble above 9 are
// shown as they are, since a value decoded from them would mislead.
template <std::size_t N>
std::string Bcd(const PackedBcd<N>& field) {
  const std::optional<std::int64_t> v = field.Value();
  if (!v) return fmt::format("not BCD ({})", Hex(field.bytes));
  return text::FormatHundredths(*v);
}

const char* CommandName(std::uint8_t c) {
  switch (c) {
    case command::kReturnStatus:
      return "return status";
    case command::kReturnParameters:
      return "return pump parameters";
    case command::kReturnIdentity:
      return "return identity";
    case command::kReturnFilling:
      return "return filling information";
    case command::kReset:
      return "reset";
    case command::kAuthorize:
      return "authorize";
    case command::kStop:
      return "stop";
    case command::kSwitchOff:
      return "switch off";
    case command::kSuspend:
      return "suspend";
    case command::kResume:
      return "resume";
    default:
      return "(unknown)";
  }
}

const char* StateName(std::uint8_t s) {
  switch (static_cast<PumpState>(s)) {
    case PumpState::NotProgrammed:
      return "pump not programmed";
    case PumpState::Reset:
      return "reset";
    case PumpState::Authorized:
      return "authorized";
    case PumpState::Filling:
      return "filling";
    case PumpState::FillingCompleted:
      return "filling completed";
    case PumpState::MaxReached:
      return "maximum amount or volume reached";
    case PumpState::SwitchedOff:
      return "switched off";
    case PumpState::Suspended:
      return "suspended";
    default:
      return "(unknown)";
  }
}

std::string CounterName(std::uint8_t c) {
  const bool volume = IsVolumeCounter(c);
  if (!volume && !IsAmountCounter(c)) return "(unknown)";
  const int nozzle = c & kCounterNozzleMask;
  const char* what = volume ? "volume" : "amount";
  if (nozzle == kAllNozzlesCounter) return fmt::format("{} of all nozzles", what);
  return fmt::format("{} of nozzle {}", what, nozzle);
}

std::string Command(std::uint8_t code, std::span<const std::uint8_t> d) {
  switch (code) {
    case kCd1Command:
      if (const auto c = Cd1Command::Decode(d))
        return fmt::format("CD1 command 0x{:02X} {}", c->command, CommandName(c->command));
      break;
    case kCd2AllowedNozzles:
      if (const auto allowed = Cd2AllowedNozzles::Decode(d)) {
        std::string list;
        for (std::uint8_t n : allowed->nozzles.Items())
          list += fmt::format("{}{}", list.empty() ? "" : " ", n);
        return fmt::format("CD2 allowed nozzles: {}", list.empty() ? "none" : list);
      }
      break;
    case kCd3PresetVolume:
      if (const auto preset = Cd3PresetVolume::Decode(d))
        return fmt::format("CD3 preset volume {}", Bcd(preset->volume));
      break;
    case kCd4PresetAmount:
      if (const auto preset = Cd4PresetAmount::Decode(d))
        return fmt::format("CD4 preset amount {}", Bcd(preset->amount));
      break;
    case kCd5PriceUpdate:
      if (const auto update = Cd5Prices::Decode(d); update && update->prices.Size() != 0) {
        std::string text = "CD5 prices:";
        int nozzle = 0;
        for (const auto& price : update->prices.Items())
          text += fmt::format(" nozzle {} {}", ++nozzle, Bcd(price));
        return text;
      }
      break;
    case kCd9PumpParameters:
      if (const auto p = Cd9PumpParameters::Decode(d))
        return fmt::format(
            "CD9 pump parameters: decimals volume {}, amount {}, price {}; maximum amount {}",
            p->volumeDecimals, p->amountDecimals, p->priceDecimals, Bcd(p->maximumAmount));
      break;
    case kCd13FillingType:
      if (const auto f = Cd13FillingType::Decode(d))
        return fmt::format("CD13 filling type {}", f->type == 0   ? "cash"
                                                   : f->type == 1 ? "credit"
                                                                  : "?");
      break;
    case kCd101TotalsRequest:
      if (const auto request = Cd101TotalsRequest::Decode(d))
        return fmt::format("CD101 request counter 0x{:02X} {}", request->counter,
                           CounterName(request->counter));
      break;
    default:
      break;
  }
  return {};
}

std::string Reply(std::uint8_t code, std::span<const std::uint8_t> d) {
  switch (code) {
    case kDc1Status:
      if (const auto status = Dc1Status::Decode(d)) {
        const auto state = static_cast<std::uint8_t>(status->state);
        return fmt::format("DC1 pump status {} {}", state, StateName(state));
      }
      break;
    case kDc2Filling:
      if (const auto filling = Dc2Filling::Decode(d))
        return fmt::format("DC2 volume {}, amount {}", Bcd(filling->volume), Bcd(filling->amount));
      break;
    case kDc3Nozzle:
      if (const auto nozzle = Dc3Nozzle::Decode(d))
        return fmt::format("DC3 price {}, nozzle {} {}", Bcd(nozzle->price), nozzle->Number(),
                           nozzle->Out() ? "out" : "in");
      break;
    case kDc101Totals:
      if (const auto t = Dc101Totals::Decode(d)) {
        std::string text = fmt::format("DC101 counter 0x{:02X} {}: total {}", t->counter,
                                       CounterName(t->counter), Bcd(t->total));
        if (t->full) text += fmt::format(", second {}, third {}", Bcd(t->second), Bcd(t->third));
        return text;
      }
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

const char* SenderName(Sender sender) {
  switch (sender) {
    case Sender::Host:
      return "host";
    case Sender::Pump:
      return "pump";
    default:
      return "?";
  }
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
  return text;
}

std::string DescribeFrame(const Frame& f) {
  const std::string who = fmt::format("pump {} (0x{:02X})", f.pump(), f.address);
  switch (f.kind) {
    case FrameKind::Poll:
      return who + " POLL";
    case FrameKind::Ack:
      return fmt::format("{} ACK TX#{}", who, f.tx);
    case FrameKind::Nak:
      return fmt::format("{} NAK TX#{}", who, f.tx);
    case FrameKind::Eot:
      return fmt::format("{} EOT TX#{}", who, f.tx);
    case FrameKind::AckPoll:
      return fmt::format("{} ACKPOLL TX#{}", who, f.tx);
    case FrameKind::Unknown:
      return fmt::format("{} control 0x{:02X}", who, f.control);
    case FrameKind::Data:
      break;
  }
  std::string text = fmt::format("{} DATA TX#{}, CRC 0x{:04X} ", who, f.tx, f.crcReceived);
  text += f.crcGood ? "good" : fmt::format("WRONG (computed 0x{:04X})", f.crcComputed);
  if (f.stuffing > 0) text += fmt::format(", {} stuffing DLE", f.stuffing);
  return text;
}

std::string DescribeTransaction(const Transaction& t, Sender sender) {
  std::string text;
  if (!t.cut) text = sender == Sender::Pump ? Reply(t.code, t.data) : Command(t.code, t.data);
  if (text.empty()) {
    text = fmt::format("transaction 0x{:02X} LNG {}", t.code, t.length);
    if (!t.data.empty()) text += ": " + Hex(t.data);
  }
  if (t.cut) text += " (cut: runs into the CRC)";
  return text;
}

std::vector<std::string> DescribeStream(std::span<const std::uint8_t> bytes, Sender sender) {
  std::vector<std::string> lines;
  int frames = 0, badCrc = 0;
  std::size_t stray = 0;
  for (const Piece& piece : SplitStream(bytes, sender)) {
    switch (piece.kind) {
      case Piece::Kind::Stray:
        stray += piece.bytes.size();
        lines.push_back(fmt::format("{:04}  stray {}", piece.offset, Hex(piece.bytes)));
        break;
      case Piece::Kind::Incomplete:
        stray += piece.bytes.size();
        lines.push_back(
            fmt::format("{:04}  incomplete (no closing FA) {}", piece.offset, Hex(piece.bytes)));
        break;
      case Piece::Kind::Frame: {
        const Frame& f = piece.frame;
        ++frames;
        if (f.data && !f.crcGood) ++badCrc;
        lines.push_back(
            fmt::format("{:04}  {:<4}  {}", piece.offset, SenderName(f.sender), Hex(f.wire)));
        lines.push_back("        " + DescribeFrame(f));
        for (const Transaction& t : f.transactions)
          lines.push_back("          " + DescribeTransaction(t, f.sender));
        break;
      }
    }
  }
  lines.push_back(fmt::format("{} frame{}, {} with a wrong CRC, {} byte{} outside frames", frames,
                              frames == 1 ? "" : "s", badCrc, stray, stray == 1 ? "" : "s"));
  return lines;
}

}  // namespace dartline::tools
