/*
 * Implements the exception types, whose text is copied into a fixed buffer inside the object, so
 * that building one allocates nothing.
 */
#include "dartline/exceptions.hpp"

#include <algorithm>

namespace dartline {

Exception::Exception(std::string_view message) noexcept {
  // A longer message is cut to leave room for the terminating zero.
  const std::size_t n = std::min(message.size(), kCapacity - 1);
  std::copy_n(message.data(), n, message_);
  message_[n] = '\0';
}

const char* Exception::what() const noexcept {
  // The pointer refers into the object and is valid only as long as the exception lives.
  return message_;
}

std::string_view ESerialIO::MessageOf(Reason reason) noexcept {
  switch (reason) {
    case Reason::CantGetSost:
      return messages::kCantGetSost;
    case Reason::CantReset:
      return messages::kCantReset;
    case Reason::ReceiptNotConfirmed:
      return messages::kReceiptNotConfirmed;
    case Reason::CannotSetParameters:
      return messages::kCannotSetParameters;
    case Reason::CannotStopDispenser:
      return messages::kCannotStopDispenser;
  }
  // Reached only by a value outside the listed reasons, which then gets the first message.
  return messages::kCantGetSost;
}

ESerialIO::ESerialIO(Reason reason) noexcept : Exception(MessageOf(reason)), reason_(reason) {}

ERangeError::ERangeError() noexcept : Exception("Range check error") {}
EAbstractError::EAbstractError() noexcept : Exception("Abstract Error") {}
EZeroDivide::EZeroDivide() noexcept : Exception("Floating point division by zero") {}
EInvalidOp::EInvalidOp() noexcept : Exception("Invalid floating point operation") {}

}  // namespace dartline
