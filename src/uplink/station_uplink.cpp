/*
 * Carries a station's sales, taken prices and health to head office, and head office's price
 * orders to the forecourt. Sales and prices enter the outbox through a hook inside the journal's
 * own transaction; health changes are collected under mutex_ and written in batches by the
 * uplink's thread, while a refused order is queued at once. Pump states go round the outbox,
 * straight to the link, since only the latest counts. After construction, Start ties the uplink to
 * a forecourt, which must stay alive until Stop.
 */
#include "station_uplink.hpp"

#include "price_order.hpp"
#include "store/transaction.hpp"
#include "topics.hpp"

namespace dartline::uplink {
namespace {

using service::Event;
using service::EventKind;
using service::JournalRecord;
using service::LineView;
using service::PumpPriceTaken;
using service::PumpView;
using service::SaleView;

// What the outbox last announced of each sale. A sale is announced when it
// gets its outcome, and again only when its figures change after that (the
// totalizer read after a failure, for one), not when the POS closes it.
constexpr const char* kAnnouncedSales =
    "CREATE TABLE IF NOT EXISTS outbox_sales (sale INTEGER PRIMARY KEY, figures TEXT NOT NULL)";

// An absent total becomes "-", so it differs from a total of 0. Volume 1000, amount 1850, a total
// of 5000 before and none after give "|1000|1850|5000|-|" between outcome and reason. A change in
// anything else, such as the price, causes no new announcement.
std::string Figures(const SaleView& v) {
  const auto total = [](const std::optional<std::int64_t>& t) {
    return t ? std::to_string(*t) : std::string("-");
  };
  return std::string(service::OutcomeName(v.outcome)) + "|" + std::to_string(v.volume) + "|" +
         std::to_string(v.amount) + "|" + total(v.totalBefore) + "|" + total(v.totalAfter) + "|" +
         v.reason;
}

// The outbox gives `seq` while the row is being queued, so the message carries the number that
// head office's receipt will name.
SaleMessage SaleOf(const std::string& station, std::int64_t seq, const SaleView& v) {
  SaleMessage s;
  s.station = station;
  s.seq = seq;
  s.sale = v.id;
  s.pump = v.pump;
  s.nozzle = v.nozzle;
  s.grade = v.grade;
  s.price = v.price;
  s.volume = v.volume;
  s.amount = v.amount;
  s.totalBefore = v.totalBefore;
  s.totalAfter = v.totalAfter;
  s.outcome = service::OutcomeName(v.outcome);
  s.reason = v.reason;
  s.requestedAt = v.requestedAt;
  s.finishedAt = v.updatedAt;
  s.refund = v.Refund();
  return s;
}

// The journal hook: runs inside the journal's transaction, on its connection.
class OutboxHook {
 public:
  explicit OutboxHook(std::string station) : station_(std::move(station)) {}

  void operator()(store::Connection& db, const JournalRecord& record) {
    // Statements belong to one connection, so they are prepared on the first call and again when
    // another connection comes. db_ is set last: if preparing throws, the next call tries again.
    if (&db != db_) {
      writer_ = std::make_unique<OutboxWriter>(db);
      announce_ = std::make_unique<store::Statement>(
          db,
          "INSERT INTO outbox_sales(sale, figures) VALUES (?1, ?2) ON CONFLICT(sale)"
          " DO UPDATE SET figures = excluded.figures WHERE figures <> excluded.figures",
          "announcing a sale");
      db_ = &db;
    }
    if (const auto* sale = std::get_if<SaleView>(&record)) {
      if (sale->outcome == service::SaleOutcome::Running) return;
      // The upsert changes a row when the sale is new or its figures differ, and none when they
      // are the same, so Changes() tells whether to announce. If the journal's transaction is
      // rolled back, this row and the message go together.
      announce_->Use().Int(sale->id).Text(Figures(*sale)).Run();
      if (db.Changes() == 0) return;
      writer_->Enqueue(StationTopic(station_, kSales),
                       [&](std::int64_t seq) { return Encode(SaleOf(station_, seq, *sale)); });
    } else if (const auto* taken = std::get_if<PumpPriceTaken>(&record)) {
      writer_->Enqueue(StationTopic(station_, kPrices), [&](std::int64_t seq) {
        return Encode(PriceTakenMessage{station_, seq, taken->pump, taken->nozzle, taken->grade,
                                        taken->price, taken->at, taken->reference});
      });
    }
  }

 private:
  std::string station_;
  store::Connection* db_ = nullptr;
  std::unique_ptr<OutboxWriter> writer_;
  std::unique_ptr<store::Statement> announce_;
};

// The tables exist before anything prepares statements on them.
const std::string& WithTables(const std::string& path) {
  // Called in writer_'s initializer, on a connection of its own that closes on return. The path
  // handed back is the caller's string, which lives until writer_ is built.
  store::Connection db(path, UplinkConnection());
  CreateOutboxTable(db);
  db.Exec(kAnnouncedSales, "creating the outbox's announced sales");
  return path;
}

}  // namespace

StationUplink::StationUplink(StationLinkSettings settings, service::Journal& journal,
                             const std::filesystem::path& journalPath, service::Log& log)
    : settings_(std::move(settings)),
      log_(log),
      writer_(WithTables(journalPath.string()), UplinkConnection()),
      queue_(writer_),
      link_(
          journalPath.string(),
          {.broker = settings_.broker,
           .station = settings_.station,
           .receiptTimeout = settings_.receiptTimeout},
          {.connected = [this] { log_.Info("uplink connected to " + Describe(settings_.broker)); },
           .disconnected =
               [this](const std::string& reason, bool refused) {
                 log_.Write(refused ? service::LogLevel::Error : service::LogLevel::Warning,
                            refused ? "uplink: the broker refused the connection"
                                    : "uplink: no connection to the broker",
                            {{"reason", reason}});
               },
           .refusedReceipt =
               [this](const std::string& topic, const std::string& why) {
                 log_.Warn("uplink: refused a receipt on " + topic + ": " + why);
               },
           .received = [this](const Message& m) { OnMessage(m); }}) {
  if (!ValidStationId(settings_.station))
    throw std::invalid_argument("uplink: \"" + settings_.station + "\" is not a station id");
  // Added after the id check, so a bad id leaves the journal without a hook. The lambda holds no
  // pointer to this uplink, so the journal may outlive it. The hook owns unique_ptrs and cannot be
  // copied; sharing it keeps the lambda copyable.
  journal.AddHook([hook = std::make_shared<OutboxHook>(settings_.station)](
                      store::Connection& db, const JournalRecord& r) { (*hook)(db, r); });
  link_.Subscribe(StationTopic(settings_.station, kPriceOrders));
  link_.Subscribe(ChainPriceOrdersTopic());
}

StationUplink::~StationUplink() {
  Stop();
}

void StationUplink::Start(service::Forecourt& forecourt) {
  forecourt_ = &forecourt;
  const auto now = Clock::now();
  // Taken before the lines and pumps are read: a change made meanwhile is then left to the
  // subscription, which starts from this number. Taken afterwards, it could skip that change.
  const auto after = forecourt.LastSeq();
  for (const auto& line : forecourt.Lines()) NoteLine(line, now);
  for (const auto& pump : forecourt.Pumps()) NotePump(pump, now);
  token_ = forecourt.Subscribe([this](const Event& e) { OnEvent(e); }, after);
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  log_.Info("uplink of station " + settings_.station + " to " + Describe(settings_.broker) +
            (settings_.receiptTimeout ? "" : ", without receipts"));
  // Comes last, because a price order may arrive at once and ApplyOrder needs forecourt_.
  link_.Start();
}

void StationUplink::Stop() {
  // forecourt_ also marks a started uplink, so a second Stop, or one before Start, does nothing.
  // It is cleared last, after the events, the link and the thread are stopped, because ApplyOrder
  // uses it.
  if (!forecourt_) return;
  forecourt_->Unsubscribe(token_);
  link_.Stop();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  forecourt_ = nullptr;
}

void StationUplink::OnMessage(const Message& message) {
  const auto topic = SplitTopic(message.topic);
  if (!topic || topic->kind != kPriceOrders ||
      (topic->station != kChain && topic->station != settings_.station)) {
    log_.Warn("uplink: ignored a message on " + message.topic);
    return;
  }
  ApplyOrder(message);
}

void StationUplink::ApplyOrder(const Message& message) {
  std::vector<std::string> grades;
  for (const auto& g : forecourt_->Grades()) grades.push_back(g.grade);
  const auto check = ParsePriceOrder(message.payload, grades);
  if (!check.order) {
    log_.Warn("uplink: refused price order \"" + check.orderId + "\" on " + message.topic + ": " +
              check.error);
    Refuse(check.orderId, check.error);
    return;
  }
  // Whole or not at all, and once: the order id is remembered with the prices.
  service::PriceChange change;
  change.at = check.order->at;
  change.reference = check.order->order;
  change.issued = check.order->issued;
  for (const auto& p : check.order->prices) change.prices.push_back({p.grade, p.price});
  const auto r = forecourt_->ChangePrices(change);
  // Tested before the refusal, so an order sent again is dropped without reporting a refusal to
  // head office.
  if (r.repeated) {
    log_.Info("uplink: price order \"" + check.order->order + "\" already applied; ignored");
    return;
  }
  if (r.refusal != service::Refusal::None) {
    log_.Error("uplink: price order \"" + check.order->order + "\" not taken: " + r.message +
               "; none of it was applied");
    Refuse(check.order->order, "not taken: " + r.message);
    return;
  }
  std::string what;
  for (const auto& p : check.order->prices) what += " " + p.grade + "=" + std::to_string(p.price);
  log_.Info("uplink: price order \"" + check.order->order + "\":" + what +
            (check.order->at ? " from " + FormatTime(*check.order->at) : " now"));
}

// Tells head office on the prices topic, which taken prices use as well. WriteHealth writes
// through writer_ too, and writeMutex_ keeps the two apart, since a connection holds one
// transaction at a time. A failure to queue is logged and does not reach the link's callback.
void StationUplink::Refuse(const std::string& order, const std::string& reason) {
  try {
    std::lock_guard lock(writeMutex_);
    store::Transaction t(writer_);
    queue_.Enqueue(StationTopic(settings_.station, kPrices), [&](std::int64_t seq) {
      return Encode(PriceRefusedMessage{settings_.station, seq, order, reason, Clock::now()});
    });
    t.Commit();
  } catch (const std::exception& e) {
    log_.Error(std::string("uplink: cannot queue the refusal: ") + e.what());
  }
  link_.Wake();
}

void StationUplink::OnEvent(const Event& e) {
  if (const auto* pump = std::get_if<PumpView>(&e.body)) {
    NotePump(*pump, e.at);
  } else if (const auto* line = std::get_if<LineView>(&e.body)) {
    if (e.kind == EventKind::LineHealth) NoteLine(*line, e.at);
  }
}

void StationUplink::NotePump(const PumpView& p, Clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    auto& live = live_[p.id];
    live.latest = {settings_.station, p.id,     p.online, p.stateText, p.nozzle,
                   p.volume,          p.amount, p.sale,   at};
    live.dirty = true;
    // try_emplace keeps a state already stored, so it->second is the one last noted. A pump seen
    // up, up, down, down, up gives two health entries: down, then up.
    const auto [it, first] = pumpUp_.try_emplace(p.id, p.online);
    // A pump is assumed up at start: only its going down is news then.
    if ((first && !p.online) || (!first && it->second != p.online)) {
      it->second = p.online;
      health_.push_back({"pump", p.id, p.online, p.stateText, at});
    }
  }
  wake_.notify_all();
}

void StationUplink::NoteLine(const LineView& l, Clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    const auto [it, first] = lineUp_.try_emplace(l.line, l.up);
    if ((first && !l.up) || (!first && it->second != l.up)) {
      it->second = l.up;
      health_.push_back({"line", l.line, l.up, l.device, at});
    }
  }
  wake_.notify_all();
}

void StationUplink::Run() {
  // The tick follows a short interval: 40 ms gives a tick of 40 ms, 500 ms gives 100 ms, and 0,
  // which turns pump states off, gives 100 ms as well.
  const auto tick = settings_.pumpStates.count() > 0
                        ? std::min(settings_.pumpStates, std::chrono::milliseconds(100))
                        : std::chrono::milliseconds(100);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, tick, [this] { return stop_ || !health_.empty(); });
    std::vector<Health> batch;
    batch.swap(health_);
    // The batch is taken under the lock and written without it, so a slow disk does not hold up
    // the forecourt's events.
    lock.unlock();
    if (!batch.empty()) WriteHealth(batch);
    SendPumpStates();
    WatchReceipts();
    lock.lock();
  }
}

void StationUplink::WatchReceipts() {
  if (!settings_.receiptTimeout) return;
  // Three rounds sent again with no receipt back: head office is not there,
  // or the broker does not let this station read its receipts (an ACL
  // without that line grants the subscription and delivers nothing).
  const bool missed = link_.stats().receiptWait >= 8 * *settings_.receiptTimeout;
  // Logs once for each change, not on each tick. Without a connection the warning waits and
  // receiptsMissed_ stays as it is, so it can still come once the link is back. With a timeout of
  // 30 seconds, the wait must reach 240.
  if (missed == receiptsMissed_ || (missed && !link_.Connected())) return;
  receiptsMissed_ = missed;
  if (missed)
    log_.Warn("uplink: no receipt from head office; " + std::to_string(link_.Queued()) +
              " messages wait for one. Is the collector running, and may this station read " +
              StationTopic(settings_.station, kReceipts) + "?");
  else
    log_.Info("uplink: head office's receipts come again");
}

void StationUplink::WriteHealth(const std::vector<Health>& batch) {
  try {
    // One transaction for the batch: its rows are queued together, in the order the changes came,
    // or not at all.
    std::lock_guard lock(writeMutex_);
    store::Transaction t(writer_);
    for (const auto& h : batch)
      queue_.Enqueue(StationTopic(settings_.station, kHealth), [&](std::int64_t seq) {
        return Encode(HealthMessage{settings_.station, seq, h.kind, h.id, h.up, h.state, h.at});
      });
    t.Commit();
  } catch (const std::exception& e) {
    log_.Error(std::string("uplink: cannot queue health: ") + e.what());
  }
  link_.Wake();
}

void StationUplink::SendPumpStates() {
  // While there is no connection the dirty marks stay, so the latest states go out after it
  // returns.
  if (settings_.pumpStates.count() == 0 || !link_.Connected()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<PumpStateMessage> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, live] : live_) {
      // With an interval of 500 ms, changes 100 and 300 ms after the last sending give one
      // message, with the later values.
      if (!live.dirty || now - live.sent < settings_.pumpStates) continue;
      due.push_back(live.latest);
      live.dirty = false;
      live.sent = now;
    }
  }
  // Published outside the lock. QoS 0 brings no acknowledgement; as the message is retained, the
  // broker keeps the last state for whoever subscribes later.
  for (const auto& p : due)
    link_.Publish(PumpTopic(settings_.station, p.pump), Encode(p), /*qos=*/0, /*retain=*/true);
}

std::unique_ptr<StationUplink> OpenStationUplink(const UplinkConfig& config,
                                                 service::Journal& journal,
                                                 const std::filesystem::path& journalPath,
                                                 service::Log& log) {
  StationLinkSettings s;
  s.station = config.station;
  s.pumpStates = config.pumpStates;
  // An unset timeout is what turns receipts off, so it is reset here whatever value the settings
  // start with.
  if (config.receipts)
    s.receiptTimeout = config.receiptTimeout;
  else
    s.receiptTimeout.reset();
  s.broker.host = config.host;
  s.broker.port = config.port;
  s.broker.clientId = config.clientId;
  s.broker.username = config.username;
  s.broker.caFile = config.caFile.string();
  s.broker.certFile = config.certFile.string();
  s.broker.keyFile = config.keyFile.string();
  if (!config.passwordFile.empty())
    s.broker.password = ReadPasswordFile(config.passwordFile.string());
  return std::make_unique<StationUplink>(std::move(s), journal, journalPath, log);
}

}  // namespace dartline::uplink
