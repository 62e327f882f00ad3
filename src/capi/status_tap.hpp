// A PortDispatcher between the driver and the line service that passes every
// call through and notes the pump state (DC1) of each accepted reply: the
// driver folds that state into its host code, and a host wants both.
#pragma once

#include <cstdint>

#include "dartline/port_dispatcher.hpp"

namespace dartline::capi {

class StatusTap final : public PortDispatcher {
 public:
  static constexpr std::int32_t kNoReport = -1;

  explicit StatusTap(PortDispatcher& inner) noexcept : inner_(inner) {}

  // The state in the last accepted reply since Forget(), or kNoReport.
  std::int32_t Reported() const noexcept { return reported_; }
  void Forget() noexcept { reported_ = kNoReport; }

  std::int32_t GetLineError(std::uint8_t line) override { return inner_.GetLineError(line); }
  void SetLineError(std::uint8_t line, std::int32_t code) override {
    inner_.SetLineError(line, code);
  }
  void SetLineStatus(std::uint8_t line, std::uint8_t status) override {
    inner_.SetLineStatus(line, status);
  }
  std::uint8_t GetLineStatus(std::uint8_t line) override { return inner_.GetLineStatus(line); }
  std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame, std::uint8_t frameLength,
                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t address) override;
  std::int32_t ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) override {
    return inner_.ConfigureLine(line, mode, baud);
  }
  void SetReplyCheck(std::uint8_t line, ReplyCheck check) override {
    inner_.SetReplyCheck(line, check);
  }
  void SetLineInit(std::uint8_t line, LineInit init) override { inner_.SetLineInit(line, init); }

 private:
  PortDispatcher& inner_;
  std::int32_t reported_ = kNoReport;
};

}  // namespace dartline::capi
