// Head office's side of the link: subscribes to every station's sales,
// prices and health and stores each message in the merged journal. A message
// that cannot be read, or whose station differs from its topic's, is
// refused and reported; it changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "merged_journal.hpp"
#include "mqtt_client.hpp"

namespace dartline::collect {

class Collector {
 public:
  using Log = std::function<void(const std::string&)>;
  Collector(MergedJournal& journal, uplink::BrokerSettings broker, Log log);
  void Start() { client_.Start(); }
  void Stop() { client_.Stop(); }

  struct Stats {
    std::uint64_t stored = 0, repeated = 0, refused = 0;
  };
  Stats stats() const;
  // The connection's state: "" while connected, else why not.
  std::string problem() const;
  bool refusedByBroker() const { return refusedByBroker_; }
  // Connected and subscribed to every station.
  bool Ready() const { return client_.Subscribed(); }

 private:
  void Receive(const uplink::Message& message);

  MergedJournal& journal_;
  Log log_;
  mutable std::mutex mutex_;
  Stats stats_;
  std::string problem_ = "not connected yet";
  std::atomic<bool> refusedByBroker_{false};
  uplink::MqttClient client_;
};

}  // namespace dartline::collect
