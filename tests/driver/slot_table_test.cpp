// The host reaches operations by their position in the virtual table, so the
// positions are part of the interface. Under the Itanium C++ ABI a pointer to
// a virtual member holds 1 + the byte offset of its vtable entry.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "dartline/ro30.hpp"

namespace dartline {
namespace {

// Turns a pointer to a virtual member into its table position. With 8-byte pointers, slot 3 lies
// at offset 24 and is held as 25, and (25 - 1) / 8 gives 3 back.
template <typename Pmf>
std::ptrdiff_t SlotOf(Pmf pmf) {
  // Under this ABI such a pointer is two words, the entry and an adjustment to this; only the
  // first is used. The assertion stops the build where the layout has another size.
  static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  std::memcpy(raw, &pmf, sizeof raw);
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual member";
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Inserting, removing or reordering a virtual member shifts those declared after it, so new
// operations belong behind the last slot. A virtual destructor counts too, as it takes two
// entries.
TEST(SlotTable, DriverOperationsSitInTheirSlots) {
  EXPECT_EQ(SlotOf(&ROD30::Slot0), 0);
  EXPECT_EQ(SlotOf(&ROD30::GetVersionText), 1);
  EXPECT_EQ(SlotOf(&ROD30::SetChannelState), 2);
  EXPECT_EQ(SlotOf(&ROD30::GetChannelState), 3);
  EXPECT_EQ(SlotOf(&ROD30::StopPump), 4);
  EXPECT_EQ(SlotOf(&ROD30::Reserved5), 5);
  EXPECT_EQ(SlotOf(&ROD30::ReadFillingAndUnlock), 6);
  EXPECT_EQ(SlotOf(&ROD30::ReadTotals), 7);
  EXPECT_EQ(SlotOf(&ROD30::Reserved8), 8);
  EXPECT_EQ(SlotOf(&ROD30::ReadFilling), 9);
  EXPECT_EQ(SlotOf(&ROD30::PollStatus), 10);
  EXPECT_EQ(SlotOf(&ROD30::SetPrice), 11);
  EXPECT_EQ(SlotOf(&ROD30::Reserved12), 12);
  EXPECT_EQ(SlotOf(&ROD30::PresetVolume), 13);
  EXPECT_EQ(SlotOf(&ROD30::PresetAmount), 14);
  EXPECT_EQ(SlotOf(&ROD30::Authorize), 15);
  EXPECT_EQ(SlotOf(&ROD30::SetupChannel), 16);
  EXPECT_EQ(SlotOf(&ROD30::Reserved17), 17);
  EXPECT_EQ(SlotOf(&ROD30::SetPumpParameters), 18);
  EXPECT_EQ(SlotOf(&ROD30::AuthorizeEx), 19);
  EXPECT_EQ(SlotOf(&ROD30::QueryOption), 20);
  EXPECT_EQ(SlotOf(&ROD30::GetPumpState), 21);
  EXPECT_EQ(SlotOf(&ROD30::StopPumpEx), 22);
  EXPECT_EQ(SlotOf(&ROD30::HaltPump), 23);
}

// Reserved5 and Reserved15 pin both ends of the reserved run, so a placeholder lost or added
// between them shows up at Reserved15 and at the operations behind it.
TEST(SlotTable, DispatcherOperationsSitInTheirSlots) {
  EXPECT_EQ(SlotOf(&PortDispatcher::Reserved0), 0);
  EXPECT_EQ(SlotOf(&PortDispatcher::GetLineError), 1);
  EXPECT_EQ(SlotOf(&PortDispatcher::SetLineError), 2);
  EXPECT_EQ(SlotOf(&PortDispatcher::SetLineStatus), 3);
  EXPECT_EQ(SlotOf(&PortDispatcher::GetLineStatus), 4);
  EXPECT_EQ(SlotOf(&PortDispatcher::Reserved5), 5);
  EXPECT_EQ(SlotOf(&PortDispatcher::Reserved15), 15);
  EXPECT_EQ(SlotOf(&PortDispatcher::Transact), 16);
  EXPECT_EQ(SlotOf(&PortDispatcher::ConfigureLine), 17);
  EXPECT_EQ(SlotOf(&PortDispatcher::Reserved18), 18);
  EXPECT_EQ(SlotOf(&PortDispatcher::SetReplyCheck), 19);
  EXPECT_EQ(SlotOf(&PortDispatcher::Reserved20), 20);
  EXPECT_EQ(SlotOf(&PortDispatcher::SetLineInit), 21);
}

}  // namespace
}  // namespace dartline
