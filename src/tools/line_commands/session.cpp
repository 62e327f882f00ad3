/*
 * Builds the stack a line command talks through, from the bottom up: a carrier (simulated line or
 * serial port), the forced settings around it, the line service on the channel, and the driver on
 * top. Commands then talk to the driver, while the words for a failure come from the service.
 * Teardown starts at the driver again.
 */
#include "line_commands/session.hpp"

#include <fmt/format.h>

#include <thread>

#include "dartline/line/line_errors.hpp"
#include "dartline/ro30.hpp"

namespace dartline::tools {

line::LineSettings SettingsOf(const LineFlags& o) {
  line::LineSettings s;
  s.baud = o.baud;
  s.parity = o.parity == "none"   ? line::Parity::None
             : o.parity == "even" ? line::Parity::Even
                                  : line::Parity::Odd;
  s.stopBits = static_cast<std::uint8_t>(o.stopBits);
  return s;
}

Session::Session(const LineFlags& o, const SimOptions& simOptions, int nozzle)
    : channel_(static_cast<std::uint8_t>(o.line)),
      where_(fmt::format("line {} on {}", o.line, o.port.empty() ? "the simulated line" : o.port)) {
  const line::LineSettings settings = SettingsOf(o);
  // Not an owner: simLine_ or serial_ keeps the object alive, and the code after the branch need
  // not know which.
  line::Transport* carrier = nullptr;
  if (o.port.empty()) {
    sim::SimulatedLineSettings lineSettings;
    lineSettings.format = settings;
    lineSettings.echo = o.echo;  // a simulated two-wire adapter
    simLine_ = std::make_unique<sim::SimulatedLine>(lineSettings);
    for (int p = 1; p <= simOptions.pumps; ++p) {
      auto& pump = simLine_->AddPump(static_cast<std::uint8_t>(p), PumpSettingsOf(simOptions));
      if (!simOptions.customer) continue;
      customers_.push_back(
          std::make_unique<sim::AutomaticCustomer>(pump, CustomerSettingsOf(simOptions, nozzle)));
      // The line is handed the customer itself, whose address stays the same while customers_
      // grows, because the vector holds only pointers.
      simLine_->AddCustomer(*customers_.back());
    }
    simLine_->SetRandomFaults(simOptions.seed, FaultRatesOf(simOptions));
    virtualSleep_.emplace(*simLine_);
    carrier = simLine_.get();
  } else {
    serial_ =
        std::make_unique<line::SerialTransport>(o.port, line::SerialOptions{.rs485 = o.rs485});
    // Open it once here so that a device that cannot be opened is reported
    // as such, before the driver reads it as a silent line.
    const auto status = serial_->Open(settings);
    if (!status) throw CliError(kExitFailure, status.detail);
    carrier = serial_.get();
  }
  transport_ = std::make_unique<line::ForcedSettings>(*carrier, settings);
  service_.Attach(channel_, *transport_);
  // Read, change and write back, so that options without a flag keep the service's values.
  auto lineOptions = service_.Options(channel_);
  lineOptions.retries = static_cast<std::uint8_t>(o.retries);
  lineOptions.gap = std::chrono::milliseconds(o.gapMs);
  lineOptions.echo = o.echo;
  service_.SetOptions(channel_, lineOptions);
  if (o.trace) service_.SetTrace(&trace_);
  // The driver is given the address of reports_, which is declared before driver_ and so outlives
  // it.
  driver_.reset(GetRO30(0, 0, &reports_));
  if (!driver_) throw CliError(kExitFailure, "out of memory");
  driver_->SetupChannel(channel_);
  if (service_.GetLineError(channel_) != 0)
    throw CliError(kExitFailure, fmt::format("cannot set up {}: {}", where_, LineProblem()));
}

// The driver goes first, while its channel is still attached. The transport and its carrier are
// freed after this body, when the service no longer has them on the channel.
Session::~Session() {
  driver_.reset();
  service_.Detach(channel_);
}

void Session::Wait(std::chrono::milliseconds pause) {
  if (simLine_) {
    simLine_->AdvanceBy(pause);
    // At speed 2, a 500 ms pause moves the simulated clock by 500 ms and takes 250 ms for real; at
    // 0, the default, there is no real pause.
    if (speed_ > 0)
      std::this_thread::sleep_for(
          std::chrono::duration<double, std::milli>(pause.count() / speed_));
    return;
  }
  std::this_thread::sleep_for(pause);
}

std::string Session::PumpWhere(int pump) const {
  return fmt::format("pump {} on {}", pump, where_);
}

std::string Session::LineProblem() {
  return service_.Problem(channel_);
}

// GetPumpState comes first and the loop adds at most two polls. It stops early once the channel
// state is not good, so a failed line is not polled further. The result can still be
// kStatusUnknown.
std::uint16_t Session::FirstStatus(std::uint8_t pump, std::uint8_t nozzles) {
  PumpStatusRecord record{};
  driver_->GetPumpState(channel_, pump, nozzles, record);
  std::uint16_t code = record[0];
  // A pump reports its status on change only, and a new driver has seen no
  // change yet: the third poll asks the pump to report afresh.
  for (int poll = 0;
       poll < 2 && code == kStatusUnknown && driver_->GetChannelState(channel_) == kLineGood;
       ++poll)
    code = driver_->PollStatus(channel_, pump);
  return code;
}

std::string Session::Explain(const std::string& message) {
  const std::string problem = LineProblem();
  return problem.empty() ? message : fmt::format("{} ({})", message, problem);
}

}  // namespace dartline::tools
