/*
 * Builds the JSON objects that describe pumps, sales, grades, lines, totals and events. Volumes,
 * amounts and prices are held as integers in hundredths and pass through Figure to become decimal
 * numbers. An optional value that is absent is written as null under its usual key, so readers
 * need not test whether the key exists. The overload for service::Event selects the ToJson that
 * fits the event's body and wraps the result with sequence number, type and time. Nothing here
 * keeps state between calls.
 */
#include "pos/json_views.hpp"

namespace dartline::pos {

using nlohmann::json;
using service::Clock;

// Dividing by 100.0 keeps the fraction: 1234 gives 12.34, where integer division would give 12.
// The result is a JSON number, not text padded to two decimals, so 1250 reads 12.5.
json Figure(std::int64_t hundredths) {
  return json(static_cast<double>(hundredths) / 100.0);
}

namespace {

// Keeps "not known" apart from zero: an empty optional gives null, one that holds 0 gives 0.0.
json OptionalFigure(const std::optional<std::int64_t>& value) {
  return value ? Figure(*value) : json(nullptr);
}

// The key tells the reader what the value measures: a Volume preset of 2000 becomes {"volume":
// 20.0}, an Amount preset of 2000 {"amount": 20.0}. No preset gives null, not an empty object.
json PresetJson(const service::Preset& preset) {
  switch (preset.kind) {
    case service::PresetKind::Volume:
      return {{"volume", Figure(preset.value)}};
    case service::PresetKind::Amount:
      return {{"amount", Figure(preset.value)}};
    case service::PresetKind::None:
      break;
  }
  return nullptr;
}

}  // namespace

// These strings are the "type" clients see in each event, so changing one changes the wire format.
// A kind added without a case here goes out as "unknown".
std::string_view EventTypeName(service::EventKind kind) {
  using service::EventKind;
  switch (kind) {
    case EventKind::PumpState:
      return "pump";
    case EventKind::Flow:
      return "flow";
    case EventKind::Sale:
      return "sale";
    case EventKind::Price:
      return "price";
    case EventKind::LineHealth:
      return "line";
  }
  return "unknown";
}

// An empty reservedBy means no reservation holder and is sent as null. Both arms of such
// conditionals are wrapped in json so that the empty case stays a JSON null instead of being
// converted to the other arm's type.
json ToJson(const service::PumpView& pump) {
  return {
      {"id", pump.id},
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
      {"unpaidSales", pump.unpaid},
      {"reservedBy", pump.reservedBy.empty() ? json(nullptr) : json(pump.reservedBy)},
      {"reservedUntil", pump.reservedUntil ? json(FormatTime(*pump.reservedUntil)) : json(nullptr)},
      {"closed", pump.closed},
      {"closedByEmergencyStop", pump.closedByEmergency}};
}

json ToJson(const service::PumpStopped& pump) {
  // Any confirmation other than the two tested below is reported as "unreachable".
  const char* found = "unreachable";
  if (pump.confirmation == service::StopConfirmation::Stopped) found = "stopped";
  if (pump.confirmation == service::StopConfirmation::NotStopped) found = "not_stopped";
  // A pumpState of 0xFF is sent as null here, whereas the PumpView overload passes its pumpState
  // on unchanged.
  return {{"pump", pump.pump},
          {"confirmation", found},
          {"pumpState", pump.pumpState == 0xFF ? json(nullptr) : json(pump.pumpState)}};
}

json ToJson(int pump, const service::TotalsResult& totals) {
  // Starting from json::array() makes a result without nozzles come out as [] and not null. Volume
  // and amount are optional separately, so one nozzle may carry a figure for one and null for the
  // other.
  json nozzles = json::array();
  for (const auto& t : totals.nozzles)
    nozzles.push_back({{"nozzle", t.nozzle},
                       {"grade", t.grade},
                       {"volume", OptionalFigure(t.volume)},
                       {"amount", OptionalFigure(t.amount)}});
  return {{"pump", pump}, {"at", FormatTime(totals.at)}, {"nozzles", std::move(nozzles)}};
}

// The step is worked out by StepName from the whole sale, the outcome from its own field. Any mode
// but Prepay reads "postpay". Empty lockedBy, closedBy and paymentReference become null, but
// reason and key are passed on as they are, even when empty.
json ToJson(const service::SaleView& sale) {
  return {{"id", sale.id},
          {"pump", sale.pump},
          {"nozzle", sale.nozzle},
          {"grade", sale.grade},
          {"price", Figure(sale.price)},
          {"preset", PresetJson(sale.preset)},
          {"step", service::StepName(sale)},
          {"outcome", service::OutcomeName(sale.outcome)},
          {"reason", sale.reason},
          {"volume", Figure(sale.volume)},
          {"amount", Figure(sale.amount)},
          {"totalBefore", OptionalFigure(sale.totalBefore)},
          {"totalAfter", OptionalFigure(sale.totalAfter)},
          {"requestedAt", FormatTime(sale.requestedAt)},
          {"updatedAt", FormatTime(sale.updatedAt)},
          {"closedAt", sale.closedAt ? json(FormatTime(*sale.closedAt)) : json(nullptr)},
          {"key", sale.idempotencyKey},
          {"mode", sale.mode == service::PaymentMode::Prepay ? "prepay" : "postpay"},
          {"refund", OptionalFigure(sale.Refund())},
          {"lockedBy", sale.lockedBy.empty() ? json(nullptr) : json(sale.lockedBy)},
          {"closedBy", sale.closedBy.empty() ? json(nullptr) : json(sale.closedBy)},
          {"paymentReference",
           sale.paymentReference.empty() ? json(nullptr) : json(sale.paymentReference)},
          {"revision", sale.revision}};
}

// pendingPrice and pendingAt are tested independently; nothing here makes them appear or vanish
// together.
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
          {"problem", line.problem},
          {"exchanges", line.exchanges},
          {"retries", line.retries},
          {"naks", line.naks},
          {"crcErrors", line.crcErrors},
          {"noAnswers", line.noAnswers},
          {"deviceFailures", line.deviceFailures},
          {"pollCycleMs", line.pollCycleMs}};
}

json ToJson(const service::Event& event) {
  // The visitor needs a one-argument ToJson for each type the body can hold, so a new body type
  // must get its overload before this compiles.
  json data = std::visit([](const auto& body) { return ToJson(body); }, event.body);
  // "type" comes from event.kind and "data" from the body, and the two are not checked against
  // each other: whoever fills the event must keep them matched.
  return {{"seq", event.seq},
          {"type", EventTypeName(event.kind)},
          {"at", FormatTime(event.at)},
          {"data", std::move(data)}};
}

}  // namespace dartline::pos
