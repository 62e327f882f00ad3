// Where each message goes. A station publishes under dartline/<station>/:
//   sales        a sale with its outcome               (outbox, QoS 1)
//   prices       a price a pump took, or a price order refused (outbox, QoS 1)
//   health       a line or pump going down or up       (outbox, QoS 1)
//   pumps/<id>   live state of one pump, at a bounded rate (QoS 0, retained)
// and listens on dartline/<station>/price-orders, dartline/chain/price-orders
// and dartline/<station>/receipts (head office stored these messages).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dartline::uplink {

inline constexpr std::string_view kChain = "chain";  // the chain's own topics; no station's id

// 1 to 32 of A-Z a-z 0-9 _ -, starting with a letter or digit, and not the
// chain's name: nothing that could reach another station's topics.
bool ValidStationId(std::string_view id);

std::string StationTopic(std::string_view station, std::string_view kind);  // dartline/<s>/<kind>
std::string PumpTopic(std::string_view station, int pump);
std::string ChainPriceOrdersTopic();

inline constexpr std::string_view kSales = "sales";
inline constexpr std::string_view kPrices = "prices";
inline constexpr std::string_view kHealth = "health";
inline constexpr std::string_view kPriceOrders = "price-orders";
inline constexpr std::string_view kReceipts = "receipts";

// What head office subscribes to for every station.
std::string AllStations(std::string_view kind);  // dartline/+/<kind>

struct TopicParts {
  std::string station;
  std::string kind;
};
// dartline/<station>/<kind> with a valid station id (or the chain), else nullopt.
std::optional<TopicParts> SplitTopic(std::string_view topic);

}  // namespace dartline::uplink
