// Line efficiency: a poll cycle over many pumps through the serial transport
// on a pseudo-terminal, against pumps paced at 9600 baud, set against the
// time its bytes need on the wire.
//
// On the paced pumps a bare master (BareMaster: POLLs and acknowledgements
// only, each answer taken as its bytes come) takes turns with the host's
// stack on the same line in the same run, in slices (--slices), so that a
// load on the machine that comes and goes falls on both alike: the host's
// stack is set against it by its share of the wire and by its reaction,
// from the end of an answer to its next frame (measured on the pump side,
// for both alike).
//
// Two pump sides:
//   paced     simulated pumps in this process, every byte written when it
//             would arrive on a 9600 baud 8O1 line (PacedPumps);
//   sim       `dartline sim` on the other end of a socat-linked pty pair
//             (with --dartline PATH), as a host would test against it.
// The master side is the host's stack: GetRO30, the line service and the
// serial transport. The wire limit counts 11 bit times for every character
// out and in plus the pump's answer time before every reply. Nothing here
// asserts a time; the figures are printed.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "bare_master.hpp"
#include "child_process.hpp"
#include "cpu_metered_transport.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/line/serial_transport.hpp"
#include "dartline/ro30.hpp"
#include "paced_pumps.hpp"
#include "pin_thread.hpp"
#include "temp_dir.hpp"
#include "wire_tally.hpp"

namespace dartline::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kChannel = 1;

// SIGINT / SIGTERM end the measuring early, so that the children are ended
// and the files removed on the way out.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

struct Settings {
  int pumps = 16;
  double seconds = 5;
  int answerMs = 3;
  std::string dartline;   // the dartline command, for the sim run
  bool simPaced = false;  // dartline sim --paced
  bool split = true;      // the second, metered run
  int slices = 4;         // turns of each master on the paced pumps
  bool inProcess = true;  // the run against pumps in this process
  int pinPumps = -1;      // CPUs of the pumps' thread and the masters' (-1: any)
  int pinMaster = -1;
};

struct RunResult {
  WireCounts counts;
  Seconds elapsed{0};
  std::chrono::nanoseconds cpu{0};
  std::chrono::nanoseconds transportCpu{0};
  std::uint64_t meteredCalls = 0;
  std::uint64_t polls = 0;
  std::uint64_t failedPolls = 0;
  std::uint64_t allocations = 0;

  RunResult& operator+=(const RunResult& o) noexcept {
    counts += o.counts;
    elapsed += o.elapsed;
    cpu += o.cpu;
    transportCpu += o.transportCpu;
    meteredCalls += o.meteredCalls;
    polls += o.polls;
    failedPolls += o.failedPolls;
    allocations += o.allocations;
    return *this;
  }
};

// Polls every pump until it answers, within a few seconds (a pump side that
// is still starting, power-up reports).
void WarmUp(ROD30& driver, int pumps) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  for (int p = 1; p <= pumps; ++p) {
    for (;;) {
      try {
        driver.PollStatus(kChannel, static_cast<std::uint8_t>(p));
        if (driver.ChannelState[kChannel] == kLineGood) break;
      } catch (const ESerialIO&) {
      }
      if (SteadyClock::now() > deadline) {
        throw std::runtime_error(fmt::format("pump {} does not answer", p));
      }
    }
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int p = 1; p <= pumps; ++p) {
      try {
        driver.PollStatus(kChannel, static_cast<std::uint8_t>(p));
      } catch (const ESerialIO&) {
      }
    }
  }
}

// The host's master: GetRO30 + LineService + the serial transport, opened
// and warmed up once; Run polls for the time asked, as often as asked. With
// `meter`, the CPU time inside the serial transport is taken apart from the
// rest (at a cost of its own: two clock reads per transport call).
class HostMaster {
 public:
  HostMaster(const std::string& device, const Settings& s, bool meter)
      : serial_(device), metered_(serial_, meter), pumps_(s.pumps) {
    service_.SetTrace(&tally_);
    service_.Attach(kChannel, metered_);
    driver_.reset(GetRO30(0, 0, &service_));
    driver_->SetupChannel(kChannel);
    if (service_.GetLineError(kChannel) != 0) {
      throw std::runtime_error("cannot open " + device + ": " +
                               service_.LastTransportStatus(kChannel).detail);
    }
    WarmUp(*driver_, pumps_);
  }

  RunResult Run(double seconds) {
    RunResult r;
    tally_.Reset();
    metered_.Reset();
    const auto start = SteadyClock::now();
    const auto cpuStart = ThreadCpuTime();
    const std::uint64_t allocationsStart = AllocationCount();
    do {
      for (int p = 1; p <= pumps_; ++p) {
        try {
          driver_->PollStatus(kChannel, static_cast<std::uint8_t>(p));
        } catch (const ESerialIO&) {
          ++r.failedPolls;
        }
        ++r.polls;
      }
    } while (SteadyClock::now() - start < Seconds(seconds) && g_stop == 0);
    r.allocations = AllocationCount() - allocationsStart;
    r.cpu = ThreadCpuTime() - cpuStart;
    r.elapsed = SteadyClock::now() - start;
    r.transportCpu = metered_.Inside();
    r.meteredCalls = metered_.Calls();
    r.counts = tally_.Counts();
    return r;
  }

 private:
  line::SerialTransport serial_;
  CpuMeteredTransport metered_;
  WireTally tally_;
  line::LineService service_;
  std::unique_ptr<ROD30> driver_;
  int pumps_;
};

// The pacing a pump side keeps, besides the wire's: the time it takes for
// the exchanges counted.
using PacingModel = Seconds (*)(const WireCounts&, const Settings&);

Seconds WireModel(const WireCounts& c, const Settings& s) {
  return c.WireTime(kBaud, kBitsPerCharacter, std::chrono::milliseconds(s.answerMs));
}

// `dartline sim` writes an answer whole, at the time its first byte would
// arrive: the answer time and one character after the frame was read.
Seconds FirstByteModel(const WireCounts& c, const Settings& s) {
  const Seconds perReply =
      std::chrono::milliseconds(s.answerMs) + Seconds(kBitsPerCharacter / kBaud);
  return perReply * static_cast<double>(c.replies);
}

void Report(const RunResult& r, const Settings& s, PacingModel model, const char* modelName) {
  const WireCounts& c = r.counts;
  const Seconds wire = WireModel(c, s);
  const auto frames = static_cast<double>(c.frames);
  const double perExchangeWireUs = wire.count() * 1e6 / frames;
  const double cpuUs = static_cast<double>(r.cpu.count()) / 1e3 / frames;
  fmt::print("  polls                {} ({} cycles of {} pumps), failed {}\n", r.polls,
             r.polls / static_cast<std::uint64_t>(s.pumps), s.pumps, r.failedPolls);
  fmt::print(
      "  exchanges            {} frames out ({} bytes), {} replies ({} bytes), {} anomalies\n",
      c.frames, c.frameBytes, c.replies, c.replyBytes, c.anomalies);
  fmt::print("  time                 {:.3f} s elapsed; at 9600 baud the wire needs {:.3f} s\n",
             r.elapsed.count(), wire.count());
  fmt::print("  exchanges/s          {:.1f} achieved, {:.1f} wire limit, ratio {:.4f}\n",
             frames / r.elapsed.count(), frames / wire.count(), wire / r.elapsed);
  if (model != nullptr) {
    const Seconds paced = model(c, s);
    fmt::print(
        "  against its pacing   {}: {:.3f} s, ratio {:.4f} (dead time {:.2f}%, {:.1f} us "
        "per exchange)\n",
        modelName, paced.count(), paced / r.elapsed, (1 - paced / r.elapsed) * 100,
        (r.elapsed - paced).count() * 1e6 / frames);
  }
  fmt::print("  master CPU/exchange  {:.2f} us = {:.3f}% of an exchange's wire time ({:.1f} us)\n",
             cpuUs, cpuUs / perExchangeWireUs * 100, perExchangeWireUs);
  fmt::print("  allocations/exchange {:.3f}\n", static_cast<double>(r.allocations) / frames);
}

void ReportSplit(const RunResult& r, const Settings& s) {
  const auto frames = static_cast<double>(r.counts.frames);
  const double perExchangeWireUs = WireModel(r.counts, s).count() * 1e6 / frames;
  const double cpuUs = static_cast<double>(r.cpu.count()) / 1e3 / frames;
  const double transportUs = static_cast<double>(r.transportCpu.count()) / 1e3 / frames;
  const double callsPerExchange = static_cast<double>(r.meteredCalls) / frames;
  const double clockUs = static_cast<double>(ThreadCpuTimeCost().count()) / 1e3;
  // Every metered call leaves about one clock read outside the transport.
  const double restUs = cpuUs - transportUs - callsPerExchange * clockUs;
  fmt::print(
      "  CPU split (metered)  {:.2f} us/exchange: serial transport {:.2f} us, the rest "
      "{:.2f} us, less {:.1f} clock reads of {:.2f} us: driver + line service {:.2f} us = "
      "{:.4f}% of the wire time\n",
      cpuUs, transportUs, cpuUs - transportUs, callsPerExchange, clockUs, restUs,
      restUs / perExchangeWireUs * 100);
}

struct Reaction {
  double p50Us = 0, p99Us = 0, meanUs = 0;
};

Reaction ReactionOf(std::vector<std::chrono::microseconds> v) {
  Reaction r;
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) {
    return static_cast<double>(
        v.at(static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))).count());
  };
  r.p50Us = at(0.5);
  r.p99Us = at(0.99);
  double sum = 0;
  for (auto x : v) sum += static_cast<double>(x.count());
  r.meanUs = sum / static_cast<double>(v.size());
  return r;
}

// The bare master's share of the wire and its reaction, on the same pumps.
struct BareFigures {
  double wireShare = 0;
  Reaction reaction, toPoll;
};

// Reactions of one master over its slices: all, and those to a POLL.
struct Reactions {
  std::vector<std::chrono::microseconds> all, toPoll;
  void Add(const PacingStats& st) {
    all.insert(all.end(), st.reactions.begin(), st.reactions.end());
    toPoll.insert(toPoll.end(), st.pollReactions.begin(), st.pollReactions.end());
  }
};

BareFigures ReportBare(const BareResult& b, Reactions reactions, const Settings& s) {
  BareFigures f;
  f.wireShare = WireModel(b.counts, s) / b.elapsed;
  f.reaction = ReactionOf(std::move(reactions.all));
  f.toPoll = ReactionOf(std::move(reactions.toPoll));
  fmt::print(
      "  bare master          {} polls, {} unanswered, {:.1f} exchanges/s ({} frames out), "
      "wire share {:.4f}; reaction p50 {:.0f} us, p99 {:.0f} us, mean {:.1f} us\n",
      b.polls, b.unanswered, static_cast<double>(b.counts.frames) / b.elapsed.count(),
      b.counts.frames, f.wireShare, f.reaction.p50Us, f.reaction.p99Us, f.reaction.meanUs);
  return f;
}

// A run that failed a poll, saw an anomaly on the line or allocated on the
// master fails the program.
bool Clean(const RunResult& r) {
  return r.failedPolls == 0 && r.counts.anomalies == 0 && r.allocations == 0;
}

int RunPaced(const Settings& s) {
  sim::PumpSettings pump;
  pump.responseDelay = std::chrono::milliseconds(s.answerMs);
  PacedPumps pumps(s.pumps, pump);
  if (s.pinPumps >= 0 && !CpuAllowed(s.pinPumps))
    throw std::runtime_error(fmt::format("CPU {} is not one this process may use", s.pinPumps));
  if (s.pinMaster >= 0) {
    if (const std::string why = PinThisThread(s.pinMaster); !why.empty())
      throw std::runtime_error(fmt::format("cannot run on CPU {}: {}", s.pinMaster, why));
  }
  pumps.PinTo(s.pinPumps);
  if (s.pinPumps >= 0 || s.pinMaster >= 0)
    fmt::print("pinned: the pumps' thread to CPU {}, the masters' to CPU {} (-1: any)\n",
               s.pinPumps, s.pinMaster);
  fmt::print(
      "paced: {} simulated pumps in process on {}, bytes paced at 9600 baud 8O1, "
      "answer time {} ms, {:.1f} s\n",
      s.pumps, pumps.Device(), s.answerMs, s.seconds);
  pumps.Start();
  BareMaster bareMaster(pumps.Device(), s.pumps);
  HostMaster host(pumps.Device(), s, false);
  pumps.Stop();
  // Each master in turn, slice by slice, in the order bare-host, host-bare,
  // ... so that neither always follows the other.
  BareResult b;
  RunResult r;
  Reactions bareReactions, hostReactions;
  PacingStats st;
  const double slice = s.seconds / s.slices;
  for (int i = 0; i < s.slices && g_stop == 0; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool bareTurn = (turn == 0) == (i % 2 == 0);
      pumps.ResetStats();
      pumps.Start();
      if (bareTurn) {
        const BareResult part = bareMaster.Run(slice, g_stop);
        b.counts += part.counts;
        b.elapsed += part.elapsed;
        b.polls += part.polls;
        b.unanswered += part.unanswered;
      } else {
        r += host.Run(slice);
      }
      pumps.Stop();
      const PacingStats& part = pumps.Stats();
      (bareTurn ? bareReactions : hostReactions).Add(part);
      if (bareTurn) continue;
      st.answers += part.answers;
      st.lateTotal += part.lateTotal;
      st.lateMax = std::max(st.lateMax, part.lateMax);
    }
  }
  const std::size_t bareToPoll = bareReactions.toPoll.size();
  const BareFigures bare = ReportBare(b, std::move(bareReactions), s);
  Report(r, s, &WireModel, "9600 baud");
  const Reaction ours = ReactionOf(hostReactions.all);
  const Reaction oursToPoll = ReactionOf(hostReactions.toPoll);
  const double share = WireModel(r.counts, s) / r.elapsed;
  fmt::print(
      "  against bare master  wire share {:.4f} / {:.4f} = {:.4f}; reaction p50 {:.0f} / {:.0f} "
      "us = {:.3f}, p99 {:.0f} / {:.0f} us = {:.3f}, mean {:.1f} / {:.1f} us = {:.3f}\n",
      share, bare.wireShare, share / bare.wireShare, ours.p50Us, bare.reaction.p50Us,
      ours.p50Us / bare.reaction.p50Us, ours.p99Us, bare.reaction.p99Us,
      ours.p99Us / bare.reaction.p99Us, ours.meanUs, bare.reaction.meanUs,
      ours.meanUs / bare.reaction.meanUs);
  // The bare master answers every answer with a POLL; the host's stack also
  // with acknowledgements and status requests, whose frames it builds.
  fmt::print(
      "  reaction to a POLL   p50 {:.0f} / {:.0f} us = {:.3f}, p99 {:.0f} / {:.0f} us = {:.3f}, "
      "mean {:.1f} / {:.1f} us = {:.3f} ({} / {} of them)\n",
      oursToPoll.p50Us, bare.toPoll.p50Us, oursToPoll.p50Us / bare.toPoll.p50Us, oursToPoll.p99Us,
      bare.toPoll.p99Us, oursToPoll.p99Us / bare.toPoll.p99Us, oursToPoll.meanUs,
      bare.toPoll.meanUs, oursToPoll.meanUs / bare.toPoll.meanUs, hostReactions.toPoll.size(),
      bareToPoll);
  if (st.answers != 0) {
    fmt::print(
        "  pump side lateness   {:.1f} us mean, {} us max, at the last byte of an answer "
        "(counted in the dead time)\n",
        static_cast<double>(st.lateTotal.count()) / static_cast<double>(st.answers),
        st.lateMax.count());
  }
  if (!s.split) return Clean(r) ? 0 : 1;
  pumps.ResetStats();
  pumps.Start();
  HostMaster metered(pumps.Device(), s, true);
  const RunResult split = metered.Run(s.seconds);
  pumps.Stop();
  ReportSplit(split, s);
  return Clean(r) && Clean(split) ? 0 : 1;
}

bool WaitForPath(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int RunSim(const Settings& s) {
  const TempDir temp;
  const std::string& dir = temp.path;
  const std::string host = dir + "/host";
  const std::string pumpsSide = dir + "/pumps";
  int status = 1;
  {
    // -T: should this program die without ending socat, socat ends itself
    // once the line has been idle that long (dartline sim has --duration).
    ChildProcess link(
        {"socat", "-T", "10", "pty,raw,echo=0,link=" + host, "pty,raw,echo=0,link=" + pumpsSide},
        dir + "/socat.log");
    if (!WaitForPath(host) || !WaitForPath(pumpsSide)) {
      throw std::runtime_error("socat made no pty pair");
    }
    std::vector<std::string> args = {
        s.dartline,         "sim",
        "--port",           pumpsSide,
        "--pumps",          std::to_string(s.pumps),
        "--no-customer",    "--quiet",
        "--response-delay", std::to_string(s.answerMs),
        "--duration",       std::to_string(static_cast<int>(s.seconds) + 30)};
    if (s.simPaced) args.push_back("--paced");
    ChildProcess sim(args, dir + "/sim.log");
    fmt::print("sim: `dartline sim --pumps {}{}` behind socat, answer time {} ms, {:.1f} s\n",
               s.pumps, s.simPaced ? " --paced" : "", s.answerMs, s.seconds);
    const RunResult r = HostMaster(host, s, false).Run(s.seconds);
    sim.Stop();
    link.Stop();
    if (s.simPaced)
      Report(r, s, &WireModel, "9600 baud");
    else
      Report(r, s, &FirstByteModel, "answer time + 1 character");
    std::ifstream log(dir + "/sim.log");
    for (std::string text; std::getline(log, text);)
      fmt::print("  dartline sim said    {}\n", text);
    status = Clean(r) ? 0 : 1;
  }
  return status;
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("Line efficiency of a poll cycle over a pseudo-terminal");
  app.add_option("--pumps", s.pumps, "pumps on the line")->check(CLI::Range(1, 32));
  app.add_option("--seconds", s.seconds, "measured time of each run")->check(CLI::Range(0.1, 60.0));
  app.add_option("--answer-ms", s.answerMs, "the pumps' answer time")->check(CLI::Range(0, 100));
  app.add_option("--dartline", s.dartline, "the dartline command: also run against dartline sim");
  app.add_flag("--sim-paced", s.simPaced, "run dartline sim with --paced");
  app.add_flag("!--no-split", s.split, "skip the second run that meters the transport's CPU");
  app.add_option("--slices", s.slices, "turns each master takes on the paced pumps")
      ->check(CLI::Range(1, 100));
  app.add_option("--pin-pumps", s.pinPumps,
                 "run the paced pumps' thread on this CPU alone (where the master's wake-ups "
                 "come from)");
  app.add_option("--pin-master", s.pinMaster, "run both masters on this CPU alone");
  app.add_flag("!--no-in-process", s.inProcess,
               "skip the runs against pumps in this process (with --dartline)");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGINT, &dartline::bench::OnSignal);
  std::signal(SIGTERM, &dartline::bench::OnSignal);
  try {
    int status = s.inProcess ? dartline::bench::RunPaced(s) : 0;
    if (!s.dartline.empty() && dartline::bench::g_stop == 0) status |= dartline::bench::RunSim(s);
    return status;
  } catch (const std::exception& e) {
    fmt::print(stderr, "line efficiency: {}\n", e.what());
    return 1;
  }
}
