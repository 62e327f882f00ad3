// A transport that always opens with the character format the user chose,
// whatever the line service asks for: the driver only ever configures
// 9600 8O1, while some sites run 19200 or 8N1.
#pragma once

#include "dartline/line/transport.hpp"

namespace dartline::line {

class ForcedSettings final : public Transport {
 public:
  ForcedSettings(Transport& inner, const LineSettings& settings)
      : inner_(inner), settings_(settings) {}

  TransportStatus Open(const LineSettings&) override { return inner_.Open(settings_); }
  void Close() noexcept override { inner_.Close(); }
  bool IsOpen() const noexcept override { return inner_.IsOpen(); }
  TransportStatus Write(std::span<const std::uint8_t> bytes) override {
    return inner_.Write(bytes);
  }
  ReadResult Read(std::span<std::uint8_t> out, Micros timeout) override {
    return inner_.Read(out, timeout);
  }
  ReadResult ReadAtLeast(std::span<std::uint8_t> out, std::size_t want, Micros timeout) override {
    return inner_.ReadAtLeast(out, want, timeout);
  }
  void Discard() noexcept override { inner_.Discard(); }
  Micros Now() const noexcept override { return inner_.Now(); }

 private:
  Transport& inner_;
  LineSettings settings_;
};

}  // namespace dartline::line
