// ROD30: the driver object.
//
// A host creates one with GetRO30 / GetVezero25 (or derives from ROD30 and
// constructs it directly), calls SetupChannel for every line it will use, and
// then drives pumps through the 24 virtual operations. Slot N of the table is
// vtable entry N; the destructor follows them, so `delete driver` or a
// std::unique_ptr<ROD30> releases the object safely across the library
// boundary. Operations call one another through the table, so an operation
// replaced in a derived class is the one reached.
//
// Addresses: channel 1..32 (a line of the port dispatcher), pump 1..32 (DART
// address 0x4F + pump). Any other channel or pump throws ERangeError before
// anything is sent.
//
// Errors: a failed exchange throws ESerialIO with the operation's fixed
// message. A refusal by the pump or a line fault is no exception: it shows as
// ChannelState 3 (GetChannelState). Indexes outside a table throw ERangeError.
//
// Ownership: the object does not own its PortDispatcher, which must outlive
// it. All state is allocated with the object (about 300 KiB, mostly the
// partial-reply cache: create it on the heap); no operation allocates.
//
// Threads: the object starts no thread and takes no lock. Every table is kept
// per channel, each channel's entries on cache lines of their own, and an
// operation on a channel touches that channel's entries only, so one object
// may serve every line of a forecourt, a thread per line, without the lines
// slowing one another:
//   - Operations on DIFFERENT channels may run at the same time on different
//     threads, provided the dispatcher takes Transact for different lines at
//     once (LineService does). This covers slots 2-4, 6-7, 9-11, 13-16, 18-19
//     and 21-23, and Exchange, Acknowledged, NextTxSeq, SequenceGuard,
//     ResetPump, AllowNozzles, SuspendPump, ResumePump and MapPumpStatus, with
//     their channel argument.
//   - Calls on the SAME channel, for any of its pumps, come from one thread at
//     a time. CheckReply and InitChannel for a line run inside that line's
//     Transact, on the thread of its operation; a dispatcher that calls
//     InitChannel on its own must do so while no operation runs on the line.
//   - GetVersionText, QueryOption, CheckAddress and the reserved slots touch
//     no state and may run at any time on any thread.
//   - Construction, destruction, and writes of Port and of the option fields
//     (FixedNozzle, AmountFromPrice, PresetAmountAsVolume) need every other
//     call finished. The tables may be read or written from outside only for a
//     channel on which no operation runs at that moment.
// A pause (600 ms after Authorize, 20 ms before releasing all nozzles) blocks
// only the calling thread; no other channel waits for it. A host that serves
// several pumps on one line from one thread can use AuthorizeWithoutPause and
// keep the pause itself, polling the line's other pumps meanwhile. The sleep hook
// (sleep.hpp) is per thread, so a hook takes the pauses of its own thread's
// lines only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dartline/export.hpp"
#include "dartline/indexed.hpp"
#include "dartline/port_dispatcher.hpp"

namespace dartline {

using int32 = std::int32_t;
using ShortString = std::array<std::uint8_t, 256>;      // length-prefixed string
using PumpStatusRecord = std::array<std::uint8_t, 16>;  // bytes 0, 1, 14, 15 written

struct PumpStateEntry {
  std::uint8_t Status;    // host status code last computed
  std::uint8_t Returned;  // code last stored by the status mapping, 1 while a hold is on
};

// One entry per channel, each channel's on cache lines of its own: the
// threads of different lines write their channel's entries on every exchange
// and never wait for one another's cores. Indexed as before: ChannelState[c],
// TxSeq[c][pump].
template <typename T>
using ChannelTable = SpreadIndexed<T, 1, 32>;
template <typename T>
using PumpTable = ChannelTable<Indexed<T, 1, 32>>;

// Host status codes (class + nozzle number).
inline constexpr std::uint8_t kStatusUnknown = 0x00;
inline constexpr std::uint8_t kStatusIdle = 0xC0;
inline constexpr std::uint8_t kStatusFilling = 0xD8;
inline constexpr std::uint8_t kStatusNozzleLifted = 0xE0;
inline constexpr std::uint8_t kStatusAuthorized = 0xE8;

// AwaitedTx when no acknowledgement of a DATA frame is awaited.
inline constexpr std::uint8_t kNoTxAwaited = 0xFF;

// Option byte bits.
inline constexpr std::uint8_t kOptionFixedNozzleMask = 0x07;
inline constexpr std::uint8_t kOptionPresetAmountAsVolume = 0x10;
inline constexpr std::uint8_t kOptionAmountFromPrice = 0x20;

class DARTLINE_API ROD30 {
 public:
  ROD30(std::uint8_t options, std::uint32_t appWindow, PortDispatcher* port);
  ROD30(const ROD30&) = delete;
  ROD30& operator=(const ROD30&) = delete;

  // ---- the operation table, in slot order -------------------------------
  virtual void Slot0();                                                    // 0
  virtual void GetVersionText(ShortString& result);                        // 1
  virtual void SetChannelState(std::uint8_t channel, std::uint8_t state);  // 2
  virtual std::uint8_t GetChannelState(std::uint8_t channel);              // 3
  virtual void StopPump(int32 channel, int32 pump, int32 unused);          // 4
  virtual void Reserved5(int32);                                           // 5
  virtual void ReadFillingAndUnlock(int32 channel, int32 pump, double& volume,
                                    double& amount);  // 6
  virtual void ReadTotals(int32 channel, int32 pump, int32 counter, double& total, double& second,
                          int32 unused1, int32 unused2);                      // 7
  virtual void Reserved8(int32, int32, int32, int32, int32, int32, int32);    // 8
  virtual double ReadFilling(int32 channel, int32 pump, double& amount);      // 9
  virtual std::uint16_t PollStatus(std::uint8_t channel, std::uint8_t pump);  // 10
  virtual void SetPrice(int32 channel, int32 pump, int32 nozzle, int32 unused1, int32 unused2,
                        double price);           // 11
  virtual void Reserved12(int32, int32, int32);  // 12
  virtual void PresetVolume(int32 channel, int32 pump, int32 nozzle, int32 unused,
                            double volume);  // 13
  virtual void PresetAmount(int32 channel, int32 pump, int32 nozzle, int32 unused,
                            double amount);                         // 14
  virtual void Authorize(int32 channel, int32 pump, int32 nozzle);  // 15
  virtual void SetupChannel(int32 channel);                         // 16
  virtual void Reserved17(int32, int32, int32);                     // 17
  virtual void SetPumpParameters(int32 channel, int32 pump, int32 unused1,
                                 int32 unused2);                                    // 18
  virtual void AuthorizeEx(int32 channel, int32 pump, int32 nozzle, int32 unused);  // 19
  virtual bool QueryOption(int32 kind, int32& value);                               // 20
  virtual void GetPumpState(std::uint8_t channel, std::uint8_t pump, std::uint8_t nozzleCount,
                            PumpStatusRecord& result);                                  // 21
  virtual void StopPumpEx(int32 channel, int32 pump, int32 unused, std::uint8_t code);  // 22
  virtual void HaltPump(int32 channel, int32 pump, int32 unused1, int32 unused2);       // 23

  virtual ~ROD30();

  // Authorize without its pause: the same frame and the same tables, but it
  // returns the pause (ms, 0 when the pump did not acknowledge) for the
  // caller to keep before it next sends to this pump, so a line serving
  // several pumps polls the others meanwhile. Not a slot.
  std::uint32_t AuthorizeWithoutPause(int32 channel, int32 pump, int32 nozzle);
  // Holds a filling (CD1 suspend) or lets it go on (CD1 resume). The pump
  // acknowledges either in any state; its own state then says whether it took
  // it (8 suspended). Not slots.
  void SuspendPump(int32 channel, int32 pump);
  void ResumePump(int32 channel, int32 pump);

  // PollStatus without its status request of every third call, for a host
  // that asks for the status itself when it needs it: notes the nozzle count
  // (as GetPumpState does), POLLs, acknowledges a data block and returns the
  // host status code. The same errors as PollStatus. Not a slot.
  std::uint16_t PollPlain(std::uint8_t channel, std::uint8_t pump, std::uint8_t nozzleCount);

  // ---- handlers given to the port dispatcher ----------------------------
  // The reply check; see port_dispatcher.hpp for how a dispatcher calls it.
  // Never reads or writes outside bytes[0..highIndex].
  bool CheckReply(std::uint8_t line, std::uint8_t* bytes, int highIndex, std::uint8_t& count,
                  std::int32_t extra);
  // The line initialisation handler: clears the channel's block sequence
  // numbers and configures the line.
  void InitChannel(std::uint8_t channel);

  // ---- the link layer, for the pump operations --------------------------
  // Frames buffer[0..length-1], sends it and leaves the reply in buffer.
  // buffer must hold at least length and replyMax + 1 bytes (ERangeError
  // otherwise). Returns 0 on success, else the dispatcher's failure code.
  std::int32_t Exchange(std::uint8_t channel, std::uint8_t pump, std::span<std::uint8_t> buffer,
                        std::uint8_t length, std::uint8_t replyMax);
  // The acknowledgement rule after a DATA frame's exchange returned 0: true
  // when the pump acknowledged (ChannelState 1); false when the operation must
  // stop (line fault left as it is, or a refusal, which sets ChannelState 3).
  bool Acknowledged(std::uint8_t channel, std::uint8_t replyControl);
  // The block sequence number for the next DATA frame to a pump.
  std::uint8_t NextTxSeq(std::uint8_t channel, std::uint8_t pump);
  // Raises the pump's block sequence number from 0 to 1.
  void SequenceGuard(std::uint8_t channel, std::uint8_t pump);

  // ---- internal pump routines -------------------------------------------
  void ResetPump(int32 channel, int32 pump);
  void AllowNozzles(int32 channel, int32 pump, int32 nozzle);
  std::uint8_t MapPumpStatus(std::uint8_t channel, std::uint8_t pump, std::uint8_t dc1Status,
                             std::uint8_t nozzle);

  // Throws ERangeError unless channel and pump both lie in 1..32.
  static void CheckAddress(std::int64_t channel, std::int64_t pump);

  // ---- fields ------------------------------------------------------------
  PortDispatcher* Port;
  PumpTable<Indexed<std::int32_t, 1, 6>> Prices;
  ChannelTable<std::uint8_t> ChannelState;
  ChannelTable<Indexed<std::uint8_t, 0, 32>> TxSeq;
  PumpTable<PumpStateEntry> PumpState;
  PumpTable<std::uint8_t> SelectedNozzle;
  PumpTable<std::uint8_t> NozzleCount;
  PumpTable<std::uint8_t> LastNozzle;
  PumpTable<std::uint8_t> PartialLen;
  PumpTable<Indexed<std::uint8_t, 0, 255>> PartialReply;
  std::uint8_t FixedNozzle;
  bool AmountFromPrice;
  bool PresetAmountAsVolume;
  PumpTable<std::uint8_t> PollCount;
  // The address each channel's running exchange waits for (0: none). The reply
  // check takes replies from that pump only.
  ChannelTable<std::uint8_t> AwaitedAddress;
  // The TX# of the DATA frame each channel's running exchange waits to have
  // acknowledged, or kNoTxAwaited (a POLL, an ACK, no exchange). The reply
  // check takes a short acknowledgement only for that TX#.
  ChannelTable<std::uint8_t> AwaitedTx;
};

}  // namespace dartline
