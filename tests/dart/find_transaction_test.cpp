#include <gtest/gtest.h>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "support/scripted_dispatcher.hpp"

namespace dartline {
namespace {

using testing::Bytes;

// A received frame in a buffer of the given size (the rest zero).
Bytes InBuffer(Bytes frame, std::size_t size = 101) {
  frame.resize(size, 0x00);
  return frame;
}

TEST(FindTransaction, FindsTheLastTransactionOfACode) {
  // DC1 (1 data byte) then DC3 (4 data bytes), CRC, ETX, SF.
  const Bytes dc1dc3 = InBuffer(
      {0x50, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12, 0x34, 0x12, 0xAA, 0xBB, 0x03, 0xFA});
  EXPECT_EQ(FindTransaction(dc1dc3, 0x01), 2);
  EXPECT_EQ(FindTransaction(dc1dc3, 0x03), 5);
  EXPECT_EQ(FindTransaction(dc1dc3, 0x02), -1);

  const Bytes twice =
      InBuffer({0x50, 0x32, 0x01, 0x01, 0x02, 0x01, 0x01, 0x05, 0xAA, 0xBB, 0x03, 0xFA});
  EXPECT_EQ(FindTransaction(twice, 0x01), 5);
}

TEST(FindTransaction, AbsentInShortFramesAndFramesWithoutEnd) {
  EXPECT_EQ(FindTransaction(InBuffer({0x50, 0x70, 0xFA}), 0x70), -1);
  EXPECT_EQ(FindTransaction(InBuffer({0x50, 0x32, 0x01, 0x01, 0x04}), 0x01), -1);
}

TEST(FindTransaction, LooksOnlyBeforeTheFirstEtxSfPair) {
  // A data byte pair 03 FA inside DC3 ends the walk early: the DC3 starting at
  // 5 lies beyond the end found at 7 - 2 = 5.
  const Bytes early = InBuffer(
      {0x50, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x03, 0xFA, 0x00, 0x11, 0xAA, 0xBB, 0x03, 0xFA});
  EXPECT_EQ(FindTransaction(early, 0x01), 2);
  EXPECT_EQ(FindTransaction(early, 0x03), -1);
}

TEST(FindTransaction, CutBackFrameHidesItsLastTransaction) {
  // As the reply check leaves a repeated partial reply: DC1, then DC3's TRANS
  // and LNG where the CRC would stand.
  const Bytes cut = InBuffer({0x51, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x03, 0xFA});
  EXPECT_EQ(FindTransaction(cut, 0x01), 2);
  EXPECT_EQ(FindTransaction(cut, 0x03), -1);
}

TEST(FindTransaction, HostileLengthsStayInsideTheBuffer) {
  // LNG bytes that point far beyond the frame end the walk; nothing is read
  // outside a buffer that ends right at SF.
  const Bytes hostile = {0x50, 0x32, 0x01, 0xFF, 0x02, 0x00, 0xAA, 0xBB, 0x03, 0xFA};
  EXPECT_EQ(FindTransaction(hostile, 0x01), 2);
  EXPECT_EQ(FindTransaction(hostile, 0x02), -1);
  const Bytes tiny = {0x50, 0x20};
  EXPECT_THROW(FindTransaction(tiny, 0x01), ERangeError);
}

}  // namespace
}  // namespace dartline
