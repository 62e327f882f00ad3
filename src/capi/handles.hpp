// The two handles a host holds: a line (the line service with one carrier on
// line 1) and the driver bound to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dartline/line/forced_settings.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/line/serial_transport.hpp"
#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "handle.hpp"

struct dl_line : dartline::capi::Handle {
  static constexpr std::uint8_t kChannel = 1;

  // Exactly one of the two carriers.
  std::unique_ptr<dartline::sim::SimulatedLine> simulated;
  std::vector<std::unique_ptr<dartline::sim::AutomaticCustomer>> customers;
  std::unique_ptr<dartline::line::SerialTransport> serial;
  // The character format the host chose, whatever the driver configures.
  std::optional<dartline::line::ForcedSettings> carrier;

  dartline::line::LineService service;
  // The driver talks through this: it notes what each pump reports.
  dartline::sale::PumpReports reports{service};
  dl_driver* driver = nullptr;

  ~dl_line() { service.Detach(kChannel); }

  // The line's last failure in words, "" when there is none.
  std::string Problem() { return service.Problem(kChannel); }
};

struct dl_driver : dartline::capi::Handle {
  dl_line* line = nullptr;
  std::unique_ptr<dartline::ROD30> rod30;
};
