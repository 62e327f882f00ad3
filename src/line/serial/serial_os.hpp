// The two device calls that Asio does not offer; one file per platform.
#pragma once

#include <chrono>
#include <system_error>

#include <asio/serial_port.hpp>

namespace dartline::line::os {

// Waits until every written byte has left the device, or `limit` has passed
// (a timed-out error then: a wedged adapter must not hang the caller).
std::error_code DrainOutput(asio::serial_port::native_handle_type handle,
                            std::chrono::microseconds limit) noexcept;

// Drops received bytes that have not been read yet.
void DiscardInput(asio::serial_port::native_handle_type handle) noexcept;

// True for a pseudo-terminal, which keeps no parity setting of its own.
bool IsPseudoTerminal(asio::serial_port::native_handle_type handle) noexcept;

}  // namespace dartline::line::os
