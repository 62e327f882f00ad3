// SimulatedLine: pumps on a line, the virtual clock, and bytes that arrive
// one character time apart.
#include "dartline/sim/line.hpp"

#include <algorithm>
#include <stdexcept>

namespace dartline::sim {
namespace {

// Fault rates are parts per million: a draw from 0 to 999,999 strikes when it is below the rate,
// so a rate of 0 cannot strike and one of 1,000,000 must.
constexpr std::uint32_t kMillion = 1'000'000;

// Reads frame[1] unchecked, so callers pass at least 3 bytes. A 3-byte frame wants an answer if it
// is a poll or an acknowledgement that polls as well; a longer one wants it if its control byte is
// of the data kind.
bool ExpectsAnswer(std::span<const std::uint8_t> frame) noexcept {
  const std::uint8_t control = frame[1];
  if (frame.size() == 3) return control == kPollControl || ControlKind(control) == kAckPollControl;
  return ControlKind(control) == kDataControl;
}

}  // namespace

SimulatedLine::SimulatedLine(SimulatedLineSettings settings)
    : settings_(settings), opened_(settings.format) {
  // A step of zero would keep AdvanceTo looping without moving the clock.
  if (settings.physicsStep.count() <= 0) throw std::invalid_argument("physics step must be > 0");
  // Send casts max minus min to an unsigned type for its draw, so a reversed range would turn into
  // a huge pause, and a negative gap would move arrivals back in time.
  if (settings.pieceGapMin > settings.pieceGapMax || settings.pieceGapMin.count() < 0) {
    throw std::invalid_argument("piece gap range");
  }
  if (settings.burstGapMin > settings.burstGapMax || settings.burstGapMin.count() < 0) {
    throw std::invalid_argument("burst gap range");
  }
  if (settings.format.baud == 0) throw std::invalid_argument("baud 0");
}

SimulatedPump& SimulatedLine::AddPump(std::uint8_t pump, PumpSettings settings) {
  if (pump < 1 || pump > 32) throw std::invalid_argument("pump number outside 1..32");
  // Pumps are numbered from 1 and slots from 0: pump 32 sits in slot 31. A new pump starts at the
  // line's current time, not at zero.
  std::optional<SimulatedPump>& slot = pumps_.at(pump - 1u);
  if (slot) throw std::invalid_argument("pump already on the line");
  return slot.emplace(pump, settings, now_);
}

SimulatedPump* SimulatedLine::Pump(std::uint8_t pump) noexcept {
  if (pump < 1 || pump > 32) return nullptr;
  std::optional<SimulatedPump>& slot = pumps_.at(pump - 1u);
  return slot ? &*slot : nullptr;
}

void SimulatedLine::AddCustomer(Customer& customer) {
  if (customerCount_ >= customers_.size()) throw std::length_error("too many customers");
  // Only the pointer is kept, so the customer must live as long as the clock can still move.
  // Customers act in the order they were added.
  customers_.at(customerCount_++) = &customer;
}

void SimulatedLine::ScriptFault(Fault fault, std::uint32_t exchanges) {
  // An entry with 0 left would be decremented below zero in TakeScripted and would not end, so it
  // is not queued at all.
  if (exchanges == 0) return;
  if (scriptedCount_ >= scripted_.size()) throw std::length_error("too many scripted faults");
  // The script is a ring: with the head at slot 3 and 2 entries waiting, the new one goes to slot
  // 5, modulo the capacity.
  scripted_.at((scriptedHead_ + scriptedCount_) % scripted_.size()) = Scripted{fault, exchanges};
  ++scriptedCount_;
}

void SimulatedLine::SetRandomFaults(std::uint64_t seed, const FaultRates& rates) {
  // Added up in 64 bits so that large 32-bit rates cannot wrap to a small sum. Dispatch lays the
  // rates end to end over one draw, which works only while they total at most a million. A bad set
  // throws before the old rates and seed are touched.
  std::uint64_t sum = 0;
  for (std::uint32_t r : rates.perMillion) sum += r;
  if (sum > kMillion || rates.ackLossPerMillion > kMillion) {
    throw std::invalid_argument("fault rates add up to more than 1");
  }
  rates_ = rates;
  rng_ = seed;
}

std::uint64_t SimulatedLine::Random() noexcept {
  // SplitMix64: the same numbers on every platform, unlike the standard
  // library's distributions.
  std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A bound of 0 returns 0 without drawing, so it leaves the sequence where it was. A run repeats
// for a given seed only if the draws come in the same order, so adding or moving a draw changes
// the faults after it.
std::uint64_t SimulatedLine::RandomBelow(std::uint64_t bound) noexcept {
  return bound == 0 ? 0 : Random() % bound;
}

// Moves the clock in steps of at most physicsStep and cuts the last one short: 25 ms in steps of
// 10 goes 10, 10, 5. In each step the pumps advance before the customers act, so customers meet
// pumps that are already at the new time. A time in the past does nothing.
void SimulatedLine::AdvanceTo(Micros until) noexcept {
  while (now_ < until) {
    now_ = std::min(until, now_ + settings_.physicsStep);
    for (std::optional<SimulatedPump>& pump : pumps_) {
      if (pump) pump->Advance(now_);
    }
    for (std::size_t i = 0; i < customerCount_; ++i) customers_.at(i)->Act(now_);
  }
}

void SimulatedLine::AdvanceBy(Micros duration) {
  // The duration is capped at what is left of the clock's range, so the sum cannot overflow.
  if (duration.count() > 0) AdvanceTo(now_ + std::min(duration, Micros::max() - now_));
}

line::TransportStatus SimulatedLine::Open(const line::LineSettings& settings) {
  if (settings.baud == 0 || settings.dataBits < 5 || settings.dataBits > 8 ||
      settings.stopBits < 1 || settings.stopBits > 2) {
    return {line::TransportError::Unsupported, "character format not possible"};
  }
  // A format that differs from the line's own is accepted here; TakeByte then ignores what is
  // written. A half-received frame is forgotten, while bytes already queued for the master stay
  // until Close.
  opened_ = settings;
  open_ = true;
  rxLength_ = 0;
  return {};
}

void SimulatedLine::Close() noexcept {
  open_ = false;
  rxLength_ = 0;
  queueSize_ = 0;
}

// Sends the bytes one character time apart, so the virtual clock has moved on by the whole
// transmission when this returns. A pump's answer is already queued by then, with arrival times in
// the future. Damage is considered only for a whole frame, at least 3 bytes ending in SF.
line::TransportStatus SimulatedLine::Write(std::span<const std::uint8_t> bytes) {
  if (!open_) return {line::TransportError::NotOpen, "line not open"};
  // Damage on the wire reaches the pumps and, on an echoing adapter, the
  // master alike.
  std::size_t damageAt = bytes.size();
  std::uint8_t mask = 0;
  if (bytes.size() >= 3 && bytes.back() == kSf) {
    std::optional<Fault> fault;
    const bool scripted = scriptedCount_ != 0 &&
                          scripted_.at(scriptedHead_).fault.kind == FaultKind::HostFrameDamaged;
    const std::uint32_t rate =
        rates_.perMillion.at(static_cast<std::size_t>(FaultKind::HostFrameDamaged));
    // Scripted damage waits for a frame that expects an answer, so an acknowledgement in between
    // does not use it up. With such damage at the head of the script, the random rate is not
    // consulted.
    if (scripted && ExpectsAnswer(bytes)) {
      fault = TakeScripted();
    } else if (!scripted && rate != 0 && RandomBelow(kMillion) < rate) {
      fault = Fault{FaultKind::HostFrameDamaged};
    }
    if (fault) {
      // A param of 5 damages byte 4, one past the end is pulled back to the last byte, and 0 picks
      // at random. Without a fault damageAt stays at bytes.size(), which the loop below does not
      // reach.
      damageAt = fault->param != 0 ? std::min<std::size_t>(fault->param - 1, bytes.size() - 1)
                                   : RandomBelow(bytes.size());
      mask = static_cast<std::uint8_t>(1u << RandomBelow(8));
      // Tells Dispatch, which runs inside TakeByte below, not to spend a scripted fault on this
      // frame as well.
      hostDamaged_ = true;
      ++faults_.byKind.at(static_cast<std::size_t>(FaultKind::HostFrameDamaged));
    }
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(i == damageAt ? bytes[i] ^ mask : bytes[i]);
    // The clock moves first, since a byte counts as received at the end of its character. The echo
    // is queued before TakeByte so that the last echoed byte stands ahead of the answer it
    // triggers.
    AdvanceTo(now_ + CharacterTime());
    if (settings_.echo) Schedule(b, now_);
    TakeByte(b);
  }
  hostDamaged_ = false;
  return {};
}

// Waits in virtual time, and only until the first byte is due; then it returns what has arrived,
// which may be less than out holds. With bytes due at 1000 and 2000 µs, the clock at 0 and a
// timeout of 5000, one byte comes back at 1000. If nothing is due in time, the whole timeout
// passes and the result is empty without an error.
line::ReadResult SimulatedLine::Read(std::span<std::uint8_t> out, Micros timeout) {
  if (!open_) return {0, {line::TransportError::NotOpen, "line not open"}};
  if (out.empty()) return {};
  if (queueSize_ == 0 || queue_.at(queueHead_).at > now_) {
    // A negative timeout counts as zero, and a very long one is cut so that the deadline cannot
    // overflow.
    const Micros wait = std::clamp(timeout, Micros{0}, Micros::max() - now_);
    const Micros deadline = now_ + wait;
    if (queueSize_ == 0 || queue_.at(queueHead_).at > deadline) {
      AdvanceTo(deadline);
      return {};
    }
    AdvanceTo(queue_.at(queueHead_).at);
  }
  std::size_t count = 0;
  while (count < out.size() && queueSize_ != 0 && queue_.at(queueHead_).at <= now_) {
    out[count++] = queue_.at(queueHead_).byte;
    queueHead_ = (queueHead_ + 1) % queue_.size();
    --queueSize_;
  }
  return {count, {}};
}

void SimulatedLine::Discard() noexcept {
  // Drops only what has arrived by now. Bytes of an answer still on their way stay queued and turn
  // up in a later Read.
  while (queueSize_ != 0 && queue_.at(queueHead_).at <= now_) {
    queueHead_ = (queueHead_ + 1) % queue_.size();
    --queueSize_;
  }
}

void SimulatedLine::TakeByte(std::uint8_t byte) noexcept {
  // A master on another baud rate or parity reaches the pumps as garbage.
  if (!(opened_ == settings_.format)) return;
  // A full buffer without a frame end is thrown away, and collecting starts again with this byte.
  if (rxLength_ == rx_.size()) rxLength_ = 0;
  rx_.at(rxLength_++) = byte;
  if (EndsFrame(std::span<const std::uint8_t>(rx_.data(), rxLength_))) {
    const std::size_t length = rxLength_;
    // Reset before Dispatch so that the next byte starts a new frame; the bytes themselves stay in
    // rx_ while the span is in use.
    rxLength_ = 0;
    Dispatch(std::span<const std::uint8_t>(rx_.data(), length));
  }
}

// Hands one complete frame to its pump and queues the answer, with at most one fault on it.
// framesWritten_ counts frames for absent pumps too; exchanges_ counts only those that reach a
// present pump and expect an answer.
void SimulatedLine::Dispatch(std::span<const std::uint8_t> frame) noexcept {
  ++framesWritten_;
  if (frame.size() < 3) return;
  const std::uint8_t address = frame[0];
  if (!IsPumpAddress(address)) return;
  const auto number = static_cast<std::uint8_t>(address - kAddressBase);
  SimulatedPump* pump = Pump(number);
  if (pump == nullptr) return;

  FrameBuffer reply{};
  if (!ExpectsAnswer(frame)) {
    // An acknowledgement can be lost too; the pump then sends its frame again.
    if (rates_.ackLossPerMillion != 0 && RandomBelow(kMillion) < rates_.ackLossPerMillion) {
      ++faults_.acksLost;
      return;
    }
    const std::size_t n = pump->HandleFrame(frame, now_, reply);
    Send(std::span<const std::uint8_t>(reply.data(), n), *pump, nullptr);
    return;
  }
  ++exchanges_;

  // A repeated cut follows the frame it cut: the pump sends that frame again
  // when polled. Once it has been taken (a short answer) the repeat is over.
  RepeatCut& repeat = repeatCut_.at(number - 1u);
  const bool polled = frame.size() == 3;
  if (repeat.left != 0 && polled) {
    const std::size_t n = pump->HandleFrame(frame, now_, reply);
    // Repeats is 0 here, so Send cuts at the same place without arming the repeat anew.
    Fault cut{FaultKind::CutRepeated, repeat.k, 0};
    const bool applies = n > repeat.k;
    repeat.left = applies ? repeat.left - 1 : 0;
    Send(std::span<const std::uint8_t>(reply.data(), n), *pump, applies ? &cut : nullptr);
    return;
  }

  // A frame damaged on its way is answered as the pump heard it; a random
  // fault may still strike that answer (a NAK, then the NAK damaged too).
  std::optional<Fault> fault;
  if (scriptedCount_ != 0) {
    // While a script is pending no random fault is drawn here, and each answered frame that was
    // not damaged in Write uses up one exchange of it.
    if (!hostDamaged_) fault = TakeScripted();
    if (fault && fault->kind == FaultKind::HostFrameDamaged) fault.reset();  // not a whole frame
  } else {
    // One draw picks at most one fault, each kind owning a band as wide as its rate. With rates of
    // 100 and 200 for the first two kinds, 0..99 gives the first, 100..299 the second, and
    // anything from the total up gives none.
    const std::uint64_t draw = RandomBelow(kMillion);
    std::uint64_t bound = 0;
    for (std::size_t k = 0; k < kFaultKinds && !fault; ++k) {
      if (static_cast<FaultKind>(k) == FaultKind::HostFrameDamaged) continue;  // drawn in Write
      bound += rates_.perMillion.at(k);
      // Param 0 leaves the position to chance; the 2 lets a CutRepeated strike two more polled
      // answers.
      if (draw < bound) fault = Fault{static_cast<FaultKind>(k), 0, 2};
    }
  }

  if (!fault) {
    const std::size_t n = pump->HandleFrame(frame, now_, reply);
    Send(std::span<const std::uint8_t>(reply.data(), n), *pump, nullptr);
    return;
  }
  std::size_t n = 0;
  // Faults that change what the pump hears, or who speaks, are handled and counted here. The rest
  // only change the bytes or timing of a normal answer, and Send does and counts those.
  switch (fault->kind) {
    case FaultKind::NoAnswer:
      ++faults_.byKind.at(static_cast<std::size_t>(FaultKind::NoAnswer));
      // The pump is not given the frame at all, so its state stays as if nothing had been sent.
      return;
    case FaultKind::Nak:
      ++faults_.byKind.at(static_cast<std::size_t>(FaultKind::Nak));
      n = pump->HandleDamagedFrame(frame, now_, reply);
      Send(std::span<const std::uint8_t>(reply.data(), n), *pump, nullptr);
      return;
    case FaultKind::ForeignAddress: {
      // Another pump of the line speaks up; on a line of one, a stranger does.
      ++faults_.byKind.at(static_cast<std::size_t>(FaultKind::ForeignAddress));
      SimulatedPump* other = nullptr;
      for (std::uint8_t step = 1; step < 32 && other == nullptr; ++step) {
        // Goes round the line from the next number: after pump 32 comes (31 + 1) % 32 + 1 = 1. The
        // 31 steps cover each other number once and leave out the addressed pump.
        other = Pump(static_cast<std::uint8_t>((number - 1 + step) % 32 + 1));
      }
      if (other != nullptr) {
        n = other->StatusFrame(other->Address(), reply);
      } else {
        // Pump 32 takes the address below its own, because the one above would be past the last
        // pump.
        const auto stranger = static_cast<std::uint8_t>(number == 32 ? address - 1 : address + 1);
        n = pump->StatusFrame(stranger, reply);
      }
      Send(std::span<const std::uint8_t>(reply.data(), n), *pump, nullptr);
      return;
    }
    case FaultKind::StrayEcho:
      ++faults_.byKind.at(static_cast<std::size_t>(FaultKind::StrayEcho));
      // The whole frame is queued at the current time, ahead of the answer, which comes after the
      // pump's response delay.
      for (const std::uint8_t b : frame) Schedule(b, now_);
      n = pump->HandleFrame(frame, now_, reply);
      Send(std::span<const std::uint8_t>(reply.data(), n), *pump, nullptr);
      return;
    default:
      n = pump->HandleFrame(frame, now_, reply);
      Send(std::span<const std::uint8_t>(reply.data(), n), *pump, &*fault);
      return;
  }
}

std::optional<Fault> SimulatedLine::TakeScripted() noexcept {
  if (scriptedCount_ == 0) return std::nullopt;
  Scripted& entry = scripted_.at(scriptedHead_);
  const Fault fault = entry.fault;
  // One entry serves as many exchanges as it was given and leaves the ring with the last. The
  // fault is copied first because the slot may then be reused.
  if (--entry.left == 0) {
    scriptedHead_ = (scriptedHead_ + 1) % scripted_.size();
    --scriptedCount_;
  }
  return fault;
}

void SimulatedLine::Schedule(std::uint8_t byte, Micros at) noexcept {
  if (queueSize_ == queue_.size()) return;  // nobody reads: the oldest stay, the rest are lost
  // Arrival times in the queue do not go backwards, so Read and Discard need to look only at its
  // head. If the last byte is due at 5000 and a new one asks for 4000, it gets 5000. With an empty
  // queue the old lastArrival_ no longer counts.
  lastArrival_ = std::max(at, queueSize_ != 0 ? lastArrival_ : at);
  queue_.at((queueHead_ + queueSize_) % queue_.size()) = Arrival{byte, lastArrival_};
  ++queueSize_;
}

// Works on a copy of the answer: the fault edits bytes, length, noise and pauses first, and only
// then are the arrival times laid out and queued. The clock does not move here.
void SimulatedLine::Send(std::span<const std::uint8_t> reply, SimulatedPump& pump,
                         const Fault* fault) noexcept {
  if (reply.empty()) return;
  // One place more than a frame, for the byte that DuplicatedByte adds.
  std::array<std::uint8_t, kFrameCapacity + 1> bytes{};
  std::size_t n = std::min(reply.size(), kFrameCapacity);
  std::copy_n(reply.begin(), n, bytes.begin());
  std::size_t noiseBefore = 0;
  std::size_t noiseAfter = 0;
  std::array<bool, kFrameCapacity + 1> pauseBefore{};
  Micros pauseMin = settings_.pieceGapMin;
  Micros pauseMax = settings_.pieceGapMax;
  const auto flipBit = [&](std::size_t at) {
    bytes.at(at) ^= static_cast<std::uint8_t>(1u << RandomBelow(8));
  };
  // The position a fault's param names (its position + 1), or one at random.
  const auto position = [&](std::uint32_t param, std::size_t count) {
    return param != 0 ? std::min<std::size_t>(param - 1, count - 1) : RandomBelow(count);
  };

  if (fault != nullptr) {
    const std::uint32_t param = fault->param;
    switch (fault->kind) {
      case FaultKind::CorruptByte: {
        const std::size_t at = position(param, n);
        // XOR with 1..255, not 0, so the byte is sure to change.
        bytes.at(at) ^= static_cast<std::uint8_t>(1 + RandomBelow(255));
        break;
      }
      case FaultKind::CutOnce:
      case FaultKind::CutRepeated: {
        if (n < 2) return;
        // Keeps 1 to n - 1 bytes, so something arrives and something is missing.
        const std::size_t k =
            param != 0 ? std::min<std::size_t>(param, n - 1) : 1 + RandomBelow(n - 1);
        if (fault->kind == FaultKind::CutRepeated && fault->repeats != 0) {
          // Dispatch reads this on the pump's next polls to cut the frame again at the same
          // length.
          repeatCut_.at(pump.Number() - 1u) =
              RepeatCut{static_cast<std::uint32_t>(k), fault->repeats};
        }
        n = k;
        break;
      }
      case FaultKind::NoiseBefore:
        noiseBefore = param != 0 ? std::min<std::size_t>(param, 16) : 1 + RandomBelow(4);
        break;
      case FaultKind::NoiseAfter:
        noiseAfter = param != 0 ? std::min<std::size_t>(param, 16) : 1 + RandomBelow(4);
        break;
      case FaultKind::OddPieces: {
        if (n < 2) return;
        const std::size_t pauses = param != 0 ? param : 1 + RandomBelow(3);
        // Position 0 is left out, as a pause there would only lengthen the response delay. Two
        // draws may hit the same place, so there can be fewer pauses than asked for.
        for (std::size_t i = 0; i < pauses; ++i) pauseBefore.at(1 + RandomBelow(n - 1)) = true;
        break;
      }
      case FaultKind::ShortReplyDamaged: {
        if (n < 2) return;
        const std::uint32_t how =
            param != 0 ? param : 1 + static_cast<std::uint32_t>(RandomBelow(3));
        if (n == 3 && how == 1) {
          bytes.at(1) = bytes.at(2);  // ADR SF
          n = 2;
        } else if (n == 3 && how == 2) {
          // Adding 1 to 15 modulo 16 cannot give the old low half back: 0xC5 with a draw of 3
          // becomes 0xC9. The high half, the kind of the frame, stays.
          const auto tx = static_cast<std::uint8_t>((bytes.at(1) + 1 + RandomBelow(15)) & 0x0F);
          bytes.at(1) = static_cast<std::uint8_t>((bytes.at(1) & 0xF0) | tx);
        } else {
          flipBit(1);
        }
        break;
      }
      case FaultKind::BitFlip: {
        if (n < 2) return;
        // The control byte, or a byte of the transactions (not ADR, CRC, ETX, SF).
        const std::size_t span = n >= 6 ? n - 5 : 1;
        flipBit(param != 0 ? std::min<std::size_t>(param - 1, n - 1) : 1 + RandomBelow(span));
        break;
      }
      case FaultKind::Bursts: {
        pauseMin = settings_.burstGapMin;
        pauseMax = settings_.burstGapMax;
        for (std::size_t i = 1 + RandomBelow(16); i < n; i += 1 + RandomBelow(16)) {
          pauseBefore.at(i) = true;
        }
        break;
      }
      case FaultKind::DuplicatedByte: {
        if (n >= bytes.size()) break;
        const std::size_t at = position(param, n);
        // Moves the tail up by one, from the end so that nothing is overwritten unread. With n = 5
        // and position 2, bytes 2..4 go to 3..5 and byte 2 stands there twice.
        std::copy_backward(bytes.begin() + static_cast<long>(at),
                           bytes.begin() + static_cast<long>(n),
                           bytes.begin() + static_cast<long>(n + 1));
        ++n;
        break;
      }
      case FaultKind::DroppedByte: {
        if (n < 2) return;
        const std::size_t at = position(param, n);
        std::copy(bytes.begin() + static_cast<long>(at + 1), bytes.begin() + static_cast<long>(n),
                  bytes.begin() + static_cast<long>(at));
        --n;
        break;
      }
      default:
        break;
    }
    ++faults_.byKind.at(static_cast<std::size_t>(fault->kind));
  }
  if (settings_.bursts) {  // a USB adapter hands every answer over in bursts
    // Also replaces the gap range of an OddPieces fault; the pauses that fault has set stay and
    // are joined by these.
    pauseMin = settings_.burstGapMin;
    pauseMax = settings_.burstGapMax;
    for (std::size_t i = 1 + RandomBelow(16); i < n; i += 1 + RandomBelow(16)) {
      pauseBefore.at(i) = true;
    }
  }

  const Micros ct = CharacterTime();
  const Micros pauseSpan = pauseMax - pauseMin;
  // The first byte arrives one character time after the response delay: with a delay of 5000 µs
  // and 1000 µs a character, bytes come at 6000, 7000 and so on from now.
  Micros at = now_ + pump.Settings().responseDelay;
  for (std::size_t i = 0; i < noiseBefore; ++i) {
    at += ct;
    Schedule(static_cast<std::uint8_t>(Random()), at);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (pauseBefore.at(i)) {
      // The + 1 makes the longest gap possible too: for 2000..5000 µs the draw adds 0..3000.
      at += pauseMin + Micros(static_cast<Micros::rep>(
                           RandomBelow(static_cast<std::uint64_t>(pauseSpan.count()) + 1)));
    }
    at += ct;
    Schedule(bytes.at(i), at);
  }
  for (std::size_t i = 0; i < noiseAfter; ++i) {
    at += ct;
    Schedule(static_cast<std::uint8_t>(Random()), at);
  }
}

}  // namespace dartline::sim
