// Fast scans: the prepared blocks and the fast-mode request on the wire, the
// saved block put back, the channel count, the averaging of one scan, the
// calls out of order, a failed prepare, and a scan that never comes.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "adc_fixture.h"
#include "result_code.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

constexpr uint8_t ReqFastMode = 0xD4;
constexpr uint8_t ReqCounterMode = 0x21;
constexpr uint16_t Bulk16 = 0x8040;  // 16 channels, 20-byte block
constexpr uint16_t Bulk64 = 0x8045;  // 64 channels in groups of 4, 21-byte block
constexpr uint16_t Wide160 = 0x805E;
constexpr double Untouched = -99.0;

std::map<uint32_t, kelsim::SignalSource> CountingChannels(uint32_t n) {
  std::map<uint32_t, kelsim::SignalSource> m;
  for (uint32_t c = 0; c < n; ++c) m[c] = Counting();
  return m;
}

// A block of the board's size: range codes 0, 1, 2, ... in bytes 0-15, and
// the given calibration mode, byte 17, scan limits and oversample.
std::vector<uint8_t> MakeBlock(size_t size, uint8_t calMode, uint8_t mode, uint8_t limits,
                               uint8_t oversample, uint8_t limitsHigh = 0) {
  std::vector<uint8_t> b(size, 0);
  for (uint8_t i = 0; i < 16; ++i) b[i] = i % 8;
  b[16] = calMode;
  b[17] = mode;
  b[18] = limits;
  b[19] = oversample;
  if (size > 20) b[20] = limitsHigh;
  return b;
}

class AdcFast : public AdcTest {
 protected:
  // The fast-mode requests as their data bytes, oldest first; each must have
  // wValue 0x1E and wIndex 0.
  std::vector<uint8_t> FastModeWrites() const {
    std::vector<uint8_t> out;
    for (const auto& e : Sent(ReqFastMode)) {
      EXPECT_EQ(e.kind, RequestKind::ControlOut);
      EXPECT_EQ(e.setup.wValue, 0x1E);
      EXPECT_EQ(e.setup.wIndex, 0);
      EXPECT_EQ(e.outData.size(), 1u);
      if (!e.outData.empty()) out.push_back(e.outData[0]);
    }
    return out;
  }
  std::vector<uint16_t> CounterModeValues() const {
    std::vector<uint16_t> out;
    for (const auto& e : Sent(ReqCounterMode)) out.push_back(e.setup.wValue);
    return out;
  }
  // The control requests in the order they completed, without the end of an
  // acquisition: the worker sends it once the data is in, which may be
  // before the request that started the scan is logged as complete.
  std::vector<uint8_t> ControlOrder() const {
    std::vector<uint8_t> out;
    for (const auto& e : board->Log()) {
      if (e.kind != RequestKind::ControlIn && e.kind != RequestKind::ControlOut) continue;
      if (e.setup.bRequest == ReqAcquire && e.outData.empty()) continue;
      out.push_back(e.setup.bRequest);
    }
    return out;
  }
  size_t EndRequests() const {
    size_t n = 0;
    for (const auto& r : AcquireRequests()) n += r.data.empty() && r.value == 0;
    return n;
  }
  static std::vector<double> Sentinels(size_t n) { return std::vector<double>(n, Untouched); }
};

// ---- Preparing and putting back ---------------------------------------------

struct PrepareCase {
  uint16_t pid;
  std::vector<uint8_t> old;
  std::vector<uint8_t> prepared;
};

void PrintTo(const PrepareCase& c, std::ostream* os) {
  *os << std::hex << "pid 0x" << c.pid << " oversample " << std::dec << int(c.old[19]);
}

class AdcFastITPrepare : public AdcFast, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(AdcFastITPrepare, WritesThePreparedBlockSwitchesFastModeOnAndResetPutsTheOldOneBack) {
  const PrepareCase& c = GetParam();
  PlugAdc(c.pid);
  SetBlock(c.old);
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  EXPECT_EQ(ControlOrder(), (std::vector<uint8_t>{ReqReadConfig, ReqWriteConfig, ReqFastMode}));
  EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{c.prepared});
  EXPECT_EQ(FastModeWrites(), std::vector<uint8_t>{1});
  EXPECT_TRUE(kelsim::FastMode(*board));
  EXPECT_EQ(BoardBlock(), c.prepared);

  ASSERT_EQ(ADC_ResetFastITScanV(Slot), 0u);
  EXPECT_EQ(ControlOrder(), (std::vector<uint8_t>{ReqWriteConfig, ReqFastMode}));
  EXPECT_EQ(FastModeWrites(), std::vector<uint8_t>{0});
  EXPECT_FALSE(kelsim::FastMode(*board));
  EXPECT_EQ(BoardBlock(), c.old);
  // A second reset writes the same saved block again.
  ASSERT_EQ(ADC_ResetFastITScanV(Slot), 0u);
  EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{c.old});
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AdcFastITPrepare,
    ::testing::Values(
        // Calibration mode dropped, bit 4 of byte 17 kept and the start
        // sources replaced by counter pacing, oversample raised to 3, all
        // sixteen channels.
        PrepareCase{Bulk16, MakeBlock(20, 0x03, 0x1A, 0x52, 0),
                    MakeBlock(20, 0, 0x15, 0xF0, 3)},
        PrepareCase{Bulk64, MakeBlock(21, 0x00, 0x02, 0x21, 10, 0x01),
                    MakeBlock(21, 0, 0x05, 0xF0, 10, 0x30)},
        // At most 64 channels.
        PrepareCase{Wide160, MakeBlock(21, 0x01, 0x13, 0x00, 2, 0x90),
                    MakeBlock(21, 0, 0x15, 0xF0, 3, 0x30)}));

TEST_F(AdcFast, QVRPrepareKeepsTheBlocksChannelsAndSendsNoFastMode) {
  PlugAdc(Bulk64);
  const auto old = MakeBlock(21, 0x05, 0x1B, 0x52, 0, 0x10);
  SetBlock(old);
  // The second names are the same calls.
  ASSERT_EQ(ADC_QVR_InitFastScanV(Slot), 0u);
  EXPECT_EQ(ControlOrder(), (std::vector<uint8_t>{ReqReadConfig, ReqWriteConfig}));
  const auto prepared = MakeBlock(21, 0, 0x15, 0x52, 1, 0x10);
  EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{prepared});
  board->ClearLog();
  ASSERT_EQ(ADC_ResetFastScanV(Slot), 0u);
  EXPECT_EQ(ControlOrder(), std::vector<uint8_t>{ReqWriteConfig});
  EXPECT_EQ(BoardBlock(), old);
  ASSERT_EQ(ADC_QVR_ResetFastScanV(Slot), 0u);
}

// ---- Calls out of order, and boards without the feature ----------------------

TEST_F(AdcFast, CallsBeforeTheirPrepareSendNothing) {
  PlugAdc(Bulk16);
  auto volts = Sentinels(16);
  EXPECT_THAT(ADC_ResetFastITScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_THAT(ADC_ResetFastScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_THAT(ADC_GetFastITScanV(Slot, volts.data()), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(ADC_GetFastScanV(Slot, volts.data()), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(ADC_SetFastITScanVChannels(Slot, 8), IsResult(ERROR_NOT_READY));
  // Preparing one kind prepares nothing of the other.
  ASSERT_EQ(ADC_InitFastScanV(Slot), 0u);
  board->ClearLog();
  EXPECT_THAT(ADC_ResetFastITScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_THAT(ADC_GetFastITScanV(Slot, volts.data()), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(board->Log().empty());
  EXPECT_EQ(volts, Sentinels(16));
}

// Immediate inputs only, and the digital-stream board (a 2-byte block).
TEST_F(AdcFast, BoardsWithoutBulkInputsOrAFullBlockLackTheFeature) {
  const std::vector<BoardPtr> boards{Plug(0x8036), Plug(0x8180)};
  Rescan();
  for (uint32_t slot : {0u, 1u}) {
    ASSERT_EQ(SlotPID(slot), boards[slot]->Pid());
    boards[slot]->ClearLog();
    double volts[2] = {};
    EXPECT_THAT(ADC_InitFastITScanV(slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_ResetFastITScanV(slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_SetFastITScanVChannels(slot, 1), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_GetFastITScanV(slot, volts), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_GetITScanV(slot, volts), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_InitFastScanV(slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_ResetFastScanV(slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(ADC_GetFastScanV(slot, volts), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_TRUE(boards[slot]->Log().empty());
  }
}

TEST_F(AdcFast, AReopenedRecordHasNoSavedBlock) {
  PlugAdc(Bulk16);
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  ASSERT_EQ(ADC_InitFastScanV(Slot), 0u);
  Rescan();
  board->ClearLog();
  EXPECT_THAT(ADC_ResetFastITScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_THAT(ADC_ResetFastScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_TRUE(Sent(ReqWriteConfig).empty());
}

// ---- A failed prepare ---------------------------------------------------------

struct FailedPrepareCase {
  const char* name;
  RequestKind kind;
  uint8_t request;
  Fault::Action action;
  uint32_t result;
  bool restored;  // the prepared block was sent: the saved one follows it
};

void PrintTo(const FailedPrepareCase& c, std::ostream* os) { *os << c.name; }

class AdcFastFailedPrepare : public AdcFast,
                             public ::testing::WithParamInterface<FailedPrepareCase> {};

// Whatever failed, the board ends with its own block and fast mode off, and
// nothing is kept that a later reset or scan would use: not even the block a
// prepare before it saved.
TEST_P(AdcFastFailedPrepare, LeavesTheBoardsBlockAndKeepsNoSavedBlock) {
  const FailedPrepareCase& c = GetParam();
  PlugAdc(Bulk64);
  const auto old = MakeBlock(21, 0, 0x02, 0x21, 4, 0x01);
  SetBlock(old);
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  ASSERT_EQ(ADC_ResetFastITScanV(Slot), 0u);
  board->ClearLog();

  board->InjectFault(FaultOn(c.kind, c.action, 31, 5, c.request));
  EXPECT_THAT(ADC_InitFastITScanV(Slot), IsResult(c.result));
  const auto writes = BlockWrites();
  if (c.restored) {
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], old) << "the saved block is written back";
  } else {
    EXPECT_TRUE(writes.empty());
  }
  EXPECT_EQ(BoardBlock(), old);
  EXPECT_FALSE(kelsim::FastMode(*board));

  auto volts = Sentinels(64);
  EXPECT_THAT(ADC_ResetFastITScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_THAT(ADC_GetFastITScanV(Slot, volts.data()), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(ADC_SetFastITScanVChannels(Slot, 8), IsResult(ERROR_NOT_READY));
  EXPECT_TRUE(board->Log().empty()) << "nothing reached the board after the failed prepare";
  EXPECT_EQ(volts, Sentinels(64));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AdcFastFailedPrepare,
    ::testing::Values(
        FailedPrepareCase{"read fails", RequestKind::ControlIn, 0xD2, Fault::Action::Fail, 31,
                          false},
        FailedPrepareCase{"read short", RequestKind::ControlIn, 0xD2, Fault::Action::Short, 38,
                          false},
        FailedPrepareCase{"write fails", RequestKind::ControlOut, 0xBE, Fault::Action::Fail, 31,
                          true},
        FailedPrepareCase{"fast mode fails", RequestKind::ControlOut, ReqFastMode,
                          Fault::Action::Fail, 31, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST_F(AdcFast, AFailedQVRPrepareKeepsNoSavedBlock) {
  PlugAdc(Bulk16);
  const auto old = MakeBlock(20, 0, 0, 0x30, 2);
  SetBlock(old);
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, 0xBE));
  EXPECT_THAT(ADC_InitFastScanV(Slot), IsResult(ERROR_GEN_FAILURE));
  const auto writes = BlockWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], old) << "the saved block is written back";
  board->ClearLog();
  EXPECT_THAT(ADC_ResetFastScanV(Slot), IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_TRUE(board->Log().empty());
}

// ---- The channel count ----------------------------------------------------------

struct ChannelsCase {
  uint16_t pid;
  uint32_t count;
  uint32_t result;
  uint8_t limits;
  uint8_t limitsHigh;
};

void PrintTo(const ChannelsCase& c, std::ostream* os) {
  *os << std::hex << "pid 0x" << c.pid << std::dec << " count " << c.count;
}

class AdcFastITChannels : public AdcFast, public ::testing::WithParamInterface<ChannelsCase> {};

TEST_P(AdcFastITChannels, WritesThePreparedBlockWithTheNewEndChannel) {
  const ChannelsCase& c = GetParam();
  PlugAdc(c.pid);
  const auto old = BoardBlock();
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  auto expected = BoardBlock();
  EXPECT_THAT(ADC_SetFastITScanVChannels(Slot, c.count), IsResult(c.result));
  if (c.result != 0) {
    EXPECT_TRUE(board->Log().empty());
  } else {
    expected[18] = c.limits;
    if (expected.size() > 20) expected[20] = c.limitsHigh;
    EXPECT_EQ(ControlOrder(), std::vector<uint8_t>{ReqWriteConfig});
    EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{expected});
  }
  board->ClearLog();
  // The saved block is untouched.
  ASSERT_EQ(ADC_ResetFastITScanV(Slot), 0u);
  EXPECT_EQ(BoardBlock(), old);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, AdcFastITChannels,
    ::testing::Values(ChannelsCase{Bulk64, 8, 0, 0x70, 0x00},
                      ChannelsCase{Bulk64, 100, 0, 0xF0, 0x30},
                      ChannelsCase{Bulk64, 33, 0, 0x00, 0x20},
                      ChannelsCase{Bulk16, 1, 0, 0x00, 0},
                      ChannelsCase{Bulk16, 16, 0, 0xF0, 0},
                      // No channels is no scan: refused, whatever the block.
                      ChannelsCase{Bulk64, 0, ERROR_INVALID_PARAMETER, 0, 0},
                      ChannelsCase{Bulk16, 0, ERROR_INVALID_PARAMETER, 0, 0}));

TEST_F(AdcFast, AChannelCountTheBoardRefusedDoesNotChangeTheScans) {
  PlugAdc(Bulk16);
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  board->ClearLog();
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, 0xBE));
  EXPECT_THAT(ADC_SetFastITScanVChannels(Slot, 4), IsResult(ERROR_GEN_FAILURE));
  board->ClearLog();
  auto volts = Sentinels(16);
  ASSERT_EQ(ADC_GetFastITScanV(Slot, volts.data()), 0u);
  // Sixteen channels of four conversions, as the board still scans them.
  EXPECT_EQ(AcquireRequests().at(0), (AcquireRequest{0, 64, {5, 0, 0, 0}}));
  EXPECT_NE(volts[15], Untouched);
}

// ---- Scans -------------------------------------------------------------------------

struct ScanCase {
  uint16_t pid;
  uint32_t channels;    // the board's
  uint8_t oversample;   // before the prepare
  uint32_t fastITCount; // 0: the prepared count
  uint32_t groupZero;   // channels of range group 0
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << std::hex << "pid 0x" << c.pid << std::dec << " oversample " << int(c.oversample)
      << " count " << c.fastITCount;
}

// The count source gives conversion j of the k-th scanned channel the count
// k * (os + 1) + j, so a mean tells which conversions it took.
double MeanOf(uint32_t k, uint32_t os, uint32_t first, uint32_t last) {
  return k * (os + 1.0) + (first + last) / 2.0;
}

double ZeroToTen(double counts) { return counts / 65536.0 * 10.0; }

class AdcFastITScan : public AdcFast, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(AdcFastITScan, ArmsThenStartsCounterTwoAndAveragesPerRangeGroup) {
  const ScanCase& c = GetParam();
  PlugAdc(c.pid, CountingChannels(c.channels));
  auto old = BoardBlock();
  std::fill_n(old.begin(), 16, 0);  // 0-10 V everywhere
  old[19] = c.oversample;
  SetBlock(old);
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  if (c.fastITCount != 0) {
    ASSERT_EQ(ADC_SetFastITScanVChannels(Slot, c.fastITCount), 0u);
  }
  board->ClearLog();

  const uint32_t n = c.fastITCount != 0 ? c.fastITCount : std::min(c.channels, 64u);
  const uint32_t os = std::max<uint32_t>(c.oversample, 3);
  auto volts = Sentinels(c.channels);
  ASSERT_EQ(ADC_GetFastITScanV(Slot, volts.data()), 0u);

  // No block transfer: the arm, counter 2 in mode 0 then mode 1, the end.
  EXPECT_EQ(ControlOrder(), (std::vector<uint8_t>{ReqAcquire, ReqCounterMode, ReqCounterMode}));
  EXPECT_EQ(EndRequests(), 1u);
  const uint32_t samples = n * (os + 1);
  EXPECT_EQ(AcquireRequests().at(0),
            (AcquireRequest{uint16_t(samples >> 16), uint16_t(samples), {5, 0, 0, 0}}));
  EXPECT_EQ(CounterModeValues(), (std::vector<uint16_t>{0xB000, 0xB200}));
  for (uint32_t ch = 0; ch < c.channels; ++ch) {
    if (ch >= n) {
      EXPECT_EQ(volts[ch], Untouched) << "channel " << ch;
      continue;
    }
    const uint32_t first = std::min<uint32_t>(ch < c.groupZero ? 4 : 1, os);
    EXPECT_DOUBLE_EQ(volts[ch], ZeroToTen(MeanOf(ch, os, first, os))) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Oversampling, AdcFastITScan,
                         ::testing::Values(ScanCase{Bulk16, 16, 0, 0, 1},
                                           ScanCase{Bulk16, 16, 3, 5, 1},
                                           ScanCase{Bulk64, 64, 10, 0, 4},
                                           ScanCase{Bulk64, 64, 3, 8, 4}));

TEST_F(AdcFast, QVRScanTakesConversionsAfterTheFirstAndTouchesNoCounter) {
  PlugAdc(Bulk16, CountingChannels(16));
  SetBlock(MakeBlock(20, 0, 0, 0x63, 0));  // channels 3-6, range codes 3-6
  ASSERT_EQ(ADC_InitFastScanV(Slot), 0u);
  board->ClearLog();
  auto volts = Sentinels(16);
  ASSERT_EQ(ADC_QVR_GetFastScanV(Slot, volts.data()), 0u);
  EXPECT_EQ(ControlOrder(), std::vector<uint8_t>{ReqAcquire});
  EXPECT_EQ(EndRequests(), 1u);
  EXPECT_EQ(AcquireRequests().at(0), (AcquireRequest{0, 8, {5, 0, 0, 0}}));
  // Oversample 1: conversion 1 of each channel, in the channel's range.
  const std::array<double, 4> expected{
      (2 * (1 / 65536.0) - 1) * 5,  // code 3: +-5 V, count 1
      3 / 65536.0 * 2,              // code 4: 0-2 V, count 3
      (2 * (5 / 65536.0) - 1) * 2,  // code 5: +-2 V, count 5
      7 / 65536.0};                 // code 6: 0-1 V, count 7
  for (uint32_t ch = 0; ch < 16; ++ch) {
    if (ch < 3 || ch > 6)
      EXPECT_EQ(volts[ch], Untouched) << "channel " << ch;
    else
      EXPECT_DOUBLE_EQ(volts[ch], expected[ch - 3]) << "channel " << ch;
  }
}

TEST_F(AdcFast, QVRScanRefusesChannelsPastTheBoards) {
  PlugAdc(Bulk64);
  SetBlock(MakeBlock(21, 0, 0, 0xF0, 1, 0x40));  // channels 0-79 of 64
  ASSERT_EQ(ADC_InitFastScanV(Slot), 0u);
  board->ClearLog();
  auto volts = Sentinels(64);
  EXPECT_THAT(ADC_GetFastScanV(Slot, volts.data()), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(AdcFast, OneCallPreparesScansAndPutsTheBlockBack) {
  PlugAdc(Bulk16, {{2, Volts(2.5)}});
  const auto old = MakeBlock(20, 0, 0x02, 0x21, 0);
  SetBlock(old);
  auto volts = Sentinels(16);
  ASSERT_EQ(ADC_GetITScanV(Slot, volts.data()), 0u);
  EXPECT_EQ(volts[2], 2.5);
  EXPECT_EQ(ControlOrder(),
            (std::vector<uint8_t>{ReqReadConfig, ReqWriteConfig, ReqFastMode, ReqAcquire,
                                  ReqCounterMode, ReqCounterMode, ReqWriteConfig, ReqFastMode}));
  EXPECT_EQ(EndRequests(), 1u);
  EXPECT_EQ(FastModeWrites(), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(BoardBlock(), old);
}

// ---- A scan that never comes, and one that fails ------------------------------

// The board is armed but its scan never starts. The worker reading into the
// call's sample array must be stopped before the call returns: counts that
// arrive afterwards stay on the board (under AddressSanitizer a late reader
// would write into freed memory).
TEST_F(AdcFast, ATimedOutScanStopsItsWorkerBeforeReturning) {
  PlugAdc(Bulk16, CountingChannels(16));
  ASSERT_EQ(ADC_InitFastITScanV(Slot), 0u);
  auto prepared = BoardBlock();
  auto waiting = prepared;
  waiting[17] = 0x04;  // a scan that waits for a software start
  SetBlock(waiting);

  auto volts = Sentinels(16);
  EXPECT_THAT(ADC_GetFastITScanV(Slot, volts.data()), IsResult(ERROR_TIMEOUT));
  EXPECT_EQ(volts, Sentinels(16));
  EXPECT_FALSE(Requests(board, RequestKind::Abort).empty()) << "the pending read was aborted";
  uint32_t left = 0;
  EXPECT_THAT(ADC_BulkPoll(Slot, &left), IsResult(ERROR_OPERATION_ABORTED));

  const std::vector<uint8_t> late(128, 0xA5);
  board->PushIn(0x86, late);
  EXPECT_EQ(board->InQueued(0x86), late.size()) << "no reader was left on the pipe";

  // The next scan is not refused as busy.
  board->DiscardIn(0x86);
  SetBlock(prepared);
  ASSERT_EQ(ADC_GetFastITScanV(Slot, volts.data()), 0u);
  EXPECT_NE(volts[15], Untouched);
}

TEST_F(AdcFast, OneCallWhoseScanTimesOutStillPutsTheBlockBack) {
  PlugAdc(Bulk16);
  const auto old = MakeBlock(20, 0, 0, 0xF0, 1);
  SetBlock(old);
  // The arm is lost: the board never sends a count.
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqAcquire));
  auto volts = Sentinels(16);
  EXPECT_THAT(ADC_GetITScanV(Slot, volts.data()), IsResult(ERROR_TIMEOUT));
  EXPECT_EQ(FastModeWrites(), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(BlockWrites().back(), old);
  EXPECT_FALSE(kelsim::FastMode(*board));
  EXPECT_EQ(BoardBlock(), old);
  EXPECT_EQ(volts, Sentinels(16));
}

TEST_F(AdcFast, AFailedReadIsTheScansResult) {
  PlugAdc(Bulk16);
  ASSERT_EQ(ADC_InitFastScanV(Slot), 0u);
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Fail, 31, 0, 0x86));
  auto volts = Sentinels(16);
  EXPECT_THAT(ADC_GetFastScanV(Slot, volts.data()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(volts, Sentinels(16));
}

}  // namespace
}  // namespace kelbus_test
