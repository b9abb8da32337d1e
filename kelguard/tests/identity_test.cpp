// A board's identity as Kelguard alone gives it: the slot bound, product ID
// and name, and the lookup by the empty pattern. What Kelguard shares with
// Kelbus (serial numbers, the lookups, the custom EEPROM area, the chip
// reset) is tested against both libraries in Kelcommon.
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

struct NameCase {
  const char* what;
  uint32_t nameSize;
  std::optional<uint32_t> replyBytes;  // a reply cut short to this many bytes
  uint16_t asked;                      // wLength of the request
  uint32_t length;                     // NameSize out
  std::string written;                 // what lands in the buffer (a NUL counts)
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class CardNames : public Identity, public ::testing::WithParamInterface<NameCase> {};

// The name "Wächter €" (9 characters) in a buffer of 'x'. Only characters
// that arrived are copied; at most 255 bytes are asked for, whatever the
// caller's size.
TEST_P(CardNames, LengthAndCopy) {
  const NameCase& c = GetParam();
  auto board = LoadWithOne();
  board->SetName("W\xC3\xA4" "chter \xE2\x82\xAC");
  if (c.replyBytes)
    board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, *c.replyBytes));
  std::string buffer(300, 'x');
  uint32_t nameSize = c.nameSize;
  EXPECT_EQ(k.QueryCardName(0, &nameSize, buffer.data()), 0u);
  EXPECT_EQ(nameSize, c.length);
  EXPECT_EQ(buffer.substr(0, c.written.size()), c.written);
  EXPECT_EQ(buffer.substr(c.written.size(), 20), std::string(20, 'x')) << "nothing more written";
  const auto setups = Setups(board);
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0], In(0x06, 0x0302, 0, c.asked));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardNames,
    ::testing::Values(
        NameCase{"length only", 0, {}, 2, 9, ""},
        NameCase{"room for the characters alone", 9, {}, 20, 9, "W\xE4" "chter ?"},
        NameCase{"room for the zero", 10, {}, 22, 9, std::string("W\xE4" "chter ?\0", 10)},
        NameCase{"a large buffer", 200, {}, 255, 9, std::string("W\xE4" "chter ?\0", 10)},
        NameCase{"a size that would overflow", 0xFFFFFFFF, {}, 255, 9,
                 std::string("W\xE4" "chter ?\0", 10)},
        NameCase{"three characters arrived", 20, 8, 42, 9, std::string("W\xE4" "c\0", 4)},
        NameCase{"one byte arrived", 20, 1, 42, 0, ""}));

TEST_F(Identity, AFailedNameReadLeavesTheSize) {
  auto board = LoadWithOne();
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, ERROR_SEM_TIMEOUT));
  uint32_t nameSize = 20;
  char name[20] = {};
  EXPECT_THAT(k.QueryCardName(0, &nameSize, name), IsResult(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(nameSize, 20u);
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
