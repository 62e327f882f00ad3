// The service's views as the API's JSON. Figures travel as numbers in units
// with two decimals (12.34), times as UTC text with milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/forecourt.hpp"

namespace dartline::pos {

nlohmann::json Figure(std::int64_t hundredths);
std::string FormatTime(service::Clock::time_point at);
// "2026-12-18T20:00:00Z" or with a fraction of up to nine digits; UTC only.
std::optional<service::Clock::time_point> ParseTime(std::string_view text);

std::string_view EventTypeName(service::EventKind kind);

nlohmann::json ToJson(const service::PumpView& pump);
nlohmann::json ToJson(const service::SaleView& sale);
nlohmann::json ToJson(const service::GradeView& grade);
nlohmann::json ToJson(const service::LineView& line);
nlohmann::json ToJson(const service::PumpStopped& pump);
nlohmann::json ToJson(const service::Event& event);

}  // namespace dartline::pos
