// Failure codes of the line service.
//
// LineService returns these from Transact and ConfigureLine and keeps the last
// one as the line error (GetLineError). They stay clear of the codes the reply
// check reports itself (0, 209, 222; see port_dispatcher.hpp). Every failure
// also leaves the line status at kLineFault (3).
#pragma once

#include <cstdint>
#include <string_view>

#include "dartline/line/transport.hpp"

namespace dartline::line {

// No reply from the awaited address began within the response deadline
// (silence, or nothing but noise). Transact result and line error.
inline constexpr std::int32_t kErrorNoAnswer = 1001;
// The line number is outside 1..32.
inline constexpr std::int32_t kErrorBadLine = 1002;
// No transport is attached to the line.
inline constexpr std::int32_t kErrorNotAttached = 1003;
// Transact before the line was ever configured (ConfigureLine succeeded).
inline constexpr std::int32_t kErrorNotConfigured = 1004;
// ConfigureLine with a mode other than kModeDart.
inline constexpr std::int32_t kErrorBadMode = 1005;
// ConfigureLine with a baud rate other than kBaudDart.
inline constexpr std::int32_t kErrorBadBaud = 1006;
// Transact with no frame bytes, or with no reply buffer for replyMax > 0.
inline constexpr std::int32_t kErrorBadArgument = 1007;
// Line error only (Transact returns 0): a reply began but never became an
// accepted one, and the check left no fault of its own to report (it stored
// an incomplete reply, for instance). Keeps such an end from reading as good.
inline constexpr std::int32_t kErrorIncompleteReply = 1008;
// The line has an echoing adapter (LineOptions::echo) and what came back in
// place of our frame differed from it, or never came: another station
// talked at the same time, or the adapter does not echo.
inline constexpr std::int32_t kErrorCollision = 1009;
// The transport failed: kErrorTransportBase + the TransportError value
// (1011 not open, 1012 no device, 1013 permission, 1014 unsupported settings,
// 1015 device failure). The line is reopened on the next Transact.
inline constexpr std::int32_t kErrorTransportBase = 1010;

constexpr std::int32_t TransportErrorCode(TransportError error) noexcept {
  return kErrorTransportBase + static_cast<std::int32_t>(error);
}

// A short English text for any line error or Transact result, for tools to
// show: ours, the reply check's (0, 209, 222), or "unknown line error".
std::string_view ErrorText(std::int32_t code) noexcept;

}  // namespace dartline::line
