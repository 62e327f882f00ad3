// Where the server listens, who may call it, and how much it takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pos/access.hpp"

namespace dartline::pos {

struct Limits {
  std::size_t bodyBytes = 16 * 1024;     // a request body beyond this: 413
  std::size_t headerBytes = 8 * 1024;    // request line and headers beyond this: 431
  std::size_t maxConnections = 128;      // HTTP connections at once; more are answered 503
  std::size_t maxWebSocketClients = 64;  // event streams at once; more are answered 503
  std::size_t maxQueuedMessages = 1024;  // a stream this far behind is closed
  std::size_t ringEvents = 4096;         // events kept for a client that reconnects
  std::chrono::seconds idleTimeout{30};  // an HTTP connection silent this long is closed
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port (Server::Port() tells which)
  AccessPolicy access;
  Limits limits;
  int threads = 2;
};

struct ListenAddress {
  std::string address;
  std::uint16_t port = 0;
};
// "127.0.0.1:8080", "[::1]:8080" or "0.0.0.0:0"; nothing on anything else.
std::optional<ListenAddress> ParseListen(std::string_view text);

}  // namespace dartline::pos
