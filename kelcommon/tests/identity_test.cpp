// A board's identity as Kelbus and Kelguard both read it: the product name,
// serial numbers, the lookups over several boards, the custom EEPROM area
// and the chip reset, each case run against both libraries
// (usb_libraries.h).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "kelsim/utility_board.h"
#include "usb_libraries.h"

namespace kelcommon_test {
namespace {

// Standard USB GET_DESCRIPTOR request code, which the product-name query must send.
constexpr uint8_t ReqGetDescriptor = 0x06;
// wValue for a string descriptor: type 3 in the high byte and index 2 in the low byte.
constexpr uint16_t ProductString = 0x0302;
constexpr uint8_t ReqEEPROM = 0xA2;
constexpr uint8_t ReqControllerMemory = 0xA0;
constexpr uint16_t CPUControl = 0xE600;
// The serial number takes 8 bytes here, so it ends exactly where the custom area begins: 0x1DF8 +
// 8 = 0x1E00.
constexpr uint16_t SerialAddress = 0x1DF8;
// Start of the 256-byte custom area; the range tests below treat offsets 0 to 255 as inside it.
constexpr uint16_t CustomArea = 0x1E00;

// Little-endian bytes as the EEPROM holds a serial. For example, Le64(0xAB) gives AB 00 00 00 00
// 00 00 00, which the libraries read back as serial 0xAB.
std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Byte i is seed + 7*i mod 256, so Pattern(3, 0x30) is 30 37 3E. Because 7 is odd, any 256
// consecutive bytes are all different, so a copy that is shifted or short shows up in a
// comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// Shared by the plain per-library suite and the table-driven suites. Its helpers write the
// simulated EEPROM directly, so they add nothing to the control log that the tests compare
// afterwards.
template <class Param>
class IdentityTest : public UsbLibraryTest<Param> {
 protected:
  static void SetSerial(const BoardPtr& b, const std::vector<uint8_t>& bytes) {
    IdentityTest::Eeprom(b)->Write(SerialAddress, bytes);
  }
  // The offset is relative to CustomArea, the same way the libraries' custom calls take their
  // start.
  static void SetCustom(const BoardPtr& b, uint32_t offset, const std::vector<uint8_t>& bytes) {
    IdentityTest::Eeprom(b)->Write(CustomArea + offset, bytes);
  }
};

class Identity : public IdentityTest<const Library*> {};
// Runs each Identity test once for every library in kLibraries.
INSTANTIATE_TEST_SUITE_P(Libraries, Identity, ::testing::ValuesIn(kLibraries));

// ---- Product name --------------------------------------------------------------

struct NameCase {
  const char* what;
  const char* boardName;               // UTF-8, as the board's descriptor holds it
  // The caller's buffer size in characters, passed in and overwritten with the name's length.
  uint32_t nameSize;
  // When set, the control-in reply is truncated to this many bytes, including the descriptor's
  // 2-byte header.
  std::optional<uint32_t> replyBytes;  // a reply cut short to this many bytes
  uint16_t asked;                      // wLength of the request
  uint32_t length;                     // the size out
  std::string written;                 // what lands in the buffer (a NUL counts)
};

// The wider name is "Wächter €", 9 characters, the euro sign outside
// Latin-1. At most 255 bytes are asked for, whatever the caller's size;
// only characters that arrived are copied.
constexpr const char kWaechter[] = "W\xC3\xA4" "chter \xE2\x82\xAC";
// The request length is min(2 + 2*nameSize, 255) without wrapping: size 3 asks 8, size 20 asks 42,
// and sizes 200 and 0xFFFFFFFF both ask 255. The copy holds min(nameSize, length) characters, plus
// a NUL only when nameSize exceeds the length. With 8 bytes arrived, only 3 characters (6 bytes
// after the header) can be copied, yet the length stays 9.
const NameCase kNames[] = {
    {"room for three characters", "ABCDEF", 3, {}, 8, 6, "ABC"},
    {"room for the characters alone", "ABCDEF", 6, {}, 14, 6, "ABCDEF"},
    {"room for the zero", "ABCDEF", 7, {}, 16, 6, std::string("ABCDEF\0", 7)},
    {"a larger buffer", "ABCDEF", 20, {}, 42, 6, std::string("ABCDEF\0", 7)},
    {"the length alone", "ABCDEF", 0, {}, 2, 6, ""},
    {"a size past a descriptor", "ABCDEF", 0xFFFFFFFF, {}, 255, 6, std::string("ABCDEF\0", 7)},
    {"the length of a wider name", kWaechter, 0, {}, 2, 9, ""},
    {"the characters of a wider name", kWaechter, 9, {}, 20, 9, "W\xE4" "chter ?"},
    {"a wider name and its zero", kWaechter, 10, {}, 22, 9,
     std::string("W\xE4" "chter ?\0", 10)},
    {"a wider name in a large buffer", kWaechter, 200, {}, 255, 9,
     std::string("W\xE4" "chter ?\0", 10)},
    {"a size that would overflow", kWaechter, 0xFFFFFFFF, {}, 255, 9,
     std::string("W\xE4" "chter ?\0", 10)},
    {"three characters arrived", kWaechter, 20, 8, 42, 9, std::string("W\xE4" "c\0", 4)},
    {"one byte arrived", kWaechter, 20, 1, 42, 0, ""},
};

class ProductNames : public IdentityTest<LibraryCase<NameCase>> {};
INSTANTIATE_TEST_SUITE_P(Libraries, ProductNames,
                         ::testing::ValuesIn(EveryLibraryWith(kNames)));

TEST_P(ProductNames, LengthAndCopy) {
  const NameCase& c = GetParam().c;
  auto board = LoadWithOne();
  board->SetName(c.boardName);
  // The injected fault shortens the board's answer to the descriptor request.
  if (c.replyBytes)
    board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, *c.replyBytes));
  // The buffer is prefilled with 'x' so any byte written beyond the expected text shows up below.
  std::string buffer(300, 'x');
  uint32_t nameSize = c.nameSize;
  ASSERT_EQ(QueryName(0, &nameSize, buffer.data()), 0u);
  EXPECT_EQ(nameSize, c.length);
  EXPECT_EQ(buffer.substr(0, c.written.size()), c.written);
  // Checks the 20 bytes after the expected text; a NUL written when there was no room, or an extra
  // character, would fail here.
  EXPECT_EQ(buffer.substr(c.written.size(), 20), std::string(20, 'x')) << "nothing more written";
  const auto requests = Controls(board);
  // Exactly one request is sent; no retry is made after a short answer, and no second request for
  // the rest of the name.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].setup, In(ReqGetDescriptor, ProductString, 0, c.asked));
  // The header, as the library's transfer layer frames it, must carry the same request, value and
  // length as the setup packet.
  EXPECT_EQ(requests[0].header,
            kelsim::testing::CyControlHeader(0xC0, ReqGetDescriptor, ProductString, 0, c.asked));
}

// The board's length byte is only a claim: the characters converted are
// those that arrived, and the claimed length is reported.
TEST_P(Identity, ALyingNameLengthNeverReadsPastTheAnswer) {
  auto board = LoadWithOne();
  board->OnControl(ReqGetDescriptor, kelsim::Direction::In,
                   [](const SetupPacket&, std::span<const uint8_t>) {
                     // The length byte 250 claims (250 - 2) / 2 = 124 characters, but only 8 bytes
                     // arrive: the 2-byte header plus 'X', U+0100 and 'Z' in UTF-16LE.
                     return kelsim::Reply{{250, 3, 'X', 0, 0x00, 0x01, 'Z', 0}, 0};
                   });
  char name[200];
  std::memset(name, '#', sizeof name);
  uint32_t size = sizeof name;
  ASSERT_EQ(QueryName(0, &size, name), 0u);
  // The size reports the claimed 124, not the 3 characters that were actually present.
  EXPECT_EQ(size, 124u);
  EXPECT_EQ(std::string(name, 4), std::string("X?Z\0", 4));  // U+0100 is not Latin-1
  // Only 3 characters and the NUL are written, although the 200-byte buffer had room for the
  // claimed length.
  EXPECT_EQ(name[4], '#');
}

TEST_P(Identity, AFailedNameReadLeavesTheSize) {
  auto board = LoadWithOne();
  // Runs once for each error, checking that the code passes through unchanged and that the size is
  // left alone on a failed read.
  for (DWORD error : {ERROR_GEN_FAILURE, ERROR_SEM_TIMEOUT}) {
    board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, error, 0,
                               ReqGetDescriptor));
    uint32_t size = 10;
    char name[10] = {};
    EXPECT_THAT(QueryName(0, &size, name), IsResult(error));
    // The caller's size of 10 is not replaced by zero or by any length.
    EXPECT_EQ(size, 10u);
  }
}

// ---- Serial numbers ---------------------------------------------------------

struct SerialCase {
  const char* what;
  std::vector<uint8_t> stored;
  uint32_t code;
  uint64_t serial;
};

// Both all-zero and all-one bytes are treated as "no serial": the call answers ERROR_NOT_SUPPORTED
// and still stores all ones.
const SerialCase kSerialCases[] = {
    {"a serial number", Le64(0x0123456789ABCDEF), 0, 0x0123456789ABCDEF},
    {"all zero bytes", Le64(0), ERROR_NOT_SUPPORTED, ~uint64_t{0}},
    {"all ones", Le64(~uint64_t{0}), ERROR_NOT_SUPPORTED, ~uint64_t{0}},
};

class SerialNumbers : public IdentityTest<LibraryCase<SerialCase>> {};
INSTANTIATE_TEST_SUITE_P(Libraries, SerialNumbers,
                         ::testing::ValuesIn(EveryLibraryWith(kSerialCases)));

TEST_P(SerialNumbers, ReadFromTheEEPROMAndNoneIsAllOnes) {
  const SerialCase& c = GetParam().c;
  auto board = LoadWithOne();
  SetSerial(board, c.stored);
  // The starting value 0x1111 shows that the output is written even when the call fails, as in the
  // no-serial cases.
  uint64_t serial = 0x1111;
  EXPECT_THAT(k.SerialNumber(0, &serial), IsResult(c.code));
  EXPECT_EQ(serial, c.serial);
  const auto reads = Controls(board);
  ASSERT_EQ(reads.size(), 1u);
  // The serial comes from a single 8-byte EEPROM read at SerialAddress.
  EXPECT_EQ(reads[0].setup, In(ReqEEPROM, SerialAddress, 0, 8));
}

TEST_P(Identity, EveryBoardReadsTheSerialTheBusGaveIt) {
  auto boards = LoadWith(2);
  for (uint32_t slot = 0; slot < 2; ++slot) {
    uint64_t serial = 0;
    EXPECT_EQ(k.SerialNumber(slot, &serial), 0u);
    // Each slot's serial matches the one its simulated board was given on the bus.
    EXPECT_EQ(serial, boards[slot]->Serial());
  }
}

// Only a failed read can mean a vanished board. An answer that comes short
// is the library's own code whatever the thread's last error held before,
// and leaves the slot as it was.
struct SerialFault {
  const char* what;
  Fault::Action action;
  uint32_t error;
  uint32_t bytes;
  std::optional<uint32_t> code;  // none: the library's code for a short read
  bool removed;
};

// A short or empty answer gives each library's own code (shortSerialRead). A failure with no error
// left is reported as ERROR_GEN_FAILURE. Only "device not connected" becomes ERROR_DEVICE_REMOVED
// and removes the board.
const SerialFault kSerialFaults[] = {
    {"short answer", Fault::Action::Short, 0, 4, std::nullopt, false},
    {"empty answer", Fault::Action::Short, 0, 0, std::nullopt, false},
    {"stall", Fault::Action::Fail, ERROR_GEN_FAILURE, 0, ERROR_GEN_FAILURE, false},
    {"failure without an error", Fault::Action::Fail, 0, 0, ERROR_GEN_FAILURE, false},
    {"board gone", Fault::Action::Fail, ERROR_DEVICE_NOT_CONNECTED, 0, ERROR_DEVICE_REMOVED, true},
};

class SerialFaults : public IdentityTest<LibraryCase<SerialFault>> {};
INSTANTIATE_TEST_SUITE_P(Libraries, SerialFaults,
                         ::testing::ValuesIn(EveryLibraryWith(kSerialFaults)));

TEST_P(SerialFaults, OnlyAFailedReadMarksTheSlotRemoved) {
  const SerialFault& c = GetParam().c;
  auto board = LoadWithOne();
  board->InjectFault(FaultOn(RequestKind::ControlIn, c.action, c.error, c.bytes, ReqEEPROM));
  // This stale removal code must not influence how a short read is classified.
  SetLastError(ERROR_DEVICE_REMOVED);  // stale, from some earlier call
  uint64_t serial = 0x2222;
  EXPECT_THAT(k.SerialNumber(0, &serial), IsResult(c.code.value_or(Lib().shortSerialRead)));
  // In every fault case, nothing is stored in the caller's value.
  EXPECT_EQ(serial, 0x2222u) << "nothing stored";
  // The fault affects only the first read: afterwards slot 0 answers normally, or, after a
  // removal, every call on it returns ERROR_DEVICE_REMOVED.
  const uint32_t after = c.removed ? ERROR_DEVICE_REMOVED : 0;
  EXPECT_THAT(k.SerialNumber(0, &serial), IsResult(after));
  uint32_t pid = 0;
  EXPECT_THAT(QueryPID(0, &pid), IsResult(after));
  // This check applies only when the library reports open slots; bit 0 stands for slot 0.
  if (const auto open = OpenSlots()) {
    EXPECT_EQ(*open & 1, c.removed ? 0u : 1u);
  }
}

// ---- Lookups over several boards --------------------------------------------

TEST_P(Identity, LookupBySerialNumberFindsTheFirstBoardAndLeavesTheLastError) {
  auto boards = LoadWith(4);
  SetSerial(boards[0], Le64(0));  // no serial number
  SetSerial(boards[1], Le64(0xAB));
  SetSerial(boards[2], Le64(0xCD));
  SetSerial(boards[3], Le64(0xCD));
  // With slot 1 closed, serial 0xAB belongs to no open board.
  ASSERT_EQ(k.CloseDevice(1), 0u);  // a free slot is passed over
  struct Case {
    uint64_t serial;
    uint32_t slot;
  } cases[] = {{0xCD, 2}, {0xAB, 0xFFFFFFFF}, {~uint64_t{0}, 0xFFFFFFFF}, {0, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SetLastError(777);
    EXPECT_EQ(k.GetDeviceBySerialNumber(c.serial), c.slot) << std::hex << c.serial;
    // Unlike the custom-area lookups, a serial lookup leaves the last error as it was, whether it
    // finds a board or not.
    EXPECT_EQ(GetLastError(), 777u);
  }
}

TEST_P(Identity, LookupByCustomByteTellsOneSeveralOrNone) {
  auto boards = LoadWith(3);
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

// The empty pattern is each library's own question (their own tests).
TEST_P(Identity, LookupByCustomDataMatchesTheRangeExactly) {
  auto boards = LoadWith(3);
  const auto id = Pattern(16, 0x30);
  SetCustom(boards[1], 100, id);
  SetCustom(boards[2], 100, id);
  // Board 2's 16th pattern byte (offset 100 + 15) is overwritten, so all 16 bytes match only board
  // 1, while the first 15 match both boards.
  SetCustom(boards[2], 115, {0});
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
  };
  for (const Case& c : cases) {
    SetLastError(777);
    // The API takes a non-const pointer, hence the const_cast; the pattern is only compared.
    EXPECT_EQ(k.GetDeviceByEEPROMData(c.start, c.size, const_cast<uint8_t*>(c.pattern.data())),
              c.slot)
        << c.what;
    EXPECT_THAT(GetLastError(), IsResult(c.outcome)) << c.what;
  }
}

TEST_P(Identity, LookupByCustomDataMatchesTheWholeAreaAndItsEnd) {
  auto boards = LoadWith(2);
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 1);
  SetCustom(boards[1], 0, all);
  SetLastError(777);
  // A match on the full 256 bytes clears the last error to 0.
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 256, all.data()), 1u);
  EXPECT_EQ(GetLastError(), 0u);
  // 250 + 6 = 256 ends exactly at the area's end and still matches.
  EXPECT_EQ(k.GetDeviceByEEPROMData(250, 6, all.data() + 250), 1u);
  EXPECT_EQ(k.GetDeviceByEEPROMData(250, 7, all.data() + 250), 0xFFFFFFFFu) << "past the area";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(k.GetDeviceByEEPROMData(0, 257, all.data()), 0xFFFFFFFFu);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_BAD_LENGTH));
}

TEST_P(Identity, LookupByCustomDataReportsABadPatternAs1359) {
  LoadWithOne();
  // Addresses 8 and 16 cannot be read as a pattern; each library answers with ERROR_INTERNAL_ERROR
  // (1359) and no slot.
  for (uintptr_t bad : {uintptr_t{8}, uintptr_t{16}}) {
    SetLastError(777);
    EXPECT_EQ(k.GetDeviceByEEPROMData(0, 4, reinterpret_cast<void*>(bad)), 0xFFFFFFFFu);
    EXPECT_THAT(GetLastError(), IsResult(ERROR_INTERNAL_ERROR));
  }
}

// A board whose read comes short never matches, even where the bytes it
// did send agree with the pattern.
TEST_P(Identity, LookupsNeedTheWholePatternToCome) {
  auto boards = LoadWith(2);
  const auto id = Pattern(16, 0x30);
  for (const auto& b : boards) {
    SetCustom(b, 0, {0x5A});
    SetCustom(b, 100, id);
  }
  // Board 1 returns 2 of the 16 bytes, so only board 0 matches, and it is reported as a single
  // match rather than ERROR_DUP_NAME.
  boards[1]->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 2, ReqEEPROM));
  SetLastError(777);
  EXPECT_EQ(k.GetDeviceByEEPROMData(100, 16, const_cast<uint8_t*>(id.data())), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  boards[1]->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 0, ReqEEPROM));
  SetLastError(777);
  EXPECT_EQ(k.GetDeviceByEEPROMByte(0x5A), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  // One EEPROM read per lookup: a short answer is not retried.
  EXPECT_EQ(Controls(boards[1], ReqEEPROM).size(), 2u);
}

// ---- Custom area --------------------------------------------------------------

struct RangeCase {
  const char* what;
  uint32_t start;
  uint32_t size;
  uint32_t code;
};

// A range is accepted when start + size is at most 256, for example 250 + 6 or 0 + 256. A start of
// 256 or more is ERROR_SEEK, even with size 0; otherwise an overrun such as 200 + 57 = 257 is
// ERROR_BAD_LENGTH.
const RangeCase kRanges[] = {
    {"start 250 size 6", 250, 6, 0},
    {"start 250 size 7", 250, 7, ERROR_BAD_LENGTH},
    {"start 255 size 1", 255, 1, 0},
    {"start 255 size 2", 255, 2, ERROR_BAD_LENGTH},
    {"start 0 size 256", 0, 256, 0},
    {"start 200 size 57", 200, 57, ERROR_BAD_LENGTH},
    {"start 256 size 0", 256, 0, ERROR_SEEK},
    {"start 256 size 1", 256, 1, ERROR_SEEK},
};

class CustomRange : public IdentityTest<LibraryCase<RangeCase>> {};
INSTANTIATE_TEST_SUITE_P(Libraries, CustomRange,
                         ::testing::ValuesIn(EveryLibraryWith(kRanges)));

// A range inside the area is one read, and a write in pieces of 32 bytes;
// one outside sends nothing.
TEST_P(CustomRange, BoundsAreCheckedBeforeAnyRequest) {
  const RangeCase& c = GetParam().c;
  auto board = LoadWithOne();
  const auto stored = Pattern(256, 3);
  SetCustom(board, 0, stored);
  std::vector<uint8_t> in(300, 0xEE);
  uint32_t size = c.size;
  // The slot-0 read and write run on the same range, so both must give the same code.
  EXPECT_THAT(k.CustomEEPROMRead(0, c.start, &size, in.data()), IsResult(c.code));
  const auto written = Pattern(c.size, 0x90);
  EXPECT_THAT(k.CustomEEPROMWrite(0, c.start, c.size, const_cast<uint8_t*>(written.data())),
              IsResult(c.code));
  // The size is left unchanged in both cases, success and failure.
  EXPECT_EQ(size, c.size);
  if (c.code != 0) {
    // Rejected ranges are refused before any control request is sent.
    EXPECT_TRUE(Controls(board).empty());
    return;
  }
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + c.size, stored.begin() + c.start));
  EXPECT_EQ(Eeprom(board)->Read(CustomArea + c.start, c.size), written);
  const auto address = [&](uint32_t at) { return uint16_t(CustomArea + c.start + at); };
  std::vector<SetupPacket> want = {In(ReqEEPROM, address(0), 0, uint16_t(c.size))};
  for (uint32_t at = 0; at < c.size; at += 32)
    want.push_back(Out(ReqEEPROM, address(at), 0, uint16_t(std::min<uint32_t>(32, c.size - at))));
  EXPECT_EQ(ControlSetups(board), want);
}

TEST_P(Identity, CustomWriteGoesInPiecesOf32Bytes) {
  auto board = LoadWithOne();
  auto data = Pattern(70, 1);
  ASSERT_EQ(k.CustomEEPROMWrite(0, 0, 70, data.data()), 0u);
  const auto writes = Controls(board);
  ASSERT_EQ(writes.size(), 3u);
  // 70 bytes are split as 32 + 32 + 6, each piece at CustomArea plus its offset.
  const uint16_t at[] = {0x1E00, 0x1E20, 0x1E40};
  const size_t len[] = {32, 32, 6};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].setup, Out(ReqEEPROM, at[i], 0, uint16_t(len[i])));
    EXPECT_EQ(writes[i].outData.size(), len[i]);
    EXPECT_TRUE(std::equal(writes[i].outData.begin(), writes[i].outData.end(),
                           data.begin() + 32 * i));
  }
  EXPECT_EQ(Eeprom(board)->Read(CustomArea, 70), data);
  // A write of nothing still sends one request.
  for (uint16_t start : {9, 100}) {
    board->ClearLog();
    // A zero-length write with a null buffer still succeeds and sends a single request with no
    // data.
    ASSERT_EQ(k.CustomEEPROMWrite(0, start, 0, nullptr), 0u);
    EXPECT_EQ(ControlSetups(board),
              std::vector<SetupPacket>{Out(ReqEEPROM, uint16_t(CustomArea + start), 0)});
  }
}

TEST_P(Identity, CustomWriteStopsAtTheFirstFailingPiece) {
  auto board = LoadWithOne();
  SetCustom(board, 0, std::vector<uint8_t>(100, 0));
  Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE, 0, ReqEEPROM);
  // Makes the second piece fail, so the first write succeeds and the second fails.
  f.nth = 2;
  board->InjectFault(f);
  auto data = Pattern(100, 1);
  EXPECT_THAT(k.CustomEEPROMWrite(0, 0, 100, data.data()), IsResult(ERROR_GEN_FAILURE));
  // No third piece is attempted after the failure.
  EXPECT_EQ(Controls(board).size(), 2u);
  const auto stored = Eeprom(board)->Read(CustomArea, 100);
  EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 32, data.begin()))
      << "the first piece stays written";
  // Bytes 32 to 99 keep their previous zeros, so nothing beyond the first piece is written.
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 32, stored.end()), std::vector<uint8_t>(68, 0));
}

TEST_P(Identity, CustomCallsOnBadIndexesAndMemory) {
  auto board = LoadWithOne();
  uint8_t byte = 0;
  uint32_t size = 1;
  // Index 40 is reported as an invalid index; index 3, empty with only one board loaded, is
  // reported as not found.
  EXPECT_THAT(k.CustomEEPROMRead(40, 0, &size, &byte), IsResult(ERROR_INVALID_INDEX));
  EXPECT_THAT(k.CustomEEPROMRead(3, 0, &size, &byte), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(k.CustomEEPROMWrite(40, 0, 1, &byte), IsResult(ERROR_INVALID_INDEX));
  // A null size pointer gives ERROR_INTERNAL_ERROR, while an unreadable data address gives
  // ERROR_NOACCESS.
  EXPECT_THAT(k.CustomEEPROMRead(0, 0, nullptr, &byte), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(k.CustomEEPROMRead(0, 0, &size, reinterpret_cast<void*>(16)),
              IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.CustomEEPROMWrite(0, 0, 4, reinterpret_cast<void*>(16)), IsResult(ERROR_NOACCESS));
}

// The caller's bytes are taken whole before the first piece goes: a buffer
// that runs into memory it cannot read writes nothing.
TEST_P(Identity, CustomWriteFromAShortBufferWritesNothing) {
  auto board = LoadWithOne();
  const auto before = Eeprom(board)->Read(CustomArea, 256);
  kelsim::testing::GuardedPages pages(PROT_READ | PROT_WRITE);
  // As used here, Tail(n) has n accessible bytes before the guard. Writing 256 bytes from 255, or
  // 40 from 39, runs into the guard.
  EXPECT_THAT(k.CustomEEPROMWrite(0, 0, 256, pages.Tail(255)), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.CustomEEPROMWrite(0, 200, 40, pages.Tail(39)), IsResult(ERROR_NOACCESS));
  // The overrun is caught before the first 32-byte piece is sent, so no request reaches the board
  // at all.
  EXPECT_TRUE(ControlSetups(board).empty());
  EXPECT_EQ(Eeprom(board)->Read(CustomArea, 256), before);
  // A buffer that fits entirely before the guard is written in full; its bytes are 0x5A, as
  // checked below.
  ASSERT_EQ(k.CustomEEPROMWrite(0, 0, 40, pages.Tail(40)), 0u);
  EXPECT_EQ(Eeprom(board)->Read(CustomArea, 40), std::vector<uint8_t>(40, 0x5A));
  ASSERT_EQ(k.CustomEEPROMWrite(0, 0, 255, pages.Tail(255)), 0u);
  EXPECT_EQ(Eeprom(board)->Read(CustomArea, 255), std::vector<uint8_t>(255, 0x5A));
}

// ---- Chip reset -----------------------------------------------------------------

TEST_P(Identity, ResetChipHoldsThenReleasesTheProcessor) {
  auto board = LoadWithOne();
  auto controller = board->Model<kelsim::ControllerModel>();
  // Bad indexes are rejected before any traffic, so the log is still empty.
  EXPECT_THAT(k.ResetChip(40), IsResult(ERROR_INVALID_INDEX));
  EXPECT_THAT(k.ResetChip(3), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(board->Log().empty());
  ASSERT_EQ(k.ResetChip(0), 0u);
  const auto writes = Controls(board);
  ASSERT_EQ(writes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Two one-byte writes to CPUControl: 1 holds the processor, then 0 releases it.
    EXPECT_EQ(writes[i].setup, Out(ReqControllerMemory, CPUControl, 0, 1));
    EXPECT_EQ(writes[i].outData, std::vector<uint8_t>{uint8_t(i == 0 ? 1 : 0)});
  }
  // The model sees exactly one restart and does not remain held in reset.
  EXPECT_EQ(controller->Restarts(), 1u);
  EXPECT_FALSE(controller->HeldInReset());

  board->ClearLog();
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE));
  EXPECT_THAT(k.ResetChip(0), IsResult(ERROR_GEN_FAILURE));
  // Because the hold write fails, only one request is sent and the release is never attempted.
  EXPECT_EQ(Controls(board).size(), 1u) << "no release after a failed hold";
}

}  // namespace
}  // namespace kelcommon_test
