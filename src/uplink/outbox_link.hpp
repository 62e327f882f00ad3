// A station's outbox published through one connection to the broker. With
// receipts, a row stays until head office's receipt on the station's own
// receipts topic covers it (a receipt that is malformed, on another topic or
// names another station changes nothing and is reported); without, it leaves
// on the broker's acknowledgement. Messages on the other topics subscribed
// go to `received`.
// Threads: Subscribe, Start, Stop and Drain from one thread; the handlers run
// on the connection's; the rest may come from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "uplink/mqtt_client.hpp"
#include "uplink/outbox.hpp"
#include "uplink/publisher.hpp"

namespace dartline::uplink {

struct OutboxLinkSettings {
  BrokerSettings broker;
  std::string station;
  // How long a row the broker took waits for its receipt before it goes
  // again; unset: head office sends no receipts.
  std::optional<std::chrono::milliseconds> receiptTimeout = std::chrono::seconds(30);
};

class OutboxLink {
 public:
  struct Handlers {
    std::function<void()> connected;
    std::function<void(const std::string& reason, bool refused)> disconnected;
    std::function<void(const std::string& topic, const std::string& why)> refusedReceipt;
    std::function<void(const Message&)> received;
  };
  OutboxLink(const std::string& journal, OutboxLinkSettings settings, Handlers handlers = {});
  ~OutboxLink();
  OutboxLink(const OutboxLink&) = delete;
  OutboxLink& operator=(const OutboxLink&) = delete;

  void Subscribe(std::string pattern);  // before Start
  void Start();
  void Stop();
  // Waits, up to `limit`, until the broker has acknowledged every row queued
  // (a receipt can take a day: not for those). False when some are left.
  bool Drain(std::chrono::milliseconds limit);

  void Wake() { publisher_.Wake(); }                // rows were added
  std::int64_t Queued() { return store_.Count(); }  // rows still in the outbox
  bool Connected() const { return client_.Connected(); }
  bool Ready() const { return client_.Subscribed(); }  // receipts can reach it
  Publisher::Stats stats() const { return publisher_.stats(); }
  // Outside the outbox (live states): straight to the connection.
  std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain) {
    return client_.Publish(topic, payload, qos, retain);
  }

 private:
  void OnMessage(const Message& message);

  OutboxLinkSettings settings_;
  Handlers handlers_;
  OutboxFile store_;
  Publisher publisher_;
  MqttClient client_;
};

}  // namespace dartline::uplink
