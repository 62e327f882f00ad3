// The fuel point states a till sees, from every DC1 state with and without a
// sale, a nozzle out, and the station's own closed and suspended.
#include <gtest/gtest.h>

#include <vector>

#include "service/fuel_point.hpp"

namespace dartline::service {
namespace {

TEST(FuelPoint, EachPumpStateMapsToOneFuelPointState) {
  struct Case {
    FuelPointInputs in;
    FuelPoint expected;
  };
  constexpr std::uint8_t kNone = 0xFF;
  // online, DC1, nozzle, sale running, closed, suspended by the station, unpaid
  const std::vector<Case> cases = {
      {{false, 5, 0, false}, FuelPoint::Inoperative},  // silent: its last state no longer holds
      {{false, 4, 1, true}, FuelPoint::Inoperative},
      {{true, kNone, 0, false}, FuelPoint::Inoperative},
      {{true, 0, 0, false}, FuelPoint::Inoperative},  // not programmed
      {{true, 0, 1, false}, FuelPoint::Inoperative},
      {{true, 7, 0, false}, FuelPoint::Inoperative},  // switched off
      {{true, 3, 0, false}, FuelPoint::Inoperative},  // a code the pumps do not define
      {{true, 5, 0, false}, FuelPoint::Idle},
      {{true, 1, 0, false}, FuelPoint::Idle},
      {{true, 5, 2, false}, FuelPoint::Calling},
      {{true, 1, 1, false}, FuelPoint::Calling},
      {{true, 1, 0, true}, FuelPoint::Authorized},  // reset on the way to authorized
      {{true, 1, 1, true}, FuelPoint::Authorized},
      {{true, 2, 0, false}, FuelPoint::Authorized},  // another host's too
      {{true, 2, 1, true}, FuelPoint::Authorized},
      {{true, 4, 1, true}, FuelPoint::Fuelling},
      {{true, 6, 1, true}, FuelPoint::Completed},  // preset reached, nozzle still out
      {{true, 5, 0, true}, FuelPoint::Completed},
      {{true, 5, 1, true}, FuelPoint::Completed},
      {{true, 8, 1, true}, FuelPoint::Suspended},
      {{true, 5, 0, false, true}, FuelPoint::Closed},
      {{true, 5, 1, false, true}, FuelPoint::Closed},  // no calling at a closed pump
      {{true, 1, 0, true, true}, FuelPoint::Closed},
      {{true, 0, 0, false, true}, FuelPoint::Inoperative},  // closed, but it cannot sell anyway
      {{true, 4, 1, true, true}, FuelPoint::Fuelling},  // closed while filling: the filling shows
      {{true, 8, 1, true, true}, FuelPoint::Suspended},
      {{true, 4, 1, true, false, true}, FuelPoint::Suspended},  // held before the pump says
      {{true, 5, 0, false, false, true}, FuelPoint::Idle},      // nothing left to hold
      {{false, 8, 1, true, false, true}, FuelPoint::Inoperative},
      {{true, 5, 0, false, false, false, true}, FuelPoint::Completed},  // not closed yet
      {{true, 1, 0, false, false, false, true}, FuelPoint::Completed},
      {{true, 5, 1, false, false, false, true}, FuelPoint::Calling},  // the next customer
      {{true, 4, 1, true, false, false, true}, FuelPoint::Fuelling},
      {{true, 5, 0, false, true, false, true}, FuelPoint::Closed},
      {{false, 5, 0, false, false, false, true}, FuelPoint::Inoperative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "online " << c.in.online << " DC1 " << int(c.in.pumpState) << " nozzle "
                 << c.in.nozzle << " sale " << c.in.saleRunning << " closed " << c.in.closed
                 << " held " << c.in.suspendedByStation << " unpaid " << c.in.unpaid);
    EXPECT_STREQ(FuelPointName(FuelPointOf(c.in)), FuelPointName(c.expected));
  }
}

}  // namespace
}  // namespace dartline::service
