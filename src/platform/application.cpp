/*
 * Holds the process's one application object, constructed once on the first call even when threads
 * race.
 */
#include "platform/application.hpp"

namespace dartline::platform {

Application& TheApplication() noexcept {
  static Application application;
  return application;
}

}  // namespace dartline::platform
