// SimulatedPump, the replies: DC1, DC3, DC2 and DC101 in one DATA frame.
#include "dartline/sim/pump.hpp"

namespace dartline::sim {
namespace {

// Appends whole transactions to a fixed buffer; a report never comes near its
// size, and one that would not fit is left out rather than cut.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  template <class Transaction>
  void Put(const Transaction& t) {
    if (at_ + t.Length() <= out_.size()) at_ += t.Encode(out_.subspan(at_));
  }
  std::size_t Length() const noexcept { return at_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

}  // namespace

std::size_t SimulatedPump::WriteReport(std::span<std::uint8_t> out, bool dc1, bool dc3, bool dc2,
                                       std::uint8_t counter) const {
  Writer w(out);
  if (dc1) w.Put(dart::Dc1Status{state_});
  if (dc3) {
    w.Put(dart::Dc3Nozzle{
        dart::PackedBcd<3>::Of(nozzle_[currentNozzle_].price % (kMaxPrice + 1)),
        static_cast<std::uint8_t>(currentNozzle_ | (nozzleOut_ != 0 ? dart::kNozzleOut : 0))});
  }
  if (dc2)
    w.Put(dart::Dc2Filling{dart::PackedBcd<4>::Of(volume_), dart::PackedBcd<4>::Of(amount_)});
  std::int64_t total = 0;
  std::int64_t second = 0;
  if (counter != 0 && Counter(counter, total, second)) {
    using Figure = dart::PackedBcd<dart::Dc101Totals::kFigureBytes>;
    // No secondary meter: the third figure is 0.
    w.Put(dart::Dc101Totals{counter, Figure::Of(total), settings_.fullTotals, Figure::Of(second),
                            Figure::Of(0)});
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
