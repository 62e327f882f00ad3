// The sale journal: every sale and each of its steps, grade prices and when
// each pump took them, in one SQLite file (WAL, synchronous=FULL). A call
// returns once its transaction is on disk.
//
// Each write is one transaction. Hooks added with AddHook run inside it, after
// the journal's own rows and before the commit, so another table (an outbox)
// is written with the record or not at all; a hook that throws rolls the whole
// record back.
//
// Threads: every call may come from any thread; calls are serialised.
// Errors: JournalError, with SQLite's words.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/forecourt.hpp"
#include "store/connection.hpp"

namespace dartline::store {
class Statement;
}

namespace dartline::service {

// The store's error: what failed, on which file, in SQLite's words.
using JournalError = store::Error;

// A pump took a grade's price on one of its nozzles.
struct PumpPriceTaken {
  int pump = 0;
  int nozzle = 0;
  std::string grade;
  std::int64_t price = 0;
  Clock::time_point at;
  std::string reference;  // of the change that set the price; "" none
};

using JournalRecord = std::variant<SaleView, GradeView, PumpPriceTaken>;

// Where a sale runs and the prices its pump was sent: what a new sale is
// stored with and what recovery reads back.
struct SalePlace {
  int line = 0;
  int address = 0;
  int nozzles = 0;
  std::vector<std::int64_t> prices;  // nozzle 1 first
};

// What recovery needs beyond the sale's figures: where the pump was, the
// prices the sale sent, and how far its commands had gone.
struct SaleProgress : SalePlace {
  // Stored before what they name goes out: false says it did not.
  bool commandSent = false;  // something that changes the pump
  bool authorizeSent = false;
  // False for a sale an earlier version left unfinished after it had begun
  // on the pump: that version stored the two only after sending, so they
  // may be behind.
  bool sentKnown = true;
};

struct UnfinishedSale {
  SaleView sale;
  SaleProgress progress;
};

// What a new sale is for.
struct NewSale : SalePlace {
  int pump = 0;
  int nozzle = 0;
  std::string grade;
  std::int64_t price = 0;
  Preset preset;
  std::string idempotencyKey;  // empty: none
  PaymentMode mode = PaymentMode::Postpay;
};

// A pump closed to sales by the station, by hand or by an emergency stop.
struct PumpClosure {
  int pump = 0;
  bool byEmergency = false;  // an emergency stop's release opens it again
  Clock::time_point at;
};

enum class CloseOutcome : std::uint8_t {
  Closed,
  Again,          // closed before by the same till: nothing changed
  Running,        // no outcome yet
  Unknown,        // no such sale
  Locked,         // locked by another till
  ClosedByOther,  // closed before by another till
};
enum class LockOutcome : std::uint8_t { Done, Unknown, LockedByOther, Closed };

// A pump kept for one till's sales until a time.
struct Reservation {
  int pump = 0;
  std::string till;
  Clock::time_point until;
};

class Journal {
 public:
  // Opens or creates the file (and its folder); `vfs` names the SQLite file
  // system to use (nullptr: the default one).
  explicit Journal(const std::filesystem::path& path, const char* vfs = nullptr);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  using Hook = std::function<void(store::Connection& db, const JournalRecord& record)>;
  void AddHook(Hook hook);

  // A new sale in step Requested; with a key that is already stored, the
  // stored sale instead, and `repeated` true.
  SaleView CreateSale(const NewSale& sale, Clock::time_point at, bool& repeated);
  // Stores the sale's latest step with its figures (its row and one step
  // row); returns the sale's new revision.
  std::int64_t Record(const SaleView& sale, const SaleProgress& progress);
  // Marks a finished sale closed by a till; `sale` is the sale as it is
  // after. A sale locked by another till stays open; one closed before is
  // closed again only by the till that closed it (nothing changes).
  CloseOutcome Close(SaleId id, const SaleClosing& by, Clock::time_point at, SaleView& sale);
  // Locks the sale for the till that takes its payment, or unlocks it.
  LockOutcome Lock(SaleId id, const std::string& till, bool lock, SaleView& sale);
  // Sales changed after a revision (every change to a sale raises the
  // journal's revision), in the order they changed last.
  std::vector<SaleView> SalesChangedAfter(std::int64_t revision, std::size_t limit) const;

  std::optional<SaleView> Sale(SaleId id) const;
  std::vector<SaleView> Sales(SaleId after, std::size_t limit) const;
  // Sales the engine had not finished (no outcome yet), oldest first.
  std::vector<UnfinishedSale> Unfinished() const;
  // Ended sales that dispensed something and are not closed yet, oldest first.
  std::vector<SaleView> Unpaid() const;
  std::optional<SaleView> SaleByKey(const std::string& key) const;
  // The steps of a sale in the order they were stored, as the engine's (a
  // row of a failed, recovered or till-closed sale reads Closed).
  std::vector<SaleStep> Steps(SaleId id) const;

  void SaveGrade(const GradeView& grade);
  // Saves every grade in one transaction; with a reference, the change is
  // remembered in the same one. False: the reference was stored before, and
  // nothing was written.
  bool SaveGrades(const std::vector<GradeView>& grades, const std::string& reference,
                  Clock::time_point at, std::optional<Clock::time_point> issued = std::nullopt);
  bool PriceChangeApplied(const std::string& reference) const;
  // When the change stored under `reference` was issued, if it said.
  std::optional<Clock::time_point> IssuedOf(const std::string& reference) const;
  std::vector<GradeView> Grades() const;
  void RecordPriceTaken(const PumpPriceTaken& taken);
  std::vector<PumpPriceTaken> PricesTaken(int pump) const;
  // Closed (stored, replacing an earlier closure) or open (forgotten).
  void SavePumpClosure(const PumpClosure& closure, bool closed);
  std::vector<PumpClosure> PumpClosures() const;
  // Reserved (stored, replacing an earlier one) or released (forgotten).
  void SaveReservation(const Reservation& reservation, bool reserved);
  std::vector<Reservation> Reservations() const;

  // Counts a start of the service: its run number, 1 for the first start on
  // this file, one more at each start after.
  std::int64_t BeginRun(Clock::time_point at);

 private:
  struct Statements;
  void RunHooks(const JournalRecord& record);
  std::int64_t RecordLocked(const SaleView& sale, const SaleProgress* progress,
                            const SaleClosing* closing);
  SaleView Row(const store::Statement& s) const;

  mutable std::mutex mutex_;
  std::unique_ptr<store::Connection> db_;
  std::unique_ptr<Statements> st_;
  std::vector<Hook> hooks_;
  std::int64_t revision_ = 0;  // the last revision given to a change of a sale
};

// Microseconds since the epoch, as stored.
std::int64_t StoredTime(Clock::time_point t);
Clock::time_point FromStoredTime(std::int64_t us);

}  // namespace dartline::service
