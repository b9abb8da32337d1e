// Continuous acquisition: in-order delivery through the pool, its flags,
// the one end-of-stream call, the end with its residual data, failures,
// removal, close, and the start's refusals.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "cont_fixture.h"
#include "result_code.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

class AdcContTransport : public AdcCont, public ::testing::WithParamInterface<kelsim::Transport> {};

TEST_P(AdcContTransport, DeliversInOrderAndEndDrainsTheResidual) {
  PlugAdc(0x8040, AllCounting(), GetParam());
  Start(4096, 64);
  WaitWords(200000);
  const auto n = Debug();
  EXPECT_GE(n[0] + n[1] + n[2], 64);
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(lastStatus, 0u);
  ExpectCounting();

  // Start request, reads of whole buffers, stop, residual count, and the
  // residual (1024 conversions the board still held) read last.
  const auto acquire = AcquireRequests();
  ASSERT_EQ(acquire.size(), 3u) << "start, stop, residual count";
  EXPECT_EQ(acquire[0], (AcquireRequest{0, 0, StartFlags}));
  EXPECT_EQ(acquire[1], (AcquireRequest{0, 0, StopFlags}));
  const auto log = board->Log();
  auto stop = std::find_if(log.begin(), log.end(), [](const auto& e) {
    return e.kind == RequestKind::ControlOut && e.outData == StopFlags;
  });
  ASSERT_NE(stop, log.end());
  ASSERT_GE(log.end() - stop, 3);
  EXPECT_EQ(stop[1].kind, RequestKind::ControlIn);
  EXPECT_EQ(stop[1].setup, (kelsim::SetupPacket{0xC0, ReqAcquire, 0, 0, 4}));
  EXPECT_EQ(stop[2].kind, RequestKind::BulkIn);
  EXPECT_EQ(stop[2].requested, 2048u);
  EXPECT_EQ(stop[2].returned, 2048u);
  std::lock_guard guard(rec.lock);
  EXPECT_EQ(rec.sizes.back(), 2048u);
  for (auto e = log.begin(); e != stop; ++e) {
    if (e->kind == RequestKind::BulkIn) {
      ASSERT_EQ(e->requested, 4096u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, AdcContTransport,
                         ::testing::Values(kelsim::Transport::CyUsb3, kelsim::Transport::WinUsb));

// The board holds more than a buffer when it stops (as fast as read: 1024
// conversions, two 1 KiB buffers): the residual is read whole, in as many
// buffers as it takes, so nothing stays on the board and the next stream
// starts with fresh samples only (each acquisition counts from 0 on every
// channel). On a board that keeps time the same holds whatever it holds.
struct TEndCase {
  kelsim::Transport transport;
  kelsim::Pacing pacing;
  size_t residualReads;  // at least
};

void PrintTo(const TEndCase& c, std::ostream* os) {
  *os << (c.transport == kelsim::Transport::WinUsb ? "WinUSB" : "CyUSB") << ", "
      << (c.pacing.kind == kelsim::Pacing::Kind::AsRead ? "as fast as read" : "real time");
}

class AdcContEnds : public AdcCont, public ::testing::WithParamInterface<TEndCase> {};

TEST_P(AdcContEnds, EndReadsTheWholeResidualAndTheNextStreamStartsFresh) {
  PlugAdc(0x8040, AllCounting(), GetParam().transport, GetParam().pacing);
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(testing::Message() << "stream " << stream);
    rec.Reset();
    board->ClearLog();
    Start(1024, 4);
    WaitWords(5000);
    EXPECT_EQ(End(), 0u);
    EXPECT_EQ(lastStatus, 0u);
    ExpectCounting();
    EXPECT_GE(ResidualReads().size(), GetParam().residualReads);
    EXPECT_EQ(board->InQueued(0x86), 0u) << "nothing left on the board";
    EXPECT_EQ(kelsim::HeldSamples(*board), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AdcContEnds,
    ::testing::Values(TEndCase{kelsim::Transport::CyUsb3, {}, 2},
                      TEndCase{kelsim::Transport::WinUsb, {}, 2},
                      TEndCase{kelsim::Transport::CyUsb3, RealTime(200000), 0}),
    [](const auto& info) {
      return std::string(info.param.transport == kelsim::Transport::WinUsb ? "WinUsb" : "CyUsb") +
             (info.param.pacing.kind == kelsim::Pacing::Kind::AsRead ? "AsRead" : "RealTime");
    });

// A callback slower than the board: the pool grows instead of the board
// waiting, every grown buffer comes flagged once, reused buffers come with 0.
TEST_F(AdcCont, SlowCallbackGrowsThePoolWithFlaggedBuffers) {
  PlugAdc(0x8040, AllCounting());
  rec.gateOpen = false;
  Start(1024, 2);
  std::array<int32_t, 3> n{};
  ASSERT_TRUE(WaitFor([&] {
    n = Debug();
    return n[1] + n[2] >= 20;
  }));
  EXPECT_EQ(n[0], 0) << "no blank buffer while the callback holds one";
  rec.OpenGate();
  WaitWords(20000);
  EXPECT_EQ(End(), 0u);
  ExpectCounting();
  std::lock_guard guard(rec.lock);
  std::map<const uint16_t*, size_t> seen;
  size_t unflaggedFirsts = 0;
  for (size_t i = 0; i < rec.flags.size(); ++i) {
    const bool first = seen[rec.buffers[i]]++ == 0;
    if (!first) {
      ASSERT_EQ(rec.flags[i], 0u) << "call " << i << ": a reused buffer";
    } else if (rec.flags[i] == 0) {
      ++unflaggedFirsts;
    } else {
      ASSERT_EQ(rec.flags[i], KELBUS_CF_POOL_GREW) << "call " << i;
    }
  }
  EXPECT_LE(unflaggedFirsts, 2u) << "only the initial buffers come unflagged";
  EXPECT_GE(seen.size(), 20u) << "the pool grew while the callback held it up";
  EXPECT_EQ(rec.flags.front(), 0u);
}

// The acquisition thread asks for the real-time policy; where the system
// grants it to this process, the thread runs under it, else as it was. The
// board keeps time: a thread that runs ahead of a busy machine's others
// would otherwise fill the pool to its cap before the test looks.
TEST_F(AdcCont, AcquisitionThreadRunsRealTimeWhereAllowed) {
  bool allowed = false;
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  });
  probe.join();
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, RealTime(20000));
  rec.gateOpen = false;
  Start(4096, 2);
  ASSERT_TRUE(WaitFor([&] { return !Requests(board, RequestKind::BulkIn).empty(); }));
  const auto tid = pid_t(Requests(board, RequestKind::BulkIn).front().threadId);
  EXPECT_EQ(sched_getscheduler(tid), allowed ? SCHED_FIFO : SCHED_OTHER);
  rec.OpenGate();
  EXPECT_EQ(End(), 0u);
}

// With no initial buffer the first one is grown; a read that brings no data
// does not take its flag away before it is delivered.
TEST_F(AdcCont, GrownBufferKeepsItsFlagUntilDelivered) {
  PlugAdc(0x8040, AllCounting());
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Short, 0, 0));
  Start(1024, 0);
  WaitWords(2048);
  EXPECT_EQ(End(), 0u);
  ExpectCounting();
  std::lock_guard guard(rec.lock);
  ASSERT_FALSE(rec.flags.empty());
  EXPECT_EQ(rec.flags[0], KELBUS_CF_POOL_GREW);
  const auto reads = Requests(board, RequestKind::BulkIn);
  EXPECT_EQ(reads[0].returned, 0u);
  // The buffer of the empty read was the one delivered first.
  size_t flagged = std::count(rec.flags.begin(), rec.flags.end(), KELBUS_CF_POOL_GREW);
  std::set<const uint16_t*> distinct(rec.buffers.begin(), rec.buffers.end());
  EXPECT_EQ(flagged, distinct.size());
}

TEST_F(AdcCont, FailedReadEndsTheStreamAndKeepsTheBoardBusyUntilEnd) {
  PlugAdc(0x8040, AllCounting());
  kelsim::Fault f = FaultOn(RequestKind::BulkIn, Fault::Action::Fail, 31);
  f.nth = 6;
  board->InjectFault(f);
  Start(4096, 8);
  ASSERT_TRUE(WaitFor([&] { return rec.Ends() == 1; }));
  EXPECT_EQ(rec.Words(), 5u * 2048) << "the five reads before the failure";
  ExpectCounting();
  // The end-of-stream call may come before the stop request is sent.
  EXPECT_TRUE(WaitFor([&] {
    const auto acquire = AcquireRequests();
    return !acquire.empty() && acquire.back() == AcquireRequest{0, 0, StopFlags};
  })) << "the stop request is the last one sent";
  EXPECT_EQ(ADC_BulkContinuousCallbackStart(Slot, 4096, 8, 1, Callback), 4u);
  std::vector<uint8_t> one(512);
  EXPECT_EQ(ADC_BulkAcquire(Slot, 512, one.data()), 4u);
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(lastStatus, 31u);
  uint32_t status = 0xDEAD;
  EXPECT_THAT(ADC_BulkContinuousEnd(Slot, &status), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(status, 0xDEADu) << "nothing to report";
  int32_t a = 0, b = 0, c = 0;
  EXPECT_THAT(ADC_BulkContinuousDebug(Slot, &a, &b, &c), IsResult(ERROR_HANDLE_EOF));
}

// A read that fails part way (its time-out, an abort, a board error) moved
// its first bytes off the board: they reach the callback, in order, after
// the whole buffers before them and before the one end-of-stream call, and
// the failure still ends the stream with its code. The digital-stream board
// shares the path; it sends a 512-byte packet a read, and the cut falls on
// a frame's end.
struct TCutCase {
  const char* what;
  uint16_t pid;
  kelsim::Transport transport;
  uint32_t error;
  uint32_t bytes;
  uint32_t perRead;  // what each whole read brings
};

void PrintTo(const TCutCase& c, std::ostream* os) { *os << c.what; }

class AdcContCut : public AdcCont, public ::testing::WithParamInterface<TCutCase> {};

TEST_P(AdcContCut, ReadFailingPartWayDeliversItsBytesBeforeTheEnd) {
  const TCutCase& c = GetParam();
  const bool frames = c.pid == 0x8180;
  PlugAdc(c.pid, frames ? std::map<uint32_t, kelsim::SignalSource>{{0, Counting()}, {1, Counting()}}
                        : AllCounting(),
          c.transport);
  kelsim::Fault f = FaultOn(RequestKind::BulkIn, Fault::Action::ShortFail, c.error, c.bytes);
  f.nth = 3;
  board->InjectFault(f);
  Start(4096, 8);
  ASSERT_TRUE(WaitFor([&] { return rec.Ends() == 1; }));
  {
    std::lock_guard guard(rec.lock);
    EXPECT_EQ(rec.sizes, (std::vector<uint32_t>{c.perRead, c.perRead, c.bytes}));
    ASSERT_EQ(rec.words.size(), (2 * c.perRead + c.bytes) / 2);
    for (size_t i = 0; i < rec.words.size(); ++i) {
      // A frame is four words, the two counting channels first.
      const bool counted = !frames || i % 4 < 2;
      if (counted) {
        ASSERT_EQ(rec.words[i], uint16_t(frames ? i / 4 : i)) << "word " << i;
      }
    }
  }
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_EQ(reads.size(), 3u) << "no read after the failed one";
  EXPECT_FALSE(reads[2].ok);
  EXPECT_EQ(reads[2].returned, c.bytes);
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(lastStatus, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdcContCut,
    ::testing::Values(
        TCutCase{"analog, CyUSB, time-out", 0x8040, kelsim::Transport::CyUsb3, ERROR_SEM_TIMEOUT,
                 1000, 4096},
        TCutCase{"analog, WinUSB, aborted", 0x8040, kelsim::Transport::WinUsb,
                 ERROR_OPERATION_ABORTED, 512, 4096},
        TCutCase{"analog, CyUSB, board error", 0x8040, kelsim::Transport::CyUsb3, ERROR_GEN_FAILURE,
                 2, 4096},
        TCutCase{"digital stream, CyUSB, time-out", 0x8180, kelsim::Transport::CyUsb3,
                 ERROR_SEM_TIMEOUT, 200, 512}));

// The board goes mid-stream: the stream ends with what came, and End still
// frees everything on the removed slot before it reports the removal.
TEST_F(AdcCont, UnplugMidStreamEndsItAndEndReportsTheRemoval) {
  PlugAdc(0x8040, AllCounting());
  kelsim::Fault f = FaultOn(RequestKind::BulkIn, Fault::Action::Unplug);
  f.nth = 4;
  board->InjectFault(f);
  Start(4096, 8);
  ASSERT_TRUE(WaitFor([&] { return rec.Ends() == 1; }));
  EXPECT_EQ(rec.Words(), 3u * 2048);
  ExpectCounting();
  EXPECT_THAT(End(), IsResult(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(lastStatus, ERROR_DEVICE_REMOVED);
  // Freed: a second End finds nothing either way, the slot answers 1617.
  EXPECT_THAT(ADC_BulkContinuousEnd(Slot, nullptr), IsResult(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);
}

TEST_F(AdcCont, CallbackExceptionsDoNotStopTheStream) {
  PlugAdc(0x8040, AllCounting());
  rec.throwing = true;
  Start(1024, 4);
  WaitWords(50000);
  EXPECT_EQ(End(), 0u);
  ExpectCounting();
}

// A board that keeps time holds 16,384 conversions: reads that fall behind
// it by more lose the oldest, which the board counts, and the next read
// starts where the FIFO does.
TEST_F(AdcCont, ABoardThatKeepsTimeCountsWhatItsFullFifoLost) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, RealTime(1e5));
  std::array<uint8_t, 4> start{7, 0, 0, 1};
  ASSERT_EQ(GenericVendorWrite(Slot, 0xBC, 0, 0, 4, start.data()), 0u);
  ASSERT_TRUE(WaitFor([&] { return kelsim::HeldSamples(*board) > 20000; }));
  std::array<uint16_t, 256> words{};
  uint32_t got = 0;
  ASSERT_EQ(ZBR_GenericBulkIn(Slot, 0x86, words.data(), 512, &got), 0u);
  ASSERT_EQ(got, 512u);
  const uint64_t lost = kelsim::LostSamples(*board);
  EXPECT_GT(lost, 20000u - 16384u);
  EXPECT_EQ(words[0], uint16_t(lost)) << "the read starts after what was lost";
  std::array<uint8_t, 4> stop{2, 0, 2, 0};
  EXPECT_EQ(GenericVendorWrite(Slot, 0xBC, 0, 0, 4, stop.data()), 0u);
}

// A read ended while it waits on a board that keeps time (here by the
// slot's close) had already taken the whole packets the board held: they
// reach the callback, in order, ahead of the residual the stop leaves.
TEST_P(AdcContTransport, CancelledSlowReadDeliversThePacketsItHadTaken) {
  PlugAdc(0x8040, AllCounting(), GetParam(), RealTime(2000));
  Start(256 << 10, 4);  // a buffer takes the board over a minute
  ASSERT_TRUE(WaitFor([&] { return kelsim::HeldSamples(*board) >= 1024; }));
  EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);
  EXPECT_EQ(rec.Ends(), 1);
  ExpectCounting();
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].error, ERROR_OPERATION_ABORTED);
  EXPECT_GE(reads[0].returned, 2048u);
  EXPECT_EQ(reads[0].returned % 512, 0u) << "whole 512-byte packets";
  std::lock_guard guard(rec.lock);
  ASSERT_FALSE(rec.sizes.empty());
  EXPECT_EQ(rec.sizes[0], reads[0].returned);
}

TEST_F(AdcCont, CloseEndsTheStreamWithOneEndOfStreamCall) {
  PlugAdc(0x8040, AllCounting());
  Start(4096, 4);
  WaitWords(10000);
  EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);
  EXPECT_EQ(rec.Ends(), 1);
  ExpectCounting();
  // The slot is free: End finds the threads ended and reports the empty slot.
  EXPECT_THAT(ADC_BulkContinuousEnd(Slot, nullptr), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(rec.Ends(), 1);
}

TEST_F(AdcCont, BusyWhileAnyAcquisitionRuns) {
  PlugAdc(0x8040, AllCounting());
  Start(4096, 4);
  EXPECT_EQ(ADC_BulkContinuousCallbackStart(Slot, 4096, 4, 1, Callback), 4u);
  std::vector<uint8_t> one(512);
  EXPECT_EQ(ADC_BulkAcquire(Slot, 512, one.data()), 4u);
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(recorders[1].Ends(), 0) << "the refused start has no stream";
}

// Refused starts leave no thread and send nothing: a start afterwards works.
TEST_F(AdcCont, RefusedStartsSendNothingAndStartNothing) {
  PlugAdc(0x8040, AllCounting());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint32_t bufSize;
    uint32_t count;
    PContCallback callback;
    std::optional<double> hz;
    uint32_t result;
  } cases[] = {
      {0, 4, Callback, {}, ERROR_INVALID_USER_BUFFER},
      {1000, 4, Callback, {}, ERROR_INVALID_USER_BUFFER},
      {1024, 0x1000000, Callback, {}, ERROR_INVALID_USER_BUFFER},
      {0xFFFFFE00, 0xFFFFFF, Callback, {}, ERROR_OUTOFMEMORY},
      // Above the pool's cap (256 MiB here): one huge buffer, even grown
      // from an empty pool, or one buffer too many.
      {0xFFFFFE00, 0, Callback, {}, ERROR_OUTOFMEMORY},
      {512, 0xFFFFFF, Callback, {}, ERROR_OUTOFMEMORY},
      {64 << 10, uint32_t(PoolCapBytes() / (64 << 10)) + 1, Callback, {}, ERROR_OUTOFMEMORY},
      {1024, 4, nullptr, {}, ERROR_INVALID_PARAMETER},
      {1024, 4, Callback, 0.0, ERROR_INVALID_PARAMETER},
      {1024, 4, Callback, -100.0, ERROR_INVALID_PARAMETER},
      {1024, 4, Callback, nan, ERROR_INVALID_PARAMETER},
      {1024, 4, Callback, inf, ERROR_INVALID_PARAMETER},
      {1024, 4, Callback, 0.001, ERROR_INVALID_PARAMETER},  // below what the divisors reach
  };
  for (const Case& c : cases) {
    double hz = c.hz.value_or(0);
    const uint32_t r =
        c.hz ? ADC_BulkContinuousCallbackStartClocked(Slot, c.bufSize, c.count, 0, c.callback, &hz)
             : ADC_BulkContinuousCallbackStart(Slot, c.bufSize, c.count, 0, c.callback);
    EXPECT_THAT(r, IsResult(c.result)) << c.bufSize << " x " << c.count;
    int32_t a = 0, b = 0, g = 0;
    EXPECT_THAT(ADC_BulkContinuousDebug(Slot, &a, &b, &g), IsResult(ERROR_HANDLE_EOF));
  }
  // A rate that could be read but not written back fails before anything
  // starts, not after.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  *static_cast<double*>(page) = 1000;
  ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  EXPECT_THAT(
      ADC_BulkContinuousCallbackStartClocked(Slot, 1024, 4, 0, Callback, static_cast<double*>(page)),
      IsResult(ERROR_INTERNAL_ERROR));
  munmap(page, 4096);
  EXPECT_THAT(ADC_BulkContinuousRingStart(Slot, 0xFFFFFC00, 0), IsResult(ERROR_OUTOFMEMORY))
      << "a ring above the cap";
  EXPECT_TRUE(board->Log().empty());
  Start(1024, 4);
  WaitWords(1000);
  EXPECT_EQ(End(), 0u);
}

TEST_F(AdcCont, BoardsWithoutTheStreamAre1349) {
  PlugAdc(0x8001);
  EXPECT_THAT(ADC_BulkContinuousCallbackStart(Slot, 1024, 4, 0, Callback),
              IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(ADC_BulkContinuousEnd(Slot, nullptr), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
}

// Paced by counters 1 and 2 of block 0: modes 2 and 3, then the start with
// counter 1's divisor in wValue and counter 2's in wIndex (20 kHz from the
// 10 MHz clock: 25 and 20); the rate obtained comes back, and the board
// converts at it, never ahead of it.
TEST_F(AdcCont, ClockedStartProgramsTheCountersAndStartsWithTheDivisors) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, StartedClock());
  double hz = 20000;
  const auto begun = SteadyClock::now();
  ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(Slot, 4096, 4, 0, Callback, &hz), 0u);
  WaitWords(8192);
  const size_t words = rec.Words();
  EXPECT_LE(double(words), 20000 * SecondsSince(begun)) << "the board keeps the started rate";
  EXPECT_EQ(End(), 0u);
  ExpectCounting();
  const auto setups = ControlSetups(board);
  ASSERT_GE(setups.size(), 3u);
  EXPECT_EQ(setups[0], (kelsim::SetupPacket{0x40, ReqCounterMode, 0x7400, 0, 0}));
  EXPECT_EQ(setups[1], (kelsim::SetupPacket{0x40, ReqCounterMode, 0xB600, 0, 0}));
  EXPECT_EQ(setups[2], (kelsim::SetupPacket{0x40, ReqCounterStart, 25, 20, 0}));
  EXPECT_EQ(hz, 20000.0);
  EXPECT_EQ(AcquireRequests().front(), (AcquireRequest{0, 0, StopFlags})) << "no other start";
}

// A plain start whose block has the counters pace scans (Streamview's): the
// board converts nothing while their clock stands, then a scan of sixteen
// per tick of the rate CTR_StartOutputFreq set.
TEST_F(AdcCont, BlockPacedStreamFollowsTheCounterClock) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, StartedClock());
  std::vector<uint8_t> block = BoardBlock();
  block[17] = 5;
  SetBlock(block);
  double stopped = 0;
  ASSERT_EQ(CTR_StartOutputFreq(Slot, 0, &stopped), 0u);
  Start(1024, 4);
  WaitReadBlocked();
  EXPECT_EQ(kelsim::HeldSamples(*board), 0u) << "no clock, no conversion";
  double hz = 1000;
  const auto begun = SteadyClock::now();
  ASSERT_EQ(CTR_StartOutputFreq(Slot, 0, &hz), 0u);
  WaitWords(4096);
  EXPECT_LE(double(rec.Words()), 16 * 1000 * SecondsSince(begun));
  EXPECT_EQ(End(), 0u);
  ExpectCounting();
}

// The digital-stream board runs at its root clock whatever is asked, with
// no counter; it streams 8-byte frames and ends with its stop and a FIFO
// clear.
TEST_F(AdcCont, DigitalStreamBoardStreamsFramesAtItsRootClock) {
  PlugAdc(0x8180, {{0, Counting()}, {1, Counting()}});
  double hz = 12345;
  ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(Slot, 4096, 4, 0, Callback, &hz), 0u);
  EXPECT_EQ(hz, 1000000.0);
  WaitWords(4000);
  EXPECT_EQ(End(), 0u);
  {
    std::lock_guard guard(rec.lock);
    ASSERT_EQ(rec.words.size() % 4, 0u);
    for (size_t f = 0; f < rec.words.size() / 4; ++f) {
      ASSERT_EQ(rec.words[4 * f], uint16_t(f)) << "frame " << f;
      ASSERT_EQ(rec.words[4 * f + 1], uint16_t(f));
    }
  }
  const auto setups = ControlSetups(board);
  ASSERT_GE(setups.size(), 3u);
  EXPECT_EQ(setups[0], (kelsim::SetupPacket{0x40, ReqAcquire, 3, 0, 0}));
  EXPECT_EQ(setups[setups.size() - 2], (kelsim::SetupPacket{0x40, ReqAcquire, 0x10, 0, 0}));
  EXPECT_EQ(setups.back(), (kelsim::SetupPacket{0x40, 0x35, 0, 0, 0}));
  int32_t a = 0, b = 0, c = 0;
  EXPECT_THAT(ADC_BulkContinuousDebug(Slot, &a, &b, &c), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
}

// A digital-stream board that makes 2000 frames a second: each buffer waits
// for its frames, none comes before the board made it, and every frame
// reaches the callback once, in order, up to the stop.
TEST_F(AdcCont, PacedDigitalStreamBoardDeliversEveryFrameInOrder) {
  PlugAdc(0x8180, {{0, Counting()}, {1, Counting()}}, kelsim::Transport::CyUsb3, RealTime(2000));
  const auto begun = SteadyClock::now();
  Start(512, 4);
  WaitWords(4 * 1000);
  const size_t words = rec.Words();
  EXPECT_LE(double(words), 4 * 2000 * SecondsSince(begun)) << "frames before they were made";
  EXPECT_EQ(End(), 0u);
  std::lock_guard guard(rec.lock);
  ASSERT_EQ(rec.words.size() % 4, 0u);
  for (size_t f = 0; f < rec.words.size() / 4; ++f) {
    ASSERT_EQ(rec.words[4 * f], uint16_t(f)) << "frame " << f;
    ASSERT_EQ(rec.words[4 * f + 1], uint16_t(f)) << "frame " << f;
  }
}

}  // namespace
}  // namespace kelbus_test
