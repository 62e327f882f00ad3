/*
 * Renders the forecourt's state and the server's counters as one text page for Prometheus to
 * scrape. RenderMetrics asks the forecourt for its lines, then its pumps, then the last sequence
 * number, and appends each metric family to a single string. These are separate calls, so figures
 * on one page can come from slightly different moments. The format wants the samples of a family
 * kept together under its HELP and TYPE lines, which decides how the loops are nested.
 */
#include "pos/metrics.hpp"

#include <fmt/format.h>

namespace dartline::pos {

namespace {

// A label value with \, " and newline escaped as the format asks.
std::string Label(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Only the backslash is added here; the character itself follows at the end of the loop, so
    // a"b becomes a\"b. A newline takes its own branch because a raw one would end the sample
    // line.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Goes once before the first sample of a family. Name and help are written unescaped, so they have
// to stay plain one-line text.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string RenderMetrics(const service::Forecourt& forecourt, const ServerStats* stats) {
  std::string out;
  auto put = std::back_inserter(out);
  const auto lines = forecourt.Lines();
  // Pairs a metric with the LineView member it reads, so a new counter takes one more row and no
  // new loop. The member must be a std::uint64_t for its pointer to fit.
  struct Counter {
    std::string_view name, help;
    std::uint64_t service::LineView::*field;
  };
  static constexpr Counter kCounters[] = {
      {"dartline_line_exchanges_total", "Exchanges on the line.", &service::LineView::exchanges},
      {"dartline_line_retries_total", "Frames sent again.", &service::LineView::retries},
      {"dartline_line_naks_total", "NAKs received.", &service::LineView::naks},
      {"dartline_line_crc_errors_total", "Replies with a bad CRC.", &service::LineView::crcErrors},
      {"dartline_line_no_answers_total", "Polls left unanswered.", &service::LineView::noAnswers},
      {"dartline_line_device_failures_total", "Times the device failed or could not be opened.",
       &service::LineView::deviceFailures},
  };
  Family(out, "dartline_line_up", "gauge", "1 when the line answers.");
  for (const auto& line : lines) {
    fmt::format_to(put, "dartline_line_up{{line=\"{}\",device=\"{}\"}} {}\n", line.line,
                   Label(line.device), line.up ? 1 : 0);
  }
  // Counters outside, lines inside: with two lines, both retries samples follow their one header
  // before the next family starts.
  for (const auto& counter : kCounters) {
    Family(out, counter.name, "counter", counter.help);
    for (const auto& line : lines) {
      fmt::format_to(put, "{}{{line=\"{}\"}} {}\n", counter.name, line.line, line.*counter.field);
    }
  }
  Family(out, "dartline_line_poll_cycle_seconds", "gauge",
         "Time to poll every pump of the line once.");
  for (const auto& line : lines) {
    // Milliseconds become seconds, the unit in the metric's name: 250 gives 0.25.
    fmt::format_to(put, "dartline_line_poll_cycle_seconds{{line=\"{}\"}} {}\n", line.line,
                   line.pollCycleMs / 1000.0);
  }

  const auto pumps = forecourt.Pumps();
  Family(out, "dartline_pump_online", "gauge", "1 when the pump answers.");
  for (const auto& pump : pumps) {
    fmt::format_to(put, "dartline_pump_online{{pump=\"{}\",line=\"{}\",address=\"{}\"}} {}\n",
                   pump.id, pump.line, pump.address, pump.online ? 1 : 0);
  }
  Family(out, "dartline_pump_filling", "gauge", "1 while a sale runs on the pump.");
  for (const auto& pump : pumps) {
    fmt::format_to(put, "dartline_pump_filling{{pump=\"{}\"}} {}\n", pump.id, pump.sale ? 1 : 0);
  }

  // Without stats the page lacks the server families altogether instead of showing zeros. The
  // values are loaded one by one, so they need not match each other exactly.
  if (stats != nullptr) {
    const struct {
      std::string_view name, type, help;
      std::uint64_t value;
    } server[] = {
        {"dartline_http_connections", "gauge", "Open HTTP connections.", stats->connections.load()},
        {"dartline_http_requests_total", "counter", "HTTP requests answered.",
         stats->requests.load()},
        {"dartline_http_refused_connections_total", "counter",
         "Connections refused over the limit.", stats->refusedConnections.load()},
        {"dartline_websocket_clients", "gauge", "Open event streams.",
         stats->websocketClients.load()},
        {"dartline_websocket_dropped_total", "counter", "Event streams closed for falling behind.",
         stats->droppedClients.load()},
        {"dartline_websocket_events_total", "counter", "Events queued to clients.",
         stats->eventsSent.load()},
    };
    for (const auto& m : server) {
      Family(out, m.name, m.type, m.help);
      fmt::format_to(put, "{} {}\n", m.name, m.value);
    }
  }
  Family(out, "dartline_events_last_seq", "counter", "Sequence number of the latest event.");
  fmt::format_to(put, "dartline_events_last_seq {}\n", forecourt.LastSeq());
  return out;
}

}  // namespace dartline::pos
