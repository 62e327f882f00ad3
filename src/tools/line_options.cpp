/*
 * Binds line, trace, pump and nozzle options to a LineOptions and to plain integers, and builds a
 * range validator for figures held as doubles. CLI11 runs the checks during the parse and writes
 * through the references given here, so the bound objects must live until it is done.
 */
#include "line_options.hpp"

#include <fmt/format.h>

#include <cmath>

namespace dartline::tools {

// The fields' values at this moment become the defaults shown in the help, through
// capture_default_str, so set them before the call.
void AddLineOptions(CLI::App& app, LineOptions& o) {
  app.add_option("--port", o.port,
                 "serial device of the line (e.g. /dev/ttyUSB0); without it, the embedded "
                 "simulated line");
  app.add_option("--line", o.line, "the driver's channel number for the line")
      ->check(CLI::Range(1, 32))
      ->capture_default_str();
  // Accepts any rate above zero; whether a device supports it is not decided here.
  app.add_option("--baud", o.baud, "baud rate of a serial line")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--parity", o.parity, "parity of a serial line")
      ->check(CLI::IsMember({"odd", "even", "none"}))
      ->capture_default_str();
  app.add_option("--stop-bits", o.stopBits, "stop bits of a serial line")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  app.add_option("--retries", o.retries,
                 "send a frame again up to this often when no valid reply comes back")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  AddTraceOption(app, o);
}

void AddTraceOption(CLI::App& app, LineOptions& o) {
  app.add_flag("--trace", o.trace, "print every frame out and in: time, hex and meaning");
}

// Both ends of the range are valid, so pumps count from 1 and 0 is refused.
CLI::Option* AddPumpOption(CLI::App& app, int& pump) {
  return app.add_option("--pump", pump, "pump number on the line")
      ->check(CLI::Range(1, 32))
      ->capture_default_str();
}

CLI::Option* AddNozzleOption(CLI::App& app, int& nozzle) {
  return app.add_option("--nozzle", nozzle, "nozzle number")
      ->check(CLI::Range(1, 6))
      ->capture_default_str();
}

}  // namespace dartline::tools

namespace dartline::tools {

// The bounds are copied into the lambda, which lives on inside the validator after this function
// returns.
CLI::Validator FigureIn(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        double value = 0;
        // The finite test is needed for NaN, which compares false with both bounds and would slip
        // through the range check below.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
          return "not a number: " + text;
        if (value < low || value > high)
          return fmt::format("{} is outside {:.2f}..{:.2f}", text, low, high);
        return {};
      },
      fmt::format("FIGURE in {:.2f}..{:.2f}", low, high));
}

}  // namespace dartline::tools
