// PumpReports: what each pump last said about itself, in its own words.
//
// The driver condenses a pump's replies into one host status code, and that
// code folds several pump states together ("not programmed" and "filling
// completed" both read as idle) and is partly the driver's own guess (the
// code written after an acknowledged authorization). A sale needs the pump's
// report itself. PumpReports is a PortDispatcher that sits between the driver
// and the host's line service: every call is passed on unchanged, and every
// reply the driver accepts from a pump is read once more for the pump's
// status (DC1), nozzle (DC3), filling (DC2) and totals (DC101).
//
//   line::LineService service;              // or any PortDispatcher
//   sale::PumpReports reports(service);
//   std::unique_ptr<ROD30> driver(GetRO30(0, 0, &reports));
//
// A reply counts only when the dispatcher accepted it (Transact 0, line
// status 1), it comes from the address the frame went to, and it is a data
// block; a transaction is read only when its LNG is its own (anything else
// would take other bytes of the frame for figures). A data block that repeats
// the previous one from that pump (same control byte, same bytes: the pump
// sending it again because an ACK was lost) is not a new report: the counters
// below do not move for it.
//
// Threads: a line's entries are written inside Transact, on the thread that
// runs that line's exchanges; read them from that thread, between exchanges.
// Different lines may run on different threads at once, as the dispatcher
// beneath allows. Nothing is allocated; the object holds about 64 KiB.
#pragma once

#include <cstdint>

#include "dartline/dart_codes.hpp"
#include "dartline/indexed.hpp"
#include "dartline/port_dispatcher.hpp"

namespace dartline::sale {

// The DC1 status byte as the pump sends it.
inline constexpr std::uint8_t kStateNotProgrammed =
    static_cast<std::uint8_t>(dart::PumpState::NotProgrammed);
inline constexpr std::uint8_t kStateReset = static_cast<std::uint8_t>(dart::PumpState::Reset);
inline constexpr std::uint8_t kStateAuthorized =
    static_cast<std::uint8_t>(dart::PumpState::Authorized);
inline constexpr std::uint8_t kStateFilling = static_cast<std::uint8_t>(dart::PumpState::Filling);
inline constexpr std::uint8_t kStateFillingCompleted =
    static_cast<std::uint8_t>(dart::PumpState::FillingCompleted);
inline constexpr std::uint8_t kStateMaxReached =
    static_cast<std::uint8_t>(dart::PumpState::MaxReached);
inline constexpr std::uint8_t kStateSwitchedOff =
    static_cast<std::uint8_t>(dart::PumpState::SwitchedOff);
inline constexpr std::uint8_t kStateSuspended =
    static_cast<std::uint8_t>(dart::PumpState::Suspended);
inline constexpr std::uint8_t kStateNone = 0xFF;  // nothing reported yet

// The pump's state in words: "not programmed", "reset", "authorized", ...
const char* PumpStateText(std::uint8_t state) noexcept;

struct PumpReport {
  // DC1: the last state, and how many new reports carried one.
  std::uint8_t state = kStateNone;
  std::uint32_t stateReports = 0;
  // One bit per state (bit n: state n, n < 16) reported since ForgetStates.
  std::uint16_t statesSeen = 0;
  // DC3: the nozzle of the present or last filling, whether it is out of its
  // holder, and the unit price the pump reports with it (hundredths).
  std::uint8_t nozzle = 0;
  bool nozzleOut = false;
  std::int64_t nozzlePrice = 0;
  std::uint32_t nozzleReports = 0;
  // DC2: filled volume and amount (hundredths), as the pump last sent them.
  std::int64_t volume = 0;
  std::int64_t amount = 0;
  std::uint32_t fillingReports = 0;
  // DC101: the counter number and its total (hundredths).
  std::uint8_t counter = 0;
  std::int64_t total = 0;
  std::uint32_t totalReports = 0;
  // New data blocks from the pump, and the last one's control byte and CRC
  // (to tell a repeat).
  std::uint32_t blocks = 0;
  std::uint8_t lastControl = 0;
  std::uint16_t lastCrc = 0;
};

class PumpReports final : public PortDispatcher {
 public:
  // `inner` carries every call and must outlive this object.
  explicit PumpReports(PortDispatcher& inner) noexcept : inner_(inner) {}

  // Line 1..32, pump 1..32; ERangeError otherwise.
  const PumpReport& Of(std::uint8_t line, std::uint8_t pump) const;
  // Clears statesSeen of one pump (the sale engine does, when it starts to
  // follow a new phase).
  void ForgetStates(std::uint8_t line, std::uint8_t pump);

  PortDispatcher& Inner() noexcept { return inner_; }

  // PortDispatcher: passed on to `inner`.
  std::int32_t GetLineError(std::uint8_t line) override;
  void SetLineError(std::uint8_t line, std::int32_t code) override;
  void SetLineStatus(std::uint8_t line, std::uint8_t status) override;
  std::uint8_t GetLineStatus(std::uint8_t line) override;
  std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame, std::uint8_t frameLength,
                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t address) override;
  std::int32_t ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) override;
  void SetReplyCheck(std::uint8_t line, ReplyCheck check) override;
  void SetLineInit(std::uint8_t line, LineInit init) override;

 private:
  void Take(std::uint8_t line, const std::uint8_t* reply, std::uint8_t replyMax,
            std::uint8_t address);

  PortDispatcher& inner_;
  // Each line's reports on cache lines of their own (their threads write them at once).
  SpreadIndexed<Indexed<PumpReport, 1, 32>, 1, 32> reports_;
};

}  // namespace dartline::sale
