/*
 * Creates driver objects behind C-linkage entry points, both ending in the same constructor call.
 */
#include <new>

#include "dartline/ro30.hpp"

extern "C" {

DARTLINE_API dartline::ROD30* GetRO30(std::uint8_t options, std::uint32_t appWindow,
                                      dartline::PortDispatcher* port) {
  // A failed allocation gives null instead of an exception.
  return new (std::nothrow) dartline::ROD30(options, appWindow, port);
}

DARTLINE_API dartline::ROD30* GetVezero25(std::uint8_t options, std::uint32_t appWindow,
                                          dartline::PortDispatcher* port, std::int32_t,
                                          std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  // The five trailing integers are accepted but ignored.
  return GetRO30(options, appWindow, port);
}
}
