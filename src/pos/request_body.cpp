/*
 * Turns the JSON text of a request into the typed values the service takes, or throws an ApiError
 * with status 400. The parsers share one path: ParseObject reads the text, OnlyFields refuses
 * names that are not listed, and then each field is checked for its type before its value is read.
 * That order matters, because reading a JSON value as the wrong type would throw the library's own
 * exception and not an ApiError. Figures leave here as whole hundredths. No state is kept between
 * calls.
 */
#include "pos/request_body.hpp"

#include <cmath>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "pos/api_error.hpp"
#include "pos/json_views.hpp"

namespace dartline::pos {

namespace {

using boost::beast::http::status;
using nlohmann::json;

// Bounds the idempotency key and also a sale's reference. The error texts spell out 128
// themselves, so a change here has to be made there too.
constexpr std::size_t kMaxKeyLength = 128;
// Six BCD digits on the wire: 9999.99 is the most any figure can be.
constexpr double kMaxFigure = 9999.99;

[[noreturn]] void Fail(std::string code, std::string message, std::string field) {
  throw ApiError{status::bad_request, std::move(code), std::move(message), std::move(field)};
}

json ParseObject(std::string_view body) {
  // The last argument turns the library's exceptions off: a syntax error comes back as a discarded
  // value, tested next. An empty body is a syntax error as well, so callers that allow one test
  // for it first.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) Fail("bad_json", "the body is not valid JSON", "");
  if (!doc.is_object()) Fail("bad_json", "the body must be a JSON object", "");
  return doc;
}

void OnlyFields(const json& object, std::initializer_list<std::string_view> allowed,
                const std::string& prefix) {
  // Stops at the first unknown name. The prefix places a nested one: "amout" inside preset is
  // reported as field "preset.amout".
  for (const auto& item : object.items()) {
    bool known = false;
    for (const auto name : allowed) known = known || item.key() == name;
    if (!known) Fail("unknown_field", "unknown field \"" + item.key() + "\"", prefix + item.key());
  }
}

// A positive figure with at most two decimals, in hundredths.
std::int64_t ParseFigure(const json& value, const std::string& field) {
  if (!value.is_number()) Fail("bad_field", field + " must be a number", field);
  // The range is tested before scaling, so the later cast to an integer cannot overflow.
  const double units = value.get<double>();
  if (!std::isfinite(units) || units <= 0 || units > kMaxFigure) {
    Fail("bad_field", field + " must be above 0 and at most 9999.99", field);
  }
  // Most decimal fractions are inexact as a double: 1.15 * 100 comes to just under 115, and a
  // plain cast would give 114. Rounding gives 115, and the tiny difference passes the tolerance.
  // For 12.345 the product is about 1234.5, half a unit from a whole number, so it is refused.
  const double scaled = units * 100.0;
  const double rounded = std::round(scaled);
  if (std::fabs(scaled - rounded) > 1e-6)
    Fail("bad_field", field + " has more than two decimals", field);
  return static_cast<std::int64_t>(rounded);
}

std::string CheckKey(std::string_view key, const std::string& field) {
  if (key.empty() || key.size() > kMaxKeyLength) {
    Fail("bad_field", "the idempotency key must be 1 to 128 characters", field);
  }
  for (const char c : key) {
    // Starts at 0x21, so spaces are refused here, while a till's name may hold them. Bytes above
    // 0x7e fail whether char is signed or not.
    if (c < 0x21 || c > 0x7e)
      Fail("bad_field", "the idempotency key must be printable ASCII", field);
  }
  return std::string(key);
}

constexpr std::size_t kMaxTillLength = 64;
constexpr long long kMaxReservationSeconds = 3600;

std::string ParseTill(const json& value) {
  // A whole number becomes its decimal text, so 7 and "7" name the same till.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (!value.is_string()) Fail("bad_field", "till must be a string or a whole number", "till");
  const std::string& till = value.get_ref<const std::string&>();
  if (till.empty() || till.size() > kMaxTillLength)
    Fail("bad_field", "till must be 1 to 64 characters", "till");
  for (const char c : till)
    if (c < 0x20 || c > 0x7e) Fail("bad_field", "till must be printable ASCII", "till");
  return till;
}

}  // namespace

service::AuthorizeRequest ParseAuthorize(std::string_view body, std::string_view keyHeader) {
  const json doc = ParseObject(body);
  OnlyFields(doc, {"nozzle", "preset", "key", "till", "mode"}, "");
  service::AuthorizeRequest request{};
  if (const auto till = doc.find("till"); till != doc.end()) request.till = ParseTill(*till);
  // Both "postpay" and a missing mode leave the request's own default in place; only "prepay"
  // assigns a value.
  if (const auto mode = doc.find("mode"); mode != doc.end()) {
    if (*mode == "prepay")
      request.mode = service::PaymentMode::Prepay;
    else if (*mode != "postpay")
      Fail("bad_field", "mode must be \"prepay\" or \"postpay\"", "mode");
  }

  const auto nozzle = doc.find("nozzle");
  if (nozzle == doc.end()) Fail("missing_field", "nozzle is required", "nozzle");
  // The type test comes first and short-circuits the reads after it. A value written as 1.0 is a
  // floating-point number to the library and is refused.
  if (!nozzle->is_number_integer() || nozzle->get<long long>() < 1 ||
      nozzle->get<long long>() > 15) {
    Fail("bad_field", "nozzle must be a whole number from 1 to 15", "nozzle");
  }
  request.nozzle = nozzle->get<int>();

  const auto preset = doc.find("preset");
  // An explicit null counts as no preset, the same as leaving the field out.
  if (preset != doc.end() && !preset->is_null()) {
    if (!preset->is_object()) Fail("bad_field", "preset must be an object", "preset");
    OnlyFields(*preset, {"volume", "amount"}, "preset.");
    // OnlyFields has already ruled out other names, so a size of one means exactly one of volume
    // or amount. {"volume": 10.5} gives kind Volume and value 1050.
    if (preset->size() != 1) Fail("bad_field", "preset takes either volume or amount", "preset");
    const bool volume = preset->contains("volume");
    const std::string field = volume ? "preset.volume" : "preset.amount";
    request.preset.kind = volume ? service::PresetKind::Volume : service::PresetKind::Amount;
    request.preset.value = ParseFigure(preset->begin().value(), field);
  }

  std::string key;
  const auto bodyKey = doc.find("key");
  if (bodyKey != doc.end()) {
    if (!bodyKey->is_string()) Fail("bad_field", "key must be a string", "key");
    key = CheckKey(bodyKey->get_ref<const std::string&>(), "key");
    // The header needs no check of its own here: it must equal a key that has just passed. An
    // empty header counts as not given.
    if (!keyHeader.empty() && keyHeader != key) {
      Fail("bad_field", "the key and the Idempotency-Key header differ", "key");
    }
  } else if (!keyHeader.empty()) {
    key = CheckKey(keyHeader, "Idempotency-Key");
  } else {
    Fail("missing_field", "an idempotency key is required (Idempotency-Key header or \"key\")",
         "key");
  }
  request.idempotencyKey = std::move(key);
  return request;
}

GradePriceRequest ParseGradePrice(std::string_view body) {
  const json doc = ParseObject(body);
  OnlyFields(doc, {"price", "at"}, "");
  GradePriceRequest change;
  const auto price = doc.find("price");
  if (price == doc.end()) Fail("missing_field", "price is required", "price");
  change.price = ParseFigure(*price, "price");
  const auto at = doc.find("at");
  if (at != doc.end() && !at->is_null()) {
    if (!at->is_string())
      Fail("bad_field", "at must be a UTC time such as 2026-12-18T20:00:00Z", "at");
    change.at = ParseTime(at->get_ref<const std::string&>());
    // ParseTime yields an empty optional for text it cannot read. Without this test a mistyped
    // time would look like a change with no time given.
    if (!change.at) Fail("bad_field", "at must be a UTC time such as 2026-12-18T20:00:00Z", "at");
  }
  return change;
}

service::SaleClosing ParseSaleClosing(std::string_view body) {
  service::SaleClosing by;
  // A blank body has to return before ParseObject, which would refuse it as bad JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return by;
  const json doc = ParseObject(body);
  OnlyFields(doc, {"till", "reference"}, "");
  if (const auto till = doc.find("till"); till != doc.end()) by.till = ParseTill(*till);
  if (const auto reference = doc.find("reference"); reference != doc.end()) {
    // Size is counted in bytes, so a reference with non-ASCII letters reaches the limit with fewer
    // than 128 characters.
    if (!reference->is_string() || reference->get_ref<const std::string&>().empty() ||
        reference->get_ref<const std::string&>().size() > kMaxKeyLength)
      Fail("bad_field", "reference must be a string of 1 to 128 characters", "reference");
    by.reference = reference->get<std::string>();
  }
  return by;
}

std::string ParseTillOnly(std::string_view body) {
  const json doc = ParseObject(body);
  OnlyFields(doc, {"till"}, "");
  const auto till = doc.find("till");
  if (till == doc.end()) Fail("missing_field", "till is required", "till");
  return ParseTill(*till);
}

ReservationRequest ParseReservation(std::string_view body, bool reserve) {
  const json doc = ParseObject(body);
  // The allowed names depend on the call: "seconds" in a release is refused as unknown and not
  // silently ignored.
  if (reserve)
    OnlyFields(doc, {"till", "seconds"}, "");
  else
    OnlyFields(doc, {"till"}, "");
  ReservationRequest r;
  const auto till = doc.find("till");
  if (till == doc.end()) Fail("missing_field", "till is required", "till");
  r.till = ParseTill(*till);
  if (!reserve) return r;
  const auto seconds = doc.find("seconds");
  if (seconds == doc.end()) Fail("missing_field", "seconds is required", "seconds");
  if (!seconds->is_number_integer() || seconds->get<long long>() < 1 ||
      seconds->get<long long>() > kMaxReservationSeconds)
    Fail("bad_field", "seconds must be a whole number from 1 to 3600", "seconds");
  r.duration = std::chrono::seconds(seconds->get<long long>());
  return r;
}

void RequireEmptyBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  const json doc = ParseObject(body);
  // An empty object passes; otherwise the first field found is named in the error.
  if (!doc.empty())
    Fail("unknown_field", "unknown field \"" + doc.begin().key() + "\"", doc.begin().key());
}

}  // namespace dartline::pos
