// One value that its single writer replaces whole and any thread reads: a
// reader gets the value as it was at one moment, and keeps it for as long as
// it likes without holding anything up. The lock inside is held only for
// the copy of a pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace dartline::service {

template <typename T>
class Published {
 public:
  explicit Published(T initial = T{}) : value_(std::make_shared<const T>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The writer's: the new value is built outside the lock.
  void Store(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace dartline::service
