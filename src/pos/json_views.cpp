#include "pos/json_views.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace dartline::pos {

using nlohmann::json;
using service::Clock;

json Figure(std::int64_t hundredths) {
  return json(static_cast<double>(hundredths) / 100.0);
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool Digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

json OptionalFigure(const std::optional<std::int64_t>& value) {
  return value ? Figure(*value) : json(nullptr);
}

json PresetJson(const service::Preset& preset) {
  switch (preset.kind) {
    case service::PresetKind::Volume:
      return {{"volume", Figure(preset.hundredths)}};
    case service::PresetKind::Amount:
      return {{"amount", Figure(preset.hundredths)}};
    case service::PresetKind::None:
      break;
  }
  return nullptr;
}

}  // namespace

std::string FormatTime(Clock::time_point at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto millis = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text.data();
}

std::optional<Clock::time_point> ParseTime(std::string_view text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr std::array<unsigned, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The clock counts nanoseconds in 64 bits: it ends in 2262.
  if (year < 1970 || year > 2199 || month < 1 || month > 12 || day < 1 ||
      day > kDays.at(month - 1) || (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[at++] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  const auto since = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

std::string_view EventTypeName(service::EventKind kind) {
  using service::EventKind;
  switch (kind) {
    case EventKind::PumpState:
      return "pump";
    case EventKind::Flow:
      return "flow";
    case EventKind::SaleStep:
      return "sale";
    case EventKind::PriceChange:
      return "price";
    case EventKind::LineHealth:
      return "line";
  }
  return "unknown";
}

json ToJson(const service::PumpView& pump) {
  return {{"id", pump.id},
          {"line", pump.line},
          {"address", pump.address},
          {"online", pump.online},
          {"fuelPoint", service::FuelPointName(pump.fuelPoint)},
          {"hostCode", pump.hostCode},
          {"pumpState", pump.pumpState},
          {"state", pump.stateText},
          {"nozzle", pump.nozzle},
          {"nozzles", pump.nozzles},
          {"grades", pump.grades},
          {"volume", Figure(pump.volume)},
          {"amount", Figure(pump.amount)},
          {"sale", pump.sale ? json(*pump.sale) : json(nullptr)},
          {"closed", pump.closed},
          {"closedByEmergencyStop", pump.closedByEmergency}};
}

json ToJson(const service::PumpStopped& pump) {
  const char* found = "unreachable";
  if (pump.confirmation == service::StopConfirmation::Stopped) found = "stopped";
  if (pump.confirmation == service::StopConfirmation::NotStopped) found = "not_stopped";
  return {{"pump", pump.pump},
          {"confirmation", found},
          {"pumpState", pump.pumpState == 0xFF ? json(nullptr) : json(pump.pumpState)}};
}

json ToJson(const service::SaleView& sale) {
  return {{"id", sale.id},
          {"pump", sale.pump},
          {"nozzle", sale.nozzle},
          {"grade", sale.grade},
          {"price", Figure(sale.price)},
          {"preset", PresetJson(sale.preset)},
          {"step", service::StepName(sale.step)},
          {"outcome", sale.outcome},
          {"reason", sale.reason},
          {"volume", Figure(sale.volume)},
          {"amount", Figure(sale.amount)},
          {"totalBefore", OptionalFigure(sale.totalBefore)},
          {"totalAfter", OptionalFigure(sale.totalAfter)},
          {"requestedAt", FormatTime(sale.requestedAt)},
          {"updatedAt", FormatTime(sale.updatedAt)},
          {"closedAt", sale.closedAt ? json(FormatTime(*sale.closedAt)) : json(nullptr)},
          {"key", sale.idempotencyKey}};
}

json ToJson(const service::GradeView& grade) {
  return {{"grade", grade.grade},
          {"price", Figure(grade.price)},
          {"pendingPrice", OptionalFigure(grade.pendingPrice)},
          {"pendingAt", grade.pendingAt ? json(FormatTime(*grade.pendingAt)) : json(nullptr)}};
}

json ToJson(const service::LineView& line) {
  return {{"line", line.line},
          {"device", line.device},
          {"up", line.up},
          {"exchanges", line.exchanges},
          {"retries", line.retries},
          {"naks", line.naks},
          {"crcErrors", line.crcErrors},
          {"noAnswers", line.noAnswers},
          {"pollCycleMs", line.pollCycleMs}};
}

json ToJson(const service::Event& event) {
  json data = std::visit([](const auto& body) { return ToJson(body); }, event.body);
  return {{"seq", event.seq},
          {"type", EventTypeName(event.kind)},
          {"at", FormatTime(event.at)},
          {"data", std::move(data)}};
}

}  // namespace dartline::pos
