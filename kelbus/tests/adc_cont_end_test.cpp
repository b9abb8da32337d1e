// How a continuous acquisition ends: at once on a silent, a slow and a fast
// board, with every sample delivered in order and nothing left on the board;
// by a close as by End; at the memory budget's end with 14; never twice on
// racing starts; and never from inside its own callback.
#include <atomic>
#include <barrier>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "cont_fixture.h"
#include "result_code.h"
#include "wait_ended.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

// End aborts the read in progress instead of waiting for it; a read's own
// time-out (42 s) is far beyond this.
constexpr double EndSeconds = 5;

// A board that never starts: its start request is lost, so it sends nothing.
void LoseTheStart(kelsim::UsbBoard& board) {
  board.InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, 0xBC));
}

struct TEndCase {
  const char* what;
  kelsim::Transport transport;
  kelsim::Pacing pacing;
  bool silent;
};

void PrintTo(const TEndCase& c, std::ostream* os) { *os << c.what; }

class AdcContEndsAtOnce : public AdcCont, public ::testing::WithParamInterface<TEndCase> {};

// End on a read in progress: the read is aborted and keeps the whole
// packets it had taken, the board is stopped and its residual read, so
// every conversion the board made arrives once, in order, and none stays.
// (On a board as fast as read, End's time is the callback's, which gets
// every buffer the acquisition ran ahead by before End returns.)
TEST_P(AdcContEndsAtOnce, EndReturnsAtOnceWithEverySampleInOrder) {
  const TEndCase& c = GetParam();
  PlugAdc(0x8040, AllCounting(), c.transport, c.pacing);
  if (c.silent) LoseTheStart(*board);
  Start(64 << 10, 4);  // a buffer takes the slow board over half a minute
  if (c.silent)
    WaitReadBlocked();
  else
    ASSERT_TRUE(WaitFor([&] { return kelsim::HeldSamples(*board) >= 1024; }));
  const auto begun = SteadyClock::now();
  EXPECT_EQ(End(), 0u);
  EXPECT_LT(SecondsSince(begun), EndSeconds);
  EXPECT_EQ(lastStatus, 0u);
  ExpectCounting();
  if (!c.silent) {
    EXPECT_GE(rec.Words(), 1024u);
  }
  EXPECT_EQ(board->InQueued(0x86), 0u) << "nothing left for the next stream";
  EXPECT_EQ(kelsim::HeldSamples(*board), 0u);
  EXPECT_EQ(kelsim::LostSamples(*board), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AdcContEndsAtOnce,
    ::testing::Values(TEndCase{"CyUsbSilent", kelsim::Transport::CyUsb3, {}, true},
                      TEndCase{"WinUsbSilent", kelsim::Transport::WinUsb, {}, true},
                      TEndCase{"CyUsbSlow", kelsim::Transport::CyUsb3, RealTime(1000), false},
                      TEndCase{"WinUsbSlow", kelsim::Transport::WinUsb, RealTime(1000), false}),
    [](const auto& info) { return std::string(info.param.what); });

// An abort that misses the read (here the board drops the first abort
// request) leaves it waiting: End aborts again until the read has ended.
TEST_F(AdcCont, EndAbortsAgainUntilTheReadHasEnded) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, RealTime(1000));
  Start(64 << 10, 4);
  ASSERT_TRUE(WaitFor([&] { return kelsim::HeldSamples(*board) >= 1024; }));
  board->InjectFault(FaultOn(RequestKind::Abort, Fault::Action::Fail));
  const auto begun = SteadyClock::now();
  EXPECT_EQ(End(), 0u);
  EXPECT_LT(SecondsSince(begun), EndSeconds);
  const auto aborts = Requests(board, RequestKind::Abort);
  ASSERT_GE(aborts.size(), 2u);
  EXPECT_FALSE(aborts[0].ok);
  EXPECT_EQ(lastStatus, 0u);
  ExpectCounting();
  EXPECT_EQ(kelsim::HeldSamples(*board), 0u);
}

// End's first cancel of a WinUSB read (WinUSB has no abort: End cancels the
// requests on the slot's file) misses a read that was not yet issued, here
// held at the board's door meanwhile: End cancels again until it has ended.
TEST_F(AdcCont, EndCancelsAWinUSBReadAgainUntilItHasEnded) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::WinUsb);
  LoseTheStart(*board);
  board->HoldReads(0x86);
  Start(64 << 10, 4);
  ASSERT_TRUE(board->WaitHeldReads(0x86, 1, std::chrono::seconds(30)));
  auto end = std::async(std::launch::async, [&] { return End(); });
  EXPECT_TRUE(WaitFor([&] { return board->Cancels() >= 1; }));
  board->ReleaseReads(0x86);
  EXPECT_EQ(kel_test::WaitEnded(end, [&] { bus.Unplug(board); }), 0u);
  EXPECT_GE(board->Cancels(), 2u);
  EXPECT_EQ(lastStatus, 0u);
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].error, uint32_t(ERROR_OPERATION_ABORTED));
}

// Once End's abort has ended the stream's read, the board is stopped and
// its residual read while End goes on asking the thread to end, every
// 10 ms until it has: none of those asks may abort a residual read. The
// board keeps the residual read waiting a while, so End asks meanwhile; at
// a million conversions a second it always has a residual.
TEST_F(AdcCont, NoAbortReachesTheResidualRead) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, RealTime(1e6));
  board->OnBulkIn(0x86, [this](uint32_t) {
    if (!StopSent()) return;
    // Until an abort comes, or long enough for End to have asked many times.
    const size_t aborts = Requests(board, RequestKind::Abort).size();
    kel_test::HoldsWithin([&] { return Requests(board, RequestKind::Abort).size() > aborts; },
                          std::chrono::milliseconds(300));
  });
  Start(64 << 10, 4);
  ASSERT_TRUE(WaitFor([&] { return kelsim::HeldSamples(*board) >= 256; }));
  EXPECT_EQ(End(), 0u);
  board->OnBulkIn(0x86, nullptr);
  EXPECT_EQ(lastStatus, 0u);
  const auto residual = ResidualReads();
  ASSERT_FALSE(residual.empty());
  for (const auto& read : residual) EXPECT_TRUE(read.ok) << "failed with " << read.error;
  EXPECT_EQ(kelsim::HeldSamples(*board), 0u) << "the residual was read";
  ExpectCounting();
}

// A read that reaches its own time-out while End waits for it (End's abort
// came before the read was issued) ends the stream as End's abort does:
// the board is stopped and its residual read, and End reports no failure.
TEST_F(AdcCont, AReadTimedOutWhileEndWaitsEndsTheStreamAsEndDoes) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, RealTime(1000));
  board->HoldReads(0x86);
  Start(64 << 10, 4);
  ASSERT_TRUE(board->WaitHeldReads(0x86, 1, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitFor([&] { return kelsim::HeldSamples(*board) >= 256; }));
  auto end = std::async(std::launch::async, [&] { return End(); });
  EXPECT_TRUE(WaitFor([&] { return !Requests(board, RequestKind::Abort).empty(); }));
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Fail, ERROR_SEM_TIMEOUT));
  board->ReleaseReads(0x86);
  EXPECT_EQ(kel_test::WaitEnded(end, [&] { bus.Unplug(board); }), 0u);
  EXPECT_EQ(lastStatus, 0u) << "the time-out is how the end came, not a failure";
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].error, uint32_t(ERROR_SEM_TIMEOUT));
  EXPECT_TRUE(StopSent());
  EXPECT_FALSE(ResidualReads().empty());
  EXPECT_EQ(kelsim::HeldSamples(*board), 0u) << "the residual was read";
  EXPECT_GE(rec.Words(), 256u);
  ExpectCounting();
}

// A close ends the stream as End does: the board is stopped and its
// residual read, so a stream started after the rescan begins at the
// board's first conversion.
class AdcContClose : public AdcCont, public ::testing::WithParamInterface<TEndCase> {};

TEST_P(AdcContClose, StreamAfterACloseStartsAtTheFirstSample) {
  const TEndCase& c = GetParam();
  PlugAdc(0x8040, AllCounting(), c.transport, c.pacing);
  Start(4096, 4);
  WaitWords(10000);
  EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);
  EXPECT_EQ(rec.Ends(), 1);
  ExpectCounting();
  EXPECT_TRUE(StopSent());
  EXPECT_EQ(board->InQueued(0x86), 0u);
  EXPECT_EQ(kelsim::HeldSamples(*board), 0u);
  ASSERT_EQ(GetDevices() & 1, 1u);
  rec.Reset();
  Start(4096, 4);
  WaitWords(4096);
  EXPECT_EQ(End(), 0u);
  ExpectCounting();
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AdcContClose,
    ::testing::Values(TEndCase{"CyUsbFast", kelsim::Transport::CyUsb3, {}, false},
                      TEndCase{"WinUsbFast", kelsim::Transport::WinUsb, {}, false},
                      TEndCase{"CyUsbRealTime", kelsim::Transport::CyUsb3, RealTime(20000), false}),
    [](const auto& info) { return std::string(info.param.what); });

// Two starts at once on one board: one stream runs, the other start gets 4
// and starts nothing; End then ends the one stream at once.
TEST_F(AdcCont, RacingStartsStartOneStream) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, RealTime(100000));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (auto& r : recorders) r.Reset();
    board->ClearLog();
    std::barrier both(2);
    uint32_t results[2] = {};
    auto start = [&](uint32_t context) {
      both.arrive_and_wait();
      results[context] = ADC_BulkContinuousCallbackStart(Slot, 4096, 4, context, Callback);
    };
    std::thread first(start, 0);
    std::thread second(start, 1);
    first.join();
    second.join();
    ASSERT_EQ(std::min(results[0], results[1]), 0u);
    ASSERT_EQ(std::max(results[0], results[1]), 4u);
    const auto begun = SteadyClock::now();
    uint32_t status = 0xDEAD;
    EXPECT_EQ(ADC_BulkContinuousEnd(Slot, &status), 0u);
    EXPECT_LT(SecondsSince(begun), EndSeconds);
    EXPECT_EQ(status, 0u);
    const uint32_t winner = results[0] == 0 ? 0 : 1;
    EXPECT_EQ(recorders[winner].Ends(), 1);
    EXPECT_EQ(recorders[1 - winner].Ends(), 0);
    size_t starts = 0;
    for (const auto& r : AcquireRequests()) starts += r.data == StartFlags;
    EXPECT_EQ(starts, 1u);
  }
}

// What the callback's own End returned, or 0xDEAD before it called one.
std::atomic<uint32_t> endInCallback{0xDEAD};
std::atomic<uint32_t> statusInCallback{0xBEEF};

void EndingCallback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  if ((Flags & KELBUS_CF_END_OF_STREAM) == 0 && endInCallback == 0xDEAD) {
    uint32_t status = 0xBEEF;
    endInCallback = ADC_BulkContinuousEnd(0, &status);
    statusInCallback = status;
  }
  Callback(pBuf, BufSize, Flags, Context);
}

// The callback runs on the thread End waits for: its End is refused before
// it touches anything, the stream goes on, and an End from outside ends it.
TEST_F(AdcCont, EndFromTheCallbackIsRefusedAndTheStreamGoesOn) {
  PlugAdc(0x8040, AllCounting());
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(Slot, 4096, 4, 0, EndingCallback), 0u);
  ASSERT_TRUE(WaitFor([] { return endInCallback != 0xDEAD; }));
  EXPECT_THAT(endInCallback.load(), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_EQ(statusInCallback, 0xBEEFu) << "nothing reported";
  const size_t then = rec.Words();
  WaitWords(then + 20000);
  EXPECT_EQ(rec.Ends(), 0) << "the stream goes on";
  EXPECT_FALSE(StopSent());
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(lastStatus, 0u);
  ExpectCounting();
}

// The bytes the board's reads brought.
uint64_t BytesRead(const BoardPtr& board) {
  uint64_t n = 0;
  for (const auto& e : Requests(board, RequestKind::BulkIn)) n += e.returned;
  return n;
}

// Streams at the end of the process's memory budget. Slot 0 holds a silent
// board whose stream holds all of the budget but what a test leaves, in
// first buffers it never fills (memory never touched); slot 1 holds the
// counting board, `board`, whose stream the test runs with recorders[1].
class AdcContBudget : public AdcCont {
 protected:
  static constexpr uint32_t size = 64 << 10;
  TRecorder& slow = recorders[1];

  void HoldAllBut(uint64_t left) {
    auto holder = bus.Plug(Board(0x8040));
    kelsim::BoardConfig counting = Board(0x8040);
    counting.channels = AllCounting();
    board = bus.Plug(counting);
    Rescan();
    LoseTheStart(*holder);
    const auto held = uint32_t((PoolCapBytes() - left) / size);
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, size, held, 0, Callback), 0u);
  }
  // Slot 1's pool: blank, in the threads' hands, waiting for the callback.
  std::array<int32_t, 3> Pool() {
    std::array<int32_t, 3> n{-1, -1, -1};
    EXPECT_EQ(ADC_BulkContinuousDebug(1, &n[0], &n[1], &n[2]), 0u);
    return n;
  }
};

// A callback that never keeps up: the pool grows to the budget's end and
// no further; there the acquisition stops the board and ends the stream
// with 14, every buffer it gathered and then the residual delivered in
// order.
TEST_F(AdcContBudget, SlowCallbackAtTheBudgetsEndEndsTheStreamWith14) {
  constexpr uint64_t left = uint64_t{16} << 20;
  HoldAllBut(left);
  const auto most = int32_t(left / size);
  slow.gateOpen = false;
  slow.countOnly = true;
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(1, size, 2, 1, Callback), 0u);
  ASSERT_TRUE(WaitFor([&] {
    const auto n = Pool();
    return n[0] + n[1] + n[2] == most;
  }));
  ASSERT_TRUE(WaitFor([&] { return StopSent(); })) << "the acquisition stops the board";
  const auto n = Pool();
  EXPECT_EQ(n[0] + n[1] + n[2], most) << "grown to the budget's end, no further";
  EXPECT_EQ(n[0], 0);
  slow.OpenGate();
  ASSERT_TRUE(WaitFor([&] { return slow.Ends() == 1; })) << "the stream ends by itself";
  EXPECT_EQ(board->InQueued(0x86), 0u) << "the residual was read";
  uint32_t status = 0;
  EXPECT_EQ(ADC_BulkContinuousEnd(1, &status), 0u);
  EXPECT_EQ(status, uint32_t(ERROR_OUTOFMEMORY));
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  std::lock_guard guard(slow.lock);
  EXPECT_EQ(slow.endCalls, 1);
  EXPECT_FALSE(slow.dataAfterEnd);
  EXPECT_EQ(slow.misordered, 0u);
  EXPECT_EQ(slow.counted * 2, BytesRead(board)) << "every byte read was delivered";
  std::set<const uint16_t*> distinct(slow.buffers.begin(), slow.buffers.end());
  EXPECT_EQ(distinct.size(), size_t(most));
  EXPECT_EQ(std::count(slow.flags.begin(), slow.flags.end(), KELBUS_CF_POOL_GREW), most - 2)
      << "every grown buffer flagged once";
}

// The budget is one for the process: what one stream holds, another start
// or ring cannot take; an ended stream gives its part back.
TEST_F(AdcContBudget, StreamsShareOneBudgetAndGiveTheirPartBack) {
  constexpr uint64_t left = uint64_t{8} << 20;
  HoldAllBut(left);
  EXPECT_THAT(ADC_BulkContinuousCallbackStart(1, size, 2 * left / size, 1, Callback),
              IsResult(ERROR_OUTOFMEMORY));
  EXPECT_THAT(ADC_BulkContinuousCallbackStart(1, 2 * left, 0, 1, Callback),
              IsResult(ERROR_OUTOFMEMORY))
      << "an empty pool must have room for its first buffer";
  EXPECT_THAT(ADC_BulkContinuousRingStart(1, 2 * left, 0), IsResult(ERROR_OUTOFMEMORY));
  slow.countOnly = true;
  for (int stream = 0; stream < 2; ++stream) {
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(1, size, left / size, 1, Callback), 0u)
        << "what is left, again once the stream before has ended";
    EXPECT_EQ(ADC_BulkContinuousEnd(1, nullptr), 0u);
  }
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  const auto whole = uint32_t(PoolCapBytes() / size);
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(1, size, whole, 1, Callback), 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(1, nullptr), 0u);
}

// What the closing callback's Kelbus_CloseDevice returned, or 0xDEAD.
std::atomic<uint32_t> closeInCallback{0xDEAD};

void ClosingCallback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  Callback(pBuf, BufSize, Flags, Context);
  if ((Flags & KELBUS_CF_END_OF_STREAM) == 0 && closeInCallback == 0xDEAD)
    closeInCallback = Kelbus_CloseDevice(1);
}

// At the budget's end the acquisition waits for the callback to return a
// buffer for the board's residual; a callback that closes its own slot
// meanwhile cannot return one, so the residual is given up (14) and the
// close ends the stream instead of waiting for itself.
TEST_F(AdcContBudget, CloseFromTheCallbackAtTheBudgetsEndDoesNotWaitForItself) {
  HoldAllBut(uint64_t{1} << 20);
  slow.gateOpen = false;
  slow.countOnly = true;
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(1, size, 2, 1, ClosingCallback), 0u);
  // The residual count was asked for: the acquisition now waits for a buffer.
  ASSERT_TRUE(WaitFor([&] {
    const auto acquire = Controls(board, ReqAcquire);
    return !acquire.empty() && acquire.back().kind == RequestKind::ControlIn;
  }));
  slow.OpenGate();
  ASSERT_TRUE(WaitFor([&] { return slow.Ends() == 1; }));
  EXPECT_EQ(closeInCallback, 0u);
  EXPECT_EQ(slow.misordered, 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

}  // namespace
}  // namespace kelbus_test
