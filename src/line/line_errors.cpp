/*
 * Turns a line error code into a fixed English phrase, which LineService::Problem copies and,
 * after a transport failure, extends with the system's words.
 */
#include "dartline/line/line_errors.hpp"

#include "dartline/port_dispatcher.hpp"

namespace dartline::line {

// Every phrase is a string literal, so the returned view stays valid for the whole run and nothing
// is allocated. Case labels must be distinct constants: two codes sharing a value would not
// compile here.
std::string_view ErrorText(std::int32_t code) noexcept {
  switch (code) {
    case kLineErrorNone:
      return "no error";
    case kLineErrorShortReply:
      return "short reply without stop flag";
    case kLineErrorRejected:
      return "reply rejected (NAK, CRC mismatch or wrong sender)";
    case kErrorNoAnswer:
      return "no answer";
    // The range is spelled out in the text, so it must be changed together with kMaxLines.
    case kErrorBadLine:
      return "line number outside 1..32";
    case kErrorNotAttached:
      return "no transport attached to the line";
    case kErrorNotConfigured:
      return "line not configured";
    case kErrorBadMode:
      return "line mode not supported";
    case kErrorBadBaud:
      return "baud rate not supported";
    case kErrorBadArgument:
      return "bad frame or reply buffer";
    case kErrorIncompleteReply:
      return "incomplete reply";
    case kErrorCollision:
      return "own frame not echoed as sent (collision)";
    // TransportErrorCode has to stay usable in constant expressions to serve as a case label.
    case TransportErrorCode(TransportError::NotOpen):
      return "transport not open";
    case TransportErrorCode(TransportError::NoDevice):
      return "no such device";
    case TransportErrorCode(TransportError::Permission):
      return "device access denied";
    case TransportErrorCode(TransportError::Unsupported):
      return "line settings not supported";
    case TransportErrorCode(TransportError::Io):
      return "device failure";
    // Reachable, since SetLineError stores whatever number it is given.
    default:
      return "unknown line error";
  }
}

}  // namespace dartline::line
