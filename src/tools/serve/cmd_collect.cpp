// dartline collect: head office's side of a chain. Keeps every station's
// sales in one merged journal, prints its report, or sends a price order.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cli_error.hpp"
#include "collector.hpp"
#include "command.hpp"
#include "common/stop_signal.hpp"
#include "office_server.hpp"
#include "pos/server_options.hpp"
#include "price_order.hpp"
#include "report.hpp"
#include "serve/broker_options.hpp"
#include "service/config.hpp"
#include "topics.hpp"

namespace dartline::tools {
namespace {

struct CollectOptions {
  BrokerOptions broker;
  std::string journal;  // an SQLite file or a postgresql:// URI
  std::string share;    // the share group of several collectors
  std::string listen;   // the office's page, ADDR:PORT
  std::string tokenFile;
  int silentAfter = 15 * 60;  // seconds
  bool report = false;
  std::vector<std::string> prices;  // GRADE=PRICE, for a price order
  std::string at;
  std::string station;  // the order's station; none: the whole chain
  std::string order;
  std::string resend;  // an order sent before, to send again as it was
};

// Beside the station's journal: $XDG_STATE_HOME/dartline/collect.db.
std::string DefaultJournal() {
  const auto path = service::DefaultJournalPath().replace_filename("collect.db");
  std::filesystem::create_directories(path.parent_path());
  return path.string();
}

void Log(const std::string& line) {
  fmt::print(stderr, "dartline collect: {}\n", line);
}

std::string Where(const CollectOptions& o) {
  return o.journal.empty() ? DefaultJournal() : o.journal;
}

// A share group is one topic level of letters, digits, '-' and '_'.
bool ValidShare(const std::string& group) {
  return !group.empty() && group.size() <= 64 &&
         std::all_of(group.begin(), group.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// A database server away at the start is waited for, saying so once.
std::unique_ptr<collect::MergedJournal> OpenWaiting(const std::string& where) {
  bool said = false;
  while (true) {
    try {
      return std::make_unique<collect::MergedJournal>(where);
    } catch (const collect::StoreError& e) {
      if (!e.unreachable() || StopRequested()) throw CliError(kExitFailure, e.what());
      if (!said) Log(std::string(e.what()) + "; trying again every 2 s");
      said = true;
    }
    for (int i = 0; i < 40 && !StopRequested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The journal for a command that runs once: failing at once when away.
collect::MergedJournal Open(const CollectOptions& o) try {
  return collect::MergedJournal(Where(o));
} catch (const collect::StoreError& e) {
  throw CliError(kExitFailure, e.what());
}

// The office's page, when --listen asks for it. Its token comes from a file
// or the environment, never the command line; without one, loopback only.
std::optional<collect::OfficeServerOptions> PageOptions(const CollectOptions& o) {
  if (o.listen.empty()) return std::nullopt;
  const auto where = pos::ParseListen(o.listen);
  if (!where)
    throw CliError(kExitUsage,
                   "--listen: \"" + o.listen + "\" is not ADDR:PORT, e.g. 127.0.0.1:8090");
  collect::OfficeServerOptions page;
  page.address = where->address;
  page.port = where->port;
  page.silentAfter = std::chrono::seconds(o.silentAfter);
  page.token = ReadSecret(o.tokenFile, "--token-file", "DARTLINE_OFFICE_TOKEN");
  const bool loopback = page.address.starts_with("127.") || page.address == "::1";
  if (page.token.empty() && !loopback)
    throw CliError(kExitUsage,
                   "--listen beyond this machine needs a token (--token-file or "
                   "$DARTLINE_OFFICE_TOKEN): the page shows every station's sales");
  if (o.silentAfter <= 0) throw CliError(kExitUsage, "--silent-after takes seconds, more than 0");
  return page;
}

int Collect(const CollectOptions& o) {
  const auto broker = ResolveBroker(o.broker);
  if (!o.share.empty() && !ValidShare(o.share))
    throw CliError(kExitUsage, "--share: \"" + o.share +
                                   "\" is not a group name (letters, digits, '-' and '_')");
  StopOnSignals(StopSignals::InterruptAndTerminate);
  const auto page = PageOptions(o);
  const auto journal = OpenWaiting(Where(o));
  collect::Collector collector(*journal, broker, Log, o.share);
  std::unique_ptr<collect::OfficeServer> office;
  if (page) {
    office = std::make_unique<collect::OfficeServer>(
        Where(o), *page, [&collector] { return collector.stats(); }, Log);
    try {
      office->Start();
    } catch (const std::exception& e) {
      throw CliError(kExitFailure, e.what());
    }
  }
  Log("collecting from " + uplink::Describe(broker) + " into " + journal->store().Describe() +
      (o.share.empty() ? "" : ", sharing the chain's messages in group " + o.share));
  collector.Start();
  bool ready = false;
  while (!StopRequested() && !collector.refusedByBroker()) {
    // Once: from here on the broker keeps every station's messages for us.
    if (!ready && (ready = collector.Ready())) Log("subscribed to every station");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (office) office->Stop();
  collector.Stop();
  const auto s = collector.stats();
  Log(fmt::format(
      "{} messages stored, {} repeats dropped, {} kept aside, {} refused, {} not stored (their "
      "stations send them again), {} receipts sent",
      s.stored, s.repeated, s.conflicts, s.refused, s.unstored, s.receipts));
  if (collector.refusedByBroker())
    throw CliError(kExitFailure, "the broker refused the connection: " + collector.problem());
  return 0;
}

int Report(const CollectOptions& o) {
  auto journal = Open(o);
  fmt::print("{}", collect::Report(journal));
  return 0;
}

uplink::PriceOrder MakeOrder(const CollectOptions& o) {
  uplink::PriceOrder order;
  order.order = o.order.empty()
                    ? fmt::format("order-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  uplink::Clock::now().time_since_epoch())
                                                  .count())
                    : o.order;
  std::vector<std::string> grades;
  for (const auto& p : o.prices) {
    const auto eq = p.find('=');
    if (eq == std::string::npos || eq == 0)
      throw CliError(kExitUsage, "--set-price takes GRADE=PRICE, not \"" + p + "\"");
    grades.push_back(p.substr(0, eq));
    char* end = nullptr;
    const std::string number = p.substr(eq + 1);
    const long long price = std::strtoll(number.c_str(), &end, 10);
    order.prices.push_back({grades.back(), number.empty() || *end ? -1 : price});
  }
  // To the millisecond the message carries, so that it reads back the same.
  order.issued = std::chrono::time_point_cast<std::chrono::milliseconds>(uplink::Clock::now());
  if (!o.at.empty()) {
    order.at = uplink::ParseTime(o.at);
    if (!order.at) throw CliError(kExitUsage, "--at takes a UTC time such as 2026-12-19T00:00:00Z");
  }
  // The same checks a station makes, so a bad order fails here, not at every station.
  const auto check = uplink::ParsePriceOrder(uplink::Encode(order), grades);
  if (!check.order) throw CliError(kExitUsage, "price order: " + check.error);
  return *check.order;
}

int SendOrder(const CollectOptions& o) {
  // Recorded before it goes out: the report then names every station that has
  // not answered it, also when this command fails half-way.
  auto journal = Open(o);
  std::string id, station, payload;
  if (!o.resend.empty()) {
    // As it was, its issue time included: a station that applied a newer
    // order for its grades refuses it, one that lost it applies it now.
    const auto sent = journal.OrderSent(o.resend);
    if (!sent)
      throw CliError(kExitUsage, "--resend: head office's journal has no order \"" + o.resend +
                                     "\" (--journal)");
    id = o.resend;
    station = sent->station;
    payload = sent->payload;
  } else {
    const auto order = MakeOrder(o);
    if (!o.station.empty() && !uplink::ValidStationId(o.station))
      throw CliError(kExitUsage, "--station: \"" + o.station + "\" is not a station id");
    id = order.order;
    station = o.station;
    payload = uplink::Encode(order);
    if (!journal.RecordOrderSent(id, station, payload))
      throw CliError(kExitUsage, "order \"" + id + "\" was sent before: --resend " + id +
                                     " sends it again as it was; new prices are a new order");
  }
  auto broker = ResolveBroker(o.broker);
  broker.clientId += "-orders";  // not the collector's session
  broker.reconnectMaxSeconds = 2;
  const std::string topic = station.empty() ? uplink::ChainPriceOrdersTopic()
                                            : uplink::StationTopic(station, uplink::kPriceOrders);
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> mid;
  std::set<int> acknowledged;  // the acknowledgement may come before Publish returns
  bool refused = false;
  std::string problem;
  std::unique_ptr<uplink::MqttClient> client;
  uplink::MqttClient::Handlers h;
  h.connected = [&] { cv.notify_all(); };
  h.disconnected = [&](const std::string& reason, bool r) {
    std::lock_guard lock(m);
    problem = reason;
    refused = r;
    cv.notify_all();
  };
  h.acknowledged = [&](int id) {
    std::lock_guard lock(m);
    acknowledged.insert(id);
    cv.notify_all();
  };
  client = std::make_unique<uplink::MqttClient>(broker, h);
  client->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::unique_lock lock(m);
  const auto acked = [&] { return mid && acknowledged.contains(*mid); };
  while (!acked() && !refused && std::chrono::steady_clock::now() < deadline) {
    if (!mid && client->Connected()) {
      lock.unlock();
      const auto sent = client->Publish(topic, payload);
      lock.lock();
      mid = sent;
    }
    cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  const bool taken = acked();
  lock.unlock();
  client->Stop();
  if (!taken)
    throw CliError(kExitFailure, (refused ? "the broker refused the connection: "
                                          : "the broker did not take the order: ") +
                                     (problem.empty() ? std::string("no answer") : problem));
  fmt::print("price order {} {} to {}\n", id, o.resend.empty() ? "sent" : "sent again", topic);
  return 0;
}

}  // namespace

void AddCollectCommand(CLI::App& app, Program& program) {
  auto o = std::make_shared<CollectOptions>();
  auto* cmd = app.add_subcommand(
      "collect", "head office: keep every station's sales in one journal, report, send prices");
  AddBrokerOptions(*cmd, o->broker, "dartline-collect");
  cmd->add_option("--db,--journal", o->journal,
                  "head office's database: an SQLite file (default "
                  "$XDG_STATE_HOME/dartline/collect.db) or a postgresql:// URI");
  cmd->add_option("--share", o->share,
                  "share the chain's messages with the other collectors of this group (MQTT "
                  "shared subscriptions; each collector its own --client-id)");
  cmd->add_option(
      "--listen", o->listen,
      "serve the office's page, its JSON, a CSV of the sales and /metrics on ADDR:PORT");
  cmd->add_option("--token-file", o->tokenFile,
                  "the page's bearer token, in a file (else $DARTLINE_OFFICE_TOKEN)");
  cmd->add_option("--silent-after", o->silentAfter,
                  "seconds without a message after which the page lists a station (900)");
  cmd->add_flag("--report", o->report,
                "print sales per station and grade, totalizer disagreements and gaps, and exit");
  auto* set =
      cmd->add_option("--set-price", o->prices,
                      "GRADE=PRICE in hundredths: send a price order and exit (repeatable)");
  cmd->add_option("--at", o->at, "when the order takes effect, UTC (default now)")->needs(set);
  cmd->add_option("--station", o->station, "the order's station (default the whole chain)")
      ->needs(set);
  cmd->add_option("--order", o->order, "the order's id (default made from the time)")->needs(set);
  cmd->add_option("--resend", o->resend,
                  "send a price order recorded in the journal again, as it was, and exit")
      ->excludes(set);
  cmd->callback([o, &program] {
    program.run = [o] {
      if (o->report) return Report(*o);
      if (!o->prices.empty() || !o->resend.empty()) return SendOrder(*o);
      return Collect(*o);
    };
  });
}

}  // namespace dartline::tools
