// Head office's side of the link: subscribes to every station's sales,
// prices and health and stores each message in the merged journal: a thread
// of its own stores what has come in meanwhile, up to 500 messages, in one
// transaction (so a backlog is stored at the database's pace, not at one
// commit's round trip a message). Once a
// message is committed there (new, or a repeat it already holds), the station
// is owed a receipt: they are gathered per station as ranges of sequence
// numbers and sent every 50 ms on dartline/<station>/receipts (QoS 1), and
// kept while there is no connection. A message that cannot be read, or whose
// station differs from its topic's, is refused and reported; it changes
// nothing and gets no receipt, so its station keeps it.
//
// Several collectors may share the chain: with a share group each takes its
// part of the messages through the broker's shared subscriptions
// ($share/<group>/dartline/+/sales ...), into one database they share. A
// collector that cannot store (its database away) says so once, sends no
// receipts for what it could not store, and says so again when it can: the
// stations keep those messages and send them again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "collect/merged_journal.hpp"
#include "uplink/mqtt_client.hpp"

namespace dartline::collect {

class Collector {
 public:
  using Log = std::function<void(const std::string&)>;
  // `share`: the share group of the collectors that split the chain's
  // messages between them; "" takes all of them.
  Collector(MergedJournal& journal, uplink::BrokerSettings broker, Log log,
            const std::string& share = "");
  ~Collector();
  void Start();
  // Sends the receipts still owed, waits a moment for the broker to take
  // them, and disconnects.
  void Stop();

  struct Stats {
    std::uint64_t stored = 0, repeated = 0, refused = 0;
    std::uint64_t conflicts = 0;  // a number held already, with other content: kept aside
    std::uint64_t receipts = 0;   // receipt messages the broker took
    std::uint64_t unstored = 0;   // could not be stored: no receipt, the station sends it again
  };
  Stats stats() const;
  // The connection's state: "" while connected, else why not.
  std::string problem() const;
  bool refusedByBroker() const { return refusedByBroker_; }
  // Connected and subscribed to every station.
  bool Ready() const { return client_.Subscribed(); }
  // The last store failed: no receipts until one succeeds.
  bool storeDown() const { return storeDown_; }

 private:
  void Receive(const uplink::Message& message);
  void StoreQueued();
  // A message stored: its receipt owed, and counted.
  void Count(const std::string& station, std::int64_t seq, MergedJournal::Stored stored);
  void Owe(const std::string& station, std::int64_t seq);
  void SendReceipts();
  void Flush();
  bool ReceiptsTaken(std::chrono::milliseconds limit);

  MergedJournal& journal_;
  Log log_;
  mutable std::mutex mutex_;
  Stats stats_;
  std::string problem_ = "not connected yet";
  std::atomic<bool> refusedByBroker_{false};
  std::atomic<bool> storeDown_{false};  // written on the store thread only

  std::map<std::string, std::set<std::int64_t>> owed_;  // under mutex_: station -> seqs
  std::size_t owedCount_ = 0;
  std::atomic<std::uint64_t> receiptsSent_{0}, receiptsTaken_{0};  // by the broker
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread sender_;

  struct Queued {
    uplink::StationMessage message;
    std::string payload, station;
    std::int64_t seq;
  };
  std::mutex queueMutex_;
  std::condition_variable queueWake_;  // a message came, or there is room, or stop
  std::vector<Queued> queue_;          // under queueMutex_: received, not stored yet
  bool storing_ = false;               // under queueMutex_: the store thread runs
  std::thread storer_;
  uplink::MqttClient client_;
};

}  // namespace dartline::collect
