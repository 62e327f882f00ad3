/*
 * Turns station messages into JSON text and back. The encoders of queued messages start from
 * Header and add their own fields, and the variant overload picks one by the type it holds.
 * DecodeStationMessage reads type, station and seq first, then the fields of that type, all
 * through one Reader. The Reader keeps its first error and lets later reads return defaults, so a
 * branch reads straight through and Finish decides at the end whether the record counts. Pump
 * states are only encoded; the decoder refuses their type.
 */
#include "messages.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace dartline::uplink {
namespace {

using nlohmann::json;

json Header(const char* type, const std::string& station, std::int64_t seq) {
  return json{{"type", type}, {"station", station}, {"seq", seq}};
}

// An absent value becomes null, so its key is still sent; MaybeInteger reads null and a missing
// key alike.
json Optional(const std::optional<std::int64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// A field read with its type checked; a missing or mistyped field is an error.
struct Reader {
  const json& j;
  std::string error;

  const json* Field(const char* name, json::value_t type) {
    if (!error.empty()) return nullptr;
    const auto it = j.find(name);
    // The JSON library stores a parsed 5 as unsigned and -5 as signed, so comparing types would
    // refuse 5. is_number_integer takes both, and still refuses 5.0.
    const bool number = type == json::value_t::number_integer;
    if (it == j.end() || (number ? !it->is_number_integer() : it->type() != type)) {
      error = std::string("field \"") + name + "\" missing or of the wrong type";
      return nullptr;
    }
    return &*it;
  }
  std::string Text(const char* name) {
    const json* f = Field(name, json::value_t::string);
    return f ? f->get<std::string>() : std::string();
  }
  std::int64_t Integer(const char* name) {
    const json* f = Field(name, json::value_t::number_integer);
    return f ? f->get<std::int64_t>() : 0;
  }
  // Limits a value to 0..1'000'000 before it is narrowed to int. Outside that the error is set, so
  // Finish drops the record and the cast result with it.
  int Small(const char* name) {
    const std::int64_t v = Integer(name);
    if (error.empty() && (v < 0 || v > 1'000'000))
      error = std::string("field \"") + name + "\" out of range";
    return static_cast<int>(v);
  }
  bool Flag(const char* name) {
    const json* f = Field(name, json::value_t::boolean);
    return f && f->get<bool>();
  }
  // Only a missing key gives "". A null is an error here, unlike in MaybeInteger, because Text
  // insists on a string.
  std::string MaybeText(const char* name) { return j.contains(name) ? Text(name) : std::string(); }
  std::optional<std::int64_t> MaybeInteger(const char* name) {
    const auto it = j.find(name);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return Integer(name);
  }
  Clock::time_point Time(const char* name) {
    const std::string text = Text(name);
    // Without this return, the empty text of a missing field would fail to parse and replace the
    // first error with a misleading one.
    if (!error.empty()) return {};
    const auto t = ParseTime(text);
    if (!t) error = std::string("field \"") + name + "\" is not a UTC time";
    return t.value_or(Clock::time_point{});
  }
};

// What every station message carries, read before its type's own fields.
struct Head {
  std::string station;
  std::int64_t seq = 0;
};

// Field errors come before the seq check, because a failed read leaves a default behind. Station
// and seq are copied in here, so the branches fill only their own fields.
template <typename T>
Decoded Finish(T record, const Head& head, Reader& r) {
  if (!r.error.empty()) return {std::nullopt, r.error};
  if (head.seq <= 0) return {std::nullopt, "field \"seq\" must be positive"};
  record.station = head.station;
  record.seq = head.seq;
  return {StationMessage(std::move(record)), ""};
}

}  // namespace

std::string Encode(const SaleMessage& s) {
  json j = Header("sale", s.station, s.seq);
  j["sale"] = s.sale;
  j["pump"] = s.pump;
  j["nozzle"] = s.nozzle;
  j["grade"] = s.grade;
  j["price"] = s.price;
  j["volume"] = s.volume;
  j["amount"] = s.amount;
  j["totalBefore"] = Optional(s.totalBefore);
  j["totalAfter"] = Optional(s.totalAfter);
  j["outcome"] = s.outcome;
  j["reason"] = s.reason;
  j["requestedAt"] = FormatTime(s.requestedAt);
  j["finishedAt"] = FormatTime(s.finishedAt);
  // Left out altogether when there is none, whereas the totals are sent as null.
  if (s.refund) j["refund"] = *s.refund;
  return j.dump();
}

std::string Encode(const PriceTakenMessage& p) {
  json j = Header("price", p.station, p.seq);
  j["pump"] = p.pump;
  j["nozzle"] = p.nozzle;
  j["grade"] = p.grade;
  j["price"] = p.price;
  j["takenAt"] = FormatTime(p.takenAt);
  if (!p.order.empty()) j["order"] = p.order;
  return j.dump();
}

std::string Encode(const PriceRefusedMessage& p) {
  json j = Header("price-refused", p.station, p.seq);
  j["order"] = p.order;
  j["reason"] = p.reason;
  j["at"] = FormatTime(p.at);
  return j.dump();
}

std::string Encode(const HealthMessage& h) {
  json j = Header("health", h.station, h.seq);
  j["kind"] = h.kind;
  j["id"] = h.id;
  j["up"] = h.up;
  j["state"] = h.state;
  j["at"] = FormatTime(h.at);
  return j.dump();
}

// Each alternative needs an Encode of its own. One without it would convert back to
// StationMessage, pick this overload again and recurse without end.
std::string Encode(const StationMessage& m) {
  return std::visit([](const auto& r) { return Encode(r); }, m);
}

std::string Encode(const PumpStateMessage& p) {
  json j{{"type", "pump"},        {"station", p.station}, {"pump", p.pump},
         {"online", p.online},    {"state", p.state},     {"nozzle", p.nozzle},
         {"volume", p.volume},    {"amount", p.amount},   {"sale", Optional(p.sale)},
         {"at", FormatTime(p.at)}};
  return j.dump();
}

Decoded DecodeStationMessage(std::string_view payload) {
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // an error.
  const json j = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {std::nullopt, "not a JSON object"};
  Reader r{j, {}};
  const std::string type = r.Text("type");
  const Head head{r.Text("station"), r.Integer("seq")};
  // Checked before the type is compared, so a message without a type is reported as that and not
  // as unknown type "".
  if (!r.error.empty()) return {std::nullopt, r.error};
  if (type == "sale") {
    SaleMessage s;
    s.sale = r.Integer("sale");
    s.pump = r.Small("pump");
    s.nozzle = r.Small("nozzle");
    s.grade = r.Text("grade");
    s.price = r.Integer("price");
    s.volume = r.Integer("volume");
    s.amount = r.Integer("amount");
    s.totalBefore = r.MaybeInteger("totalBefore");
    s.totalAfter = r.MaybeInteger("totalAfter");
    s.outcome = r.Text("outcome");
    s.reason = r.Text("reason");
    s.requestedAt = r.Time("requestedAt");
    s.finishedAt = r.Time("finishedAt");
    s.refund = r.MaybeInteger("refund");
    // The error test comes first: a missing sale reads as 0 and would otherwise be reported as not
    // positive.
    if (r.error.empty() && s.sale <= 0) r.error = "field \"sale\" must be positive";
    return Finish(std::move(s), head, r);
  }
  if (type == "price") {
    PriceTakenMessage p;
    p.pump = r.Small("pump");
    p.nozzle = r.Small("nozzle");
    p.grade = r.Text("grade");
    p.price = r.Integer("price");
    p.takenAt = r.Time("takenAt");
    p.order = r.MaybeText("order");  // stations before orders were named send none
    return Finish(std::move(p), head, r);
  }
  if (type == "price-refused") {
    PriceRefusedMessage p;
    p.order = r.Text("order");
    p.reason = r.Text("reason");
    p.at = r.Time("at");
    return Finish(std::move(p), head, r);
  }
  if (type == "health") {
    HealthMessage h;
    h.kind = r.Text("kind");
    h.id = r.Small("id");
    h.up = r.Flag("up");
    h.state = r.Text("state");
    h.at = r.Time("at");
    if (r.error.empty() && h.kind != "line" && h.kind != "pump")
      r.error = "field \"kind\" must be \"line\" or \"pump\"";
    return Finish(std::move(h), head, r);
  }
  return {std::nullopt, "unknown message type \"" + type + "\""};
}

}  // namespace dartline::uplink
