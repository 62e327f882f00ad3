// How a station runs: its clock, its sales without a POS, its engines' timings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "dartline/sale/sale_engine.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "service/config.hpp"

namespace dartline::service {

struct StationOptions {
  // Simulated lines run on their own virtual clock, as fast as they can
  // (tests); otherwise in real time at their wire's speed.
  bool virtualTime = false;
  // A nozzle lifted at an idle pump starts a sale without a preset (a station
  // without a POS: the embedded forecourt).
  bool authorizeOnLift = false;
  sale::EngineSettings engine;
  // Customers of a simulated pump; unset: customers who arrive now and then,
  // where the line's configuration asks for customers.
  std::function<std::unique_ptr<sim::Customer>(sim::SimulatedPump&, const PumpConfig&)> customer;
  // A simulated line of the caller's for line N (nullptr: the station makes
  // its own): its pumps outlive the station, as real pumps outlive a restart.
  // The caller sets up its pumps and customers and must not touch it while a
  // station runs on it.
  std::function<sim::SimulatedLine*(int line)> simulatedLine;
  // A pump that cannot be reached while its unfinished sale is recovered is
  // asked again after this long; the sale stays open meanwhile.
  std::chrono::milliseconds recoveryRetry{10'000};
  // Polls in a row without an answer before a pump shows offline.
  int offlineAfter = 3;
  std::chrono::milliseconds healthEvery{5000};
  // A station that stops first stops the sales under way and reads them out.
  // false leaves them as a crash would, for the next start's recovery (tests
  // of that recovery without killing a process).
  bool endSalesOnStop = true;
};

}  // namespace dartline::service
