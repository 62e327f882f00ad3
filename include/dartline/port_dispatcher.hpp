// PortDispatcher: the host's line service, as the driver sees it.
//
// The driver sends frames and receives replies only through this interface. A
// "line" is the driver's channel number, 1..32. The virtual operations sit at
// fixed slots of the table (slot N is vtable entry N); the unused slots are
// declared as reserved no-ops so the numbering holds. The destructor follows
// the last slot.
//
// Ownership: the host owns its PortDispatcher. The driver keeps a pointer to it
// and never releases it; the dispatcher must outlive every driver bound to it.
// A dispatcher keeps the handlers it is given (ReplyCheck, LineInit) by value;
// they point at the driver object and do not own it.
//
// Threads: the driver calls the dispatcher for a line on the thread that runs
// an operation on that channel. A host that runs different channels on
// different threads (see rod30.hpp) makes calls for different lines arrive at
// once, so its dispatcher must take them; calls for one line never overlap.
// The reply check runs inside Transact, on the thread that runs Transact. The
// dispatcher may call the line initialisation handler whenever it (re)opens a
// line, but never while an operation on that channel runs on another thread.
//
// How Transact must call the reply check
// --------------------------------------
// The check treats every reply of four or more bytes that does not end in
// ETX SF (03 FA) as incomplete and caches it; two calls over growing prefixes
// of the same reply are taken as a repeated partial reply and accepted cut
// back, without a CRC check. So a dispatcher must NOT call it after every
// received byte. It calls the check only
//   - when the bytes received so far end with a 0xFA that is not stuffed (not
//     preceded by DLE 0x10),
//   - when replyMax bytes are in, or
//   - when the line falls quiet mid-reply (an inter-character gap),
// passing every byte received so far, from the reply's first byte, in a
// writable buffer together with the highest valid index of that buffer.
//
// The check works in place: it may lower the count (removing stuffing, cutting
// a frame) and it may write up to one byte past the received ones, within the
// buffer (a cut-back partial reply gets ETX SF). It never reads or writes past
// highIndex. A buffer of replyMax + 1 bytes is always enough.
//
// A true from the check means the bytes, as the check left them with the count
// it left, are an accepted reply: Transact ends and returns 0 with those bytes
// in the caller's reply buffer from index 0. The check reports line status and
// line error itself through SetLineStatus / SetLineError; GetLineStatus must
// afterwards return the status it reported last.
#pragma once

#include <cstdint>

#include "dartline/export.hpp"
#include "dartline/handlers.hpp"

namespace dartline {

// Line status values reported by the reply check.
inline constexpr std::uint8_t kLineGood = 1;
inline constexpr std::uint8_t kLineFault = 3;

// What the driver passes to ConfigureLine: mode 15, the DART character
// format, at 9600 baud.
inline constexpr std::int32_t kModeDart = 15;
inline constexpr std::int32_t kBaudDart = 9600;

// Line error codes reported by the reply check.
inline constexpr std::int32_t kLineErrorNone = 0;
inline constexpr std::int32_t kLineErrorShortReply = 209;  // short reply without SF, bad call
inline constexpr std::int32_t kLineErrorRejected = 222;    // NAK, CRC mismatch, wrong sender

class DARTLINE_API PortDispatcher {
 public:
  PortDispatcher() = default;
  PortDispatcher(const PortDispatcher&) = delete;
  PortDispatcher& operator=(const PortDispatcher&) = delete;

  virtual void Reserved0() {}                                              // slot 0
  virtual std::int32_t GetLineError(std::uint8_t line) = 0;                // slot 1
  virtual void SetLineError(std::uint8_t line, std::int32_t code) = 0;     // slot 2
  virtual void SetLineStatus(std::uint8_t line, std::uint8_t status) = 0;  // slot 3
  virtual std::uint8_t GetLineStatus(std::uint8_t line) = 0;               // slot 4
  virtual void Reserved5() {}
  virtual void Reserved6() {}
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}
  virtual void Reserved13() {}
  virtual void Reserved14() {}
  virtual void Reserved15() {}
  // slot 16: sends frame[0..frameLength-1]; for replyMax > 0 collects the reply
  // into reply[0..replyMax] (the caller's buffer holds at least replyMax + 1
  // bytes), calling the registered reply check as described above. 0 =
  // success; any other value is the dispatcher's failure code.
  virtual std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame,
                                std::uint8_t frameLength, std::uint8_t* reply,
                                std::uint8_t replyMax, std::uint8_t address) = 0;
  // slot 17: makes the line ready for exchanges. The driver passes kModeDart
  // and kBaudDart; what they mean is the dispatcher's to document.
  virtual std::int32_t ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) = 0;
  virtual void Reserved18() {}
  virtual void SetReplyCheck(std::uint8_t line, ReplyCheck check) = 0;  // slot 19
  virtual void Reserved20() {}
  virtual void SetLineInit(std::uint8_t line, LineInit init) = 0;  // slot 21

  virtual ~PortDispatcher();
};

}  // namespace dartline
