#include "dartline/rod30.hpp"

namespace dartline {

std::uint16_t ROD30::PollStatus(std::uint8_t, std::uint8_t) { throw EAbstractError(); }
std::uint8_t ROD30::MapPumpStatus(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
  throw EAbstractError();
}
void ROD30::GetPumpState(std::uint8_t, std::uint8_t, std::uint8_t, PumpStatusRecord&) {
  throw EAbstractError();
}

}  // namespace dartline
