#include "dartline/rod30.hpp"

namespace dartline {

double ROD30::ReadFilling(int32, int32, double&) { throw EAbstractError(); }
void ROD30::ReadFillingAndUnlock(int32, int32, double&, double&) { throw EAbstractError(); }
void ROD30::ReadTotals(int32, int32, int32, double&, double&, int32, int32) {
  throw EAbstractError();
}

}  // namespace dartline
