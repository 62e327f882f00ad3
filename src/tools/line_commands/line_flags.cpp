/*
 * Binds command-line options straight to the caller's variables: CLI11 keeps references to them
 * and writes them when it parses, so they must still exist at that point. The checks run during
 * the parse, and the session code relies on them when it narrows the channel and retry numbers to
 * a byte.
 */
#include "line_commands/line_flags.hpp"

#include <fmt/format.h>

#include "common/figures.hpp"

namespace dartline::tools {

void AddLineOptions(CLI::App& app, LineFlags& o, bool withChannel) {
  // An empty name is refused because an empty port is what selects the simulated line: an unset
  // shell variable after --port would otherwise run the command against simulated pumps. A CLI11
  // validator returns its error text, and an empty string accepts the value.
  app.add_option("--port", o.port,
                 "serial device of the line (e.g. /dev/ttyUSB0); without it, the embedded "
                 "simulated line")
      ->check(CLI::Validator(
          [](std::string& device) -> std::string {
            return device.empty() ? "an empty device name (leave --port out for the simulated "
                                    "line)"
                                  : "";
          },
          "DEVICE"));
  if (withChannel)
    app.add_option("--line", o.line, "the driver's channel number for the line")
        ->check(WholeIn(1, 32))
        ->capture_default_str();
  // Both checks must pass: 14400 is within the range but not in the list, so it is refused.
  app.add_option("--baud", o.baud, "baud rate of a serial line")
      ->check(WholeIn(1, 4'000'000))
      ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}))
      ->capture_default_str();
  // SettingsOf reads a word other than none and even as odd, so this list is what stops a
  // misspelling.
  app.add_option("--parity", o.parity, "parity of a serial line")
      ->check(CLI::IsMember({"odd", "even", "none"}))
      ->capture_default_str();
  app.add_option("--stop-bits", o.stopBits, "stop bits of a serial line")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  if (withChannel)
    app.add_option("--retries", o.retries,
                   "send a frame again up to this often when no valid reply comes back")
        ->check(WholeIn(0, 10))
        ->capture_default_str();
  if (withChannel) {
    app.add_option("--gap", o.gapMs,
                   "milliseconds of silence that end a reply mid-way (USB adapters deliver in "
                   "bursts up to 16 ms apart)")
        ->check(WholeIn(1, 1000))
        ->capture_default_str();
    app.add_flag("--echo", o.echo,
                 "the adapter echoes what we send (two-wire RS-485): read our frame back "
                 "first; a difference is a collision");
    app.add_flag("--rs485", o.rs485,
                 "put the serial device in the kernel's RS-485 mode (RTS drives the "
                 "transmitter)");
  }
  AddTraceOption(app, o);
}

void AddTraceOption(CLI::App& app, LineFlags& o) {
  app.add_flag("--trace", o.trace, "print every frame out and in: time, hex and meaning");
}

// Returns the option so that the caller can add to it. The default shown in the help is the value
// pump holds at this call.
CLI::Option* AddPumpOption(CLI::App& app, int& pump) {
  return app.add_option("--pump", pump, "pump number on the line")
      ->check(WholeIn(1, 32))
      ->capture_default_str();
}

CLI::Option* AddNozzleOption(CLI::App& app, int& nozzle) {
  return app.add_option("--nozzle", nozzle, "nozzle number")
      ->check(WholeIn(1, 6))
      ->capture_default_str();
}

}  // namespace dartline::tools
