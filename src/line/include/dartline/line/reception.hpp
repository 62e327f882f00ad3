// Reception: how the bytes of one reply reach the driver's reply check.
//
// The check caches every reply of four or more bytes that does not end in
// ETX SF and accepts a later one that repeats the cached beginning, cut back
// and without a CRC check. That is for a pump that sends the same overlong
// or cut frame again; two growing prefixes of one transmission must never
// reach it, or a damaged reply is taken in pieces. So, within one reception:
//   - bytes before one equal to the awaited address are noise and skipped;
//   - at a 0xFA that is not stuffed (not preceded by DLE 0x10) the check sees
//     the reply; when it refuses, that reply is over and the next byte equal
//     to the address may begin another (a NAK, then the frame again);
//   - at replyMax bytes, or when the line falls quiet mid-reply (Gap), the
//     check sees the prefix once; when it refuses, the reception is over:
//     no further byte of this attempt reaches the check.
// The check is given every byte of the current reply from its first, in the
// caller's buffer, with highIndex = replyMax.
//
// Any party that feeds the check (the line service, a test's scripted line)
// goes through this one class, so all of them call it by the same rule.
//
// No allocation; one reception per line, one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dartline/handlers.hpp"

namespace dartline::line {

class Reception {
 public:
  enum class Verdict : std::uint8_t {
    None,      // keep listening
    Accepted,  // the check took the reply: Reply() holds it
    Rejected,  // a reply ended at its SF and was refused; another may begin
    Over,      // a prefix was refused: the attempt is over, drain the line
  };

  // Starts a reception for a reply of at most replyMax (1..255) bytes into
  // buffer, which must hold at least replyMax + 1 bytes (the check may write
  // one past the received ones). Returns false when it does not (or
  // replyMax is 0): the reception then takes no byte.
  bool Start(std::uint8_t line, ReplyCheck check, std::span<std::uint8_t> buffer,
             std::uint8_t replyMax, std::uint8_t address) noexcept;

  // A reply byte for byte equal to one of these frames (ours, come back from
  // an adapter that hears its own transmitter, late or unasked) is no
  // reply: it is skipped as noise, unseen by the check. Set after Start.
  void SkipCopiesOf(std::span<const std::uint8_t> first,
                    std::span<const std::uint8_t> second) noexcept {
    own_ = {first, second};
  }

  // One received byte. May call the check (whose exceptions pass through).
  // After Over or Accepted every byte is ignored.
  Verdict Take(std::uint8_t byte);
  // The line fell quiet: the check sees the reply so far, if it has bytes the
  // check has not seen (Pending). Otherwise None.
  Verdict Gap();

  bool Pending() const noexcept { return pending_; }
  // A reply from the awaited address began in this reception.
  bool Begun() const noexcept { return begun_; }
  bool Ended() const noexcept { return over_ || accepted_; }
  // Bytes of the reply that is under way (not yet ended).
  std::size_t Received() const noexcept { return received_; }
  // The current or last ended reply as it was received (before the check
  // changed it); valid until the next Take.
  std::span<const std::uint8_t> Raw() const noexcept {
    return std::span<const std::uint8_t>(raw_).first(rawCount_);
  }
  // After Accepted: the reply as the check left it.
  std::span<const std::uint8_t> Reply() const noexcept { return buffer_.first(acceptedCount_); }

 private:
  Verdict Offer(bool atStopFlag);
  bool IsOwnFrame() const noexcept;

  std::uint8_t line_ = 0;
  ReplyCheck check_;
  std::span<std::uint8_t> buffer_;
  std::uint8_t replyMax_ = 0;
  std::uint8_t address_ = 0;
  std::size_t received_ = 0;
  std::size_t acceptedCount_ = 0;
  bool accepted_ = false;
  bool pending_ = false;
  bool begun_ = false;
  bool begunBefore_ = false;  // begun_ before the reply under way began
  bool over_ = false;
  bool fresh_ = true;  // the next byte from the address begins a reply
  std::array<std::span<const std::uint8_t>, 2> own_{};
  std::array<std::uint8_t, 256> raw_{};
  std::size_t rawCount_ = 0;
};

}  // namespace dartline::line
