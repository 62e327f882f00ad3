// Numbers as the command takes them: figures (volumes, amounts, prices) with
// at most two decimals, whole numbers, and lists of prices. Only plain
// decimal digits: no sign, exponent, hex or hex-float form, and nothing is
// rounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "dartline/sale/sale_record.hpp"
#include "dartline/text/hundredths.hpp"

namespace dartline::tools {

using sale::Hundredths;

// "12", "12.3", "12.34" -> hundredths; otherwise nullopt with the reason
// ("not a number: abc", "more than two decimals: 1.234").
using text::ParseHundredths;
// "1.65,1.70" -> the prices of nozzles 1 and 2; throws CliError (usage).
sale::NozzlePrices ParsePrices(std::string_view text);

// 1234 -> "12.34".
using sale::FigureText;

// Validators for CLI11 options.
CLI::Validator FigureIn(Hundredths low, Hundredths high);
CLI::Validator WholeIn(long long low, long long high);
// A plain decimal ("0.5", "12", "0.001") within [low, high], for rates and
// durations that are not money or volume.
CLI::Validator DecimalIn(double low, double high);
// The same rule outside CLI11: nullopt unless `text` is a plain decimal.
std::optional<double> ParseDecimal(std::string_view text);
CLI::Validator PricesList();

// The value of an option FigureIn has checked.
Hundredths FigureOf(const std::string& text);

}  // namespace dartline::tools
