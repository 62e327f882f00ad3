/*
 * Computes the next retry time from a wait that doubles up to a ceiling.
 */
#include "device_retry.hpp"

#include <algorithm>

namespace dartline::service {

line::Micros DeviceRetry::Failed(line::Micros now) noexcept {
  // 3.2 s doubles to 6.4 s, cut to 5 s.
  wait_ = Failing() ? std::min(wait_ * 2, kLongest) : kFirst;
  due_ = now + wait_;
  return due_;
}

}  // namespace dartline::service
