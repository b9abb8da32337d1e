// How a continuous acquisition ends: at once on a silent, a slow and a fast
// board, with every sample delivered in order and nothing left on the board;
// by a close as by End; at the memory budget's end with 14; never twice on
// racing starts; never from inside its own callback; with every failure of
// its end in the status; and as one end, which a start or a second End
// waits out. Its memory and its share of the budget go with it.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <future>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "cont_fixture.h"
#include "resident.h"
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
  uint32_t held = 0;

  // `quiet` more boards that send nothing follow in slots 2 and on.
  void HoldAllBut(uint64_t left, uint32_t quiet = 0) {
    auto holder = bus.Plug(Board(0x8040));
    kelsim::BoardConfig counting = Board(0x8040);
    counting.channels = AllCounting();
    board = bus.Plug(counting);
    for (uint32_t i = 0; i < quiet; ++i) LoseTheStart(*bus.Plug(Board(0x8040)));
    Rescan();
    LoseTheStart(*holder);
    held = uint32_t((PoolCapBytes() - left) / size);
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, size, held, 0, Callback), 0u);
  }
  // What the holder leaves of the budget: `left`, and what is left over of
  // a buffer.
  uint64_t Left() const { return PoolCapBytes() - uint64_t{held} * size; }
  // Slot 1's stream, with `left` of the budget and a callback that waits
  // at the gate, grows its pool to the budget's end, stops the board and
  // asks for its residual count: it now waits for a buffer.
  void WaitForAResidualBuffer(uint64_t left, PContCallback callback) {
    HoldAllBut(left);
    slow.gateOpen = false;
    slow.countOnly = true;
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(1, size, 2, 1, callback), 0u);
    ASSERT_TRUE(WaitFor([&] {
      const auto acquire = Controls(board, ReqAcquire);
      return !acquire.empty() && acquire.back().kind == RequestKind::ControlIn;
    }));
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
  WaitForAResidualBuffer(uint64_t{1} << 20, ClosingCallback);
  slow.OpenGate();
  ASSERT_TRUE(WaitFor([&] { return slow.Ends() == 1; }));
  EXPECT_EQ(closeInCallback, 0u);
  EXPECT_EQ(slow.misordered, 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// A stream that starts with no buffer owns the share of its first one from
// its start: a stream on another board that would take that share while
// the first one's start request is still on its way is refused (14), and
// the first one runs and ends at once. (Without that share it would end
// with 14 for want of a buffer, and wait for ever for one to read the
// board's residual into.)
TEST_F(AdcContBudget, AStreamThatStartsEmptyOwnsItsFirstBuffersShare) {
  HoldAllBut(size, 1);
  std::atomic<bool> startHeld{false}, letStart{false};
  // The board sends nothing but what its stop leaves.
  board->OnControl(ReqAcquire, kelsim::Direction::Out,
                   [&](const kelsim::SetupPacket&, std::span<const uint8_t> data) {
                     if (std::ranges::equal(data, StopFlags))
                       board->PushIn(0x86, std::vector<uint8_t>(4096, 0));
                     startHeld = true;
                     kel_test::HoldsWithin([&] { return letStart.load(); }, std::chrono::seconds(60));
                     return kelsim::Reply{};
                   });
  auto start = std::async(std::launch::async,
                          [&] { return ADC_BulkContinuousCallbackStart(1, size, 0, 1, Callback); });
  ASSERT_TRUE(WaitFor([&] { return startHeld.load(); }));
  const uint32_t other = ADC_BulkContinuousCallbackStart(2, size, 1, 0, Callback);
  letStart = true;
  EXPECT_EQ(start.get(), 0u);
  EXPECT_THAT(other, IsResult(ERROR_OUTOFMEMORY)) << "the share of slot 1's first buffer";
  uint32_t status = 0xDEAD;
  auto end = std::async(std::launch::async, [&] { return ADC_BulkContinuousEnd(1, &status); });
  EXPECT_EQ(kel_test::WaitEnded(end, [] { ADC_BulkContinuousEnd(2, nullptr); }), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(slow.Ends(), 1);
  EXPECT_EQ(slow.Words(), 2048u) << "the residual";
  ADC_BulkContinuousEnd(2, nullptr);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// A ring holds its whole size of the budget (and its pool's three
// buffers) while it runs, and gives it back when its board is closed, as
// End would.
TEST_F(AdcContBudget, ARingHoldsItsWholeSizeUntilItsBoardIsClosed) {
  constexpr uint32_t ring = 4 << 20;
  constexpr uint32_t buffer = 8 * 512;
  HoldAllBut(uint64_t{8} << 20, 1);
  LoseTheStart(*board);
  ASSERT_EQ(ADC_BulkContinuousRingStart(1, ring, 8), 0u);
  const auto rest = uint32_t(Left() - ring - 3 * buffer);
  EXPECT_THAT(ADC_BulkContinuousCallbackStart(2, rest + 512, 1, 0, Callback),
              IsResult(ERROR_OUTOFMEMORY));
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(2, rest, 1, 0, Callback), 0u) << "exactly what is left";
  EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
  EXPECT_THAT(ADC_BulkContinuousRingStart(2, ring, 8), IsResult(ERROR_OUTOFMEMORY));
  EXPECT_EQ(Kelbus_CloseDevice(1), 0u);
  EXPECT_EQ(ADC_BulkContinuousRingStart(2, ring, 8), 0u) << "the closed ring's share came back";
  EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// At the budget's end the acquisition waits for the callback to give back
// a buffer for the board's residual. An End from another thread meanwhile
// waits with it (the callback will give buffers back), and the residual is
// delivered: End returns once the callback has had it.
TEST_F(AdcContBudget, EndFromAnotherThreadAtTheBudgetsEndDeliversTheResidual) {
  WaitForAResidualBuffer(uint64_t{4} << 20, Callback);
  std::atomic<bool> ended{false};
  uint32_t status = 0xDEAD;
  auto end = std::async(std::launch::async, [&] {
    const uint32_t r = ADC_BulkContinuousEnd(1, &status);
    ended = true;
    return r;
  });
  EXPECT_FALSE(kel_test::HoldsWithin([&] { return ended.load(); }, std::chrono::milliseconds(300)))
      << "End returned before the end-of-stream call";
  slow.OpenGate();
  EXPECT_EQ(kel_test::WaitEnded(end, [] {}), 0u);
  EXPECT_EQ(status, uint32_t(ERROR_OUTOFMEMORY));
  EXPECT_EQ(board->InQueued(0x86), 0u) << "the residual was read";
  EXPECT_TRUE(Controls(board, 0x35).empty()) << "nothing was cleared: the residual came";
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  std::lock_guard guard(slow.lock);
  EXPECT_EQ(slow.endCalls, 1);
  EXPECT_EQ(slow.misordered, 0u);
  EXPECT_EQ(slow.counted * 2, BytesRead(board)) << "every byte read was delivered";
}

// End holds the old stream's residual read at the board: the slot's stream
// is ending, so a start from another thread, of a stream or of a ring, is
// refused (4) and sends nothing. Once End has returned a new stream starts
// at the board's first conversion.
TEST_F(AdcCont, AStartWhileEndReadsTheResidualIsRefused) {
  PlugAdc(0x8040, AllCounting());
  std::atomic<bool> inResidual{false}, release{false};
  board->OnBulkIn(0x86, [&](uint32_t) {
    if (release || !StopSent()) return;
    inResidual = true;
    kel_test::HoldsWithin([&] { return release.load(); }, std::chrono::seconds(60));
  });
  Start(4096, 4);
  WaitWords(10000);
  auto end = std::async(std::launch::async, [&] { return End(); });
  ASSERT_TRUE(WaitFor([&] { return inResidual.load(); }));
  EXPECT_THAT(ADC_BulkContinuousCallbackStart(Slot, 4096, 4, 1, Callback),
              IsResult(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_THAT(ADC_BulkContinuousRingStart(Slot, 8192, 0), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  release = true;
  EXPECT_EQ(kel_test::WaitEnded(end, [] {}), 0u);
  board->OnBulkIn(0x86, nullptr);
  EXPECT_EQ(lastStatus, 0u);
  ExpectCounting();
  size_t starts = 0;
  for (const auto& r : AcquireRequests()) starts += r.data == StartFlags;
  EXPECT_EQ(starts, 1u) << "the refused starts sent nothing";
  TRecorder& next = recorders[1];
  EXPECT_EQ(next.Ends(), 0);
  next.Reset();
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(Slot, 4096, 4, 1, Callback), 0u);
  ASSERT_TRUE(WaitFor([&] { return next.Words() >= 8192 || next.Ends() != 0; }));
  EXPECT_EQ(ADC_BulkContinuousEnd(Slot, nullptr), 0u);
  EXPECT_EQ(next.Ends(), 1);
  EXPECT_EQ(rec.Ends(), 1) << "nothing of the new stream reached the old one";
  std::lock_guard guard(next.lock);
  ASSERT_GE(next.words.size(), 8192u);
  for (size_t i = 0; i < next.words.size(); ++i)
    ASSERT_EQ(next.words[i], uint16_t(i)) << "word " << i;
}

// Two Ends at once: one ends the stream, the other waits for that end.
// Neither returns before the end-of-stream call has (a caller may free what
// its callback uses once End returns); the second finds nothing left (38).
TEST_F(AdcCont, TwoEndsAtOnceBothWaitForTheEndOfStreamCall) {
  PlugAdc(0x8040, AllCounting());
  rec.gateOpen = false;
  Start(4096, 4);
  std::atomic<int> returned{0};
  std::array<uint32_t, 2> results{};
  std::array<int, 2> endsSeen{};
  auto end = [&](size_t i) {
    return std::async(std::launch::async, [&, i] {
      results[i] = ADC_BulkContinuousEnd(Slot, nullptr);
      endsSeen[i] = rec.Ends();
      ++returned;
    });
  };
  auto first = end(0);
  auto second = end(1);
  EXPECT_FALSE(kel_test::HoldsWithin([&] { return returned > 0; }, std::chrono::milliseconds(300)))
      << "an End returned while the callback still held the stream";
  rec.OpenGate();
  first.get();
  second.get();
  EXPECT_EQ(std::min(results[0], results[1]), 0u);
  EXPECT_THAT(std::max(results[0], results[1]), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(endsSeen, (std::array<int, 2>{1, 1}));
}

// A failure of the stream's end, during End, is the status End reports:
// the stop, the board's residual count, or a residual read that fails part
// way. What the board still held then is cleared, not left for the next
// stream. The board here sends only what its stop leaves.
enum class TEndStep { Stop, Count, Residual };
struct TEndFailure {
  const char* what;
  TEndStep step;
};
void PrintTo(const TEndFailure& c, std::ostream* os) { *os << c.what; }

class AdcContEndFailure : public AdcCont, public ::testing::WithParamInterface<TEndFailure> {};

TEST_P(AdcContEndFailure, ReachesTheStatusAndTheBoardIsLeftEmpty) {
  const TEndStep step = GetParam().step;
  PlugAdc(0x8040);
  board->OnControl(ReqAcquire, kelsim::Direction::Out,
                   [&](const kelsim::SetupPacket&, std::span<const uint8_t> data) {
                     if (!std::ranges::equal(data, StopFlags)) return kelsim::Reply{};
                     if (step == TEndStep::Stop) return kelsim::Reply::Fail(ERROR_GEN_FAILURE);
                     board->PushIn(0x86, std::vector<uint8_t>(2048, 0x11));
                     if (step == TEndStep::Count)
                       board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail,
                                                  ERROR_GEN_FAILURE, 0, ReqAcquire));
                     else
                       board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::ShortFail,
                                                  ERROR_GEN_FAILURE, 512));
                     return kelsim::Reply{};
                   });
  Start(4096, 4);
  WaitReadBlocked();
  EXPECT_EQ(End(), 0u);
  EXPECT_THAT(lastStatus, IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(board->InQueued(0x86), 0u) << "left for the next stream";
  std::lock_guard guard(rec.lock);
  EXPECT_EQ(rec.sizes, step == TEndStep::Residual ? std::vector<uint32_t>{512}
                                                  : std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, AdcContEndFailure,
                         ::testing::Values(TEndFailure{"Stop", TEndStep::Stop},
                                           TEndFailure{"ResidualCount", TEndStep::Count},
                                           TEndFailure{"ResidualRead", TEndStep::Residual}),
                         [](const auto& info) { return std::string(info.param.what); });

// A stream whose pool grew by 64 MiB of buffers the board's data filled:
// once it has ended, the idle process holds none of that memory.
TEST_F(AdcContBudget, AnEndedStreamsPoolMemoryGoesBackToTheSystem) {
  if (!kel_test::AllocatorIsTheSystems()) GTEST_SKIP() << "a sanitizer's allocator";
  constexpr uint64_t grown = uint64_t{64} << 20;
  HoldAllBut(grown);
  const uint64_t before = kel_test::Resident();
  slow.gateOpen = false;
  slow.countOnly = true;
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(1, size, 2, 1, Callback), 0u);
  ASSERT_TRUE(WaitFor([&] { return StopSent(); })) << "the pool grew to the budget's end";
  EXPECT_GT(kel_test::Resident(), before + grown / 2);
  slow.OpenGate();
  EXPECT_EQ(ADC_BulkContinuousEnd(1, nullptr), 0u);
  EXPECT_EQ(slow.Ends(), 1);
  EXPECT_LT(kel_test::Resident(), before + grown / 4);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

}  // namespace
}  // namespace kelbus_test
