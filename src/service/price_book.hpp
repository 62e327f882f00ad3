// The grades' prices, outside any line: the one source of the price of every
// grade, now and scheduled. A change is checked and staged against the
// prices in force, stored in one journal transaction, and only then swapped
// in as a new table; a line reads the table in force when it needs it and
// never waits for a change being stored (no lock that a line takes is held
// across the disk). Scheduled prices come into force on the book's own
// thread.
//
// Where a sale's price is fixed: the line fixes it when it takes the sale's
// request, from the table in force at that moment. The sale is stored with
// it, the pump is given it for the sale, and every view of the sale carries
// it; a change that comes later reaches the pump once the sale has ended.
//
// Threads: every call from any thread; changes are serialised among
// themselves. The listener runs on the changing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dartline/sale/sale_record.hpp"
#include "service/config.hpp"
#include "service/forecourt.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/published.hpp"

namespace dartline::service {

// The prices in force at one moment.
struct PriceTable {
  std::uint64_t version = 0;  // increases with every change in force
  std::map<std::string, GradeView> grades;

  // A pump's price on each nozzle (0 for a grade the table lacks), and with
  // `references`, the change each came from.
  sale::NozzlePrices For(const PumpConfig& pump,
                         std::vector<std::string>* references = nullptr) const;
};

class PriceBook {
 public:
  using Listener = std::function<void(const GradeView&)>;
  // Seeds grades the journal lacks from the configuration (the journal's
  // price of a grade wins: prices set at the POS outlive a restart). Throws
  // JournalError.
  PriceBook(Journal& journal, Log& log, const std::map<std::string, std::int64_t>& configured,
            Listener changed);
  ~PriceBook();
  PriceBook(const PriceBook&) = delete;
  PriceBook& operator=(const PriceBook&) = delete;

  // The thread that brings scheduled prices into force.
  void Start();
  void Stop();

  std::shared_ptr<const PriceTable> Current() const { return table_.Load(); }
  std::uint64_t Version() const noexcept { return version_.load(std::memory_order_acquire); }
  std::vector<GradeView> Grades() const;
  PriceChangeResult Change(const PriceChange& change);
  // Brings the scheduled prices due by `now` into force.
  void ApplyDue(Clock::time_point now);

 private:
  void Swap(PriceTable next);
  void Run();

  Journal& journal_;
  Log& log_;
  Listener changed_;
  std::mutex changeMutex_;  // one change at a time; no line takes it
  Published<PriceTable> table_;
  std::atomic<std::uint64_t> version_{0};

  std::mutex clockMutex_;  // the scheduler's wake-up
  std::condition_variable wake_;
  Clock::time_point nextDue_ = Clock::time_point::max();
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace dartline::service
