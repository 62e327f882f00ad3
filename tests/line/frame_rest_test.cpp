// The fewest bytes a reply still needs before it can end: never more than
// it really needs (a transport waiting for them would hold a whole reply).
#include "frame_rest.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dartline::line {
namespace {

struct RestCase {
  std::vector<std::uint8_t> received;
  std::size_t rest;
};

TEST(FrameRest, LowerBoundOfTheBytesStillToCome) {
  const RestCase cases[] = {
      {{}, 3},                                          // any frame has three bytes
      {{0x50}, 2},                                      //
      {{0x50, 0xC1}, 1},                                // ACK: its SF
      {{0x50, 0x70}, 1},                                // EOT
      {{0x50, 0x31}, 6},                                // data: code, length, CRC CRC ETX SF
      {{0x50, 0x31, 0x01}, 5},                          //
      {{0x50, 0x31, 0x01, 0x01}, 5},                    // DC1 of one byte: 9 in all
      {{0x50, 0x31, 0x01, 0x01, 0x04}, 4},              //
      {{0x50, 0x31, 0x01, 0x01, 0x04, 0x03}, 3},        // a CRC byte, or the next transaction
      {{0x50, 0x31, 0x01, 0x01, 0x04, 0x03, 0x04}, 2},  // CRC CRC, then ETX?
      // No ETX after the would-be CRC: DC3 of four bytes follows, and a trailer.
      {{0x50, 0x31, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00}, 7},
      // ETX there may end the frame: only its SF is sure to come.
      {{0x50, 0x31, 0x01, 0x01, 0x04, 0x03, 0x04, 0x03}, 1},
      // Past the trailer's room: another transaction, DC3 of four bytes.
      {{0x50, 0x31, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x01, 0x50}, 5},
      // Stuffed 0xFA counts once; a DLE at the end may be stuffing.
      {{0x50, 0x31, 0x01, 0x01, 0x10, 0xFA}, 4},
      {{0x50, 0x31, 0x01, 0x10}, 1},
      // A length that runs past anything: still a finite, positive wait.
      {{0x50, 0x31, 0x01, 0xFF}, 259},
  };
  for (const RestCase& c : cases) {
    EXPECT_EQ(FrameRest(c.received), c.rest) << ::testing::PrintToString(c.received);
  }
}

}  // namespace
}  // namespace dartline::line
