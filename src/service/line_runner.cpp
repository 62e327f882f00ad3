#include "line_runner.hpp"

#include <fmt/format.h>

#include "arriving_customer.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {
namespace {

constexpr line::Micros kPricesRetry = std::chrono::seconds(5);
// At most four flow events a second per pump, on the line's clock.
constexpr line::Micros kFlowEvery = std::chrono::milliseconds(250);
// How long a stopping service waits for its sales to end.
constexpr line::Micros kEndSalesWithin = std::chrono::seconds(10);
// More than a sale's longest run of steps that follow at once.
constexpr int kStepsPerTurn = 16;

bool Lifted(std::uint8_t code) {
  return code > kStatusNozzleLifted && code < kStatusAuthorized;
}

}  // namespace

Station::LineRunner::LineRunner(Station& station, const LineConfig& config)
    : st_(station), config_(config), channel_(static_cast<std::uint8_t>(config.number)) {
  for (const auto& p : st_.config_.pumps) {
    if (p.line != config.number) continue;
    Slot s;
    s.config = &p;
    s.address = static_cast<std::uint8_t>(p.address);
    s.nozzles = static_cast<std::uint8_t>(p.grades.size());
    s.engine = std::make_unique<sale::SaleEngine>(*st_.driver_, st_.reports_, channel_, s.address,
                                                  st_.options_.engine);
    s.engine->SetObserver(this);
    s.view.id = p.id;
    s.view.line = p.line;
    s.view.address = p.address;
    s.view.nozzles = s.nozzles;
    s.view.grades = p.grades;
    s.view.stateText = "offline";
    s.taken.assign(s.nozzles, 0);
    s.takenReferences.assign(s.nozzles, "");
    slots_.push_back(std::move(s));
  }
  line::Transport* carrier = nullptr;
  if (config.device.empty()) {
    if (st_.options_.simulatedLine) sim_ = st_.options_.simulatedLine(config.number);
    if (!sim_) {
      sim::SimulatedLineSettings ls;
      ls.format = config.format;
      ownSim_ = std::make_unique<sim::SimulatedLine>(ls);
      sim_ = ownSim_.get();
      std::uint32_t seed = static_cast<std::uint32_t>(config.number) * 1000;
      for (const auto& s : slots_) {
        sim::PumpSettings ps;
        ps.nozzles = s.nozzles;
        auto& pump = sim_->AddPump(s.address, ps);
        std::unique_ptr<sim::Customer> customer;
        if (st_.options_.customer)
          customer = st_.options_.customer(pump, *s.config);
        else if (config.customers)
          customer = std::make_unique<ArrivingCustomer>(pump, ++seed);
        if (!customer) continue;
        sim_->AddCustomer(*customer);
        customers_.push_back(std::move(customer));
      }
    }
    if (st_.options_.virtualTime) {
      carrier = sim_;
    } else {
      paced_ = std::make_unique<PacedLine>(*sim_);
      carrier = paced_.get();
    }
  } else {
    serial_ = std::make_unique<line::SerialTransport>(config.device,
                                                      line::SerialOptions{.rs485 = config.rs485});
    carrier = serial_.get();
  }
  transport_ = std::make_unique<line::ForcedSettings>(*carrier, config.format);
}

Station::LineRunner::~LineRunner() {
  Stop();
}

void Station::LineRunner::Setup() {
  auto& service = st_.service_;
  service.Attach(channel_, *transport_);
  auto options = service.Options(channel_);
  options.retries = config_.retries;
  options.responseDeadline = config_.responseDeadline;
  options.gap = config_.gap;
  options.echo = config_.echo;
  service.SetOptions(channel_, options);
  st_.driver_->SetupChannel(channel_);
  if (const auto code = service.GetLineError(channel_); code != 0) {
    const auto& status = service.LastTransportStatus(channel_);
    st_.log_.Warn("line not ready, will retry",
                  {{"line", std::to_string(config_.number)},
                   {"device", config_.device.empty() ? "simulated" : config_.device},
                   {"error", std::string(line::ErrorText(code))},
                   {"detail", status.detail}});
  }
}

void Station::LineRunner::Start() {
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void Station::LineRunner::SignalStop() {
  stop_ = true;
}

void Station::LineRunner::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
  // Calls posted after the thread's last round still get their answer.
  TakeJobs();
}

void Station::LineRunner::Post(Job job) {
  std::lock_guard lock(jobsMutex_);
  jobs_.push_back(std::move(job));
}

bool Station::LineRunner::Call(const std::function<void(sim::SimulatedLine*)>& f) {
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(jobsMutex_);
    if (!running_) {
      f(sim_);
      return true;
    }
    Job job;
    job.kind = Job::Kind::Call;
    job.call = &f;
    job.done = &done;
    jobs_.push_back(std::move(job));
  }
  future.wait();
  return true;
}

void Station::LineRunner::RequestStop(int address) {
  // The engine takes a stop from any thread; a sale not begun yet is
  // cancelled by the line's thread.
  if (Slot* s = SlotOf(address)) s->engine->RequestStop();
  Job job;
  job.kind = Job::Kind::Stop;
  job.progress.address = address;
  Post(std::move(job));
}

LineView Station::LineRunner::View() const {
  LineView v;
  v.line = config_.number;
  v.device = config_.device.empty() ? "simulated" : config_.device;
  v.up = up_.load();
  PutCounts(st_.counters_.Of(config_.number), v);
  v.pollCycleMs = st_.counters_.CycleMs(config_.number);
  return v;
}

Station::LineRunner::Slot* Station::LineRunner::SlotOf(int address) {
  for (auto& s : slots_)
    if (s.address == address) return &s;
  return nullptr;
}

void Station::LineRunner::Run() {
  // On a virtual clock the driver's pauses move this line's clock (the hook
  // is this thread's own).
  std::optional<sim::VirtualSleep> virtualSleep;
  if (sim_ && st_.options_.virtualTime) virtualSleep.emplace(*sim_);
  st_.log_.Info("line running", {{"line", std::to_string(config_.number)},
                                 {"pumps", std::to_string(slots_.size())}});
  while (!stop_) Cycle();
  if (st_.options_.endSalesOnStop) EndSales();
}

void Station::LineRunner::EndSales() {
  // A service that stops leaves no pump authorized: every sale under way is
  // stopped, confirmed and read out before the thread ends. One still open
  // after the bound (a pump that does not answer) is the next start's
  // recovery.
  bool any = false;
  for (auto& slot : slots_) {
    if (!slot.engine->Running()) continue;
    slot.engine->RequestStop();
    any = true;
  }
  if (!any) return;
  st_.log_.Info("stopping the sales under way", {{"line", std::to_string(config_.number)}});
  const line::Micros until = Now() + kEndSalesWithin;
  while (Now() < until) {
    bool running = false;
    for (auto& slot : slots_) {
      if (!slot.engine->Running()) continue;
      running = true;
      ServeRound(slot);
    }
    if (!running) return;
  }
  for (auto& slot : slots_)
    if (slot.engine->Running())
      st_.log_.Warn("sale left open for recovery at the next start",
                    {{"pump", std::to_string(slot.view.id)}});
}

void Station::LineRunner::ServeRound(Slot& slot) {
  try {
    Serve(slot, Now());
  } catch (const std::exception& e) {
    // A fault of ours must not end the line: the next round tries again.
    st_.log_.Error("pump round failed", {{"line", std::to_string(config_.number)},
                                         {"pump", std::to_string(slot.view.id)},
                                         {"error", e.what()}});
  }
}

void Station::LineRunner::Cycle() {
  const line::Micros start = Now();
  st_.ApplyDuePrices();
  bool up = false;
  for (auto& slot : slots_) {
    TakeJobs();
    if (stop_) return;
    ServeRound(slot);
    up = up || slot.view.online;
  }
  const line::Micros now = Now();
  st_.counters_.SetCycle(config_.number, now - start);
  up_ = up;
  if (up != wasUp_ || now - lastHealth_ >= st_.options_.healthEvery) {
    if (up != wasUp_)
      st_.log_.Write(up ? LogLevel::Info : LogLevel::Warning, up ? "line up" : "line down",
                     {{"line", std::to_string(config_.number)}});
    wasUp_ = up;
    lastHealth_ = now;
    st_.Publish(EventKind::LineHealth, View());
  }
}

void Station::LineRunner::TakeJobs() {
  std::deque<Job> jobs;
  {
    std::lock_guard lock(jobsMutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) {
    if (job.kind == Job::Kind::Call) {
      (*job.call)(sim_);
      job.done->set_value();
      continue;
    }
    Slot* slot = SlotOf(job.progress.address);
    if (!slot) continue;
    if (job.kind != Job::Kind::Stop) {
      slot->pending.push_back(std::move(job));
      continue;
    }
    // A stop: the engine has it already; sales not begun end here, untouched.
    for (auto& p : slot->pending) {
      if (p.kind != Job::Kind::Start) continue;
      p.sale.outcome = "stopped";
      p.sale.reason = "stopped before it began; nothing was sent to the pump";
      p.sale.updatedAt = Clock::now();
      try {
        st_.journal_.Record(p.sale, p.progress);
      } catch (const JournalError& e) {
        st_.log_.Error("journal write failed",
                       {{"sale", std::to_string(p.sale.id)}, {"error", e.what()}});
      }
      st_.Publish(EventKind::SaleStep, p.sale);
      st_.SaleEnded(slot->view.id, p.sale.id);
    }
    std::erase_if(slot->pending, [](const Job& p) { return p.kind == Job::Kind::Start; });
    if (slot->engine->Running()) {
      // Again: a sale that began after the caller's request cleared it.
      slot->engine->RequestStop();
    } else {
      // No sale of ours: still make sure the pump does not stay authorized.
      try {
        st_.driver_->StopPump(channel_, slot->address, 0);
      } catch (const dartline::Exception&) {
      }
    }
  }
}

void Station::LineRunner::Serve(Slot& slot, line::Micros now) {
  if (slot.engine->Running()) {
    StepSale(slot);
    return;
  }
  if (!slot.pending.empty() && slot.pending.front().notBefore <= now) {
    Job job = std::move(slot.pending.front());
    slot.pending.pop_front();
    if (job.kind == Job::Kind::Start)
      StartSale(slot, job, now);
    else
      RecoverSale(slot, job, now);
  } else {
    Poll(slot, now);
  }
  // A sale begun in this turn takes its first steps in it.
  if (slot.engine->Running()) StepSale(slot);
}

void Station::LineRunner::StepSale(Slot& slot) {
  // Steps that need nothing new from the pump follow at once, within the
  // pump's turn (bounded, so the other pumps get theirs); a step that waits
  // for the pump gets its next one at the next turn.
  for (int i = 0; i < kStepsPerTurn; ++i) {
    const line::Micros now = Now();
    const bool more = slot.engine->Step(now);
    Observe(slot, st_.driver_->GetChannelState(channel_) == kLineGood,
            slot.engine->Record().hostStatus, now);
    if (!more) {
      Finish(slot);
      return;
    }
    if (slot.engine->Next() != sale::NextStep::Now) return;
  }
}

void Station::LineRunner::Poll(Slot& slot, line::Micros now) {
  bool good = false;
  std::uint8_t code = 0;
  try {
    PumpStatusRecord record{};
    st_.driver_->GetPumpState(channel_, slot.address, slot.nozzles, record);
    code = record[0];
    good = st_.driver_->GetChannelState(channel_) == kLineGood;
  } catch (const dartline::Exception&) {
    good = false;
  }
  Observe(slot, good, code, now);
  const PumpView& v = slot.view;
  // A sale waiting to be finished owns the pump: no prices, no new sale.
  if (!v.online || !slot.pending.empty()) return;

  if (slot.pricesVersion != st_.PricesVersion() && now >= slot.pricesRetryAt &&
      !ApplyPrices(slot, now))
    return;
  if (st_.options_.authorizeOnLift && slot.pricesVersion == st_.PricesVersion() &&
      Lifted(v.hostCode) && v.nozzle >= 1 && v.nozzle <= slot.nozzles) {
    AuthorizeRequest request;
    request.nozzle = v.nozzle;
    AuthorizeResult result;
    if (auto job = st_.OpenSale(v.id, request, result)) {
      st_.log_.Info("nozzle lifted, sale opened", {{"pump", std::to_string(v.id)},
                                                   {"nozzle", std::to_string(v.nozzle)},
                                                   {"sale", std::to_string(result.sale)}});
      StartSale(slot, *job, now);
    }
  }
}

bool Station::LineRunner::ApplyPrices(Slot& slot, line::Micros now) {
  const std::uint64_t version = st_.PricesVersion();
  std::vector<std::string> references;
  const sale::NozzlePrices prices = st_.PricesOf(*slot.config, &references);
  const sale::PriceResult r =
      sale::SetPumpPrices(*st_.driver_, st_.reports_, channel_, slot.address, prices);
  if (r.failure != sale::SaleFailure::None) {
    slot.pricesRetryAt = now + kPricesRetry;
    if (r.reason != slot.pricesProblem)
      st_.log_.Warn("pump did not take its prices",
                    {{"pump", std::to_string(slot.view.id)}, {"reason", r.reason}});
    slot.pricesProblem = r.reason;
    return false;
  }
  slot.pricesProblem.clear();
  slot.pricesVersion = version;
  for (int n = 1; n <= slot.nozzles; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    auto& taken = slot.taken[i];
    auto& reference = slot.takenReferences.at(i);
    // An order that repeats the price in force is still taken, and said so.
    if (taken == prices.Of(n) && reference == references.at(i)) continue;
    taken = prices.Of(n);
    reference = references.at(i);
    PumpPriceTaken t{slot.view.id, n, slot.config->grades[i], taken, Clock::now(), reference};
    try {
      st_.journal_.RecordPriceTaken(t);
    } catch (const JournalError& e) {
      st_.log_.Error("journal write failed",
                     {{"pump", std::to_string(slot.view.id)}, {"error", e.what()}});
    }
    st_.log_.Info("pump took a price",
                  {{"pump", std::to_string(t.pump)},
                   {"nozzle", std::to_string(n)},
                   {"grade", t.grade},
                   {"price", fmt::format("{}.{:02}", taken / 100, taken % 100)},
                   {"reference", reference}});
  }
  return true;
}

void Station::LineRunner::StartSale(Slot& slot, Job& job, line::Micros now) {
  // Prices changed since the pump last took them: it takes them now, between
  // sales, so the journal says when; the sale then carries the same ones.
  if (slot.pricesVersion != st_.PricesVersion()) ApplyPrices(slot, now);
  job.request.prices = st_.PricesOf(*slot.config);
  job.sale.price = job.request.prices.Of(job.sale.nozzle);
  job.progress.prices.assign(job.request.prices.value.begin(),
                             job.request.prices.value.begin() + job.request.prices.count);
  slot.sale = job.sale;
  slot.progress = job.progress;
  if (!slot.engine->Start(job.request, now)) {
    Store(slot, slot.engine->Record());
    Finish(slot);
  }
}

void Station::LineRunner::RecoverSale(Slot& slot, Job& job, line::Micros now) {
  slot.sale = job.sale;
  slot.progress = job.progress;
  slot.recovering = true;
  st_.log_.Info("recovering sale", {{"sale", std::to_string(job.sale.id)},
                                    {"pump", std::to_string(slot.view.id)},
                                    {"step", StepName(job.sale.step)}});
  if (!slot.engine->Recover(StoredRecord(job.sale, job.progress), now)) {
    Store(slot, slot.engine->Record());
    Finish(slot);
  }
}

bool Station::LineRunner::OnStep(const sale::SaleRecord& record) {
  Slot* slot = SlotOf(record.pump);
  if (!slot || !slot->sale) return true;
  return Store(*slot, record);
}

bool Station::LineRunner::Store(Slot& slot, const sale::SaleRecord& record) {
  if (slot.recovering && record.outcome == sale::SaleOutcome::Failed &&
      (record.failure == sale::SaleFailure::NoAnswer ||
       record.failure == sale::SaleFailure::LineLost)) {
    // The pump cannot be asked now; giving up would close the sale without
    // its figures. It stays open and is asked again later.
    slot.retryRecovery = true;
    return true;
  }
  SaleView& v = *slot.sale;
  ApplyRecord(record, !slot.engine->Running(), v);
  v.updatedAt = Clock::now();
  slot.progress.commandSent = slot.progress.commandSent || record.commandSent;
  slot.progress.authorizeSent = slot.progress.authorizeSent || record.authorizeSent;
  try {
    st_.journal_.Record(v, slot.progress);
  } catch (const std::exception& e) {
    st_.log_.Error("journal write failed; the sale is stopped",
                   {{"sale", std::to_string(v.id)}, {"error", e.what()}});
    return false;
  }
  st_.log_.Debug("sale step", {{"sale", std::to_string(v.id)},
                               {"pump", std::to_string(v.pump)},
                               {"step", StepName(v.step)},
                               {"volume", std::to_string(v.volume)}});
  st_.Publish(EventKind::SaleStep, v);
  return true;
}

void Station::LineRunner::Finish(Slot& slot) {
  if (!slot.sale) return;
  const bool retry = slot.retryRecovery;
  slot.recovering = slot.retryRecovery = false;
  if (retry) {
    st_.log_.Warn("pump does not answer; its unfinished sale is asked for again later",
                  {{"sale", std::to_string(slot.sale->id)},
                   {"pump", std::to_string(slot.view.id)},
                   {"reason", slot.engine->Record().reason}});
    Job job;
    job.kind = Job::Kind::Recover;
    job.sale = *slot.sale;
    job.progress = slot.progress;
    job.notBefore = Now() + std::chrono::duration_cast<line::Micros>(st_.options_.recoveryRetry);
    slot.pending.push_front(std::move(job));
    slot.sale.reset();
    return;
  }
  // The engine's last word, should its closing step not have reached us.
  if (slot.sale->outcome.empty()) Store(slot, slot.engine->Record());
  const SaleView& v = *slot.sale;
  st_.log_.Write(
      v.outcome == "completed" || v.outcome == "recovered" ? LogLevel::Info : LogLevel::Warning,
      "sale ended",
      {{"sale", std::to_string(v.id)},
       {"pump", std::to_string(v.pump)},
       {"outcome", v.outcome},
       {"volume", std::to_string(v.volume)},
       {"amount", std::to_string(v.amount)},
       {"reason", v.reason}});
  const SaleId id = v.id;
  slot.sale.reset();
  st_.SaleEnded(slot.view.id, id);
}

void Station::LineRunner::Observe(Slot& slot, bool good, std::uint8_t code, line::Micros now) {
  PumpView& v = slot.view;
  const PumpView before = v;
  if (good) {
    slot.silent = 0;
    v.online = true;
    const auto& report = st_.reports_.Of(channel_, slot.address);
    if (code != kStatusUnknown) v.hostCode = code;
    v.pumpState = report.state;
    v.stateText = StateText(v.hostCode, report.state, true);
    v.nozzle = report.nozzleOut ? report.nozzle : 0;
    v.volume = report.volume;
    v.amount = report.amount;
  } else if (++slot.silent >= st_.options_.offlineAfter) {
    v.online = false;
    v.stateText = "offline";
  }
  const bool changed = v.online != before.online || v.hostCode != before.hostCode ||
                       v.pumpState != before.pumpState || v.nozzle != before.nozzle ||
                       v.stateText != before.stateText;
  const bool flow = v.volume != before.volume || v.amount != before.amount;
  if (changed) {
    // A new state carries the figures with it.
    st_.UpdatePump(v, EventKind::PumpState);
    slot.flowUnshown = false;
    slot.flowShownAt = now;
  } else if (flow || slot.flowUnshown) {
    // Flowing figures at a few a second, whatever the poll rate; the last
    // ones still go out when the pace allows, though nothing moved since.
    const bool show = now - slot.flowShownAt >= kFlowEvery;
    st_.UpdatePump(v, show ? std::optional(EventKind::Flow) : std::nullopt);
    slot.flowUnshown = !show;
    if (show) slot.flowShownAt = now;
  }
}

}  // namespace dartline::service
