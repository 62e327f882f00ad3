#include "support/sale_printers.hpp"

#include <string_view>

namespace dartline::sale {
namespace {

// A value outside the enumeration (a stored byte read back wrong) shows its number.
template <typename E>
void Print(const char* words, E value, std::ostream* os) {
  *os << words;
  if (std::string_view(words) == "unknown") *os << " (" << static_cast<int>(value) << ')';
}

}  // namespace

void PrintTo(SaleStep step, std::ostream* os) {
  Print(StepText(step), step, os);
}

void PrintTo(SaleOutcome outcome, std::ostream* os) {
  Print(OutcomeText(outcome), outcome, os);
}

void PrintTo(SaleFailure failure, std::ostream* os) {
  Print(FailureText(failure), failure, os);
}

}  // namespace dartline::sale
