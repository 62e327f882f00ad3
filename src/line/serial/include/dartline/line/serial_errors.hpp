// Turns the operating system's error codes into the transport's few kinds.
#pragma once

#include <string_view>
#include <system_error>

#include "dartline/line/transport.hpp"

namespace dartline::line {

TransportError ClassifyOpenError(const std::error_code& ec) noexcept;

// "<device>: <what>: <the system's words>", or without <what> when it is empty.
TransportStatus Failure(TransportError error, std::string_view device, std::string_view what,
                        const std::error_code& ec);

}  // namespace dartline::line
