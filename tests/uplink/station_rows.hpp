// Rows queued in a station's outbox as the journal queues them: in a
// transaction of their own.
#pragma once

#include <string>

namespace dartline::uplink::testing {

// Payloads "<seq>:<i>" for i in from..from+count-1 on dartline/s1/sales.
void EnqueueRows(const std::string& journal, int from, int count);

// Completed sales with ids from..from+count-1, as `station` announces them.
void EnqueueSales(const std::string& journal, const std::string& station, int from, int count);

}  // namespace dartline::uplink::testing
