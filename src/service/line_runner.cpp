#include "line_runner.hpp"

#include <fmt/format.h>

#include "arriving_customer.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "dartline/sleep.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {
namespace {

constexpr line::Micros kPricesRetry = std::chrono::seconds(5);
// At most four flow events a second per pump, on the line's clock.
constexpr line::Micros kFlowEvery = std::chrono::milliseconds(250);
// How long a stopping service waits for its sales to end.
constexpr line::Micros kEndSalesWithin = std::chrono::seconds(10);
// A line with every pump waiting for the disk looks again this often at
// the latest (a write's end wakes it at once).
constexpr line::Micros kIdleAtMost = std::chrono::milliseconds(50);

bool Lifted(std::uint8_t code) {
  return code > kStatusNozzleLifted && code < kStatusAuthorized;
}

std::string Id(std::int64_t n) {
  return std::to_string(n);
}

}  // namespace

std::string HostCodeText(std::uint8_t code) {
  return StateText(code, sale::kStateNone, true);
}

LineRunner::LineRunner(const LineContext& context, const LineConfig& config)
    : cx_(context), config_(config), channel_(static_cast<std::uint8_t>(config.number)) {
  for (const auto& p : cx_.config.pumps) {
    if (p.line != config.number) continue;
    auto s = std::make_unique<Slot>();
    s->config = &p;
    s->address = static_cast<std::uint8_t>(p.address);
    s->nozzles = static_cast<std::uint8_t>(p.grades.size());
    s->engine = std::make_unique<sale::SaleEngine>(cx_.driver, cx_.reports, channel_, s->address,
                                                   cx_.options.engine);
    s->engine->SetObserver(this);
    s->view.id = p.id;
    s->view.line = p.line;
    s->view.address = p.address;
    s->view.nozzles = s->nozzles;
    s->view.grades = p.grades;
    s->view.stateText = "offline";
    s->shown.Store(s->view);
    s->taken.assign(s->nozzles, 0);
    s->takenReferences.assign(s->nozzles, "");
    slots_.push_back(std::move(s));
  }
  line::Transport* carrier = nullptr;
  if (config.device.empty()) {
    if (cx_.options.simulatedLine) sim_ = cx_.options.simulatedLine(config.number);
    if (!sim_) {
      sim::SimulatedLineSettings ls;
      ls.format = config.format;
      ownSim_ = std::make_unique<sim::SimulatedLine>(ls);
      sim_ = ownSim_.get();
      std::uint32_t seed = static_cast<std::uint32_t>(config.number) * 1000;
      for (const auto& s : slots_) {
        sim::PumpSettings ps;
        ps.nozzles = s->nozzles;
        auto& pump = sim_->AddPump(s->address, ps);
        std::unique_ptr<sim::Customer> customer;
        if (cx_.options.customer)
          customer = cx_.options.customer(pump, *s->config);
        else if (config.customers)
          customer = std::make_unique<ArrivingCustomer>(pump, ++seed);
        if (!customer) continue;
        sim_->AddCustomer(*customer);
        customers_.push_back(std::move(customer));
      }
    }
    if (cx_.options.virtualTime) {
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

LineRunner::~LineRunner() {
  Stop();
}

void LineRunner::Setup() {
  auto& service = cx_.service;
  service.Attach(channel_, *transport_);
  auto options = service.Options(channel_);
  options.retries = config_.retries;
  options.responseDeadline = config_.responseDeadline;
  options.gap = config_.gap;
  options.echo = config_.echo;
  service.SetOptions(channel_, options);
  cx_.driver.SetupChannel(channel_);
  if (const auto code = service.GetLineError(channel_); code != 0) {
    const auto& status = service.LastTransportStatus(channel_);
    cx_.log.Warn("line not ready, will retry",
                 {{"line", Id(config_.number)},
                  {"device", config_.device.empty() ? "simulated" : config_.device},
                  {"error", std::string(line::ErrorText(code))},
                  {"detail", status.detail}});
  }
}

void LineRunner::Start() {
  std::lock_guard lock(runMutex_);
  if (running_) return;
  // What was asked before (the recoveries of a restart) shows at once.
  TakeRequests();
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void LineRunner::SignalStop() {
  stop_ = true;
  requests_.Push(CallRequest{});  // wakes an idle line
}

void LineRunner::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(runMutex_);
  running_ = false;
  // Requests that came after the thread's last round still get their answer.
  TakeRequests();
}

void LineRunner::Drain() {
  std::lock_guard lock(runMutex_);
  if (!running_) TakeRequests();
}

void LineRunner::Post(LineRequest request) {
  requests_.Push(std::move(request));
}

std::future<AuthorizeResult> LineRunner::Ask(int address, const AuthorizeRequest& request) {
  auto answer = std::make_shared<std::promise<AuthorizeResult>>();
  auto future = answer->get_future();
  std::lock_guard lock(runMutex_);
  if (!running_) {
    AuthorizeResult r;
    r.refusal = Refusal::LineDown;
    r.message = fmt::format("line {} is not running", config_.number);
    answer->set_value(std::move(r));
    return future;
  }
  requests_.Push(StartRequest{address, request, std::move(answer)});
  return future;
}

bool LineRunner::Call(const std::function<void(sim::SimulatedLine*)>& f) {
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(runMutex_);
    if (!running_) {
      f(sim_);
      return true;
    }
    requests_.Push(CallRequest{&f, &done});
  }
  future.wait();
  return true;
}

LineView LineRunner::View() const {
  LineView v;
  v.line = config_.number;
  v.device = config_.device.empty() ? "simulated" : config_.device;
  v.up = up_.load();
  PutCounts(cx_.counters.Of(config_.number), v);
  v.pollCycleMs = cx_.counters.CycleMs(config_.number);
  return v;
}

void LineRunner::Views(std::vector<PumpView>& out) const {
  for (const auto& s : slots_) {
    PumpView v = *s->shown.Load();
    PutCounts(cx_.counters.Pump(v.line, v.address), v);
    out.push_back(std::move(v));
  }
}

std::optional<PumpView> LineRunner::ViewOf(int pumpId) const {
  const Slot* s = SlotOfPump(pumpId);
  if (!s) return std::nullopt;
  PumpView v = *s->shown.Load();
  PutCounts(cx_.counters.Pump(v.line, v.address), v);
  return v;
}

LineRunner::Slot* LineRunner::SlotOf(int address) {
  for (auto& s : slots_)
    if (s->address == address) return s.get();
  return nullptr;
}

const LineRunner::Slot* LineRunner::SlotOfPump(int pumpId) const {
  for (const auto& s : slots_)
    if (s->view.id == pumpId) return s.get();  // id is set once, at construction
  return nullptr;
}

void LineRunner::Run() {
  // On a virtual clock the pauses move this line's clock (the hook is this
  // thread's own).
  std::optional<sim::VirtualSleep> virtualSleep;
  if (sim_ && cx_.options.virtualTime) virtualSleep.emplace(*sim_);
  cx_.log.Info("line running", {{"line", Id(config_.number)}, {"pumps", Id(slots_.size())}});
  while (!stop_) Cycle();
  if (cx_.options.endSalesOnStop) EndSales();
}

void LineRunner::Cycle() {
  const line::Micros start = Now();
  bool up = false;
  bool spoke = false;
  for (auto& slot : slots_) {
    TakeRequests();
    if (cx_.options.virtualTime) AwaitWrites();
    if (stop_) return;
    spoke = ServeRound(*slot) || spoke;
    up = up || slot->view.online;
  }
  if (!spoke) Idle(Now() + kIdleAtMost);
  const line::Micros now = Now();
  cx_.counters.SetCycle(config_.number, now - start);
  up_ = up;
  if (up != wasUp_ || now - lastHealth_ >= cx_.options.healthEvery) {
    if (up != wasUp_)
      cx_.log.Write(up ? LogLevel::Info : LogLevel::Warning, up ? "line up" : "line down",
                    {{"line", Id(config_.number)}});
    wasUp_ = up;
    lastHealth_ = now;
    Publish(EventKind::LineHealth, View());
  }
}

void LineRunner::AwaitWrites() {
  const auto writing = [this] {
    for (const auto& s : slots_)
      if (s->writing > 0) return true;
    return false;
  };
  while (!stop_ && writing()) {
    requests_.Wait(kIdleAtMost);
    TakeRequests();
  }
}

void LineRunner::Idle(line::Micros until) {
  // The earliest pause to end; a pump waiting for the disk is woken by the
  // write's end, which comes as a request.
  bool writing = false;
  for (const auto& s : slots_) {
    if (s->writing > 0) {
      writing = true;
      continue;
    }
    if (s->engine->Running()) until = std::min(until, s->engine->NotBefore());
  }
  const line::Micros now = Now();
  if (until <= now) return;
  if (!writing && sim_ && cx_.options.virtualTime) {
    // The simulated line's clock moves on by the pause.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    dartline::Sleep(static_cast<std::uint32_t>(std::max<std::int64_t>(1, ms)));
    return;
  }
  requests_.Wait(until - now);
}

void LineRunner::EndSales() {
  // A service that stops leaves no pump authorized: every sale under way is
  // stopped, confirmed and read out before the thread ends. One still open
  // after the bound (a pump that does not answer) is the next start's
  // recovery.
  bool any = false;
  for (auto& slot : slots_) {
    if (!slot->engine->Running()) continue;
    slot->engine->RequestStop();
    any = true;
  }
  if (!any) return;
  cx_.log.Info("stopping the sales under way", {{"line", Id(config_.number)}});
  const line::Micros until = Now() + kEndSalesWithin;
  while (Now() < until) {
    TakeRequests();
    bool running = false;
    bool spoke = false;
    for (auto& slot : slots_) {
      if (!slot->engine->Running() && slot->writing == 0 && !slot->sale) continue;
      running = true;
      spoke = ServeRound(*slot) || spoke;
    }
    if (!running) return;
    if (!spoke) Idle(std::min(until, Now() + kIdleAtMost));
  }
  for (auto& slot : slots_)
    if (slot->engine->Running())
      cx_.log.Warn("sale left open for recovery at the next start", {{"pump", Id(slot->view.id)}});
}

bool LineRunner::ServeRound(Slot& slot) {
  try {
    return Serve(slot, Now());
  } catch (const std::exception& e) {
    // A fault of ours must not end the line: the next round tries again.
    cx_.log.Error("pump round failed",
                  {{"line", Id(config_.number)}, {"pump", Id(slot.view.id)}, {"error", e.what()}});
    return true;
  }
}

void LineRunner::TakeRequests() {
  requests_.Take(taken_);
  while (!taken_.empty()) {
    LineRequest request = std::move(taken_.front());
    taken_.pop_front();
    std::visit([this](auto& r) { Take(r); }, request);
  }
}

void LineRunner::Take(CallRequest& r) {
  if (!r.call) return;  // a wake-up only
  (*r.call)(sim_);
  r.done->set_value();
}

void LineRunner::Take(RecoverRequest& r) {
  Slot* slot = SlotOf(r.progress.address);
  if (!slot) return;
  Pending job;
  job.recover = true;
  job.sale = std::move(r.sale);
  job.progress = std::move(r.progress);
  slot->view.sale = job.sale.id;
  slot->pending.push_back(std::move(job));
  Show(*slot, std::nullopt);
}

void LineRunner::Take(StartRequest& r) {
  Slot* slot = SlotOf(r.address);
  AuthorizeResult refused;
  const auto refuse = [&](Refusal why, std::string message) {
    refused.refusal = why;
    refused.message = std::move(message);
    r.answer->set_value(std::move(refused));
  };
  if (!slot) return refuse(Refusal::UnknownPump, fmt::format("no pump at address {}", r.address));
  if (stop_) return refuse(Refusal::LineDown, "the service is stopping");
  if (slot->Busy()) {
    const std::optional<SaleId> under = slot->sale ? std::optional(slot->sale->id)
                                        : !slot->pending.empty()
                                            ? std::optional(slot->pending.front().sale.id)
                                            : std::nullopt;
    return refuse(Refusal::PumpBusy,
                  under ? fmt::format("pump {} has sale {} under way", slot->view.id, *under)
                        : fmt::format("pump {} has a sale being opened", slot->view.id));
  }
  if (!slot->view.online)
    return refuse(Refusal::LineDown, fmt::format("pump {} does not answer", slot->view.id));
  OpenSale(*slot, r.request, std::move(r.answer));
}

void LineRunner::OpenSale(Slot& slot, const AuthorizeRequest& request,
                          std::shared_ptr<std::promise<AuthorizeResult>> answer) {
  const auto refuse = [&](Refusal why, std::string message) {
    if (!answer) return;
    AuthorizeResult r;
    r.refusal = why;
    r.message = std::move(message);
    answer->set_value(std::move(r));
  };
  // The sale's price is fixed here, from the table in force, and never
  // taken again: what is stored is what the pump is given.
  Pending job;
  job.prices = cx_.prices.Current();
  job.request.nozzle = static_cast<std::uint8_t>(request.nozzle);
  job.request.nozzles = slot.nozzles;
  job.request.prices = job.prices->For(*slot.config);
  job.request.preset = EnginePreset(request.preset);
  if (request.preset.kind != PresetKind::None && request.preset.hundredths <= 0)
    return refuse(Refusal::BadPreset, "a preset must be above 0.00");
  if (const std::string why = sale::CheckRequest(job.request); !why.empty())
    return refuse(Refusal::BadPreset, why);

  NewSale n;
  n.pump = slot.view.id;
  n.line = slot.view.line;
  n.address = slot.address;
  n.nozzles = slot.nozzles;
  n.nozzle = request.nozzle;
  n.grade = slot.config->grades.at(static_cast<std::size_t>(request.nozzle - 1));
  n.price = job.request.prices.Of(request.nozzle);
  n.preset = request.preset;
  n.idempotencyKey = request.idempotencyKey;
  n.prices.assign(job.request.prices.value.begin(),
                  job.request.prices.value.begin() + job.request.prices.count);
  job.progress = {n.line, n.address, n.nozzles, n.prices, false, false};
  slot.opening = std::move(job);
  slot.stopOpening = false;
  ++slot.writing;
  const int address = slot.address;
  cx_.writer.Post([this, n = std::move(n), answer = std::move(answer), address] {
    WriteDone done;
    done.address = address;
    done.answer = answer;
    AuthorizeResult& r = done.result;
    try {
      bool repeated = false;
      SaleView sale = cx_.journal.CreateSale(n, Clock::now(), repeated);
      r.sale = sale.id;
      r.repeated = repeated;
      done.stored = true;
      if (!repeated) {
        Publish(EventKind::SaleStep, sale);
        done.opened = std::move(sale);
      }
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed", {{"pump", Id(n.pump)}, {"error", e.what()}});
      r.refusal = Refusal::JournalUnavailable;
      r.message = "the sale could not be stored; nothing was sent";
      done.what = r.message;
    }
    requests_.Push(std::move(done));
  });
}

void LineRunner::Take(WriteDone& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) return;
  --slot->writing;
  if (slot->opening && slot->writing == 0) {
    Pending job = std::move(*slot->opening);
    slot->opening.reset();
    if (r.opened) {
      job.sale = std::move(*r.opened);
      cx_.log.Info("sale requested", {{"sale", Id(job.sale.id)},
                                      {"pump", Id(slot->view.id)},
                                      {"nozzle", Id(job.sale.nozzle)}});
      if (slot->stopOpening) {
        slot->stopOpening = false;
        EndUnbegun(*slot, std::move(job.sale), job.progress);
      } else {
        slot->view.sale = job.sale.id;
        slot->pending.push_back(std::move(job));
        Show(*slot, EventKind::PumpState);
      }
    }
    // The POS hears of its sale once it is stored and the pump shows it.
    if (r.answer) r.answer->set_value(std::move(r.result));
    return;
  }
  if (!r.stored && slot->sale && slot->engine->Running()) slot->engine->StepNotStored(r.what);
}

void LineRunner::Take(StopRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) return;
  // Sales not begun end here, untouched.
  if (slot->opening) slot->stopOpening = true;
  std::deque<Pending> kept;
  for (auto& p : slot->pending) {
    if (p.recover) {
      kept.push_back(std::move(p));
      continue;
    }
    EndUnbegun(*slot, std::move(p.sale), p.progress);
  }
  slot->pending.swap(kept);
  if (slot->engine->Running()) {
    slot->engine->RequestStop();
  } else if (slot->writing == 0) {
    // No sale of ours: still make sure the pump does not stay authorized.
    try {
      cx_.driver.StopPump(channel_, slot->address, 0);
    } catch (const dartline::Exception&) {
    }
  }
}

void LineRunner::EndUnbegun(Slot& slot, SaleView sale, const SaleProgress& progress) {
  sale.outcome = "stopped";
  sale.reason = "stopped before it began; nothing was sent to the pump";
  sale.updatedAt = Clock::now();
  cx_.writer.Post([this, sale, progress] {
    try {
      cx_.journal.Record(sale, progress);
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed", {{"sale", Id(sale.id)}, {"error", e.what()}});
    }
    Publish(EventKind::SaleStep, sale);
  });
  if (slot.view.sale == sale.id) {
    slot.view.sale.reset();
    Show(slot, EventKind::PumpState);
  }
}

bool LineRunner::Serve(Slot& slot, line::Micros now) {
  if (slot.writing > 0 && !slot.opening) return false;  // its step is being stored
  if (slot.sale && !slot.engine->Running()) {
    Finish(slot);
    return false;
  }
  if (slot.engine->Running()) {
    if (now < slot.engine->NotBefore()) return false;  // the pump's pause
    const bool more = slot.engine->Step(now);
    Observe(slot, cx_.driver.GetChannelState(channel_) == kLineGood,
            slot.engine->Record().hostStatus, now);
    if (!more && slot.writing == 0) Finish(slot);
    return true;
  }
  if (!slot.opening && !slot.pending.empty() && slot.pending.front().notBefore <= now) {
    Pending job = std::move(slot.pending.front());
    slot.pending.pop_front();
    if (job.recover)
      RecoverSale(slot, job, now);
    else
      StartSale(slot, job, now);
    return true;
  }
  Poll(slot, now);
  return true;
}

void LineRunner::Poll(Slot& slot, line::Micros now) {
  bool good = false;
  std::uint8_t code = 0;
  try {
    PumpStatusRecord record{};
    cx_.driver.GetPumpState(channel_, slot.address, slot.nozzles, record);
    code = record[0];
    good = cx_.driver.GetChannelState(channel_) == kLineGood;
  } catch (const dartline::Exception&) {
    good = false;
  }
  Observe(slot, good, code, now);
  const PumpView& v = slot.view;
  // A sale waiting to begin or be finished owns the pump: no prices, no new sale.
  if (!v.online || slot.Busy()) return;

  const std::uint64_t version = cx_.prices.Version();
  if (slot.pricesVersion != version && now >= slot.pricesRetryAt &&
      !ApplyPrices(slot, *cx_.prices.Current(), now))
    return;
  if (cx_.options.authorizeOnLift && slot.pricesVersion == version && Lifted(v.hostCode) &&
      v.nozzle >= 1 && v.nozzle <= slot.nozzles) {
    AuthorizeRequest request;
    request.nozzle = v.nozzle;
    cx_.log.Info("nozzle lifted, sale opened", {{"pump", Id(v.id)}, {"nozzle", Id(v.nozzle)}});
    OpenSale(slot, request, nullptr);
  }
}

bool LineRunner::ApplyPrices(Slot& slot, const PriceTable& table, line::Micros now) {
  std::vector<std::string> references;
  const sale::NozzlePrices prices = table.For(*slot.config, &references);
  const sale::PriceResult r =
      sale::SetPumpPrices(cx_.driver, cx_.reports, channel_, slot.address, prices);
  if (r.failure != sale::SaleFailure::None) {
    slot.pricesRetryAt = now + kPricesRetry;
    if (r.reason != slot.pricesProblem)
      cx_.log.Warn("pump did not take its prices",
                   {{"pump", Id(slot.view.id)}, {"reason", r.reason}});
    slot.pricesProblem = r.reason;
    return false;
  }
  slot.pricesProblem.clear();
  slot.pricesVersion = table.version;
  for (int n = 1; n <= slot.nozzles; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    auto& taken = slot.taken.at(i);
    auto& reference = slot.takenReferences.at(i);
    // An order that repeats the price in force is still taken, and said so.
    if (taken == prices.Of(n) && reference == references.at(i)) continue;
    taken = prices.Of(n);
    reference = references.at(i);
    PumpPriceTaken t{slot.view.id, n, slot.config->grades.at(i), taken, Clock::now(), reference};
    cx_.writer.Post([this, t] {
      try {
        cx_.journal.RecordPriceTaken(t);
      } catch (const std::exception& e) {
        cx_.log.Error("journal write failed", {{"pump", Id(t.pump)}, {"error", e.what()}});
      }
    });
    cx_.log.Info("pump took a price", {{"pump", Id(t.pump)},
                                       {"nozzle", Id(n)},
                                       {"grade", t.grade},
                                       {"price", fmt::format("{}.{:02}", taken / 100, taken % 100)},
                                       {"reference", reference}});
  }
  return true;
}

void LineRunner::StartSale(Slot& slot, Pending& job, line::Micros now) {
  // The pump takes the sale's prices (those fixed for it) first, between
  // sales, so the journal says when; the engine then sends the same ones.
  if (slot.pricesVersion != job.prices->version) ApplyPrices(slot, *job.prices, now);
  slot.sale = job.sale;
  slot.progress = job.progress;
  if (!slot.engine->Start(job.request, now)) Store(slot, slot.engine->Record());
}

void LineRunner::RecoverSale(Slot& slot, Pending& job, line::Micros now) {
  slot.sale = job.sale;
  slot.progress = job.progress;
  slot.recovering = true;
  cx_.log.Info(
      "recovering sale",
      {{"sale", Id(job.sale.id)}, {"pump", Id(slot.view.id)}, {"step", StepName(job.sale.step)}});
  if (!slot.engine->Recover(StoredRecord(job.sale, job.progress), now))
    Store(slot, slot.engine->Record());
}

bool LineRunner::OnStep(const sale::SaleRecord& record) {
  Slot* slot = SlotOf(record.pump);
  if (!slot || !slot->sale) return true;
  Store(*slot, record);
  return true;
}

void LineRunner::Store(Slot& slot, const sale::SaleRecord& record) {
  if (slot.recovering && record.outcome == sale::SaleOutcome::Failed &&
      (record.failure == sale::SaleFailure::NoAnswer ||
       record.failure == sale::SaleFailure::LineLost)) {
    // The pump cannot be asked now; giving up would close the sale without
    // its figures. It stays open and is asked again later.
    slot.retryRecovery = true;
    return;
  }
  SaleView& v = *slot.sale;
  ApplyRecord(record, !slot.engine->Running(), v);
  v.updatedAt = Clock::now();
  slot.progress.commandSent = slot.progress.commandSent || record.commandSent;
  slot.progress.authorizeSent = slot.progress.authorizeSent || record.authorizeSent;
  ++slot.writing;
  const int address = slot.address;
  cx_.writer.Post([this, v, progress = slot.progress, address] {
    WriteDone done;
    done.address = address;
    try {
      cx_.journal.Record(v, progress);
      done.stored = true;
      cx_.log.Debug("sale step", {{"sale", Id(v.id)},
                                  {"pump", Id(v.pump)},
                                  {"step", StepName(v.step)},
                                  {"volume", Id(v.volume)}});
      Publish(EventKind::SaleStep, v);
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed; the sale is stopped",
                    {{"sale", Id(v.id)}, {"error", e.what()}});
      done.what = std::string("the journal could not record the ") + StepName(v.step) + " step";
    }
    requests_.Push(std::move(done));
  });
}

void LineRunner::Finish(Slot& slot) {
  if (!slot.sale) return;
  const bool retry = slot.retryRecovery;
  slot.recovering = slot.retryRecovery = false;
  if (retry) {
    cx_.log.Warn("pump does not answer; its unfinished sale is asked for again later",
                 {{"sale", Id(slot.sale->id)},
                  {"pump", Id(slot.view.id)},
                  {"reason", slot.engine->Record().reason}});
    Pending job;
    job.recover = true;
    job.sale = *slot.sale;
    job.progress = slot.progress;
    job.notBefore = Now() + std::chrono::duration_cast<line::Micros>(cx_.options.recoveryRetry);
    slot.pending.push_front(std::move(job));
    slot.sale.reset();
    return;
  }
  // The engine's last word, should its closing step not have reached us.
  if (slot.sale->outcome.empty()) Store(slot, slot.engine->Record());
  const SaleView& v = *slot.sale;
  cx_.log.Write(
      v.outcome == "completed" || v.outcome == "recovered" ? LogLevel::Info : LogLevel::Warning,
      "sale ended",
      {{"sale", Id(v.id)},
       {"pump", Id(v.pump)},
       {"outcome", v.outcome},
       {"volume", Id(v.volume)},
       {"amount", Id(v.amount)},
       {"reason", v.reason}});
  slot.sale.reset();
  slot.view.sale.reset();
  Show(slot, EventKind::PumpState);
}

void LineRunner::Show(Slot& slot, std::optional<EventKind> kind) {
  slot.shown.Store(slot.view);
  if (kind) Publish(*kind, slot.view);
}

void LineRunner::Observe(Slot& slot, bool good, std::uint8_t code, line::Micros now) {
  PumpView& v = slot.view;
  const PumpView before = v;
  if (good) {
    slot.silent = 0;
    v.online = true;
    const auto& report = cx_.reports.Of(channel_, slot.address);
    if (code != kStatusUnknown) v.hostCode = code;
    v.pumpState = report.state;
    v.stateText = StateText(v.hostCode, report.state, true);
    v.nozzle = report.nozzleOut ? report.nozzle : 0;
    v.volume = report.volume;
    v.amount = report.amount;
  } else if (++slot.silent >= cx_.options.offlineAfter) {
    v.online = false;
    v.stateText = "offline";
  }
  const bool changed = v.online != before.online || v.hostCode != before.hostCode ||
                       v.pumpState != before.pumpState || v.nozzle != before.nozzle ||
                       v.stateText != before.stateText;
  const bool flow = v.volume != before.volume || v.amount != before.amount;
  if (changed) {
    // A new state carries the figures with it.
    Show(slot, EventKind::PumpState);
    slot.flowUnshown = false;
    slot.flowShownAt = now;
  } else if (flow || slot.flowUnshown) {
    // Flowing figures at a few a second, whatever the poll rate; the last
    // ones still go out when the pace allows, though nothing moved since.
    const bool show = now - slot.flowShownAt >= kFlowEvery;
    Show(slot, show ? std::optional(EventKind::Flow) : std::nullopt);
    slot.flowUnshown = !show;
    if (show) slot.flowShownAt = now;
  }
}

}  // namespace dartline::service
