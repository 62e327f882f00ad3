#include "dartline/rod30.hpp"

namespace dartline {

void ROD30::SetPrice(int32, int32, int32, int32, int32, double) { throw EAbstractError(); }

}  // namespace dartline
