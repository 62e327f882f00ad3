// A fixed table indexed by its own range, with every index checked.
//
// Indexed<T, 1, 32> holds 32 elements reached as t[1] .. t[32]; any other index
// throws ERangeError instead of touching memory outside the table. Nested
// tables give the driver's multi-dimensional tables: TxSeq[channel][pump].
#pragma once

#include <cstddef>
#include <cstdint>

#include "dartline/exceptions.hpp"

namespace dartline {

template <typename T, int Low, int High>
class Indexed {
  static_assert(Low <= High);

 public:
  static constexpr int kLow = Low;
  static constexpr int kHigh = High;
  static constexpr std::size_t kSize = static_cast<std::size_t>(High - Low + 1);

  static constexpr bool Contains(std::int64_t index) noexcept {
    return index >= Low && index <= High;
  }

  T& operator[](std::int64_t index) { return items_[Offset(index)]; }
  const T& operator[](std::int64_t index) const { return items_[Offset(index)]; }

  T* data() noexcept { return items_; }
  const T* data() const noexcept { return items_; }
  static constexpr std::size_t size() noexcept { return kSize; }

  // Every element in order, for a loop over the whole table.
  T* begin() noexcept { return items_; }
  T* end() noexcept { return items_ + kSize; }
  const T* begin() const noexcept { return items_; }
  const T* end() const noexcept { return items_ + kSize; }

 private:
  // Value-initialised: a table starts zero-filled.
  T items_[kSize]{};

  static std::size_t Offset(std::int64_t index) {
    if (!Contains(index)) throw ERangeError();
    return static_cast<std::size_t>(index - Low);
  }
};

}  // namespace dartline
