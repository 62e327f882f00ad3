// Between the sale engine's record and the forecourt's views and journal.
#pragma once

#include <string>

#include "dartline/sale/sale_record.hpp"
#include "service/forecourt.hpp"
#include "service/journal.hpp"

namespace dartline::service {

// The engine's progress in the sale's view: step, outcome, reason, figures.
// The outcome shows only once the sale is closed, or the engine has stopped
// (`engineDone`: it refused the sale or its recovery outright), so that a
// sale with an outcome always carries its final figures.
void ApplyRecord(const sale::SaleRecord& record, bool engineDone, SaleView& view);
// The engine's record of a stored, unfinished sale, for its recovery.
sale::SaleRecord StoredRecord(const SaleView& sale, const SaleProgress& progress);
// What a pump shows: the driver's host code in words, or the pump's own
// state where the host code folds it into another (not programmed, off).
std::string StateText(std::uint8_t hostCode, std::uint8_t pumpState, bool online);

}  // namespace dartline::service
