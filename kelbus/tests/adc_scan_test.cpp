// Polled and triggered scans: the requests of one scan, oversampling and
// averaging, channel addressing, the trigger time-out, one channel, the
// calibration source, and the three kinds of analog board.
#include <unistd.h>

#include <array>
#include <bit>
#include <functional>

#include "adc_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

// Sentinel put in every element of a count array, so a test can tell which elements a call wrote
// and which it left alone.
constexpr uint16_t Untouched = 0xBEEF;

class AdcScan : public AdcTest {
 protected:
  // A 16-channel block: scan limits, oversample and byte 17 as given.
  void SetScan(uint8_t start, uint8_t end, uint8_t oversample, uint8_t mode = 0) {
    // A 20-byte block fits a 16-channel board. Byte 18 packs start into its low nibble and end
    // into its high nibble: start 3, end 5 gives 0x53.
    std::vector<uint8_t> b(20, 0);
    b[17] = mode;
    b[18] = uint8_t(start | end << 4);
    b[19] = oversample;
    SetBlock(b);
  }
  std::array<uint16_t, 16> Sentinels() {
    std::array<uint16_t, 16> a;
    a.fill(Untouched);
    return a;
  }
  // Only ReqStart requests sent as ControlOut count. The immediate-input board sends ReqStart as
  // ControlIn, so its reads are not counted here.
  size_t SoftwareStarts() const {
    size_t n = 0;
    for (const auto& e : Sent(ReqStart)) n += e.kind == RequestKind::ControlOut;
    return n;
  }
};

// Byte 17 0x13 becomes 0x14: bit 4 stays, the low start-source bits are cleared and 0x04 is added.
// Oversample 0 is written as 1. The acquire index, 32, is 16 channels times 2 conversions.
TEST_F(AdcScan, OneScanIsBlockReadBlockWriteArmStartAndBulkRead) {
  PlugAdc(0x8040, {{3, Volts(2.5)}});
  SetScan(0, 15, 0, 0x13);  // bit 4 is kept; the start sources are cleared
  std::array<double, 16> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  EXPECT_EQ(volts[3], 2.5);
  EXPECT_EQ(volts[4], 0.0);

  const auto wire = Wire();
  ASSERT_GE(wire.size(), 5u);
  EXPECT_EQ(wire[0], std::make_pair(ReqReadConfig, RequestKind::ControlIn));
  EXPECT_EQ(wire[1], std::make_pair(ReqWriteConfig, RequestKind::ControlOut));
  EXPECT_EQ(wire[2], std::make_pair(ReqAcquire, RequestKind::ControlOut));
  EXPECT_EQ(wire[3], std::make_pair(ReqStart, RequestKind::ControlOut));
  // Every request after the start is a bulk read on pipe 0x86; the loop checks all of them, not
  // only the first.
  for (size_t i = 4; i < wire.size(); ++i)
    EXPECT_EQ(wire[i], std::make_pair(uint8_t(0x86), RequestKind::BulkIn));
  std::vector<uint8_t> written(20, 0);
  written[17] = 0x14;
  written[18] = 0xF0;
  written[19] = 1;
  EXPECT_EQ(BlockWrites().at(0), written);
  EXPECT_EQ(AcquireRequests(), (std::vector<AcquireRequest>{{0, 32, {5, 0, 0, 0}}}));
  EXPECT_EQ(Sent(ReqStart).at(0).setup.wIndex, 0);
  EXPECT_EQ(BoardBlock(), written) << "the board keeps the scan's block";
}

// The same scan and one-shot go over the WinUsb transport. Channel 1 counts, so the 128-byte
// acquisition of channel 1 alone reads 0 to 63 in order. The triggered scan with a 1 ms time-out
// gives 1460.
TEST_F(AdcScan, ScansAndAcquiresOverWinUSB) {
  PlugAdc(0x8040, {{0, Volts(2.5)}, {1, Counting()}}, kelsim::Transport::WinUsb);
  std::array<double, 16> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  EXPECT_EQ(volts[0], 2.5);
  auto counts = Sentinels();
  EXPECT_EQ(ADC_GetTrigScan(Slot, counts.data(), 1), 1460u);
  std::vector<uint16_t> buf(64);
  ASSERT_EQ(ADC_ADMode(Slot, 0, 0), 0u);
  ASSERT_EQ(ADC_SetScanLimits(Slot, 1, 1), 0u);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 128, buf.data()), 0u);
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  WaitEndRequests(1);
  for (uint32_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], i);
}

// `used` is the oversample byte the driver writes; `counts` is the number of conversions it asks
// for.
struct OversampleCase {
  uint8_t start, end, oversample;
  uint8_t used;
  uint16_t counts;
};

// Test names from the case's fields rather than its bytes, padding included.
void PrintTo(const OversampleCase& c, std::ostream* os) {
  *os << "channels " << int(c.start) << "-" << int(c.end) << " oversample " << int(c.oversample);
}

class AdcOversample : public AdcScan, public ::testing::WithParamInterface<OversampleCase> {};

TEST_P(AdcOversample, ScanFitsIn1024Counts) {
  const OversampleCase& c = GetParam();
  PlugAdc(0x8040);
  SetScan(c.start, c.end, c.oversample);
  auto counts = Sentinels();
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  EXPECT_EQ(BlockWrites().at(0)[19], c.used);
  EXPECT_EQ(AcquireRequests().at(0).index, c.counts);
  EXPECT_EQ(BoardBlock()[19], c.used);
}

// Conversions are channels times (used + 1), kept within 1024. 16 channels: 63 gives 16 x 64 =
// 1024. 5 channels: 203 gives 5 x 204 = 1020. 1 channel is capped by the byte at 255, giving 256.
// Oversample 0 is raised to 1, giving 16 x 2 = 32.
INSTANTIATE_TEST_SUITE_P(Clamping, AdcOversample,
                         ::testing::Values(OversampleCase{0, 15, 255, 63, 1024},
                                           OversampleCase{0, 4, 255, 203, 1020},
                                           OversampleCase{7, 7, 255, 255, 256},
                                           OversampleCase{0, 15, 0, 1, 32}));

TEST_F(AdcScan, AveragesConversionsAfterTheFirstHalvesToEven) {
  // Conversion j of channel k counts k*3+j: conversions 1 and 2 average to
  // 1.5, 4.5, 7.5 and 10.5.
  PlugAdc(0x8040, AllCounting());
  // Oversample 2 gives three conversions a channel. For channel 0 these read 0, 1 and 2: the first
  // is dropped, and 1 and 2 average to 1.5, which rounds to the even count 2. In volts the mean is
  // kept unrounded.
  SetScan(0, 3, 2);
  auto counts = Sentinels();
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  EXPECT_EQ((std::array<uint16_t, 4>{counts[0], counts[1], counts[2], counts[3]}),
            (std::array<uint16_t, 4>{2, 4, 8, 10}));
  std::array<double, 16> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  EXPECT_DOUBLE_EQ(volts[1], 4.5 * 10 / 65536);
}

TEST_F(AdcScan, WritesOnlyTheElementsOfTheScannedChannels) {
  PlugAdc(0x8040, {{3, Volts(1.25)}, {4, Volts(2.5)}, {5, Volts(5.0)}, {6, Volts(7.5)}});
  // Only channels 3 to 5 are scanned. Channel 6 has a source but its element must keep the
  // sentinel. In 0-10 V, 1.25 V reads 1.25 / 10 x 65536 = 8192.
  SetScan(3, 5, 1);
  auto counts = Sentinels();
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  auto expected = Sentinels();
  expected[3] = 8192;
  expected[4] = 16384;
  expected[5] = 32768;
  EXPECT_EQ(counts, expected);

  std::array<double, 16> volts;
  volts.fill(-99.0);
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  for (uint32_t c = 0; c < 16; ++c) {
    double want = c == 3 ? 1.25 : c == 4 ? 2.5 : c == 5 ? 5.0 : -99.0;
    EXPECT_EQ(volts[c], want) << "channel " << c;
  }
}

TEST_F(AdcScan, TriggeredScanStartsOnTheBoardsExternalStart) {
  PlugAdc(0x8040, {{0, Volts(2.5)}});
  SetScan(0, 0, 1, 0x02);  // external start
  // The start edge fires only once the scan's bulk read is blocked waiting. Fired earlier, it
  // would reach the board before the scan was armed.
  std::thread edge([&] {
    WaitReadBlocked();
    kelsim::FireExternalStart(*board);
  });
  auto counts = Sentinels();
  const uint32_t r = ADC_GetTrigScan(Slot, counts.data(), 60000);
  edge.join();
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(counts[0], 16384);
  // Byte 17 0x02 is written as 0x06: the external start source is kept and the scan bit 0x04 is
  // added. No software start is sent.
  EXPECT_EQ(BlockWrites().at(0)[17], 0x06) << "the start source stays, scan is added";
  EXPECT_EQ(SoftwareStarts(), 0u);
}

class AdcTriggerTimeout : public AdcScan, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AdcTriggerTimeout, FiresTheSoftwareStartAndReturns1460WithoutWriting) {
  PlugAdc(0x8040, {{0, Volts(2.5)}});
  SetScan(0, 0, 1, 0x02);
  auto counts = Sentinels();
  // Every time-out parameter, negative and zero included, ends in 1460. The caller's array keeps
  // its sentinels, and one software start is sent per call.
  EXPECT_EQ(ADC_GetTrigScan(Slot, counts.data(), GetParam()), 1460u);
  EXPECT_EQ(counts, Sentinels());
  std::array<double, 16> volts{};
  EXPECT_EQ(ADC_GetTrigScanV(Slot, volts.data(), GetParam()), 1460u);
  EXPECT_EQ(volts[0], 0.0);
  const auto starts = Sent(ReqStart);
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) {
    EXPECT_EQ(s.kind, RequestKind::ControlOut);
    // The start comes from a thread other than the test's thread, so a time-out thread fires it.
    EXPECT_NE(s.threadId, uint32_t(gettid())) << "the time-out thread starts the scan";
  }
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, AdcTriggerTimeout, ::testing::Values(-5, 0, 1, 20));

TEST_F(AdcScan, TriggerThreadsDoNotLeaveDeviceFilesOpen) {
  PlugAdc(0x8040);
  SetScan(0, 0, 1, 0x02);
  auto counts = Sentinels();
  std::vector<long> open;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ADC_GetTrigScan(Slot, counts.data(), 1), 1460u);
    // The board's shared-pointer count must be the same after each call; a trigger thread still
    // holding the board would raise it.
    open.push_back(board.use_count());
  }
  EXPECT_EQ(open.front(), open.back());
}

TEST_F(AdcScan, SoftwareScanIgnoresTheExternalStart) {
  PlugAdc(0x8040, {{0, Volts(2.5)}});
  SetScan(0, 0, 1, 0x02);
  // An external start fired before a software scan has no effect. The written byte 17 drops the
  // 0x02 source for 0x04, and exactly one software start is sent.
  kelsim::FireExternalStart(*board);
  auto counts = Sentinels();
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  EXPECT_EQ(BlockWrites().at(0)[17], 0x04);
  EXPECT_EQ(SoftwareStarts(), 1u);
}

TEST_F(AdcScan, BlockLimitsOutsideTheBoardAreRefusedBeforeAnythingIsWritten) {
  PlugAdc(0x8045);
  std::vector<uint8_t> b(21, 0);
  // On the 64-channel board, start 15 with end 0 is refused with 87.
  b[18] = 0x0F;  // start 15, end 0
  SetBlock(b);
  auto counts = Sentinels();
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 87u);
  b[18] = 0x00;
  // The high nibble of byte 20 extends the end channel: 0x7 << 4 | 0 = 112. Either refusal comes
  // before any block write or acquire request, and leaves the array alone.
  b[20] = 0x70;  // end 112 on a 64-channel board
  SetBlock(b);
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 87u);
  EXPECT_EQ(counts, Sentinels());
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_TRUE(AcquireRequests().empty());
}

TEST_F(AdcScan, FailuresLeaveTheCallersArrayAlone) {
  PlugAdc(0x8040, AllCounting());
  auto counts = Sentinels();
  // A 19-byte reply to a 20-byte block read gives 38 and sends nothing more. Bulk and acquire
  // failures pass their code, 121, through unchanged. A null array gives 1359.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 19, ReqReadConfig));
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 38u);
  EXPECT_EQ(Wire().size(), 1u) << "a short block read stops the scan";
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Fail, 121));
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 121u);
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 121, 0, ReqAcquire));
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 121u);
  EXPECT_EQ(counts, Sentinels());
  EXPECT_EQ(ADC_GetScan(Slot, nullptr), 1359u);
}

TEST_F(AdcScan, ScanWhileAOneShotRunsIsBusyAndSendsNothing) {
  PlugAdc(0x8040, AllCounting());
  ASSERT_EQ(ADC_ADMode(Slot, 0x04, 0), 0u);
  std::vector<uint16_t> buf(256);
  // ADMode 0x04 sets up a one-shot that waits for its start. While its read is blocked, scans and
  // immediate reads return 4 and put nothing on the wire. The vendor-write start then lets the
  // one-shot finish.
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  WaitReadBlocked();
  board->ClearLog();
  auto counts = Sentinels();
  uint16_t count = 7;
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 4u);
  EXPECT_EQ(ADC_GetImmediate(Slot, 0, &count), 4u);
  EXPECT_TRUE(board->Log().empty());
  ASSERT_EQ(GenericVendorWrite(Slot, ReqStart, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  WaitEndRequests(1);
}

TEST_F(AdcScan, ChannelVoltsComeFromAWholeScan) {
  PlugAdc(0x8040, {{2, Volts(2.5)}});
  SetScan(0, 3, 1);
  double v = -1;
  // Channel 16 on a 16-channel board is refused with 1413 before any request is sent.
  EXPECT_EQ(ADC_GetChannelV(Slot, 16, &v), 1413u);
  EXPECT_TRUE(board->Log().empty());
  ASSERT_EQ(ADC_GetChannelV(Slot, 2, &v), 0u);
  EXPECT_EQ(v, 2.5);
  ASSERT_EQ(ADC_GetChannelV(Slot, 5, &v), 0u);
  // A channel outside the scanned range 0 to 3 comes back as a negative quiet NaN, bit pattern
  // 0xFFF8000000000000, not as a number.
  EXPECT_EQ(std::bit_cast<uint64_t>(v), 0xFFF8000000000000u) << "channel 5 is outside the scan";
}

// `calMode` is byte 16 of the temporary block; by the cases it is 1 | reference << 1 | range0 <<
// 2. `volts` is the expected result.
struct CalRefCase {
  uint8_t range0;
  uint32_t reference;
  uint8_t calMode;
  double volts;
};

void PrintTo(const CalRefCase& c, std::ostream* os) {
  *os << "range " << int(c.range0) << " reference " << c.reference;
}

class AdcCalRef : public AdcScan, public ::testing::WithParamInterface<CalRefCase> {};

TEST_P(AdcCalRef, MeasuresChannelZeroOnTheSourceAndRestoresTheBlock) {
  const CalRefCase& c = GetParam();
  PlugAdc(0x8045, {{0, Volts(9.0)}});
  std::vector<uint8_t> saved(21);
  // Every saved byte differs from the temporary block's bytes, so restoring the saved block shows
  // up as a distinct write.
  for (size_t i = 0; i < saved.size(); ++i) saved[i] = uint8_t(0x21 + i);
  saved[0] = c.range0;
  SetBlock(saved);
  double v = -1;
  ASSERT_EQ(ADC_GetCalRefV(Slot, c.reference, &v), 0u);
  EXPECT_EQ(v, c.volts);
  std::vector<uint8_t> temp(21, 0);
  temp[0] = c.range0;
  temp[16] = c.calMode;
  temp[19] = 0xFF;
  const auto writes = BlockWrites();
  // The temporary block goes first and the saved block last. Channel 0 alone with oversample 0xFF
  // gives 1 x 256 conversions.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], temp);
  EXPECT_EQ(AcquireRequests().at(0).index, 256) << "channel 0 alone, 256 conversions";
  EXPECT_EQ(writes[2], saved);
  EXPECT_EQ(BoardBlock(), saved);
}

// The board's reference, 9.9339 V, reads as count 65103 in 0-10 V and 65319
// in -10 to +10 V.
INSTANTIATE_TEST_SUITE_P(GroundAndReference, AdcCalRef,
                         ::testing::Values(CalRefCase{0, 0, 1, 0.0},
                                           CalRefCase{0, 1, 3, 65103.0 / 65536 * 2 * 5},
                                           CalRefCase{1, 0, 5, 0.0},
                                           CalRefCase{1, 1, 7, (2 * (65319.0 / 65536) - 1) * 2 * 5}));

TEST_F(AdcScan, CalRefRestoresTheBlockWhenItFails) {
  PlugAdc(0x8040);
  std::vector<uint8_t> saved(20, 0x11);
  saved[18] = 0x30;
  SetBlock(saved);
  double v = -1;
  // Reference 2 gives 1413. Only the saved block is written, once, so nothing is changed on the
  // board.
  EXPECT_EQ(ADC_GetCalRefV(Slot, 2, &v), 1413u);
  EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{saved});
  board->ClearLog();
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Fail, 121));
  EXPECT_EQ(ADC_GetCalRefV(Slot, 1, &v), 121u);
  EXPECT_EQ(BlockWrites().back(), saved);
  EXPECT_EQ(BoardBlock(), saved);
  EXPECT_EQ(v, -1);
  // The null result pointer is reported only after the scan has run, and the saved block is still
  // written back.
  EXPECT_EQ(ADC_GetCalRefV(Slot, 1, nullptr), 1359u) << "a bad result pointer, after the scan";
  EXPECT_EQ(BlockWrites().back(), saved);
  EXPECT_EQ(BoardBlock(), saved);
}

TEST_F(AdcScan, CalRefWithAShortBlockReadChangesNothing) {
  PlugAdc(0x8040);
  // A 10-byte block read gives 38 before any write, so there is no block to restore.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 10, ReqReadConfig));
  double v = -1;
  EXPECT_EQ(ADC_GetCalRefV(Slot, 0, &v), 38u);
  EXPECT_TRUE(BlockWrites().empty());
}

TEST_F(AdcScan, ImmediateSoftwareStart) {
  PlugAdc(0x8040);
  EXPECT_EQ(ADC_GetImmediate(Slot, 0, nullptr), 998u);
  EXPECT_TRUE(board->Log().empty());
  uint16_t count = 0xFFFF;
  // Only the low 16 bits of 0x51234 reach wIndex, as 0x1234. The start carries no data, and a null
  // count pointer was refused with 998 before any request.
  ASSERT_EQ(ADC_GetImmediate(Slot, 0x51234, &count), 0u);
  EXPECT_EQ(count, 0);
  const auto starts = Sent(ReqStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].setup.wIndex, 0x1234);
  EXPECT_TRUE(starts[0].outData.empty());
}

TEST_F(AdcScan, ImmediateInputBoardReadsOneCountPerInput) {
  // Two inputs are read by one ControlIn start of 4 bytes, two bytes each. The expected counts put
  // 1.25 V at 16384 and 5.0 V at the top count, 65535.
  PlugAdc(0x8072, {{0, Volts(1.25)}, {1, Volts(5.0)}});
  auto counts = Sentinels();
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  EXPECT_EQ(counts[0], 16384);
  EXPECT_EQ(counts[1], 65535);
  EXPECT_EQ(counts[2], Untouched);
  const auto reads = Sent(ReqStart);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].kind, RequestKind::ControlIn);
  EXPECT_EQ(reads[0].setup.wLength, 4);
  double v = 0;
  EXPECT_EQ(ADC_GetChannelV(Slot, 2, &v), 1413u);
  // A 2-byte reply to the 4-byte read gives 38 and leaves every element's sentinel. Immediate and
  // calibration reads give 1349 on this board.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 2, ReqStart));
  counts = Sentinels();
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 38u);
  EXPECT_EQ(counts, Sentinels());
  uint16_t none = 0;
  EXPECT_EQ(ADC_GetImmediate(Slot, 0, &none), 1349u);
  EXPECT_EQ(ADC_GetCalRefV(Slot, 0, &v), 1349u);
}

TEST_F(AdcScan, BoardWithoutAnalogInputLacksTheFeature) {
  // A board without analog input gives 1349 for scans and channel reads alike.
  PlugAdc(0x8001);
  auto counts = Sentinels();
  double v = 0;
  EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 1349u);
  EXPECT_EQ(ADC_GetChannelV(Slot, 0, &v), 1349u);
}

TEST_F(AdcScan, StreamBoardAveragesFramesAfterTheFirst) {
  // With 64 frames counting 0 to 63, frame 0 is dropped. Frames 1 to 63 average (1 + 63) / 2 = 32
  // on both channels, and no element past channel 1 is written.
  PlugAdc(0x8180, {{0, Counting()}, {1, Counting()}});
  auto counts = Sentinels();
  ASSERT_EQ(ADC_GetScan(Slot, counts.data()), 0u);
  EXPECT_EQ(counts[0], 32);  // frames 1-63 of 64 count 1-63
  EXPECT_EQ(counts[1], 32);
  EXPECT_EQ(counts[2], Untouched);
}

TEST_F(AdcScan, StreamBoardThatSendsNothingTimesOutAfterStoppingTheWorker) {
  PlugAdc(0x8180);
  // The frame start is lost: the board never sends a frame.
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqAcquire));
  auto counts = Sentinels();
  EXPECT_EQ(ADC_GetTrigScan(Slot, counts.data(), 20), 1460u);
  uint32_t left = 0;
  // 995 from the poll shows the worker had already ended by the time the triggered scan returned
  // 1460.
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 995u) << "the worker ended before the call returned";
  EXPECT_EQ(counts, Sentinels());
}

}  // namespace
}  // namespace kelbus_test
