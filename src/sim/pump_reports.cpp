// SimulatedPump, the replies: DC1, DC3, DC2 and DC101 in one DATA frame.
#include "dartline/bcd.hpp"
#include "dartline/sim/pump.hpp"

namespace dartline::sim {
namespace {

// Appends to a fixed buffer; a report never comes near its size, and a write
// past it is dropped rather than made.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  bool Room(std::size_t n) const noexcept { return at_ + n <= out_.size(); }
  void Put(std::uint8_t b) noexcept {
    if (at_ < out_.size()) out_[at_++] = b;
  }
  void PutBcd(std::int64_t value, std::size_t width) {
    if (!Room(width)) return;
    EncodeBcd(value, out_.subspan(at_, width));
    at_ += width;
  }
  std::size_t Length() const noexcept { return at_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// Room for a transaction: TRANS, LNG and the data.
constexpr std::size_t Room(std::uint8_t length) noexcept {
  return 2u + length;
}

}  // namespace

std::size_t SimulatedPump::WriteReport(std::span<std::uint8_t> out, bool dc1, bool dc3, bool dc2,
                                       std::uint8_t counter) const {
  Writer w(out);
  if (dc1 && w.Room(Room(dart::kDc1Length))) {
    w.Put(dart::kDc1Status);
    w.Put(dart::kDc1Length);
    w.Put(static_cast<std::uint8_t>(state_));
  }
  if (dc3 && w.Room(Room(dart::kDc3Length))) {
    w.Put(dart::kDc3Nozzle);
    w.Put(dart::kDc3Length);
    w.PutBcd(nozzle_[currentNozzle_].price % (kMaxPrice + 1), 3);
    w.Put(static_cast<std::uint8_t>(currentNozzle_ | (nozzleOut_ != 0 ? dart::kNozzleOut : 0)));
  }
  if (dc2 && w.Room(Room(dart::kDc2Length))) {
    w.Put(dart::kDc2Filling);
    w.Put(dart::kDc2Length);
    w.PutBcd(volume_, 4);
    w.PutBcd(amount_, 4);
  }
  std::int64_t total = 0;
  std::int64_t second = 0;
  if (counter != 0 && w.Room(Room(dart::kDc101Length)) && Counter(counter, total, second)) {
    w.Put(dart::kDc101Totals);
    w.Put(settings_.fullTotals ? dart::kDc101Length : dart::kDc101ShortLength);
    w.Put(counter);
    w.PutBcd(total, 5);
    if (settings_.fullTotals) {
      w.PutBcd(second, 5);
      w.PutBcd(0, 5);  // no secondary meter
    }
  }
  return w.Length();
}

std::size_t SimulatedPump::TakeReport(std::span<std::uint8_t> out) {
  // One total counter a frame keeps every answer well inside what the master
  // reads of a reply.
  const std::uint8_t counter = totalsQueued_ != 0 ? totalsQueue_.at(0) : 0;
  const std::size_t length =
      WriteReport(out, reportStatus_, reportNozzle_, reportFilling_, counter);
  reportStatus_ = reportNozzle_ = reportFilling_ = false;
  if (totalsQueued_ != 0) {
    for (std::size_t i = 1; i < totalsQueued_; ++i) totalsQueue_.at(i - 1) = totalsQueue_.at(i);
    --totalsQueued_;
  }
  return length;
}

std::size_t SimulatedPump::StatusFrame(std::uint8_t address, FrameBuffer& reply) const {
  std::array<std::uint8_t, 64> t{};
  const std::size_t length = WriteReport(t, true, true, true, 0);
  const auto control = static_cast<std::uint8_t>(kDataControl + nextTx_);
  return EncodeDataFrame(address, control, std::span<const std::uint8_t>(t.data(), length), reply);
}

}  // namespace dartline::sim
