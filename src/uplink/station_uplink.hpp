// A station's uplink to head office, inside the forecourt service.
//
// Built before the service writes to its journal, it adds a journal hook that
// queues, in the journal's own transaction, each sale once it has its outcome
// and each price a pump took. Started with the running forecourt, it
// publishes that outbox in order (a row leaves on head office's receipt,
// or without receipts on the broker's acknowledgement), queues line and
// pump health as they change, sends live
// pump states at a bounded rate, and applies head office's price orders
// through the forecourt's price change (each pump takes it when idle; the
// journal hook then announces it). An order it cannot apply whole is
// refused, logged and announced, and none of it is applied.
//
// Threads: Start and Stop from one thread; the rest runs on the connection's,
// the publisher's and the uplink's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/forecourt.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "uplink/messages.hpp"
#include "uplink/outbox.hpp"
#include "uplink/outbox_link.hpp"
#include "uplink/uplink_config.hpp"

namespace dartline::uplink {

struct StationLinkSettings {
  BrokerSettings broker;
  std::string station;
  std::chrono::milliseconds pumpStates{1000};  // per pump at most this often; 0: none
  // A row waits this long for head office's receipt before it goes again;
  // unset: it leaves on the broker's acknowledgement.
  std::optional<std::chrono::milliseconds> receiptTimeout = std::chrono::seconds(30);
};

class StationUplink {
 public:
  StationUplink(StationLinkSettings settings, service::Journal& journal,
                const std::filesystem::path& journalPath, service::Log& log);
  ~StationUplink();
  StationUplink(const StationUplink&) = delete;
  StationUplink& operator=(const StationUplink&) = delete;

  void Start(service::Forecourt& forecourt);
  // Waits, up to `limit`, until the broker has acknowledged everything queued
  // (not for receipts); false when rows are left (they go at the next start).
  bool Drain(std::chrono::milliseconds limit) { return link_.Drain(limit); }
  void Stop();

  bool Connected() const { return link_.Connected(); }
  std::int64_t Queued() { return link_.Queued(); }  // rows still in the outbox

 private:
  struct Health {
    std::string kind;
    int id;
    bool up;
    std::string state;
    Clock::time_point at;
  };
  void OnMessage(const Message& message);
  void ApplyOrder(const Message& message);
  void Refuse(const std::string& order, const std::string& reason);
  void OnEvent(const service::Event& event);
  void NotePump(const service::PumpView& pump, Clock::time_point at);
  void NoteLine(const service::LineView& line, Clock::time_point at);
  void Run();
  void WriteHealth(const std::vector<Health>& batch);
  void SendPumpStates();
  void WatchReceipts();

  StationLinkSettings settings_;
  service::Log& log_;
  store::Connection writer_;  // the uplink's own rows (health, refusals)
  OutboxWriter queue_;
  OutboxLink link_;
  service::Forecourt* forecourt_ = nullptr;
  std::uint64_t token_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Health> health_;
  std::map<int, bool> pumpUp_, lineUp_;
  struct Live {
    PumpStateMessage latest;
    bool dirty = false;
    std::chrono::steady_clock::time_point sent{};
  };
  std::map<int, Live> live_;
  std::mutex writeMutex_;        // writer_ is used from the connection's thread and the uplink's
  bool receiptsMissed_ = false;  // the uplink's thread only
  std::thread thread_;
};

// The uplink a station's [uplink] asks for, its password read from its file.
// Throws std::runtime_error when the file cannot be read.
std::unique_ptr<StationUplink> OpenStationUplink(const UplinkConfig& config,
                                                 service::Journal& journal,
                                                 const std::filesystem::path& journalPath,
                                                 service::Log& log);

}  // namespace dartline::uplink
