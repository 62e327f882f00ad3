// What every session of one server shares: the forecourt, the access policy,
// the limits, the counters and the event hub.
#pragma once

#include <memory>

#include "pos/router.hpp"
#include "pos/server_options.hpp"
#include "pos/server_stats.hpp"

namespace dartline::pos {

class EventHub;

struct ServerCore {
  ServerCore(service::Forecourt& forecourt, const ServerOptions& options)
      : forecourt(forecourt),
        options(options),
        context{forecourt, this->options.access, &stats, this->options.address} {}

  service::Forecourt& forecourt;
  const ServerOptions options;
  ServerStats stats;
  HandlerContext context;
  std::shared_ptr<EventHub> hub;
};

}  // namespace dartline::pos
