// dartline sale: a whole sale, shown as it happens.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "command.hpp"
#include "session.hpp"
#include "status_text.hpp"

namespace dartline::tools {
namespace {

struct SaleOptions {
  int pump = 1;
  int nozzle = 1;
  double price = 1.65;
  std::optional<double> volume;
  std::optional<double> amount;
  int nozzles = 0;  // given to the driver; 0: enough for --nozzle
  double speed = 10;
  int pollMs = 200;
  int timeoutS = 300;
  SimOptions sim;
};

constexpr int kFailuresInARow = 5;
constexpr int kReadoutAttempts = 3;

std::string Figure(double value) {
  return fmt::format("{:.2f}", value);
}

class Sale {
 public:
  Sale(const LineOptions& line, const SaleOptions& o)
      : o_(o), s_(line, o.sim, o.nozzle), ch_(s_.Channel()) {
    if (s_.Simulated()) s_.SetSpeed(o.speed);
    where_ = line.port.empty() ? std::string("the simulated line") : line.port;
  }

  int Run() {
    const int pump = o_.pump, nozzle = o_.nozzle;
    fmt::print("sale on pump {} nozzle {}, line {} on {}\n", pump, nozzle, ch_, where_);

    const auto count = static_cast<std::uint8_t>(std::max(o_.nozzles, nozzle));
    const std::uint16_t first =
        s_.Call([&](ROD30&) { return s_.FirstStatus(static_cast<std::uint8_t>(pump), count); });
    Expect("the pump does not answer");
    Status(first);

    s_.Call([&](ROD30& d) { d.SetPrice(ch_, pump, nozzle, 0, 0, o_.price); });
    Expect("the pump refused the price");
    fmt::print("price        nozzle {}: {}\n", nozzle, Figure(o_.price));

    if (o_.amount) {
      s_.Call([&](ROD30& d) { d.PresetAmount(ch_, pump, nozzle, 0, *o_.amount); });
      Expect("the pump refused the preset");
      fmt::print("preset       amount {}\n", Figure(*o_.amount));
    } else {
      const double volume = o_.volume.value_or(10.0);
      s_.Call([&](ROD30& d) { d.PresetVolume(ch_, pump, nozzle, 0, volume); });
      Expect("the pump refused the preset");
      fmt::print("preset       volume {}\n", Figure(volume));
    }

    s_.Call([&](ROD30& d) { d.Authorize(ch_, pump, nozzle); });
    Expect("the pump refused the authorization");
    fmt::print("authorize    nozzle {}: acknowledged\n", nozzle);

    FollowFilling();

    double volume = 0, amount = 0;
    Patiently([&](ROD30& d) { d.ReadFillingAndUnlock(ch_, pump, volume, amount); });
    Expect("the filling could not be read");
    fmt::print("filling      volume {}, amount {}\n", Figure(volume), Figure(amount));

    // Only the volume counter: the driver reads a DC101's second figure, which
    // on an amount counter is the number of fillings, not money.
    {
      const int counter = nozzle;
      double total = 0, second = 0;
      Patiently([&](ROD30& d) { d.ReadTotals(ch_, pump, counter, total, second, 0, 0); });
      Expect("the totals could not be read");
      fmt::print("totals       counter 0x{:02X} (volume of nozzle {}): {}\n", counter, nozzle,
                 Figure(total));
    }
    if (auto* line = s_.SimLine()) {
      const auto& t =
          line->Pump(static_cast<std::uint8_t>(pump))->Totals(static_cast<std::uint8_t>(nozzle));
      fmt::print("simulator    nozzle {} counters: volume {}.{:02}, amount {}.{:02}, fillings {}\n",
                 nozzle, t.volume / 100, t.volume % 100, t.amount / 100, t.amount % 100,
                 t.fillings);
    }
    return 0;
  }

 private:
  // Polls until the pump has left idle and come back to it, showing every
  // change of status and the figures while fuel flows.
  void FollowFilling() {
    const auto start = s_.Now();
    const auto limit = std::chrono::seconds(o_.timeoutS);
    const auto every = std::chrono::milliseconds(o_.pollMs);
    bool engaged = false;  // the pump has shown a status other than idle
    auto lastFigures = s_.Now() - std::chrono::seconds(1);
    int failures = 0;  // polls in a row that failed
    while (s_.Now() - start < limit) {
      s_.Wait(every);
      try {
        const std::uint16_t code = s_.Call(
            [&](ROD30& d) { return d.PollStatus(ch_, static_cast<std::uint8_t>(o_.pump)); });
        if (s_.Driver().GetChannelState(ch_) != 1) continue;  // a line fault: poll again
        Status(code);
        if (IsFilling(code)) {
          if (s_.Now() - lastFigures >= std::chrono::seconds(1)) {
            lastFigures = s_.Now();
            double amount = 0;
            const double volume =
                s_.Call([&](ROD30& d) { return d.ReadFilling(ch_, o_.pump, amount); });
            if (s_.Driver().GetChannelState(ch_) == 1)
              fmt::print("  flowing    volume {:>8}, amount {:>8}\n", Figure(volume),
                         Figure(amount));
          }
        }
        failures = 0;
        // Back to idle after authorized, lifted or filling: the sale is over,
        // even when the whole filling fell between two polls.
        if (engaged && IsIdle(code)) return;
        if (code != kStatusUnknown && !IsIdle(code)) engaged = true;
      } catch (const CliError&) {
        // One lost exchange does not end a sale; a line that stays dead does.
        if (++failures >= kFailuresInARow) throw;
      }
    }
    throw CliError(kExitFailure, fmt::format("the sale did not finish within {} s", o_.timeoutS));
  }

  // A readout that a line fault spoiled (ChannelState 3, or an exchange that
  // failed) is asked again, a few times; its figures count only from a
  // readout that ends with the line good.
  template <typename F>
  void Patiently(F&& readout) {
    for (int attempt = 1;; ++attempt) {
      try {
        s_.Call(readout);
        if (s_.Driver().GetChannelState(ch_) == 1 || attempt == kReadoutAttempts) return;
      } catch (const CliError&) {
        if (attempt == kReadoutAttempts) throw;
      }
    }
  }

  void Status(std::uint16_t code) {
    if (code == lastStatus_) return;
    lastStatus_ = code;
    const double t = std::chrono::duration<double>(s_.Now() - origin_).count();
    fmt::print("status       {:<26} (0x{:02X})  at {:.1f} s\n", StatusText(code), code, t);
  }

  void Expect(const char* what) {
    if (s_.Driver().GetChannelState(ch_) == 1) return;
    throw CliError(kExitFailure, s_.Explain(fmt::format("pump {}: {}", o_.pump, what)));
  }

  const SaleOptions& o_;
  Session s_;
  std::uint8_t ch_;
  std::string where_;
  line::Micros origin_ = s_.Now();
  int lastStatus_ = -1;
};

}  // namespace

void AddSaleCommand(CLI::App& app, Program& program) {
  auto o = std::make_shared<SaleOptions>();
  auto* cmd = app.add_subcommand(
      "sale", "run a whole sale: price, preset, authorize, fill, read the filling and totals");
  AddLineOptions(*cmd, program.line);
  AddPumpOption(*cmd, o->pump);
  AddNozzleOption(*cmd, o->nozzle);
  cmd->add_option("--price", o->price, "unit price for the nozzle")
      ->check(FigureIn(0, 9999.99))
      ->capture_default_str();
  auto* volume = cmd->add_option("--volume", o->volume, "preset volume (default 10.00)")
                     ->check(FigureIn(0.01, 999999.99));
  cmd->add_option("--amount", o->amount, "preset amount instead of a volume")
      ->check(FigureIn(0.01, 999999.99))
      ->excludes(volume);
  cmd->add_option("--pump-nozzles", o->nozzles, "nozzles the pump has (default: --nozzle)")
      ->check(CLI::Range(1, 6));
  cmd->add_option("--poll", o->pollMs, "ms between status polls")
      ->check(CLI::Range(10, 10000))
      ->capture_default_str();
  cmd->add_option("--timeout", o->timeoutS, "give up after this many seconds of line time")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  cmd->add_option("--speed", o->speed,
                  "simulated line: how many times faster than real time the sale is shown "
                  "(0: as fast as it runs)")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  AddSimOptions(*cmd, o->sim, "Simulated line (without --port)");
  cmd->footer(
      "Without --port the sale runs on the embedded simulated line, whose customer "
      "lifts the nozzle by itself.");
  cmd->callback([o, &program] {
    o->sim.pumps = std::max(o->sim.pumps, o->pump);
    program.run = [o, &program] { return Sale(program.line, *o).Run(); };
  });
}

}  // namespace dartline::tools
