// How a failing assertion shows the sale engine's steps, outcomes and
// failures: by their words ("filling", "completed"), not as raw bytes.
// Found by GoogleTest through the types' namespace; a suite that compares
// them includes this header in each of its files that does.
#pragma once

#include <ostream>

#include "dartline/sale/sale_record.hpp"

namespace dartline::sale {

void PrintTo(SaleStep step, std::ostream* os);
void PrintTo(SaleOutcome outcome, std::ostream* os);
void PrintTo(SaleFailure failure, std::ostream* os);

}  // namespace dartline::sale
