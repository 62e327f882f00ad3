/*
 * Splits the text at its last colon and accepts the port only if the whole remainder is a number
 * in range.
 */
#include "broker_address.hpp"

#include <charconv>

namespace dartline::uplink {

std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text, int defaultPort) {
  // Without a colon this is npos, and substr then takes the whole text as host.
  const auto colon = text.rfind(':');
  BrokerAddress a{std::string(text.substr(0, colon)), defaultPort};
  if (a.host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // The end check refuses trailing characters, as in "1883x".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || a.port < 1 ||
        a.port > 65535)
      return std::nullopt;
  }
  return a;
}

}  // namespace dartline::uplink
