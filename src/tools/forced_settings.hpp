// A transport that always opens with the character format the user chose,
// whatever the line service asks for: the driver only ever configures
// 9600 8O1, while some sites run 19200 or 8N1.
#pragma once

#include "dartline/line/transport.hpp"

namespace dartline::tools {

class ForcedSettings final : public line::Transport {
 public:
  ForcedSettings(line::Transport& inner, const line::LineSettings& settings)
      : inner_(inner), settings_(settings) {}

  line::TransportStatus Open(const line::LineSettings&) override { return inner_.Open(settings_); }
  void Close() noexcept override { inner_.Close(); }
  bool IsOpen() const noexcept override { return inner_.IsOpen(); }
  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override {
    return inner_.Write(bytes);
  }
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override {
    return inner_.Read(out, timeout);
  }
  void Discard() noexcept override { inner_.Discard(); }
  line::Micros Now() const noexcept override { return inner_.Now(); }

 private:
  line::Transport& inner_;
  line::LineSettings settings_;
};

}  // namespace dartline::tools
