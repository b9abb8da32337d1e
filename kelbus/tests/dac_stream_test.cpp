// Analog-output streams through the exports, on each style of board: the
// FIFO (worker, queue, marks, close drain), the slow-wave frames and the
// digital stream; the one-shot output; clocks; removal during a stream.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "kelsim/dac_stream_board.h"
#include "kelsim/dio_board.h"
#include "result_code.h"
#include "sim_fixture.h"
#include "win/base.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::Transport;
using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;
using kelsim::testing::WaitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t Slot = 0;
constexpr uint16_t FifoPID = 0x4001;      // 8 outputs, 5 a point
constexpr uint16_t NoStylePID = 0x4003;   // outputs, no stream
constexpr uint16_t SlowWavePID = 0x8070;  // 16 outputs, 16 a point
constexpr uint16_t DIOStreamPID = 0x800C;
constexpr uint8_t FifoPipe = 0x02;
constexpr uint8_t SlowWavePipe = 0x06;
constexpr uint8_t ReqFifoControl = 0xB0;
constexpr uint8_t ReqFifoArm = 0xB1;
constexpr uint8_t ReqFifoDivisor = 0xB2;
constexpr uint8_t ReqSlowWaveBegin = 0xC7;
constexpr uint8_t ReqSlowWaveClock = 0x3C;
constexpr uint8_t ReqDIOOpenWrite = 0xBB;
constexpr uint8_t ReqClocks = 0xBD;
constexpr size_t BlockWords = 4096;
// A rate whose blocks take long to play: a draining close waits long for
// the next block before it gives up on the board.
constexpr double SlowHz = 200;
constexpr uint16_t LastChannel = 0x2000;
constexpr uint16_t LastWord = 0x4000;
constexpr uint16_t EndMark = 0x8000;

// Words counting up from `first` in the code bits.
Words Counting(size_t n, uint32_t first = 0) {
  Words w(n);
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<uint16_t>((first + i) & 0x0FFF);
  return w;
}

void Append(Words& to, const Words& more) { to.insert(to.end(), more.begin(), more.end()); }

Words ToWords(const Bytes& b) {
  Words w(b.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return w;
}

// Equal word streams; a difference names its first position instead of
// printing streams of many thousand words.
::testing::AssertionResult SameWords(const Words& got, const Words& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " words, want " << want.size();
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
  if (g == got.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "word " << (g - got.begin()) << " is 0x" << std::hex
                                       << *g << ", want 0x" << *w;
}

// True while the thread of this process with kernel id `tid` runs.
bool ThreadRuns(uint32_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

class DacStream : public SimBus {
 protected:
  void PlugDac(uint16_t pid, Transport transport = Transport::CyUsb3,
               kelsim::Pacing pacing = {}) {
    kelsim::BoardConfig c = Board(pid, transport);
    c.pacing = pacing;
    board = bus.Plug(c);
    Rescan();
    ASSERT_EQ(SlotPID(Slot), pid);
    board->ClearLog();
  }

  std::shared_ptr<kelsim::DacStreamModel> Model() const {
    return board->Model<kelsim::DacStreamModel>();
  }
  std::shared_ptr<kelsim::DioModel> Dio() const { return board->Model<kelsim::DioModel>(); }

  uint32_t Open(double hz = 1e6) { return DACOutputOpen(Slot, &hz); }

  // A frame, repeated while the queue is full.
  void Queue(uint32_t (*frame)(uint32_t, uint32_t, uint16_t*), uint32_t points, Words& words) {
    uint32_t rc = 0;
    WaitFor([&] { return (rc = frame(Slot, points, words.data())) != ERROR_NOT_READY; });
    ASSERT_EQ(rc, 0u);
  }

  std::vector<kelsim::LogEntry> BulkOuts(uint8_t endpoint) const {
    std::vector<kelsim::LogEntry> out;
    for (const auto& e : Requests(board, RequestKind::BulkOut))
      if (e.endpoint == endpoint) out.push_back(e);
    return out;
  }

  // The vendor OUT requests, as (bRequest, wValue, wIndex).
  std::vector<std::array<uint32_t, 3>> VendorOuts() const {
    std::vector<std::array<uint32_t, 3>> out;
    for (const auto& e : Requests(board, RequestKind::ControlOut))
      out.push_back({e.setup.bRequest, e.setup.wValue, e.setup.wIndex});
    return out;
  }

  // Holds the FIFO pipe and waits for the worker to block on its first block.
  void HoldWithOneBlockInFlight() {
    board->HoldOut(FifoPipe, true);
    Words first = Counting(BlockWords);
    ASSERT_EQ(DACOutputFrameRaw(Slot, BlockWords, first.data()), 0u);
    ASSERT_TRUE(board->WaitBlockedWrites(FifoPipe, 1, 30s));
    pending = first;
  }

  // Closes while the pipe is held, and lets the board take data once the
  // close has queued its end: the blocks still queued then are the ones
  // the close marks, however fast the worker drains them afterwards.
  // `outputs` is the stream's output count, set again by the probe.
  uint32_t CloseHeld(uint32_t (*close)(uint32_t, uint32_t), uint32_t outputs) {
    auto closing = std::async(std::launch::async, [close] { return close(Slot, 0); });
    // The close clears the open flag as it queues its end, under the
    // queue's lock, which the worker needs for its next block.
    WaitFor([&] { return DACOutputSetCount(Slot, outputs) == ERROR_FILE_NOT_FOUND; });
    board->HoldOut(FifoPipe, false);
    return closing.get();
  }

  // Waits until the board has played `want` words (gathered from `take`),
  // looking that it never plays faster than `hz` since `since`.
  template <class Take>
  Words PlayedAtMost(Take take, double hz, Clock::time_point since, size_t want) {
    Words played;
    WaitFor([&] {
      Append(played, take());
      const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
      EXPECT_LE(played.size(), hz * seconds + 1);
      return played.size() >= want;
    });
    return played;
  }

  // The next FIFO stream plays its own 50 words and its end, nothing else.
  void ExpectAFreshStream() {
    ASSERT_EQ(Open(), 0u);
    Words fresh = Counting(50, 3000);
    ASSERT_EQ(DACOutputFrameRaw(Slot, 50, fresh.data()), 0u);
    ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
    fresh.back() |= EndMark;
    EXPECT_TRUE(SameWords(Model()->TakeWords(), fresh));
  }

  BoardPtr board;
  Words pending;  // words sent while the pipe is held
};

// While a stream of any style holds the outputs, the immediate outputs are
// refused with 4 and send nothing; once it is closed they work again.
TEST_F(DacStream, ImmediateOutputsWaitForTheStreamToClose) {
  for (uint16_t pid : {FifoPID, SlowWavePID, DIOStreamPID}) {
    SCOPED_TRACE(::testing::Message() << std::hex << pid);
    kelsim::ResetMachine();
    PlugDac(pid);
    ASSERT_EQ(Open(), 0u);
    board->ClearLog();
    EXPECT_THAT(DACDirect(Slot, 0, 0x800), IsResult(ERROR_TOO_MANY_OPEN_FILES));
    uint16_t entry[2] = {0, 0x800};  // output, value
    EXPECT_THAT(DACMultiDirect(Slot, entry, 1), IsResult(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_TRUE(VendorOuts().empty());
    ASSERT_EQ(DACOutputClose(Slot, 1), 0u);
    EXPECT_EQ(DACDirect(Slot, 0, 0x800), 0u);
  }
}

// ---- FIFO stream -------------------------------------------------------------

// Many frames of odd sizes with the queue full now and then: every word
// reaches the board once, in order, marked, the last with the end mark; the
// worker starts the output itself and the close drains the queue.
TEST_F(DacStream, FifoDeliversEveryWordInOrderAndDrainsAtClose) {
  PlugDac(FifoPID);
  double hz = 1e6;
  ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
  EXPECT_EQ(hz, 1e6);
  ASSERT_EQ(DACOutputSetCount(Slot, 3), 0u);
  Words expected;
  uint32_t next = 0;
  const uint32_t sizes[] = {1, 7, 333, 2048, 6400, 4095, 1365};
  for (int i = 0; i < 60; ++i) {
    const uint32_t points = sizes[i % 7];
    Words frame = Counting(3 * points, next);
    next += 3 * points;
    // High bits the marking replaces.
    for (uint16_t& w : frame) w |= static_cast<uint16_t>(0xF000 & (w << 12));
    Words marked = frame;
    for (size_t k = 0; k < marked.size(); ++k)
      marked[k] = static_cast<uint16_t>((marked[k] & 0x0FFF) | (k % 3 == 2 ? LastChannel : 0));
    marked.back() |= LastWord;
    Append(expected, marked);
    Queue(DACOutputFrame, points, frame);
  }
  ASSERT_NE(expected.size() % BlockWords, 0u);
  expected.back() |= EndMark;
  ASSERT_EQ(DACOutputClose(Slot, 0), 0u);

  EXPECT_TRUE(SameWords(Model()->TakeWords(), expected));
  const kelsim::DacStreamState state = Model()->State();
  EXPECT_TRUE(state.started);
  EXPECT_TRUE(state.ended);
  const auto outs = BulkOuts(FifoPipe);
  ASSERT_EQ(outs.size(), expected.size() / BlockWords + 1);
  for (size_t i = 0; i + 1 < outs.size(); ++i) ASSERT_EQ(outs[i].outData.size(), 2 * BlockWords);
  const auto outsSent = VendorOuts();
  const auto starts =
      std::count(outsSent.begin(), outsSent.end(), std::array<uint32_t, 3>{ReqFifoControl, 1, 0});
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(DACOutputStart(Slot), IsResult(ERROR_FILE_NOT_FOUND));
}

TEST_F(DacStream, FifoOpenPreparesArmsAndSetsTheDivisor) {
  PlugDac(FifoPID);
  double hz = 1000.0;
  ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
  EXPECT_EQ(hz, 1000.0);
  using R = std::array<uint32_t, 3>;
  EXPECT_EQ(VendorOuts(), (std::vector<R>{{ReqFifoControl, 0x80, 0}, {ReqFifoArm, 0, 0},
                                          {ReqFifoDivisor, 0, 12000}}));
  EXPECT_THAT(Open(), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  board->ClearLog();
  EXPECT_EQ(DACOutputStart(Slot), 0u);
  EXPECT_THAT(DACOutputStart(Slot), IsResult(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(DACOutputSetInterlock(Slot, 7), 0u);
  EXPECT_TRUE(Model()->State().interlock);
  EXPECT_EQ(DACOutputSetInterlock(Slot, 0), 0u);
  EXPECT_EQ(VendorOuts(), (std::vector<R>{{ReqFifoControl, 1, 0}, {ReqFifoControl, 0x20, 0},
                                          {ReqFifoControl, 0, 0}}));
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
}

TEST_F(DacStream, FrameMarksPointsAndEndAndKeepsATailUntilClose) {
  PlugDac(FifoPID);
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(DACOutputSetCount(Slot, 2), 0u);
  Words frame{0x1ABC, 0x0123, 0xF456, 0x0789};
  ASSERT_EQ(DACOutputFrame(Slot, 2, frame.data()), 0u);
  EXPECT_TRUE(BulkOuts(FifoPipe).empty());
  ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
  EXPECT_EQ(Model()->TakeWords(), (Words{0x0ABC, 0x2123, 0x0456, 0x6789 | EndMark}));
  // The caller's words are left as they were.
  EXPECT_EQ(frame, (Words{0x1ABC, 0x0123, 0xF456, 0x0789}));
}

// What a close sends last, with blocks still queued (the pipe held until the
// close has queued its end) or with all sent, with and without the end mark.
// Each close wakes its worker often enough for it to end by itself: the
// close never falls back to aborting the pipe. At 200 Hz that fallback
// would wait some 44 s for a block to go, so neither a busy machine nor the
// held pipe comes near it, and an abort in the log is the close's own doing.
TEST_F(DacStream, CloseSendsTheTailAndMarksTheLastWord) {
  struct Case {
    bool blocksQueued;
    size_t tailWords;
    bool endMark;
    size_t transfers;  // to the FIFO pipe in all
  };
  const Case cases[] = {
      {true, 0, true, 2},   {true, 10, true, 3},  {true, 0, false, 2},  {true, 10, false, 3},
      {false, 0, true, 1},  {false, 10, true, 1}, {false, 0, false, 0}, {false, 10, false, 1},
  };
  PlugDac(FifoPID);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "queued " << c.blocksQueued << " tail " << c.tailWords
                                      << " end " << c.endMark);
    ASSERT_EQ(Open(SlowHz), 0u);
    ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
    board->ClearLog();
    Model()->TakeWords();
    Words expected;
    if (c.blocksQueued) {
      HoldWithOneBlockInFlight();
      Append(expected, pending);
      Words second = Counting(BlockWords, 77);
      ASSERT_EQ(DACOutputFrameRaw(Slot, BlockWords, second.data()), 0u);
      Append(expected, second);
    }
    Words tail = Counting(c.tailWords, 500);
    if (!tail.empty()) {
      ASSERT_EQ(DACOutputFrameRaw(Slot, uint32_t(tail.size()), tail.data()), 0u);
    }
    Append(expected, tail);
    if (c.endMark && !expected.empty()) expected.back() |= EndMark;
    const auto close = c.endMark ? DACOutputClose : DACOutputCloseNoEnd;
    ASSERT_EQ(c.blocksQueued ? CloseHeld(close, 1) : close(Slot, 0), 0u);
    ASSERT_TRUE(Requests(board, RequestKind::Abort).empty()) << "the close aborted its worker";
    EXPECT_TRUE(SameWords(Model()->TakeWords(), expected));
    const auto outs = BulkOuts(FifoPipe);
    EXPECT_EQ(outs.size(), c.transfers);
    // With nothing left to send, the close's block is empty.
    if (!c.blocksQueued && c.tailWords == 0 && c.endMark) {
      EXPECT_TRUE(outs.back().outData.empty());
    }
  }
}

// The worker starts the output itself once 163,840 bytes (20 blocks) have
// gone to the board, also while a close drains the queue (the pipe held
// until the close has queued its end), and not before.
TEST_F(DacStream, WorkerStartsTheOutputAfter20Blocks) {
  struct Case {
    const char* what;
    size_t blocks;
    bool heldUntilClose;
  } cases[] = {{"25 blocks, streaming", 25, false},
               {"20 blocks, all sent while the close drains", 20, true},
               {"19 blocks", 19, false}};
  PlugDac(FifoPID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Open(SlowHz), 0u);
    ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
    board->ClearLog();
    Model()->TakeWords();
    size_t queued = 0;
    if (c.heldUntilClose) {
      HoldWithOneBlockInFlight();
      queued = 1;
    }
    for (Words block = Counting(BlockWords); queued < c.blocks; ++queued)
      Queue(DACOutputFrameRaw, BlockWords, block);
    auto close = std::async(std::launch::async, [] { return DACOutputClose(Slot, 0); });
    if (c.heldUntilClose) {
      WaitFor([&] { return DACOutputSetCount(Slot, 1) == ERROR_FILE_NOT_FOUND; });
      board->HoldOut(FifoPipe, false);
    }
    ASSERT_EQ(close.get(), 0u);
    EXPECT_EQ(Model()->TakeWords().size(), c.blocks * BlockWords);
    // Blocks the board took before each start request.
    std::vector<size_t> startsAfter;
    size_t blocks = 0;
    for (const auto& e : board->Log()) {
      if (e.kind == RequestKind::BulkOut && e.endpoint == FifoPipe) ++blocks;
      if (e.kind == RequestKind::ControlOut && e.setup.bRequest == ReqFifoControl &&
          e.setup.wValue == 1)
        startsAfter.push_back(blocks);
    }
    EXPECT_EQ(startsAfter, c.blocks >= 20 ? std::vector<size_t>{20} : std::vector<size_t>{});
  }
}

// A board that stops taking data ends the close after a bounded wait: the
// pipe is aborted, the close returns that the words were lost, and the next
// stream starts clean.
TEST_F(DacStream, CloseEndsAWorkerTheBoardNoLongerServes) {
  PlugDac(FifoPID);
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
  HoldWithOneBlockInFlight();
  Words more = Counting(BlockWords, 9);
  for (uint32_t points : {4096u, 4096u, 100u})
    ASSERT_EQ(DACOutputFrameRaw(Slot, points, more.data()), 0u);
  EXPECT_THAT(DACOutputClose(Slot, 0), IsResult(ERROR_OPERATION_ABORTED));
  const auto aborts = Requests(board, RequestKind::Abort);
  ASSERT_FALSE(aborts.empty());
  EXPECT_EQ(aborts.front().endpoint, FifoPipe);
  EXPECT_TRUE(Model()->TakeWords().empty());

  board->HoldOut(FifoPipe, false);
  ExpectAFreshStream();
}

// A block the board does not take whole (its transfer fails, takes 100 of
// its 8,192 bytes, or takes them and then fails) is lost with the stream's
// rest: the next frame and the close return the failure, and the next
// stream starts clean.
TEST_F(DacStream, ALostBlockFailsTheNextFrameAndTheClose) {
  struct Case {
    const char* what;
    Fault::Action action;
    uint32_t bytes;
    uint32_t want;
  } cases[] = {{"fails", Fault::Action::Fail, 0, ERROR_SEM_TIMEOUT},
               {"short", Fault::Action::Short, 100, ERROR_HANDLE_EOF},
               {"short, then fails", Fault::Action::ShortFail, 100, ERROR_SEM_TIMEOUT}};
  PlugDac(FifoPID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Open(), 0u);
    ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
    board->ClearLog();
    Fault fault = FaultOn(RequestKind::BulkOut, c.action, ERROR_SEM_TIMEOUT, c.bytes, FifoPipe);
    fault.nth = 2;
    board->InjectFault(fault);
    // Two blocks queue whole: the second is the one lost. The frames that
    // look for the failure are one point each, so they queue no block
    // however long the worker takes to meet it.
    Words block = Counting(BlockWords);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(DACOutputFrameRaw(Slot, BlockWords, block.data()), 0u);
    uint32_t frame = 0;
    EXPECT_TRUE(WaitFor([&] { return (frame = DACOutputFrameRaw(Slot, 1, block.data())) != 0; }));
    EXPECT_THAT(frame, IsResult(c.want));
    EXPECT_THAT(DACOutputClose(Slot, 0), IsResult(c.want));
    EXPECT_EQ(BulkOuts(FifoPipe).size(), 2u) << "nothing is sent after the lost block";

    Model()->TakeWords();
    ExpectAFreshStream();
  }
}

TEST_F(DacStream, FifoLimitsAndStates) {
  PlugDac(FifoPID);
  Words words(6401 * 8, 0);
  struct Call {
    const char* name;
    uint32_t (*call)(uint16_t*);
  };
  const Call needOpen[] = {
      {"count", [](uint16_t*) { return DACOutputSetCount(Slot, 1); }},
      {"frame", [](uint16_t* w) { return DACOutputFrame(Slot, 1, w); }},
      {"raw frame", [](uint16_t* w) { return DACOutputFrameRaw(Slot, 1, w); }},
      {"start", [](uint16_t*) { return DACOutputStart(Slot); }},
      {"interlock", [](uint16_t*) { return DACOutputSetInterlock(Slot, 1); }},
      {"close", [](uint16_t*) { return DACOutputClose(Slot, 5); }},
      {"close without end", [](uint16_t*) { return DACOutputCloseNoEnd(Slot, 0); }},
  };
  for (const Call& c : needOpen)
    EXPECT_THAT(c.call(words.data()), IsResult(ERROR_FILE_NOT_FOUND)) << c.name;
  EXPECT_TRUE(Requests(board, RequestKind::ControlOut).empty());

  ASSERT_EQ(Open(), 0u);
  EXPECT_THAT(DACOutputSetCount(Slot, 0), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DACOutputSetCount(Slot, 9), IsResult(ERROR_OUTOFMEMORY));
  EXPECT_EQ(DACOutputSetCount(Slot, 8), 0u);
  EXPECT_THAT(DACOutputFrame(Slot, 0, words.data()), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DACOutputFrame(Slot, 6401, words.data()), IsResult(ERROR_OUTOFMEMORY));
  EXPECT_THAT(DACOutputFrameRaw(Slot, 6401, words.data()), IsResult(ERROR_OUTOFMEMORY));
  EXPECT_EQ(DACOutputFrame(Slot, 6400, words.data()), 0u);
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
}

// Frames of 2,048 two-output points make one block each; more than 32
// waiting blocks refuse the frame with 21. The close marks the last of the
// blocks still queued, so it adds no transfer of its own.
TEST_F(DacStream, FullQueueRefusesFrames) {
  PlugDac(FifoPID);
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(DACOutputSetCount(Slot, 2), 0u);
  board->HoldOut(FifoPipe, true);
  Words block = Counting(BlockWords);
  ASSERT_EQ(DACOutputFrame(Slot, 2048, block.data()), 0u);
  ASSERT_TRUE(board->WaitBlockedWrites(FifoPipe, 1, 30s));
  for (int i = 0; i < 33; ++i) ASSERT_EQ(DACOutputFrame(Slot, 2048, block.data()), 0u) << i;
  EXPECT_THAT(DACOutputFrame(Slot, 2048, block.data()), IsResult(ERROR_NOT_READY));
  EXPECT_THAT(DACOutputFrameRaw(Slot, 1, block.data()), IsResult(ERROR_NOT_READY));
  ASSERT_EQ(CloseHeld(DACOutputClose, 2), 0u);
  const auto outs = BulkOuts(FifoPipe);
  ASSERT_EQ(outs.size(), 34u);
  for (const auto& e : outs) EXPECT_EQ(e.outData.size(), 2 * BlockWords);
  const Words taken = Model()->TakeWords();
  ASSERT_EQ(taken.size(), 34 * BlockWords);
  EXPECT_EQ(taken.back() & EndMark, EndMark);
}

// Two threads queue frames at once: each frame stays whole and in its
// thread's order.
TEST_F(DacStream, ConcurrentFramesStayWhole) {
  PlugDac(FifoPID);
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(DACOutputSetCount(Slot, 2), 0u);
  constexpr uint32_t Frames = 40;
  auto feed = [&](uint32_t thread) {
    for (uint32_t seq = 0; seq < Frames; ++seq) {
      Words frame(BlockWords, static_cast<uint16_t>(thread << 11 | seq));
      Queue(DACOutputFrame, 2048, frame);
    }
  };
  std::thread a(feed, 0), b(feed, 1);
  a.join();
  b.join();
  ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
  const Words got = Model()->TakeWords();
  ASSERT_EQ(got.size(), 2 * Frames * BlockWords);
  uint32_t seen[2] = {0, 0};
  for (size_t at = 0; at < got.size(); at += BlockWords) {
    const uint16_t code = got[at] & 0x0FFF;
    for (size_t i = 0; i < BlockWords; ++i) ASSERT_EQ(got[at + i] & 0x0FFF, code) << at + i;
    const uint32_t thread = code >> 11;
    EXPECT_EQ(code & 0x7FF, seen[thread]++);
  }
  EXPECT_EQ(seen[0], Frames);
  EXPECT_EQ(seen[1], Frames);
}

// ---- Removal -------------------------------------------------------------------

// A board pulled out during a stream: the worker ends, whether it was
// sending or waiting for blocks, and the next stream on the board starts
// with nothing of the old one.
TEST_F(DacStream, RemovalEndsTheWorkerAndTheNextStreamStartsClean) {
  for (bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "worker sending" : "worker waiting");
    PlugDac(FifoPID);
    ASSERT_EQ(Open(), 0u);
    ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
    if (sending) {
      HoldWithOneBlockInFlight();
      Words more = Counting(BlockWords + 7, 100);
      ASSERT_EQ(DACOutputFrameRaw(Slot, uint32_t(more.size()), more.data()), 0u);
      ASSERT_TRUE(bus.Unplug(board));
    } else {
      Words block = Counting(BlockWords + 7, 100);
      ASSERT_EQ(DACOutputFrameRaw(Slot, uint32_t(block.size()), block.data()), 0u);
      ASSERT_TRUE(WaitFor([&] { return !BulkOuts(FifoPipe).empty(); }));
      ASSERT_TRUE(bus.Unplug(board));
      // The removal shows on the caller's next request.
      EXPECT_THAT(DACOutputStart(Slot), IsResult(ERROR_DEVICE_REMOVED));
    }
    // The worker is the thread that sent to the FIFO pipe.
    ASSERT_TRUE(WaitFor([&] { return !BulkOuts(FifoPipe).empty(); }));
    const uint32_t worker = BulkOuts(FifoPipe).front().threadId;
    EXPECT_TRUE(WaitFor([&] { return !ThreadRuns(worker); }));
    Words one{1};
    EXPECT_THAT(DACOutputFrame(Slot, 1, one.data()), IsResult(ERROR_DEVICE_REMOVED));
    EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);

    board->HoldOut(FifoPipe, false);
    ASSERT_TRUE(bus.Replug(board));
    Rescan();
    Model()->TakeWords();
    ASSERT_EQ(Open(), 0u);
    ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
    Words fresh = Counting(20, 2000);
    ASSERT_EQ(DACOutputFrameRaw(Slot, 20, fresh.data()), 0u);
    ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
    fresh.back() |= EndMark;
    EXPECT_TRUE(SameWords(Model()->TakeWords(), fresh));
    kelsim::ResetMachine();
    Rescan();
  }
}

// ---- One-shot FIFO output ------------------------------------------------------

TEST_F(DacStream, FifoOneShotSendsPiecesThenStarts) {
  PlugDac(FifoPID);
  double hz = 8e6;
  Words samples = Counting(40000);
  ASSERT_EQ(DACOutputProcess(Slot, &hz, 40000, samples.data()), 0u);
  EXPECT_EQ(hz, 6e6);
  std::vector<std::string> wire;
  for (const auto& e : board->Log()) {
    if (e.kind == RequestKind::ControlOut)
      wire.push_back("out " + std::to_string(e.setup.bRequest) + " " +
                     std::to_string(e.setup.wValue) + " " + std::to_string(e.setup.wIndex));
    if (e.kind == RequestKind::BulkOut) wire.push_back("bulk " + std::to_string(e.outData.size()));
  }
  EXPECT_EQ(wire, (std::vector<std::string>{"out 176 128 0", "out 177 0 0", "out 178 0 2",
                                            "bulk 31744", "bulk 31744", "bulk 16512",
                                            "out 176 1 0"}));
  EXPECT_TRUE(SameWords(Model()->TakeWords(), samples));
  EXPECT_TRUE(Model()->State().started);

  Words big(131072);
  board->ClearLog();
  EXPECT_THAT(DACOutputProcess(Slot, &hz, 131072, big.data()), IsResult(ERROR_OUTOFMEMORY));
  EXPECT_TRUE(board->Log().empty());

  // A piece the board takes short ends the output unstarted.
  board->InjectFault(FaultOn(RequestKind::BulkOut, Fault::Action::Short, 0, 100, FifoPipe));
  EXPECT_THAT(DACOutputProcess(Slot, &hz, 40000, samples.data()), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(BulkOuts(FifoPipe).size(), 1u);
  EXPECT_FALSE(Model()->State().started);

  ASSERT_EQ(Open(), 0u);
  EXPECT_THAT(DACOutputProcess(Slot, &hz, 4, samples.data()), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
}

// ---- Clocks ----------------------------------------------------------------------

// The FIFO divisor is Round(12 MHz / rate), halves to even; a rate whose
// divisor does not fit 1 to 65,535 is refused before anything is sent.
TEST_F(DacStream, FifoClockDivisors) {
  PlugDac(FifoPID);
  struct Good {
    double hz;
    uint16_t divisor;
    double achieved;
  };
  const Good good[] = {{1000.0, 12000, 1000.0},
                       {8e6, 2, 6e6},
                       {12e6, 1, 12e6},
                       {183.2, 65502, 12e6 / 65502}};
  for (const Good& g : good) {
    double hz = g.hz;
    board->ClearLog();
    ASSERT_EQ(DACOutputSetClock(Slot, &hz), 0u) << g.hz;
    EXPECT_EQ(hz, g.achieved);
    EXPECT_EQ(Model()->State().divisor, g.divisor);
  }
  const double bad[] = {0.0, -1000.0, 183.0, 24e6, std::numeric_limits<double>::quiet_NaN()};
  for (double b : bad) {
    SCOPED_TRACE(b);
    board->ClearLog();
    double hz = b;
    Words samples(4);
    EXPECT_THAT(DACOutputSetClock(Slot, &hz), IsResult(ERROR_INVALID_PARAMETER));
    EXPECT_THAT(DACOutputOpen(Slot, &hz), IsResult(ERROR_INVALID_PARAMETER));
    EXPECT_THAT(DACOutputProcess(Slot, &hz, 4, samples.data()), IsResult(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(board->Log().empty());
    EXPECT_TRUE(hz == b || (std::isnan(hz) && std::isnan(b)));
  }
}

// A rate of 0 Hz is passed on as the clock code 0 and comes back as 0 on the
// oscillator boards; the slow-wave boards take the slowest divisor for it and
// give back 0 as well.
TEST_F(DacStream, ZeroHertzCodes) {
  PlugDac(DIOStreamPID);
  double hz = 0.0;
  ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
  EXPECT_EQ(hz, 0.0);
  EXPECT_EQ(Dio()->Clocks(), (kelsim::DioClocks{0, 0, 0}));
  hz = 1e6;
  ASSERT_EQ(DACOutputSetClock(Slot, &hz), 0u);
  hz = 0.0;
  ASSERT_EQ(DACOutputSetClock(Slot, &hz), 0u);
  EXPECT_EQ(hz, 0.0);
  const auto clocks = Controls(board, ReqClocks);
  ASSERT_EQ(clocks.size(), 3u);
  EXPECT_EQ(clocks.back().outData, (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
  kelsim::ResetMachine();

  PlugDac(SlowWavePID);
  struct Case {
    double hz;
    uint16_t wValue;
    double back;
  };
  for (const Case c : {Case{0.0, 0, 0.0}, Case{100.0, 0, 12e6 / 65535}, Case{1000.0, 53535, 1000.0}}) {
    board->ClearLog();
    hz = c.hz;
    ASSERT_EQ(DACOutputSetClock(Slot, &hz), 0u) << c.hz;
    EXPECT_EQ(hz, c.back);
    const auto sent = Controls(board, ReqSlowWaveClock);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.wValue, c.wValue);
    EXPECT_EQ(sent[0].setup.wIndex, 0x8001);
  }
}

// ---- Slow-wave frames ------------------------------------------------------------

TEST_F(DacStream, SlowWaveFramesGoOutWholeAndUnmarked) {
  PlugDac(SlowWavePID);
  double hz = 1000.0;
  ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
  using R = std::array<uint32_t, 3>;
  EXPECT_EQ(VendorOuts(), (std::vector<R>{{ReqSlowWaveBegin, 1, 0}, {ReqSlowWaveClock, 53535, 0x8001}}));
  EXPECT_THAT(DACOutputSetCount(Slot, 17), IsResult(ERROR_OUTOFMEMORY));
  ASSERT_EQ(DACOutputSetCount(Slot, 4), 0u);
  Words expected;
  uint32_t next = 0;
  for (uint32_t points : {1u, 3u, 5000u, 70000u, 2u}) {
    Words frame = Counting(4 * points, next);
    frame.front() |= 0xF000;  // sent as it is
    next += 4 * points;
    Append(expected, frame);
    ASSERT_EQ((points % 2 ? DACOutputFrame : DACOutputFrameRaw)(Slot, points, frame.data()), 0u);
  }
  EXPECT_TRUE(SameWords(Model()->TakeWords(), expected));
  EXPECT_EQ(BulkOuts(SlowWavePipe).size(), 5u);
  board->ClearLog();
  ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
  EXPECT_TRUE(board->Log().empty());
  EXPECT_THAT(DACOutputFrame(Slot, 1, expected.data()), IsResult(ERROR_FILE_NOT_FOUND));
}

// A transfer the board takes short is followed by the rest; one that moves
// no whole word or an odd byte count ends the frame with 38.
TEST_F(DacStream, ShortSlowWaveTransfers) {
  struct Case {
    Fault::Action action;
    uint32_t bytes;
    DWORD result;
    size_t transfers;
  };
  const Case cases[] = {{Fault::Action::Short, 10, 0, 2},
                        {Fault::Action::Short, 7, ERROR_HANDLE_EOF, 1},
                        {Fault::Action::Short, 0, ERROR_HANDLE_EOF, 1},
                        {Fault::Action::Fail, 0, ERROR_GEN_FAILURE, 1}};
  PlugDac(SlowWavePID);
  ASSERT_EQ(Open(1000.0), 0u);
  ASSERT_EQ(DACOutputSetCount(Slot, 2), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    board->ClearLog();
    board->InjectFault(FaultOn(RequestKind::BulkOut, c.action, 31, c.bytes, SlowWavePipe));
    Words frame = Counting(100, 40);
    EXPECT_THAT(DACOutputFrameRaw(Slot, 50, frame.data()), IsResult(c.result));
    EXPECT_EQ(BulkOuts(SlowWavePipe).size(), c.transfers);
    const Words got = Model()->TakeWords();
    if (c.result == 0) {
      EXPECT_TRUE(SameWords(got, frame));
    }
  }
}

TEST_F(DacStream, SlowWaveOneShotPlaysOneOutputAPoint) {
  PlugDac(SlowWavePID);
  double hz = 1000.0;
  Words samples = Counting(1000);
  ASSERT_EQ(DACOutputProcess(Slot, &hz, 1000, samples.data()), 0u);
  const auto outs = BulkOuts(SlowWavePipe);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].outData.size(), 2000u);
  EXPECT_TRUE(SameWords(Model()->TakeWords(), samples));
  // No stream is left open, and the stream's points keep their 16 outputs.
  Words point = Counting(16);
  EXPECT_THAT(DACOutputFrame(Slot, 1, point.data()), IsResult(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(Open(1000.0), 0u);
  ASSERT_EQ(DACOutputFrame(Slot, 1, point.data()), 0u);
  EXPECT_TRUE(SameWords(Model()->TakeWords(), point));
}

// ---- Digital-stream output ---------------------------------------------------------

struct DIOBoard {
  uint16_t pid;
  Transport transport;
};

class DacDIOStream : public DacStream, public ::testing::WithParamInterface<DIOBoard> {};

// With no output count set, a frame of N points sends N words.
TEST_P(DacDIOStream, OpenSetsTheWriteClockAndFramesSendEveryWord) {
  PlugDac(GetParam().pid, GetParam().transport);
  double hz = 1048576.0;
  ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
  EXPECT_EQ(hz, 1048576.0);
  const auto log = Requests(board, RequestKind::ControlOut);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.bRequest, ReqDIOOpenWrite);
  EXPECT_EQ(log[1].setup.bRequest, ReqClocks);
  EXPECT_EQ(log[1].outData, (Bytes{0, 0x9F, 0xC4, 0, 0}));
  EXPECT_THAT(Open(), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_THAT(DACOutputStart(Slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));

  Words expected;
  uint32_t next = 0;
  for (uint32_t points : {1u, 40000u, 3u}) {
    Words frame = Counting(points, next);
    next += points;
    Append(expected, frame);
    ASSERT_EQ(DACOutputFrame(Slot, points, frame.data()), 0u) << points;
  }
  ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
  EXPECT_THAT(DACOutputSetCount(Slot, 2), IsResult(ERROR_OUTOFMEMORY));
  Words last = Counting(5, 9);
  ASSERT_EQ(DACOutputFrameRaw(Slot, 5, last.data()), 0u);
  Append(expected, last);
  EXPECT_TRUE(SameWords(ToWords(Dio()->TakeStreamed()), expected));
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
  EXPECT_THAT(DACOutputClose(Slot, 0), IsResult(ERROR_FILE_NOT_FOUND));
}

// A frame that fails closes the digital stream and the analog stream with
// it: the board can be opened again. A short transfer is followed by the
// rest.
TEST_P(DacDIOStream, FailedFrameClosesBothStreams) {
  struct Case {
    Fault::Action action;
    uint32_t bytes;
    DWORD result;
  };
  const Case cases[] = {{Fault::Action::Fail, 0, ERROR_GEN_FAILURE},
                        {Fault::Action::Short, 3, ERROR_HANDLE_EOF},
                        {Fault::Action::Short, 0, ERROR_HANDLE_EOF},
                        {Fault::Action::Short, 100, 0}};
  PlugDac(GetParam().pid, GetParam().transport);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_EQ(Open(), 0u);
    Dio()->TakeStreamed();
    board->InjectFault(FaultOn(RequestKind::BulkOut, c.action, 31, c.bytes, FifoPipe));
    Words frame = Counting(300);
    EXPECT_THAT(DACOutputFrame(Slot, 300, frame.data()), IsResult(c.result));
    if (c.result == 0) {
      EXPECT_TRUE(SameWords(ToWords(Dio()->TakeStreamed()), frame));
      ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
    } else {
      EXPECT_THAT(DACOutputFrame(Slot, 300, frame.data()), IsResult(ERROR_FILE_NOT_FOUND));
    }
  }
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
}

TEST_P(DacDIOStream, OpenRefusalsLeaveNoStreamOpen) {
  PlugDac(GetParam().pid, GetParam().transport);
  ASSERT_EQ(DIO_StreamOpen(Slot, 0), 0u);
  EXPECT_THAT(Open(), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  Words samples = Counting(2);
  double hz = 1e6;
  EXPECT_THAT(DACOutputProcess(Slot, &hz, 2, samples.data()), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  ASSERT_EQ(DIO_StreamClose(Slot), 0u);

  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqClocks));
  EXPECT_THAT(Open(), IsResult(ERROR_GEN_FAILURE));
  EXPECT_THAT(DACOutputFrame(Slot, 2, samples.data()), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(DIO_StreamClose(Slot), IsResult(ERROR_FILE_NOT_FOUND));

  // The digital stream closed beneath the analog one: its close reports
  // that, and still ends the analog stream.
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(DIO_StreamClose(Slot), 0u);
  EXPECT_THAT(DACOutputClose(Slot, 0), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Open(), 0u);
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
}

TEST_P(DacDIOStream, OneShotOpensPlaysAndClosesTheDigitalStream) {
  PlugDac(GetParam().pid, GetParam().transport);
  double hz = 1000000.0;
  Words samples{0x8000, 0x1234};
  ASSERT_EQ(DACOutputProcess(Slot, &hz, 2, samples.data()), 0u);
  EXPECT_NEAR(hz, 1000432.01, 0.005);
  EXPECT_EQ(Controls(board, ReqDIOOpenWrite).size(), 1u);
  EXPECT_EQ(Controls(board, ReqClocks).back().outData, (Bytes{0, 0x9E, 0xFC, 0, 0}));
  EXPECT_EQ(ToWords(Dio()->TakeStreamed()), samples);
  EXPECT_THAT(DIO_StreamClose(Slot), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(DACOutputFrame(Slot, 2, samples.data()), IsResult(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(Open(), 0u);
  EXPECT_THAT(DACOutputProcess(Slot, &hz, 2, samples.data()), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
}

// The digital stream's close tells the board nothing: what the frames sent
// plays on after it, every word in order at the clock the open set.
TEST_P(DacDIOStream, PacedBoardPlaysEveryWordAfterTheClose) {
  PlugDac(GetParam().pid, GetParam().transport, {kelsim::Pacing::Kind::Clock});
  double hz = 40000;
  const auto open = Clock::now();
  ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
  Words frame = Counting(40000);
  ASSERT_EQ(DACOutputFrame(Slot, uint32_t(frame.size()), frame.data()), 0u);
  ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
  EXPECT_TRUE(SameWords(
      PlayedAtMost([&] { return ToWords(Dio()->TakeStreamed()); }, hz, open, frame.size()), frame));
}

INSTANTIATE_TEST_SUITE_P(Boards, DacDIOStream,
                         ::testing::Values(DIOBoard{0x800C, Transport::CyUsb3},
                                           DIOBoard{0x8068, Transport::WinUsb}),
                         [](const auto& info) { return "PID" + std::to_string(info.param.pid); });

// ---- Against a board that plays in real time -------------------------------------

// 40 blocks at 100 kHz: the worker fills the board's FIFO, starts the
// output itself and feeds the FIFO as it plays; the close drains the
// queue, and the board then plays every word in order at its clock.
TEST_F(DacStream, PacedFifoPlaysEveryWordOfADrainingClose) {
  PlugDac(FifoPID, Transport::CyUsb3, {kelsim::Pacing::Kind::Clock});
  const auto open = Clock::now();
  ASSERT_EQ(Open(100000), 0u);
  ASSERT_EQ(DACOutputSetCount(Slot, 2), 0u);
  Words expected;
  for (uint32_t i = 0; i < 40; ++i) {
    Words frame = Counting(BlockWords, i * BlockWords);
    Append(expected, frame);
    Queue(DACOutputFrameRaw, BlockWords / 2, frame);
  }
  ASSERT_EQ(DACOutputClose(Slot, 0), 0u);
  Words played = PlayedAtMost([&] { return Model()->TakeWords(); }, 100000, open, expected.size());
  // The end mark, on the last queued block, depends on whether the worker
  // had sent it before the close came.
  if (!played.empty()) played.back() &= static_cast<uint16_t>(~EndMark);
  EXPECT_TRUE(SameWords(played, expected));
  EXPECT_TRUE(Model()->State().started);
}

// The one-shot output sends its largest buffer before its start: the
// board's FIFO takes it whole, and plays it all once started.
TEST_F(DacStream, PacedFifoOneShotFitsTheBoardsFifo) {
  PlugDac(FifoPID, Transport::CyUsb3, {kelsim::Pacing::Kind::Clock});
  Words samples = Counting(131071);
  double hz = 1e6;
  const auto start = Clock::now();
  ASSERT_EQ(DACOutputProcess(Slot, &hz, uint32_t(samples.size()), samples.data()), 0u);
  EXPECT_TRUE(SameWords(
      PlayedAtMost([&] { return Model()->TakeWords(); }, hz, start, samples.size()), samples));
}

// ---- Capabilities and caller memory ------------------------------------------------

TEST_F(DacStream, BoardsWithoutTheStyleGive1349) {
  Words w(8);
  double hz = 1000.0;
  const std::pair<uint16_t, bool> boards[] = {{NoStylePID, true}, {SlowWavePID, false},
                                              {DIOStreamPID, false}};
  for (const auto& [pid, noStyle] : boards) {
    SCOPED_TRACE(pid);
    PlugDac(pid);
    EXPECT_THAT(DACOutputStart(Slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    EXPECT_THAT(DACOutputSetInterlock(Slot, 1), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    if (noStyle) {
      for (uint32_t rc : {DACOutputOpen(Slot, &hz), DACOutputOpenNoClear(Slot, &hz),
                          DACOutputClose(Slot, 0), DACOutputCloseNoEnd(Slot, 0),
                          DACOutputSetCount(Slot, 1), DACOutputFrame(Slot, 1, w.data()),
                          DACOutputFrameRaw(Slot, 1, w.data()), DACOutputSetClock(Slot, &hz),
                          DACOutputProcess(Slot, &hz, 1, w.data())})
        EXPECT_THAT(rc, IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
    }
    EXPECT_TRUE(Requests(board, RequestKind::ControlOut).empty());
    kelsim::ResetMachine();
    Rescan();
  }
  EXPECT_THAT(DACOutputAbort(40), IsResult(ERROR_NOT_SUPPORTED));
  EXPECT_THAT(DACOutputStatus(40), IsResult(ERROR_NOT_SUPPORTED));
  EXPECT_THAT(DACOutputOpen(40, &hz), IsResult(ERROR_INVALID_INDEX));
}

// Samples the caller cannot give are 998 and reach no board; a clock
// pointer that cannot be read is 1359 with nothing sent. Neither leaves a
// stream open.
TEST_F(DacStream, BadCallerMemory) {
  auto* bad = reinterpret_cast<uint16_t*>(uintptr_t{8});
  double hz = 1e6;
  for (uint16_t pid : {FifoPID, SlowWavePID, DIOStreamPID}) {
    SCOPED_TRACE(pid);
    PlugDac(pid);
    EXPECT_THAT(DACOutputOpen(Slot, nullptr), IsResult(ERROR_INTERNAL_ERROR));
    EXPECT_THAT(DACOutputProcess(Slot, &hz, 4, bad), IsResult(ERROR_NOACCESS));
    ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
    board->ClearLog();
    EXPECT_THAT(DACOutputFrame(Slot, 4, bad), IsResult(ERROR_NOACCESS));
    EXPECT_THAT(DACOutputFrameRaw(Slot, 4, nullptr), IsResult(ERROR_NOACCESS));
    EXPECT_TRUE(Requests(board, RequestKind::BulkOut).empty());
    // The stream is still open.
    Words good = Counting(4);
    EXPECT_EQ(DACOutputFrameRaw(Slot, 4, good.data()), 0u);
    EXPECT_EQ(DACOutputClose(Slot, 0), 0u);
    kelsim::ResetMachine();
    Rescan();
  }
}

}  // namespace
}  // namespace kelbus_test
