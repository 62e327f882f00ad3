// A broker's address as the configuration and the command take it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dartline::uplink {

struct BrokerAddress {
  std::string host;
  int port = 0;
};

// "HOST" or "HOST:PORT" with a port 1..65535; `defaultPort` when none is
// given. Nullopt for an empty host or a port that is not one.
std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text, int defaultPort);

}  // namespace dartline::uplink
