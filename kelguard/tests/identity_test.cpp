// A board's identity as Kelguard alone gives it: the slot bound, the card
// queries and the lookup by the empty pattern. What Kelguard shares with
// Kelbus (the product name, serial numbers, the lookups, the custom EEPROM
// area, the chip reset) is tested against both libraries in Kelcommon.
#include "kelguard_fixture.h"

namespace kelguard_test {
namespace {

class Identity : public KelguardTest {
 protected:
  // Marks a slot removed: its board goes, and a write finds it gone.
  void Remove(const BoardPtr& b, uint32_t slot) {
    bus.Unplug(b);
    ASSERT_THAT(k.DO_WriteAll(slot, 0), IsResult(ERROR_DEVICE_REMOVED));
  }
};

// The result bounds a slot loop: one more than the highest present slot.
TEST_F(Identity, NumCardsIsTheHighestPresentSlotPlusOne) {
  auto boards = LoadWith({0x8080, 0x8080, 0x8080, 0x8080});
  Remove(boards[1], 1);
  Remove(boards[2], 2);
  EXPECT_EQ(k.GetNumCards(), 4u) << "boards in slots 0 and 3";
  Remove(boards[3], 3);
  EXPECT_EQ(k.GetNumCards(), 1u);
  Remove(boards[0], 0);
  EXPECT_EQ(k.GetNumCards(), 0u);
}

TEST_F(Identity, CardInfoServesOnlyThePointersGiven) {
  auto board = LoadWithOne(0x8081);
  EXPECT_EQ(k.QueryCardInfo(0, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_TRUE(board->Log().empty()) << "nothing asked";
  uint32_t pid = 0;
  uint32_t base = 0;
  uint32_t nameSize = 20;
  char name[20] = {};
  EXPECT_EQ(k.QueryCardInfo(0, &pid, &base, &nameSize, name), 0u);
  EXPECT_EQ(pid, 0x8081u);
  EXPECT_EQ(base, 0x8000u);
  EXPECT_EQ(nameSize, 10u);
  EXPECT_STREQ(name, "Board 8081");
  base = 0;
  EXPECT_EQ(k.QueryCardInfo(0, nullptr, &base, nullptr, nullptr), 0u);
  EXPECT_EQ(base, 0x8000u);
  EXPECT_THAT(k.QueryCardID(0, nullptr), IsResult(ERROR_INVALID_ACCESS));
  EXPECT_THAT(k.QueryCardName(0, nullptr, name), IsResult(ERROR_INVALID_ACCESS));
  EXPECT_THAT(k.QueryCardID(1, &pid), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(k.QueryCardID(32, &pid), IsResult(ERROR_INVALID_INDEX));
}

// The queries look for new boards when their slot holds none.
TEST_F(Identity, QueriesFindABoardPluggedAfterLoad) {
  Load();
  Plug(0x8081);
  uint32_t pid = 0;
  EXPECT_EQ(k.QueryCardID(KELGUARD_DI_ONLY, &pid), ERROR_FILE_NOT_FOUND)
      << "a special index is resolved before any scan";
  EXPECT_EQ(k.QueryCardID(0, &pid), 0u);
  EXPECT_EQ(pid, 0x8081u);
}

// ---- Lookups ----------------------------------------------------------------

// Kelguard's empty pattern asks only whether slot 0 holds a board, and
// leaves the last error (the lookups both USB libraries share are tested in
// Kelcommon).
TEST_F(Identity, LookupByTheEmptyPatternAsksWhetherSlot0HoldsABoard) {
  LoadWith({0x8080, 0x8080});
  SetLastError(777);
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), 777u);
  ASSERT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 777u);
}

}  // namespace
}  // namespace kelguard_test
