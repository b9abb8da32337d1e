// The fixed fields of every simulated request: as firmware does, a board
// stalls a request whose wValue, wIndex or length differ from what it
// expects, so a library that sends a wrong field fails its tests.
#include <map>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// A FieldCase is one request to a freshly plugged board and the outcome the board must give. Most
// answered cases in the tables are followed by variants that change a single field, length or
// product and expect a stall.
struct FieldCase {
  // This label is what PrintTo shows for the case in failure output.
  const char* what;
  // This is the product id of the board plugged for the case. The same request can be answered by
  // one product and stall on another, as the block read lengths and the immediate-input cases
  // show.
  uint16_t pid;
  // This is bmRequestType: 0xC0 for requests that read from the board and 0x40 for requests that
  // write to it, in every case listed.
  uint8_t type;
  // This is the vendor request code. Some codes carry several cases, such as 0x40 on the watchdog
  // boards, where the cases differ only in wValue, wIndex and length.
  uint8_t request;
  // This is sent as wValue. The board stalls when it differs from what the request expects, as
  // each "wValue 1" variant shows.
  uint16_t value;
  uint16_t index;
  // An empty stage means the request has no data stage. Variants that add one byte, such as
  // "sector erase, data", stall.
  std::vector<uint8_t> stage;  // OUT: the data; IN: as many bytes as wLength asks
  // True expects success with error 0; false expects a stall, which the check reads as error 31.
  bool answered;
  // Only the one-bit write cases set this flag, since without the record's flag the one-bit write
  // stalls whatever its fields.
  bool oneBitRecord = false;  // the board's plug-and-play record offers the one-bit write
};

// gtest prints a parameter through this overload, so a failing case is named by its label rather
// than by a dump of its bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

// Returns n zero bytes. For IN cases only the count matters, since it becomes wLength.
std::vector<uint8_t> Bytes(size_t n) { return std::vector<uint8_t>(n, 0); }
// This is the data of the answered arm case. The variants with a first byte of 6 or with only
// three bytes stall.
const std::vector<uint8_t> kArm{5, 0, 0, 0};

// This fixture joins the bus fixture with gtest's value parameter, so each FieldCase runs as its
// own test on its own board.
class FirmwareFields : public BusTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FirmwareFields, WrongFieldsStall) {
  // GetParam returns the case for this instance, and the reference stays valid for the whole test.
  const FieldCase& c = GetParam();
  // A new board is plugged for each case, always with firmware 2.0, so no case sees state left by
  // another.
  auto board = bus().Plug({.pid = c.pid, .fw20 = true});
  // The record's first byte acts as its size. 15 covers the flag at offset 14, while the 14 used
  // in the digital-I/O model test leaves the flag outside the record, and the write stalls.
  if (c.oneBitRecord) board->SetPnpData({15, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // The handle opens the path of the board just plugged, so the request reaches the product chosen
  // by c.pid.
  Handle h(OpenPath(board->Path()));
  ASSERT_TRUE(h.valid());
  // CyControl sends the stage as the OUT data, or asks for its length on IN; the direction comes
  // from c.type.
  const Result r = CyControl(h.get(), c.type, c.request, c.value, c.index, c.stage);
  // ok is compared apart from error, so a case answered with a nonzero error, or failed with error
  // 0, is still caught.
  EXPECT_EQ(r.ok, c.answered);
  // A stall surfaces as error 31, and an answered request must leave error at 0.
  EXPECT_EQ(r.error, c.answered ? 0u : 31u);
}

// Some limits traced from the cases: a block read takes 20 bytes on 0x8040 and 21 on 0x8045, and
// each product stalls at the other's length. An EEPROM read of 8 bytes at wValue 0x1FF8 ends at
// 0x2000 and is answered, while 9 bytes run past it and stall. Sector 31 erases and sector 32
// stalls. Two bytes written at 0xFFFF would pass 64 KB and stall. A counter load with wValue
// 0x8001 is answered, while 0x8101, with one stray bit, stalls.
INSTANTIATE_TEST_SUITE_P(
    Requests, FirmwareFields,
    ::testing::Values(
        FieldCase{"pnp record", 0x8040, 0xC0, 0x3F, 0, 0, Bytes(15), true},
        FieldCase{"pnp record, 16 bytes", 0x8040, 0xC0, 0x3F, 0, 0, Bytes(16), false},
        FieldCase{"pnp record, wValue 1", 0x8040, 0xC0, 0x3F, 1, 0, Bytes(15), false},
        FieldCase{"pnp record, wIndex 1", 0x8040, 0xC0, 0x3F, 0, 1, Bytes(15), false},
        FieldCase{"firmware 2.0", 0x8040, 0xC0, 0xA3, 0x8000, 1, Bytes(3), true},
        FieldCase{"firmware 2.0, 4 bytes", 0x8040, 0xC0, 0xA3, 0x8000, 1, Bytes(4), false},
        FieldCase{"name", 0x8040, 0xC0, 0x06, 0x0302, 0, Bytes(8), true},
        FieldCase{"name, wIndex 0x409", 0x8040, 0xC0, 0x06, 0x0302, 0x409, Bytes(8), false},
        FieldCase{"block read, 16 channels", 0x8040, 0xC0, 0xD2, 0, 0, Bytes(20), true},
        FieldCase{"block read, 21 bytes of 20", 0x8040, 0xC0, 0xD2, 0, 0, Bytes(21), false},
        FieldCase{"block read, 64 channels", 0x8045, 0xC0, 0xD2, 0, 0, Bytes(21), true},
        FieldCase{"block read, 20 bytes of 21", 0x8045, 0xC0, 0xD2, 0, 0, Bytes(20), false},
        FieldCase{"block read, stream board", 0x8180, 0xC0, 0xD2, 0, 0, Bytes(2), true},
        FieldCase{"block read, wValue 1", 0x8040, 0xC0, 0xD2, 1, 0, Bytes(20), false},
        FieldCase{"block read, wIndex 1", 0x8040, 0xC0, 0xD2, 0, 1, Bytes(20), false},
        FieldCase{"block read, no block", 0x8036, 0xC0, 0xD2, 0, 0, Bytes(20), false},
        FieldCase{"block write", 0x8040, 0x40, 0xBE, 0, 0, Bytes(20), true},
        FieldCase{"block write, 19 bytes", 0x8040, 0x40, 0xBE, 0, 0, Bytes(19), false},
        FieldCase{"block write, wValue 1", 0x8040, 0x40, 0xBE, 1, 0, Bytes(20), false},
        FieldCase{"block write, wIndex 2", 0x8040, 0x40, 0xBE, 0, 2, Bytes(20), false},
        FieldCase{"arm", 0x8040, 0x40, 0xBC, 0x0002, 0x0100, kArm, true},
        FieldCase{"arm, data 6", 0x8040, 0x40, 0xBC, 0, 256, {6, 0, 0, 0}, false},
        FieldCase{"arm, 3 data bytes", 0x8040, 0x40, 0xBC, 0, 256, {5, 0, 0}, false},
        FieldCase{"end", 0x8040, 0x40, 0xBC, 0, 0, {}, true},
        FieldCase{"end, wIndex 1", 0x8040, 0x40, 0xBC, 0, 1, {}, false},
        FieldCase{"frame start, not a stream board", 0x8040, 0x40, 0xBC, 3, 0, {}, false},
        FieldCase{"frame start", 0x8180, 0x40, 0xBC, 3, 0, {}, true},
        FieldCase{"frame start, wIndex 1", 0x8180, 0x40, 0xBC, 3, 1, {}, false},
        FieldCase{"software start on channel 5", 0x8040, 0x40, 0xBF, 0, 5, {}, true},
        FieldCase{"software start, wValue 1", 0x8040, 0x40, 0xBF, 1, 0, {}, false},
        FieldCase{"software start, data", 0x8040, 0x40, 0xBF, 0, 0, Bytes(1), false},
        FieldCase{"immediate inputs", 0x8036, 0xC0, 0xBF, 0, 0, Bytes(4), true},
        FieldCase{"immediate inputs, 2 bytes", 0x8036, 0xC0, 0xBF, 0, 0, Bytes(2), false},
        FieldCase{"immediate inputs, wIndex 1", 0x8036, 0xC0, 0xBF, 0, 1, Bytes(4), false},
        FieldCase{"immediate inputs, bulk board", 0x8040, 0xC0, 0xBF, 0, 0, Bytes(4), false},
        // EEPROM, flash, controller and FIFO.
        FieldCase{"eeprom serial", 0x8002, 0xC0, 0xA2, 0x1DF8, 0, Bytes(8), true},
        FieldCase{"eeprom read to the last byte", 0x8002, 0xC0, 0xA2, 0x1FF8, 0, Bytes(8), true},
        FieldCase{"eeprom read past the end", 0x8002, 0xC0, 0xA2, 0x1FF8, 0, Bytes(9), false},
        FieldCase{"eeprom read, wIndex 1", 0x8002, 0xC0, 0xA2, 0x1DF8, 1, Bytes(8), false},
        FieldCase{"eeprom write", 0x7777, 0x40, 0xA2, 0x1E00, 0, Bytes(32), true},
        FieldCase{"eeprom write past the end", 0x8002, 0x40, 0xA2, 0x1FFF, 0, Bytes(2), false},
        FieldCase{"flash read", 0x8071, 0xC0, 0xB5, 0x8000, 0xF, Bytes(4096), true},
        FieldCase{"flash read, 4097 bytes", 0x8071, 0xC0, 0xB5, 0, 0, Bytes(4097), false},
        FieldCase{"flash read to the end", 0x8071, 0xC0, 0xB5, 0xFFFF, 0xF, Bytes(2), true},
        FieldCase{"flash read past the end", 0x8071, 0xC0, 0xB5, 0xFFFF, 0xF, Bytes(4), false},
        FieldCase{"flash write", 0x8071, 0x40, 0xB5, 0, 0xF, Bytes(64), true},
        FieldCase{"flash write past the end", 0x8071, 0x40, 0xB5, 0, 0x10, Bytes(64), false},
        FieldCase{"flash read, no flash", 0x8002, 0xC0, 0xB5, 0, 0, Bytes(2), false},
        FieldCase{"sector erase", 0x8060, 0x40, 0xFC, 0, 31, {}, true},
        FieldCase{"sector erase, sector 32", 0x8060, 0x40, 0xFC, 0, 32, {}, false},
        FieldCase{"sector erase, wValue 1", 0x8060, 0x40, 0xFC, 1, 0, {}, false},
        FieldCase{"sector erase, data", 0x8060, 0x40, 0xFC, 0, 0, Bytes(1), false},
        FieldCase{"processor hold", 0x8002, 0x40, 0xA0, 0xE600, 0, {1}, true},
        FieldCase{"processor hold, wIndex 1", 0x8002, 0x40, 0xA0, 0xE600, 1, {1}, false},
        FieldCase{"processor memory past 64 KB", 0x8002, 0x40, 0xA0, 0xFFFF, 0, Bytes(2), false},
        FieldCase{"fifo clear", 0x8040, 0x40, 0x35, 0, 0, {}, true},
        FieldCase{"fifo clear, wValue 1", 0x8040, 0x40, 0x38, 1, 0, {}, false},
        FieldCase{"fifo clear, no fifo", 0x8002, 0x40, 0x36, 0, 0, {}, false},
        FieldCase{"stream status", 0x8008, 0xC0, 0xB4, 0, 0, Bytes(4), true},
        FieldCase{"stream status, 2 bytes", 0x8008, 0xC0, 0xB4, 0, 0, Bytes(2), false},
        // Counters: 0x8006 has two blocks, 0x8020 five with gate selection.
        FieldCase{"count of block 1 counter 1", 0x8006, 0xC0, 0x20, 0x0101, 0, Bytes(2), true},
        FieldCase{"count and status", 0x8006, 0xC0, 0x20, 0x0101, 0, Bytes(3), true},
        FieldCase{"count, 4 bytes", 0x8006, 0xC0, 0x20, 0x0101, 0, Bytes(4), false},
        FieldCase{"count of block 2", 0x8006, 0xC0, 0x20, 0x0002, 0, Bytes(2), false},
        FieldCase{"count of counter 3", 0x8006, 0xC0, 0x20, 0x0300, 0, Bytes(2), false},
        FieldCase{"control word", 0x8006, 0x40, 0x21, 0x7601, 0, {}, true},
        FieldCase{"control word, wIndex 1", 0x8006, 0x40, 0x21, 0x7601, 1, {}, false},
        FieldCase{"control word of block 2", 0x8006, 0x40, 0x21, 0x7602, 0, {}, false},
        FieldCase{"load", 0x8006, 0x40, 0x22, 0x8001, 1000, {}, true},
        FieldCase{"load, stray wValue bits", 0x8006, 0x40, 0x22, 0x8101, 1000, {}, false},
        FieldCase{"load of counter 3", 0x8006, 0x40, 0x22, 0xC000, 1000, {}, false},
        FieldCase{"control and load", 0x8006, 0x40, 0x23, 0x7601, 100, {}, true},
        FieldCase{"control and load, data", 0x8006, 0x40, 0x23, 0x7601, 100, Bytes(2), false},
        FieldCase{"control, load and read back", 0x8006, 0xC0, 0x23, 0x7601, 100, Bytes(2), true},
        FieldCase{"all counts", 0x8006, 0xC0, 0x25, 0, 0, Bytes(12), true},
        FieldCase{"all counts, one block's length", 0x8006, 0xC0, 0x25, 0, 0, Bytes(6), false},
        FieldCase{"latched counts", 0x8006, 0xC0, 0x26, 0, 0, Bytes(13), true},
        FieldCase{"latched counts, 12 bytes", 0x8006, 0xC0, 0x26, 0, 0, Bytes(12), false},
        FieldCase{"gate select, fixed gates", 0x8006, 0x40, 0x24, 0, 0, {}, false},
        FieldCase{"gate select", 0x8020, 0x40, 0x24, 14, 0, {}, true},
        FieldCase{"gate select, gate 15", 0x8020, 0x40, 0x24, 15, 0, {}, false},
        FieldCase{"wait gates", 0x8020, 0x40, 0x27, 0, 0x0E00, {}, true},
        FieldCase{"wait gates, gate 15", 0x8020, 0x40, 0x27, 0, 0x0F00, {}, false},
        FieldCase{"end wait", 0x8020, 0x40, 0x29, 0, 0, {}, true},
        FieldCase{"end wait, wIndex 1", 0x8020, 0x40, 0x29, 0, 1, {}, false},
        // The USB watchdog boards.
        FieldCase{"watchdog config", 0x8080, 0xC0, 0x40, 0, 0, Bytes(14), true},
        FieldCase{"watchdog status", 0x8081, 0xC0, 0x40, 0, 0, Bytes(23), true},
        FieldCase{"watchdog block, 13 bytes", 0x8080, 0xC0, 0x40, 0, 0, Bytes(13), false},
        FieldCase{"watchdog block, wValue 1", 0x8080, 0xC0, 0x40, 1, 0, Bytes(14), false},
        FieldCase{"watchdog block, other board", 0x8040, 0xC0, 0x40, 0, 0, Bytes(14), false},
        FieldCase{"watchdog config write", 0x8080, 0x40, 0x40, 0, 0, Bytes(14), true},
        FieldCase{"watchdog config write, 15 bytes", 0x8080, 0x40, 0x40, 0, 0, Bytes(15), false},
        FieldCase{"watchdog pet", 0x8080, 0x40, 0x40, 0, 0x50, {}, true},
        FieldCase{"watchdog pet, wValue 1", 0x8080, 0x40, 0x40, 1, 0x50, {}, false},
        FieldCase{"watchdog pet, data", 0x8080, 0x40, 0x40, 0, 0x50, Bytes(1), false},
        FieldCase{"watchdog time-out", 0x8080, 0x40, 0x40, 65535, 0x54, {}, true},
        FieldCase{"watchdog, unknown wIndex", 0x8080, 0x40, 0x40, 0, 0x55, {}, false},
        FieldCase{"analog switch", 0x8080, 0x40, 0x40, 1, 1, {}, true},
        FieldCase{"analog switch, wValue 0", 0x8080, 0x40, 0x40, 0, 1, {}, false},
        FieldCase{"input block", 0x8080, 0xC0, 0x10, 1, 0, Bytes(27), true},
        FieldCase{"input block, 28 bytes", 0x8080, 0xC0, 0x10, 1, 0, Bytes(28), false},
        FieldCase{"input block, wValue 2", 0x8080, 0xC0, 0x10, 2, 0, Bytes(7), false},
        FieldCase{"input block, wIndex 1", 0x8080, 0xC0, 0x10, 0, 1, Bytes(7), false},
        FieldCase{"outputs", 0x8080, 0x40, 0x10, 0xFF, 0, {}, true},
        FieldCase{"outputs, high byte", 0x8080, 0x40, 0x10, 0x100, 0, {}, false},
        FieldCase{"one output", 0x8080, 0x40, 0x10, 0x0701, 1, {}, true},
        FieldCase{"one output, bit 8", 0x8080, 0x40, 0x10, 0x0801, 1, {}, false},
        FieldCase{"one output, level 2", 0x8080, 0x40, 0x10, 0x0002, 1, {}, false},
        FieldCase{"debounce", 0x8080, 0x40, 0x10, 0xFF0F, 0xFFFF, {}, true},
        FieldCase{"debounce, data", 0x8080, 0x40, 0x10, 0xFF0F, 0xFFFF, Bytes(1), false},
        FieldCase{"outputs, wIndex 2", 0x8080, 0x40, 0x10, 0, 2, {}, false}));

// 8001: D 4, M 1, T 1. 8004: D 4, M 4. 800C: D 4, M 1, T 1, stream, SPI.
INSTANTIATE_TEST_SUITE_P(
    DigitalIO, FirmwareFields,
    ::testing::Values(
        FieldCase{"whole write", 0x8001, 0x40, 0x10, 0, 0, Bytes(4), true},
        FieldCase{"whole write, 3 bytes", 0x8001, 0x40, 0x10, 0, 0, Bytes(3), false},
        FieldCase{"whole write, wValue 1", 0x8001, 0x40, 0x10, 1, 0, Bytes(4), false},
        FieldCase{"one-bit write", 0x8001, 0x40, 0x10, 0xFFFF, 31, {}, true, true},
        FieldCase{"one-bit write, line 32", 0x8001, 0x40, 0x10, 1, 32, {}, false, true},
        FieldCase{"one-bit write, value 0x100", 0x8001, 0x40, 0x10, 0x100, 0, {}, false, true},
        FieldCase{"read", 0x8001, 0xC0, 0x11, 0, 0, Bytes(4), true},
        FieldCase{"read, 5 bytes", 0x8001, 0xC0, 0x11, 0, 0, Bytes(5), false},
        FieldCase{"read, wIndex 4", 0x8001, 0xC0, 0x11, 0, 4, Bytes(4), false},
        FieldCase{"configure", 0x8004, 0x40, 0x12, 0xFF80, 0, Bytes(12), true},
        FieldCase{"configure, trailing byte not 0", 0x8004, 0x40, 0x12, 0, 0,
                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        FieldCase{"configure, flag not a byte", 0x8004, 0x40, 0x12, 0x0100, 0, Bytes(12), false},
        FieldCase{"configure with tristates", 0x8001, 0x40, 0x12, 0, 4, Bytes(6), true},
        FieldCase{"configure with tristates, wValue 1", 0x8001, 0x40, 0x12, 1, 4, Bytes(6), false},
        FieldCase{"configure, wIndex 3", 0x8001, 0x40, 0x12, 0, 3, Bytes(6), false},
        FieldCase{"query", 0x8001, 0xC0, 0x13, 0, 4, Bytes(2), true},
        FieldCase{"query, wIndex 0", 0x8001, 0xC0, 0x13, 0, 0, Bytes(2), false},
        FieldCase{"query, 3 bytes", 0x8001, 0xC0, 0x13, 0, 4, Bytes(3), false},
        FieldCase{"masked", 0x8001, 0x40, 0x1F, 0, 0, Bytes(12), true},
        FieldCase{"masked, 11 bytes", 0x8001, 0x40, 0x1F, 0, 0, Bytes(11), false},
        FieldCase{"masked, wValue 1", 0x8001, 0x40, 0x1F, 1, 0, Bytes(12), false},
        FieldCase{"write stream", 0x800C, 0x40, 0xBB, 0, 0, {}, true},
        FieldCase{"write stream, wValue 1", 0x800C, 0x40, 0xBB, 1, 0, {}, false},
        FieldCase{"write stream, no stream", 0x8001, 0x40, 0xBB, 0, 0, {}, false},
        FieldCase{"read stream", 0x800C, 0x40, 0xBC, 0, 0, {}, true},
        FieldCase{"read stream, data", 0x800C, 0x40, 0xBC, 0, 0, Bytes(1), false},
        FieldCase{"clocks", 0x800C, 0x40, 0xBD, 0, 0, Bytes(5), true},
        FieldCase{"clocks, 4 bytes", 0x800C, 0x40, 0xBD, 0, 0, Bytes(4), false},
        FieldCase{"clocks, wIndex 1", 0x800C, 0x40, 0xBD, 0, 1, Bytes(5), false},
        FieldCase{"SPI write", 0x800C, 0x40, 0xC0, 0xFF, 0x1234, {}, true},
        FieldCase{"SPI write, value 0x100", 0x800C, 0x40, 0xC0, 0x100, 0, {}, false},
        FieldCase{"SPI write, no SPI", 0x8068, 0x40, 0xC0, 1, 0, {}, false},
        FieldCase{"SPI read", 0x800C, 0xC0, 0xC1, 0, 0x1234, Bytes(1), true},
        FieldCase{"SPI read, 2 bytes", 0x800C, 0xC0, 0xC1, 0, 0x1234, Bytes(2), false},
        FieldCase{"SPI read, wValue 1", 0x800C, 0xC0, 0xC1, 1, 0x1234, Bytes(1), false}));

}  // namespace
