// The flags every line command shares: which line, how it is set, trace.
// (The line service's own settings are line::LineOptions.)
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace dartline::tools {

struct LineFlags {
  std::string port;  // serial device; empty: the embedded simulated line
  int line = 1;      // the driver's channel, 1..32
  std::uint32_t baud = 9600;
  std::string parity = "odd";
  int stopBits = 1;
  int retries = 2;     // the line service sends a frame again this often
  int gapMs = 20;      // silence mid-reply that ends a reply (USB adapters pause up to 16 ms)
  bool echo = false;   // the adapter echoes our frames (two-wire RS-485)
  bool rs485 = false;  // the kernel's RS-485 mode on the serial device
  bool trace = false;
};

// Declares --port, --line, --baud, --parity, --stop-bits, --retries, --gap,
// --echo, --rs485 and --trace on a
// (sub)command, bound to `options`. The same LineFlags may be bound to the
// program and to every subcommand, so `dartline --port X sale` and
// `dartline sale --port X` mean the same.
// `withChannel` false leaves out what only a master of the line uses
// (--line, --retries, --gap, --echo, --rs485), for `dartline sim`.
void AddLineOptions(CLI::App& app, LineFlags& options, bool withChannel = true);
// Only --trace (for commands without a line).
void AddTraceOption(CLI::App& app, LineFlags& options);

// Pump and nozzle numbers as the driver takes them.
CLI::Option* AddPumpOption(CLI::App& app, int& pump);
CLI::Option* AddNozzleOption(CLI::App& app, int& nozzle);

}  // namespace dartline::tools
