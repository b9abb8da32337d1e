// EEPROM, flash and device identity: serial numbers, the custom area, the
// lookups over several boards, flash pieces and sectors, and the chip reset.
#include <cstring>
#include <numeric>

#include "kelsim/storage_board.h"
#include "kelsim/utility_board.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::testing::GuardedPages;
using kelsim::Transport;

constexpr uint8_t ReqEEPROM = 0xA2;
constexpr uint8_t ReqFlash = 0xB5;
constexpr uint8_t ReqErase = 0xFC;
constexpr uint16_t SerialAddress = 0x1DF8;
constexpr uint16_t CustomArea = 0x1E00;
constexpr uint16_t FlashPid = 0x8071;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

class Storage : public SimBus {
 protected:
  // Plugs the boards, scans, and forgets the requests of the scan.
  std::vector<BoardPtr> PlugAll(std::initializer_list<uint16_t> pids) {
    std::vector<BoardPtr> boards;
    for (uint16_t pid : pids) boards.push_back(Plug(pid));
    Rescan();
    for (const auto& b : boards) {
      EXPECT_NE(GetDevices(), 0u);
      b->ClearLog();
    }
    return boards;
  }
  static std::shared_ptr<kelsim::EepromModel> Eeprom(const BoardPtr& b) {
    return b->Model<kelsim::EepromModel>();
  }
  static std::shared_ptr<kelsim::FlashModel> Flash(const BoardPtr& b) {
    return b->Model<kelsim::FlashModel>();
  }
  static void SetSerial(const BoardPtr& b, std::vector<uint8_t> bytes) {
    Eeprom(b)->Write(SerialAddress, bytes);
  }
  static void SetCustom(const BoardPtr& b, uint32_t offset, const std::vector<uint8_t>& bytes) {
    Eeprom(b)->Write(CustomArea + offset, bytes);
  }
};

// ---- Serial numbers --------------------------------------------------------

struct SerialCase {
  const char* what;
  std::vector<uint8_t> stored;
  uint32_t code;
  uint64_t serial;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.what; }

class SerialNumbers : public Storage, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialNumbers, ReadFromTheEEPROMAndNoneIsAllOnes) {
  const SerialCase& c = GetParam();
  auto board = PlugAll({0x8002})[0];
  SetSerial(board, c.stored);
  uint64_t serial = 0x1111;
  EXPECT_THAT(GetDeviceSerialNumber(0, &serial), IsResult(c.code));
  EXPECT_EQ(serial, c.serial);
  const auto reads = Controls(board, ReqEEPROM);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].setup, (kelsim::SetupPacket{0xC0, ReqEEPROM, SerialAddress, 0, 8}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, SerialNumbers,
    ::testing::Values(
        SerialCase{"a serial number", Le64(0x0123456789ABCDEF), 0, 0x0123456789ABCDEF},
        SerialCase{"all zero bytes", Le64(0), ERROR_NOT_SUPPORTED, ~uint64_t{0}},
        SerialCase{"all ones", Le64(~uint64_t{0}), ERROR_NOT_SUPPORTED, ~uint64_t{0}}));

TEST_F(Storage, EveryBoardReadsTheSerialTheBusGaveIt) {
  auto boards = PlugAll({0x8002, 0x8040});
  for (uint32_t slot = 0; slot < 2; ++slot) {
    uint64_t serial = 0;
    EXPECT_EQ(GetDeviceSerialNumber(slot, &serial), 0u);
    EXPECT_EQ(serial, boards[slot]->Serial());
  }
}

// Only a failed request can mean a vanished board: an answer that comes
// short is 38 and leaves the slot as it was.
struct SerialFault {
  const char* what;
  Fault::Action action;
  uint32_t error;
  uint32_t bytes;
  uint32_t code;
  bool removed;
};

void PrintTo(const SerialFault& c, std::ostream* os) { *os << c.what; }

class SerialFaults : public Storage, public ::testing::WithParamInterface<SerialFault> {};

TEST_P(SerialFaults, OnlyARemovalErrorMarksTheSlotRemoved) {
  const SerialFault& c = GetParam();
  auto board = PlugAll({0x8002})[0];
  board->InjectFault(FaultOn(RequestKind::ControlIn, c.action, c.error, c.bytes, ReqEEPROM));
  uint64_t serial = 0x2222;
  EXPECT_THAT(GetDeviceSerialNumber(0, &serial), IsResult(c.code));
  EXPECT_EQ(serial, 0x2222u) << "nothing stored";
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), c.removed ? ERROR_DEVICE_REMOVED : 0u);
  EXPECT_EQ(GetDevices() & 1, c.removed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SerialFaults,
    ::testing::Values(
        SerialFault{"short answer", Fault::Action::Short, 0, 4, ERROR_HANDLE_EOF, false},
        SerialFault{"empty answer", Fault::Action::Short, 0, 0, ERROR_HANDLE_EOF, false},
        SerialFault{"stall", Fault::Action::Fail, ERROR_GEN_FAILURE, 0, ERROR_GEN_FAILURE, false},
        SerialFault{"board gone", Fault::Action::Fail, ERROR_DEVICE_NOT_CONNECTED, 0,
                    ERROR_DEVICE_REMOVED, true}));

TEST_F(Storage, UniqueStrCopiesAtMostEightLowOrderBytes) {
  auto board = PlugAll({0x8002})[0];
  SetSerial(board, Le64(0x0807060504030201));
  struct Case {
    uint32_t size;
    size_t copied;
  } cases[] = {{4, 4}, {8, 8}, {20, 8}, {0, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> out(24, 0xEE);
    uint32_t size = c.size;
    EXPECT_EQ(GetDeviceUniqueStr(0, &size, out.data()), 0u);
    EXPECT_EQ(size, c.size) << "Size is not written back";
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], i < c.copied ? i + 1 : 0xEE) << "size " << c.size << " byte " << i;
  }
  SetSerial(board, Le64(0));
  std::vector<uint8_t> out(8, 0xEE);
  uint32_t size = 8;
  EXPECT_EQ(GetDeviceUniqueStr(0, &size, out.data()), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
}

// ---- Lookups over several boards ---------------------------------------------

TEST_F(Storage, LookupBySerialNumberFindsTheFirstBoardAndLeavesTheLastError) {
  auto boards = PlugAll({0x8002, 0x8040, 0x8002, 0x8006});
  SetSerial(boards[0], Le64(0));  // no serial number
  SetSerial(boards[1], Le64(0xAB));
  SetSerial(boards[2], Le64(0xCD));
  SetSerial(boards[3], Le64(0xCD));
  ASSERT_EQ(Kelbus_CloseDevice(1), 0u);  // a free slot is passed over
  struct Case {
    uint64_t serial;
    uint32_t slot;
  } cases[] = {{0xCD, 2}, {0xAB, 0xFFFFFFFF}, {~uint64_t{0}, 0xFFFFFFFF}, {0, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SetLastError(777);
    EXPECT_EQ(GetDeviceBySerialNumber(c.serial), c.slot) << std::hex << c.serial;
    EXPECT_EQ(GetLastError(), 777u);
  }
}

TEST_F(Storage, LookupByCustomByteTellsOneSeveralOrNone) {
  auto boards = PlugAll({0x8002, 0x8040, 0x8002});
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
    EXPECT_EQ(GetDeviceByEEPROMByte(c.byte), c.slot) << int{c.byte};
    EXPECT_THAT(GetLastError(), IsResult(c.outcome)) << int{c.byte};
  }
}

TEST_F(Storage, LookupByCustomDataMatchesTheRangeExactly) {
  auto boards = PlugAll({0x8002, 0x8040, 0x8002});
  const auto id = Pattern(16, 0x30);
  SetCustom(boards[1], 100, id);
  SetCustom(boards[2], 100, id);
  boards[2]->Model<kelsim::EepromModel>()->Write(CustomArea + 115, std::vector<uint8_t>{0});
  const auto whole = Eeprom(boards[0])->Read(CustomArea, 256);
  struct Case {
    const char* what;
    uint32_t start;
    std::vector<uint8_t> pattern;
    uint32_t size;
    uint32_t slot;
    uint32_t outcome;
  } cases[] = {
      {"the pattern of one board", 100, id, 16, 1, 0},
      {"its first 15 bytes, on two boards", 100, id, 15, 1, ERROR_DUP_NAME},
      {"the whole area of board 0", 0, whole, 256, 0, 0},
      {"more than the area", 0, std::vector<uint8_t>(257), 257, 0xFFFFFFFF, ERROR_BAD_LENGTH},
      {"a range past the area", 250, std::vector<uint8_t>(7), 7, 0xFFFFFFFF,
       ERROR_FILE_NOT_FOUND},
      {"a start past the area", 256, {0}, 1, 0xFFFFFFFF, ERROR_FILE_NOT_FOUND},
      {"nothing: the first board", 5, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SetLastError(777);
    EXPECT_EQ(GetDeviceByEEPROMData(c.start, c.size, const_cast<uint8_t*>(c.pattern.data())),
              c.slot)
        << c.what;
    EXPECT_THAT(GetLastError(), IsResult(c.outcome)) << c.what;
  }
}

// A board whose read comes short never matches, even where the bytes it
// did send agree with the pattern.
TEST_F(Storage, LookupsNeedTheWholePatternToCome) {
  auto boards = PlugAll({0x8002, 0x8002});
  const auto id = Pattern(16, 0x30);
  for (const auto& b : boards) {
    SetCustom(b, 0, {0x5A});
    SetCustom(b, 100, id);
  }
  boards[1]->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 2, ReqEEPROM));
  SetLastError(777);
  EXPECT_EQ(GetDeviceByEEPROMData(100, 16, const_cast<uint8_t*>(id.data())), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  boards[1]->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 0, ReqEEPROM));
  SetLastError(777);
  EXPECT_EQ(GetDeviceByEEPROMByte(0x5A), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Controls(boards[1], ReqEEPROM).size(), 2u);
}

TEST_F(Storage, LookupByCustomDataReportsABadPatternAs1359) {
  PlugAll({0x8002});
  SetLastError(777);
  EXPECT_EQ(GetDeviceByEEPROMData(0, 4, reinterpret_cast<void*>(16)), 0xFFFFFFFFu);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INTERNAL_ERROR));
}

// ---- Custom area -------------------------------------------------------------

struct RangeCase {
  uint32_t start;
  uint32_t size;
  uint32_t code;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.start << "+" << c.size; }

class CustomRange : public Storage, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(CustomRange, BoundsAreCheckedBeforeAnyRequest) {
  const RangeCase& c = GetParam();
  auto board = PlugAll({0x8002})[0];
  const auto stored = Pattern(256, 3);
  SetCustom(board, 0, stored);
  std::vector<uint8_t> in(300, 0xEE);
  uint32_t size = c.size;
  EXPECT_THAT(CustomEEPROMRead(0, c.start, &size, in.data()), IsResult(c.code));
  const auto written = Pattern(c.size, 0x90);
  EXPECT_THAT(CustomEEPROMWrite(0, c.start, c.size, const_cast<uint8_t*>(written.data())),
              IsResult(c.code));
  if (c.code != 0) {
    EXPECT_TRUE(Controls(board, ReqEEPROM).empty());
    EXPECT_EQ(size, c.size);
    return;
  }
  EXPECT_EQ(size, c.size);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + c.size, stored.begin() + c.start));
  EXPECT_EQ(Eeprom(board)->Read(CustomArea + c.start, c.size), written);
}

INSTANTIATE_TEST_SUITE_P(Bounds, CustomRange,
                         ::testing::Values(RangeCase{250, 6, 0}, RangeCase{250, 7, ERROR_BAD_LENGTH},
                                           RangeCase{255, 1, 0}, RangeCase{255, 2, ERROR_BAD_LENGTH},
                                           RangeCase{0, 256, 0}, RangeCase{256, 0, ERROR_SEEK},
                                           RangeCase{256, 1, ERROR_SEEK}));

TEST_F(Storage, CustomWriteGoesInPiecesOf32Bytes) {
  auto board = PlugAll({0x8002})[0];
  auto data = Pattern(70, 1);
  ASSERT_EQ(CustomEEPROMWrite(0, 0, 70, data.data()), 0u);
  auto writes = Controls(board, ReqEEPROM);
  ASSERT_EQ(writes.size(), 3u);
  const uint16_t at[] = {0x1E00, 0x1E20, 0x1E40};
  const size_t len[] = {32, 32, 6};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].setup, (kelsim::SetupPacket{0x40, ReqEEPROM, at[i], 0, uint16_t(len[i])}));
    EXPECT_TRUE(std::equal(writes[i].outData.begin(), writes[i].outData.end(),
                           data.begin() + 32 * i));
    EXPECT_EQ(writes[i].outData.size(), len[i]);
  }
  board->ClearLog();
  ASSERT_EQ(CustomEEPROMWrite(0, 9, 0, nullptr), 0u);
  writes = Controls(board, ReqEEPROM);
  ASSERT_EQ(writes.size(), 1u) << "a write of nothing still sends one request";
  EXPECT_EQ(writes[0].setup, (kelsim::SetupPacket{0x40, ReqEEPROM, 0x1E09, 0, 0}));
}

TEST_F(Storage, CustomWriteStopsAtTheFirstFailingPiece) {
  auto board = PlugAll({0x8002})[0];
  SetCustom(board, 0, std::vector<uint8_t>(100, 0));
  kelsim::Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE, 0,
                            ReqEEPROM);
  f.nth = 2;
  board->InjectFault(f);
  auto data = Pattern(100, 1);
  EXPECT_THAT(CustomEEPROMWrite(0, 0, 100, data.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(Controls(board, ReqEEPROM).size(), 2u);
  const auto stored = Eeprom(board)->Read(CustomArea, 100);
  EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 32, data.begin()))
      << "the first piece stays written";
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 32, stored.end()), std::vector<uint8_t>(68, 0));
}

TEST_F(Storage, CustomCallsOnBadIndexesAndMemory) {
  PlugAll({0x8002});
  uint8_t byte = 0;
  uint32_t size = 1;
  EXPECT_EQ(CustomEEPROMRead(40, 0, &size, &byte), ERROR_INVALID_INDEX);
  EXPECT_EQ(CustomEEPROMRead(3, 0, &size, &byte), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CustomEEPROMWrite(40, 0, 1, &byte), ERROR_INVALID_INDEX);
  EXPECT_EQ(CustomEEPROMRead(0, 0, nullptr, &byte), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(CustomEEPROMRead(0, 0, &size, reinterpret_cast<void*>(16)), ERROR_NOACCESS);
  EXPECT_EQ(CustomEEPROMWrite(0, 0, 4, reinterpret_cast<void*>(16)), ERROR_NOACCESS);
}

// The caller's bytes are taken whole before the first piece goes: a buffer
// that runs into memory it cannot read writes nothing.
TEST_F(Storage, CustomWriteFromAShortBufferWritesNothing) {
  auto board = PlugAll({0x8002})[0];
  const auto before = Eeprom(board)->Read(CustomArea, 256);
  GuardedPages pages(PROT_READ | PROT_WRITE);
  EXPECT_THAT(CustomEEPROMWrite(0, 0, 256, pages.Tail(255)), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(CustomEEPROMWrite(0, 200, 40, pages.Tail(39)), IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(Controls(board, ReqEEPROM).empty());
  EXPECT_EQ(Eeprom(board)->Read(CustomArea, 256), before);
  ASSERT_EQ(CustomEEPROMWrite(0, 0, 255, pages.Tail(255)), 0u);
  EXPECT_EQ(Eeprom(board)->Read(CustomArea, 255), std::vector<uint8_t>(255, 0x5A));
}

// ---- Flash -------------------------------------------------------------------

TEST_F(Storage, FlashReadGoesInPiecesOf4096BytesAtWordAddresses) {
  auto board = PlugAll({FlashPid})[0];
  const uint32_t base = 0x1F0000;
  const auto stored = Pattern(12000, 5);
  Flash(board)->Write(base, stored);
  std::vector<uint8_t> out(10001, 0xEE);
  uint32_t size = 10001;
  ASSERT_EQ(Kelbus_FlashRead(0, base, &size, out.data()), 0u);
  EXPECT_EQ(size, 10000u) << "an odd size is taken one lower";
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10000, stored.begin()));
  EXPECT_EQ(out[10000], 0xEE);
  const auto reads = Controls(board, ReqFlash);
  ASSERT_EQ(reads.size(), 3u);
  const uint32_t at[] = {base, base + 4096, base + 8192};
  const uint16_t len[] = {4096, 4096, 1808};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(reads[i].setup, (kelsim::SetupPacket{0xC0, ReqFlash, uint16_t(at[i] >> 1),
                                                   uint16_t(at[i] >> 17), len[i]}));
}

TEST_F(Storage, FlashWriteGoesInPiecesOf4096Bytes) {
  auto board = PlugAll({FlashPid})[0];
  auto data = Pattern(8196, 9);
  ASSERT_EQ(Kelbus_FlashWrite(0, 0x20000, 8195, data.data()), 0u);
  const auto writes = Controls(board, ReqFlash);
  ASSERT_EQ(writes.size(), 3u);
  const uint16_t len[] = {4096, 4096, 2};
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t at = 0x20000 + 4096 * uint32_t(i);
    EXPECT_EQ(writes[i].setup, (kelsim::SetupPacket{0x40, ReqFlash, uint16_t(at >> 1),
                                                    uint16_t(at >> 17), len[i]}));
  }
  auto stored = Flash(board)->Read(0x20000, 8196);
  EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 8194, data.begin()));
  EXPECT_EQ(stored[8194], 0xFF) << "an odd size is taken one lower";
}

struct FlashCheck {
  const char* what;
  uint16_t pid;
  uint32_t address;
  uint32_t size;
  uint32_t code;
};

void PrintTo(const FlashCheck& c, std::ostream* os) { *os << c.what; }

class FlashChecks : public Storage, public ::testing::WithParamInterface<FlashCheck> {};

TEST_P(FlashChecks, RefusedBeforeAnyRequest) {
  const FlashCheck& c = GetParam();
  auto board = PlugAll({c.pid})[0];
  std::vector<uint8_t> buffer(8, 0);
  uint32_t size = c.size;
  EXPECT_THAT(Kelbus_FlashRead(0, c.address, &size, buffer.data()), IsResult(c.code));
  EXPECT_THAT(Kelbus_FlashWrite(0, c.address, c.size, buffer.data()), IsResult(c.code));
  if (c.code != 0) {
    EXPECT_TRUE(Controls(board, ReqFlash).empty());
    EXPECT_EQ(size, c.size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, FlashChecks,
    ::testing::Values(
        FlashCheck{"no flash", 0x8040, 0, 2, ERROR_INVALID_ACCESS_TO_LOCATION},
        FlashCheck{"the last word", FlashPid, 0x1FFFFE, 2, 0},
        FlashCheck{"a size past the end", FlashPid, 0x1FFFFE, 3, ERROR_BAD_LENGTH},
        FlashCheck{"past the end", FlashPid, 0x200000, 0, ERROR_SEEK},
        FlashCheck{"an odd address", FlashPid, 0x1FFFFD, 3, ERROR_INVALID_PARAMETER},
        FlashCheck{"an odd address, one byte", FlashPid, 1, 1, ERROR_INVALID_PARAMETER}));

// A piece that comes short would be asked again from where it stopped: the
// read ends there with 38 and the bytes that came.
TEST_F(Storage, FlashReadEndsAtAShortPiece) {
  auto board = PlugAll({FlashPid})[0];
  const auto stored = Pattern(9000, 2);
  Flash(board)->Write(0, stored);
  kelsim::Fault f = FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 100, ReqFlash);
  f.nth = 2;
  board->InjectFault(f);
  std::vector<uint8_t> out(9000, 0);
  uint32_t size = 9000;
  EXPECT_THAT(Kelbus_FlashRead(0, 0, &size, out.data()), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(size, 4196u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4196, stored.begin()));
  EXPECT_EQ(Controls(board, ReqFlash).size(), 2u) << "no piece asked again";

  board->ClearLog();
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 0, ReqFlash));
  size = 9000;
  EXPECT_THAT(Kelbus_FlashRead(0, 0, &size, out.data()), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Controls(board, ReqFlash).size(), 1u);
}

TEST_F(Storage, FlashFailuresEndTheCall) {
  auto board = PlugAll({FlashPid})[0];
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, ERROR_GEN_FAILURE, 0,
                             ReqFlash));
  std::vector<uint8_t> data(5000, 1);
  uint32_t size = 5000;
  EXPECT_THAT(Kelbus_FlashRead(0, 0, &size, data.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(size, 5000u);
  kelsim::Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE, 0,
                            ReqFlash);
  board->InjectFault(f);
  board->ClearLog();
  EXPECT_THAT(Kelbus_FlashWrite(0, 0, 5000, data.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(Controls(board, ReqFlash).size(), 1u);
}

TEST_F(Storage, EraseSectorChecksTheSectorAndErasesIt) {
  auto board = PlugAll({FlashPid})[0];
  Flash(board)->Write(31 * 0x10000, std::vector<uint8_t>(0x10000, 0));
  Flash(board)->Write(30 * 0x10000 + 0xFFFE, std::vector<uint8_t>{0x12, 0x34});
  EXPECT_EQ(Kelbus_FlashEraseSector(0, 32), ERROR_SEEK);
  EXPECT_EQ(Kelbus_FlashEraseSector(0, -1), ERROR_SEEK);
  EXPECT_TRUE(Controls(board, ReqErase).empty());
  ASSERT_EQ(Kelbus_FlashEraseSector(0, 31), 0u);
  const auto erases = Controls(board, ReqErase);
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].setup, (kelsim::SetupPacket{0x40, ReqErase, 0, 31, 0}));
  EXPECT_EQ(Flash(board)->Read(31 * 0x10000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
  EXPECT_EQ(Flash(board)->Read(30 * 0x10000 + 0xFFFE, 2), (std::vector<uint8_t>{0x12, 0x34}));
  Plug(0x8040);
  Rescan();
  EXPECT_EQ(Kelbus_FlashEraseSector(1, 0), ERROR_INVALID_ACCESS_TO_LOCATION);
}

// ---- Chip reset --------------------------------------------------------------

TEST_F(Storage, ResetChipHoldsThenReleasesTheProcessor) {
  auto board = PlugAll({0x8002})[0];
  auto controller = board->Model<kelsim::ControllerModel>();
  EXPECT_EQ(Kelbus_ResetChip(40), ERROR_INVALID_INDEX);
  EXPECT_EQ(Kelbus_ResetChip(3), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(board->Log().empty());
  ASSERT_EQ(Kelbus_ResetChip(0), 0u);
  const auto writes = Controls(board, 0xA0);
  ASSERT_EQ(writes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(writes[i].setup, (kelsim::SetupPacket{0x40, 0xA0, 0xE600, 0, 1}));
    EXPECT_EQ(writes[i].outData, std::vector<uint8_t>{uint8_t(i == 0 ? 1 : 0)});
  }
  EXPECT_EQ(controller->Restarts(), 1u);
  EXPECT_FALSE(controller->HeldInReset());

  board->ClearLog();
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE, 0, 0xA0));
  EXPECT_THAT(Kelbus_ResetChip(0), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(Controls(board, 0xA0).size(), 1u) << "no release after a failed hold";
}

}  // namespace
}  // namespace kelbus_test
