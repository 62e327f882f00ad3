// Options of the simulated pumps: for `dartline sim` and for the embedded
// simulated line the other commands use without --port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "dartline/sim/customer.hpp"
#include "dartline/sim/faults.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/pump.hpp"
#include "line_commands/line_flags.hpp"

namespace dartline::tools {

struct SimOptions {
  int pumps = 1;
  int nozzles = 1;
  double flowRate = 0.5;  // volume units per second
  int responseDelayMs = 3;
  bool customer = true;  // an automatic customer at every pump
  int liftNozzle = 0;    // the nozzle the customers lift; 0: the command's nozzle (or 1)
  int liftAfterMs = 1000;
  int hangUpAfterMs = 1000;
  std::vector<std::string> faults;  // "KIND=PROBABILITY"
  // A confused pump: CD1 commands acknowledged and ignored, or refused (NAK).
  std::vector<std::string> ignored;
  std::vector<std::string> refused;
  std::uint64_t seed = 1;
};

// `group`: the option group's title in --help. Returns the options that
// shape only a simulated line (all but --pumps), for RefuseSimOptionsWithPort.
// `whileTimeRuns` false leaves out the flow and the customers, which a
// command that ends after a few exchanges never lets act.
std::vector<CLI::Option*> AddSimOptions(CLI::App& app, SimOptions& options,
                                        const std::string& group, bool whileTimeRuns = true);
// Throws CliError (usage) when one of `options` was given together with --port.
void RefuseSimOptionsWithPort(const LineFlags& line, const std::vector<CLI::Option*>& options);

sim::PumpSettings PumpSettingsOf(const SimOptions& options);
// `nozzle`: the nozzle lifted unless --lift-nozzle says; 0: the first the
// pump allows.
sim::AutomaticCustomerSettings CustomerSettingsOf(const SimOptions& options, int nozzle);
// Parses --fault values; throws CliError on a bad one.
sim::FaultRates FaultRatesOf(const SimOptions& options);
// The names --fault takes, "a, b, c".
std::string FaultNames();

}  // namespace dartline::tools
