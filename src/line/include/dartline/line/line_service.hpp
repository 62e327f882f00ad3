// LineService: our own PortDispatcher, for up to 32 lines, each carried by a
// Transport (the simulated line, a serial device, a test fake).
//
// Use: attach a transport to each line, hand the service to the driver
// (GetRO30(options, window, &service)), and call SetupChannel as usual: the
// driver registers its handlers and calls ConfigureLine(line, 15, 9600), which
// opens the transport with 9600 baud 8O1 (see line_options.hpp).
//
// Transact, for one frame:
//   1. reopens the transport first when an earlier transport failure closed
//      it, and then calls the line's LineInit handler (the driver's
//      InitChannel); ConfigureLine itself never calls it;
//   2. drops stale input, writes the frame; with replyMax 0 that is all (0);
//   3. with an echoing adapter (LineOptions::echo) reads the frame back
//      first: a byte that differs, or an echo that never comes, is a
//      collision and ends the attempt;
//   4. otherwise collects the reply into a buffer of replyMax + 1 bytes of
//      its own and hands it to the reply check by the Reception rule
//      (reception.hpp): bytes before the awaited address (Transact's last
//      argument) are noise; the check sees a reply at its unstuffed 0xFA, at
//      replyMax bytes, or once after an inter-character gap mid-reply. A true
//      ends the exchange at once: 0, and the bytes as the check left them in
//      the caller's buffer from index 0. A false at a 0xFA (NAK, CRC
//      mismatch) lets another reply begin; a false at replyMax or at a gap
//      ends the attempt, and the rest of that transmission is read and
//      dropped until the line has been quiet for a gap;
//   5. an attempt also ends when the line has been silent for the response
//      deadline, at its time limit, or at its byte limit (LineOptions);
//   6. no accepted reply: the frame is sent again up to LineOptions::retries
//      times. Then: no reply begun -> kErrorNoAnswer; a collision ->
//      kErrorCollision; rejected bytes -> 0 with the status the check
//      reported (3). A false never leaves the line reading good: if the
//      check reported no fault, status 3 and kErrorIncompleteReply are set.
// Failures return the codes of line_errors.hpp, set them as the line error
// and set line status 3. Nothing here throws, except what the reply check or
// the line init handler throw, which passes through unchanged.
//
// Time: only the line's Transport::Now() is read, so a simulated line with a
// virtual clock runs exactly repeatable. The response deadline starts when
// Transport::Write has returned (the frame has left).
//
// Memory: all buffers are fixed, per line; an exchange allocates nothing.
//
// Ownership: the service does not own the transports or the trace; each must
// outlive its attachment. Detach closes the line's transport (so does Attach
// of another one); the service's destructor touches none, so a transport may
// end before the service does. The handlers are kept by value and point at
// the driver, which must outlive its use of the line.
//
// Threads: the calls for one line come from one thread at a time. Different
// lines, on different transports, may run exchanges on different threads at
// once: every buffer and setting is the line's own. Attach, Detach, SetOptions
// and SetTrace are setup: call them while no exchange runs. One trace sees the
// events of every line, each on its line's thread, so with lines on several
// threads it must take calls at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dartline/handlers.hpp"
#include "dartline/indexed.hpp"
#include "dartline/line/line_errors.hpp"
#include "dartline/line/line_options.hpp"
#include "dartline/line/line_trace.hpp"
#include "dartline/line/reception.hpp"
#include "dartline/line/transport.hpp"
#include "dartline/port_dispatcher.hpp"

namespace dartline::line {

inline constexpr int kMaxLines = 32;

class LineService final : public PortDispatcher {
 public:
  // Every line starts with these options.
  explicit LineService(const LineOptions& defaults = {}) noexcept;
  ~LineService() override;

  // Binds a transport to a line (1..32), replacing any earlier one; the line
  // must be configured (again) before use. 0, or kErrorBadLine.
  std::int32_t Attach(std::uint8_t line, Transport& transport) noexcept;
  // Unbinds the line's transport and closes it. 0, or kErrorBadLine.
  std::int32_t Detach(std::uint8_t line) noexcept;

  std::int32_t SetOptions(std::uint8_t line, const LineOptions& options) noexcept;
  // The line's options; the defaults for a line outside 1..32.
  LineOptions Options(std::uint8_t line) const noexcept;
  // The settings the line was last configured with (default ones if never).
  LineSettings Settings(std::uint8_t line) const noexcept;
  // The last transport failure of the line, with the system's words.
  const TransportStatus& LastTransportStatus(std::uint8_t line) const noexcept;
  // The line's error in words (ErrorText, and after a transport failure the
  // system's words), for messages; "" when there is none.
  std::string Problem(std::uint8_t line);

  // nullptr: no trace (the default).
  void SetTrace(LineTrace* trace) noexcept { trace_ = trace; }

  // PortDispatcher. A line outside 1..32 reads as status 3, error
  // kErrorBadLine; setting anything on it is ignored.
  std::int32_t GetLineError(std::uint8_t line) override;
  void SetLineError(std::uint8_t line, std::int32_t code) override;
  void SetLineStatus(std::uint8_t line, std::uint8_t status) override;
  std::uint8_t GetLineStatus(std::uint8_t line) override;
  std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame, std::uint8_t frameLength,
                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t address) override;
  // 0, kErrorBadLine, kErrorNotAttached, kErrorBadMode, kErrorBadBaud, or a
  // transport failure (the line then reopens on the next Transact). A refused
  // mode or baud leaves the line as it was.
  std::int32_t ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) override;
  void SetReplyCheck(std::uint8_t line, ReplyCheck check) override;
  void SetLineInit(std::uint8_t line, LineInit init) override;

 private:
  using Buffer = std::array<std::uint8_t, 256>;

  struct Line {
    Transport* transport = nullptr;
    ReplyCheck check;
    LineInit init;
    LineOptions options;
    LineSettings settings;
    bool configured = false;
    bool reopen = false;        // a transport failure closed it
    bool initializing = false;  // inside our own call of init
    std::uint8_t status = 0;
    std::int32_t error = 0;
    std::uint8_t reported = 0;  // status the check reported in this attempt, 0 = none
    TransportStatus transportStatus;
    Reception reception;
    Buffer rx{};      // the reply as the check sees it
    Buffer echoed{};  // what came back in place of our frame
    Buffer sent{};    // the frame of the last Transact, and of the one before
    Buffer sentBefore{};
    std::size_t sentLength = 0;
    std::size_t sentBeforeLength = 0;
    Buffer scratch{};  // what one Read brought
  };

  enum class Outcome : std::uint8_t { Accepted, Rejected, NoAnswer, Collision, Failed };

  static bool ValidLine(std::uint8_t line) noexcept { return line >= 1 && line <= kMaxLines; }
  std::int32_t Fail(std::uint8_t line, Line& l, std::int32_t code);
  std::int32_t TransportFailed(std::uint8_t line, Line& l, TransportStatus status,
                               std::uint8_t attempt);
  std::int32_t Reopen(std::uint8_t line, Line& l);
  // echo: the bytes expected back ahead of the reply (empty: none).
  Outcome Receive(std::uint8_t line, Line& l, std::span<const std::uint8_t> echo,
                  std::uint8_t replyMax, std::uint8_t address, std::uint8_t attempt);
  // Reads the transport's clock only when a trace is set: it is on the
  // exchange path.
  void Trace(std::uint8_t line, TraceKind kind, std::uint8_t attempt, Transport& transport,
             std::span<const std::uint8_t> bytes, std::int32_t code = 0);

  LineOptions defaults_;
  LineTrace* trace_ = nullptr;
  // Each line on cache lines of its own: every exchange writes its line's.
  SpreadIndexed<Line, 1, kMaxLines> lines_;
};

}  // namespace dartline::line
