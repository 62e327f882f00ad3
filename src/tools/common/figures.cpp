#include "common/figures.hpp"

#include <fmt/format.h>

#include "cli_error.hpp"

namespace dartline::tools {
namespace {

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

// At most this many digits before the point: beyond every field of the wire.
constexpr std::size_t kMaxWholeDigits = 12;

}  // namespace

sale::NozzlePrices ParsePrices(std::string_view text) {
  sale::NozzlePrices prices;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view one = text.substr(start, comma - start);
    if (prices.count >= sale::kMaxNozzles)
      throw CliError(kExitUsage, fmt::format("at most {} prices", sale::kMaxNozzles));
    std::string why;
    const auto value = ParseHundredths(one, why);
    if (!value) throw CliError(kExitUsage, why);
    if (*value <= 0 || *value > sale::kMaxPrice)
      throw CliError(kExitUsage, fmt::format("the price {} is outside 0.01..{}", one,
                                             FigureText(sale::kMaxPrice)));
    prices.value.at(prices.count++) = *value;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return prices;
}

CLI::Validator FigureIn(Hundredths low, Hundredths high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        std::string why;
        const auto value = ParseHundredths(text, why);
        if (!value) return why;
        if (*value < low || *value > high)
          return fmt::format("{} is outside {}..{}", text, FigureText(low), FigureText(high));
        return {};
      },
      fmt::format("FIGURE {}..{}", FigureText(low), FigureText(high)));
}

CLI::Validator WholeIn(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        if (text.empty() || text.size() > 18) return fmt::format("not a whole number: {}", text);
        long long value = 0;
        for (char c : text) {
          if (!Digit(c)) return fmt::format("not a whole number: {}", text);
          value = value * 10 + (c - '0');
        }
        if (value < low || value > high)
          return fmt::format("{} is outside {}..{}", text, low, high);
        return {};
      },
      fmt::format("{}..{}", low, high));
}

std::optional<double> ParseDecimal(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view decimals =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || whole.size() > kMaxWholeDigits ||
      (point != std::string_view::npos && decimals.empty()))
    return std::nullopt;
  for (std::string_view part : {whole, decimals})
    for (char c : part)
      if (!Digit(c)) return std::nullopt;
  return std::stod(std::string(text));
}

CLI::Validator DecimalIn(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        const auto value = ParseDecimal(text);
        if (!value) return fmt::format("not a number: {}", text);
        if (*value < low || *value > high)
          return fmt::format("{} is outside {:g}..{:g}", text, low, high);
        return {};
      },
      fmt::format("{:g}..{:g}", low, high));
}

CLI::Validator PricesList() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          ParsePrices(text);
        } catch (const CliError& e) {
          return e.what();
        }
        return {};
      },
      "PRICE,PRICE,...");
}

Hundredths FigureOf(const std::string& text) {
  std::string why;
  const auto value = ParseHundredths(text, why);
  if (!value) throw CliError(kExitUsage, why);
  return *value;
}

}  // namespace dartline::tools
