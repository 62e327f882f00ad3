// Exceptions raised toward the host.
//
// Every exception of dartline derives from dartline::Exception (itself a
// std::exception). what() returns the message exactly as the driver's host
// expects it: single-byte text in code page 1251. Use Cp1251ToUtf8() to show a
// message on a UTF-8 terminal or log.
//
// The message lives inside the exception object (no heap), so throwing never
// allocates beyond the exception object itself.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "dartline/export.hpp"

namespace dartline {

class DARTLINE_API Exception : public std::exception {
 public:
  explicit Exception(std::string_view message) noexcept;
  const char* what() const noexcept override;

 private:
  static constexpr std::size_t kCapacity = 128;
  char message_[kCapacity];
};

// The five fixed messages of ESerialIO, as code page 1251 bytes.
namespace messages {
inline constexpr std::string_view kCantGetSost = "Can't GetSost";
inline constexpr std::string_view kCantReset = "Can't Reset";
// "Невыполнено подтверждение приема"
inline constexpr std::string_view kReceiptNotConfirmed =
    "\xCD\xE5\xE2\xFB\xEF\xEE\xEB\xED\xE5\xED\xEE \xEF\xEE\xE4\xF2\xE2\xE5\xF0\xE6\xE4\xE5\xED\xE8"
    "\xE5 \xEF\xF0\xE8\xE5\xEC\xE0";
// "Невозможно установить параметры"
inline constexpr std::string_view kCannotSetParameters =
    "\xCD\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xED\xEE \xF3\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xFC \xEF\xE0\xF0"
    "\xE0\xEC\xE5\xF2\xF0\xFB";
// "Невозможно произвести останов ТРК (Dresser)"
inline constexpr std::string_view kCannotStopDispenser =
    "\xCD\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xED\xEE \xEF\xF0\xEE\xE8\xE7\xE2\xE5\xF1\xF2\xE8 \xEE\xF1\xF2"
    "\xE0\xED\xEE\xE2 \xD2\xD0\xCA (Dresser)";
}  // namespace messages

// A failed exchange with a pump. Always carries one of the five messages above.
class DARTLINE_API ESerialIO : public Exception {
 public:
  enum class Reason {
    CantGetSost,
    CantReset,
    ReceiptNotConfirmed,
    CannotSetParameters,
    CannotStopDispenser
  };
  explicit ESerialIO(Reason reason) noexcept;
  Reason reason() const noexcept { return reason_; }
  static std::string_view MessageOf(Reason reason) noexcept;

 private:
  Reason reason_;
};

// An index outside its table, or a value that does not fit its field.
class DARTLINE_API ERangeError : public Exception {
 public:
  ERangeError() noexcept;
};

// A call of an operation that has no implementation (slot 0).
class DARTLINE_API EAbstractError : public Exception {
 public:
  EAbstractError() noexcept;
};

// Floating-point division by zero.
class DARTLINE_API EZeroDivide : public Exception {
 public:
  EZeroDivide() noexcept;
};

// A floating-point value that has no integer form (NaN, or beyond the 64-bit range).
class DARTLINE_API EInvalidOp : public Exception {
 public:
  EInvalidOp() noexcept;
};

// Converts code page 1251 text (as what() returns it) to UTF-8 for display.
DARTLINE_API std::string Cp1251ToUtf8(std::string_view text);

}  // namespace dartline
