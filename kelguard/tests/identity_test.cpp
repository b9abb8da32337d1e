// A board's identity: the slot bound, product ID and name, serial numbers,
// the custom EEPROM area and the lookups over several boards.
#include <cstring>

#include "kelguard_fixture.h"
#include "kelsim/storage_board.h"

namespace kelguard_test {
namespace {

constexpr uint8_t ReqEEPROM = 0xA2;
constexpr uint16_t SerialAddress = 0x1DF8;
constexpr uint16_t CustomArea = 0x1E00;

std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

class Identity : public KelguardTest {
 protected:
  static void SetSerial(const BoardPtr& b, const std::vector<uint8_t>& bytes) {
    b->Model<kelsim::EepromModel>()->Write(SerialAddress, bytes);
  }
  static void SetCustom(const BoardPtr& b, uint32_t offset, const std::vector<uint8_t>& bytes) {
    b->Model<kelsim::EepromModel>()->Write(CustomArea + offset, bytes);
  }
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

// ---- Serial numbers ---------------------------------------------------------

struct SerialCase {
  const char* what;
  std::vector<uint8_t> stored;
  uint32_t code;
  uint64_t serial;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.what; }

class SerialNumbers : public Identity, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialNumbers, ReadFromTheEEPROMAndNoneIsAllOnes) {
  const SerialCase& c = GetParam();
  auto board = LoadWithOne();
  SetSerial(board, c.stored);
  uint64_t serial = 0x1111;
  EXPECT_THAT(k.QuerySerialNumber(0, &serial), IsResult(c.code));
  EXPECT_EQ(serial, c.serial);
  EXPECT_EQ(Setups(board), std::vector<SetupPacket>{In(ReqEEPROM, SerialAddress, 0, 8)});
}

INSTANTIATE_TEST_SUITE_P(
    Values, SerialNumbers,
    ::testing::Values(
        SerialCase{"a serial number", Le64(0x0123456789ABCDEF), 0, 0x0123456789ABCDEF},
        SerialCase{"all zero bytes", Le64(0), ERROR_NOT_SUPPORTED, ~uint64_t{0}},
        SerialCase{"all ones", Le64(~uint64_t{0}), ERROR_NOT_SUPPORTED, ~uint64_t{0}}));

// Only a failed read can mean a vanished board. An answer that comes short
// is 13 whatever the thread's last error held before, and leaves the slot.
struct SerialFault {
  const char* what;
  Fault::Action action;
  uint32_t error;
  uint32_t bytes;
  uint32_t code;
  bool removed;
};

void PrintTo(const SerialFault& c, std::ostream* os) { *os << c.what; }

class SerialFaults : public Identity, public ::testing::WithParamInterface<SerialFault> {};

TEST_P(SerialFaults, OnlyAFailedReadReachesTheRemoval) {
  const SerialFault& c = GetParam();
  auto board = LoadWithOne();
  board->InjectFault(FaultOn(RequestKind::ControlIn, c.action, c.error, c.bytes, ReqEEPROM));
  SetLastError(ERROR_DEVICE_REMOVED);  // stale, from some earlier call
  uint64_t serial = 0x2222;
  EXPECT_THAT(k.QuerySerialNumber(0, &serial), IsResult(c.code));
  EXPECT_EQ(serial, 0x2222u) << "nothing stored";
  uint32_t pid = 0;
  EXPECT_THAT(k.QueryCardID(0, &pid), IsResult(c.removed ? ERROR_DEVICE_REMOVED : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SerialFaults,
    ::testing::Values(
        SerialFault{"short answer", Fault::Action::Short, 0, 4, ERROR_INVALID_DATA, false},
        SerialFault{"empty answer", Fault::Action::Short, 0, 0, ERROR_INVALID_DATA, false},
        SerialFault{"stall", Fault::Action::Fail, ERROR_GEN_FAILURE, 0, ERROR_GEN_FAILURE, false},
        SerialFault{"failure without an error", Fault::Action::Fail, 0, 0, ERROR_GEN_FAILURE,
                    false},
        SerialFault{"board gone", Fault::Action::Fail, ERROR_DEVICE_NOT_CONNECTED, 0,
                    ERROR_DEVICE_REMOVED, true}));

// ---- Lookups ----------------------------------------------------------------

TEST_F(Identity, LookupBySerialNumberFindsTheFirstBoardAndLeavesTheLastError) {
  auto boards = LoadWith({0x8080, 0x8081, 0x8080, 0x8080});
  SetSerial(boards[0], Le64(0));
  SetSerial(boards[1], Le64(0xAB));
  SetSerial(boards[2], Le64(0xCD));
  SetSerial(boards[3], Le64(0xCD));
  ASSERT_EQ(k.Kelguard_CloseDevice(1), 0u);
  struct Case {
    uint64_t serial;
    uint32_t slot;
  } cases[] = {{0xCD, 2}, {0xAB, 0xFFFFFFFF}, {~uint64_t{0}, 0xFFFFFFFF}, {0, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SetLastError(777);
    EXPECT_EQ(k.GetDeviceBySerialNumber(c.serial), c.slot) << std::hex << c.serial;
    EXPECT_EQ(GetLastError(), 777u);
  }
}

TEST_F(Identity, LookupByCustomByteTellsOneSeveralOrNone) {
  auto boards = LoadWith({0x8080, 0x8080, 0x8081});
  SetCustom(boards[0], 0, {0x11});
  SetCustom(boards[1], 0, {0x5A});
  SetCustom(boards[2], 0, {0x5A});
  struct Case {
    uint8_t byte;
    uint32_t slot;
    uint32_t outcome;
  } cases[] = {{0x11, 0, 0}, {0x5A, 1, ERROR_DUP_NAME}, {0x22, 0xFFFFFFFF, ERROR_FILE_NOT_FOUND}};
  for (const Case& c : cases) {
    SetLastError(777);
    EXPECT_EQ(k.GetDeviceByEEPROMByte(c.byte), c.slot) << int{c.byte};
    EXPECT_THAT(GetLastError(), IsResult(c.outcome)) << int{c.byte};
  }
}

TEST_F(Identity, LookupByCustomDataMatchesTheRangeExactly) {
  auto boards = LoadWith({0x8080, 0x8080});
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 1);
  SetCustom(boards[1], 0, all);
  SetLastError(777);
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 256, all.data()), 1u);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(k.GetDeviceByEEPROMData(250, 6, all.data() + 250), 1u);
  EXPECT_EQ(k.GetDeviceByEEPROMData(250, 7, all.data() + 250), 0xFFFFFFFFu) << "past the area";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 257, all.data()), 0xFFFFFFFFu);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_BAD_LENGTH));
  // The empty pattern asks only whether slot 0 holds a board.
  SetLastError(777);
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), 777u);
  ASSERT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 777u);
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 4, reinterpret_cast<void*>(uintptr_t{8})), 0xFFFFFFFFu);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INTERNAL_ERROR));
}

// ---- Custom EEPROM ----------------------------------------------------------

TEST_F(Identity, CustomReadsStayInsideTheArea) {
  auto board = LoadWithOne();
  SetCustom(board, 255, {0x9C});
  uint8_t buf[4] = {};
  uint32_t size = 1;
  EXPECT_EQ(k.CustomEEPROMRead(0, 255, &size, buf), 0u);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buf[0], 0x9C);
  size = 2;
  EXPECT_THAT(k.CustomEEPROMRead(0, 255, &size, buf), IsResult(ERROR_BAD_LENGTH));
  size = 0;
  EXPECT_THAT(k.CustomEEPROMRead(0, 256, &size, buf), IsResult(ERROR_SEEK));
  EXPECT_THAT(k.CustomEEPROMWrite(0, 256, 0, buf), IsResult(ERROR_SEEK));
  EXPECT_THAT(k.CustomEEPROMWrite(0, 200, 57, buf), IsResult(ERROR_BAD_LENGTH));
  EXPECT_EQ(Setups(board), std::vector<SetupPacket>{In(ReqEEPROM, 0x1EFF, 0, 1)});
}

TEST_F(Identity, CustomWritesGoInPiecesOf32) {
  auto board = LoadWithOne();
  std::vector<uint8_t> data(70);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(k.CustomEEPROMWrite(0, 0, 70, data.data()), 0u);
  EXPECT_EQ(k.CustomEEPROMWrite(0, 100, 0, nullptr), 0u);
  const std::vector<SetupPacket> want = {Out(ReqEEPROM, 0x1E00, 0, 32), Out(ReqEEPROM, 0x1E20, 0, 32),
                                         Out(ReqEEPROM, 0x1E40, 0, 6), Out(ReqEEPROM, 0x1E64, 0, 0)};
  EXPECT_EQ(Setups(board), want);
  EXPECT_EQ(board->Model<kelsim::EepromModel>()->Read(CustomArea, 70), data);
  // A piece that fails ends the write; those before it stay written.
  board->InjectFault([] {
    Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE, 0, ReqEEPROM);
    f.nth = 2;
    return f;
  }());
  std::vector<uint8_t> zeros(70, 0);
  EXPECT_THAT(k.CustomEEPROMWrite(0, 0, 70, zeros.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(board->Model<kelsim::EepromModel>()->Read(CustomArea, 33),
            [&] {
              std::vector<uint8_t> v(33, 0);
              v[32] = 33;
              return v;
            }());
}

// The caller's bytes are taken whole before the first piece goes: a buffer
// that runs into memory it cannot read writes nothing.
TEST_F(Identity, CustomWriteFromAShortBufferWritesNothing) {
  auto board = LoadWithOne();
  kelsim::testing::GuardedPages pages(PROT_READ | PROT_WRITE);
  EXPECT_THAT(k.CustomEEPROMWrite(0, 0, 256, pages.Tail(255)), IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(Setups(board).empty());
  EXPECT_EQ(k.CustomEEPROMWrite(0, 0, 40, pages.Tail(40)), 0u);
  EXPECT_EQ(board->Model<kelsim::EepromModel>()->Read(CustomArea, 40),
            std::vector<uint8_t>(40, 0x5A));
}

}  // namespace
}  // namespace kelguard_test
