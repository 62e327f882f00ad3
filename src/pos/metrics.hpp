// Line health, pumps and the server itself in the Prometheus text format.
#pragma once

#include <string>

#include "pos/server_stats.hpp"
#include "service/forecourt.hpp"

namespace dartline::pos {

std::string RenderMetrics(const service::Forecourt& forecourt, const ServerStats* stats);

}  // namespace dartline::pos
