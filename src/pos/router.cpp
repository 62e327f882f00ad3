/*
 * Answers the API's HTTP requests from the forecourt service and serves the built-in web pages.
 * HandleRequest passes a request to Dispatch, which checks the calling site, splits the target,
 * and sends it to Static or, after the access check, to the metrics page or Api. Api picks a
 * handler by path, and the handler checks method, query and body before it calls the service.
 * Failures travel as thrown ApiErrors, which HandleRequest turns into JSON answers.
 * CheckEventsUpgrade stands apart: it vets a request for the event stream and lets its ApiErrors
 * reach the caller.
 */
#include "pos/router.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/version.hpp>
#include <nlohmann/json.hpp>

#include "pos/json_views.hpp"
#include "pos/metrics.hpp"
#include "pos/request_body.hpp"
#include "pos/target.hpp"
#include "pos/web_assets.hpp"

namespace dartline::pos {

namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using service::Refusal;

// Sales uses this when the query has no limit. The maximum below is also written out as 1000 in
// the error text for limit.
constexpr std::size_t kDefaultSalesLimit = 100;
constexpr std::size_t kMaxSalesLimit = 1000;

std::string Dump(const json& doc) {
  // Compact output. With the replace handler, bytes that are not valid UTF-8 come out as the
  // replacement character; the default handler would throw and turn the whole answer into an
  // error.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiError NotFound() {
  return {http::status::not_found, "not_found", "no such resource", ""};
}

ApiError MethodNotAllowed(std::string allow) {
  // ErrorResponse cuts the Allow header out of this message, so the "allowed: " prefix has to stay
  // the same in both places.
  return {http::status::method_not_allowed, "method_not_allowed", "allowed: " + allow, ""};
}

// What a refusal of the service answers with.
ApiError FromRefusal(Refusal refusal, const std::string& message) {
  struct Row {
    Refusal refusal;
    http::status status;
    const char* code;
    const char* field;
  };
  // Maps the service's reasons to a status, a stable code for clients and the request field at
  // fault, empty when no single field is. The message is not here because the caller supplies it.
  static constexpr Row kRows[] = {
      {Refusal::UnknownPump, http::status::not_found, "unknown_pump", ""},
      {Refusal::PumpBusy, http::status::conflict, "pump_busy", ""},
      {Refusal::LineDown, http::status::service_unavailable, "line_down", ""},
      {Refusal::BadNozzle, http::status::bad_request, "bad_nozzle", "nozzle"},
      {Refusal::BadPreset, http::status::bad_request, "bad_preset", "preset"},
      {Refusal::UnknownSale, http::status::not_found, "unknown_sale", ""},
      {Refusal::UnknownGrade, http::status::not_found, "unknown_grade", ""},
      {Refusal::BadPrice, http::status::bad_request, "bad_price", "price"},
      {Refusal::Conflict, http::status::conflict, "conflict", ""},
      {Refusal::JournalUnavailable, http::status::service_unavailable, "journal_unavailable", ""},
      {Refusal::PumpClosed, http::status::conflict, "pump_closed", ""},
      {Refusal::NotFilling, http::status::conflict, "not_filling", ""},
      {Refusal::NotSuspended, http::status::conflict, "not_suspended", ""},
      {Refusal::NotTaken, http::status::conflict, "not_taken", ""},
      {Refusal::Reserved, http::status::conflict, "reserved", ""},
      {Refusal::Locked, http::status::conflict, "locked", ""},
      {Refusal::AlreadyClosed, http::status::conflict, "already_closed", ""},
      {Refusal::UnpaidSales, http::status::conflict, "unpaid_sales", ""},
  };
  for (const auto& row : kRows) {
    if (row.refusal == refusal) return {row.status, row.code, message, row.field};
  }
  // Reached by a refusal without a row, so a new Refusal value answers 500 until it is added to
  // the table.
  return {http::status::internal_server_error, "internal", message, ""};
}

void Check(const service::Result& result) {
  // For calls whose only outcome is success or refusal. Where the result carries more, as with
  // Totals and Authorize, the handlers test the refusal themselves.
  if (result.refusal != Refusal::None) throw FromRefusal(result.refusal, result.message);
}

Response Reply(const Request& request, http::status status, std::string_view contentType,
               std::string body) {
  Response response{status, request.version()};
  response.set(http::field::server, "dartline");
  response.set(http::field::content_type, contentType);
  // The default for answers built here; Static replaces it afterwards for the web pages.
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Has to follow the body assignment, since it works out Content-Length from the body as it
  // stands.
  response.prepare_payload();
  return response;
}

Response JsonReply(const Request& request, http::status status, const json& doc) {
  return Reply(request, status, "application/json", Dump(doc) + "\n");
}

// What a handler needs for one request. It holds references only, so it must not outlive the
// request, context and target it was built from.
struct Route {
  const Request& request;
  const HandlerContext& context;
  const Target& target;

  http::verb Method() const { return request.method(); }
  bool Reads() const { return Method() == http::verb::get || Method() == http::verb::head; }
  std::string_view Body() const { return request.body(); }
  service::Forecourt& Forecourt() const { return context.forecourt; }

  void Only(http::verb verb, const char* name) const {
    // Allowing GET also lets HEAD through; handlers build the full answer and HandleRequest drops
    // the body. The name goes into the Allow header, so it should match the verb.
    if (Method() != verb && !(verb == http::verb::get && Method() == http::verb::head)) {
      throw MethodNotAllowed(name);
    }
  }
  void NoQuery() const {
    // Reports the first parameter only. A mistyped or misplaced one is refused, not ignored.
    if (!target.query.empty()) {
      throw ApiError{http::status::bad_request, "unknown_field",
                     "unknown query parameter \"" + target.query.front().first + "\"",
                     target.query.front().first};
    }
  }
  long long Id(std::size_t index, const char* what) const {
    long long id = 0;
    // Ids run from 1 up, so 0 is refused as bad_id along with text that is no number. The index
    // must exist, which the segment counts tested in Api see to.
    if (!ParseInteger(target.segments.at(index), 1, INT64_MAX, id)) {
      throw ApiError{http::status::bad_request, "bad_id", std::string(what) + " must be a number",
                     ""};
    }
    return id;
  }
  int PumpId(std::size_t index) const {
    const long long id = Id(index, "the pump id");
    // The service takes an int. A larger id such as 3000000000 would be changed by the cast and
    // might name another pump, so it is answered as unknown.
    if (id > INT32_MAX) throw FromRefusal(Refusal::UnknownPump, "no such pump");
    return static_cast<int>(id);
  }
};

Response Pumps(const Route& r) {
  r.Only(http::verb::get, "GET");
  r.NoQuery();
  json list = json::array();
  for (const auto& pump : r.Forecourt().Pumps()) list.push_back(ToJson(pump));
  return JsonReply(r.request, http::status::ok, list);
}

Response Pump(const Route& r) {
  const std::size_t n = r.target.segments.size();
  // Read before the action is looked at, so a malformed id gives bad_id even when the action is
  // unknown too.
  const int id = r.PumpId(2);
  if (n == 3) {
    r.Only(http::verb::get, "GET");
    r.NoQuery();
    const auto pump = r.Forecourt().Pump(id);
    if (!pump) throw FromRefusal(Refusal::UnknownPump, "no such pump");
    return JsonReply(r.request, http::status::ok, ToJson(*pump));
  }
  const std::string& action = r.target.segments.at(3);
  // Unknown actions are refused here, before the method check, so they answer 404 and not 405. An
  // action added below must be added to this list as well, or it is never reached.
  if (n != 4 || (action != "authorize" && action != "stop" && action != "close" &&
                 action != "open" && action != "suspend" && action != "resume" &&
                 action != "reserve" && action != "release" && action != "totals"))
    throw NotFound();
  // The one action that is read with GET; it has to be handled before the POST check below.
  if (action == "totals") {
    r.Only(http::verb::get, "GET");
    r.NoQuery();
    const auto totals = r.Forecourt().Totals(id);
    if (totals.refusal != Refusal::None) throw FromRefusal(totals.refusal, totals.message);
    return JsonReply(r.request, http::status::ok, ToJson(id, totals));
  }
  r.Only(http::verb::post, "POST");
  r.NoQuery();
  if (action == "stop") {
    RequireEmptyBody(r.Body());
    Check(r.Forecourt().StopPump(id));
    return JsonReply(r.request, http::status::ok, {{"pump", id}, {"stopped", true}});
  }
  if (action == "reserve" || action == "release") {
    // The flag picks the allowed fields: a reservation needs seconds, a release takes the till
    // alone.
    const ReservationRequest asked = ParseReservation(r.Body(), action == "reserve");
    Check(action == "reserve" ? r.Forecourt().Reserve(id, asked.till, asked.duration)
                              : r.Forecourt().ReleaseReservation(id, asked.till));
    // Reads the pump again after the change, so the answer shows its state as the service has it
    // now. Close, open, suspend and resume do the same.
    const auto pump = r.Forecourt().Pump(id);
    if (!pump) throw FromRefusal(Refusal::UnknownPump, "no such pump");
    return JsonReply(r.request, http::status::ok, ToJson(*pump));
  }
  if (action == "close" || action == "open" || action == "suspend" || action == "resume") {
    RequireEmptyBody(r.Body());
    // Each pair of actions shares one service call, with the flag telling them apart: true for
    // close and suspend, false for open and resume.
    if (action == "close" || action == "open")
      Check(r.Forecourt().ClosePump(id, action == "close"));
    else
      Check(r.Forecourt().HoldFilling(id, action == "suspend"));
    const auto pump = r.Forecourt().Pump(id);
    if (!pump) throw FromRefusal(Refusal::UnknownPump, "no such pump");
    return JsonReply(r.request, http::status::ok, ToJson(*pump));
  }
  // Only authorize is left at this point. A missing header becomes an empty view, which
  // ParseAuthorize takes as not given and then looks for a key in the body.
  const auto header = r.request.find("Idempotency-Key");
  const std::string_view key =
      header == r.request.end() ? std::string_view{}
                                : std::string_view(header->value().data(), header->value().size());
  const auto result = r.Forecourt().Authorize(id, ParseAuthorize(r.Body(), key));
  if (result.refusal != Refusal::None) throw FromRefusal(result.refusal, result.message);
  json body = {{"sale", result.sale}, {"repeated", result.repeated}};
  // The view is an extra: if the sale cannot be found, the answer still carries its id and goes
  // out without "view".
  if (const auto sale = r.Forecourt().Sale(result.sale)) body["view"] = ToJson(*sale);
  // A new sale answers 201. When the service reports a repeat, the answer is 200, so a client that
  // sends again can tell the two apart.
  return JsonReply(r.request, result.repeated ? http::status::ok : http::status::created, body);
}

Response Sales(const Route& r) {
  r.Only(http::verb::get, "GET");
  long long after = 0;
  // Optional because 0 is a valid revision to start from and has to differ from "not given".
  std::optional<long long> changedAfter;
  long long limit = kDefaultSalesLimit;
  // When a parameter appears twice, the later value overwrites the earlier one.
  for (const auto& [name, value] : r.target.query) {
    if (name == "after") {
      if (!ParseInteger(value, 0, INT64_MAX, after)) {
        throw ApiError{http::status::bad_request, "bad_field", "after must be a sale id", "after"};
      }
    } else if (name == "changedAfter") {
      long long revision = 0;
      if (!ParseInteger(value, 0, INT64_MAX, revision)) {
        throw ApiError{http::status::bad_request, "bad_field",
                       "changedAfter must be a journal revision", "changedAfter"};
      }
      changedAfter = revision;
    } else if (name == "limit") {
      if (!ParseInteger(value, 1, kMaxSalesLimit, limit)) {
        throw ApiError{http::status::bad_request, "bad_field", "limit must be from 1 to 1000",
                       "limit"};
      }
    } else {
      throw ApiError{http::status::bad_request, "unknown_field",
                     "unknown query parameter \"" + name + "\"", name};
    }
  }
  // The two select by different numbers, a sale id and a revision, so only one can drive the
  // query. An after of 0 equals the default and is not seen as given.
  if (changedAfter && after != 0) {
    throw ApiError{http::status::bad_request, "bad_field",
                   "after and changedAfter exclude each other", "changedAfter"};
  }
  const auto count = static_cast<std::size_t>(limit);
  json list = json::array();
  // Both calls yield the same type, and the chosen list lives until the loop ends.
  for (const auto& sale : changedAfter ? r.Forecourt().SalesChangedAfter(*changedAfter, count)
                                       : r.Forecourt().Sales(after, count)) {
    list.push_back(ToJson(sale));
  }
  return JsonReply(r.request, http::status::ok, list);
}

Response Sale(const Route& r) {
  const std::size_t n = r.target.segments.size();
  const service::SaleId id = r.Id(2, "the sale id");
  r.NoQuery();
  if (n == 4) {
    const std::string& action = r.target.segments.at(3);
    if (action != "close" && action != "lock" && action != "unlock") throw NotFound();
    r.Only(http::verb::post, "POST");
    if (action == "close") {
      // The body may be blank here, unlike for lock and unlock, which need a till.
      const service::SaleClosing by = ParseSaleClosing(r.Body());
      const auto closed = r.Forecourt().CloseSale(id, by);
      // Handled before Check so that the refusal can say when the sale was closed. If the sale or
      // its closing time is not available, the service's message goes out unchanged.
      if (closed.refusal == Refusal::AlreadyClosed) {
        // Who closed it, and when, for the till that comes second.
        const auto sale = r.Forecourt().Sale(id);
        throw FromRefusal(closed.refusal, sale && sale->closedAt ? closed.message + " at " +
                                                                       FormatTime(*sale->closedAt)
                                                                 : closed.message);
      }
      Check(closed);
    } else {
      // Lock and unlock share one call; the flag is true for lock. ParseTillOnly runs first, so a
      // bad body throws before the service is asked.
      Check(r.Forecourt().LockSale(id, ParseTillOnly(r.Body()), action == "lock"));
    }
  } else {
    r.Only(http::verb::get, "GET");
  }
  // Shared by the plain read and the three actions. After an action it fetches the sale anew, so
  // the answer shows the result of the change.
  const auto sale = r.Forecourt().Sale(id);
  if (!sale) throw FromRefusal(Refusal::UnknownSale, "no such sale");
  return JsonReply(r.request, http::status::ok, ToJson(*sale));
}

Response Grades(const Route& r) {
  r.NoQuery();
  if (r.target.segments.size() == 2) {
    r.Only(http::verb::get, "GET");
    json list = json::array();
    for (const auto& grade : r.Forecourt().Grades()) list.push_back(ToJson(grade));
    return JsonReply(r.request, http::status::ok, list);
  }
  const std::string& name = r.target.segments.at(2);
  // Tests Reads instead of calling Only, because this path takes two methods and Only knows one.
  // The error below names both for the Allow header.
  if (r.Reads()) {
    for (const auto& grade : r.Forecourt().Grades()) {
      if (grade.grade == name) return JsonReply(r.request, http::status::ok, ToJson(grade));
    }
    throw FromRefusal(Refusal::UnknownGrade, "no such grade");
  }
  if (r.Method() != http::verb::put) throw MethodNotAllowed("GET, PUT");
  const GradePriceRequest change = ParseGradePrice(r.Body());
  // Passes the price in hundredths, 1.65 as 165, and an empty time when the body gave none.
  Check(r.Forecourt().SetGradePrice(name, change.price, change.at));
  // Looks the grade up again so that the answer comes from the service and not from the request.
  for (const auto& grade : r.Forecourt().Grades()) {
    if (grade.grade == name) return JsonReply(r.request, http::status::ok, ToJson(grade));
  }
  throw FromRefusal(Refusal::UnknownGrade, "no such grade");
}

Response Lines(const Route& r) {
  r.Only(http::verb::get, "GET");
  r.NoQuery();
  json list = json::array();
  for (const auto& line : r.Forecourt().Lines()) list.push_back(ToJson(line));
  return JsonReply(r.request, http::status::ok, list);
}

// POST /api/emergency-stop and /api/emergency-stop/release.
Response EmergencyStop(const Route& r) {
  r.Only(http::verb::post, "POST");
  r.NoQuery();
  RequireEmptyBody(r.Body());
  // Two segments mean the stop itself, three the release. Method, query and body have been checked
  // by now, so a GET on an unknown third segment answers 405, not 404.
  if (r.target.segments.size() == 3) {
    if (r.target.segments.at(2) != "release") throw NotFound();
    Check(r.Forecourt().ReleaseEmergencyStop());
    return JsonReply(r.request, http::status::ok, {{"released", true}});
  }
  json pumps = json::array();
  bool all = true;
  // The stop answers 200 even when some pump did not confirm. Callers have to read allStopped,
  // which turns false as soon as one pump reports anything but Stopped, and the list shows which.
  for (const auto& p : r.Forecourt().EmergencyStop()) {
    pumps.push_back(ToJson(p));
    all = all && p.confirmation == service::StopConfirmation::Stopped;
  }
  return JsonReply(r.request, http::status::ok, {{"allStopped", all}, {"pumps", pumps}});
}

// The API's description, built in from the document in the repository.
Response OpenApi(const Route& r) {
  r.Only(http::verb::get, "GET");
  r.NoQuery();
  // The description is stored among the web assets under its API path but served through Api, so
  // it passes the access check that Static does not make.
  const WebAsset* document = FindWebAsset("/api/openapi.json");
  if (document == nullptr) throw NotFound();
  return Reply(r.request, http::status::ok, document->contentType, std::string(document->body));
}

Response Api(const Route& r) {
  const auto& s = r.target.segments;
  // The empty string stands in when the path is just /api, and it matches no name below, so that
  // path ends in NotFound.
  const std::string& what = s.size() > 1 ? s[1] : std::string();
  // The segment counts tested here are what let the handlers index segments 2 and 3. A route that
  // takes more segments needs its count changed here too.
  if (what == "pumps" && s.size() == 2) return Pumps(r);
  if (what == "pumps" && (s.size() == 3 || s.size() == 4)) return Pump(r);
  if (what == "sales" && s.size() == 2) return Sales(r);
  if (what == "sales" && (s.size() == 3 || s.size() == 4)) return Sale(r);
  if (what == "grades" && (s.size() == 2 || s.size() == 3)) return Grades(r);
  if (what == "lines" && s.size() == 2) return Lines(r);
  if (what == "emergency-stop" && (s.size() == 2 || s.size() == 3)) return EmergencyStop(r);
  if (what == "openapi.json" && s.size() == 2) return OpenApi(r);
  // A plain request for the event stream ends here with 426. Real upgrades are judged by
  // CheckEventsUpgrade.
  if (what == "events" && s.size() == 2) {
    throw ApiError{http::status::upgrade_required, "upgrade_required",
                   "the event stream is a WebSocket", ""};
  }
  throw NotFound();
}

Response Static(const Request& request, const Target& target) {
  // Rebuilds the path from the split segments with single slashes between them: "css" and
  // "app.css" give /css/app.css, and no segments give /. The lookup is by this text among the
  // built-in assets, not on disk.
  std::string path = "/";
  for (std::size_t i = 0; i < target.segments.size(); ++i) {
    path += target.segments[i];
    if (i + 1 < target.segments.size()) path += '/';
  }
  const WebAsset* asset = FindWebAsset(path);
  if (asset == nullptr) throw NotFound();
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    throw MethodNotAllowed("GET");
  }
  Response response =
      Reply(request, http::status::ok, asset->contentType, std::string(asset->body));
  // Replaces the no-store that Reply has set: a browser may keep the page but must check with the
  // server before using it again.
  response.set(http::field::cache_control, "no-cache");
  // Limits the pages to scripts, styles and connections from their own origin, so inline scripts
  // will not run, and forbids showing them in a frame.
  response.set("Content-Security-Policy",
               "default-src 'self'; connect-src 'self'; frame-ancestors 'none'");
  return response;
}

bool Changes(http::verb method) {
  // Methods other than GET and HEAD count as changing, unknown ones included. The result is handed
  // to CheckAccess.
  return method != http::verb::get && method != http::verb::head;
}

}  // namespace

std::string ErrorBody(const ApiError& error) {
  return Dump({{"error", error.code},
               {"message", error.message},
               {"field", error.field.empty() ? json(nullptr) : json(error.field)}}) +
         "\n";
}

Response ErrorResponse(const Request& request, const ApiError& error) {
  Response response = Reply(request, error.status, "application/json", ErrorBody(error));
  if (error.status == http::status::unauthorized) {
    response.set(http::field::www_authenticate, "Bearer");
  } else if (error.status == http::status::method_not_allowed) {
    // Takes what follows the prefix, so "allowed: GET, PUT" gives "GET, PUT". An ApiError with
    // this status must therefore carry a message that starts with that prefix.
    response.set(http::field::allow, error.message.substr(std::string_view("allowed: ").size()));
  }
  return response;
}

namespace {

void RefuseForeignSite(const Request& request, const HandlerContext& context) {
  if (auto refused = CheckSite(request, context.access, context.listenAddress)) throw *refused;
}

Response Dispatch(const Request& request, const HandlerContext& context) {
  // Comes before the target is parsed and before the split into pages and API, so it covers both.
  RefuseForeignSite(request, context);
  const Target target = ParseTarget(request.target());
  const bool api =
      !target.segments.empty() && (target.segments[0] == "api" || target.segments[0] == "metrics");
  if (!api) return Static(request, target);
  // The web pages have been answered above without this check. It precedes the routing, so a
  // refused caller is not told which API paths exist.
  if (auto refused = CheckAccess(request, context.access, Changes(request.method()))) {
    throw *refused;
  }
  if (target.segments[0] == "metrics") {
    if (target.segments.size() != 1) throw NotFound();
    Route r{request, context, target};
    // Metrics lies outside Api but uses a Route for the same method and query rules.
    r.Only(http::verb::get, "GET");
    r.NoQuery();
    return Reply(request, http::status::ok, "text/plain; version=0.0.4",
                 RenderMetrics(context.forecourt, context.stats));
  }
  return Api(Route{request, context, target});
}

}  // namespace

Response HandleRequest(const Request& request, const HandlerContext& context) {
  // The lambda gives both outcomes, answer or error, one response, so the HEAD handling below
  // applies to errors as well.
  Response response = [&] {
    try {
      return Dispatch(request, context);
    } catch (const ApiError& error) {
      return ErrorResponse(request, error);
    } catch (const std::exception& error) {
      // The service threw: a fault of ours, not of the request.
      return ErrorResponse(request,
                           {http::status::internal_server_error, "internal", error.what(), ""});
    }
  }();
  if (request.method() == http::verb::head) {
    // The same headers as a GET, without the body.
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

std::optional<std::uint64_t> CheckEventsUpgrade(const Request& request,
                                                const HandlerContext& context) {
  RefuseForeignSite(request, context);
  const Target target = ParseTarget(request.target());
  if (target.segments.size() != 2 || target.segments[0] != "api" ||
      target.segments[1] != "events") {
    throw NotFound();
  }
  std::optional<std::uint64_t> after;
  std::string token;
  for (const auto& [name, value] : target.query) {
    long long seq = 0;
    // A bad value for after fails this test and falls through to the last branch, which is why
    // that branch asks for the name again to choose between bad_field and unknown_field.
    if (name == "after" && ParseInteger(value, 0, INT64_MAX, seq)) {
      after = static_cast<std::uint64_t>(seq);
    } else if (name == "token") {
      token = value;
    } else {
      throw ApiError{
          http::status::bad_request, name == "after" ? "bad_field" : "unknown_field",
          name == "after" ? "after must be a sequence number" : "unknown query parameter", name};
    }
  }
  // Comes after the query loop because the token may be given there. The false marks the stream as
  // a call that changes nothing.
  if (auto refused = CheckAccess(request, context.access, false, token)) throw *refused;
  // Stays empty when the client named no sequence number, which differs from an explicit 0.
  return after;
}

}  // namespace dartline::pos
