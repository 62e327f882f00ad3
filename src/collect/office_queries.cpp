/*
 * Holds the SQL that checks and sums up what the journal has stored. The texts read its tables and
 * change nothing; kSilentSince alone takes a parameter, the time before which a station's last
 * message must lie.
 */
#include "office_queries.hpp"

namespace dartline::collect::queries {

const char* const kSalesByGrade =
    "SELECT station, grade, count(*), sum(volume), sum(amount) FROM sales"
    " GROUP BY station, grade ORDER BY station, grade";

// Readings of 1000 and 1500 around a sale of 480 give a row with 500 and 480.
const char* const kTotalizerWithin =
    "SELECT station, pump, nozzle, sale, total_after - total_before, volume"
    " FROM sales WHERE total_before IS NOT NULL AND total_after IS NOT NULL"
    " AND total_after - total_before <> volume ORDER BY station, sale";

// Compares each sale with the one before on the same nozzle: an end at 1500 and a next start at
// 1520 give 20. Sales without both readings are dropped first, so the comparison reaches across
// them.
const char* const kTotalizerBetween =
    "SELECT station, pump, nozzle, previous, sale, total_before - previous_after"
    " FROM (SELECT station, pump, nozzle, sale, total_before,"
    "  lag(sale) OVER w AS previous, lag(total_after) OVER w AS previous_after"
    "  FROM sales WHERE total_before IS NOT NULL AND total_after IS NOT NULL"
    "  WINDOW w AS (PARTITION BY station, pump, nozzle ORDER BY sale)) AS t"
    " WHERE previous IS NOT NULL AND total_before <> previous_after"
    " ORDER BY station, sale";

// Numbers 4 and then 8 give the gap 5 to 7. Nothing is reported below a station's lowest number,
// which has no predecessor.
const char* const kGaps =
    "SELECT station, previous + 1, seq - 1 FROM"
    " (SELECT station, seq, lag(seq) OVER (PARTITION BY station ORDER BY seq) AS previous"
    "  FROM received) AS r WHERE previous IS NOT NULL AND seq > previous + 1"
    " ORDER BY station, seq";

const char* const kOrdersTaken =
    "SELECT DISTINCT order_id, station, pump FROM price_takes"
    " WHERE order_id <> '' ORDER BY order_id, station, pump";

// An order to the chain is expected from every station that has sent something or was sent an
// order of its own; one take or refusal answers it.
const char* const kUnansweredOrders =
    "SELECT o.order_id, s.station FROM orders_sent o"
    " JOIN (SELECT DISTINCT station FROM received UNION"
    "  SELECT station FROM orders_sent WHERE station <> '') s"
    " ON o.station = '' OR o.station = s.station"
    " WHERE NOT EXISTS (SELECT 1 FROM price_takes t"
    "  WHERE t.station = s.station AND t.order_id = o.order_id)"
    " AND NOT EXISTS (SELECT 1 FROM price_refusals r"
    "  WHERE r.station = s.station AND r.order_id = o.order_id)"
    " ORDER BY o.order_id, s.station";

const char* const kConflicts =
    "SELECT station, seq, why, received_at FROM conflicts ORDER BY station, seq, received_at";

// A station that never sent a message has no row in received and does not appear.
const char* const kSilentSince =
    "SELECT station, max(received_at), count(*) FROM received GROUP BY station"
    " HAVING max(received_at) < $1 ORDER BY station";

}  // namespace dartline::collect::queries
