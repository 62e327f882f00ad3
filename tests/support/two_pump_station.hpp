// The test station of the service and POS tests: pumps 11 and 12 at
// addresses 1 and 2 of one simulated line without customers of its own,
// each with 95 on nozzle 1 and diesel on nozzle 2; a pump may hold many sales
// not closed yet.
#pragma once

#include "service/config.hpp"

namespace dartline::support {

inline service::StationConfig TwoPumps() {
  service::StationConfig c;
  c.grades = {{"95", 165}, {"diesel", 155}};
  c.unpaidLimit = 100;  // the tests sell on without closing every sale
  service::LineConfig line;
  line.number = 1;
  line.customers = false;
  c.lines.push_back(line);
  for (int a = 1; a <= 2; ++a) {
    service::PumpConfig p;
    p.id = 10 + a;
    p.line = 1;
    p.address = a;
    p.grades = {"95", "diesel"};
    c.pumps.push_back(p);
  }
  return c;
}

}  // namespace dartline::support
