// What arrives over the broker: a station's message at head office, a price
// order or a receipt at a station. None may crash, and whatever is accepted
// reads back the same once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uplink/messages.hpp"
#include "uplink/price_order.hpp"
#include "uplink/receipt.hpp"
#include "uplink/topics.hpp"

using namespace dartline::uplink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SplitTopic(text);
  ValidStationId(text);

  const auto decoded = DecodeStationMessage(text);
  if (decoded.message) {
    const auto again =
        std::visit([](const auto& m) { return DecodeStationMessage(Encode(m)); }, *decoded.message);
    // Times are kept to the millisecond; compare what was read twice.
    if (!again.message) std::abort();
    const auto third =
        std::visit([](const auto& m) { return DecodeStationMessage(Encode(m)); }, *again.message);
    if (!third.message || *third.message != *again.message) std::abort();
  }

  const auto order = ParsePriceOrder(text, {"95", "98", "diesel"});
  if (order.order) {
    if (order.order->prices.empty()) std::abort();
    for (const auto& p : order.order->prices)
      if (p.price < 1 || p.price > dartline::sale::kMaxPrice) std::abort();
    const auto again = ParsePriceOrder(Encode(*order.order), {"95", "98", "diesel"});
    if (!again.order || *again.order != *order.order) std::abort();
  }
  const auto receipt = DecodeReceipt(text);
  if (receipt.receipt) {
    const auto& seqs = receipt.receipt->seqs;
    if (seqs.empty() || seqs.size() > kMaxReceiptRanges) std::abort();
    for (std::size_t i = 0; i < seqs.size(); ++i)
      if (seqs[i].first < 1 || seqs[i].last < seqs[i].first ||
          (i > 0 && seqs[i].first <= seqs[i - 1].last))
        std::abort();
    const auto again = DecodeReceipt(Encode(*receipt.receipt));
    if (!again.receipt || again.receipt->seqs != seqs) std::abort();
  }
  return 0;
}
