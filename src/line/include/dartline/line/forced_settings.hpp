// A transport that always opens with the character format the user chose,
// whatever the line service asks for: the driver only ever configures
// 9600 8O1, while some sites run 19200 or 8N1.
#pragma once

#include "dartline/line/forwarding_transport.hpp"

namespace dartline::line {

class ForcedSettings final : public ForwardingTransport {
 public:
  ForcedSettings(Transport& inner, const LineSettings& settings)
      : ForwardingTransport(inner), settings_(settings) {}

  TransportStatus Open(const LineSettings&) override {
    return ForwardingTransport::Open(settings_);
  }

 private:
  LineSettings settings_;
};

}  // namespace dartline::line
