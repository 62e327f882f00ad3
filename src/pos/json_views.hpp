// The service's views as the API's JSON. Figures travel as numbers in units
// with two decimals (12.34), times as UTC text with milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dartline/text/iso_time.hpp"
#include "service/forecourt.hpp"

namespace dartline::pos {

nlohmann::json Figure(std::int64_t hundredths);
using text::FormatTime;
using text::ParseTime;

std::string_view EventTypeName(service::EventKind kind);

nlohmann::json ToJson(const service::PumpView& pump);
nlohmann::json ToJson(const service::SaleView& sale);
nlohmann::json ToJson(const service::GradeView& grade);
nlohmann::json ToJson(const service::LineView& line);
nlohmann::json ToJson(const service::PumpStopped& pump);
nlohmann::json ToJson(int pump, const service::TotalsResult& totals);
nlohmann::json ToJson(const service::Event& event);

}  // namespace dartline::pos
