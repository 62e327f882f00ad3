/*
 * Serves the office page's files and the journal's summary, sales CSV and metrics over HTTP from
 * one background thread. Start opens the listener, queues the first accept and the first sample,
 * then runs the io_context on that thread. Accept passes each connection to Serve, which reads one
 * request, lets Handle answer it and writes the response. Handle checks the request, picks the
 * view by its path and turns a database error into a 503. The store and the rate samples have no
 * lock because only that thread touches them; Stop therefore posts its work there before it joins.
 */
#include "office_server.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <deque>
#include <thread>

#include "office_assets.hpp"
#include "office_views.hpp"
#include "pos/access.hpp"
#include "pos/target.hpp"

namespace dartline::collect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Answer(const Request& request, http::status status, std::string_view type,
                std::string body) {
  Response r{status, request.version()};
  r.set(http::field::content_type, type);
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  r.keep_alive(false);
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  r.prepare_payload();
  return r;
}

Response Error(const Request& request, http::status status, const std::string& code,
               const std::string& message) {
  return Answer(request, status, "application/json",
                nlohmann::json{{"error", code}, {"message", message}}.dump());
}

// Cuts a port off at the last colon: "localhost:8090" gives "localhost" and "[::1]:8090" gives
// "[::1]". A host that ends in ']' has no port, and cutting it would split the IPv6 address
// itself.
bool Loopback(std::string_view host) {
  const auto colon = host.rfind(':');
  const auto name =
      colon == std::string_view::npos || host.ends_with(']') ? host : host.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// Messages handled per second over the last ten seconds, sampled each second.
class Rate {
 public:
  void Sample(std::uint64_t total) {
    samples_.emplace_back(std::chrono::steady_clock::now(), total);
    // Eleven samples a second apart span ten seconds, so the twelfth pushes out the oldest.
    if (samples_.size() > 11) samples_.pop_front();
  }
  // Divides by the time that really passed, so a late timer does not distort the rate: totals of
  // 400 and 450 taken 10 s apart give 5. The subtraction is unsigned and relies on a total that
  // does not go down.
  double PerSecond() const {
    if (samples_.size() < 2) return 0;
    const double s =
        std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    return s > 0 ? static_cast<double>(samples_.back().second - samples_.front().second) / s : 0;
  }

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// Sums the same five outcomes that OfficeMetrics lists by label. Receipts are left out, as they
// are not messages from the stations.
std::uint64_t Handled(const Collector::Stats& s) {
  return s.stored + s.repeated + s.conflicts + s.refused + s.unstored;
}

}  // namespace

struct OfficeServer::Impl {
  std::string where;
  OfficeServerOptions options;
  Stats stats;
  Log log;
  // Declared before the acceptor and the timer, which refer to it, so that it is destroyed after
  // them.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sampler{io};
  std::thread thread;
  std::unique_ptr<Store> store;  // the io thread's alone
  Rate rate;

  // Opens the store on first use and again after Handle has dropped it. When OpenStore throws, the
  // pointer stays null and the next request tries once more.
  Store& Db() {
    if (!store) store = OpenStore(where);
    return *store;
  }

  Response Handle(const Request& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return Error(request, http::status::method_not_allowed, "method_not_allowed",
                   "only GET here");
    const auto host = request.find(http::field::host);
    // A request without a Host header is refused here as well.
    if (options.token.empty() && (host == request.end() || !Loopback(host->value())))
      return Error(request, http::status::forbidden, "host",
                   "without a token only a loopback host name is answered");
    if (const auto refused = pos::CheckOrigin(request))
      return Error(request, refused->status, refused->code, refused->message);
    pos::Target target;
    try {
      target = pos::ParseTarget(request.target());
    } catch (const pos::ApiError& e) {
      return Error(request, e.status, e.code, e.message);
    }
    // Rebuilds the path from its parsed segments, so that the comparisons below see one spelling:
    // "api" and "summary" become "/api/summary/", then lose the last slash. The root has no
    // segments and stays "/".
    std::string path(1, '/');
    for (const auto& s : target.segments) path.append(s).push_back('/');
    if (path.size() > 1) path.pop_back();  // "/metrics/" reads as "/metrics"
    // Comes before the token check, because the page must load before it can ask for the token.
    if (const auto* asset = FindWebAsset(path))
      return Answer(request, http::status::ok, asset->contentType, std::string(asset->body));
    // An unknown path gets its 404 without a token; the three data paths go on to CheckAccess.
    if (path != "/api/summary" && path != "/sales.csv" && path != "/metrics")
      return Error(request, http::status::not_found, "not_found", "no such page");
    if (const auto refused = pos::CheckAccess(
            request, {.token = options.token, .tokenForAll = true, .hosts = {}}, false))
      return Error(request, refused->status, refused->code, refused->message);
    try {
      // One reading of the clock for the whole answer, so that the ages in it agree with each
      // other.
      const auto now = uplink::Clock::now();
      if (path == "/api/summary")
        return Answer(request, http::status::ok, "application/json",
                      OfficeSummary(Db(), now, options.silentAfter).dump());
      if (path == "/sales.csv") {
        auto r = Answer(request, http::status::ok, "text/csv; charset=utf-8", SalesCsv(Db()));
        r.set(http::field::content_disposition, "attachment; filename=\"sales.csv\"");
        r.prepare_payload();
        return r;
      }
      return Answer(request, http::status::ok, "text/plain; version=0.0.4",
                    OfficeMetrics(Db(), {stats(), rate.PerSecond()}, now));
    } catch (const std::exception& e) {
      // A lost connection is made again on the next call.
      if (const auto* s = dynamic_cast<const StoreError*>(&e); s && s->unreachable()) store.reset();
      return Error(request, http::status::service_unavailable, "database", e.what());
    }
  }

  // Each run arms the timer for the next. Cancelling the timer completes the wait with an error,
  // which ends the chain.
  void Sample() {
    rate.Sample(Handled(stats()));
    sampler.expires_after(std::chrono::seconds(1));
    sampler.async_wait([this](beast::error_code ec) {
      if (!ec) Sample();
    });
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // A closed acceptor ends the loop. After another error the connection is skipped and
      // accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) Serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      Accept();
    });
  }

  // One request a connection: read (a slow or large one is cut off), answer, close.
  void Serve(std::shared_ptr<beast::tcp_stream> stream) {
    // The handlers hold shared pointers to the stream, buffer and parser, since these must outlive
    // this function until the asynchronous calls finish.
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->header_limit(8 * 1024);
    parser->body_limit(8 * 1024);
    // Set once and not renewed, so the ten seconds cover the read and the write of the answer
    // together.
    stream->expires_after(std::chrono::seconds(10));
    http::async_read(*stream, *buffer, *parser,
                     [this, stream, buffer, parser](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       // Handle runs its queries on the io thread, so accepts, other connections
                       // and the sampler wait until it returns.
                       auto response = std::make_shared<Response>(Handle(parser->get()));
                       // Only the body goes; the Content-Length already set still tells what a GET
                       // would have returned.
                       if (parser->get().method() == http::verb::head) response->body().clear();
                       http::async_write(
                           *stream, *response, [stream, response](beast::error_code, std::size_t) {
                             beast::error_code ignored;
                             stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                           });
                     });
  }
};

OfficeServer::OfficeServer(std::string where, OfficeServerOptions options, Stats stats, Log log)
    : impl_(std::make_unique<Impl>()) {
  impl_->where = std::move(where);
  impl_->options = std::move(options);
  impl_->stats = std::move(stats);
  impl_->log = std::move(log);
}

OfficeServer::~OfficeServer() {
  Stop();
}

void OfficeServer::Start() {
  auto& i = *impl_;
  beast::error_code ec;
  const auto address = asio::ip::make_address(i.options.address, ec);
  if (ec) throw std::runtime_error("--listen: \"" + i.options.address + "\" is not an address");
  const tcp::endpoint endpoint(address, i.options.port);
  // Each step runs only if the one before succeeded, so ec holds the first failure. A throw here
  // leaves no thread running, and Stop then has nothing to do.
  i.acceptor.open(endpoint.protocol(), ec);
  if (!ec) i.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) i.acceptor.bind(endpoint, ec);
  if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("cannot listen on {}:{}: {}", i.options.address, i.options.port, ec.message()));
  // Both must be queued before the thread starts: io.run() returns at once when it has no work.
  i.Accept();
  i.Sample();
  i.thread = std::thread([&i] { i.io.run(); });
  // An IPv6 address needs brackets in a URL. The port comes from port() because the configured one
  // may be 0.
  const auto shown = address.is_v6() ? fmt::format("[{}]", i.options.address) : i.options.address;
  i.log(fmt::format("office page on http://{}:{}/{}", shown, port(),
                    i.options.token.empty() ? " (no token: loopback only)" : ""));
}

// Safe to repeat: once the thread is joined it is no longer joinable, and the destructor's call
// returns at once. The io_context is not restarted, so a stopped server cannot serve again.
void OfficeServer::Stop() {
  auto& i = *impl_;
  if (!i.thread.joinable()) return;
  // Posted because the acceptor and the timer may not be used from two threads at once.
  asio::post(i.io, [&i] {
    beast::error_code ignored;
    i.acceptor.close(ignored);
    i.sampler.cancel();
    i.io.stop();
  });
  i.thread.join();
}

std::uint16_t OfficeServer::port() const {
  // On failure the endpoint is a default one, so the result is 0 instead of an exception.
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace dartline::collect
