// Stream clocks: oscillator codes and slow-wave divisors for known rates,
// the rates they reach, and the slow-wave request on the wire.
#include <cmath>
#include <limits>

#include "kelbus/src/clocks.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

struct OscillatorCase {
  double requested;
  uint16_t code;
  double achieved;
};

void PrintTo(const OscillatorCase& c, std::ostream* os) { *os << c.requested << " Hz"; }

class Oscillator : public ::testing::TestWithParam<OscillatorCase> {};

TEST_P(Oscillator, CodeAndAchievedRate) {
  double clock = GetParam().requested;
  EXPECT_EQ(kelbus::OscillatorClockCode(clock), GetParam().code);
  EXPECT_NEAR(clock, GetParam().achieved, 0.005);
}

// None of these sits on a tie of the octave's logarithm. 2,077.5 Hz lies
// just below the top of octave 0: its DAC value rounds to 1024 and carries
// into octave 1, DAC 0, which is 2,078 Hz. The two rates after it give DAC
// values of exactly 808.5 and 16.5, which go to the even 808 and 16.
INSTANTIATE_TEST_SUITE_P(
    Table, Oscillator,
    ::testing::Values(OscillatorCase{1048576.0, 0xC49F, 1048576.0},
                      OscillatorCase{1000000.0, 0xFC9E, 1000432.01},
                      OscillatorCase{2078.0, 0x0010, 2078.0},
                      OscillatorCase{2077.5, 0x0010, 2078.0},
                      OscillatorCase{1716.7180314643, 0xA00C, 1716.0258064516},
                      OscillatorCase{4189.7553531873, 0x4020, 4188.7244094488},
                      OscillatorCase{1000.0, 0x0000, 1039.0},
                      OscillatorCase{50000000.0, 0xC4F4, 40003505.28},
                      OscillatorCase{std::numeric_limits<double>::infinity(), 0xC4F4, 40003505.28},
                      OscillatorCase{0.0, 0x0000, 0.0}));

TEST(OscillatorRefuses, NegativeOrNotANumber) {
  for (double bad : {-1.0, std::nan("")}) {
    double clock = bad;
    EXPECT_THROW(kelbus::OscillatorClockCode(clock), std::domain_error) << bad;
  }
}

struct SlowWaveCase {
  double requested;
  uint16_t divisor;
  double achieved;
};

void PrintTo(const SlowWaveCase& c, std::ostream* os) { *os << c.requested << " Hz"; }

class SlowWave : public ::testing::TestWithParam<SlowWaveCase> {};

TEST_P(SlowWave, DivisorAndAchievedRate) {
  double clock = GetParam().requested;
  EXPECT_EQ(kelbus::SlowWaveDivisor(clock), GetParam().divisor);
  EXPECT_NEAR(clock, GetParam().achieved, 0.0001);
}

// 12 MHz / 7,999,992 Hz is 1.500001: 2. 12 MHz / 4.8 MHz is 2.5, a tie,
// which goes to the even 2.
INSTANTIATE_TEST_SUITE_P(Table, SlowWave,
                         ::testing::Values(SlowWaveCase{100.0, 65535, 183.1083},
                                           SlowWaveCase{0.0, 65535, 0.0},
                                           SlowWaveCase{1000.0, 12000, 1000.0},
                                           SlowWaveCase{4800000.0, 2, 6000000.0},
                                           SlowWaveCase{7999992.0, 2, 6000000.0}));

TEST(SlowWaveRefuses, RatesThatGiveNoDivisor) {
  for (double bad : {-100.0, 24000000.0, 30000000.0, std::nan("")}) {
    double clock = bad;
    EXPECT_THROW(kelbus::SlowWaveDivisor(clock), std::domain_error) << bad;
    if (!std::isnan(bad)) {
      EXPECT_EQ(clock, bad) << "the clock keeps its value";
    }
  }
}

class SlowWaveRequest : public SimBus {};

// The board takes the divisor's complement in wValue, with wIndex 0x8001.
TEST_F(SlowWaveRequest, SendsTheComplementedDivisor) {
  auto board = Plug(0x8070);
  Rescan();
  board->OnControl(kelbus::ReqSlowWaveClock, kelsim::Direction::Out,
                   [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{}; });
  for (double hz : {1000.0, 100.0}) {
    double clock = hz;
    EXPECT_EQ(kelbus::SetSlowWaveClock(0, clock), 0u);
  }
  double bad = 30000000.0;
  EXPECT_THROW(kelbus::SetSlowWaveClock(0, bad), std::domain_error);
  const auto sent = Controls(board, kelbus::ReqSlowWaveClock);
  ASSERT_EQ(sent.size(), 2u) << "nothing is sent for a rate without a divisor";
  EXPECT_EQ(sent[0].setup, (kelsim::SetupPacket{0x40, 0x3C, 53535, 0x8001, 0}));
  EXPECT_EQ(sent[1].setup, (kelsim::SetupPacket{0x40, 0x3C, 0, 0x8001, 0}));
  double clock = 1000.0;
  EXPECT_THAT(kelbus::SetSlowWaveClock(5, clock), IsResult(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace kelbus_test
