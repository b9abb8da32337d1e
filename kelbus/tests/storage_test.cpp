// EEPROM, flash and device identity of Kelbus's own: the serial number as a
// unique string, the lookup by the empty pattern, flash pieces and sectors.
// What Kelbus shares with Kelguard (serial numbers, the lookups, the custom
// area, the chip reset) is tested against both libraries in Kelcommon.
#include <cstring>
#include <numeric>

#include "kelsim/storage_board.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::Transport;

// The request code the flash pieces are logged under; reads go as request type 0xC0 and writes as
// 0x40, both with this code, so Controls(board, ReqFlash) picks out both.
constexpr uint8_t ReqFlash = 0xB5;
// The erase request; its setup carries the sector number in the index field, as the erase test
// checks with {0x40, ReqErase, 0, 31, 0}.
constexpr uint8_t ReqErase = 0xFC;
// EEPROM address where SetSerial stores the 8 bytes that GetDeviceUniqueStr hands back.
constexpr uint16_t SerialAddress = 0x1DF8;
// A board whose model has flash; 0x8040 has none and is refused with
// ERROR_INVALID_ACCESS_TO_LOCATION.
constexpr uint16_t FlashPid = 0x8071;

// Byte i is seed + 7*i modulo 256, so seed 5 gives 5, 12, 19, ...; 7 is odd, so the bytes repeat
// only every 256 and a piece stored at the wrong offset shows as a mismatch.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// Little-endian bytes of v: 0x0807060504030201 becomes 01 02 ... 08, which is why the serial test
// expects out[i] == i + 1.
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
    // Clearing every board's log leaves Controls with only the requests the test itself causes,
    // not those of the scan.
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
};

// ---- Serial numbers --------------------------------------------------------

TEST_F(Storage, UniqueStrCopiesAtMostEightLowOrderBytes) {
  auto board = PlugAll({0x8002})[0];
  SetSerial(board, Le64(0x0807060504030201));
  // Requested size against bytes expected: 20 still copies only 8, and 0 copies none.
  struct Case {
    uint32_t size;
    size_t copied;
  } cases[] = {{4, 4}, {8, 8}, {20, 8}, {0, 0}};
  for (const Case& c : cases) {
    // Filled with 0xEE so any byte past the copied count that was written shows up.
    std::vector<uint8_t> out(24, 0xEE);
    uint32_t size = c.size;
    EXPECT_EQ(GetDeviceUniqueStr(0, &size, out.data()), 0u);
    EXPECT_EQ(size, c.size) << "Size is not written back";
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], i < c.copied ? i + 1 : 0xEE) << "size " << c.size << " byte " << i;
  }
  // A serial of all zero bytes is answered with ERROR_NOT_SUPPORTED and nothing copied.
  SetSerial(board, Le64(0));
  std::vector<uint8_t> out(8, 0xEE);
  uint32_t size = 8;
  EXPECT_EQ(GetDeviceUniqueStr(0, &size, out.data()), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
}

// ---- Lookups over several boards ---------------------------------------------

// Kelbus answers the empty pattern with the first board, as a lookup that
// found one (the lookups both USB libraries share are tested in Kelcommon).
TEST_F(Storage, LookupByTheEmptyPatternFindsTheFirstBoard) {
  PlugAll({0x8002, 0x8040, 0x8002});
  // A stale error is set first so the check shows that the lookup itself set ERROR_SUCCESS.
  SetLastError(777);
  // A zero-length pattern with no data still returns slot 0.
  EXPECT_EQ(GetDeviceByEEPROMData(5, 0, nullptr), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
}

// ---- Flash -------------------------------------------------------------------

TEST_F(Storage, FlashReadGoesInPiecesOf4096BytesAtWordAddresses) {
  auto board = PlugAll({FlashPid})[0];
  const uint32_t base = 0x1F0000;
  const auto stored = Pattern(12000, 5);
  Flash(board)->Write(base, stored);
  // One byte more than is read: the odd size 10001 is cut to 10000, so out[10000] must keep its
  // 0xEE.
  std::vector<uint8_t> out(10001, 0xEE);
  uint32_t size = 10001;
  ASSERT_EQ(Kelbus_FlashRead(0, base, &size, out.data()), 0u);
  EXPECT_EQ(size, 10000u) << "an odd size is taken one lower";
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10000, stored.begin()));
  EXPECT_EQ(out[10000], 0xEE);
  const auto reads = Controls(board, ReqFlash);
  ASSERT_EQ(reads.size(), 3u);
  // 10000 bytes split as 4096 + 4096 + 1808; each setup carries the byte address halved, low 16
  // bits in value and the rest in index: 0x1F0000 gives value 0x8000, index 0xF.
  const uint32_t at[] = {base, base + 4096, base + 8192};
  const uint16_t len[] = {4096, 4096, 1808};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(reads[i].setup, (kelsim::SetupPacket{0xC0, ReqFlash, uint16_t(at[i] >> 1),
                                                   uint16_t(at[i] >> 17), len[i]}));
}

TEST_F(Storage, FlashWriteGoesInPiecesOf4096Bytes) {
  auto board = PlugAll({FlashPid})[0];
  auto data = Pattern(8196, 9);
  // 8195 bytes become 8194, sent as 4096 + 4096 + 2, while the buffer holds 8196 so the last
  // copied byte lies inside it.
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
  // Byte 8194 is never written, so it reads back as the model's unwritten value 0xFF.
  EXPECT_EQ(stored[8194], 0xFF) << "an odd size is taken one lower";
}

// One argument case, with the code both Kelbus_FlashRead and Kelbus_FlashWrite must give for it.
struct FlashCheck {
  const char* what;
  uint16_t pid;
  uint32_t address;
  uint32_t size;
  uint32_t code;
};

// Lets gtest print each case by its description.
void PrintTo(const FlashCheck& c, std::ostream* os) { *os << c.what; }

class FlashChecks : public Storage, public ::testing::WithParamInterface<FlashCheck> {};

TEST_P(FlashChecks, RefusedBeforeAnyRequest) {
  const FlashCheck& c = GetParam();
  auto board = PlugAll({c.pid})[0];
  std::vector<uint8_t> buffer(8, 0);
  uint32_t size = c.size;
  EXPECT_THAT(Kelbus_FlashRead(0, c.address, &size, buffer.data()), IsResult(c.code));
  EXPECT_THAT(Kelbus_FlashWrite(0, c.address, c.size, buffer.data()), IsResult(c.code));
  // Refused cases must send no flash request and leave size as given; the accepted case may do
  // either.
  if (c.code != 0) {
    EXPECT_TRUE(Controls(board, ReqFlash).empty());
    EXPECT_EQ(size, c.size);
  }
}

// The cases mark flash as ending at 0x200000: a two-byte word at 0x1FFFFE fits, three bytes there
// do not, 0x200000 itself is refused even for size 0, and an odd address is refused even for one
// byte.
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
  // The second flash read returns only 100 bytes, so the call stops at 4096 + 100 = 4196 bytes
  // with ERROR_HANDLE_EOF.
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
  // Here the first piece returns nothing, so size becomes 0 after a single request.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 0, ReqFlash));
  size = 9000;
  EXPECT_THAT(Kelbus_FlashRead(0, 0, &size, out.data()), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Controls(board, ReqFlash).size(), 1u);
}

TEST_F(Storage, FlashFailuresEndTheCall) {
  auto board = PlugAll({FlashPid})[0];
  // The first read piece fails; size stays 5000, so a failure does not report partial bytes.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, ERROR_GEN_FAILURE, 0,
                             ReqFlash));
  std::vector<uint8_t> data(5000, 1);
  uint32_t size = 5000;
  EXPECT_THAT(Kelbus_FlashRead(0, 0, &size, data.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(size, 5000u);
  // A failing first write piece must also end the call, so only one write request is logged.
  kelsim::Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE, 0,
                            ReqFlash);
  board->InjectFault(f);
  board->ClearLog();
  EXPECT_THAT(Kelbus_FlashWrite(0, 0, 5000, data.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(Controls(board, ReqFlash).size(), 1u);
}

TEST_F(Storage, EraseSectorChecksTheSectorAndErasesIt) {
  auto board = PlugAll({FlashPid})[0];
  // Sector 31 is set to zeros and the last two bytes of sector 30 to 0x12 0x34, so the erase can
  // be checked to cover exactly one 0x10000-byte sector.
  Flash(board)->Write(31 * 0x10000, std::vector<uint8_t>(0x10000, 0));
  Flash(board)->Write(30 * 0x10000 + 0xFFFE, std::vector<uint8_t>{0x12, 0x34});
  // 32 and -1 both lie outside sectors 0 to 31 and are refused with ERROR_SEEK before any request.
  EXPECT_EQ(Kelbus_FlashEraseSector(0, 32), ERROR_SEEK);
  EXPECT_EQ(Kelbus_FlashEraseSector(0, -1), ERROR_SEEK);
  EXPECT_TRUE(Controls(board, ReqErase).empty());
  ASSERT_EQ(Kelbus_FlashEraseSector(0, 31), 0u);
  const auto erases = Controls(board, ReqErase);
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].setup, (kelsim::SetupPacket{0x40, ReqErase, 0, 31, 0}));
  EXPECT_EQ(Flash(board)->Read(31 * 0x10000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
  EXPECT_EQ(Flash(board)->Read(30 * 0x10000 + 0xFFFE, 2), (std::vector<uint8_t>{0x12, 0x34}));
  // The new board takes slot 1, after the flash board in plug order, and a board without flash
  // refuses the erase.
  Plug(0x8040);
  Rescan();
  EXPECT_EQ(Kelbus_FlashEraseSector(1, 0), ERROR_INVALID_ACCESS_TO_LOCATION);
}

}  // namespace
}  // namespace kelbus_test
