// A fixed table indexed by its own range, with every index checked.
//
// Indexed<T, 1, 32> holds 32 elements reached as t[1] .. t[32]; any other index
// throws ERangeError instead of touching memory outside the table. Nested
// tables give the driver's multi-dimensional tables: TxSeq[channel][pump].
//
// SpreadIndexed is the same table with every element on cache lines of its
// own, for tables whose elements different threads write at once (one per
// line): elements that shared a cache line would make every such write wait
// for the other cores. Its elements are not contiguous: loop with begin/end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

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

// The unit of memory that cores hand to one another whole.
inline constexpr std::size_t kCacheLine = 64;

template <typename T, int Low, int High>
class SpreadIndexed {
  static_assert(Low <= High);

  struct alignas(kCacheLine) Cell {
    T value{};
  };

  template <typename Element, typename CellType>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Element*;
    using reference = Element&;
    Iterator() = default;
    explicit Iterator(CellType* cell) noexcept : cell_(cell) {}
    Element& operator*() const noexcept { return cell_->value; }
    Element* operator->() const noexcept { return &cell_->value; }
    Iterator& operator++() noexcept {
      ++cell_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++cell_;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    CellType* cell_ = nullptr;
  };

 public:
  static constexpr int kLow = Low;
  static constexpr int kHigh = High;
  static constexpr std::size_t kSize = static_cast<std::size_t>(High - Low + 1);

  using iterator = Iterator<T, Cell>;
  using const_iterator = Iterator<const T, const Cell>;

  static constexpr bool Contains(std::int64_t index) noexcept {
    return index >= Low && index <= High;
  }

  T& operator[](std::int64_t index) { return items_[Offset(index)].value; }
  const T& operator[](std::int64_t index) const { return items_[Offset(index)].value; }

  static constexpr std::size_t size() noexcept { return kSize; }

  iterator begin() noexcept { return iterator(items_); }
  iterator end() noexcept { return iterator(items_ + kSize); }
  const_iterator begin() const noexcept { return const_iterator(items_); }
  const_iterator end() const noexcept { return const_iterator(items_ + kSize); }

 private:
  Cell items_[kSize]{};

  static std::size_t Offset(std::int64_t index) {
    if (!Contains(index)) throw ERangeError();
    return static_cast<std::size_t>(index - Low);
  }
};

}  // namespace dartline
