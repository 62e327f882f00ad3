// dartline: prints the driver's version text and the frame of an authorize
// command for pump 3.
#include <cstdio>
#include <memory>
#include <string>

#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"

int main() {
  using namespace dartline;
  ShortString version{};
  struct NoLine : PortDispatcher {
    std::int32_t GetLineError(std::uint8_t) override { return 0; }
    void SetLineError(std::uint8_t, std::int32_t) override {}
    void SetLineStatus(std::uint8_t, std::uint8_t) override {}
    std::uint8_t GetLineStatus(std::uint8_t) override { return 1; }
    std::int32_t Transact(std::uint8_t, const std::uint8_t*, std::uint8_t, std::uint8_t*,
                          std::uint8_t, std::uint8_t) override {
      return 1;
    }
    std::int32_t ConfigureLine(std::uint8_t, std::int32_t, std::int32_t) override { return 0; }
    void SetReplyCheck(std::uint8_t, ReplyCheck) override {}
    void SetLineInit(std::uint8_t, LineInit) override {}
  } line;
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &line));
  driver->GetVersionText(version);
  const std::string text(reinterpret_cast<const char*>(version.data() + 1), version[0]);
  std::printf("%s\n", Cp1251ToUtf8(text).c_str());

  std::uint8_t seq = 1;
  const std::uint8_t authorize[] = {0x01, 0x01, 0x06};
  FrameBuffer frame;
  const std::uint8_t n = BuildFrame(3, seq, authorize, frame);
  std::printf("authorize pump 3:");
  for (int i = 0; i < n; ++i) std::printf(" %02X", frame[i]);
  std::printf("\n");
  return 0;
}
