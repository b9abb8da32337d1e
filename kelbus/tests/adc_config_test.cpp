// Configuration block: reading and editing it on the board, range codes and
// counts to volts.
#include <array>
#include <functional>

#include "adc_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

// Each range code's lowest voltage and span.
struct Range {
  double low;
  double span;
};
// Indexed by range code, each giving the lowest voltage and the span. Even codes start at 0 and
// the next odd code covers the same magnitude either side of 0. A count converts as low + span *
// count / 65536: count 49152 on code 1 gives -10 + 20 * 0.75 = 5.0.
constexpr std::array<Range, 8> Ranges{{{0, 10}, {-10, 20}, {0, 5}, {-5, 10},
                                       {0, 2}, {-2, 4}, {0, 1}, {-1, 2}}};

class AdcConfig : public AdcTest {
 protected:
  // A block whose every byte differs, so an edit that touches the wrong
  // byte shows.
  std::vector<uint8_t> Pattern(size_t size) {
    // For a 21-byte block the bytes run from 0x40 to 0x54, so none equals any value an edit case
    // writes into the same byte.
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(0x40 + i);
    return b;
  }
};

// Channels 0-7 sit at three quarters of range codes 0-7, channels 8-15 at
// the bottom of the same codes: exact counts 49152 and 0 on the board.
class AdcCountsToVolts : public AdcConfig, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AdcCountsToVolts, EveryRangeCodeReadsBackTheVoltsOnItsInput) {
  const uint32_t differential = GetParam();
  std::map<uint32_t, kelsim::SignalSource> inputs;
  std::array<uint8_t, 16> codes{};
  std::array<double, 16> expected{};
  for (uint32_t c = 0; c < 16; ++c) {
    const Range r = Ranges[c % 8];
    // Channel 1 (code 1) expects -10 + 0.75 * 20 = 5.0, and channel 9 (also code 1) expects the
    // bottom, -10.0. Both convert to whole counts, so the comparison can be nearly exact.
    expected[c] = c < 8 ? r.low + 0.75 * r.span : r.low;
    inputs[c] = Volts(expected[c]);
    codes[c] = uint8_t(c % 8);
  }
  PlugAdc(0x8040, inputs);
  ASSERT_EQ(ADC_RangeAll(Slot, codes.data(), differential), 0u);
  const auto written = BlockWrites();
  ASSERT_EQ(written.size(), 1u);
  // Each written range byte carries the code in bits 0-2 and the differential flag in bit 3: code
  // 5 with differential 1 is written as 13.
  for (uint32_t g = 0; g < 16; ++g) EXPECT_EQ(written[0][g], (g % 8) | (differential << 3));

  std::array<double, 16> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  for (uint32_t c = 0; c < 16; ++c)
    EXPECT_DOUBLE_EQ(volts[c], expected[c]) << "channel " << c << " code " << c % 8;
}

// 0 runs the scan single-ended and 1 differential; the expected volts are the same for both.
INSTANTIATE_TEST_SUITE_P(SingleEndedAndDifferential, AdcCountsToVolts, ::testing::Values(0u, 1u));

// The volts of one count in each of the eight range codes.
struct LiteralVolts {
  uint16_t count;
  std::array<double, 8> volts;
};

// Gives the parameterised tests a readable name in failure output instead of a raw byte dump.
void PrintTo(const LiteralVolts& c, std::ostream* os) { *os << "count " << c.count; }

class AdcLiteralVolts : public AdcConfig, public ::testing::WithParamInterface<LiteralVolts> {};

// The board's counts are scripted, so the conversion is checked against
// fixed values rather than against the simulated board's inverse of it.
// Channel c has range code c: 0-7, then 8-15, the same codes differential.
TEST_P(AdcLiteralVolts, EveryRangeCodeConvertsTheCountToItsVolts) {
  const LiteralVolts& c = GetParam();
  PlugAdc(0x8040);
  std::vector<uint8_t> block(20, 0);
  // Channel g gets range byte g, so channels 8-15 reuse codes 0-7 with bit 3 set, the differential
  // form.
  for (uint8_t g = 0; g < 16; ++g) block[g] = g;
  block[18] = 0xF0;  // channels 0-15
  block[19] = 1;     // two conversions a channel; the scan uses the second
  SetBlock(block);
  kelsim::UsbBoard* b = board.get();
  board->OnControl(ReqAcquire, kelsim::Direction::Out, [b, &c](const kelsim::SetupPacket&, auto) {
    std::vector<uint8_t> counts;
    for (int channel = 0; channel < 16; ++channel)
      counts.insert(counts.end(), {0x34, 0x12, uint8_t(c.count), uint8_t(c.count >> 8)});
    b->PushIn(0x86, counts);
    return kelsim::Reply{};
  });
  std::array<double, 16> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  for (uint32_t channel = 0; channel < 16; ++channel)
    EXPECT_EQ(volts[channel], c.volts[channel % 8]) << "range code " << channel;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, AdcLiteralVolts,
    ::testing::Values(
        LiteralVolts{0, {0.0, -10.0, 0.0, -5.0, 0.0, -2.0, 0.0, -1.0}},
        LiteralVolts{32768, {5.0, 0.0, 2.5, 0.0, 1.0, 0.0, 0.5, 0.0}},
        LiteralVolts{49152, {7.5, 5.0, 3.75, 2.5, 1.5, 1.0, 0.75, 0.5}},
        LiteralVolts{65535,
                     {9.999847412109375, 9.99969482421875, 4.9999237060546875, 4.999847412109375,
                      1.999969482421875, 1.99993896484375, 0.9999847412109375,
                      0.999969482421875}}));

TEST_F(AdcConfig, ImmediateInputsConvertAtFiveVoltsFullScale) {
  // 2.5 V of 5 V gives 2.5 / 5 * 65536 = 32768. 6.0 V is above full scale and clamps to 65535,
  // which reads back as 5 * 65535 / 65536.
  PlugAdc(0x8036, {{0, Volts(2.5)}, {1, Volts(6.0)}});
  std::array<uint16_t, 2> counts{};
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  EXPECT_EQ(counts[0], 32768);
  EXPECT_EQ(counts[1], 65535);
  std::array<double, 2> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  EXPECT_EQ(volts[0], 2.5);
  EXPECT_EQ(volts[1], 4.9999237060546875);
}

TEST_F(AdcConfig, ChannelTakesItsRangeFromItsGroupByte) {
  // On the 64-channel board four channels share a range byte: 37 uses byte 9.
  PlugAdc(0x8045, {{37, Volts(-5.0)}});
  std::array<uint8_t, 16> unipolar{};
  // All groups start at code 0, so a wrong group byte would read -5 V as 0.0 rather than -5.0.
  ASSERT_EQ(ADC_RangeAll(Slot, unipolar.data(), 0), 0u);
  ASSERT_EQ(ADC_Range1(Slot, 9, 3, 0), 0u);
  ASSERT_EQ(ADC_SetScanLimits(Slot, 36, 38), 0u);
  double v = 0;
  ASSERT_EQ(ADC_GetChannelV(Slot, 37, &v), 0u);
  EXPECT_EQ(v, -5.0);
}

TEST_F(AdcConfig, ChannelsPastTheRangeBytesTakeTheLastOne) {
  // On the 160-channel board channel 150 is in group 18, past the sixteen
  // range bytes; the bytes after them hold the scan limits, not a range.
  PlugAdc(0x805E, {{150, Volts(-5.0)}});
  std::array<uint8_t, 16> codes{};
  // Only the last range byte is code 3, giving -5 to +5. Every other byte is code 0, where -5 V
  // would read 0.0.
  codes[15] = 3;
  ASSERT_EQ(ADC_RangeAll(Slot, codes.data(), 0), 0u);
  ASSERT_EQ(ADC_SetScanLimits(Slot, 150, 150), 0u);
  double v = 0;
  ASSERT_EQ(ADC_GetChannelV(Slot, 150, &v), 0u);
  EXPECT_EQ(v, -5.0);
}

struct EditCase {
  const char* name;
  uint16_t pid;
  std::function<uint32_t()> call;
  // Maps each byte offset in the block to the value it must hold after the call. Every byte not
  // listed must keep its pattern value.
  std::map<size_t, uint8_t> changed;  // block bytes the edit sets
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class AdcBlockEdit : public AdcConfig, public ::testing::WithParamInterface<EditCase> {};

TEST_P(AdcBlockEdit, ReadsTheBlockAndWritesItBackWithOnlyItsBytesChanged) {
  const EditCase& c = GetParam();
  PlugAdc(c.pid);
  // The 0x8040 board's block is 20 bytes; the other board in these cases has 21, with byte 20 for
  // the scan limits' high nibbles.
  const size_t size = c.pid == 0x8040 ? 20 : 21;
  const std::vector<uint8_t> before = Pattern(size);
  SetBlock(before);
  ASSERT_EQ(c.call(), 0u);

  std::vector<uint8_t> expected = before;
  for (auto [at, value] : c.changed) expected[at] = value;
  // Two transfers on the wire: one read of the whole block, then one write of the edited copy.
  ASSERT_EQ(Wire().size(), 2u);
  EXPECT_EQ(Sent(ReqReadConfig).at(0).setup.wLength, size);
  EXPECT_EQ(BlockWrites().at(0), expected);
  // Checks the board's stored block too, not only the bytes sent, so the write must have landed
  // whole.
  EXPECT_EQ(BoardBlock(), expected);
}

std::map<size_t, uint8_t> RangeBytes(uint8_t value) {
  std::map<size_t, uint8_t> m;
  // Sets all sixteen range bytes, 0-15, to one value; bytes 16 and up are left out and so must
  // stay unchanged.
  for (size_t g = 0; g < 16; ++g) m[g] = value;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, AdcBlockEdit,
    ::testing::Values(
        EditCase{"RangeAllDifferential", 0x8040,
                 [] {
                   std::array<uint8_t, 16> ones;
                   ones.fill(1);
                   return ADC_RangeAll(0, ones.data(), 1);
                 },
                 RangeBytes(9)},
        // Callers in other languages pass True as -1: every non-zero flag is
        // differential.
        EditCase{"RangeAllDifferentialTrue", 0x8045,
                 [] {
                   std::array<uint8_t, 16> threes;
                   threes.fill(3);
                   return ADC_RangeAll(0, threes.data(), 0xFFFFFFFF);
                 },
                 RangeBytes(11)},
        EditCase{"RangeAllDifferentialFlag2", 0x8040,
                 [] {
                   std::array<uint8_t, 16> zeros{};
                   return ADC_RangeAll(0, zeros.data(), 2);
                 },
                 RangeBytes(8)},
        EditCase{"Range1LastGroup", 0x8040, [] { return ADC_Range1(0, 15, 3, 0); }, {{15, 3}}},
        EditCase{"Range1Differential", 0x8045, [] { return ADC_Range1(0, 2, 7, 1); }, {{2, 15}}},
        EditCase{"Range1DifferentialTrue", 0x8040,
                 [] { return ADC_Range1(0, 4, 1, 0xFFFFFFFF); }, {{4, 9}}},
        EditCase{"Range1DifferentialHighBitOnly", 0x8040,
                 [] { return ADC_Range1(0, 5, 2, 0x100); }, {{5, 10}}},
        EditCase{"ADMode", 0x8040, [] { return ADC_ADMode(0, 5, 7); }, {{16, 7}, {17, 5}}},
        EditCase{"ScanLimitsWhole16", 0x8040, [] { return ADC_SetScanLimits(0, 0, 15); },
                 {{18, 0xF0}}},
        EditCase{"ScanLimitsOne16", 0x8040, [] { return ADC_SetScanLimits(0, 5, 5); },
                 {{18, 0x55}}},
        EditCase{"ScanLimitsHighNibbles", 0x8045, [] { return ADC_SetScanLimits(0, 0x25, 0x3F); },
                 {{18, 0xF5}, {20, 0x32}}},
        EditCase{"Oversample", 0x8040, [] { return ADC_SetOversample(0, 255); }, {{19, 255}}}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  const char* name;
  uint16_t pid;
  std::function<uint32_t()> call;
  uint32_t result;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AdcRefusal : public AdcConfig, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AdcRefusal, SendsNothing) {
  const RefusalCase& c = GetParam();
  PlugAdc(c.pid);
  EXPECT_EQ(c.call(), c.result);
  // An empty log means the call was refused before any request reached the board, not after a
  // read.
  EXPECT_TRUE(board->Log().empty());
}

uint32_t RangeAllWith(uint8_t third, uint32_t differential) {
  std::array<uint8_t, 16> codes{};
  // All codes are 0 except the third, so a refusal shows that every entry is checked, not only the
  // first.
  codes[2] = third;
  return ADC_RangeAll(0, codes.data(), differential);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AdcRefusal,
    ::testing::Values(
        RefusalCase{"GetConfigNoBlock", 0x8001,
                    [] {
                      uint8_t b[32];
                      uint32_t n = 32;
                      return ADC_GetConfig(0, b, &n);
                    },
                    1349},
        RefusalCase{"GetConfigNilBuffer", 0x8040,
                    [] {
                      uint32_t n = 20;
                      return ADC_GetConfig(0, nullptr, &n);
                    },
                    87},
        RefusalCase{"SetConfigNilBuffer", 0x8040,
                    [] {
                      uint32_t n = 20;
                      return ADC_SetConfig(0, nullptr, &n);
                    },
                    87},
        RefusalCase{"RangeAllNil", 0x8040, [] { return ADC_RangeAll(0, nullptr, 0); }, 87},
        RefusalCase{"RangeAllCodeAbove7", 0x8040, [] { return RangeAllWith(9, 0); }, 13},
        RefusalCase{"RangeAllNilWithTrue", 0x8040,
                    [] { return ADC_RangeAll(0, nullptr, 0xFFFFFFFF); }, 87},
        RefusalCase{"RangeAllCodeAbove7WithTrue", 0x8040,
                    [] { return RangeAllWith(9, 0xFFFFFFFF); }, 13},
        RefusalCase{"RangeAllNoAnalogInput", 0x8001, [] { return RangeAllWith(0, 0); }, 1349},
        RefusalCase{"Range1GroupPastBlock", 0x8040, [] { return ADC_Range1(0, 16, 0, 0); }, 487},
        RefusalCase{"Range1CodeAbove7", 0x8040, [] { return ADC_Range1(0, 0, 8, 0); }, 87},
        RefusalCase{"Range1CodeAbove7WithTrue", 0x8040,
                    [] { return ADC_Range1(0, 0, 8, 0xFFFFFFFF); }, 87},
        RefusalCase{"ScanLimitsStartAboveEnd", 0x8040, [] { return ADC_SetScanLimits(0, 6, 5); },
                    87},
        RefusalCase{"ScanLimitsEndPastChannels", 0x8040,
                    [] { return ADC_SetScanLimits(0, 0, 16); }, 87},
        RefusalCase{"OversampleOnStreamBoard", 0x8180, [] { return ADC_SetOversample(0, 1); },
                    1349},
        RefusalCase{"ADModeOnStreamBoard", 0x8180, [] { return ADC_ADMode(0, 0, 0); }, 1349}),
    [](const auto& info) { return info.param.name; });

TEST_F(AdcConfig, SmallBufferGetsTheBlockSizeBackAndNothingIsRead) {
  PlugAdc(0x8045);
  std::array<uint8_t, 20> b{};
  uint32_t size = 20;
  // The 20-byte buffer is one byte short of the 21-byte block: the call fails, writes the needed
  // size back into size, and sends nothing.
  EXPECT_EQ(ADC_GetConfig(Slot, b.data(), &size), 122u);
  EXPECT_EQ(size, 21u);
  size = 20;
  EXPECT_EQ(ADC_SetConfig(Slot, b.data(), &size), 122u);
  EXPECT_EQ(size, 21u);
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(AdcConfig, SetConfigSendsTheWholeBlockAndReportsItsSize) {
  PlugAdc(0x8045);
  std::vector<uint8_t> b = Pattern(32);
  uint32_t size = 32;
  // A buffer larger than the block is accepted, but only its first 21 bytes are sent, and size is
  // set to the block's size.
  ASSERT_EQ(ADC_SetConfig(Slot, b.data(), &size), 0u);
  EXPECT_EQ(size, 21u);
  b.resize(21);
  EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{b});
}

TEST_F(AdcConfig, StreamBoardRangesAreWrittenAsGivenWithoutARead) {
  PlugAdc(0x8180);
  std::array<uint8_t, 2> codes{3, 5};
  // On this board the codes go out as given: the differential flag 1 does not set bit 3 in them,
  // and no block read comes first.
  ASSERT_EQ(ADC_RangeAll(Slot, codes.data(), 1), 0u);
  EXPECT_TRUE(Sent(ReqReadConfig).empty());
  EXPECT_EQ(BlockWrites(), (std::vector<std::vector<uint8_t>>{{3, 5}}));
  ASSERT_EQ(ADC_Range1(Slot, 1, 2, 1), 0u);
  // Range1 does set the bit: code 2, differential, gives 10 in byte 1, while byte 0 keeps 3.
  EXPECT_EQ(BoardBlock(), (std::vector<uint8_t>{3, 10}));
}

TEST_F(AdcConfig, FailedOrShortBlockReadWritesNothingBack) {
  PlugAdc(0x8040);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, 121, 0, ReqReadConfig));
  // The injected failure on the block read is returned as the call's result, and the edit stops
  // before any write.
  EXPECT_EQ(ADC_SetOversample(Slot, 3), 121u);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 19, ReqReadConfig));
  // A block read cut short also stops the edit before any write; it is reported as 38.
  EXPECT_EQ(ADC_ADMode(Slot, 1, 1), 38u);
  EXPECT_TRUE(BlockWrites().empty());
}

TEST_F(AdcConfig, FailedBlockWriteIsReported) {
  PlugAdc(0x8040);
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 121, 0, ReqWriteConfig));
  // A failure on the write itself is passed straight back to the caller.
  EXPECT_EQ(ADC_SetOversample(Slot, 3), 121u);
}

}  // namespace
}  // namespace kelbus_test
