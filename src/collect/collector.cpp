/*
 * Moves messages from the broker to the journal and receipts back, on three threads of control.
 * The client's received callback runs Receive, which checks a message and puts it in queue_. The
 * store thread takes batches from there, writes them through the journal and enters the stored
 * numbers in owed_. The receipt thread empties owed_ and publishes, and puts back what could not
 * be sent. queueMutex_ guards the queue and storing_, mutex_ guards the receipts owed, the counts
 * and stop_, and no path holds both at once.
 */
#include "collector.hpp"

#include "uplink/receipt.hpp"
#include "uplink/topics.hpp"

namespace dartline::collect {
namespace {

using namespace uplink;

// Receipts owed beyond this go at once, not at the next tick.
constexpr std::size_t kOwedAtMost = 2000;
// Messages stored in one transaction at most; received beyond this many not
// stored yet, the connection waits (the broker keeps the rest).
constexpr std::size_t kBatch = 500;
// That is 2000 messages waiting, besides the batch of up to 500 the store thread has in hand.
constexpr std::size_t kQueuedAtMost = 4 * kBatch;

// The type a message on each topic must have.
bool Fits(const std::string& kind, const StationMessage& m) {
  if (kind == kSales) return std::holds_alternative<SaleMessage>(m);
  // Both answers to a price, taken and refused, travel on the same topic.
  if (kind == kPrices)
    return std::holds_alternative<PriceTakenMessage>(m) ||
           std::holds_alternative<PriceRefusedMessage>(m);
  if (kind == kHealth) return std::holds_alternative<HealthMessage>(m);
  return false;
}

}  // namespace

// The callbacks use the mutexes, the queue and the counters through this. client_ is declared as
// the last member, so it is built after them and destroyed before them; keep it last.
Collector::Collector(MergedJournal& journal, BrokerSettings broker, Log log,
                     const std::string& share)
    : journal_(journal),
      log_(std::move(log)),
      client_(std::move(broker), {.connected =
                                      [this] {
                                        {
                                          // The lock ends before log_ runs: a log function that
                                          // calls problem() or stats() would otherwise wait for a
                                          // mutex its own thread holds.
                                          std::lock_guard lock(mutex_);
                                          problem_.clear();
                                        }
                                        refusedByBroker_ = false;
                                        log_("connected to the broker");
                                      },
                                  .disconnected =
                                      [this](const std::string& reason, bool refused) {
                                        refusedByBroker_ = refused;
                                        {
                                          std::lock_guard lock(mutex_);
                                          problem_ = reason;
                                        }
                                        log_(refused
                                                 ? "the broker refused the connection: " + reason
                                                 : "no connection to the broker: " + reason);
                                      },
                                  .acknowledged =
                                      // Only receipts are published on this connection.
                                  [this](int) { ++receiptsTaken_; },
                                  .received = [this](const Message& m) { Receive(m); }}) {
  // With share "east" each filter becomes "$share/east/" followed by the plain one; with "" the
  // plain filter stands alone.
  const std::string prefix = share.empty() ? "" : "$share/" + share + "/";
  for (const auto kind : {kSales, kPrices, kHealth})
    client_.AddSubscription(prefix + AllStations(kind));
}

Collector::~Collector() {
  // Destroying a std::thread that is still joinable ends the program, so both threads are joined
  // here even when the owner did not call Stop().
  Stop();
}

// The flags are set before the threads start, since each loop ends at once on a flag left from an
// earlier Stop(). The client comes last: until storing_ is true, Receive drops what arrives.
void Collector::Start() {
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  {
    std::lock_guard lock(queueMutex_);
    storing_ = true;
  }
  if (!sender_.joinable()) sender_ = std::thread([this] { SendReceipts(); });
  if (!storer_.joinable()) storer_ = std::thread([this] { StoreQueued(); });
  client_.Start();
}

// The order matters. The store thread ends first because it still adds to owed_, then the receipt
// thread, then a last Flush sends the remainder, and only then does the client that publishes it
// stop.
void Collector::Stop() {
  // What came in is stored first, so its receipts go with the last ones.
  {
    std::lock_guard lock(queueMutex_);
    storing_ = false;
  }
  // Wakes the store thread and also a Receive that waits for room, which would otherwise hold up
  // the client's callback.
  queueWake_.notify_all();
  if (storer_.joinable()) storer_.join();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  // What is not taken now goes again from the stations, when they see no receipt.
  Flush();
  // Waits two seconds at most; the result is not needed, as the connection closes either way.
  ReceiptsTaken(std::chrono::seconds(2));
  client_.Stop();
}

void Collector::Receive(const Message& message) {
  const auto refuse = [&](const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.refused;
    }
    log_("refused a message on " + message.topic + ": " + why);
  };
  const auto topic = SplitTopic(message.topic);
  if (!topic || topic->station == kChain) return refuse("not a station's topic");
  auto decoded = DecodeStationMessage(message.payload);
  if (!decoded.message) return refuse(decoded.error);
  const auto& m = *decoded.message;
  const std::string station = std::visit([](const auto& r) { return r.station; }, m);
  if (station != topic->station) return refuse("names station \"" + station + "\"");
  if (!Fits(topic->kind, m)) return refuse("not a message for this topic");
  const std::int64_t seq = std::visit([](const auto& r) { return r.seq; }, m);
  std::unique_lock lock(queueMutex_);
  // Blocks the client's callback while the queue is full, which is what slows the intake.
  // StoreQueued ends the wait by taking a batch, Stop by clearing storing_.
  queueWake_.wait(lock, [this] { return queue_.size() < kQueuedAtMost || !storing_; });
  // Stopped: not stored, so no receipt; the station sends it again.
  if (!storing_) return;
  // Moving the message empties what m refers to, so station and seq were copied out before. The
  // payload goes along as it came because the journal compares its bytes.
  queue_.push_back({std::move(*decoded.message), message.payload, station, seq});
  lock.unlock();
  // The store thread and a waiting Receive share this condition variable; waking just one could
  // wake the wrong one.
  queueWake_.notify_all();
}

void Collector::StoreQueued() {
  std::vector<Queued> batch;
  while (true) {
    {
      std::unique_lock lock(queueMutex_);
      queueWake_.wait(lock, [this] { return !queue_.empty() || !storing_; });
      if (queue_.empty()) return;  // stopped, and all stored
      // batch is empty here, so the swap leaves an empty queue. A backlog of 1200 goes as 500, 500
      // and 200.
      if (queue_.size() <= kBatch) {
        batch.swap(queue_);
      } else {
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + kBatch));
        queue_.erase(queue_.begin(), queue_.begin() + kBatch);
      }
    }
    queueWake_.notify_all();  // room again
    std::vector<MergedJournal::Incoming> incoming;
    incoming.reserve(batch.size());
    // These entries point into batch, so it must stay unchanged until StoreAll has returned.
    for (const auto& q : batch) incoming.push_back({&q.message, q.payload});
    try {
      const auto stored = journal_.StoreAll(incoming);
      // exchange returns the previous state, so only a change between failing and working is
      // logged, not each batch.
      if (storeDown_.exchange(false)) log_("storing messages again; receipts go out");
      // Runs only after the commit, so no receipt can go out for a message that might still be
      // rolled back. Results come in the order of the batch.
      for (std::size_t i = 0; i < batch.size(); ++i)
        Count(batch[i].station, batch[i].seq, stored[i]);
    } catch (const std::exception& e) {
      // No receipt: the stations keep these messages and send them again.
      {
        std::lock_guard lock(mutex_);
        stats_.unstored += batch.size();
      }
      if (!storeDown_.exchange(true))
        log_(std::string("cannot store messages, so no receipts go out until it can: ") + e.what());
    }
    // Cleared after a failure too: the next swap would otherwise put these messages back into
    // queue_.
    batch.clear();
  }
}

// A repeat is owed a receipt again, or a station that missed the first would keep sending. Owe
// locks mutex_ itself and must be called before the lock below, as the mutex is not recursive.
void Collector::Count(const std::string& station, std::int64_t seq, MergedJournal::Stored stored) {
  // Kept aside is kept: the station may let it go.
  Owe(station, seq);
  if (stored == MergedJournal::Stored::Conflict)
    log_("station " + station + " sent number " + std::to_string(seq) +
         " with other content than head office holds: kept aside (was its journal replaced?)");
  std::lock_guard lock(mutex_);
  switch (stored) {
    case MergedJournal::Stored::Added:
      ++stats_.stored;
      break;
    case MergedJournal::Stored::Repeat:
      ++stats_.repeated;
      break;
    case MergedJournal::Stored::Conflict:
      ++stats_.conflicts;
      break;
  }
}

void Collector::Owe(const std::string& station, std::int64_t seq) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    // Only a number not yet in the set counts, so owedCount_ stays the total of the distinct
    // numbers in owed_.
    if (owed_[station].insert(seq).second) ++owedCount_;
    now = owedCount_ >= kOwedAtMost;
  }
  if (now) wake_.notify_all();
}

void Collector::SendReceipts() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(50),
                   [this] { return stop_ || owedCount_ >= kOwedAtMost; });
    if (stop_) break;
    // Flush locks mutex_ itself and publishes, so the lock is given up around it and the store
    // thread can go on adding receipts.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

// Takes the whole map under the lock and publishes without it. Numbers that become owed meanwhile
// land in the fresh map and go with the next call.
void Collector::Flush() {
  std::map<std::string, std::set<std::int64_t>> owed;
  {
    std::lock_guard lock(mutex_);
    owed.swap(owed_);
    owedCount_ = 0;
  }
  if (owed.empty()) return;
  const auto at = Clock::now();
  for (auto& [station, seqs] : owed) {
    const std::string topic = StationTopic(station, kReceipts);
    for (const auto& receipt : MakeReceipts(station, seqs, at)) {
      if (client_.Publish(topic, Encode(receipt))) {
        ++receiptsSent_;
        continue;
      }
      // No connection: owed still, and sent with the next.
      std::lock_guard lock(mutex_);
      // A receipt holds inclusive ranges: 5 to 8 puts back 5, 6, 7 and 8. Owe may have added some
      // of them again meanwhile, so here too only new entries are counted.
      for (const auto& r : receipt.seqs)
        for (auto seq = r.first; seq <= r.last; ++seq)
          if (owed_[station].insert(seq).second) ++owedCount_;
    }
  }
}

// Polls every 10 ms until the acknowledgements match the receipts sent. A lost connection also
// ends the wait with true, so true does not prove that the broker took them all; false means the
// limit passed.
bool Collector::ReceiptsTaken(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (receiptsTaken_ < receiptsSent_ && client_.Connected()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Collector::Stats Collector::stats() const {
  std::lock_guard lock(mutex_);
  auto s = stats_;
  // This count is kept in an atomic that the client's callback raises, not in stats_, so it is
  // filled in on the copy.
  s.receipts = receiptsTaken_;
  return s;
}

std::string Collector::problem() const {
  std::lock_guard lock(mutex_);
  return problem_;
}

}  // namespace dartline::collect
