/*
 * Holds pumps, sales, grades and lines as plain data that a test reads or fills directly, and
 * answers the forecourt calls from it without simulating a filling. Calls that change something
 * either record what was asked or set a flag, and many first use up a refusal armed beforehand.
 * Events come only from Emit, which numbers them, hands them to the listeners and keeps them so
 * that a later Subscribe can replay them. One mutex guards the calls here, and the listeners run
 * while it is held.
 */
#include "scripted_forecourt.hpp"

namespace dartline::pos::testing {

using namespace service;

ScriptedForecourt::ScriptedForecourt() {
  for (int id = 1; id <= 2; ++id) {
    PumpView pump;
    pump.id = id;
    pump.line = 1;
    pump.address = id;
    pump.online = true;
    pump.hostCode = 0xC0;
    pump.stateText = "idle";
    pump.nozzles = 2;
    pump.grades = {"95", "diesel"};
    pumps.push_back(pump);
  }
  grades = {{"95", 165, std::nullopt, std::nullopt, "", ""},
            {"diesel", 159, std::nullopt, std::nullopt, "", ""}};
  lines = {{1, "sim", true, 100, 1, 0, 0, 2, 0, 41.5, ""}};
}

// Uses up the armed refusal: it is copied into the result and reset, so the call after that
// succeeds. With none armed the result stays as it was. The caller must already hold the mutex.
template <class R>
bool ScriptedForecourt::Refused(R& result) {
  if (refusal_ == Refusal::None) return false;
  result.refusal = refusal_;
  result.message = "refused by the test";
  refusal_ = Refusal::None;
  return true;
}

std::vector<PumpView> ScriptedForecourt::Pumps() const {
  std::lock_guard lock(mutex);
  return pumps;
}

std::optional<PumpView> ScriptedForecourt::Pump(int id) const {
  std::lock_guard lock(mutex);
  for (const auto& pump : pumps) {
    if (pump.id == id) return pump;
  }
  return std::nullopt;
}

AuthorizeResult ScriptedForecourt::Authorize(int pump, const AuthorizeRequest& request) {
  std::lock_guard lock(mutex);
  AuthorizeResult result;
  // Checked before anything is recorded, so a refused request leaves neither an authorization nor
  // a sale behind.
  if (Refused(result)) return result;
  authorizations.push_back(request);
  SaleView sale;
  // Ids follow the position in the list: with two sales present the next gets 3. They stay unique
  // only while sales are not removed and those a test adds itself are numbered the same way.
  sale.id = static_cast<SaleId>(sales.size() + 1);
  sale.pump = pump;
  sale.nozzle = request.nozzle;
  sale.preset = request.preset;
  sale.idempotencyKey = request.idempotencyKey;
  sales.push_back(sale);
  result.sale = sale.id;
  return result;
}

Result ScriptedForecourt::StopPump(int pump) {
  std::lock_guard lock(mutex);
  Result result;
  if (!Refused(result)) stops.push_back(pump);
  return result;
}

Result ScriptedForecourt::ClosePump(int pump, bool close) {
  std::lock_guard lock(mutex);
  Result result;
  if (Refused(result)) return result;
  for (auto& p : pumps)
    if (p.id == pump) p.closed = close;
  return result;
}

// Does not consult the armed refusal, which stays in place for a later call.
std::vector<service::PumpStopped> ScriptedForecourt::EmergencyStop() {
  std::lock_guard lock(mutex);
  std::vector<service::PumpStopped> out;
  for (auto& p : pumps) {
    stops.push_back(p.id);
    p.closed = p.closedByEmergency = true;
    out.push_back({p.id, service::StopConfirmation::Stopped, p.pumpState});
  }
  return out;
}

Result ScriptedForecourt::HoldFilling(int, bool) {
  std::lock_guard lock(mutex);
  Result result;
  // The return value is not needed: the result already carries the refusal, if there was one, and
  // nothing else is done.
  Refused(result);
  return result;
}

Result ScriptedForecourt::Reserve(int, const std::string&, std::chrono::seconds) {
  std::lock_guard lock(mutex);
  Result result;
  Refused(result);
  return result;
}

Result ScriptedForecourt::ReleaseReservation(int, const std::string&) {
  std::lock_guard lock(mutex);
  Result result;
  Refused(result);
  return result;
}

service::TotalsResult ScriptedForecourt::Totals(int) {
  std::lock_guard lock(mutex);
  // Refused needs a result with a refusal and a message, so a plain one is filled and its two
  // fields passed on.
  Result refused;
  Refused(refused);
  return {refused.refusal, refused.message, {}, {}};
}

Result ScriptedForecourt::ReleaseEmergencyStop() {
  std::lock_guard lock(mutex);
  // ClosePump never sets closedByEmergency, so a pump closed by it alone stays closed.
  for (auto& p : pumps)
    if (p.closedByEmergency) p.closed = p.closedByEmergency = false;
  return {};
}

std::vector<SaleView> ScriptedForecourt::Sales(SaleId after, std::size_t limit) const {
  std::lock_guard lock(mutex);
  std::vector<SaleView> out;
  for (const auto& sale : sales) {
    // The bound is exclusive: of sales 1, 2 and 3, after 1 with limit 1 yields only sale 2.
    if (sale.id > after && out.size() < limit) out.push_back(sale);
  }
  return out;
}

std::optional<SaleView> ScriptedForecourt::Sale(SaleId id) const {
  std::lock_guard lock(mutex);
  for (const auto& sale : sales) {
    if (sale.id == id) return sale;
  }
  return std::nullopt;
}

Result ScriptedForecourt::CloseSale(SaleId, const service::SaleClosing&) {
  std::lock_guard lock(mutex);
  Result result;
  Refused(result);
  return result;
}

Result ScriptedForecourt::LockSale(SaleId, const std::string&, bool) {
  std::lock_guard lock(mutex);
  Result result;
  Refused(result);
  return result;
}

std::vector<SaleView> ScriptedForecourt::SalesChangedAfter(std::int64_t revision,
                                                           std::size_t limit) const {
  std::lock_guard lock(mutex);
  std::vector<SaleView> out;
  // Matches come in the order of the list, not sorted by revision.
  for (const auto& sale : sales)
    if (sale.revision > revision && out.size() < limit) out.push_back(sale);
  return out;
}

std::vector<GradeView> ScriptedForecourt::Grades() const {
  std::lock_guard lock(mutex);
  return grades;
}

PriceChangeResult ScriptedForecourt::ChangePrices(const PriceChange& change) {
  std::lock_guard lock(mutex);
  PriceChangeResult result;
  // Prices are only noted for the test to inspect; the grades keep their old ones.
  if (!Refused(result))
    for (const auto& p : change.prices) prices.emplace_back(p.grade, p.price);
  return result;
}

std::vector<LineView> ScriptedForecourt::Lines() const {
  std::lock_guard lock(mutex);
  return lines;
}

std::uint64_t ScriptedForecourt::Subscribe(Listener listener, std::uint64_t afterSeq) {
  std::lock_guard lock(mutex);
  // Replay and registration share one lock, so no event from Emit is missed or delivered twice in
  // between. With events 1 to 5 kept, afterSeq 3 replays 4 and 5.
  for (const auto& event : events_) {
    if (event.seq > afterSeq) listener(event);
  }
  listeners_[nextToken_] = std::move(listener);
  return nextToken_++;
}

void ScriptedForecourt::Unsubscribe(std::uint64_t token) {
  // Waits for an Emit in progress, so the listener is not called by it once this returns.
  std::lock_guard lock(mutex);
  listeners_.erase(token);
}

std::uint64_t ScriptedForecourt::LastSeq() const {
  std::lock_guard lock(mutex);
  return seq_;
}

void ScriptedForecourt::Emit(EventKind kind,
                             std::variant<PumpView, SaleView, GradeView, LineView> body) {
  std::lock_guard lock(mutex);
  // The first event gets 1, so a LastSeq of 0 means nothing was emitted yet.
  Event event{++seq_, kind, Clock::now(), std::move(body)};
  // The mutex is not recursive: a listener must not call back into this object on the same thread.
  for (const auto& [token, listener] : listeners_) listener(event);
  // Moved into the store only after delivery, as the listeners still read it.
  events_.push_back(std::move(event));
}

}  // namespace dartline::pos::testing
