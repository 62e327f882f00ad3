// The simulated pumps' own record, as a small text file a test or an operator
// can read while `dartline sim` runs: one line per pump and one per nozzle,
//   pump 1 state 4 nozzle 1 volume 120 amount 198
//   pump 1 nozzle 1 total 3000 amount 4950 fillings 3
// figures in hundredths. Written whole to a temporary file and renamed over
// the old one, so a reader never sees half of it.
#pragma once

#include <string>

#include "dartline/sim/line.hpp"

namespace dartline::tools {

std::string SimStatusText(sim::SimulatedLine& line, int pumps);
// False when the file could not be written.
bool WriteSimStatus(const std::string& path, const std::string& text);

}  // namespace dartline::tools
