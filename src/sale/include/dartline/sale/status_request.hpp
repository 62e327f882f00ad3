// The status request the sale engine sends itself, and what it makes of
// states. Hosts that send single commands use it too.
#pragma once

#include <cstdint>

#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"

namespace dartline::sale {

// Asks the pump to report its status (DC1, DC3) afresh: it answers at the
// next poll. The driver sends the same request on every third poll; a sale
// cannot wait for that. ESerialIO "Can't GetSost" when the exchange fails.
//
// It is also the harmless first block a new driver sends a pump: a driver
// numbers its blocks from 1, and a pump acknowledges a block whose number
// repeats the last one it accepted (perhaps from a driver before this one)
// without acting on it. Sent first, this request takes that loss, so the
// command after it is carried out.
void AskStatus(ROD30& driver, std::uint8_t channel, std::uint8_t pump);

// Asks for a fresh status report and polls for it, `attempts` times at most.
// True once a new report has come: reports.Of(channel, pump).state is the
// pump's state now. ESerialIO when an exchange fails.
bool FreshReport(ROD30& driver, PumpReports& reports, std::uint8_t channel, std::uint8_t pump,
                 int attempts);

// A state in which the pump may dispense or resume dispensing.
constexpr bool Live(std::uint8_t state) noexcept {
  return state == kStateAuthorized || state == kStateFilling || state == kStateMaxReached ||
         state == kStateSuspended;
}

}  // namespace dartline::sale
