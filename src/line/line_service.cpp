// LineService: configuration, line status and error, handlers, and the
// course of one Transact. Collecting a reply is in line_receive.cpp.
#include "dartline/line/line_service.hpp"

#include "dartline/dart_codes.hpp"

#include <algorithm>
#include <utility>

namespace dartline::line {

LineService::LineService(const LineOptions& defaults) noexcept : defaults_(defaults) {
  for (Line& l : lines_) l.options = defaults;
}

// Transports are not ours: they may already be gone when the service ends.
LineService::~LineService() = default;

std::int32_t LineService::Attach(std::uint8_t line, Transport& transport) noexcept {
  if (!ValidLine(line)) return kErrorBadLine;
  Line& l = lines_[line];
  if (l.transport != nullptr && l.transport != &transport) l.transport->Close();
  l.transport = &transport;
  l.configured = false;
  l.reopen = false;
  return 0;
}

std::int32_t LineService::Detach(std::uint8_t line) noexcept {
  if (!ValidLine(line)) return kErrorBadLine;
  Line& l = lines_[line];
  if (l.transport != nullptr) l.transport->Close();
  l.transport = nullptr;
  l.configured = false;
  l.reopen = false;
  return 0;
}

std::int32_t LineService::SetOptions(std::uint8_t line, const LineOptions& options) noexcept {
  if (!ValidLine(line)) return kErrorBadLine;
  lines_[line].options = options;
  return 0;
}

LineOptions LineService::Options(std::uint8_t line) const noexcept {
  return ValidLine(line) ? lines_[line].options : defaults_;
}

LineSettings LineService::Settings(std::uint8_t line) const noexcept {
  return ValidLine(line) ? lines_[line].settings : LineSettings{};
}

const TransportStatus& LineService::LastTransportStatus(std::uint8_t line) const noexcept {
  static const TransportStatus kNone{};
  return ValidLine(line) ? lines_[line].transportStatus : kNone;
}

std::string LineService::Problem(std::uint8_t line) {
  const std::int32_t code = GetLineError(line);
  if (code == 0) return {};
  std::string text(ErrorText(code));
  const auto& transport = LastTransportStatus(line);
  if (code > kErrorTransportBase && !transport.detail.empty()) text += ": " + transport.detail;
  return text;
}

std::int32_t LineService::GetLineError(std::uint8_t line) {
  return ValidLine(line) ? lines_[line].error : kErrorBadLine;
}

void LineService::SetLineError(std::uint8_t line, std::int32_t code) {
  if (ValidLine(line)) lines_[line].error = code;
}

void LineService::SetLineStatus(std::uint8_t line, std::uint8_t status) {
  if (!ValidLine(line)) return;
  Line& l = lines_[line];
  l.status = status;
  l.reported = status;
}

std::uint8_t LineService::GetLineStatus(std::uint8_t line) {
  return ValidLine(line) ? lines_[line].status : kLineFault;
}

void LineService::SetReplyCheck(std::uint8_t line, ReplyCheck check) {
  if (ValidLine(line)) lines_[line].check = check;
}

void LineService::SetLineInit(std::uint8_t line, LineInit init) {
  if (ValidLine(line)) lines_[line].init = init;
}

std::int32_t LineService::ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) {
  if (!ValidLine(line)) return kErrorBadLine;
  Line& l = lines_[line];
  LineSettings settings;
  if (mode != kModeDart) return Fail(line, l, kErrorBadMode);
  if (!SettingsFor(mode, baud, settings)) return Fail(line, l, kErrorBadBaud);
  if (l.transport == nullptr) return Fail(line, l, kErrorNotAttached);
  // The init handler configures the line again while we reopen it; the
  // transport already has these settings.
  if (l.initializing && l.configured && settings == l.settings && l.transport->IsOpen()) return 0;
  l.settings = settings;
  l.configured = true;
  if (TransportStatus status = l.transport->Open(settings); !status) {
    return TransportFailed(line, l, std::move(status), 0);
  }
  l.reopen = false;
  return 0;
}

std::int32_t LineService::Transact(std::uint8_t line, const std::uint8_t* frame,
                                   std::uint8_t frameLength, std::uint8_t* reply,
                                   std::uint8_t replyMax, std::uint8_t address) {
  if (!ValidLine(line)) return kErrorBadLine;
  Line& l = lines_[line];
  if (frame == nullptr || frameLength == 0 || (replyMax > 0 && reply == nullptr)) {
    return Fail(line, l, kErrorBadArgument);
  }
  if (l.transport == nullptr) return Fail(line, l, kErrorNotAttached);
  if (!l.configured) return Fail(line, l, kErrorNotConfigured);
  if (l.reopen || !l.transport->IsOpen()) {
    if (const std::int32_t code = Reopen(line, l); code != 0) return code;
  }

  const std::span<const std::uint8_t> out(frame, frameLength);
  // Our POLLs and DATA frames coming back are never replies; an echo may
  // come late, after the next frame has gone. (Not our ACKs: the pump's ACK
  // of the same TX# is the same three bytes.)
  l.sentBefore = l.sent;
  l.sentBeforeLength = l.sentLength;
  const bool pollOrData = frameLength >= 3 && (ControlKind(frame[1]) == kPollControl ||
                                               ControlKind(frame[1]) == kDataControl);
  std::copy(out.begin(), out.end(), l.sent.begin());
  l.sentLength = pollOrData ? out.size() : 0;
  for (std::uint8_t attempt = 0;; ++attempt) {
    Transport& transport = *l.transport;
    transport.Discard();  // whatever came before this frame answers something else
    if (TransportStatus status = transport.Write(out); !status) {
      return TransportFailed(line, l, std::move(status), attempt);
    }
    Trace(line, TraceKind::FrameOut, attempt, transport, out);
    // With an echoing adapter even a frame that expects no reply comes back,
    // and must be read before it spills into the next exchange.
    const auto echo = l.options.echo ? out : std::span<const std::uint8_t>();
    if (replyMax == 0 && echo.empty()) return 0;

    l.reported = 0;
    const Outcome outcome = Receive(line, l, echo, replyMax, address, attempt);
    if (outcome == Outcome::Accepted) {
      const std::span<const std::uint8_t> accepted = l.reception.Reply();
      std::copy(accepted.begin(), accepted.end(), reply);
      return 0;
    }
    if (outcome == Outcome::Failed) {
      return TransportFailed(line, l, std::move(l.transportStatus), attempt);
    }
    if (attempt < l.options.retries) continue;
    if (outcome == Outcome::NoAnswer) return Fail(line, l, kErrorNoAnswer);
    if (outcome == Outcome::Collision) return Fail(line, l, kErrorCollision);
    // Bytes came but none were accepted: the check's verdict stands, and it
    // must not read as a good line.
    if (l.reported != kLineFault) {
      l.status = kLineFault;
      l.error = kErrorIncompleteReply;
    }
    return 0;
  }
}

std::int32_t LineService::Reopen(std::uint8_t line, Line& l) {
  l.transport->Close();
  if (TransportStatus status = l.transport->Open(l.settings); !status) {
    return TransportFailed(line, l, std::move(status), 0);
  }
  l.reopen = false;
  if (l.init) {
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{l.initializing};
    l.initializing = true;
    l.init(line);
  }
  // The handler may have configured the line differently, and failed.
  return l.reopen ? l.error : 0;
}

std::int32_t LineService::Fail(std::uint8_t /*line*/, Line& l, std::int32_t code) {
  l.status = kLineFault;
  l.error = code;
  return code;
}

std::int32_t LineService::TransportFailed(std::uint8_t line, Line& l, TransportStatus status,
                                          std::uint8_t attempt) {
  const std::int32_t code = TransportErrorCode(status.error);
  l.transportStatus = std::move(status);
  l.transport->Close();
  l.reopen = true;
  Trace(line, TraceKind::TransportFailed, attempt, *l.transport, {}, code);
  return Fail(line, l, code);
}

void LineService::Trace(std::uint8_t line, TraceKind kind, std::uint8_t attempt,
                        Transport& transport, std::span<const std::uint8_t> bytes,
                        std::int32_t code) {
  if (trace_ == nullptr) return;
  const Micros at = transport.Now();
  TraceEvent event;
  event.line = line;
  event.kind = kind;
  event.attempt = attempt;
  event.at = at;
  event.bytes = bytes;
  event.code = code;
  trace_->OnEvent(event);
}

}  // namespace dartline::line
