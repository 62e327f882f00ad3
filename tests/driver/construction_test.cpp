/*
 * Checks a newly built ROD30 and the host calls that need no exchange with a pump: the factories,
 * the option byte, the table layout, the version text, the channel state and channel setup. A
 * ScriptedDispatcher takes the place of the port and keeps the calls it receives in port.calls, so
 * a test can check their order or that there were none. Each test declares the dispatcher before
 * the driver, so the port outlives the object that holds its address. Channels and pumps count
 * from 1 to 32, and a channel outside that range must raise ERangeError.
 */
#include <gtest/gtest.h>

#include <memory>

#include "dartline/ro30.hpp"
#include "platform/application.hpp"
#include "support/scripted_dispatcher.hpp"

namespace dartline {
namespace {

using testing::Op;
using testing::ScriptedDispatcher;

TEST(Construction, StartsWithLinksGoodAndTablesZero) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0x1234, &port));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Port, &port);
  // The second factory argument is read back from the application object, not from the driver.
  EXPECT_EQ(platform::TheApplication().Handle(), 0x1234u);
  for (int c = 1; c <= 32; ++c) {
    EXPECT_EQ(d->GetChannelState(static_cast<std::uint8_t>(c)), 1);
    for (int p = 1; p <= 32; ++p) {
      EXPECT_EQ(d->TxSeq[c][p], 0);
      EXPECT_EQ(d->PumpState[c][p].Status, 0);
      // Not every entry starts at zero: Returned begins at 0xC0, and the channel state above at 1.
      EXPECT_EQ(d->PumpState[c][p].Returned, 0xC0);
      EXPECT_EQ(d->PartialLen[c][p], 0);
      EXPECT_EQ(d->Prices[c][p][6], 0);
    }
  }
  EXPECT_TRUE(port.calls.empty()) << "construction must not touch the line";
}

// Line threads write their channel's entries on every exchange; entries of
// two channels on one cache line would make each thread wait for the other's
// core. Indexing and its range check stay as they were.
template <typename Table>
void ExpectChannelsApart(Table& table, const char* name) {
  // Gives the number of the cache line an address falls in, taking 64 bytes to a line.
  const auto line = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) / 64; };
  for (int c = 1; c < 32; ++c) {
    const auto* row = &table[c];
    const auto* last = reinterpret_cast<const std::uint8_t*>(row) + sizeof(*row) - 1;
    EXPECT_LT(line(last), line(&table[c + 1])) << name << " channels " << c << ", " << c + 1;
  }
  EXPECT_THROW(table[0], ERangeError) << name;
  EXPECT_THROW(table[33], ERangeError) << name;
  std::size_t rows = 0;
  // Iteration must visit the same rows as indexing, starting at channel 1 and in ascending order;
  // rows is raised before it is used as the index.
  for (auto& row : table) {
    EXPECT_EQ(&row, &table[static_cast<int>(++rows)]) << name;
  }
  EXPECT_EQ(rows, 32u) << name;
}

TEST(Construction, EveryChannelsEntriesSitOnCacheLinesOfTheirOwn) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  ExpectChannelsApart(d->ChannelState, "ChannelState");
  ExpectChannelsApart(d->AwaitedAddress, "AwaitedAddress");
  ExpectChannelsApart(d->AwaitedTx, "AwaitedTx");
  ExpectChannelsApart(d->TxSeq, "TxSeq");
  ExpectChannelsApart(d->PumpState, "PumpState");
  ExpectChannelsApart(d->PollCount, "PollCount");
  ExpectChannelsApart(d->PartialLen, "PartialLen");
  ExpectChannelsApart(d->PartialReply, "PartialReply");
  ExpectChannelsApart(d->Prices, "Prices");
  ExpectChannelsApart(d->SelectedNozzle, "SelectedNozzle");
  ExpectChannelsApart(d->NozzleCount, "NozzleCount");
  ExpectChannelsApart(d->LastNozzle, "LastNozzle");
  // A host's reference into a table still reaches the driver's entry.
  std::uint8_t& state = d->ChannelState[7];
  state = 9;
  EXPECT_EQ(d->GetChannelState(7), 9);
}

// An option byte and the settings it must decode to. The low three bits give the fixed nozzle,
// 0x10 sets presetAmountAsVolume and 0x20 sets amountFromPrice, so 0x37 = 0x20 + 0x10 + 7 means
// nozzle 7 with both flags.
struct OptionCase {
  std::uint8_t options;
  std::uint8_t fixedNozzle;
  bool amountFromPrice;
  bool presetAmountAsVolume;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, DecodesTheOptionByte) {
  const OptionCase& c = GetParam();
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(c.options, 0, &port));
  EXPECT_EQ(d->FixedNozzle, c.fixedNozzle);
  EXPECT_EQ(d->AmountFromPrice, c.amountFromPrice);
  EXPECT_EQ(d->PresetAmountAsVolume, c.presetAmountAsVolume);
}

// 0xC8 sets just the bits that none of the three settings uses (0x80, 0x40 and 0x08), so it must
// decode like 0. The rows 0x10 and 0x20 set one flag each, which would expose swapped flags.
INSTANTIATE_TEST_SUITE_P(OptionByte, Options,
                         ::testing::Values(OptionCase{0x37, 7, true, true},
                                           OptionCase{0xC8, 0, false, false},
                                           OptionCase{0x10, 0, false, true},
                                           OptionCase{0x20, 0, true, false},
                                           OptionCase{0x03, 3, false, false}));

TEST(Construction, Vezero25IgnoresItsTrailingArguments) {
  ScriptedDispatcher port;
  // 0x35 gives nozzle 5 and both flags, so a second factory that passed on 0 instead would differ
  // in all three settings.
  std::unique_ptr<ROD30> a(GetRO30(0x35, 7, &port));
  std::unique_ptr<ROD30> b(GetVezero25(0x35, 7, &port, -1, 2, 0x7FFFFFFF, 0, 99));
  EXPECT_EQ(b->FixedNozzle, a->FixedNozzle);
  EXPECT_EQ(b->AmountFromPrice, a->AmountFromPrice);
  EXPECT_EQ(b->PresetAmountAsVolume, a->PresetAmountAsVolume);
  EXPECT_EQ(b->Port, a->Port);
  EXPECT_EQ(b->PumpState[32][32].Returned, 0xC0);
  EXPECT_EQ(b->ChannelState[32], 1);
}

// The constructor must stay reachable for derived classes and set up the tables by itself, without
// the factory function.
TEST(Construction, HostCanDeriveAndConstructDirectly) {
  struct Host : ROD30 {
    using ROD30::ROD30;
  };
  ScriptedDispatcher port;
  auto d = std::make_unique<Host>(0x20, 5, &port);
  EXPECT_TRUE(d->AmountFromPrice);
  EXPECT_EQ(d->ChannelState[1], 1);
}

TEST(HostOperations, VersionTextIsExactly31Bytes) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  ShortString s;
  // 0xAA occurs nowhere in the expected bytes, so a position left unwritten fails its comparison.
  s.fill(0xAA);
  d->GetVersionText(s);
  const std::uint8_t expected[31] = {0x1E, 0x76, 0x32, 0x2E, 0x35, 0x30, 0x23, 0xCF,
                                     0xF0, 0xEE, 0xF2, 0xEE, 0xEA, 0xEE, 0xEB, 0x20,
                                     0xEA, 0x20, 0x44, 0x72, 0x65, 0x73, 0x73, 0x65,
                                     0x72, 0x20, 0x57, 0x61, 0x79, 0x6E, 0x65};
  for (int i = 0; i < 31; ++i) EXPECT_EQ(s[i], expected[i]) << "byte " << i;
  EXPECT_EQ(s[31], 0xAA) << "nothing past the text is written";
}

TEST(HostOperations, ChannelStateStoresAnyByteAndChecksTheChannel) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  d->SetChannelState(5, 7);
  EXPECT_EQ(d->GetChannelState(5), 7);
  EXPECT_EQ(d->GetChannelState(6), 1);
  EXPECT_THROW(d->SetChannelState(0, 1), ERangeError);
  EXPECT_THROW(d->SetChannelState(33, 1), ERangeError);
  EXPECT_THROW(d->GetChannelState(255), ERangeError);
}

TEST(HostOperations, QueryOptionAnswersKindsOneToThree) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  for (int kind : {1, 2, 3}) {
    // 55 is a marker: an answered kind must overwrite it with 0, while a refused kind must leave
    // the caller's variable alone.
    int32 value = 55;
    EXPECT_TRUE(d->QueryOption(kind, value));
    EXPECT_EQ(value, 0);
  }
  for (int kind : {0, 4, -1}) {
    int32 value = 55;
    EXPECT_FALSE(d->QueryOption(kind, value));
    EXPECT_EQ(value, 55);
  }
}

TEST(HostOperations, ReservedSlotsChangeNothing) {
  ScriptedDispatcher port;
  // 0x11 makes the fixed nozzle 1, so a reserved slot that reset the settings to zero would be
  // noticed.
  std::unique_ptr<ROD30> d(GetRO30(0x11, 0, &port));
  d->Reserved5(-1);
  d->Reserved8(1, 2, 3, 4, 5, 6, 7);
  d->Reserved12(0, 0, 0);
  d->Reserved17(99, -99, 0);
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(d->FixedNozzle, 1);
  EXPECT_EQ(d->ChannelState[1], 1);
}

TEST(HostOperations, Slot0IsAbstract) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  // Host above overrides nothing and can still be built, so Slot0 is not pure virtual in C++
  // terms; it is the call that raises.
  EXPECT_THROW(d->Slot0(), EAbstractError);
}

TEST(ChannelSetup, RegistersInitThenClearsOnlyThatChannel) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  // Entry 0 is filled too, so the test can see that setup clears from 1 upwards. Channel 4 is the
  // neighbour that must keep its values.
  for (int p = 0; p <= 32; ++p) {
    d->TxSeq[3][p] = 9;
    d->TxSeq[4][p] = 9;
  }
  d->SetupChannel(3);
  // The order matters: the handler is registered first, then the line is configured. The assertion
  // also guards the indexing below.
  ASSERT_EQ(port.calls.size(), 2u);
  EXPECT_EQ(port.calls[0].op, Op::SetLineInit);
  EXPECT_EQ(port.calls[0].line, 3);
  EXPECT_EQ(port.calls[1].op, Op::ConfigureLine);
  EXPECT_EQ(port.calls[1].line, 3);
  EXPECT_EQ(port.calls[1].a, 15);
  EXPECT_EQ(port.calls[1].b, 9600);
  EXPECT_EQ(d->TxSeq[3][0], 9) << "entry 0 keeps its value";
  for (int p = 1; p <= 32; ++p) {
    EXPECT_EQ(d->TxSeq[3][p], 0);
    EXPECT_EQ(d->TxSeq[4][p], 9);
  }
}

TEST(ChannelSetup, RegisteredHandlerReinitialisesTheLine) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  d->SetupChannel(2);
  d->TxSeq[2][7] = 5;
  // Drops the calls made by SetupChannel, so that only those of the handler are counted below.
  port.calls.clear();
  ASSERT_TRUE(port.inits[2]);
  // The handler refers to the driver itself, so it may be run only while d is alive.
  EXPECT_EQ(port.inits[2].target(), d.get());
  // Running the handler clears the sequence numbers and configures the line again, but does not
  // register itself a second time, hence one call instead of two.
  port.inits[2](2);
  EXPECT_EQ(d->TxSeq[2][7], 0);
  ASSERT_EQ(port.calls.size(), 1u);
  EXPECT_EQ(port.calls[0].op, Op::ConfigureLine);
}

TEST(ChannelSetup, BadChannelRaisesBeforeAnythingChanges) {
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> d(GetRO30(0, 0, &port));
  EXPECT_THROW(d->SetupChannel(33), ERangeError);
  // The handler was registered; the line was not configured.
  ASSERT_EQ(port.calls.size(), 1u);
  EXPECT_EQ(port.calls[0].op, Op::SetLineInit);
  port.calls.clear();
  EXPECT_THROW(d->SetupChannel(0), ERangeError);
  // 257 is 0x101, whose low byte is 1: narrowed to a byte before the check, it would pass as
  // channel 1.
  EXPECT_THROW(d->SetupChannel(257), ERangeError) << "must not alias line 1";
  // InitChannel must check the channel itself, since it can be called without SetupChannel.
  EXPECT_THROW(d->InitChannel(0), ERangeError);
  for (const auto& call : port.calls) EXPECT_NE(call.op, Op::ConfigureLine);
}

}  // namespace
}  // namespace dartline
