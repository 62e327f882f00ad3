#include "decode/trace_printer.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "dartline/line/line_errors.hpp"

namespace dartline::tools {

std::string DescribeBytes(std::span<const std::uint8_t> bytes, Sender sender) {
  std::string words;
  for (const Piece& piece : SplitStream(bytes, sender)) {
    if (!words.empty()) words += "; ";
    if (piece.kind == Piece::Kind::Frame) {
      words += DescribeFrame(piece.frame);
      for (const Transaction& t : piece.frame.transactions)
        words += ", " + DescribeTransaction(t, sender);
    } else {
      words += fmt::format("{} {}", piece.kind == Piece::Kind::Stray ? "stray" : "incomplete",
                           Hex(piece.bytes));
    }
  }
  return fmt::format("{}  | {}", Hex(bytes), words);
}

std::string FormatTraceEvent(const line::TraceEvent& e, line::Micros origin) {
  using line::TraceKind;
  const auto us = (e.at - origin).count();
  std::string head = fmt::format("[{:>6}.{:03} ms] line {}", us / 1000, us % 1000, e.line);
  if (e.attempt > 0) head += fmt::format(" retry {}", e.attempt);
  switch (e.kind) {
    case TraceKind::FrameOut:
      return fmt::format("{} >> {}", head, DescribeBytes(e.bytes, Sender::Host));
    case TraceKind::ReplyAccepted:
      return fmt::format("{} << {}", head, DescribeBytes(e.bytes, Sender::Pump));
    case TraceKind::ReplyRejected:
      return fmt::format("{} << rejected: {}", head, DescribeBytes(e.bytes, Sender::Pump));
    case TraceKind::ReplyIncomplete:
      return fmt::format("{} << incomplete: {}", head, DescribeBytes(e.bytes, Sender::Pump));
    case TraceKind::NoAnswer:
      return fmt::format("{} -- no answer", head);
    case TraceKind::Collision:
      return fmt::format("{} << collision, echo differs: {}", head, Hex(e.bytes));
    case TraceKind::TransportFailed:
      return fmt::format("{} !! {} ({})", head, line::ErrorText(e.code), e.code);
  }
  return head;
}

void TracePrinter::OnEvent(const line::TraceEvent& event) {
  // The trace must not throw into the line service.
  try {
    if (!origin_) origin_ = event.at;
    fmt::print("{}\n", FormatTraceEvent(event, *origin_));
  } catch (...) {
  }
}

}  // namespace dartline::tools
