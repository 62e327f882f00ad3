// The questions head office asks of its journal, written once for the
// report and the office's page (the same SQL on SQLite and PostgreSQL).
#pragma once

namespace dartline::collect::queries {

// station, grade, sales, sum of volume, sum of amount
extern const char* const kSalesByGrade;
// station, pump, nozzle, sale, totalizer moved, volume: the nozzle's counter
// moved by another volume than the sale's
extern const char* const kTotalizerWithin;
// station, pump, nozzle, previous sale, sale, moved: fuel drawn between two
// sales of a nozzle that no sale accounts for
extern const char* const kTotalizerBetween;
// station, first missing, last missing: gaps in a station's numbers
extern const char* const kGaps;
// order, station, pump: each pump that took an order, ordered
extern const char* const kOrdersTaken;
// order, station: a station that has neither taken nor refused an order,
// of those head office has heard from and the one an order was for
extern const char* const kUnansweredOrders;
// station, seq, why, received_at
extern const char* const kConflicts;
// station, last received_at, messages: per station; $1 a time, to keep the
// stations silent since before it
extern const char* const kSilentSince;

}  // namespace dartline::collect::queries
