// The station as configured: lines, pumps, grades and where the journal lives.
//
// LoadConfig reads a TOML file and refuses a bad one with ConfigError, which
// names the file, the line and the reason. EmbeddedStation is the forecourt
// `dartline serve` runs without a file: two simulated lines of four pumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_error.hpp"
#include "dartline/line/transport.hpp"

namespace dartline::service {

struct LineConfig {
  int number = 1;      // the driver's channel, 1..32
  std::string device;  // serial device; empty: a simulated line
  line::LineSettings format{};
  std::uint8_t retries = 2;
  line::Micros responseDeadline{25'000};
  line::Micros gap{0};    // 0: the line service's default (20 ms)
  bool echo = false;      // two-wire RS-485: the adapter hears our own frames
  bool rs485 = false;     // the kernel's RS-485 mode drives the transmitter
  bool customers = true;  // simulated line: customers come now and then
  int sourceLine = 0;     // where the file declares it, for messages
};

struct PumpConfig {
  int id = 0;  // forecourt-wide, 1..
  int line = 1;
  int address = 1;                  // 1..32 on its line
  std::vector<std::string> grades;  // the grade of each nozzle, nozzle 1 first
  int sourceLine = 0;
};

// The POS interface, from [http]. The token guards every call that changes
// something (with tokenForAll, every call); a file that holds one must not be
// readable by others.
struct HttpConfig {
  std::string listen;  // "ADDR:PORT"; empty: 127.0.0.1:8080
  std::string token;   // empty: no token is asked for
  bool tokenForAll = false;
  // Names the POS reaches the service by beyond its listen address and
  // loopback (lower case); a request naming any other host is refused.
  std::vector<std::string> hosts;
  int sourceLine = 0;
};

struct StationConfig {
  std::filesystem::path journal;  // empty: the default place
  // A nozzle lifted at an idle pump starts a sale by itself (a station
  // without a POS, such as the embedded one).
  bool authorizeOnLift = false;
  // An authorization nobody takes up (no nozzle lifted) this long after the
  // pump reported it is withdrawn: the pump is stopped, the sale `expired`.
  std::chrono::seconds authorizeTimeout{120};
  // A pump that holds this many ended sales not closed yet refuses a new
  // postpaid authorization until a till closes one.
  int unpaidLimit = 2;
  std::map<std::string, std::int64_t> grades;  // price in hundredths
  std::vector<LineConfig> lines;
  std::vector<PumpConfig> pumps;
  std::optional<HttpConfig> http;
};

using config::ConfigError;

// Throws ConfigError; also when the file holds the HTTP token and others may
// read it or anyone but its owner may write it.
StationConfig LoadConfig(const std::filesystem::path& file);
StationConfig ParseConfig(std::string_view text, const std::string& fileName);

StationConfig EmbeddedStation();

// $XDG_STATE_HOME/dartline/journal.db, else ~/.local/state/dartline/journal.db.
std::filesystem::path DefaultJournalPath();

}  // namespace dartline::service
