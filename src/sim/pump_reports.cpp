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

constexpr std::size_t kDc1Length = 3;
constexpr std::size_t kDc3Length = 6;
constexpr std::size_t kDc2Length = 10;
constexpr std::size_t kDc101Length = 18;

}  // namespace

std::size_t SimulatedPump::WriteReport(std::span<std::uint8_t> out, bool dc1, bool dc3, bool dc2,
                                       std::uint8_t counter) const {
  Writer w(out);
  if (dc1 && w.Room(kDc1Length)) {
    w.Put(0x01);
    w.Put(1);
    w.Put(static_cast<std::uint8_t>(state_));
  }
  if (dc3 && w.Room(kDc3Length)) {
    w.Put(0x03);
    w.Put(4);
    w.PutBcd(nozzle_[currentNozzle_].price % (kMaxPrice + 1), 3);
    w.Put(static_cast<std::uint8_t>(currentNozzle_ | (nozzleOut_ != 0 ? 0x10 : 0x00)));
  }
  if (dc2 && w.Room(kDc2Length)) {
    w.Put(0x02);
    w.Put(8);
    w.PutBcd(volume_, 4);
    w.PutBcd(amount_, 4);
  }
  std::int64_t total = 0;
  std::int64_t second = 0;
  if (counter != 0 && w.Room(kDc101Length) && Counter(counter, total, second)) {
    w.Put(0x65);
    w.Put(settings_.fullTotals ? 16 : 6);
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
