// One connection to an MQTT broker (libmosquitto underneath): QoS 1, a
// persistent session under a stable client id, username and password or a
// client certificate, TLS with a CA file. A thread of its own connects,
// reconnects with a growing delay and runs the handlers; Publish and
// Subscribe may be called from any thread, also from inside a handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace dartline::uplink {

struct BrokerSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string clientId;  // stable across restarts: the broker keeps the session under it
  std::string username;
  std::string password;  // never logged nor shown
  std::string caFile;    // TLS with this CA when set
  std::string certFile;  // client certificate and its key, with TLS
  std::string keyFile;
  int keepAliveSeconds = 30;
  int reconnectMaxSeconds = 30;
};

// The first line of a password file, without its line end. Throws
// std::runtime_error when it cannot be read.
std::string ReadPasswordFile(const std::string& path);

// host:port, client id, TLS and user for logs; the password is left out.
std::string Describe(const BrokerSettings& settings);

struct Message {
  std::string topic;
  std::string payload;
};

class MqttClient {
 public:
  struct Handlers {
    std::function<void()> connected;  // the session is up; subscriptions are renewed
    // Lost, or never made: `reason` says why in words ("bad user name or
    // password", "certificate verify failed", "connection refused").
    std::function<void(const std::string& reason, bool refused)> disconnected;
    std::function<void(int mid)> acknowledged;  // the broker took message `mid`
    std::function<void(const Message&)> received;
  };

  MqttClient(BrokerSettings settings, Handlers handlers);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Subscriptions made on every (re)connection, QoS 1. Call before Start.
  void AddSubscription(std::string pattern);
  void Start();
  void Stop();      // disconnects cleanly and joins the thread
  void RetryNow();  // cuts a wait between two attempts short

  // Hands a QoS 1 message to the connection; its id, or nullopt when there
  // is no connection (the caller keeps the message and sends it again).
  std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos = 1,
                             bool retain = false);
  bool Connected() const { return connected_; }
  // Connected, and the broker confirmed every subscription of this connection.
  bool Subscribed() const { return connected_ && subscribed_ >= subscriptions_.size(); }

 private:
  void Run();
  void Configure();
  void WaitBeforeRetry(int seconds);
  bool retryNow_ = false;  // under mutex_
  static void OnConnect(mosquitto*, void*, int);
  static void OnDisconnect(mosquitto*, void*, int);
  static void OnPublish(mosquitto*, void*, int);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);
  static void OnMessage(mosquitto*, void*, const mosquitto_message*);
  static void OnLog(mosquitto*, void*, int, const char*);

  BrokerSettings settings_;
  Handlers handlers_;
  std::vector<std::string> subscriptions_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::size_t> subscribed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string lastError_;  // last error the library logged, for the reason
  int refusal_ = 0;        // CONNACK code of the last refused connection
};

}  // namespace dartline::uplink
