// The host's side of the library boundary: this program links the shared
// library (libdartline.so / dartline.dll) and nothing of its objects, so every
// exception seen here was thrown inside the library and unwound out of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "dartline/ro30.hpp"

namespace {

using dartline::ESerialIO;
using dartline::PortDispatcher;

// A line that is always down: Transact fails, or throws a host exception.
class DeadLine : public PortDispatcher {
 public:
  explicit DeadLine(bool throws) : throws_(throws) {}
  std::int32_t GetLineError(std::uint8_t) override { return 1001; }
  void SetLineError(std::uint8_t, std::int32_t) override {}
  void SetLineStatus(std::uint8_t, std::uint8_t) override {}
  std::uint8_t GetLineStatus(std::uint8_t) override { return dartline::kLineFault; }
  std::int32_t Transact(std::uint8_t, const std::uint8_t*, std::uint8_t, std::uint8_t*,
                        std::uint8_t, std::uint8_t) override {
    ++transacts;
    if (throws_) throw std::runtime_error("port closed");
    return 1001;
  }
  std::int32_t ConfigureLine(std::uint8_t, std::int32_t, std::int32_t) override { return 0; }
  void SetReplyCheck(std::uint8_t, dartline::ReplyCheck) override {}
  void SetLineInit(std::uint8_t, dartline::LineInit) override {}

  int transacts = 0;

 private:
  bool throws_;
};

// A failed exchange reaches the host as ESerialIO with its message, both as
// the library's own type and as std::exception. A host exception thrown in
// Transact goes the other way first: from the host into the library, which
// turns it into the failure.
TEST(LibraryBoundary, SerialErrorReachesHostWithItsMessage) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "Transact throws" : "Transact fails");
    DeadLine line(throws);
    std::unique_ptr<dartline::ROD30> driver(GetRO30(0, 0, &line));
    ASSERT_NE(driver, nullptr);

    try {
      driver->Authorize(1, 1, 1);
      ADD_FAILURE() << "Authorize returned on a dead line";
    } catch (const ESerialIO& e) {
      EXPECT_EQ(e.reason(), ESerialIO::Reason::CantGetSost);
      EXPECT_EQ(std::string(e.what()), "Can't GetSost");
    }
    EXPECT_EQ(line.transacts, 1);

    try {
      driver->Authorize(1, 1, 1);
      ADD_FAILURE() << "Authorize returned on a dead line";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Can't GetSost");
      EXPECT_NE(dynamic_cast<const ESerialIO*>(&e), nullptr);
    }
  }
}

// The other exception types cross as well, from either factory.
TEST(LibraryBoundary, RangeAndAbstractErrorsReachHost) {
  DeadLine line(false);
  std::unique_ptr<dartline::ROD30> driver(GetVezero25(0, 0, &line, 1, 2, 3, 4, 5));
  ASSERT_NE(driver, nullptr);
  EXPECT_THROW(driver->Authorize(0, 1, 1), dartline::ERangeError);
  EXPECT_THROW(driver->Authorize(1, 33, 1), dartline::ERangeError);
  EXPECT_THROW(driver->Slot0(), dartline::EAbstractError);
  EXPECT_EQ(line.transacts, 0);
}

}  // namespace
