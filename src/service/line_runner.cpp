#include "line_runner.hpp"

#include <fmt/format.h>

#include "arriving_customer.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "dartline/sleep.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {
namespace {

// How long a stopping service waits for its sales to end.
constexpr line::Micros kEndSalesWithin = std::chrono::seconds(10);
// A line with every pump waiting for the disk looks again this often at
// the latest (a write's end wakes it at once).
constexpr line::Micros kIdleAtMost = std::chrono::milliseconds(50);

}  // namespace

std::string HostCodeText(std::uint8_t code) {
  return StateText(code, sale::kStateNone, true);
}

LineRunner::LineRunner(const LineContext& context, const LineConfig& config)
    : cx_(context), config_(config), channel_(static_cast<std::uint8_t>(config.number)) {
  const auto closures = cx_.journal.PumpClosures();
  const auto reservations = cx_.journal.Reservations();
  // No till closes what a station that authorizes on lift sells.
  const auto unpaid = cx_.options.authorizeOnLift ? std::vector<SaleView>{} : cx_.journal.Unpaid();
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
    for (const auto& c : closures) {
      if (c.pump != p.id) continue;
      s->view.closed = true;
      s->view.closedByEmergency = c.byEmergency;
    }
    for (const auto& r : reservations) {
      if (r.pump != p.id) continue;
      s->view.reservedBy = r.till;
      s->view.reservedUntil = r.until;
    }
    for (const auto& u : unpaid)
      if (u.pump == p.id) s->view.unpaid.push_back(u.id);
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
  if (thread_.joinable()) return;
  // What was asked before (the recoveries of a restart) shows at once.
  TakeRequests();
  std::lock_guard lock(runMutex_);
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
  {
    std::lock_guard lock(runMutex_);
    running_ = false;
  }
  // Requests that came after the thread's last round still get their answer
  // (on this thread, now the only one left to take them).
  TakeRequests();
  RefuseWaiting();
}

void LineRunner::Drain() {
  if (thread_.joinable()) return;
  TakeRequests();
  RefuseWaiting();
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
  v.deviceFailures = cx_.counters.DeviceFailures(config_.number);
  v.pollCycleMs = cx_.counters.CycleMs(config_.number);
  v.problem = *problem_.Load();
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
  if (AwaitingRetry() && !AwaitDevice()) return;
  const line::Micros start = Now();
  bool up = false;
  bool spoke = false;
  statusAskedThisRound_ = false;
  for (auto& slot : slots_) {
    TakeRequests();
    if (cx_.options.virtualTime) AwaitWrites();
    if (stop_) return;
    spoke = ServeDue(*slot) || spoke;
    spoke = ServeRound(*slot) || spoke;
    up = up || slot->view.online;
    if (DeviceClosed()) break;  // the other pumps wait for the device's retry
  }
  DeviceAfterRound();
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

bool LineRunner::Writing() const {
  for (const auto& s : slots_)
    if (s->writing > 0) return true;
  return false;
}

void LineRunner::AwaitWrites() {
  while (!stop_ && Writing()) {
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
  // recovery. A sale stored but not begun ends untouched, as on a stop.
  bool any = false;
  for (auto& slot : slots_) {
    EndAllUnbegun(*slot);
    any = any || slot->writing > 0;
    if (!slot->engine->Running()) continue;
    slot->engine->RequestStop();
    any = true;
  }
  if (!any) return;
  cx_.log.Info("stopping the sales under way", {{"line", Id(config_.number)}});
  const line::Micros until = Now() + kEndSalesWithin;
  // On a virtual clock the disk takes none of the line's time, as in a round:
  // polls of a pump whose sale is being stored would otherwise run the clock
  // past the bound in a moment, and leave the sales whose steps wait behind
  // it open, their pumps maybe authorized. A disk that never answers is
  // bounded by the wall clock instead.
  const auto diskUntil = std::chrono::steady_clock::now() + kEndSalesWithin;
  while (Now() < until) {
    TakeRequests();
    if (cx_.options.virtualTime && Writing()) {
      if (std::chrono::steady_clock::now() >= diskUntil) break;
      requests_.Wait(kIdleAtMost);
      continue;
    }
    // A device gone meanwhile is tried again at the line's own pace, as in
    // a round, not as fast as opening it fails.
    if (AwaitingRetry()) {
      if (const line::Micros wait = std::min(until, retry_.Due()) - Now(); wait.count() > 0) {
        requests_.Wait(wait);
        continue;
      }
    }
    bool running = false;
    bool spoke = false;
    for (auto& slot : slots_) {
      if (!slot->engine->Running() && slot->writing == 0 && !slot->sale) continue;
      running = true;
      spoke = ServeRound(*slot) || spoke;
      if (DeviceClosed()) break;
    }
    if (!running) return;
    if (DeviceAfterRound()) continue;
    if (!spoke) Idle(std::min(until, Now() + kIdleAtMost));
  }
  for (auto& slot : slots_)
    if (slot->engine->Running())
      cx_.log.Warn("sale left open for recovery at the next start", {{"pump", Id(slot->view.id)}});
}

bool LineRunner::ServeDue(const Slot& current) {
  bool spoke = false;
  for (auto& slot : slots_) {
    if (!slot->due) continue;
    slot->due = false;
    if (slot.get() != &current) spoke = ServeRound(*slot) || spoke;
  }
  return spoke;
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

}  // namespace dartline::service
