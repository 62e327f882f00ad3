/*
 * Calls each listed pump operation with a channel or pump number outside 1 to 32 and expects
 * ERangeError, with nothing sent and no pause taken. The table pairs a name with a callable that
 * fixes the other arguments, so the address is what gets refused. The test crosses that table with
 * the bad addresses and with two option values, using a new driver and line for each option value.
 */
#include <functional>

#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

using Operation = std::function<void(ROD30&, int, int)>;

// Every pump operation, called with all else valid.
std::vector<std::pair<const char*, Operation>> Operations() {
  // The lambdas capture these by copy and are mutable, so each owns the storage its call writes to
  // after this function has returned.
  double a = 0, b = 0;
  PumpStatusRecord record{};
  // The cast wraps -1 to 255 and -5 to 251, so a negative address is still out of range as a byte.
  const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  return {
      {"ResetPump", [](ROD30& d, int c, int p) { d.ResetPump(c, p); }},
      {"AllowNozzles", [](ROD30& d, int c, int p) { d.AllowNozzles(c, p, 1); }},
      {"Authorize", [](ROD30& d, int c, int p) { d.Authorize(c, p, 1); }},
      {"AuthorizeEx", [](ROD30& d, int c, int p) { d.AuthorizeEx(c, p, 1, 0); }},
      {"HaltPump", [](ROD30& d, int c, int p) { d.HaltPump(c, p, 0, 1); }},
      {"StopPump", [](ROD30& d, int c, int p) { d.StopPump(c, p, 0); }},
      {"StopPumpEx", [](ROD30& d, int c, int p) { d.StopPumpEx(c, p, 0, 0); }},
      {"SetPumpParameters", [](ROD30& d, int c, int p) { d.SetPumpParameters(c, p, 0, 0); }},
      {"PollStatus", [u8](ROD30& d, int c, int p) { d.PollStatus(u8(c), u8(p)); }},
      {"GetPumpState",
       [u8, record](ROD30& d, int c, int p) mutable { d.GetPumpState(u8(c), u8(p), 2, record); }},
      {"SetPrice", [](ROD30& d, int c, int p) { d.SetPrice(c, p, 1, 0, 0, 1.00); }},
      {"PresetVolume", [](ROD30& d, int c, int p) { d.PresetVolume(c, p, 1, 0, 1.00); }},
      {"PresetAmount", [](ROD30& d, int c, int p) { d.PresetAmount(c, p, 1, 0, 1.00); }},
      {"ReadFilling", [a](ROD30& d, int c, int p) mutable { d.ReadFilling(c, p, a); }},
      {"ReadFillingAndUnlock",
       [a, b](ROD30& d, int c, int p) mutable { d.ReadFillingAndUnlock(c, p, a, b); }},
      {"ReadTotals", [a, b](ROD30& d, int c, int p) mutable { d.ReadTotals(c, p, 9, a, b, 0, 0); }},
  };
}

TEST(PumpAddresses, OutsideOneToThirtyTwoRaiseBeforeAnythingIsSent) {
  // Each pair spoils one half and leaves the other at 1, so the channel and pump checks are tested
  // separately.
  const std::pair<int, int> addresses[] = {{0, 1}, {33, 1}, {-1, 1}, {1, 0}, {1, 33}, {1, -5}};
  // With the option set, PresetAmount looks up a price by address before sending, and that path
  // must refuse the address too.
  for (std::uint8_t options : {std::uint8_t{0}, kOptionPresetAmountAsVolume}) {
    PumpLine port;
    SleepRecorder sleeps;
    std::unique_ptr<ROD30> driver(GetRO30(options, 0, &port));
    for (const auto& [name, call] : Operations()) {
      for (auto [channel, pump] : addresses) {
        EXPECT_THROW(call(*driver, channel, pump), ERangeError)
            << name << " " << channel << "/" << pump;
      }
      EXPECT_TRUE(port.calls.empty()) << name;
      EXPECT_TRUE(sleeps.pauses.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace dartline::testing
