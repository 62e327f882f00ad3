// How many more bytes a reply needs at the least before it can be a whole
// DART frame, from what has come of it: a lower bound, so that a transport
// may wait for that many at once instead of handing over every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dartline::line {

// `reply`: the bytes received so far, from the address byte on (empty: none
// yet). Always 1 or more. Stuffing (DLE before 0xFA) only makes a frame
// longer, so it is read as the byte it stands for.
std::size_t FrameRest(std::span<const std::uint8_t> reply) noexcept;

}  // namespace dartline::line
