#include "dartline/rod30.hpp"

namespace dartline {

void ROD30::ResetPump(int32, int32) { throw EAbstractError(); }
void ROD30::AllowNozzles(int32, int32, int32) { throw EAbstractError(); }
void ROD30::Authorize(int32, int32, int32) { throw EAbstractError(); }
void ROD30::AuthorizeEx(int32, int32, int32, int32) { throw EAbstractError(); }
void ROD30::HaltPump(int32, int32, int32, int32) { throw EAbstractError(); }
void ROD30::StopPump(int32, int32, int32) { throw EAbstractError(); }
void ROD30::StopPumpEx(int32, int32, int32, std::uint8_t) { throw EAbstractError(); }
void ROD30::SetPumpParameters(int32, int32, int32, int32) { throw EAbstractError(); }

}  // namespace dartline
