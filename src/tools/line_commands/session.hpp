// One line with the driver on it, for the line commands: a serial device
// (--port) or the embedded simulated line with its pumps and customers.
//
// Construction sets the line up (opens the device, SetupChannel) and throws
// CliError with a clear message when that fails. Driver calls go through
// Call(), which turns an ESerialIO into a CliError that names the line's
// failure as well.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_error.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/line/forced_settings.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/line/serial_transport.hpp"
#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "decode/trace_printer.hpp"
#include "line_commands/line_flags.hpp"
#include "simulator/sim_options.hpp"

namespace dartline::tools {

// The character format the options ask for.
line::LineSettings SettingsOf(const LineFlags& options);

class Session {
 public:
  // `nozzle`: the nozzle the embedded line's customers lift.
  Session(const LineFlags& line, const SimOptions& sim, int nozzle = 1);
  ~Session();

  ROD30& Driver() { return *driver_; }
  // What each pump reported itself, read beside the driver.
  sale::PumpReports& Reports() { return reports_; }
  // "line 1 on /dev/ttyUSB0", "line 1 on the simulated line".
  const std::string& Where() const { return where_; }
  // "pump 3 on line 1 on /dev/ttyUSB0"
  std::string PumpWhere(int pump) const;
  std::uint8_t Channel() const { return channel_; }
  bool Simulated() const { return simLine_ != nullptr; }
  sim::SimulatedLine* SimLine() { return simLine_.get(); }
  // The line's clock.
  line::Micros Now() const { return transport_->Now(); }
  // Lets time pass: a real pause on a serial line; on the simulated line its
  // clock moves on, and with a speed set the pause is also taken for real,
  // divided by the speed, so a sale can be watched as it happens.
  void Wait(std::chrono::milliseconds pause);
  void SetSpeed(double speed) { speed_ = speed; }

  // ESerialIO becomes CliError "<context>: <message> (<line failure>)",
  // context naming the pump, the line and the operation.
  template <typename F>
  decltype(auto) Call(const std::string& context, F&& f) {
    try {
      return f(*driver_);
    } catch (const ESerialIO& e) {
      throw CliError(kExitFailure, Explain(context + ": " + Cp1251ToUtf8(e.what())));
    }
  }
  // GetPumpState with the nozzle count, polling on until the pump has told
  // its status (at most three polls). Call it through Call().
  std::uint16_t FirstStatus(std::uint8_t pump, std::uint8_t nozzles);

  // The line's last failure in words, "" when there is none.
  std::string LineProblem();
  std::string Explain(const std::string& message);

 private:
  std::uint8_t channel_;
  std::string where_;
  double speed_ = 0;
  std::unique_ptr<sim::SimulatedLine> simLine_;
  std::vector<std::unique_ptr<sim::Customer>> customers_;
  std::optional<sim::VirtualSleep> virtualSleep_;
  std::unique_ptr<line::SerialTransport> serial_;
  std::unique_ptr<line::ForcedSettings> transport_;
  line::LineService service_;
  sale::PumpReports reports_{service_};
  TracePrinter trace_;
  std::unique_ptr<ROD30> driver_;
};

}  // namespace dartline::tools
