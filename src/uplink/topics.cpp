/*
 * Builds message topics under one root and takes them apart again. The other builders go through
 * StationTopic, which joins its arguments unchecked; SplitTopic reverses it and does check the
 * station.
 */
#include "topics.hpp"

namespace dartline::uplink {
namespace {
constexpr std::string_view kRoot = "dartline/";
}

bool ValidStationId(std::string_view id) {
  if (id.empty() || id.size() > 32 || id == kChain) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // '_' and '-' pass from the second character on, so "a-1" is valid and "-a1" is not.
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

std::string StationTopic(std::string_view station, std::string_view kind) {
  std::string topic(kRoot);
  topic.append(station).append("/").append(kind);
  return topic;
}

std::string PumpTopic(std::string_view station, int pump) {
  // The kind itself holds a slash; SplitTopic cuts at the first one and returns "pumps/3" whole.
  return StationTopic(station, "pumps/" + std::to_string(pump));
}

std::string ChainPriceOrdersTopic() {
  return StationTopic(kChain, kPriceOrders);
}

std::string AllStations(std::string_view kind) {
  return StationTopic("+", kind);
}

std::optional<TopicParts> SplitTopic(std::string_view topic) {
  if (!topic.starts_with(kRoot)) return std::nullopt;
  topic.remove_prefix(kRoot.size());
  const auto slash = topic.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  TopicParts parts{std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1))};
  // ValidStationId refuses the chain's name, so it is admitted here.
  if (parts.station != kChain && !ValidStationId(parts.station)) return std::nullopt;
  if (parts.kind.empty()) return std::nullopt;
  return parts;
}

}  // namespace dartline::uplink
