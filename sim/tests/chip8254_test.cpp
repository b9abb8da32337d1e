// The simulated 8254: load and read modes, the counter latch, and the
// watchdog card that decodes it at its base.
#include <gtest/gtest.h>

#include "kelsim/chip8254.h"
#include "kelsim/portio.h"
#include "sim_fixture.h"

namespace {

using kelsim::Chip8254;
namespace portio = kelsim::portio;

// Puts the counter in bits 7-6, the read/load mode in bits 5-4 and the counting mode in bits 3-1,
// leaving bit 0 clear; Control(1, 3, 2) is 0x40 | 0x30 | 0x04 = 0x74.
constexpr uint8_t Control(unsigned counter, unsigned readLoad, unsigned mode) {
  return static_cast<uint8_t>(counter << 6 | readLoad << 4 | mode << 1);
}

// One read/load mode: the bytes written to counter 2 after its control word, the count they must
// leave, and what the reads give after that.
struct LoadCase {
  const char* what;
  uint8_t readLoad;
  std::vector<uint8_t> writes;
  uint16_t count;
  std::vector<uint8_t> reads;  // the bytes the next reads give
};

// Lets gtest name each parameter by its description instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

class ChipLoads : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ChipLoads, CountAndReadsFollowTheReadLoadMode) {
  const LoadCase& c = GetParam();
  Chip8254 chip;
  chip.Write(2, 0x99);  // before any control word: lost
  chip.Write(Chip8254::ControlRegister, Control(2, c.readLoad, 2));
  for (uint8_t b : c.writes) chip.Write(2, b);
  EXPECT_EQ(chip.Count(2), c.count);
  EXPECT_EQ(chip.Control(2), Control(2, c.readLoad, 2));
  // Reads in the low-then-high mode alternate bytes, so in "low then high" the third read gives
  // the low byte again.
  for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(chip.Read(2), c.reads[i]) << "read " << i;
  EXPECT_EQ(chip.Count(0), 0) << "other counters untouched";
}

// In "two loads", the second pair (3, 4) replaces the first and leaves 0x0403. In "a low byte
// alone", the count stays 0 because the high byte never comes.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChipLoads,
    ::testing::Values(LoadCase{"low byte only", 1, {0xAB}, 0x00AB, {0xAB, 0xAB}},
                      LoadCase{"high byte only", 2, {0xCD}, 0xCD00, {0xCD, 0xCD}},
                      LoadCase{"low then high", 3, {0x34, 0x12}, 0x1234, {0x34, 0x12, 0x34}},
                      LoadCase{"a low byte alone loads nothing", 3, {0x34}, 0x0000, {0x00, 0x00}},
                      LoadCase{"two loads", 3, {1, 2, 3, 4}, 0x0403, {0x03, 0x04}}));

TEST(Chip8254, LatchHoldsTheValueUntilItIsRead) {
  Chip8254 chip;
  // Counter 1 is loaded with 0x1234 before the latch.
  chip.Write(3, Control(1, 3, 2));
  chip.Write(1, 0x34);
  chip.Write(1, 0x12);
  chip.Write(3, Control(1, 0, 0));  // latch
  chip.Write(3, Control(1, 0, 0));  // a second latch keeps the first value
  chip.Write(1, 0x78);
  chip.Write(1, 0x56);
  // Loads made after the latch change the count, but not the value the reads give back.
  EXPECT_EQ(chip.Count(1), 0x5678);
  EXPECT_EQ(chip.Control(1), Control(1, 3, 2)) << "a latch is no control word";
  EXPECT_EQ(chip.Read(1), 0x34);
  EXPECT_EQ(chip.Read(1), 0x12);
  EXPECT_EQ(chip.Read(1), 0x78) << "the latch is released once read";
  EXPECT_EQ(chip.Read(1), 0x56);
}

TEST(Chip8254, AControlWordRestartsTheByteSequence) {
  Chip8254 chip;
  chip.Write(3, Control(0, 3, 3));
  chip.Write(0, 0x11);              // a low byte, then the counter is reprogrammed
  chip.Write(3, Control(0, 3, 2));
  chip.Write(0, 0x22);
  chip.Write(0, 0x33);
  // The 0x11 written before reprogramming is dropped, so the count is 0x33 << 8 | 0x22.
  EXPECT_EQ(chip.Count(0), 0x3322);
  chip.Read(0);                     // a low byte read, then reprogrammed
  chip.Write(3, Control(0, 3, 2));
  // Reprogramming resets the read sequence as well, so this read gives the low byte again.
  EXPECT_EQ(chip.Read(0), 0x22);
  chip.Write(3, 0xC2);              // read-back command: ignored
  EXPECT_EQ(chip.Control(0), Control(0, 3, 2));
}

// On a card the chip sits at base+0..3: the watchdog card reads its counters
// back, a plain card's ports are latches.
TEST(WatchdogCardPorts, CountersReadBackThroughThePorts) {
  // Resetting before and after keeps cards from other tests off the port map and keeps this test's
  // cards from reaching later tests.
  kelsim::ResetMachine();
  // The watchdog card decodes ports 0x320 onwards, and the plain card decodes ports 0x340 onwards.
  const int wdg = portio::AddCard(0x22C0, 0x320, portio::Model::wdg);
  const int plain = portio::AddCard(0x0E50, 0x340);
  // The core device by the name the driver gives it.
  simtest::Handle core(CreateFileA("\\\\.\\KelportCore", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(core.valid());
  auto access = [&](uint32_t code, uint16_t port, uint8_t value) {
    // The buffer holds the port as two little-endian bytes, then two bytes of 1, then the value at
    // byte 4. The lambda returns byte 4 after the call, which is where a read's answer appears.
    uint8_t r[8] = {uint8_t(port), uint8_t(port >> 8), 1, 1, value, 0, 0, 0};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(core.get(), code, r, 8, r, 8, &returned, nullptr));
    return r[4];
  };
  // Both cards get the same sequence: a control word for counter 1, then low byte 14 and high byte
  // 0.
  for (uint16_t base : {0x320, 0x340}) {
    access(IOCTL_PORTIO_PORT_WRITE, base + 3, Control(1, 3, 2));
    access(IOCTL_PORTIO_PORT_WRITE, base + 1, 14);
    access(IOCTL_PORTIO_PORT_WRITE, base + 1, 0);
  }
  // Port 0x321 is counter 1 on the watchdog card, so the reads give the low byte 14 and then the
  // high byte 0.
  EXPECT_EQ(access(IOCTL_PORTIO_PORT_READ, 0x321, 0), 14);
  EXPECT_EQ(access(IOCTL_PORTIO_PORT_READ, 0x321, 0), 0);
  EXPECT_EQ(access(IOCTL_PORTIO_PORT_READ, 0x341, 0), 0) << "the last byte written";
  // The card's state shows the same count and control word that the port reads gave.
  EXPECT_EQ(portio::Watchdog(wdg).count[1], 14);
  EXPECT_EQ(portio::Watchdog(wdg).control[1], Control(1, 3, 2));
  EXPECT_EQ(portio::CardAt(plain)->Id(), 0x0E50u);
  kelsim::ResetMachine();
}

}  // namespace

// Clock pulses and gate levels move a counter as its counting mode says.
struct CountCase {
  // One counting mode: the loaded value, a series of gate levels each followed by clock pulses,
  // and the counting element that must result.
  const char* what;
  unsigned mode;
  uint16_t load;
  std::vector<std::pair<bool, uint32_t>> steps;  // gate level, then clock pulses
  uint16_t value;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }

class ChipCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(ChipCounting, ClockAndGateMoveTheCountingElement) {
  const CountCase& c = GetParam();
  Chip8254 chip;
  chip.Clock(1, 5);  // before any load: nothing to count
  chip.Write(3, Control(1, 3, c.mode));
  // Bit 6 of the status (0x40) is null count, which stays set from the control word until a full
  // load.
  EXPECT_EQ(chip.Status(1) & 0x40, 0x40) << "null count until the load";
  chip.Write(1, static_cast<uint8_t>(c.load));
  chip.Write(1, static_cast<uint8_t>(c.load >> 8));
  // Once loaded, the status equals the control word's low six bits with null count cleared; mode 2
  // gives 0x74 & 0x3F = 0x34.
  EXPECT_EQ(chip.Status(1), Control(1, 3, c.mode) & 0x3F);
  for (const auto& [gate, pulses] : c.steps) {
    chip.Gate(1, gate);
    chip.Clock(1, pulses);
  }
  EXPECT_EQ(chip.Value(1), c.value);
  EXPECT_EQ(chip.Count(1), c.load) << "the count register keeps the load";
  chip.Write(3, Control(1, 0, 0));
  // The latch captures the counting element, not the count register; the two reads give low then
  // high, which are joined back into one 16-bit value.
  EXPECT_EQ(chip.Read(1) | chip.Read(1) << 8, c.value) << "a latched read gives the element";
}

// Traced values: mode 0 with load 3 reaches 0 after 3 pulses, and 2 more pulses wrap it to 0xFFFE.
// Mode 3 takes 2 per pulse, so 10 becomes 4 after 3 pulses and reaches 0 after 5, reloading 10.
// Mode 1 starts on the rising edge and keeps counting while the gate is low, so 10 plus 15 pulses
// leave 75.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChipCounting,
    ::testing::Values(
        CountCase{"mode 0 counts down while the gate is high", 0, 1000, {{true, 30}}, 970},
        CountCase{"mode 0 holds while the gate is low", 0, 1000,
                  {{true, 30}, {false, 50}, {true, 5}}, 965},
        CountCase{"mode 0 runs through zero", 0, 3, {{true, 5}}, 0xFFFE},
        CountCase{"mode 0 with count 0 starts at 65536", 0, 0, {{true, 1}}, 0xFFFF},
        CountCase{"mode 2 starts again at N after 1", 2, 10, {{true, 9}, {true, 1}}, 10},
        CountCase{"mode 2 restarts on a gate edge", 2, 10, {{true, 4}, {false, 0}, {true, 0}}, 10},
        CountCase{"mode 2 holds while the gate is low", 2, 10, {{true, 3}, {false, 100}}, 7},
        CountCase{"mode 3 counts down by two", 3, 10, {{true, 3}}, 4},
        CountCase{"mode 3 wraps to N", 3, 10, {{true, 5}}, 10},
        CountCase{"mode 4 counts down", 4, 500, {{true, 499}}, 1},
        CountCase{"mode 1 waits for its trigger", 1, 100, {{true, 40}}, 100},
        CountCase{"mode 1 counts from a gate edge on", 1, 100,
                  {{false, 0}, {true, 10}, {false, 15}}, 75},
        CountCase{"mode 5 counts from a gate edge on", 5, 100, {{false, 3}, {true, 20}}, 80},
        CountCase{"mode 6 is mode 2", 6, 10, {{true, 10}}, 10}));
