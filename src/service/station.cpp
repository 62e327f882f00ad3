#include "station.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "dartline/ro30.hpp"
#include "fuel_point.hpp"
#include "line_runner.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {
namespace {

std::string Money(std::int64_t hundredths) {
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

}  // namespace

std::string HostCodeText(std::uint8_t code) {
  return StateText(code, sale::kStateNone, true);
}

Station::Station(StationConfig config, Journal& journal, Log& log, StationOptions options)
    : config_(std::move(config)), journal_(journal), log_(log), options_(std::move(options)) {
  if (config_.authorizeOnLift) options_.authorizeOnLift = true;
  driver_.reset(GetRO30(0, 0, &reports_));
  if (!driver_) throw std::bad_alloc();
  service_.SetTrace(&counters_);

  // Prices set through the POS outlive a restart: the journal's price of a
  // grade wins over the file's, which only seeds grades the journal lacks.
  for (auto& g : journal_.Grades()) grades_[g.grade] = g;
  for (const auto& [name, price] : config_.grades) {
    if (auto it = grades_.find(name); it != grades_.end()) {
      if (it->second.price != price)
        log_.Info("grade price kept from the journal",
                  {{"grade", name}, {"price", Money(it->second.price)}, {"file", Money(price)}});
      continue;
    }
    GradeView g;
    g.grade = name;
    g.price = price;
    journal_.SaveGrade(g);
    grades_[name] = g;
  }
  for (const auto& [name, g] : grades_)
    if (g.pendingAt)
      nextPriceDue_ = std::min<std::int64_t>(nextPriceDue_, StoredTime(*g.pendingAt));

  for (const auto& p : config_.pumps) {
    PumpView v;
    v.id = p.id;
    v.line = p.line;
    v.address = p.address;
    v.nozzles = static_cast<int>(p.grades.size());
    v.grades = p.grades;
    v.stateText = "offline";
    pumps_[p.id] = v;
  }
  for (const auto& l : config_.lines) lines_.push_back(std::make_unique<LineRunner>(*this, l));
  for (auto& l : lines_) l->Setup();
}

Station::~Station() {
  Stop();
}

void Station::Start() {
  if (started_) return;
  started_ = true;
  for (auto& u : journal_.Unfinished()) {
    const PumpConfig* p = PumpOf(u.sale.pump);
    if (!u.progress.line && p) {
      u.progress.line = p->line;
      u.progress.address = p->address;
    }
    if (!p || p->line != u.progress.line || p->address != u.progress.address) {
      // The pump is no longer where the sale ran: asking another pump would
      // finish the sale from the wrong figures.
      u.sale.step = SaleStep::Failed;
      u.sale.outcome = "failed";
      u.sale.reason = fmt::format(
          "unfinished at start, and pump {} is no longer at line {} address {}: not recovered",
          u.sale.pump, u.progress.line, u.progress.address);
      u.sale.updatedAt = Clock::now();
      journal_.Record(u.sale, u.progress);
      log_.Error("sale cannot be recovered",
                 {{"sale", std::to_string(u.sale.id)}, {"reason", u.sale.reason}});
      continue;
    }
    {
      std::lock_guard lock(stateMutex_);
      active_[p->id] = u.sale.id;
      pumps_[p->id].sale = u.sale.id;
    }
    Job job;
    job.kind = Job::Kind::Recover;
    job.sale = u.sale;
    job.progress = u.progress;
    RunnerOf(p->id)->Post(std::move(job));
  }
  for (auto& l : lines_) l->Start();
  log_.Info("station running", {{"lines", std::to_string(lines_.size())},
                                {"pumps", std::to_string(config_.pumps.size())}});
}

void Station::Stop() {
  for (auto& l : lines_) l->SignalStop();  // every line ends its sales at once
  for (auto& l : lines_) l->Stop();
  if (started_) log_.Info("station stopped");
  started_ = false;
}

bool Station::OnLine(int line, const std::function<void(sim::SimulatedLine*)>& f) {
  for (auto& l : lines_)
    if (l->Number() == line) return l->Call(f);
  return false;
}

const PumpConfig* Station::PumpOf(int pumpId) const {
  for (const auto& p : config_.pumps)
    if (p.id == pumpId) return &p;
  return nullptr;
}

Station::LineRunner* Station::RunnerOf(int pumpId) const {
  const PumpConfig* p = PumpOf(pumpId);
  if (!p) return nullptr;
  for (const auto& l : lines_)
    if (l->Number() == p->line) return l.get();
  return nullptr;
}

sale::NozzlePrices Station::PricesOf(const PumpConfig& pump,
                                     std::vector<std::string>* references) const {
  std::lock_guard lock(stateMutex_);
  sale::NozzlePrices prices;
  if (references) references->clear();
  for (const auto& grade : pump.grades) {
    const auto it = grades_.find(grade);
    prices.value.at(prices.count++) = it == grades_.end() ? 0 : it->second.price;
    if (references) references->push_back(it == grades_.end() ? "" : it->second.reference);
  }
  return prices;
}

void Station::ApplyDuePrices() {
  const auto now = Clock::now();
  if (StoredTime(now) < nextPriceDue_.load()) return;
  std::vector<GradeView> changed;
  {
    std::lock_guard lock(stateMutex_);
    std::int64_t next = INT64_MAX;
    for (auto& [name, g] : grades_) {
      if (!g.pendingAt) continue;
      if (*g.pendingAt > now) {
        next = std::min(next, StoredTime(*g.pendingAt));
        continue;
      }
      GradeView updated = g;
      updated.price = *g.pendingPrice;
      updated.reference = g.pendingReference;
      updated.pendingPrice.reset();
      updated.pendingAt.reset();
      updated.pendingReference.clear();
      changed.push_back(std::move(updated));
    }
    // The grades of one change come into force together.
    try {
      if (!changed.empty()) journal_.SaveGrades(changed, "", now);
    } catch (const JournalError& e) {
      log_.Error("journal write failed", {{"error", e.what()}});
      nextPriceDue_ = StoredTime(now + std::chrono::seconds(1));
      return;
    }
    for (const auto& g : changed) grades_[g.grade] = g;
    nextPriceDue_ = next;
    if (!changed.empty()) ++pricesVersion_;
  }
  for (auto& g : changed) {
    log_.Info("scheduled price in force",
              {{"grade", g.grade}, {"price", Money(g.price)}, {"reference", g.reference}});
    Publish(EventKind::PriceChange, g);
  }
}

void Station::UpdatePump(const PumpView& view, std::optional<EventKind> kind) {
  PumpView shown = view;
  {
    std::lock_guard lock(stateMutex_);
    const auto it = active_.find(view.id);
    shown.sale = it == active_.end() ? std::nullopt : std::optional<SaleId>(it->second);
    shown.fuelPoint = FuelPointOf(FuelPointInputsOf(shown));
    pumps_[view.id] = shown;
  }
  if (kind) Publish(*kind, shown);
}

void Station::SaleEnded(int pumpId, SaleId id) {
  PumpView shown;
  {
    std::lock_guard lock(stateMutex_);
    if (auto it = active_.find(pumpId); it != active_.end() && it->second == id) active_.erase(it);
    auto& v = pumps_[pumpId];
    v.sale.reset();
    v.fuelPoint = FuelPointOf(FuelPointInputsOf(v));
    shown = v;
  }
  Publish(EventKind::PumpState, shown);
}

PumpView Station::WithCounts(PumpView v) const {
  PutCounts(counters_.Pump(v.line, v.address), v);
  return v;
}

std::vector<PumpView> Station::Pumps() const {
  std::lock_guard lock(stateMutex_);
  std::vector<PumpView> out;
  for (const auto& [id, v] : pumps_) out.push_back(WithCounts(v));
  return out;
}

std::optional<PumpView> Station::Pump(int id) const {
  std::lock_guard lock(stateMutex_);
  const auto it = pumps_.find(id);
  if (it == pumps_.end()) return std::nullopt;
  return WithCounts(it->second);
}

std::optional<Station::Job> Station::OpenSale(int pumpId, const AuthorizeRequest& request,
                                              AuthorizeResult& result) {
  std::lock_guard serial(authorizeMutex_);
  result = {};
  const auto refuse = [&](Refusal r, std::string message) {
    result.refusal = r;
    result.message = std::move(message);
    return std::nullopt;
  };
  const PumpConfig* p = PumpOf(pumpId);
  if (!p) return refuse(Refusal::UnknownPump, fmt::format("no pump {}", pumpId));
  if (!request.idempotencyKey.empty()) {
    if (auto earlier = journal_.SaleByKey(request.idempotencyKey)) {
      if (earlier->pump != pumpId || earlier->nozzle != request.nozzle ||
          earlier->preset.kind != request.preset.kind ||
          earlier->preset.hundredths != request.preset.hundredths)
        return refuse(Refusal::Conflict,
                      fmt::format("the key was used for sale {} on pump {}, another request",
                                  earlier->id, earlier->pump));
      result.sale = earlier->id;
      result.repeated = true;
      return std::nullopt;
    }
  }
  const int nozzles = static_cast<int>(p->grades.size());
  if (request.nozzle < 1 || request.nozzle > nozzles)
    return refuse(Refusal::BadNozzle, fmt::format("pump {} has nozzles 1..{}, not {}", pumpId,
                                                  nozzles, request.nozzle));
  {
    std::lock_guard lock(stateMutex_);
    if (auto it = active_.find(pumpId); it != active_.end())
      return refuse(Refusal::PumpBusy,
                    fmt::format("pump {} has sale {} under way", pumpId, it->second));
    if (!pumps_[pumpId].online)
      return refuse(Refusal::LineDown, fmt::format("pump {} does not answer", pumpId));
  }
  Job job;
  job.kind = Job::Kind::Start;
  job.request.nozzle = static_cast<std::uint8_t>(request.nozzle);
  job.request.nozzles = static_cast<std::uint8_t>(nozzles);
  job.request.prices = PricesOf(*p);
  job.request.preset = EnginePreset(request.preset);
  if (request.preset.kind != PresetKind::None && request.preset.hundredths <= 0)
    return refuse(Refusal::BadPreset, "a preset must be above 0.00");
  if (const std::string why = sale::CheckRequest(job.request); !why.empty())
    return refuse(Refusal::BadPreset, why);

  ::dartline::service::NewSale n;
  n.pump = pumpId;
  n.line = p->line;
  n.address = p->address;
  n.nozzles = nozzles;
  n.nozzle = request.nozzle;
  n.grade = p->grades[static_cast<std::size_t>(request.nozzle - 1)];
  n.price = job.request.prices.Of(request.nozzle);
  n.preset = request.preset;
  n.idempotencyKey = request.idempotencyKey;
  n.prices.assign(job.request.prices.value.begin(),
                  job.request.prices.value.begin() + job.request.prices.count);
  bool repeated = false;
  try {
    job.sale = journal_.CreateSale(n, Clock::now(), repeated);
  } catch (const JournalError& e) {
    log_.Error("journal write failed", {{"pump", std::to_string(pumpId)}, {"error", e.what()}});
    return refuse(Refusal::JournalUnavailable, "the sale could not be stored; nothing was sent");
  }
  job.progress = {p->line, p->address, nozzles, n.prices, false, false};
  result.sale = job.sale.id;
  {
    std::lock_guard lock(stateMutex_);
    active_[pumpId] = job.sale.id;
    pumps_[pumpId].sale = job.sale.id;
  }
  Publish(EventKind::SaleStep, job.sale);
  return job;
}

AuthorizeResult Station::Authorize(int pump, const AuthorizeRequest& request) {
  AuthorizeResult result;
  if (auto job = OpenSale(pump, request, result)) {
    log_.Info("sale requested", {{"sale", std::to_string(result.sale)},
                                 {"pump", std::to_string(pump)},
                                 {"nozzle", std::to_string(request.nozzle)}});
    RunnerOf(pump)->Post(std::move(*job));
  }
  return result;
}

Result Station::Stop(int pump) {
  const PumpConfig* p = PumpOf(pump);
  if (!p) return {Refusal::UnknownPump, fmt::format("no pump {}", pump)};
  RunnerOf(pump)->RequestStop(p->address);
  log_.Info("stop requested", {{"pump", std::to_string(pump)}});
  return {};
}

std::vector<SaleView> Station::Sales(SaleId after, std::size_t limit) const {
  return journal_.Sales(after, limit);
}

std::optional<SaleView> Station::Sale(SaleId id) const {
  return journal_.Sale(id);
}

Result Station::CloseSale(SaleId id) {
  SaleView closed;
  bool done = false;
  try {
    done = journal_.Close(id, Clock::now(), closed);
  } catch (const JournalError& e) {
    log_.Error("journal write failed", {{"sale", std::to_string(id)}, {"error", e.what()}});
    return {Refusal::JournalUnavailable, fmt::format("sale {} could not be closed now", id)};
  }
  if (!done) {
    if (!journal_.Sale(id)) return {Refusal::UnknownSale, fmt::format("no sale {}", id)};
    return {Refusal::Conflict, fmt::format("sale {} is still running", id)};
  }
  Publish(EventKind::SaleStep, closed);
  return {};
}

std::vector<GradeView> Station::Grades() const {
  std::lock_guard lock(stateMutex_);
  std::vector<GradeView> out;
  for (const auto& [name, g] : grades_) out.push_back(g);
  return out;
}

PriceChangeResult Station::ChangePrices(const PriceChange& change) {
  PriceChangeResult result;
  const auto refuse = [&](Refusal r, std::string message) {
    result.refusal = r;
    result.message = std::move(message);
    return result;
  };
  if (change.prices.empty()) return refuse(Refusal::BadPrice, "no price to change");
  for (std::size_t i = 0; i < change.prices.size(); ++i) {
    const auto& p = change.prices[i];
    if (p.price < 1 || p.price > sale::kMaxPrice)
      return refuse(Refusal::BadPrice, "a price must be 0.01..9999.99");
    for (std::size_t j = 0; j < i; ++j)
      if (change.prices[j].grade == p.grade)
        return refuse(Refusal::BadPrice, fmt::format("grade {} given twice", p.grade));
  }
  const bool now = !change.at || *change.at <= Clock::now();
  std::vector<GradeView> changed;
  {
    std::lock_guard lock(stateMutex_);
    if (!change.reference.empty() && journal_.PriceChangeApplied(change.reference)) {
      result.repeated = true;
      result.message = "already applied";
      return result;
    }
    for (const auto& p : change.prices) {
      const auto it = grades_.find(p.grade);
      if (it == grades_.end())
        return refuse(Refusal::UnknownGrade, fmt::format("no grade {}", p.grade));
      GradeView g = it->second;
      // The change that last set this grade, pending or in force.
      const std::string& last = g.pendingPrice ? g.pendingReference : g.reference;
      if (change.issued && !last.empty()) {
        if (const auto issued = journal_.IssuedOf(last); issued && *issued > *change.issued)
          return refuse(
              Refusal::Conflict,
              fmt::format("superseded: grade {} was set by \"{}\", issued later", p.grade, last));
      }
      if (now) {
        g.price = p.price;
        g.reference = change.reference;
        g.pendingPrice.reset();
        g.pendingAt.reset();
        g.pendingReference.clear();
      } else {
        g.pendingPrice = p.price;
        g.pendingAt = FromStoredTime(StoredTime(*change.at));
        g.pendingReference = change.reference;
      }
      changed.push_back(std::move(g));
    }
    try {
      if (!journal_.SaveGrades(changed, change.reference, Clock::now(), change.issued)) {
        result.repeated = true;
        result.message = "already applied";
        return result;
      }
    } catch (const JournalError& e) {
      log_.Error("journal write failed", {{"error", e.what()}});
      return refuse(Refusal::JournalUnavailable,
                    "the prices could not be stored; none was changed");
    }
    for (const auto& g : changed) grades_[g.grade] = g;
    if (now)
      ++pricesVersion_;
    else
      nextPriceDue_ = std::min<std::int64_t>(nextPriceDue_, StoredTime(*changed.front().pendingAt));
  }
  for (const auto& g : changed) {
    log_.Info(now ? "price set" : "price scheduled",
              {{"grade", g.grade},
               {"price", Money(now ? g.price : *g.pendingPrice)},
               {"reference", change.reference}});
    Publish(EventKind::PriceChange, g);
  }
  return result;
}

std::vector<LineView> Station::Lines() const {
  std::vector<LineView> out;
  for (const auto& l : lines_) out.push_back(l->View());
  return out;
}

std::uint64_t Station::Subscribe(Listener listener, std::uint64_t afterSeq) {
  return events_.Subscribe(std::move(listener), afterSeq);
}

void Station::Unsubscribe(std::uint64_t token) {
  events_.Unsubscribe(token);
}

std::uint64_t Station::LastSeq() const {
  return events_.LastSeq();
}

}  // namespace dartline::service
