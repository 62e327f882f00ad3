// ForwardingTransport: passes every call to another transport. A transport
// that changes or watches one thing on the way derives from it and overrides
// only that call, calling the base for the forwarding.
#pragma once

#include "dartline/line/transport.hpp"

namespace dartline::line {

class ForwardingTransport : public Transport {
 public:
  explicit ForwardingTransport(Transport& inner) noexcept : inner_(inner) {}

  TransportStatus Open(const LineSettings& settings) override { return inner_.Open(settings); }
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
};

}  // namespace dartline::line
