// The fuel point state a till sees, from what the pump reports of itself and
// what the service knows of it. Pure: any thread may call it.
//
//   pump / service                                        fuel point
//   not answering, line down, or no state reported yet    inoperative
//   DC1 0 not programmed, 7 switched off, any other code  inoperative
//   closed by the station, and not dispensing             closed
//   DC1 8 suspended, or suspended by the station          suspended
//   DC1 4 filling                                         fuelling
//   DC1 2 authorized                                      authorized
//   DC1 6 preset reached                                  completed
//   DC1 1 reset or 5 filling completed:
//     with a sale of the service's: 1 (being authorized)  authorized
//                                   5 (filling ended)     completed
//     without one, a nozzle out                           calling
//     without one, no nozzle out, an ended sale not closed  completed
//     without one, no nozzle out, every sale closed       idle
//
// "Dispensing" is DC1 2, 4, 6 or 8: a pump closed while a customer fills
// shows the filling until it ends. A sale the service has just been asked for
// also reads completed from DC1 5 for the moment until the pump reports the
// reset the sale engine sends first.
#pragma once

#include <cstdint>

#include "service/forecourt.hpp"

namespace dartline::service {

struct FuelPointInputs {
  bool online = false;              // the pump answers on a line that is up
  std::uint8_t pumpState = 0xFF;    // the pump's DC1 state; 0xFF: none reported yet
  int nozzle = 0;                   // the nozzle out of its holder; 0 none
  bool saleRunning = false;         // the service runs a sale on the pump
  bool closed = false;              // the station closed it to sales
  bool suspendedByStation = false;  // the station holds its filling
  bool unpaid = false;              // an ended sale of the pump is not closed yet
};

FuelPoint FuelPointOf(const FuelPointInputs& in) noexcept;

// The inputs a pump's view holds (the station's suspension is not in it yet).
inline FuelPointInputs FuelPointInputsOf(const PumpView& view) noexcept {
  return {view.online, view.pumpState, view.nozzle,         view.sale.has_value(),
          view.closed, false,          !view.unpaid.empty()};
}

}  // namespace dartline::service
