/*
 * Splits a listen setting at its last colon and accepts it only if both the host and the port
 * parse.
 */
#include "pos/server_options.hpp"

#include <boost/asio/ip/address.hpp>

#include "pos/target.hpp"

namespace dartline::pos {

std::optional<ListenAddress> ParseListen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // "[::1]:8080" gives the host "[::1]", stored as "::1"; fewer than three characters would leave
  // nothing between the brackets. Names such as "localhost" fail make_address, which takes literal
  // addresses.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  long long port = 0;
  if (!ParseInteger(text.substr(colon + 1), 0, 65535, port)) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace dartline::pos
