// The forecourt service as one process: the journal, the station on it, the
// POS interface in front of it and, where configured, the uplink to head
// office, started and stopped in the order each needs of the others.
// It sits above the service because it wires in the POS interface and the
// uplink, which both depend on the service and which the service must not know.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "pos/server.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"

namespace dartline::uplink {
class StationUplink;
}

namespace dartline::tools {

struct StationProcessOptions {
  std::filesystem::path journal;
  pos::ServerOptions http;
  bool virtualTime = false;
};

class StationProcess {
 public:
  // Opens the journal (a new one where there is none or it is empty) and the
  // uplink, so that the uplink's journal hook is in place before the station
  // writes anything; throws what either throws.
  StationProcess(service::StationConfig config, StationProcessOptions options, service::Log& log);
  ~StationProcess();
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // Starts the lines, then the POS interface, then the uplink; when the POS
  // interface cannot listen, stops the lines again and throws.
  void Start();
  // Stops taking calls, then the lines, then gives the uplink a few seconds to
  // send what the last sales queued. Once; the destructor calls it too.
  void Stop();

 private:
  void LogListening() const;

  service::Log& log_;
  StationProcessOptions options_;
  std::optional<service::Journal> journal_;
  std::unique_ptr<uplink::StationUplink> link_;
  std::optional<service::Station> station_;
  std::optional<pos::Server> http_;
  bool stationRunning_ = false;
  bool linkRunning_ = false;
};

}  // namespace dartline::tools
