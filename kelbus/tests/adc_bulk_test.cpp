// One-shot bulk acquisition: arming, reading into the caller's buffer, the
// end request, polling, aborting and the busy rule.
#include <array>
#include <atomic>
#include <thread>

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
  WaitEndRequests(1);
  EXPECT_EQ(AcquireRequests().at(0), (AcquireRequest{2, 0, ModeWord}));
  for (uint32_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], uint16_t(i)) << "sample " << i;
}

TEST_F(AdcBulk, SecondAcquireWhileRunningIsBusyAndAbortEndsTheReadInProgress) {
  PlugAdc(0x8040, AllCounting());
  // The board answers the arm with the first half of the data, then waits.
  kelsim::UsbBoard* b = board.get();
  board->OnControl(ReqAcquire, kelsim::Direction::Out, [b](const kelsim::SetupPacket&, auto) {
    std::vector<uint8_t> half;
    for (uint16_t i = 0; i < 1024; ++i) half.insert(half.end(), {uint8_t(i), uint8_t(i >> 8)});
    b->PushIn(0x86, half);
    return kelsim::Reply{};
  });
  std::vector<uint16_t> buf(2048, 0xAAAA), other(2048, 0x5555);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 4096, buf.data()), 0u);
  WaitReadBlocked();  // the first half was read: only the second read waits
  board->ClearLog();
  EXPECT_EQ(ADC_BulkAcquire(Slot, 4096, other.data()), 4u);
  EXPECT_TRUE(board->Log().empty());
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 0u);
  EXPECT_EQ(left, 2048u);

  EXPECT_EQ(ADC_BulkAbort(Slot), 0u);
  EXPECT_EQ(PollUntilEnd().first, 995u);
  EXPECT_EQ(ADC_BulkAbort(Slot), 995u);
  const auto aborts = Requests(board, RequestKind::Abort);
  ASSERT_FALSE(aborts.empty()) << "the waiting read is ended by aborting its pipe";
  EXPECT_EQ(aborts[0].endpoint, 0x86);
  EXPECT_TRUE(AcquireRequests().empty()) << "no end request after an abort";
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(buf[i], i) << "data read before the abort stays";
  EXPECT_EQ(buf[1024], 0xAAAA);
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
  WaitEndRequests(4);
  EXPECT_EQ(open.front(), open.back());
}

struct OddSizeCase {
  uint32_t bytes;
  uint16_t armValue;  // the arm's sample count, enough for every byte asked
  uint16_t armIndex;
};

void PrintTo(const OddSizeCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class AdcBulkSize : public AdcBulk, public ::testing::WithParamInterface<OddSizeCase> {};

// The board sends whole 16-bit samples: an odd count arms one more and keeps
// only the bytes asked for, so the acquisition ends and the next one starts.
TEST_P(AdcBulkSize, ArmsEnoughSamplesAndFillsExactlyTheBytesAsked) {
  const OddSizeCase& c = GetParam();
  PlugAdc(0x8040, AllCounting());
  std::vector<uint8_t> buf(c.bytes + 8, 0xEE);
  ASSERT_EQ(ADC_BulkAcquire(Slot, c.bytes, buf.data()), 0u);
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
  WaitEndRequests(1);
  const AcquireRequest arm{c.armValue, c.armIndex, ModeWord};
  EXPECT_EQ(AcquireRequests(), (std::vector<AcquireRequest>{arm, {0, 0, {}}}));
  for (uint32_t i = 0; i < c.bytes; ++i) {
    const uint16_t sample = uint16_t(i / 2);
    ASSERT_EQ(buf[i], uint8_t(i % 2 ? sample >> 8 : sample)) << "byte " << i;
  }
  for (uint32_t i = c.bytes; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  std::vector<uint16_t> again(4);
  EXPECT_EQ(ADC_BulkAcquire(Slot, 8, again.data()), 0u) << "the engine is free again";
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
}

INSTANTIATE_TEST_SUITE_P(ByteCounts, AdcBulkSize,
                         ::testing::Values(OddSizeCase{1, 0, 1}, OddSizeCase{21, 0, 11},
                                           OddSizeCase{22, 0, 11}, OddSizeCase{0x40001, 2, 1}));

// A scan leaves the board's block set for a software start; the one-shot
// acquisition sends none, so the board waits. The caller's abort ends it.
TEST_F(AdcBulk, AfterAScanTheBoardWaitsForAStartAndAbortEndsTheAcquisition) {
  PlugAdc(0x8040, AllCounting());
  std::array<double, 16> volts{};
  ASSERT_EQ(ADC_GetScanV(Slot, volts.data()), 0u);
  EXPECT_EQ(BoardBlock()[17], 0x04) << "scan, started by software";
  std::vector<uint16_t> buf(256, 0xAAAA);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  WaitReadBlocked();
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 0u);
  EXPECT_EQ(left, 512u);
  EXPECT_EQ(ADC_BulkAbort(Slot), 0u);
  EXPECT_EQ(PollUntilEnd().first, 995u);
  EXPECT_EQ(buf[0], 0xAAAA);
  EXPECT_EQ(ADC_GetScanV(Slot, volts.data()), 0u) << "the engine is free again";
}

// Closing the slot stops its acquisition; the slot is then free, not
// removed, and the scan that opens the board's record again does not wait
// for the stopped thread.
TEST_F(AdcBulk, CloseDuringAnAcquisitionStopsItAndFreesTheSlot) {
  PlugAdc(0x8040, AllCounting());
  HoldUntilStart();
  std::vector<uint16_t> buf(256);
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  WaitReadBlocked();
  ASSERT_EQ(Kelbus_CloseDevice(Slot), 0u);
  EXPECT_FALSE(Requests(board, RequestKind::Abort).empty()) << "the waiting read was ended";
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 2u);
  EXPECT_EQ(Kelbus_CloseDevice(Slot), 6u) << "free, not removed";
  EXPECT_EQ(GetDevices(), 1u) << "the board is back in its slot";
  EXPECT_EQ(ADC_BulkPoll(Slot, &left), 2u) << "the new record has no acquisition";
  ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
  WaitReadBlocked();
  SoftwareStart();
  EXPECT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
}

// One thread acquires again and again while another polls and asks for the
// software start: each sees a whole worker (the thread sanitizer build
// watches the slot's worker reference), and every acquisition completes.
TEST_F(AdcBulk, PollsOnOneThreadWhileAnotherStartsAcquisitions) {
  PlugAdc(0x8040, AllCounting());
  constexpr int Rounds = 50;
  std::atomic<bool> done{false};
  std::vector<uint32_t> unexpected;
  std::thread watcher([&] {
    while (!done) {
      uint32_t left = 0;
      const uint32_t poll = ADC_BulkPoll(Slot, &left);
      uint16_t count = 0;
      const uint32_t start = ADC_GetImmediate(Slot, 0, &count);
      if (poll != 0 && poll != 2) unexpected.push_back(poll);
      if (start != 0 && start != 4) unexpected.push_back(start);
    }
  });
  std::vector<uint16_t> buf(256);
  for (int i = 0; i < Rounds; ++i) {
    ASSERT_EQ(ADC_BulkAcquire(Slot, 512, buf.data()), 0u);
    ASSERT_EQ(PollUntilEnd(), std::make_pair(0u, 0u));
    ASSERT_EQ(buf[255], 255);
  }
  done = true;
  watcher.join();
  EXPECT_TRUE(unexpected.empty());
}

// A caller that rescans a slot it emptied while another of its threads is
// in ADC_BulkAcquire misuses the library; the library still must not touch
// freed memory or wait for ever (the sanitizer builds check the first).
// ThreadSanitizer would rightly report the unguarded capability fields the
// misuse races on, so it does not run this case.
TEST_F(AdcBulk, RescanOfAnEmptiedSlotDuringAcquisitionsIsMemorySafe) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a documented misuse: the record's plain fields race";
#endif
  PlugAdc(0x8040, AllCounting());
  constexpr int Rounds = 200;
  std::atomic<bool> done{false};
  std::thread acquirer([&] {
    std::vector<uint16_t> buf(256);
    while (!done) {
      if (ADC_BulkAcquire(Slot, 512, buf.data()) != 0) continue;
      uint32_t left = 0;
      ADC_BulkPoll(Slot, &left);
      ADC_BulkAbort(Slot);
    }
  });
  uint32_t pid = 0;
  for (int i = 0; i < Rounds; ++i) {
    Kelbus_CloseDevice(Slot);
    QueryDeviceInfo(Slot, &pid, nullptr, nullptr, nullptr, nullptr);
  }
  done = true;
  acquirer.join();
  EXPECT_EQ(pid, 0x8040u);
  EXPECT_EQ(GetDevices(), 1u);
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
