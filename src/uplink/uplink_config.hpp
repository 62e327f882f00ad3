// The chain's uplink to an MQTT broker, as the station file's [uplink] asks
// for it. The uplink reads its own section; the service reads the rest of
// the same file and lets this one be.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"

namespace dartline::uplink {

// The password is read from its file when the service starts, never kept in
// the configuration.
struct UplinkConfig {
  std::string host;
  int port = 1883;       // 8883 by default with TLS
  std::string station;   // this station's id in the topics
  std::string clientId;  // default "dartline-<station>"
  std::string username;
  std::filesystem::path passwordFile;
  std::filesystem::path caFile;  // TLS with this CA when set
  std::filesystem::path certFile, keyFile;
  std::chrono::milliseconds pumpStates{1000};  // live state per pump at most this often; 0: none
  // A row leaves the outbox on head office's receipt, and goes again when
  // none came this long after the broker took it; without receipts, on the
  // broker's acknowledgement (a head office that sends none).
  bool receipts = true;
  std::chrono::milliseconds receiptTimeout{30'000};
  int sourceLine = 0;
};

// Nothing when the file has no [uplink]. Throws config::ConfigError.
std::optional<UplinkConfig> ParseUplinkConfig(std::string_view text, const std::string& fileName);
std::optional<UplinkConfig> LoadUplinkConfig(const std::filesystem::path& file);

}  // namespace dartline::uplink
