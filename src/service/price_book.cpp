/*
 * Keeps one table of grade prices and replaces it whole: the constructor, Change and ApplyDue each
 * build their own table and hand it to Swap. Change and ApplyDue hold changeMutex_ from copying
 * the current table until the journal has taken the new one, so neither loses the other's result.
 * Run sleeps until nextDue_, the earliest pending time, which both update under clockMutex_. That
 * lock is taken inside changeMutex_, never the other way round, and Run releases it before calling
 * ApplyDue. The listener is called after both locks are released.
 */
#include "price_book.hpp"

#include <fmt/format.h>

namespace dartline::service {
namespace {

// 1234 gives "12.34" and 5 gives "0.05". Expects zero or more, as a minus sign would also show up
// in the remainder.
std::string Money(std::int64_t hundredths) {
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

// Returns the maximum time when nothing is pending, which Run takes as a wait without a deadline.
Clock::time_point NextDueOf(const PriceTable& table) {
  auto next = Clock::time_point::max();
  for (const auto& [name, g] : table.grades)
    if (g.pendingAt) next = std::min(next, *g.pendingAt);
  return next;
}

}  // namespace

// Follows the order of pump.grades, so index 0 is the first nozzle. The references, when asked
// for, are cleared and filled in the same order, with an empty entry for a grade the table lacks.
sale::NozzlePrices PriceTable::For(const PumpConfig& pump,
                                   std::vector<std::string>* references) const {
  sale::NozzlePrices prices;
  if (references) references->clear();
  for (const auto& grade : pump.grades) {
    const auto it = grades.find(grade);
    prices.value.at(prices.count++) = it == grades.end() ? 0 : it->second.price;
    if (references) references->push_back(it == grades.end() ? "" : it->second.reference);
  }
  return prices;
}

PriceBook::PriceBook(Journal& journal, Log& log,
                     const std::map<std::string, std::int64_t>& configured, Listener changed)
    : journal_(journal), log_(log), changed_(std::move(changed)) {
  PriceTable table;
  table.version = 1;
  for (auto& g : journal_.Grades()) table.grades[g.grade] = g;
  for (const auto& [name, price] : configured) {
    if (auto it = table.grades.find(name); it != table.grades.end()) {
      if (it->second.price != price)
        log_.Info("grade price kept from the journal",
                  {{"grade", name}, {"price", Money(it->second.price)}, {"file", Money(price)}});
      continue;
    }
    GradeView g;
    g.grade = name;
    g.price = price;
    // Once stored, the grade is found in the journal at the next start, and a different configured
    // price no longer changes it.
    journal_.SaveGrade(g);
    table.grades[name] = g;
  }
  // Needs no lock, as the thread is not started yet. A time that passed while the service was down
  // makes Run apply the price at once.
  nextDue_ = NextDueOf(table);
  Swap(std::move(table));
}

PriceBook::~PriceBook() {
  Stop();
}

// The table is stored before its version is released, so a reader that sees the new version and
// then loads gets that table or a later one. The version is read first because the table is moved
// away.
void PriceBook::Swap(PriceTable next) {
  const std::uint64_t version = next.version;
  table_.Store(std::move(next));
  version_.store(version, std::memory_order_release);
}

void PriceBook::Start() {
  std::lock_guard lock(clockMutex_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

// The flag is set under the lock so that Run cannot miss it between its check and its wait. The
// join comes after the lock is released, since Run needs it to wake up.
void PriceBook::Stop() {
  {
    std::lock_guard lock(clockMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PriceBook::Run() {
  std::unique_lock lock(clockMutex_);
  while (!stop_) {
    if (nextDue_ == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, nextDue_);
    if (stop_) return;
    // Covers spurious wake-ups and a due time that Change has moved while the thread slept.
    if (Clock::now() < nextDue_) continue;
    // ApplyDue locks clockMutex_ itself, and a std::mutex cannot be locked twice by one thread.
    lock.unlock();
    ApplyDue(Clock::now());
    lock.lock();
  }
}

std::vector<GradeView> PriceBook::Grades() const {
  const auto table = Current();
  std::vector<GradeView> out;
  for (const auto& [name, g] : table->grades) out.push_back(g);
  return out;
}

void PriceBook::ApplyDue(Clock::time_point now) {
  std::vector<GradeView> changed;
  {
    std::lock_guard serial(changeMutex_);
    PriceTable next = *Current();
    for (auto& [name, g] : next.grades) {
      if (!g.pendingAt || *g.pendingAt > now) continue;
      // Relies on pendingPrice being set whenever pendingAt is; Change sets and clears the two
      // together.
      g.price = *g.pendingPrice;
      g.reference = g.pendingReference;
      g.pendingPrice.reset();
      g.pendingAt.reset();
      g.pendingReference.clear();
      changed.push_back(g);
    }
    auto due = NextDueOf(next);
    if (!changed.empty()) {
      // The grades of one change come into force together.
      try {
        journal_.SaveGrades(changed, "", now);
        ++next.version;
        Swap(std::move(next));
      } catch (const std::exception& e) {
        log_.Error("journal write failed", {{"error", e.what()}});
        changed.clear();
        // due was worked out from the copy, where these prices are no longer pending. Without the
        // retry time the thread would sleep past them, although they still wait in the current
        // table.
        due = now + kRetryAfterFailure;
      }
    }
    std::lock_guard lock(clockMutex_);
    // Written while changeMutex_ is still held, so an older due time cannot overwrite that of a
    // later change.
    nextDue_ = due;
  }
  for (const auto& g : changed) {
    log_.Info("scheduled price in force",
              {{"grade", g.grade}, {"price", Money(g.price)}, {"reference", g.reference}});
    changed_(g);
  }
}

// Accepts all prices of a change or none: a refusal at any grade drops the staged copy. A
// reference that was already applied is reported as repeated, not as a refusal.
PriceChangeResult PriceBook::Change(const PriceChange& change) {
  PriceChangeResult result;
  const auto refuse = [&](Refusal r, std::string message) {
    result.refusal = r;
    result.message = std::move(message);
    return result;
  };
  if (change.prices.empty()) return refuse(Refusal::BadPrice, "no price to change");
  for (std::size_t i = 0; i < change.prices.size(); ++i) {
    const auto& p = change.prices[i];
    if (p.price < 1 || p.price > sale::kMaxPrice)
      return refuse(Refusal::BadPrice, "a price must be 0.01..9999.99");
    for (std::size_t j = 0; j < i; ++j)
      if (change.prices[j].grade == p.grade)
        return refuse(Refusal::BadPrice, fmt::format("grade {} given twice", p.grade));
  }
  // Decided once, so that every grade of the change is treated alike even if its time passes
  // meanwhile. A time in the past means at once.
  const bool now = !change.at || *change.at <= Clock::now();
  std::vector<GradeView> changed;
  {
    std::lock_guard serial(changeMutex_);
    try {
      if (!change.reference.empty() && journal_.PriceChangeApplied(change.reference)) {
        result.repeated = true;
        result.message = "already applied";
        return result;
      }
      // Staged on a copy of the table in force; swapped in once stored.
      PriceTable next = *Current();
      for (const auto& p : change.prices) {
        const auto it = next.grades.find(p.grade);
        if (it == next.grades.end())
          return refuse(Refusal::UnknownGrade, fmt::format("no grade {}", p.grade));
        GradeView& g = it->second;
        // The change that last set this grade, pending or in force.
        const std::string& last = g.pendingPrice ? g.pendingReference : g.reference;
        if (change.issued && !last.empty()) {
          // If the last change was issued at 10:00, one issued at 9:55 is refused, while one also
          // issued at 10:00 passes. Without both times there is no check.
          if (const auto issued = journal_.IssuedOf(last); issued && *issued > *change.issued)
            return refuse(
                Refusal::Conflict,
                fmt::format("superseded: grade {} was set by \"{}\", issued later", p.grade, last));
        }
        if (now) {
          g.price = p.price;
          g.reference = change.reference;
          g.pendingPrice.reset();
          g.pendingAt.reset();
          g.pendingReference.clear();
        } else {
          // A grade holds one scheduled price, so this replaces an earlier schedule; the price in
          // force stays.
          g.pendingPrice = p.price;
          g.pendingAt = FromStoredTime(StoredTime(*change.at));
          g.pendingReference = change.reference;
        }
        changed.push_back(g);
      }
      if (!journal_.SaveGrades(changed, change.reference, Clock::now(), change.issued)) {
        result.repeated = true;
        result.message = "already applied";
        return result;
      }
      // A scheduled price leaves the version alone, so lines that compare versions do not send
      // unchanged prices to their pumps.
      if (now) ++next.version;
      const auto due = NextDueOf(next);
      Swap(std::move(next));
      {
        std::lock_guard lock(clockMutex_);
        nextDue_ = due;
      }
      // Run may be asleep until 18:00 when a price for 12:00 comes in; the wake-up makes it read
      // the new time.
      wake_.notify_all();
    } catch (const std::exception& e) {  // the journal's, or a hook's inside its transaction
      log_.Error("journal write failed", {{"error", e.what()}});
      return refuse(Refusal::JournalUnavailable,
                    "the prices could not be stored; none was changed");
    }
  }
  for (const auto& g : changed) {
    log_.Info(now ? "price set" : "price scheduled",
              {{"grade", g.grade},
               {"price", Money(now ? g.price : *g.pendingPrice)},
               {"reference", change.reference}});
    changed_(g);
  }
  return result;
}

}  // namespace dartline::service
