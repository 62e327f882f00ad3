/*
 * Declares the command-line options of the simulated pumps and turns the parsed values into
 * settings for the simulated line. AddSimOptions binds the options to a SimOptions and lets CLI11
 * check the numeric ranges. After parsing, PumpSettingsOf, CustomerSettingsOf and FaultRatesOf
 * convert that struct. What CLI11 was not told to check, such as command names, fault kinds and
 * how values fit together, is checked in these conversions and thrown as a CliError with the usage
 * exit code.
 */
#include "simulator/sim_options.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

#include "cli_error.hpp"
#include "common/figures.hpp"

namespace dartline::tools {
namespace {

using sim::FaultKind;

// Serves both the parsing of --fault and the list of kinds in its help. The array has one place
// per fault kind, so a new kind needs an entry here: a place left over would hold a null name,
// which FaultRatesOf would compare with a string.
constexpr std::array<std::pair<const char*, FaultKind>, sim::kFaultKinds> kFaultNames{{
    {"no-answer", FaultKind::NoAnswer},
    {"nak", FaultKind::Nak},
    {"corrupt", FaultKind::CorruptByte},
    {"cut", FaultKind::CutOnce},
    {"cut-repeated", FaultKind::CutRepeated},
    {"foreign", FaultKind::ForeignAddress},
    {"noise-before", FaultKind::NoiseBefore},
    {"noise-after", FaultKind::NoiseAfter},
    {"pieces", FaultKind::OddPieces},
    {"short-damaged", FaultKind::ShortReplyDamaged},
    {"bit-flip", FaultKind::BitFlip},
    {"bursts", FaultKind::Bursts},
    {"duplicate", FaultKind::DuplicatedByte},
    {"drop", FaultKind::DroppedByte},
    {"host-damaged", FaultKind::HostFrameDamaged},
    {"stray-echo", FaultKind::StrayEcho},
}};

// The CD1 commands a confused pump may ignore or refuse, by name.
constexpr std::array<std::pair<const char*, std::uint8_t>, 4> kCommandNames{{
    {"reset", dart::command::kReset},
    {"authorize", dart::command::kAuthorize},
    {"stop", dart::command::kStop},
    {"status", dart::command::kReturnStatus},
}};

// Folds the names into one mask with a bit for each command: "reset" and "stop" give those two
// bits together. Naming a command twice changes nothing, and an empty list gives 0. The option's
// name is passed in only for the error message.
std::uint16_t CommandBits(const std::vector<std::string>& names, const char* option) {
  std::uint16_t bits = 0;
  for (const std::string& name : names) {
    bool known = false;
    for (const auto& [n, code] : kCommandNames) {
      if (name != n) continue;
      // The OR is computed as int, hence the cast back to 16 bits.
      bits = static_cast<std::uint16_t>(bits | sim::CommandBit(code));
      known = true;
    }
    if (!known)
      throw CliError(kExitUsage, fmt::format("{} {}: unknown command (reset, authorize, stop, "
                                             "status)",
                                             option, name));
  }
  return bits;
}

}  // namespace

std::string FaultNames() {
  std::string names;
  for (const auto& [name, kind] : kFaultNames)
    names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
  // "all" is not in the table; FaultRatesOf treats it separately, so it is added by hand.
  return names + ", all";
}

// Returns the options that make sense only for the embedded line, for RefuseSimOptionsWithPort.
// --pumps is registered but left out of that list, so it stays usable with a port. The options
// keep references into o, which must outlive the parsing. Without whileTimeRuns the flow and
// customer options do not exist, and their fields keep their defaults.
std::vector<CLI::Option*> AddSimOptions(CLI::App& app, SimOptions& o, const std::string& group,
                                        bool whileTimeRuns) {
  app.add_option("--pumps", o.pumps, "number of pumps, 1..N")
      ->check(WholeIn(1, 32))
      ->capture_default_str()
      ->group(group);
  std::vector<CLI::Option*> simOnly;
  simOnly.push_back(app.add_option("--nozzles", o.nozzles, "nozzles of each pump")
                        ->check(WholeIn(1, 15))
                        ->capture_default_str()
                        ->group(group));
  simOnly.push_back(app.add_option("--response-delay", o.responseDelayMs, "pump answer time in ms")
                        ->check(WholeIn(0, 1000))
                        ->capture_default_str()
                        ->group(group));
  // The flow and the customers act only while the simulated clock runs.
  if (whileTimeRuns) {
    simOnly.push_back(app.add_option("--flow-rate", o.flowRate,
                                     "fuel flow while filling, volume units per second")
                          ->check(DecimalIn(0.01, 1000))
                          ->capture_default_str()
                          ->group(group));
    // The leading "!" makes this a negated flag in CLI11: giving --no-customer stores false in
    // o.customer.
    simOnly.push_back(app.add_flag("!--no-customer", o.customer,
                                   "no automatic customer (by default one lifts the nozzle after "
                                   "each authorization, fills and hangs up)")
                          ->group(group));
    simOnly.push_back(
        app.add_option(
               "--lift-nozzle", o.liftNozzle,
               "customer: the nozzle to lift (default: the command's --nozzle; for sim, the "
               "first nozzle the pump allows)")
            ->check(WholeIn(1, 15))
            ->group(group));
    simOnly.push_back(
        app.add_option("--lift-after", o.liftAfterMs, "customer: ms from authorization to lifting")
            ->check(WholeIn(0, 600000))
            ->capture_default_str()
            ->group(group));
    simOnly.push_back(app.add_option("--hang-up-after", o.hangUpAfterMs,
                                     "customer: ms from the end of fuel to hanging up")
                          ->check(WholeIn(0, 600000))
                          ->capture_default_str()
                          ->group(group));
  }
  simOnly.push_back(app.add_option("--fault", o.faults,
                                   fmt::format("inject faults, KIND=PROBABILITY per exchange "
                                               "(e.g. nak=0.05); kinds: {}",
                                               FaultNames()))
                        ->group(group));
  // Collects names into a list without checking them; an unknown one is reported only when
  // PumpSettingsOf runs.
  simOnly.push_back(app.add_option("--ignore", o.ignored,
                                   "a confused pump: acknowledges this command and does nothing "
                                   "(reset, authorize, stop, status)")
                        ->group(group));
  simOnly.push_back(app.add_option("--refuse", o.refused,
                                   "a confused pump: answers this command with NAK (reset, "
                                   "authorize, stop, status)")
                        ->group(group));
  simOnly.push_back(app.add_option("--seed", o.seed, "seed of the random faults")
                        ->check(WholeIn(0, 999'999'999'999))
                        ->capture_default_str()
                        ->group(group));
  return simOnly;
}

// Without a port the embedded line is in use and every option is welcome. Otherwise the first one
// actually given is refused; count() is 0 for an option that merely holds its default, so defaults
// do not trigger this.
void RefuseSimOptionsWithPort(const LineFlags& line, const std::vector<CLI::Option*>& options) {
  if (line.port.empty()) return;
  for (const CLI::Option* option : options) {
    if (option->count() == 0) continue;
    throw CliError(kExitUsage,
                   fmt::format("{} shapes the embedded simulated line; it does not apply with "
                               "--port {}",
                               option->get_name(), line.port));
  }
}

sim::PumpSettings PumpSettingsOf(const SimOptions& o) {
  sim::PumpSettings s;
  // The narrowing is harmless for parsed values, since --nozzles accepts only 1 to 15.
  s.nozzles = static_cast<std::uint8_t>(o.nozzles);
  // Converts to hundredths of a volume unit per second: 0.5 becomes 50. Rounding matters because
  // 0.29 * 100 is slightly below 29 in floating point and plain truncation would give 28.
  s.flowRate = std::llround(o.flowRate * 100.0);
  s.responseDelay = std::chrono::milliseconds(o.responseDelayMs);
  s.ignoredCommands = CommandBits(o.ignored, "--ignore");
  s.refusedCommands = CommandBits(o.refused, "--refuse");
  return s;
}

sim::AutomaticCustomerSettings CustomerSettingsOf(const SimOptions& o, int nozzle) {
  sim::AutomaticCustomerSettings s;
  // --lift-nozzle wins over the nozzle the caller passes. If both are 0 the result is 0, which
  // names no particular nozzle and so skips the range check. With --lift-nozzle 3 and --nozzles 2
  // the check throws.
  const int lifted = o.liftNozzle > 0 ? o.liftNozzle : nozzle;
  if (lifted != 0 && lifted > o.nozzles) {
    throw CliError(kExitUsage, fmt::format("nozzle {}: the simulated pumps have {} nozzle(s) "
                                           "(--nozzles)",
                                           lifted, o.nozzles));
  }
  s.nozzle = static_cast<std::uint8_t>(lifted);
  s.liftAfter = std::chrono::milliseconds(o.liftAfterMs);
  s.hangUpAfter = std::chrono::milliseconds(o.hangUpAfterMs);
  return s;
}

// Turns each KIND=PROBABILITY into a rate in parts per million. The options are first checked one
// by one, then their rates together.
sim::FaultRates FaultRatesOf(const SimOptions& o) {
  sim::FaultRates rates;
  std::uint64_t sum = 0;
  for (const std::string& option : o.faults) {
    const auto eq = option.find('=');
    // Without a "=" eq is npos, so the name is the whole option and p stays at -1. The range check
    // below then rejects it, as it does a value that is not a number.
    const std::string name = option.substr(0, eq);
    double p = -1;
    if (eq != std::string::npos) p = ParseDecimal(option.substr(eq + 1)).value_or(-1);
    // Written as a negated range so that a NaN, for which both comparisons are false, would be
    // refused too.
    if (!(p >= 0.0 && p <= 1.0))
      throw CliError(
          kExitUsage,
          fmt::format("--fault {}: expected KIND=PROBABILITY with 0 <= PROBABILITY <= 1", option));
    // Whole parts per million let the sum below be exact: 0.05 becomes 50000, and anything under
    // half a millionth rounds to 0.
    const auto ppm = static_cast<std::uint32_t>(std::llround(p * 1e6));
    bool known = false;
    for (const auto& [n, kind] : kFaultNames) {
      // "all" gives every kind the full probability instead of sharing it out. With the 16 kinds
      // of the table, all=0.05 adds up to 800000 and passes, while all=0.07 makes 1120000 and is
      // refused below.
      if (name != n && name != "all") continue;
      rates.Set(kind, ppm);
      known = true;
    }
    if (!known)
      throw CliError(kExitUsage,
                     fmt::format("--fault {}: unknown kind (kinds: {})", option, FaultNames()));
  }
  // Added up only after the last option, so the limit holds for the combination: nak=0.6 and
  // cut=0.5 are each valid but make 1100000 together. A sum of exactly 1000000 is accepted.
  for (std::uint32_t ppm : rates.perMillion) sum += ppm;
  if (sum > 1'000'000)
    throw CliError(kExitUsage, "--fault: the probabilities add up to more than 1");
  return rates;
}

}  // namespace dartline::tools
