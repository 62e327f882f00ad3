/*
 * Holds the out-of-line definition of the PortDispatcher destructor.
 */
#include "dartline/port_dispatcher.hpp"

namespace dartline {

PortDispatcher::~PortDispatcher() = default;

}  // namespace dartline
