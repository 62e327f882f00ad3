// The --trace output: every frame out and in, with the line's time, hex and
// the decoded meaning.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "dartline/line/line_trace.hpp"
#include "decode/decode.hpp"

namespace dartline::tools {

// "50 20 FA  | pump 1 (0x50) POLL" for bytes one side sent; stray bytes and
// every transaction are named too.
std::string DescribeBytes(std::span<const std::uint8_t> bytes, Sender sender);

// One trace line; times count from `origin`.
std::string FormatTraceEvent(const line::TraceEvent& event, line::Micros origin);

class TracePrinter final : public line::LineTrace {
 public:
  void OnEvent(const line::TraceEvent& event) override;

 private:
  std::optional<line::Micros> origin_;
};

}  // namespace dartline::tools
