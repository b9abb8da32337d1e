// One-shot bulk acquisition: arming, reading into the caller's buffer, the
// end request, polling, aborting and the busy rule.
#include "adc_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

const std::vector<uint8_t> ModeWord{5, 0, 0, 0};
constexpr uint8_t ScanSoftwareStart = 0x04;

class AdcBulk : public AdcTest {
 protected:
  // The board holds an armed acquisition until a software start.
  void HoldUntilStart() {
    ASSERT_EQ(ADC_ADMode(Slot, ScanSoftwareStart, 0), 0u);
    board->ClearLog();
  }
  void SoftwareStart() { ASSERT_EQ(GenericVendorWrite(Slot, ReqStart, 0, 0, 0, nullptr), 0u); }
  void WaitEndRequests(size_t n) {
    WaitFor([&] {
      size_t ends = 0;
      for (const auto& r : AcquireRequests()) ends += r.data.empty() && r.value == 0;
      return ends >= n;
    });
  }
};

TEST_F(AdcBulk, ArmsReadsInMebibyteRequestsAndEnds) {
  PlugAdc(0x8040, AllCounting());
  std::vector<uint16_t> buf(256, 0xAAAA);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  WaitEndRequests(1);
  for (uint32_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], i);

  EXPECT_EQ(AcquireRequests(), (std::vector<AcquireRequest>{{0, 256, ModeWord}, {0, 0, {}}}));
  const auto wire = Wire();
  EXPECT_EQ(wire.front().first, ReqAcquire);
  EXPECT_EQ(wire.back().first, ReqAcquire);
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_FALSE(reads.empty());
  for (const auto& r : reads) {
    EXPECT_EQ(r.endpoint, 0x86);
    EXPECT_EQ(r.requested, 0x100000u);
  }
}

TEST_F(AdcBulk, OddChunksDoNotShiftLaterSamples) {
  PlugAdc(0x8040, AllCounting());
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Short, 0, 3));
  std::vector<uint16_t> buf(0x20000);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 0x40000, buf.data()), 0u);
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  EXPECT_EQ(AcquireRequests().at(0), (AcquireRequest{2, 0, ModeWord}));
  for (uint32_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], uint16_t(i)) << "sample " << i;
}

TEST_F(AdcBulk, SecondAcquireWhileRunningIsBusyAndAbortEndsTheFirst) {
  PlugAdc(0x8040, AllCounting());
  HoldUntilStart();
  std::vector<uint16_t> buf(2048), other(2048, 0x5555);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 4096, buf.data()), 0u);
  WaitReadBlocked();
  board->ClearLog();
  EXPECT_EQ(ADC_BulkAcquire(Slot, 4096, other.data()), 4u);
  EXPECT_TRUE(board->Log().empty());
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 0u);
  EXPECT_EQ(left, 4096u);

  EXPECT_EQ(ADC_BulkAbort(Slot), 0u);
  SoftwareStart();  // the board sends half the data; the worker stops before the next read
  EXPECT_EQ(PollUntilEnd().first, 995u);
  EXPECT_EQ(ADC_BulkAbort(Slot), 995u);
  EXPECT_TRUE(AcquireRequests().empty()) << "no end request after an abort";
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(buf[i], i) << "data read before the abort stays";
  EXPECT_EQ(other[0], 0x5555);
}

TEST_F(AdcBulk, AbortOfAFinishedAcquisitionReportsItsSuccess) {
  PlugAdc(0x8040, AllCounting());
  std::vector<uint16_t> buf(256);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  PollUntilEnd();
  WaitEndRequests(1);
  EXPECT_EQ(ADC_BulkAbort(Slot), 0u);
  uint32_t left = 7;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 0u);
  EXPECT_EQ(left, 0u);
}

TEST_F(AdcBulk, FailedReadIsReportedByPollAndAbortNeverAsSuccess) {
  PlugAdc(0x8040, AllCounting());
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Fail, 121));
  std::vector<uint16_t> buf(256);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  EXPECT_EQ(PollUntilEnd().first, 121u);
  EXPECT_EQ(ADC_BulkAbort(Slot), 121u);
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 121u);
}

TEST_F(AdcBulk, BadBufferEndsTheWorkerWithAFaultInsteadOfACrash) {
  PlugAdc(0x8040, AllCounting());
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, nullptr), 0u);
  EXPECT_EQ(PollUntilEnd().first, 998u);
}

TEST_F(AdcBulk, RefusalsBeforeAnyWorkerExists) {
  PlugAdc(0x8040, AllCounting());
  uint16_t word = 0;
  EXPECT_EQ(ADC_BulkAcquire(Slot, 0x80000000u, &word), 87u);
  EXPECT_EQ(ADC_BulkAcquire(Slot, 0xFFFFFFFFu, &word), 87u);
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 2u);
  EXPECT_EQ(ADC_BulkAbort(Slot), 2u);
  EXPECT_TRUE(board->Log().empty());
  for (uint32_t index : {0u, 99u}) {
    EXPECT_EQ(ADC_Start(index), 50u);
    EXPECT_EQ(ADC_Stop(index), 50u);
    EXPECT_EQ(ADC_BulkMode(index, 1), 50u);
  }
}

TEST_F(AdcBulk, BoardWithoutBulkInputLacksTheFeature) {
  PlugAdc(0x8001);
  uint16_t word = 0;
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkAcquire(Slot, 2, &word), 1349u);
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 1349u);
  EXPECT_EQ(ADC_BulkAbort(Slot), 1349u);
}

TEST_F(AdcBulk, NextAcquisitionWaitsForThePreviousEndRequest) {
  PlugAdc(0x8040, AllCounting());
  std::vector<uint16_t> buf(256);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
    EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  }
  WaitEndRequests(4);
  const AcquireRequest arm{0, 256, ModeWord}, end{0, 0, {}};
  EXPECT_EQ(AcquireRequests(), (std::vector<AcquireRequest>{arm, end, arm, end, arm, end, arm, end}));
}

TEST_F(AdcBulk, WorkersDoNotLeaveDeviceFilesOpen) {
  // Every file opened on the board holds a reference to it.
  PlugAdc(0x8040, AllCounting());
  HoldUntilStart();
  std::vector<uint16_t> buf(256);
  std::vector<long> open;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
    WaitReadBlocked();
    open.push_back(board.use_count());
    SoftwareStart();
    EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  }
  EXPECT_EQ(open.front(), open.back());
}

TEST_F(AdcBulk, StreamBoardStartsFramesWithoutAModeWord) {
  PlugAdc(0x8180, {{0, Counting()}});
  std::vector<uint8_t> frames(512);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, frames.data()), 0u);
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  WaitEndRequests(1);
  EXPECT_EQ(AcquireRequests(), (std::vector<AcquireRequest>{{3, 0, {}}, {0, 0, {}}}));
  for (uint32_t f = 0; f < 64; ++f) ASSERT_EQ(frames[8 * f] | frames[8 * f + 1] << 8, f);
}

}  // namespace
}  // namespace kelbus_test
