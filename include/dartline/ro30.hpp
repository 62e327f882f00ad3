// Everything a host needs: the factories, the driver object, the port
// dispatcher interface and the exceptions.
#pragma once

#include <cstdint>

#include "dartline/exceptions.hpp"
#include "dartline/export.hpp"
#include "dartline/port_dispatcher.hpp"
#include "dartline/rod30.hpp"

extern "C" {
// Creates a driver object bound to the host's port dispatcher. The caller owns
// it (delete it, or hold it in a std::unique_ptr<ROD30>). Returns nullptr only
// when memory is exhausted.
DARTLINE_API dartline::ROD30* GetRO30(std::uint8_t options, std::uint32_t appWindow,
                                      dartline::PortDispatcher* port);
// The same as GetRO30; the five further arguments are not read.
DARTLINE_API dartline::ROD30* GetVezero25(std::uint8_t options, std::uint32_t appWindow,
                                          dartline::PortDispatcher* port, std::int32_t,
                                          std::int32_t, std::int32_t, std::int32_t, std::int32_t);
}
