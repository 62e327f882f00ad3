/*
 * Writes receipts as JSON, reads them back, and groups sequence numbers into ranges. On the
 * reading side ReadReceipt checks the topic, has DecodeReceipt check the payload field by field,
 * then compares the station. Bad input comes back as an error text in ReceiptCheck, not as an
 * exception.
 */
#include "receipt.hpp"

#include <nlohmann/json.hpp>

#include "topics.hpp"

namespace dartline::uplink {
namespace {

using nlohmann::json;

ReceiptCheck Refused(std::string error) {
  return {std::nullopt, std::move(error)};
}

}  // namespace

std::string Encode(const Receipt& r) {
  json seqs = json::array();
  for (const auto& s : r.seqs) seqs.push_back(json::array({s.first, s.last}));
  return json{{"station", r.station}, {"seqs", std::move(seqs)}, {"at", FormatTime(r.at)}}.dump();
}

ReceiptCheck DecodeReceipt(std::string_view payload) {
  // With exceptions off, a syntax error gives a discarded value, which the next check refuses.
  const json j = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Refused("not a JSON object");
  Receipt r;
  const auto station = j.find("station");
  if (station == j.end() || !station->is_string() || !ValidStationId(station->get<std::string>()))
    return Refused("field \"station\" missing or not a station id");
  r.station = station->get<std::string>();
  const auto at = j.find("at");
  const auto time =
      at != j.end() && at->is_string() ? ParseTime(at->get<std::string>()) : std::nullopt;
  if (!time) return Refused("field \"at\" missing or not a UTC time");
  r.at = *time;
  const auto seqs = j.find("seqs");
  if (seqs == j.end() || !seqs->is_array() || seqs->empty() || seqs->size() > kMaxReceiptRanges)
    return Refused("field \"seqs\" must list 1.." + std::to_string(kMaxReceiptRanges) + " ranges");
  for (const auto& range : *seqs) {
    if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() ||
        !range[1].is_number_integer())
      return Refused("each range must be [first, last]");
    // Beyond the signed range a number wraps to a negative one and is refused here.
    const SeqRange s{range[0].get<std::int64_t>(), range[1].get<std::int64_t>()};
    if (s.first < 1 || s.last < s.first) return Refused("a range must be 1 <= first <= last");
    // Ranges may touch but not share a number: after [1,5], [6,9] is accepted and [5,9] is
    // refused.
    if (!r.seqs.empty() && s.first <= r.seqs.back().last)
      return Refused("ranges must be ascending and apart");
    r.seqs.push_back(s);
  }
  return {std::move(r), ""};
}

ReceiptCheck ReadReceipt(std::string_view topic, std::string_view payload,
                         std::string_view station) {
  if (topic != StationTopic(station, kReceipts)) return Refused("not this station's receipts");
  auto check = DecodeReceipt(payload);
  // DecodeReceipt accepts any valid station id, so a receipt naming another station is caught
  // here.
  if (check.receipt && check.receipt->station != station)
    return Refused("names station \"" + check.receipt->station + "\"");
  return check;
}

std::vector<Receipt> MakeReceipts(const std::string& station, const std::set<std::int64_t>& seqs,
                                  Clock::time_point at) {
  std::vector<Receipt> receipts;
  for (const auto seq : seqs) {
    // The set is ascending, so a number extends the last range or opens a new one: {1,2,3,5} gives
    // [1,3] and [5,5]. A new receipt gets its first range at once, so back() has one to look at.
    if (!receipts.empty() && receipts.back().seqs.back().last + 1 == seq) {
      receipts.back().seqs.back().last = seq;
      continue;
    }
    // Only a gap can open a new receipt; a full one can still lengthen its last range.
    if (receipts.empty() || receipts.back().seqs.size() == kMaxReceiptRanges)
      receipts.push_back({station, {}, at});
    receipts.back().seqs.push_back({seq, seq});
  }
  return receipts;
}

}  // namespace dartline::uplink
