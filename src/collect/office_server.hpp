// The office's page: `dartline collect --listen` serves it over HTTP with
//   /                 the page (its files are no secret; it asks for the token)
//   /api/summary      sales per station and grade, silent stations, totalizer
//                     moves without a sale, messages kept aside, price orders
//                     and the stations that have not answered them (JSON)
//   /sales.csv        every sale, for the accounts
//   /metrics          messages per second, lag and outbox age per station
// With a token, every call but the page's files needs it as a bearer token.
// Without one it listens on loopback only and answers only requests that name
// a loopback host (a page elsewhere cannot reach it by a name that resolves
// here). A request from another origin is refused. It reads the journal
// through a connection of its own, on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collect/collector.hpp"

namespace dartline::collect {

struct OfficeServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8090;  // 0: any free one (port() tells which)
  std::string token;          // empty: none asked, and loopback only
  std::chrono::seconds silentAfter{15 * 60};
};

class OfficeServer {
 public:
  using Stats = std::function<Collector::Stats()>;
  using Log = std::function<void(const std::string&)>;
  // `where`: head office's journal (an SQLite file or a postgresql:// URI).
  OfficeServer(std::string where, OfficeServerOptions options, Stats stats, Log log);
  ~OfficeServer();
  OfficeServer(const OfficeServer&) = delete;
  OfficeServer& operator=(const OfficeServer&) = delete;

  // Listens (throws std::runtime_error when it cannot), then serves.
  void Start();
  void Stop();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dartline::collect
