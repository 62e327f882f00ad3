// A price order from head office, on dartline/<station>/price-orders or
// dartline/chain/price-orders:
//   {"order": "night-19", "at": "2026-12-19T00:00:00Z", "issued": "2026-12-18T17:05:00Z",
//    "prices": [{"grade": "95", "price": 185}, {"grade": "diesel", "price": 172}]}
// "at" is optional (now), and so is "issued". Reading is strict, since a station acts on it: an
// unknown field, a grade twice, a grade the station does not sell or a price
// outside 1..999999 hundredths (sale::kMaxPrice) refuses the whole order, so none of it is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dartline/sale/sale_record.hpp"
#include "uplink/messages.hpp"

namespace dartline::uplink {

// A grade and the price the order gives it.
struct OrderedPrice {
  std::string grade;
  std::int64_t price = 0;  // hundredths per unit
  bool operator==(const OrderedPrice&) const = default;
};

struct PriceOrder {
  std::string order;  // head office's id for it, 1..64 printable characters
  std::vector<OrderedPrice> prices;
  std::optional<Clock::time_point> at;
  // When head office issued it. A station applies no order issued before the
  // one that last set any of its grades, so sending one again is always safe.
  std::optional<Clock::time_point> issued;
  bool operator==(const PriceOrder&) const = default;
};

struct PriceOrderCheck {
  std::optional<PriceOrder> order;
  std::string orderId;  // as far as it could be read, for the refusal
  std::string error;
};

// `grades` are the grades this station sells.
PriceOrderCheck ParsePriceOrder(std::string_view payload, const std::vector<std::string>& grades);
std::string Encode(const PriceOrder& order);

}  // namespace dartline::uplink
