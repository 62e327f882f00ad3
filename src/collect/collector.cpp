#include "collector.hpp"

#include "topics.hpp"

namespace dartline::collect {
namespace {

using namespace uplink;

// The type a message on each topic must have.
bool Fits(const std::string& kind, const StationMessage& m) {
  if (kind == kSales) return std::holds_alternative<SaleRecord>(m);
  if (kind == kPrices)
    return std::holds_alternative<PriceTaken>(m) || std::holds_alternative<PriceRefused>(m);
  if (kind == kHealth) return std::holds_alternative<HealthRecord>(m);
  return false;
}

}  // namespace

Collector::Collector(MergedJournal& journal, BrokerSettings broker, Log log)
    : journal_(journal),
      log_(std::move(log)),
      client_(std::move(broker), {.connected =
                                      [this] {
                                        {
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
                                  .acknowledged = nullptr,
                                  .received = [this](const Message& m) { Receive(m); }}) {
  for (const auto kind : {kSales, kPrices, kHealth}) client_.AddSubscription(AllStations(kind));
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
  bool added = false;
  try {
    added = journal_.Store(m);
  } catch (const std::exception& e) {
    log_(std::string("cannot store a message: ") + e.what());
    return;
  }
  std::lock_guard lock(mutex_);
  ++(added ? stats_.stored : stats_.repeated);
}

Collector::Stats Collector::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::string Collector::problem() const {
  std::lock_guard lock(mutex_);
  return problem_;
}

}  // namespace dartline::collect
