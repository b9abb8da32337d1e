// The 8254 chip module on its own: the control words and load bytes that
// every counter user sends.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "kelcommon/i8254.h"

namespace {

using namespace kelcommon::i8254;

struct WordCase {
  unsigned counter;
  TCounterMode mode;
  uint8_t word;
};

void PrintTo(const WordCase& c, std::ostream* os) {
  *os << "counter " << c.counter << " mode " << int{c.mode};
}

class ControlWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(ControlWords, SelectTheCounterModeAndLowThenHighBinaryLoad) {
  EXPECT_EQ(ControlWord(GetParam().counter, GetParam().mode), GetParam().word);
}

// The words the watchdog card and the boards' counters are known to take.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlWords,
    ::testing::Values(WordCase{0, cmInterruptOnTerminalCount, 0x30},
                      WordCase{0, cmRateGenerator, 0x34}, WordCase{0, cmSquareWave, 0x36},
                      WordCase{1, cmRateGenerator, 0x74}, WordCase{1, cmSquareWave, 0x76},
                      WordCase{1, cmHardwareStrobe, 0x7A},
                      WordCase{2, cmInterruptOnTerminalCount, 0xB0},
                      WordCase{2, cmHardwareOneShot, 0xB2}, WordCase{2, cmRateGenerator, 0xB4},
                      WordCase{2, cmSoftwareStrobe, 0xB8}));

TEST(LoadBytes, LowByteFirst) {
  using Bytes = std::array<uint8_t, 2>;
  EXPECT_EQ(LoadBytes(2860), (Bytes{0x2C, 0x0B}));
  EXPECT_EQ(LoadBytes(636), (Bytes{0x7C, 0x02}));
  EXPECT_EQ(LoadBytes(0xFFFF), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(LoadBytes(1), (Bytes{0x01, 0x00}));
}

}  // namespace
