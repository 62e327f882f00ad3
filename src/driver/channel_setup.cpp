#include "dartline/dart_codes.hpp"
#include "dartline/rod30.hpp"

namespace dartline {

void ROD30::SetupChannel(int32 channel) {
  // A channel that does not fit a byte could alias a valid line number.
  if (channel < 0 || channel > 255) throw ERangeError();
  const auto line = static_cast<std::uint8_t>(channel);
  Port->SetLineInit(line, LineInit::Bind<&ROD30::InitChannel>(*this));
  InitChannel(line);
}

void ROD30::InitChannel(std::uint8_t channel) {
  auto& numbers = TxSeq[channel];  // range-checked before anything changes
  for (int pump = 1; pump <= kMaxPumpAddress; ++pump) numbers[pump] = 0;
  Port->ConfigureLine(channel, kModeDart, kBaudDart);
}

}  // namespace dartline
