// Counts heap allocations made by this process (the bench binary replaces the
// global allocator), so a benchmark can report allocations per operation.
#pragma once

#include <cstdint>

namespace dartline::bench {

std::uint64_t AllocationCount() noexcept;

}  // namespace dartline::bench
