// Status polling and the mapping of pump states into the host status code.
#include "pump/wire.hpp"

namespace dartline {

namespace {

constexpr std::uint8_t kPollsPerStatusRequest = 2;  // the request goes ahead of every third poll
constexpr std::uint8_t kStatusReplyMax = 200;
constexpr std::uint8_t kHoldMarker = 1;

bool InRange(std::uint8_t value, std::uint8_t low, std::uint8_t high) {
  return value >= low && value <= high;
}

std::uint8_t Code(std::uint8_t statusClass, std::uint8_t nozzle) {
  return static_cast<std::uint8_t>(statusClass + nozzle);  // unmasked, as the host expects
}

// Authorized with nozzle 1..4.
bool HeldAuthorized(std::uint8_t status) {
  return InRange(status, kStatusAuthorized + 1, kStatusAuthorized + 4);
}

using StatusReply = std::array<std::uint8_t, kStatusReplyMax + 1>;

// The POLL and what its answer gives.
std::uint16_t PollAndRead(ROD30& d, std::uint8_t channel, std::uint8_t pump, StatusReply& reply) {
  reply[0] = kPollControl;
  if (d.Exchange(channel, pump, reply, 1, kStatusReplyMax) != 0) {
    throw ESerialIO(ESerialIO::Reason::CantGetSost);
  }
  if (d.ChannelState[channel] != kLineGood) return kStatusUnknown;

  if (wire::IsDataBlock(reply[1])) {
    // A lost ACK only makes the pump send the block again. Exchange turns a
    // failed Transact into a result; what lands here is a host's dispatcher
    // throwing outside Transact, which must not fail the poll either.
    try {
      wire::SendAck(d, channel, pump, reply[1]);
    } catch (...) {
    }
  }

  PumpStateEntry& state = d.PumpState[channel][pump];
  std::uint8_t& lastNozzle = d.LastNozzle[channel][pump];
  const int dc3 = FindTransaction(reply, dart::kDc3Nozzle);
  if (dc3 >= 0) {
    const std::uint8_t nozio = wire::ReadAt<dart::Dc3Nozzle>(reply, dc3, dart::kDc3Length).nozio;
    // Out with a nozzle number: more than the bare out bit.
    lastNozzle =
        nozio > dart::kNozzleOut ? static_cast<std::uint8_t>(nozio & dart::kNozzleNumberMask) : 0;
  }
  const int dc1 = FindTransaction(reply, dart::kDc1Status);
  if (dc1 >= 0) {
    const auto status = wire::ReadAt<dart::Dc1Status>(reply, dc1, dart::kDc1Length);
    return d.MapPumpStatus(channel, pump, static_cast<std::uint8_t>(status.state), lastNozzle);
  }
  if (dc3 >= 0) {
    std::uint8_t code = Code(kStatusNozzleLifted, lastNozzle);
    if (lastNozzle == 0) {
      code = kStatusIdle;
    } else if (InRange(state.Status, kStatusFilling, kStatusFilling + 4) ||
               InRange(state.Status, kStatusAuthorized, kStatusAuthorized + 4)) {
      code = state.Status;
    }
    state.Status = code;
    state.Returned = code;
  }
  return state.Status;
}

}  // namespace

std::uint16_t ROD30::PollStatus(std::uint8_t channel, std::uint8_t pump) {
  CheckAddress(channel, pump);
  StatusReply reply{};

  std::uint8_t& polls = PollCount[channel][pump];
  polls = static_cast<std::uint8_t>(polls + 1);
  if (polls > kPollsPerStatusRequest) {
    polls = 0;
    // Deliberately without the sequence guard.
    const auto length =
        static_cast<std::uint8_t>(dart::Cd1Command{dart::command::kReturnStatus}.Encode(reply));
    if (Exchange(channel, pump, reply, length, wire::kCommandReplyMax) != 0) {
      throw ESerialIO(ESerialIO::Reason::CantGetSost);
    }
  }

  return PollAndRead(*this, channel, pump, reply);
}

std::uint16_t ROD30::PollPlain(std::uint8_t channel, std::uint8_t pump, std::uint8_t nozzleCount) {
  CheckAddress(channel, pump);
  NozzleCount[channel][pump] = nozzleCount;
  StatusReply reply{};
  return PollAndRead(*this, channel, pump, reply);
}

std::uint8_t ROD30::MapPumpStatus(std::uint8_t channel, std::uint8_t pump, std::uint8_t dc1Status,
                                  std::uint8_t nozzle) {
  PumpStateEntry& state = PumpState[channel][pump];
  const auto liftedOrIdle = [nozzle] {
    return nozzle != 0 ? Code(kStatusNozzleLifted, nozzle) : kStatusIdle;
  };

  std::uint8_t code = kStatusIdle;
  using Dc1 = dart::PumpState;  // ROD30::PumpState is the driver's table
  switch (static_cast<Dc1>(dc1Status)) {
    case Dc1::NotProgrammed:
    case Dc1::FillingCompleted:
    case Dc1::SwitchedOff:
      code = liftedOrIdle();
      // Back to idle from anything else: stop the pump, once.
      if (nozzle == 0 && state.Returned != kStatusIdle)
        HaltPump(channel, pump, wire::kOwnHaltFirst, wire::kOwnHaltSecond);
      break;
    case Dc1::Reset:
      code = HeldAuthorized(state.Status) ? Code(kStatusAuthorized, nozzle) : liftedOrIdle();
      break;
    case Dc1::Authorized:
      code = Code(kStatusAuthorized, nozzle);
      break;
    case Dc1::Filling:
      code = nozzle != 0 ? Code(kStatusFilling, nozzle) : state.Status;
      break;
    case Dc1::MaxReached:
      code = kStatusFilling;
      break;
    default:  // 3, suspended (8) and 9..255
      code = kStatusIdle;
      break;
  }

  // A pump authorized for nozzle 1..4 that reports the nozzle lifted keeps
  // its authorized code for one more mapping.
  if (InRange(code, kStatusNozzleLifted + 1, kStatusNozzleLifted + 5) &&
      HeldAuthorized(state.Status) && state.Returned != kHoldMarker) {
    state.Returned = kHoldMarker;
    return state.Status;
  }
  state.Status = code;
  state.Returned = code;
  return code;
}

void ROD30::GetPumpState(std::uint8_t channel, std::uint8_t pump, std::uint8_t nozzleCount,
                         PumpStatusRecord& result) {
  CheckAddress(channel, pump);
  NozzleCount[channel][pump] = nozzleCount;
  const auto code = static_cast<std::uint8_t>(PollStatus(channel, pump));
  result.at(0) = code;
  result.at(1) = 0;
  result.at(14) = code & 0x07;
  result.at(15) = 0;
}

}  // namespace dartline
