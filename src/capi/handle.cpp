/*
 * Turns failures into a status plus a message kept in a fixed buffer on a handle. Guarded passes
 * the exception in flight to FailWithCurrentException, which throws it again to sort it by type
 * and stores the text through Fail. Null arguments are reported on a handle of the calling thread.
 * Fail allocates nothing, so running out of memory can still be reported.
 */
#include "handle.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "dartline/exceptions.hpp"

namespace dartline::capi {

dl_status Handle::Fail(dl_status status, std::string_view message) noexcept {
  // At most 255 bytes, leaving one for the terminator. If a two-byte character lies at offsets 254
  // and 255, n starts at 255, steps back to 254 and the whole character is dropped.
  std::size_t n = std::min(message.size(), message_.size() - 1);
  // Never end inside a UTF-8 sequence: back up over continuation bytes.
  if (n < message.size()) {
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  }
  std::copy_n(message.data(), n, message_.data());
  message_[n] = '\0';
  return status;
}

Handle& ThreadHandle() noexcept {
  // The message must be read on the thread that made the failing call.
  thread_local Handle handle;
  return handle;
}

dl_status NullArgument(std::string_view what) noexcept {
  Handle& h = ThreadHandle();
  // "<what> is null" without building a string on the heap.
  constexpr std::string_view kSuffix = " is null";
  std::array<char, 64> text{};
  // Leaves room for the suffix and a terminator: 64 - 8 - 1 = 55 bytes of the name at most.
  const std::size_t n = std::min(what.size(), text.size() - kSuffix.size() - 1);
  std::copy_n(what.data(), n, text.data());
  std::copy(kSuffix.begin(), kSuffix.end(), text.data() + n);
  return h.Fail(DL_ERR_ARGUMENT, std::string_view(text.data(), n + kSuffix.size()));
}

dl_status FailWithCurrentException(Handle& handle) noexcept {
  try {
    // Valid only while a catch block is active; with no exception in flight this ends the program.
    throw;
  } catch (const ERangeError&) {
    return handle.Fail(DL_ERR_RANGE, "value out of range");
  } catch (const EInvalidOp&) {
    return handle.Fail(DL_ERR_RANGE, "not a finite figure");
  } catch (const EZeroDivide&) {
    return handle.Fail(DL_ERR_RANGE, "no unit price for the nozzle");
  } catch (const Exception& e) {
    const dl_status status =
        dynamic_cast<const ESerialIO*>(&e) != nullptr ? DL_ERR_LINE : DL_ERR_INTERNAL;
    // The conversion may throw in turn, and an exception leaving this noexcept function would end
    // the program.
    try {
      return handle.Fail(status, Cp1251ToUtf8(e.what()));
    } catch (...) {
      return handle.Fail(DL_ERR_MEMORY, "out of memory");
    }
  } catch (const std::bad_alloc&) {
    return handle.Fail(DL_ERR_MEMORY, "out of memory");
  } catch (const std::invalid_argument& e) {
    return handle.Fail(DL_ERR_ARGUMENT, e.what());
  } catch (const std::exception& e) {
    return handle.Fail(DL_ERR_INTERNAL, e.what());
  } catch (...) {
    return handle.Fail(DL_ERR_INTERNAL, "unknown failure");
  }
}

}  // namespace dartline::capi
