// The reply check on arbitrary bytes delivered in arbitrary pieces, with the
// partial-reply cache carried over from one input to the next.
#include <memory>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sleep.hpp"
#include "fuzz_support.hpp"

using namespace dartline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::QuietDispatcher port;
  static std::unique_ptr<ROD30> driver = [] {
    SetSleepHook([](void*, std::uint32_t) {}, nullptr);
    return std::unique_ptr<ROD30>(GetRO30(0, 0, &port));
  }();

  fuzz::Input in(data, size);
  const std::uint8_t line = static_cast<std::uint8_t>(1 + in.Byte() % 32);
  driver->AwaitedAddress[line] = static_cast<std::uint8_t>(0x50 + in.Byte() % 32);
  const std::uint8_t tx = in.Byte();
  driver->AwaitedTx[line] = tx < 0x80 ? static_cast<std::uint8_t>(tx & 0x0F) : kNoTxAwaited;
  const std::uint8_t awaited = driver->AwaitedTx[line];
  const std::size_t replyMax = 1 + in.Byte();  // 1..256, only the count is a byte
  // Exactly replyMax + 1 bytes, so the sanitizer sees any access past them.
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(replyMax, 255) + 1);
  std::size_t received = 0;
  while (!in.Empty()) {
    const std::size_t piece = 1 + in.Byte() % 16;
    for (std::size_t i = 0; i < piece && !in.Empty() && received + 1 < buffer.size(); ++i) {
      buffer[received++] = in.Byte();
    }
    auto count = static_cast<std::uint8_t>(received);
    const bool accepted =
        driver->CheckReply(line, buffer.data(), static_cast<int>(buffer.size()) - 1, count, 0);
    fuzz::Require(count <= buffer.size());
    fuzz::Require(port.status[line] == (accepted ? kLineGood : port.status[line]));
    if (accepted) {
      fuzz::Require(count >= 3 && buffer[count - 1] == kSf);
      // An accepted short reply of the acknowledging kind acknowledges the frame sent.
      if (count == 3 && awaited != kNoTxAwaited && buffer[1] >= kAckControl) {
        fuzz::Require(buffer[1] == kAckControl + awaited || buffer[1] == kAckPollControl + awaited);
      }
      received = 0;
    } else {
      received = count;
      if (received + 1 >= buffer.size()) received = 0;  // the dispatcher gives up
    }
  }
  for (int p = 0; p <= 32; ++p) fuzz::Require(driver->TxSeq[line][p] <= 15);
  return 0;
}
