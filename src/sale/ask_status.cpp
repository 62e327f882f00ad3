#include <array>

#include "dartline/dart_codes.hpp"
#include "dartline/exceptions.hpp"
#include "transactions.hpp"

namespace dartline::sale {

void AskStatus(ROD30& driver, std::uint8_t channel, std::uint8_t pump) {
  std::array<std::uint8_t, 4> block = {dart::kCd1Command, 1, dart::command::kReturnStatus, 0};
  driver.SequenceGuard(channel, pump);
  if (driver.Exchange(channel, pump, block, 3, 3) != 0)
    throw ESerialIO(ESerialIO::Reason::CantGetSost);
}

}  // namespace dartline::sale
