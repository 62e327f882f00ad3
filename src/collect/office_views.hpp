// What the office's page shows, read from head office's journal: a summary
// as JSON, the sales as CSV for the accounts, and metrics in the Prometheus
// text format.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "collect/collector.hpp"
#include "collect/store.hpp"
#include "uplink/messages.hpp"

namespace dartline::collect {

// Sales per station and grade, stations silent for `silentAfter` or longer,
// totalizer moves without a sale (and within a sale, by another volume),
// messages kept aside, and each price order with the stations that have not
// answered it.
nlohmann::json OfficeSummary(Store& store, uplink::Clock::time_point now,
                             std::chrono::seconds silentAfter);

// Every sale, a row each, figures in units (two decimals), times in UTC. A
// text cell that a spreadsheet would run as a formula starts with '.
std::string SalesCsv(Store& store);

struct Throughput {
  Collector::Stats stats;
  double messagesPerSecond = 0;  // over the last seconds
};
// Head office's counters and, per station, the lag of its last sale (from its
// end to head office's journal) and the age of its outbox's unsent part (any
// sale not yet at head office finished after the last one that is).
std::string OfficeMetrics(Store& store, const Throughput& throughput,
                          uplink::Clock::time_point now);

}  // namespace dartline::collect
