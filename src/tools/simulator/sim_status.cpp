/*
 * Renders a simulated line's pumps as text and puts such text on disk; the two steps are separate,
 * so the caller chooses when to take a snapshot and where it goes.
 */
#include "simulator/sim_status.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace dartline::tools {

std::string SimStatusText(sim::SimulatedLine& line, int pumps) {
  std::string out;
  for (int p = 1; p <= pumps; ++p) {
    const sim::SimulatedPump* pump = line.Pump(static_cast<std::uint8_t>(p));
    // A number without a pump adds no lines, so the text may cover fewer than `pumps`.
    if (!pump) continue;
    out += fmt::format("pump {} state {} nozzle {} volume {} amount {}\n", p,
                       static_cast<int>(pump->State()), pump->NozzleOut(), pump->Volume(),
                       pump->Amount());
    for (int n = 1; n <= pump->Settings().nozzles; ++n) {
      const auto& t = pump->Totals(static_cast<std::uint8_t>(n));
      out += fmt::format("pump {} nozzle {} total {} amount {} fillings {}\n", p, n, t.volume,
                         t.amount, t.fillings);
    }
  }
  return out;
}

bool WriteSimStatus(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing is tested first so that it happens even after a short write; buffered bytes may fail
  // only here.
  if (std::fclose(f) != 0 || !written) return false;
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

}  // namespace dartline::tools
