// The reception of replies in the line service: answers in pieces, with
// pauses and line settings from the fuzzer, into the driver's real reply
// check. Within one attempt the check sees every reply from its first byte,
// never more than replyMax bytes, and at most one prefix that does not end
// at an unstuffed SF, after which it sees nothing more; an attempt takes no
// more bytes than its bound; an accepted reply reaches the caller as the
// check left it.
#include <chrono>
#include <memory>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sleep.hpp"
#include "fuzz_support.hpp"
#include "fuzz_transport.hpp"

using namespace dartline;

namespace {

struct Recorder {
  ROD30* driver = nullptr;
  fuzz::FuzzedTransport* wire = nullptr;
  std::uint8_t address = 0;
  std::uint8_t replyMax = 0;
  std::size_t attempt = 0;  // the write the calls belong to
  bool prefixSeen = false;  // a call not at an SF in this attempt
  std::vector<std::uint8_t> accepted;

  bool Check(std::uint8_t line, std::uint8_t* bytes, int highIndex, std::uint8_t& count,
             std::int32_t extra) {
    if (wire->writes != attempt) {
      attempt = wire->writes;
      prefixSeen = false;
    }
    fuzz::Require(!prefixSeen);  // nothing after a refused prefix
    fuzz::Require(highIndex == replyMax && count >= 1 && count <= replyMax);
    fuzz::Require(bytes[0] == address);
    const bool atStopFlag = EndsFrame(std::span<const std::uint8_t>(bytes, count));
    const bool ok = driver->CheckReply(line, bytes, highIndex, count, extra);
    if (ok) {
      accepted.assign(bytes, bytes + count);
    } else if (!atStopFlag) {
      prefixSeen = true;
    }
    return ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SetSleepHook([](void*, std::uint32_t) {}, nullptr);
  fuzz::Input in(data, size);
  line::LineOptions options;
  options.gap = std::chrono::microseconds(500 + 200 * in.Byte());
  options.responseDeadline = std::chrono::milliseconds(1 + in.Byte() % 40);
  options.byteLimit = in.Byte() % 4 == 0 ? 1 + in.Byte() : 0;
  options.echo = (in.Byte() & 1) != 0;
  line::LineService service(options);
  fuzz::FuzzedTransport wire(in);
  service.Attach(1, wire);
  service.ConfigureLine(1, line::kModeDart, line::kBaudDart);
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &service));

  Recorder recorder;
  recorder.driver = driver.get();
  recorder.wire = &wire;
  service.SetReplyCheck(1, ReplyCheck::Bind<&Recorder::Check>(recorder));
  std::array<std::uint8_t, 256> reply{};
  for (int exchange = 0; exchange < 16 && !in.Empty(); ++exchange) {
    const auto pump = static_cast<std::uint8_t>(1 + in.Byte() % 32);
    const auto address = static_cast<std::uint8_t>(kAddressBase + pump);
    const auto replyMax = static_cast<std::uint8_t>(1 + in.Byte() % 255);
    // A POLL, or a DATA frame whose ACK is awaited.
    FrameBuffer frame{};
    std::uint8_t length = 0;
    if (in.Byte() & 1) {
      length = EncodeControlFrame(address, kPollControl, frame);
      driver->AwaitedTx[1] = kNoTxAwaited;
    } else {
      const std::uint8_t tx = in.Byte() & 0x0F;
      const std::array<std::uint8_t, 3> command{0x01, 0x01, 0x06};
      length =
          EncodeDataFrame(address, static_cast<std::uint8_t>(kDataControl + tx), command, frame);
      driver->AwaitedTx[1] = tx;
    }
    driver->AwaitedAddress[1] = address;
    recorder.address = address;
    recorder.replyMax = replyMax;
    recorder.accepted.clear();
    const std::size_t before = wire.writes;
    const std::int32_t result =
        service.Transact(1, frame.data(), length, reply.data(), replyMax, address);
    // One attempt (no retries): its bytes stay within the bound.
    fuzz::Require(wire.writes <= before + 1);
    fuzz::Require(wire.writes == before ||
                  wire.takenSinceWrite <= options.ByteLimitFor(service.Settings(1), replyMax) +
                                              (options.echo ? length : 0));
    if (result == 0 && !recorder.accepted.empty() && service.GetLineStatus(1) == kLineGood) {
      fuzz::Require(std::equal(recorder.accepted.begin(), recorder.accepted.end(), reply.begin()));
    }
  }
  SetSleepHook(nullptr, nullptr);
  return 0;
}
