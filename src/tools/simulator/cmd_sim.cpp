// dartline sim: be simulated pumps on a serial device, for testing a host.
//
// The pumps and their faults are those of the simulated line; this command
// carries the host's bytes from the device to that line and the pumps'
// answers back, keeping the line's clock in step with real time. Answers are
// written in the pieces the simulated line produces, each at its time after
// the host's frame, so response delays and odd-piece pauses hold on the wire.
// With --paced (for a line without a baud rate of its own, a pseudo-terminal)
// every byte of an answer is written alone, when its last bit would arrive on
// the line, and the host's frame takes its wire time from the moment it is
// read: a host sees the timing of a real line.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "cli_error.hpp"
#include "command.hpp"
#include "common/figures.hpp"
#include "common/stop_signal.hpp"
#include "dartline/frame.hpp"
#include "dartline/line/serial_transport.hpp"
#include "decode/trace_printer.hpp"
#include "line_commands/session.hpp"
#include "simulator/sim_status.hpp"

namespace dartline::tools {
namespace {

struct SimCommandOptions {
  SimOptions sim;
  double durationS = 0;
  bool quiet = false;
  bool paced = false;
  std::string statusFile;
};

using line::Micros;

// More than a frame can hold, stuffing included: the rest is noise.
constexpr std::size_t kLongestFrame = 2 * kFrameCapacity;

class Bridge {
 public:
  Bridge(const LineFlags& lo, const SimCommandOptions& o)
      : o_(o), settings_(SettingsOf(lo)), serial_(lo.port) {
    sim::SimulatedLineSettings ls;
    ls.format = settings_;
    line_ = std::make_unique<sim::SimulatedLine>(ls);
    for (int p = 1; p <= o.sim.pumps; ++p) {
      auto& pump = line_->AddPump(static_cast<std::uint8_t>(p), PumpSettingsOf(o.sim));
      if (!o.sim.customer) continue;
      customers_.push_back(
          std::make_unique<sim::AutomaticCustomer>(pump, CustomerSettingsOf(o.sim, 0)));
      line_->AddCustomer(*customers_.back());
    }
    line_->SetRandomFaults(o.sim.seed, FaultRatesOf(o.sim));
    if (const auto st = line_->Open(settings_); !st) throw CliError(kExitFailure, st.detail);
    if (const auto st = serial_.Open(settings_); !st) throw CliError(kExitFailure, st.detail);
  }

  int Run() {
    start_ = serial_.Now();
    Log(fmt::format("{} simulated pump{} on {}, ready", o_.sim.pumps, o_.sim.pumps == 1 ? "" : "s",
                    serial_.device()));
    std::array<std::uint8_t, 256> buffer{};
    while (!StopRequested()) {
      if (o_.durationS > 0 && RealNow() >= std::chrono::duration<double>(o_.durationS)) break;
      const auto r = serial_.Read(buffer, Micros{20'000});
      if (!r.status) throw CliError(kExitFailure, r.status.detail);
      if (r.count == 0) {
        CatchUp(RealNow());
        Report();
        if (RealNow() - lastByte_ > Micros{100'000}) heard_.clear();  // a frame that never ended
        continue;
      }
      lastByte_ = RealNow();
      const std::span<const std::uint8_t> bytes(buffer.data(), r.count);
      // Paced, the bytes start down the wire now; otherwise they have crossed it.
      CatchUp(o_.paced
                  ? RealNow()
                  : RealNow() - settings_.CharacterTime() * static_cast<std::int64_t>(r.count));
      pacedFrom_ = {line_->Now(), RealNow()};
      const auto st = line_->Write(bytes);
      if (!st) throw CliError(kExitFailure, st.detail);
      bool frameEnded = false;
      for (std::uint8_t b : bytes) {
        if (heard_.size() >= kLongestFrame) {
          Log(fmt::format("<< {}", DescribeBytes(heard_, Sender::Host)));  // noise, no end
          heard_.clear();
        }
        heard_.push_back(b);
        if (EndsFrame(heard_)) {
          Log(fmt::format("<< {}", DescribeBytes(heard_, Sender::Host)));
          heard_.clear();
          frameEnded = true;
        }
      }
      if (frameEnded) Answer();
      Report();
    }
    Report(true);
    Summary();
    return 0;
  }

 private:
  Micros RealNow() const { return serial_.Now() - start_; }

  // The line's clock never runs behind real time.
  void CatchUp(Micros real) {
    if (real > line_->Now()) line_->AdvanceBy(real - line_->Now());
  }

  // Collects the pumps' answer piece by piece and writes each piece when its
  // time has come, counted from this moment.
  void Answer() {
    if (o_.paced) {
      AnswerPaced();
      return;
    }
    const Micros anchorLine = line_->Now();
    const Micros anchorReal = RealNow();
    const Micros gap = settings_.CharacterTime() * 2;
    std::array<std::uint8_t, 256> buffer{};
    Bytes piece;
    bool ended = false;
    // The answer must begin within the pump's answer time; later pieces of
    // it follow within an odd-piece pause.
    for (bool first = true; !ended; first = false) {
      auto r = line_->Read(buffer, first ? Micros{30'000} : Micros{20'000});
      if (r.count == 0) break;
      const Micros pieceAt = line_->Now();
      piece.assign(buffer.begin(), buffer.begin() + r.count);
      while ((r = line_->Read(buffer, gap)).count > 0)
        piece.insert(piece.end(), buffer.begin(), buffer.begin() + r.count);
      const Micros due = anchorReal + (pieceAt - anchorLine);
      if (due > RealNow()) std::this_thread::sleep_for(due - RealNow());
      const auto st = serial_.Write(piece);
      if (!st) throw CliError(kExitFailure, st.detail);
      Log(fmt::format(">> {}", DescribeBytes(piece, Sender::Pump)));
      for (std::size_t i = 0; i < piece.size(); ++i)
        if (EndsFrame(std::span(piece).first(i + 1))) ended = true;
      piece.clear();
    }
  }

  // Writes every byte of the answer at the time it arrives on the line's
  // clock, counted from the moment the bytes that ended the frame were read
  // (the clock runs ahead of real time while it waits for an answer that
  // does not come, or for bytes that wait for their moment).
  void AnswerPaced() {
    std::array<std::uint8_t, 1> one{};
    Bytes answer;
    for (;;) {
      // The first byte within the pump's answer time, later ones within an
      // odd-piece pause.
      if (line_->Read(one, answer.empty() ? Micros{30'000} : Micros{20'000}).count == 0) break;
      const Micros due = pacedFrom_.real + (line_->Now() - pacedFrom_.line);
      if (due > RealNow()) std::this_thread::sleep_for(due - RealNow());
      if (const auto st = serial_.Write(one); !st) throw CliError(kExitFailure, st.detail);
      answer.push_back(one[0]);
      if (one[0] == kSf && !(answer.size() > 1 && answer[answer.size() - 2] == kDle)) break;
    }
    if (!answer.empty()) Log(fmt::format(">> {}", DescribeBytes(answer, Sender::Pump)));
  }

  // The pumps' record into the status file, when it changed.
  void Report(bool always = false) {
    if (o_.statusFile.empty()) return;
    std::string text = SimStatusText(*line_, o_.sim.pumps);
    if (!always && text == reported_) return;
    if (!WriteSimStatus(o_.statusFile, text))
      throw CliError(kExitFailure, fmt::format("cannot write {}", o_.statusFile));
    reported_ = std::move(text);
  }

  void Log(const std::string& text) {
    if (o_.quiet) return;
    const auto us = RealNow().count();
    fmt::print("[{:>7}.{:03} ms] {}\n", us / 1000, us % 1000, text);
    std::fflush(stdout);
  }

  void Summary() {
    std::string faults;
    for (std::size_t k = 0; k < sim::kFaultKinds; ++k) {
      const auto kind = static_cast<sim::FaultKind>(k);
      if (const auto n = line_->Faults().Of(kind); n > 0)
        faults += fmt::format(", {} {}", n, sim::FaultName(kind));
    }
    fmt::print("sim: {} exchanges, {} faults{}\n", line_->Exchanges(), line_->Faults().Total(),
               faults);
    std::fflush(stdout);
  }

  const SimCommandOptions& o_;
  line::LineSettings settings_;
  line::SerialTransport serial_;
  std::unique_ptr<sim::SimulatedLine> line_;
  std::vector<std::unique_ptr<sim::Customer>> customers_;
  Micros start_{0};
  Micros lastByte_{0};
  struct {
    Micros line{0};
    Micros real{0};
  } pacedFrom_;  // the line's clock and real time when the last bytes were read
  Bytes heard_;
  std::string reported_;
};

}  // namespace

void AddSimCommand(CLI::App& app, Program& program) {
  auto o = std::make_shared<SimCommandOptions>();
  auto* cmd =
      app.add_subcommand("sim", "be simulated pumps on a serial device, for testing a host");
  AddLineOptions(*cmd, program.line, false);
  AddSimOptions(*cmd, o->sim, "Simulated pumps");
  cmd->add_option("--duration", o->durationS,
                  "stop after this many seconds (default: run until "
                  "interrupted)")
      ->check(DecimalIn(0, 1e7));
  cmd->add_flag("--quiet", o->quiet, "do not log the frames received and answered");
  cmd->add_flag("--paced", o->paced,
                "write every answer byte when it would arrive at the line's baud rate (for a "
                "pseudo-terminal, which has no rate of its own)");
  cmd->add_option("--status-file", o->statusFile,
                  "keep the pumps' state and totals in this file (rewritten on every change)");
  cmd->footer(
      "Logs every frame received (<<) and answered (>>); stops on Ctrl-C or SIGTERM "
      "and prints the counts of exchanges and faults.");
  cmd->callback([o, &program] {
    if (program.line.port.empty())
      throw CLI::RequiredError("--port: the serial device to be the pumps on");
    program.run = [o, &program] {
      StopOnSignals(StopSignals::InterruptAndTerminate);
      return Bridge(program.line, *o).Run();
    };
  });
}

}  // namespace dartline::tools
