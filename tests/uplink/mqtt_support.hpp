// A test's own MQTT clients: a subscriber that keeps what it receives, and
// an outbox published the way a station publishes it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mqtt_client.hpp"
#include "outbox.hpp"
#include "process.hpp"
#include "publisher.hpp"

namespace dartline::uplink::testing {

class Inbox {
 public:
  Inbox(BrokerSettings settings, const std::vector<std::string>& patterns);
  ~Inbox() { client.Stop(); }
  std::vector<Message> messages() const;
  std::size_t size() const;
  bool WaitForSize(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  MqttClient client;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// An outbox file published through one connection, as a station does it.
struct OutboxLink {
  OutboxLink(const std::string& journal, BrokerSettings broker);
  ~OutboxLink();
  OutboxFile store;
  Publisher publisher;
  MqttClient client;
};

// Settings for the broker on `port` under client id `id`.
BrokerSettings Local(int port, std::string id);

}  // namespace dartline::uplink::testing
