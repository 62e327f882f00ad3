// A forecourt for end-to-end tests: the driver on our line service over a
// simulated line, with the driver's pauses on the line's virtual clock.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>

#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/virtual_sleep.hpp"

namespace dartline::e2e {

inline constexpr std::uint8_t kChannel = 1;

struct Forecourt {
  explicit Forecourt(std::initializer_list<std::pair<std::uint8_t, sim::PumpSettings>> pumps,
                     const line::LineOptions& options = {},
                     const sim::SimulatedLineSettings& lineSettings = {})
      : line(lineSettings), service(options) {
    for (const auto& [number, settings] : pumps) line.AddPump(number, settings);
    service.Attach(kChannel, line);
    driver.reset(GetRO30(0, 0, &service));
    driver->SetupChannel(kChannel);
  }

  sim::SimulatedPump& Pump(std::uint8_t number) { return *line.Pump(number); }
  std::uint8_t ChannelState() { return driver->GetChannelState(kChannel); }

  sim::SimulatedLine line;
  line::LineService service;
  sim::VirtualSleep sleep{line};
  std::unique_ptr<ROD30> driver;
};

}  // namespace dartline::e2e
