// Counters the server keeps for /metrics; updated from the server's threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace dartline::pos {

struct ServerStats {
  std::atomic<std::uint64_t> connections{0};       // open HTTP connections
  std::atomic<std::uint64_t> websocketClients{0};  // open event streams
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> refusedConnections{0};  // over the connection limit
  std::atomic<std::uint64_t> droppedClients{0};      // event streams closed for falling behind
  std::atomic<std::uint64_t> eventsSent{0};
};

}  // namespace dartline::pos
