// The operating system's own pause; one implementation file per platform.
#pragma once

#include <cstdint>

namespace dartline::platform {
void OsSleep(std::uint32_t milliseconds);
}
