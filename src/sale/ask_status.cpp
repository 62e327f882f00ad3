/*
 * Asks a pump for its status and polls until PumpReports counts a new state report, so that a
 * caller never takes an old state for the answer.
 */
#include <array>

#include "dartline/dart_codes.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/sale/status_request.hpp"

namespace dartline::sale {

void AskStatus(ROD30& driver, std::uint8_t channel, std::uint8_t pump) {
  std::array<std::uint8_t, 4> block = {dart::kCd1Command, 1, dart::command::kReturnStatus, 0};
  driver.SequenceGuard(channel, pump);
  if (driver.Exchange(channel, pump, block, 3, 3) != 0)
    throw ESerialIO(ESerialIO::Reason::CantGetSost);
}

bool FreshReport(ROD30& driver, PumpReports& reports, std::uint8_t channel, std::uint8_t pump,
                 int attempts) {
  // Taken before the first request; a block the pump merely repeats does not move this counter, so
  // it cannot pass as fresh.
  const std::uint32_t mark = reports.Of(channel, pump).stateReports;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    AskStatus(driver, channel, pump);
    driver.PollStatus(channel, pump);
    if (reports.Of(channel, pump).stateReports != mark) return true;
  }
  return false;
}

}  // namespace dartline::sale
