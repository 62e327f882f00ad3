// The JSON bodies the API accepts, checked field by field. Each parser throws
// ApiError (400) naming the field at fault; unknown fields are refused so a
// misspelt "amout" never turns into a sale without a limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/forecourt.hpp"

namespace dartline::pos {

// {"nozzle": 1, "preset": {"volume": 10.5} | {"amount": 20}, "key": "...",
// "till": "t1"}; without "preset" there is no limit; "till" is optional.
// The key may come from the Idempotency-Key header instead (keyHeader); when
// both are given they must agree.
service::AuthorizeRequest ParseAuthorize(std::string_view body, std::string_view keyHeader);

struct GradePriceRequest {
  std::int64_t price = 0;  // hundredths per unit
  std::optional<service::Clock::time_point> at;
};
// {"price": 1.65, "at": "2026-12-18T20:00:00Z"}; "at" is optional.
GradePriceRequest ParseGradePrice(std::string_view body);

struct ReservationRequest {
  std::string till;
  std::chrono::seconds duration{0};
};
// {"till": "t1", "seconds": 120} to reserve (seconds 1..3600), {"till": "t1"}
// to release. A till is 1 to 64 printable characters, or a whole number.
ReservationRequest ParseReservation(std::string_view body, bool reserve);

// {"till": "t1", "reference": "card 4411"} closes a sale; both optional, and
// an empty body closes it for no till in particular.
service::SaleClosing ParseSaleClosing(std::string_view body);
// {"till": "t1"}: a sale's lock and unlock.
std::string ParseTillOnly(std::string_view body);

// A changing call with no body accepts an empty body or an empty object.
void RequireEmptyBody(std::string_view body);

}  // namespace dartline::pos
