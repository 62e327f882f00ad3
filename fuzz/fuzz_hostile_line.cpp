// Whole operations against a line whose every reply byte comes from the
// fuzzer. The only outcomes allowed are normal returns, ESerialIO and the
// runtime errors; nothing may be read or written outside a table or buffer,
// and the tables keep their ranges.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sleep.hpp"
#include "fuzz_support.hpp"

using namespace dartline;

namespace {

// Delivers fuzzer bytes into the reply check by the dispatcher rule.
class HostileDispatcher : public fuzz::QuietDispatcher {
 public:
  explicit HostileDispatcher(fuzz::Input& in) : in_(in) {}

  std::int32_t Transact(std::uint8_t line, const std::uint8_t*, std::uint8_t, std::uint8_t* reply,
                        std::uint8_t replyMax, std::uint8_t address) override {
    const std::uint8_t mode = in_.Byte();
    if (replyMax == 0) return mode == 0xFF ? 7 : 0;
    switch (mode % 8) {
      case 0:
        return 5;  // a failure code
      case 1:
        throw std::runtime_error("line broke");
      case 2:
        return 0;  // silence reported as success: the status stays as it was
      default:
        break;
    }
    // Exactly replyMax + 1 bytes, so any access beyond is caught.
    std::vector<std::uint8_t> rx(replyMax + 1u);
    std::size_t n = 0;
    if (mode % 8 >= 5) {
      // A well-framed DATA reply with fuzzer transactions, to reach the parsing.
      std::vector<std::uint8_t> transactions(1 + in_.Byte() % 40);
      for (auto& b : transactions) b = in_.Byte();
      FrameBuffer frame;
      const auto control = static_cast<std::uint8_t>(kDataControl | TxSeqOf(in_.Byte()));
      std::uint8_t length = 0;
      try {
        length = EncodeDataFrame(address, control, transactions, frame);
      } catch (const ERangeError&) {
        return 9;
      }
      n = std::min<std::size_t>(length, replyMax);
      std::copy_n(frame.begin(), n, rx.begin());
    } else {
      n = std::min<std::size_t>(in_.Byte(), replyMax);
      for (std::size_t i = 0; i < n; ++i) rx[i] = in_.Byte();
      if (mode & 0x10 && n > 0) rx[0] = address;
    }
    // Present it in up to a few pieces, as gaps would.
    std::size_t shown = 0;
    while (shown < n) {
      shown = std::min(n, shown + 1 + in_.Byte() % 64);
      auto count = static_cast<std::uint8_t>(shown);
      if (check.at(line)(line, rx.data(), replyMax, count, 0)) {
        fuzz::Require(count <= replyMax + 1u);
        std::copy_n(rx.begin(), count, reply);
        return 0;
      }
      shown = std::min<std::size_t>(shown, count);
      if (count < shown) break;
    }
    return 0;
  }

 private:
  fuzz::Input& in_;
};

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
  HostileDispatcher port(in);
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
