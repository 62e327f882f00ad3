#include "dartline/rod30.hpp"

namespace dartline {

void ROD30::PresetVolume(int32, int32, int32, int32, double) { throw EAbstractError(); }
void ROD30::PresetAmount(int32, int32, int32, int32, double) { throw EAbstractError(); }

}  // namespace dartline
