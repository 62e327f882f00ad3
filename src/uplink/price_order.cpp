/*
 * Turns the JSON of a price order into a PriceOrder, and a PriceOrder back into JSON.
 * ParsePriceOrder reads the id first, so that a refusal can name the order, then checks field
 * after field and stops at the first that fails. The caller gets either a whole order or an error,
 * never part of an order.
 */
#include "price_order.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace dartline::uplink {
namespace {

using nlohmann::json;

// Takes the bytes from '!' to '~', so "night-19" passes and "night 19" does not. A byte of a
// multi-byte UTF-8 character fails one of the two comparisons, whether char is signed or not.
bool PrintableId(const std::string& s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

void Refuse(PriceOrderCheck& check, std::string error) {
  check.order.reset();
  check.error = std::move(error);
}

// Looks for extra keys, not for absent ones, which the callers test themselves; `unknown` is
// written only when the result is false.
bool OnlyKeys(const json& j, std::initializer_list<std::string_view> keys, std::string& unknown) {
  for (const auto& [key, value] : j.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      unknown = key;
      return false;
    }
  }
  return true;
}

}  // namespace

PriceOrderCheck ParsePriceOrder(std::string_view payload, const std::vector<std::string>& grades) {
  PriceOrderCheck check;
  const json j = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    Refuse(check, "not a JSON object");
    return check;
  }
  if (const auto it = j.find("order"); it != j.end() && it->is_string()) {
    // Cut at a character's start, so the refusal that names it stays UTF-8.
    const std::string id = it->get<std::string>();
    std::size_t cut = std::min<std::size_t>(id.size(), 64);
    // With 70 bytes and a two-byte character at 63 and 64, the cut starts at 64, finds a
    // continuation byte and moves to 63. An id of 64 bytes or fewer is kept whole.
    while (cut > 0 && cut < id.size() && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80)
      --cut;
    check.orderId = id.substr(0, cut);
  }
  std::string unknown;
  if (!OnlyKeys(j, {"order", "at", "issued", "prices"}, unknown)) {
    Refuse(check, "unknown field \"" + unknown + "\"");
    return check;
  }
  PriceOrder order;
  const auto id = j.find("order");
  if (id == j.end() || !id->is_string() || !PrintableId(id->get<std::string>())) {
    Refuse(check, "\"order\" must be an id of 1 to 64 printable characters");
    return check;
  }
  order.order = id->get<std::string>();
  // Only an absent "at" means now: a null or a number is not a string and refuses the order.
  if (const auto at = j.find("at"); at != j.end()) {
    if (!at->is_string() || !(order.at = ParseTime(at->get<std::string>()))) {
      Refuse(check, "\"at\" must be a UTC time such as 2026-12-19T00:00:00Z");
      return check;
    }
  }
  if (const auto issued = j.find("issued"); issued != j.end()) {
    if (!issued->is_string() || !(order.issued = ParseTime(issued->get<std::string>()))) {
      Refuse(check, "\"issued\" must be a UTC time such as 2026-12-18T17:05:00Z");
      return check;
    }
  }
  const auto prices = j.find("prices");
  if (prices == j.end() || !prices->is_array() || prices->empty()) {
    Refuse(check, "\"prices\" must be a list of {grade, price}");
    return check;
  }
  for (const auto& p : *prices) {
    // The contains tests must come before p[...], because indexing a const json by a missing key
    // is undefined. 185.0 is refused too, as it parses as a float.
    if (!p.is_object() || !OnlyKeys(p, {"grade", "price"}, unknown) || !p.contains("grade") ||
        !p.contains("price") || !p["grade"].is_string() || !p["price"].is_number_integer()) {
      Refuse(check, "each price must be {\"grade\": text, \"price\": whole hundredths}");
      return check;
    }
    OrderedPrice gp{p["grade"].get<std::string>(), 0};
    // Tested before the conversion to int64_t, which would turn 18446744073709551615 into -1.
    if (p["price"].is_number_unsigned() && p["price"].get<std::uint64_t>() > sale::kMaxPrice) {
      Refuse(check, "price of grade \"" + gp.grade + "\" outside 1..999999 hundredths");
      return check;
    }
    gp.price = p["price"].get<std::int64_t>();
    if (std::find(grades.begin(), grades.end(), gp.grade) == grades.end()) {
      Refuse(check, "this station sells no grade \"" + gp.grade + "\"");
      return check;
    }
    if (gp.price < 1 || gp.price > sale::kMaxPrice) {
      Refuse(check, "price of grade \"" + gp.grade + "\" outside 1..999999 hundredths");
      return check;
    }
    const bool twice = std::any_of(order.prices.begin(), order.prices.end(),
                                   [&](const OrderedPrice& q) { return q.grade == gp.grade; });
    if (twice) {
      Refuse(check, "grade \"" + gp.grade + "\" given twice");
      return check;
    }
    order.prices.push_back(std::move(gp));
  }
  check.order = std::move(order);
  return check;
}

std::string Encode(const PriceOrder& order) {
  json prices = json::array();
  for (const auto& p : order.prices) prices.push_back({{"grade", p.grade}, {"price", p.price}});
  json j{{"order", order.order}, {"prices", prices}};
  // An unset time is left out and not written as null, which ParsePriceOrder would refuse.
  if (order.at) j["at"] = FormatTime(*order.at);
  if (order.issued) j["issued"] = FormatTime(*order.issued);
  return j.dump();
}

}  // namespace dartline::uplink
