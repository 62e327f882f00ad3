#include "handle.hpp"

extern "C" {

const char* DL_CALL dl_version(void) {
  return DARTLINE_VERSION;
}

const char* DL_CALL dl_last_error(const void* handle) {
  // Both handle types start as a Handle.
  const auto* h = handle != nullptr ? static_cast<const dartline::capi::Handle*>(handle)
                                    : &dartline::capi::ThreadHandle();
  return h->LastError();
}

}  // extern "C"
