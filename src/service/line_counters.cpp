/*
 * Turns a line's trace events into running totals for the line and for the pump last addressed on
 * it. An outgoing frame sets which pump that is, and later replies and timeouts are booked to it
 * until the next frame. Readers load the same atomics with relaxed order, so figures read together
 * may be from slightly different moments.
 */
#include "line_counters.hpp"

#include "dartline/frame.hpp"

namespace dartline::service {
namespace {

// A separate load and store loses no count only because a counter has a single writing thread; a
// second writer would need fetch_add.
void Add(std::atomic<std::uint64_t>& c) {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

Counts LineCounters::Cell::Load() const noexcept {
  return {exchanges.load(std::memory_order_relaxed), retries.load(std::memory_order_relaxed),
          naks.load(std::memory_order_relaxed), crcErrors.load(std::memory_order_relaxed),
          noAnswers.load(std::memory_order_relaxed)};
}

void LineCounters::OnEvent(const line::TraceEvent& e) {
  if (!Valid(e.line)) return;
  Line& l = lines_[e.line];
  if (e.kind == line::TraceKind::FrameOut && !e.bytes.empty()) {
    const std::uint8_t a = e.bytes[0];
    // The base plus 5 gives pump 5; an address outside base + 1 to base + 32 gives 0, whose cell
    // Pump never returns.
    l.awaited.store(a > kAddressBase && a <= kAddressBase + 32 ? a - kAddressBase : 0,
                    std::memory_order_relaxed);
  }
  Cell& p = l.pumps[l.awaited.load(std::memory_order_relaxed)];
  const auto both = [&](std::atomic<std::uint64_t> Cell::*counter) {
    Add(l.total.*counter);
    Add(p.*counter);
  };
  switch (e.kind) {
    case line::TraceKind::FrameOut:
      both(e.attempt == 0 ? &Cell::exchanges : &Cell::retries);
      break;
    case line::TraceKind::ReplyRejected:
      // A NAK is the pump refusing our frame; anything else refused is a damaged reply.
      both(e.bytes.size() >= 2 && ControlKind(e.bytes[1]) == kNakControl ? &Cell::naks
                                                                         : &Cell::crcErrors);
      break;
    case line::TraceKind::NoAnswer:
      both(&Cell::noAnswers);
      break;
    case line::TraceKind::TransportFailed:
      // Booked to the line alone, since a failed device says nothing about one pump.
      Add(l.deviceFailures);
      break;
    default:
      break;
  }
}

Counts LineCounters::Of(int line) const noexcept {
  return Valid(line) ? lines_[line].total.Load() : Counts{};
}

Counts LineCounters::Pump(int line, int address) const noexcept {
  if (!Valid(line) || address < 1 || address > 32) return {};
  return lines_[line].pumps[address].Load();
}

std::uint64_t LineCounters::DeviceFailures(int line) const noexcept {
  return Valid(line) ? lines_[line].deviceFailures.load(std::memory_order_relaxed) : 0;
}

void LineCounters::SetCycle(int line, std::chrono::microseconds cycle) noexcept {
  if (Valid(line)) lines_[line].cycleUs.store(cycle.count(), std::memory_order_relaxed);
}

double LineCounters::CycleMs(int line) const noexcept {
  // Stored in whole microseconds, so 12500 reads as 12.5 ms.
  return Valid(line) ? lines_[line].cycleUs.load(std::memory_order_relaxed) / 1000.0 : 0;
}

}  // namespace dartline::service
