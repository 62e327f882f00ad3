// Whole operations through the real line service, over a line whose every
// answer, piece and pause comes from the fuzzer (and the line's settings
// too). The only outcomes allowed are normal returns, ESerialIO and the
// runtime errors; nothing may be read or written outside a table or buffer,
// and the tables keep their ranges.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sleep.hpp"
#include "fuzz_support.hpp"
#include "fuzz_transport.hpp"

using namespace dartline;

namespace {

void CheckTables(ROD30& d) {
  for (int p = 0; p <= 32; ++p) fuzz::Require(d.TxSeq[1][p] <= 15);
  for (int p = 1; p <= 32; ++p) fuzz::Require(d.PollCount[1][p] <= 2);
}

double Value(fuzz::Input& in) {
  const std::uint32_t raw = (in.Byte() << 24) | (in.Byte() << 16) | (in.Byte() << 8) | in.Byte();
  return static_cast<std::int32_t>(raw) / 100.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SetSleepHook([](void*, std::uint32_t) {}, nullptr);
  fuzz::Input in(data, size);
  line::LineOptions options;
  options.gap = std::chrono::milliseconds(1 + in.Byte() % 30);
  options.retries = in.Byte() % 3;
  options.echo = (in.Byte() & 1) != 0;
  line::LineService port(options);
  fuzz::FuzzedTransport wire(in);
  port.Attach(1, wire);
  std::unique_ptr<ROD30> d(GetRO30(in.Byte(), 0, &port));
  d->SetupChannel(1);
  for (int steps = 0; steps < 64 && !in.Empty(); ++steps) {
    const std::uint8_t op = in.Byte();
    const int pump = 1 + in.Byte() % 3;
    const int nozzle = in.Byte() % 8;
    double volume = 0, amount = 0, total = 0, second = 0;
    PumpStatusRecord record{};
    try {
      switch (op % 9) {
        case 0:
          fuzz::Require(d->PollStatus(1, static_cast<std::uint8_t>(pump)) <= 0xFF);
          break;
        case 1:
          d->GetPumpState(1, static_cast<std::uint8_t>(pump), in.Byte(), record);
          break;
        case 2:
          d->ReadFilling(1, pump, amount);
          break;
        case 3:
          d->ReadTotals(1, pump, in.Byte(), total, second, 0, 0);
          fuzz::Require(second == 0);
          break;
        case 4:
          d->PresetVolume(1, pump, nozzle, 0, Value(in));
          break;
        case 5:
          d->PresetAmount(1, pump, nozzle, 0, Value(in));
          break;
        case 6:
          d->SetPrice(1, pump, nozzle, 0, 0, Value(in));
          break;
        case 7:
          d->Authorize(1, pump, nozzle);
          break;
        default:
          d->ReadFillingAndUnlock(1, pump, volume, amount);
          break;
      }
    } catch (const ESerialIO&) {
    } catch (const ERangeError&) {
    } catch (const EZeroDivide&) {
    } catch (const EInvalidOp&) {
    }
    CheckTables(*d);
  }
  SetSleepHook(nullptr, nullptr);
  return 0;
}
