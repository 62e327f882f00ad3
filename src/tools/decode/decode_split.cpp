// Frame boundaries, unstuffing, CRC and the transaction walk of a capture.
#include <optional>

#include "dartline/frame.hpp"
#include "decode/decode.hpp"

namespace dartline::tools {
namespace {

std::optional<FrameKind> ShortFrameKind(std::uint8_t control) {
  if (control == kPollControl) return FrameKind::Poll;
  switch (ControlKind(control)) {
    case kNakControl:
      return FrameKind::Nak;
    case kEotControl:
      return FrameKind::Eot;
    case kAckControl:
      return FrameKind::Ack;
    case kAckPollControl:
      return FrameKind::AckPoll;
    default:
      return std::nullopt;
  }
}

void WalkTransactions(Frame& f) {
  const std::size_t end = f.unstuffed.size() - 4;  // where the CRC starts
  std::size_t p = 2;
  while (p < end) {
    Transaction t;
    t.code = f.unstuffed.at(p);
    if (p + 1 >= end) {
      t.cut = true;
      f.transactions.push_back(t);
      break;
    }
    t.length = f.unstuffed.at(p + 1);
    const std::size_t last = std::min(end, p + 2 + t.length);
    t.data.assign(f.unstuffed.begin() + static_cast<std::ptrdiff_t>(p + 2),
                  f.unstuffed.begin() + static_cast<std::ptrdiff_t>(last));
    t.cut = p + 2 + t.length > end;
    f.transactions.push_back(std::move(t));
    p += 2u + f.transactions.back().length;
  }
}

}  // namespace

bool ParseFrame(std::span<const std::uint8_t> wire, Frame& frame) {
  Frame f;
  if (wire.size() < 3 || wire.back() != kSf || !IsPumpAddress(wire.front())) return false;
  f.wire.assign(wire.begin(), wire.end());
  f.address = wire[0];
  f.control = wire[1];
  f.tx = TxSeqOf(f.control);
  if (wire.size() == 3) {
    const auto kind = ShortFrameKind(f.control);
    if (!kind) return false;
    f.kind = *kind;
    f.unstuffed = f.wire;
    frame = std::move(f);
    return true;
  }
  if (ControlKind(f.control) != kDataControl) return false;
  f.kind = FrameKind::Data;
  f.data = true;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const bool stuffing = i >= 2 && i + 2 < wire.size() && wire[i] == kDle && wire[i + 1] == kSf;
    if (stuffing) {
      ++f.stuffing;
      continue;
    }
    f.unstuffed.push_back(wire[i]);
  }
  const std::size_t n = f.unstuffed.size();
  if (n < 6 || f.unstuffed.at(n - 2) != kEtx) return false;
  const FrameCrc crc = *CrcOfFrame(f.unstuffed);  // n >= 6
  f.crcReceived = crc.carried;
  f.crcComputed = crc.computed;
  f.crcGood = crc.Matches();
  WalkTransactions(f);
  frame = std::move(f);
  return true;
}

namespace {

class Splitter {
 public:
  explicit Splitter(Sender sender) : forced_(sender) {}

  void Segment(std::span<const std::uint8_t> seg, std::size_t offset) {
    // The earliest start that gives a sound frame; failing that, the
    // earliest that gives a data frame at all (its CRC then shows as wrong).
    std::optional<std::size_t> start;
    Frame frame;
    for (int pass = 0; pass < 2 && !start; ++pass) {
      for (std::size_t s = 0; s + 3 <= seg.size(); ++s) {
        Frame f;
        if (!ParseFrame(seg.subspan(s), f)) continue;
        if (pass == 0 && f.data && !f.crcGood) continue;
        start = s;
        frame = std::move(f);
        break;
      }
    }
    const std::size_t strayCount = start ? *start : seg.size();
    if (strayCount > 0) {
      Piece stray{Piece::Kind::Stray, offset, Bytes(seg.begin(), seg.begin() + strayCount), {}};
      pieces_.push_back(std::move(stray));
    }
    if (start) {
      frame.sender = SenderOf(frame);
      pieces_.push_back(Piece{Piece::Kind::Frame, offset + *start, {}, std::move(frame)});
    }
  }

  void Rest(std::span<const std::uint8_t> rest, std::size_t offset) {
    if (!rest.empty())
      pieces_.push_back(
          Piece{Piece::Kind::Incomplete, offset, Bytes(rest.begin(), rest.end()), {}});
  }

  std::vector<Piece> Take() { return std::move(pieces_); }

 private:
  Sender SenderOf(const Frame& f) {
    Sender s = forced_;
    if (s == Sender::Unknown) {
      if (f.kind == FrameKind::Poll)
        s = Sender::Host;
      else if (f.kind == FrameKind::Nak || f.kind == FrameKind::Eot || f.address == awaited_)
        s = Sender::Pump;
      else
        s = Sender::Host;
    }
    // A POLL or a DATA frame from the host asks its pump for an answer.
    const bool asks = s == Sender::Host && (f.kind == FrameKind::Poll || f.kind == FrameKind::Data);
    awaited_ = asks ? f.address : 0;
    return s;
  }

  Sender forced_;
  std::uint8_t awaited_ = 0;
  std::vector<Piece> pieces_;
};

}  // namespace

std::vector<Piece> SplitStream(std::span<const std::uint8_t> bytes, Sender sender) {
  Splitter splitter(sender);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool end = EndsFrame(bytes.subspan(begin, i + 1 - begin));
    if (!end) continue;
    splitter.Segment(bytes.subspan(begin, i + 1 - begin), begin);
    begin = i + 1;
  }
  splitter.Rest(bytes.subspan(begin), begin);
  return splitter.Take();
}

}  // namespace dartline::tools
