// When rows the broker took but head office never receipted go again: on
// explicit times, so each step of the schedule is seen.
#include <gtest/gtest.h>

#include "uplink/awaiting_receipts.hpp"

namespace dartline::uplink {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<std::int64_t>;

class Schedule : public ::testing::Test {
 protected:
  AwaitingReceipts rows{100ms, 400ms};
  const AwaitingReceipts::Time t0 = std::chrono::steady_clock::now();
  AwaitingReceipts::Time At(std::chrono::milliseconds ms) const { return t0 + ms; }
  void Add(const Seqs& seqs, std::chrono::milliseconds at) {
    for (const auto s : seqs) rows.Add(s, At(at));
  }
};

TEST_F(Schedule, OldestFirstOneRoundAtATimeTheWaitDoublingToItsCap) {
  Add({1, 2, 3, 4, 5}, 0ms);
  EXPECT_EQ(rows.TakeDue(At(99ms), 3), Seqs{});
  EXPECT_EQ(rows.TakeDue(At(100ms), 3), (Seqs{1, 2, 3}));  // at most a window
  EXPECT_FALSE(rows.Contains(1));
  Add({1, 2, 3}, 100ms);  // sent again, the broker took them again
  // 4 and 5 are due, but this round waits for its receipts first.
  EXPECT_EQ(rows.TakeDue(At(199ms), 10), Seqs{});
  // None came: the wait doubles, and only what waited that long goes.
  EXPECT_EQ(rows.TakeDue(At(200ms), 10), (Seqs{4, 5}));
  EXPECT_EQ(rows.wait(), 200ms);
  Add({4, 5}, 200ms);
  EXPECT_EQ(rows.TakeDue(At(300ms), 10), Seqs{});
  EXPECT_EQ(rows.TakeDue(At(400ms), 10), Seqs{});  // the round ended: 400 ms now
  EXPECT_EQ(rows.wait(), 400ms);
  EXPECT_EQ(rows.TakeDue(At(500ms), 10), (Seqs{1, 2, 3}));
  Add({1, 2, 3}, 550ms);                           // the broker slow to take them: due at 950
  EXPECT_EQ(rows.TakeDue(At(600ms), 10), Seqs{});  // 4 and 5 are due, the round is not over
  EXPECT_EQ(rows.TakeDue(At(900ms), 10), (Seqs{4, 5}));
  EXPECT_EQ(rows.wait(), 400ms);  // never beyond the cap
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(Schedule, AReceiptForgetsItsRowsAndBringsTheWaitBack) {
  Add({1, 2, 3, 4}, 0ms);
  EXPECT_EQ(rows.TakeDue(At(100ms), 2), (Seqs{1, 2}));
  Add({1, 2}, 100ms);
  EXPECT_EQ(rows.TakeDue(At(200ms), 2), (Seqs{3, 4}));  // no receipt: this round waits 200 ms
  Add({3, 4}, 200ms);
  // A receipt for part of the round: the rest of it ends no later than the
  // first wait from now, 350 ms instead of 400. It passes over 1 and 2 (sent
  // again at 100 ms, unanswered): they wait from now.
  rows.Receipted({3, 3}, At(250ms));
  EXPECT_FALSE(rows.Contains(3));
  EXPECT_EQ(rows.wait(), 100ms);
  // 4 unanswered at the round's end: the wait doubles, counted from 250 ms.
  EXPECT_EQ(rows.TakeDue(At(350ms), 10), Seqs{});
  EXPECT_EQ(rows.wait(), 200ms);
  EXPECT_EQ(rows.TakeDue(At(449ms), 10), Seqs{});
  EXPECT_EQ(rows.TakeDue(At(450ms), 10), (Seqs{1, 2, 4}));
  Add({1, 2, 4}, 450ms);
  // The whole round answered for: the wait is back at its start.
  rows.Receipted({1, 2}, At(460ms));
  rows.Receipted({4, 4}, At(470ms));
  EXPECT_EQ(rows.size(), 0u);
  Add({5}, 480ms);
  EXPECT_EQ(rows.TakeDue(At(580ms), 10), Seqs{5});
}

TEST_F(Schedule, ABacklogHeadOfficeWorksThroughWaitsFromTheLastReceipt) {
  for (int s = 1; s <= 6; ++s) Add({s}, std::chrono::milliseconds(s));
  rows.Receipted({1, 2}, At(90ms));
  EXPECT_EQ(rows.TakeDue(At(150ms), 10), Seqs{});  // taken at 3 to 6 ms, yet not due
  rows.Receipted({3, 3}, At(180ms));
  EXPECT_EQ(rows.TakeDue(At(279ms), 10), Seqs{});
  // Head office stopped answering: what is left goes again.
  EXPECT_EQ(rows.TakeDue(At(280ms), 10), (Seqs{4, 5, 6}));

  AwaitingReceipts skipped{100ms, 400ms};
  for (int s = 1; s <= 4; ++s) skipped.Add(s, At(std::chrono::milliseconds(s)));
  skipped.Receipted({2, 2}, At(50ms));   // passes over 1
  skipped.Receipted({3, 3}, At(140ms));  // 4 is still ahead
  EXPECT_EQ(skipped.TakeDue(At(149ms), 10), Seqs{});
  EXPECT_EQ(skipped.TakeDue(At(150ms), 10), Seqs{1});
}

}  // namespace
}  // namespace dartline::uplink
