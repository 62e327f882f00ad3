// The one request the sale engine sends itself, and what it makes of states.
#pragma once

#include <cstdint>

#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"

namespace dartline::sale {

// Asks the pump to report its status (DC1, DC3) afresh: it answers at the
// next poll. The driver sends the same request on every third poll; a sale
// cannot wait for that. ESerialIO "Can't GetSost" when the exchange fails.
void AskStatus(ROD30& driver, std::uint8_t channel, std::uint8_t pump);

// A state in which the pump may dispense or resume dispensing.
constexpr bool Live(std::uint8_t state) noexcept {
  return state == kStateAuthorized || state == kStateFilling || state == kStateMaxReached ||
         state == kStateSuspended;
}

}  // namespace dartline::sale
