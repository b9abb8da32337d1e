// 8254 counters: control words and counts on the wire, reads, the divisor
// search behind the frequency output, gate selection and waits, and the
// pulse-width monitor against counters driven by scripted count sources.
#include <array>
#include <cmath>
#include <functional>
#include <future>
#include <limits>

#include "kelsim/counter_board.h"
#include "result_code.h"
#include "sim_fixture.h"
#include "wait_ended.h"

namespace kelbus_test {
namespace {

using kelsim::CounterModel;
using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::SetupPacket;
using kelsim::testing::ProcSelfCount;
using kelsim::testing::ThreadsSoFar;
using kel_test::WaitEnded;
using kelsim::testing::WaitFor;
using namespace std::chrono_literals;

constexpr uint16_t TwoBlocks = 0x8006;   // 10 MHz
constexpr uint16_t ThreeBlocks = 0x8001;  // 3 MHz
constexpr uint16_t GateBoard = 0x8020;    // five blocks, gates selectable
constexpr uint16_t NoCounters = 0x8002;

// Builds an 8254 control word: the counter in bits 7-6, 0x30 for both count bytes, the mode in
// bits 3-1, and bit 0 (BCD) clear. Control(1, 3) is 0x40 | 0x30 | 0x06 = 0x76, the high byte of
// 0x7601 below.
constexpr uint8_t Control(unsigned counter, unsigned mode) {
  return static_cast<uint8_t>(counter << 6 | 0x30 | mode << 1);
}

class Counters : public SimBus {
 protected:
  BoardPtr board;
  std::shared_ptr<CounterModel> model;

  // Asserts that the board took slot 0 and clears its log so that Sent() holds only the requests
  // the test itself causes.
  void PlugCounters(uint16_t pid) {
    board = Plug(pid);
    Rescan();
    ASSERT_EQ(SlotPID(0), pid);
    model = board->Model<CounterModel>();
    board->ClearLog();
  }

  // The setup packets of every control request the board has logged since the last clear, in
  // order.
  std::vector<SetupPacket> Sent() const { return ControlSetups(board); }
};

// A vendor OUT request (0x40) with no data stage; In below is a vendor IN (0xC0) that asks for
// length bytes.
SetupPacket Out(uint8_t request, uint16_t value, uint16_t index) {
  return {0x40, request, value, index, 0};
}
SetupPacket In(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return {0xC0, request, value, index, length};
}

// ---- Requests ----------------------------------------------------------------

struct WireCase {
  // The label printed for the case, the call under test, the result it must give and the exact
  // control requests it must send (none when it is refused).
  const char* what;
  std::function<uint32_t()> call;
  uint32_t code;
  std::vector<SetupPacket> sent;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.what; }

// Globals, so the capture-less lambdas in the cases below can pass their addresses to the read
// calls.
uint16_t word = 0;
uint8_t status = 0;

class CounterWire : public Counters, public ::testing::WithParamInterface<WireCase> {};

// Every case runs on the two-block board, which has six flat counters (0 to 5) in blocks 0 and 1.
TEST_P(CounterWire, AddressesModesAndCounts) {
  const WireCase& c = GetParam();
  PlugCounters(TwoBlocks);
  EXPECT_THAT(c.call(), IsResult(c.code));
  EXPECT_EQ(Sent(), c.sent);
}

// wValue holds the block in its low byte. Its high byte is the control word for mode calls,
// counter << 6 for loads, and the plain counter number for reads. Counts go in wIndex; reads of
// one counter ask for 2 bytes, or 3 with status.
INSTANTIATE_TEST_SUITE_P(
    Calls, CounterWire,
    ::testing::Values(
        WireCase{"flat counter 4 is block 1 counter 1", [] { return CTR_8254Mode(0, 0, 4, 3); }, 0,
                 {Out(0x21, 0x7601, 0)}},
        WireCase{"block 1 counter 2", [] { return CTR_8254Mode(0, 1, 2, 5); }, 0,
                 {Out(0x21, 0xBA01, 0)}},
        WireCase{"counter 3 with a block", [] { return CTR_8254Mode(0, 1, 3, 0); },
                 ERROR_INVALID_ADDRESS, {}},
        WireCase{"flat counter 6 on two blocks", [] { return CTR_8254Mode(0, 0, 6, 0); },
                 ERROR_INVALID_ADDRESS, {}},
        WireCase{"block 2 of two", [] { return CTR_8254Load(0, 2, 0, 1); }, ERROR_INVALID_ADDRESS,
                 {}},
        WireCase{"mode 6", [] { return CTR_8254Mode(0, 0, 0, 6); }, ERROR_INVALID_ADDRESS, {}},
        WireCase{"load counter 2", [] { return CTR_8254Load(0, 0, 2, 1000); }, 0,
                 {Out(0x22, 0x8000, 1000)}},
        WireCase{"load block 1 counter 1", [] { return CTR_8254Load(0, 1, 1, 0xFFFF); }, 0,
                 {Out(0x22, 0x4001, 0xFFFF)}},
        WireCase{"mode and load", [] { return CTR_8254ModeLoad(0, 0, 5, 2, 100); }, 0,
                 {Out(0x23, 0xB401, 100)}},
        WireCase{"mode 7 and load", [] { return CTR_8254ModeLoad(0, 0, 0, 7, 1); },
                 ERROR_INVALID_ADDRESS, {}},
        WireCase{"mode, load and read back",
                 [] { return CTR_8254ReadModeLoad(0, 1, 0, 3, 500, &word); }, 0,
                 {In(0x23, 0x3601, 500, 2)}},
        WireCase{"read", [] { return CTR_8254Read(0, 0, 4, &word); }, 0,
                 {In(0x20, 0x0101, 0, 2)}},
        WireCase{"read with status", [] { return CTR_8254ReadStatus(0, 1, 2, &word, &status); }, 0,
                 {In(0x20, 0x0201, 0, 3)}},
        WireCase{"read all", [] {
                   // Six words, one per counter of the two blocks: the 12 bytes the request asks
                   // for.
                   uint16_t all[6];
                   return CTR_8254ReadAll(0, all);
                 }, 0, {In(0x25, 0, 0, 12)}},
        WireCase{"read latched", [] {
                   // 13 bytes: 6 a block for two blocks, and one more.
                   uint8_t all[13];
                   return CTR_8254ReadLatched(0, all);
                 }, 0, {In(0x26, 0, 0, 13)}},
        WireCase{"gate select without gates", [] { return CTR_8254SelectGate(0, 0); },
                 ERROR_INVALID_ACCESS_TO_LOCATION, {}},
        WireCase{"wait without gates", [] { return CTR_WaitForGate(0, 0, nullptr); },
                 ERROR_INVALID_ACCESS_TO_LOCATION, {}}));

// Every counter call on a board without counters is refused with the same code and sends nothing.
// Only the slot check at the end comes out differently.
TEST_F(Counters, ABoardWithoutCountersSendsNothing) {
  PlugCounters(NoCounters);
  uint16_t words[3] = {};
  double hz = 1000;
  const uint32_t codes[] = {CTR_8254Mode(0, 0, 0, 0),
                            CTR_8254Load(0, 0, 0, 1),
                            CTR_8254ModeLoad(0, 0, 0, 0, 1),
                            CTR_8254ReadModeLoad(0, 0, 0, 0, 1, words),
                            CTR_8254Read(0, 0, 0, words),
                            CTR_8254ReadStatus(0, 0, 0, words, &status),
                            CTR_8254ReadAll(0, words),
                            CTR_StartOutputFreq(0, 0, &hz),
                            CTR_StartMeasuringPulseWidth(0),
                            CTR_StopMeasuringPulseWidth(0),
                            CTR_GetPulseWidthMeasurement(0, 0, 0, words),
                            CTR_EndWaitGates(0)};
  for (uint32_t code : codes) EXPECT_THAT(code, IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_TRUE(Sent().empty());
  // Slot 40 is refused with ERROR_INVALID_INDEX, not the no-counters code.
  EXPECT_EQ(CTR_8254Mode(40, 0, 0, 0), ERROR_INVALID_INDEX);
}

// Flat counter 4 (block 1, counter 1) gets 1000 in mode 2, and flat counter 5 gets 0x1234 in mode
// 0. The script then moves counter 4 down by 30, so both block-relative and flat reads give 1000 -
// 30 = 970.
TEST_F(Counters, ReadsGiveTheBoardsCountsAndStatus) {
  PlugCounters(TwoBlocks);
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 4, 2, 1000), 0u);
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 5, 0, 0x1234), 0u);
  ASSERT_EQ(CTR_8254Mode(0, 0, 0, 3), 0u);  // a mode without a count
  model->Script(4, {{true, 30}});
  uint16_t value = 0;
  ASSERT_EQ(CTR_8254Read(0, 1, 1, &value), 0u);
  EXPECT_EQ(value, 970) << "the script moved the counter before the read";
  uint8_t st = 0;
  ASSERT_EQ(CTR_8254ReadStatus(0, 0, 5, &value, &st), 0u);
  EXPECT_EQ(value, 0x1234);
  // The status byte is the low six bits of the counter's control word, here 0x30 for mode 0. Bit 6
  // (0x40) is the null-count flag.
  EXPECT_EQ(st, Control(2, 0) & 0x3F);
  ASSERT_EQ(CTR_8254ReadStatus(0, 0, 0, &value, &st), 0u);
  EXPECT_EQ(st, 0x40 | (Control(0, 3) & 0x3F)) << "null count: no count loaded";
  uint16_t all[6] = {};
  ASSERT_EQ(CTR_8254ReadAll(0, all), 0u);
  const uint16_t expected[6] = {0, 0, 0, 0, 970, 0x1234};
  EXPECT_TRUE(std::equal(all, all + 6, expected));
  // One byte larger than the 13 the board sends, prefilled with 0xEE, so a write past the reply
  // shows. Counts sit low byte first, two bytes a counter: counter 4 starts at byte 8, and counter
  // 5's high byte is byte 11.
  uint8_t latched[14];
  std::fill(std::begin(latched), std::end(latched), 0xEE);
  ASSERT_EQ(CTR_8254ReadLatched(0, latched), 0u);
  EXPECT_EQ(latched[8], 970 & 0xFF);
  EXPECT_EQ(latched[11], 0x12);
  EXPECT_EQ(latched[13], 0xEE) << "6 bytes a block and one more";
  // The value returned is the count just loaded, and the model keeps counter 1's new control word.
  ASSERT_EQ(CTR_8254ReadModeLoad(0, 0, 1, 4, 777, &value), 0u);
  EXPECT_EQ(value, 777);
  EXPECT_EQ(model->Control(1), Control(1, 4));
}

TEST_F(Counters, AShortStatusReplyStoresNothing) {
  PlugCounters(TwoBlocks);
  // The status read (request 0x20) gets a short reply; the sentinels 0x5555 and 0x55 must survive
  // it.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 2, 0x20));
  uint16_t value = 0x5555;
  uint8_t st = 0x55;
  EXPECT_THAT(CTR_8254ReadStatus(0, 0, 0, &value, &st), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(value, 0x5555);
  EXPECT_EQ(st, 0x55);
}

// ---- Frequency output and the divisor search ------------------------------------

struct DivisorCase {
  // The board, the block whose counters 1 and 2 are chained, the rate asked for, the counts A and
  // B expected for counters 1 and 2, and the rate the call must write back into Hz.
  uint16_t pid;
  uint32_t block;
  double hz;
  uint16_t A;
  uint16_t B;
  double reached;
};

void PrintTo(const DivisorCase& c, std::ostream* os) {
  *os << std::hex << c.pid << std::dec << " " << c.hz << " Hz";
}

class DivisorSearch : public Counters, public ::testing::WithParamInterface<DivisorCase> {};

// The block's counter 1 is loaded in mode 2 with A, then counter 2 in mode 3 with B, both by
// mode-and-load (0x23). In the model they are flat counters 3 * block + 1 and 3 * block + 2.
TEST_P(DivisorSearch, LoadsBothCountersAndWritesTheRateBack) {
  const DivisorCase& c = GetParam();
  PlugCounters(c.pid);
  double hz = c.hz;
  ASSERT_EQ(CTR_StartOutputFreq(0, c.block, &hz), 0u);
  EXPECT_DOUBLE_EQ(hz, c.reached);
  const auto block = static_cast<uint16_t>(c.block);
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>{Out(0x23, block | Control(1, 2) << 8, c.A),
                                              Out(0x23, block | Control(2, 3) << 8, c.B)}));
  EXPECT_EQ(model->Load(3 * c.block + 1), c.A);
  EXPECT_EQ(model->Load(3 * c.block + 2), c.B);
}

// The reached rate is the clock over A * B. At 10 MHz, 1000 Hz is 100 * 100, and 3 Hz is 4649 *
// 717 = 3,333,333, giving 3.0000003. Rates above clock / 4 stop at A = B = 2: 2.5 MHz here, 750
// kHz on the 3 MHz board. The last case is the slowest pair, 0xFFFF * 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DivisorSearch,
    ::testing::Values(DivisorCase{TwoBlocks, 0, 1000, 100, 100, 1000},
                      DivisorCase{ThreeBlocks, 0, 1000, 60, 50, 1000},
                      DivisorCase{TwoBlocks, 1, 50, 500, 400, 50},
                      DivisorCase{TwoBlocks, 0, 3, 4649, 717, 3.00000030000003},
                      DivisorCase{TwoBlocks, 0, 3e6, 2, 2, 2.5e6},
                      DivisorCase{TwoBlocks, 0, 2.5e6, 2, 2, 2.5e6},
                      DivisorCase{ThreeBlocks, 2, 1e9, 2, 2, 7.5e5},
                      DivisorCase{TwoBlocks, 0, 1e7 / (65535.0 * 65535.0), 0xFFFF, 0xFFFF,
                                  1e7 / (65535.0 * 65535.0)}));

// Without a pair of 16-bit divisors, or without a number, nothing reaches
// the board and Hz stays as it was.
TEST_F(Counters, RatesTheCountersCannotReachAreRefused) {
  // Just below the slowest rate, and 1e-9, give ERROR_INVALID_PARAMETER. 1e-300 and NaN give
  // ERROR_INVALID_DATA instead.
  PlugCounters(TwoBlocks);
  struct Case {
    double hz;
    uint32_t code;
  } cases[] = {{1e7 / (65535.0 * 65535.0) * 0.99, ERROR_INVALID_PARAMETER},
               {1e-9, ERROR_INVALID_PARAMETER},
               {1e-300, ERROR_INVALID_DATA},
               {std::numeric_limits<double>::quiet_NaN(), ERROR_INVALID_DATA}};
  for (const Case& c : cases) {
    double hz = c.hz;
    EXPECT_THAT(CTR_StartOutputFreq(0, 0, &hz), IsResult(c.code)) << c.hz;
    EXPECT_TRUE(hz == c.hz || (std::isnan(hz) && std::isnan(c.hz)));
  }
  EXPECT_TRUE(Sent().empty());
  double hz = 1000;
  // Block 2 does not exist on a two-block board, and a null Hz is refused before anything is sent.
  EXPECT_EQ(CTR_StartOutputFreq(0, 2, &hz), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(CTR_StartOutputFreq(0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Sent().empty());
}

// Zero or a negative rate sends only the two mode requests (0x21) with no counts, and leaves Hz as
// asked.
TEST_F(Counters, ZeroHzStopsTheOutputWithModesAlone) {
  PlugCounters(TwoBlocks);
  for (double asked : {0.0, -5.0}) {
    board->ClearLog();
    double hz = asked;
    ASSERT_EQ(CTR_StartOutputFreq(0, 1, &hz), 0u);
    EXPECT_EQ(hz, asked);
    EXPECT_EQ(Sent(), (std::vector<SetupPacket>{Out(0x21, 0x0001 | Control(1, 2) << 8, 0),
                                                Out(0x21, 0x0001 | Control(2, 3) << 8, 0)}));
  }
}

// Both writes go out; the result is the first that failed.
TEST_F(Counters, OutputFrequencyReportsTheFirstFailedWrite) {
  PlugCounters(TwoBlocks);
  // The fault goes on the request each path uses: 0x23 for a real rate, 0x21 for zero. Two logged
  // requests of that kind show that the second write still went out after one failed.
  for (auto [hz, request] : {std::pair{1000.0, uint8_t{0x23}}, std::pair{0.0, uint8_t{0x21}}}) {
    board->ClearLog();
    board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE,
                               0, request));
    EXPECT_THAT(CTR_StartOutputFreq(0, 0, &hz), IsResult(ERROR_GEN_FAILURE)) << hz;
    EXPECT_EQ(Controls(board, request).size(), 2u) << hz;
  }
}

// ---- Gates -------------------------------------------------------------------

TEST_F(Counters, GateSelectionAndWaitGatesOnTheWire) {
  // The gate board's 15 counters take gates 0 to 14, so 15 is refused. Only wait gates 0 and 1
  // exist, so a wait on gate 2 is refused too.
  PlugCounters(GateBoard);
  EXPECT_EQ(CTR_8254SelectGate(0, 15), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(CTR_SetWaitGates(0, 15, 0), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(CTR_SetWaitGates(0, 0, 15), ERROR_INVALID_ADDRESS);
  uint8_t content[2];
  EXPECT_EQ(CTR_WaitForGate(0, 2, content), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(CTR_8254SelectGate(0, 14), 0u);
  // The two wait gates travel in wIndex, the first in its low byte: 3 and 14 make 0x0E03. The
  // selected gate travels in wValue of 0x24.
  ASSERT_EQ(CTR_SetWaitGates(0, 3, 14), 0u);
  EXPECT_EQ(model->WaitGates(), (std::pair<uint8_t, uint8_t>{3, 14}));
  ASSERT_EQ(CTR_EndWaitGates(0), 0u);
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>{Out(0x24, 14, 0), Out(0x27, 0, 0x0E03),
                                              Out(0x29, 0, 0)}));
  EXPECT_EQ(model->Selected(), 14);
  EXPECT_FALSE(model->WaitGates());
}

// Each wait needs its read pending on its pipe before the gate moves: 0x82 for wait gate 0
// (counter 3), 0x86 for wait gate 1 (counter 14). The event gives the counter's count low byte
// first, so 0x0A0B arrives as {0x0B, 0x0A}.
TEST_F(Counters, WaitForGateReturnsTheBoardsEvent) {
  PlugCounters(GateBoard);
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 3, 2, 0x0A0B), 0u);
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 14, 2, 0x0C0D), 0u);
  ASSERT_EQ(CTR_SetWaitGates(0, 3, 14), 0u);
  struct Case {
    uint8_t gate;
    unsigned counter;
    uint8_t pipe;
    std::array<uint8_t, 2> content;
  } cases[] = {{0, 3, 0x82, {0x0B, 0x0A}}, {1, 14, 0x86, {0x0D, 0x0C}}};
  for (const Case& c : cases) {
    std::array<uint8_t, 2> content{};
    auto wait = std::async(std::launch::async,
                           [&] { return CTR_WaitForGate(0, c.gate, content.data()); });
    ASSERT_TRUE(board->WaitBlockedReads(c.pipe, 1, 30s));
    model->SetGate(5, false);  // a gate nobody waits for: no event
    model->SetGate(5, true);
    model->SetGate(c.counter, false);
    model->SetGate(c.counter, true);
    EXPECT_EQ(wait.get(), 0u);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(board->InQueued(0x82) + board->InQueued(0x86), 0u) << "one event, one edge";
  }
  ASSERT_EQ(CTR_EndWaitGates(0), 0u);
  model->SetGate(3, false);
  model->SetGate(3, true);
  EXPECT_EQ(board->InQueued(0x82), 0u) << "no events once the wait has ended";
}

// Gate waits in other threads, on both gates at once, end by CTR_EndWaitGates
// (the board ends each read with no data: the transfer's result, 0, and the
// content untouched) and by closing the slot (the reads are cancelled: 995).
struct GateEndCase {
  // The case name, which also names the test instance, the transport the board is plugged with,
  // and whether the slot is closed rather than sent CTR_EndWaitGates.
  const char* name;
  kelsim::Transport transport;
  bool close;  // else CTR_EndWaitGates
};

void PrintTo(const GateEndCase& c, std::ostream* os) { *os << c.name; }

class GateWaitEnds : public Counters, public ::testing::WithParamInterface<GateEndCase> {};

// Both waits start on their own threads with 0xEE in their content. The log is cleared only once
// both reads are pending, so what follows shows only what the end caused.
TEST_P(GateWaitEnds, BothGateWaitsEnd) {
  const GateEndCase& c = GetParam();
  board = Plug(GateBoard, c.transport);
  Rescan();
  ASSERT_EQ(SlotPID(0), GateBoard);
  ASSERT_EQ(CTR_SetWaitGates(0, 3, 14), 0u);
  std::array<std::array<uint8_t, 2>, 2> content{{{0xEE, 0xEE}, {0xEE, 0xEE}}};
  std::future<uint32_t> waits[2];
  for (uint8_t gate = 0; gate < 2; ++gate)
    waits[gate] = std::async(std::launch::async,
                             [&, gate] { return CTR_WaitForGate(0, gate, content[gate].data()); });
  ASSERT_TRUE(board->WaitBlockedReads(0x82, 1, 30s));
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 30s));
  board->ClearLog();
  EXPECT_EQ(c.close ? Kelbus_CloseDevice(0) : CTR_EndWaitGates(0), 0u);
  const uint32_t expected = c.close ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS;
  for (auto& wait : waits)
    EXPECT_THAT(WaitEnded(wait, [&] { bus.Unplug(board); }), IsResult(expected));
  for (const auto& bytes : content) EXPECT_EQ(bytes, (std::array<uint8_t, 2>{0xEE, 0xEE}));
  // The two pending reads show up in the cleared log with their results: each ends with the
  // expected code and no bytes.
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& r : reads) {
    EXPECT_THAT(r.error, IsResult(expected));
    EXPECT_EQ(r.returned, 0u);
  }
  EXPECT_TRUE(Requests(board, RequestKind::Abort).empty()) << "no pipe is aborted";
  const std::vector<SetupPacket> sent = c.close ? std::vector<SetupPacket>{}
                                               : std::vector<SetupPacket>{Out(0x29, 0, 0)};
  EXPECT_EQ(ControlSetups(board), sent) << "the board is asked for nothing else";
}

// The last argument names each instance after its case, for example Close_WinUSB.
INSTANTIATE_TEST_SUITE_P(
    Ends, GateWaitEnds,
    ::testing::Values(GateEndCase{"EndWaitGates_CyUSB", kelsim::Transport::CyUsb3, false},
                      GateEndCase{"EndWaitGates_WinUSB", kelsim::Transport::WinUsb, false},
                      GateEndCase{"Close_CyUSB", kelsim::Transport::CyUsb3, true},
                      GateEndCase{"Close_WinUSB", kelsim::Transport::WinUsb, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of one wait is not left for the next: after CTR_EndWaitGates a new
// wait gets the next gate event.
TEST_F(Counters, AWaitAfterAnEndGetsTheNextEvent) {
  // CTR_EndWaitGates with no wait in progress returns 0, and the wait gates set after it must
  // still deliver the next edge on counter 3.
  PlugCounters(GateBoard);
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 3, 2, 0x0A0B), 0u);
  ASSERT_EQ(CTR_EndWaitGates(0), 0u);  // no wait in progress: nothing to end
  ASSERT_EQ(CTR_SetWaitGates(0, 3, 14), 0u);
  std::array<uint8_t, 2> content{};
  auto wait = std::async(std::launch::async, [&] { return CTR_WaitForGate(0, 0, content.data()); });
  ASSERT_TRUE(board->WaitBlockedReads(0x82, 1, 30s));
  model->SetGate(3, false);
  model->SetGate(3, true);
  EXPECT_EQ(wait.get(), 0u);
  EXPECT_EQ(content, (std::array<uint8_t, 2>{0x0B, 0x0A}));
}

// ---- Pulse-width monitor --------------------------------------------------------

class PulseWidth : public Counters {
 protected:
  // Waits until the monitor has read all counters `n` more times.
  void WaitReads(uint64_t n) {
    // The target is taken from the model's read count before waiting, so the wait covers n reads
    // after this call.
    const uint64_t until = model->Reads() + n;
    WaitFor([&] { return model->Reads() >= until; });
  }
  uint32_t Get(uint32_t block, uint32_t counter, uint16_t& width) {
    return CTR_GetPulseWidthMeasurement(0, block, counter, &width);
  }
};

// Counter 0 is loaded in mode 0 but has no script, so it never moves. Flat counter 4 gets one
// pulse, and its width must be handed out exactly once; a call without a fresh width returns
// ERROR_NO_DATA_DETECTED and sets the width to 0.
TEST_F(PulseWidth, EachPulseIsHandedOutOnce) {
  PlugCounters(TwoBlocks);
  ASSERT_EQ(CTR_8254ModeLoad(0, 1, 1, 0, 0x8000), 0u);  // flat counter 4
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 0, 0, 300), 0u);     // stands still: never a width
  model->Script(4, CounterModel::Pulse(500, 100));
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  uint16_t width = 1;
  WaitFor([&] { return Get(1, 1, width) != ERROR_NO_DATA_DETECTED; });
  EXPECT_EQ(Get(1, 1, width), ERROR_NO_DATA_DETECTED) << "handed out already";
  WaitFor([&] { return model->StepsLeft() == 0; });
  WaitReads(4);
  for (uint32_t counter = 0; counter < 6; ++counter) {
    EXPECT_EQ(Get(0, counter, width), ERROR_NO_DATA_DETECTED) << counter;
    EXPECT_EQ(width, 0);
  }

  // A second pulse of 250 leaves the count at 0x8000 less 500 + 250, which is read through block
  // 0, counter 4.
  model->Script(4, CounterModel::Pulse(250, 50));
  WaitFor([&] { return Get(0, 4, width) == 0; });
  EXPECT_EQ(width, 0x8000 - 750) << "the next pulse, through the flat counter number";
  ASSERT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
  // Once stopped, both a second stop and a read return ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(1, 1, width), ERROR_FILE_NOT_FOUND);
}

TEST_F(PulseWidth, TheFirstWidthIsThePulse) {
  PlugCounters(TwoBlocks);
  ASSERT_EQ(CTR_8254ModeLoad(0, 1, 1, 0, 0x8000), 0u);
  model->Script(4, CounterModel::Pulse(500, 100));
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  uint16_t width = 0;
  WaitFor([&] { return Get(1, 1, width) == 0; });
  EXPECT_EQ(width, 0x8000 - 500);
}

// The first pulse is measured and the monitor reads on, then a second start discards that width:
// the later read finds nothing and sets width to 0.
TEST_F(PulseWidth, StartAgainBeginsWithNoMeasurements) {
  PlugCounters(TwoBlocks);
  ASSERT_EQ(CTR_8254ModeLoad(0, 0, 2, 0, 0x4000), 0u);
  model->Script(2, CounterModel::Pulse(30, 10));
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  WaitFor([&] { return model->StepsLeft() == 0; });
  WaitReads(2);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  WaitReads(4);
  uint16_t width = 1;
  EXPECT_EQ(Get(0, 2, width), ERROR_NO_DATA_DETECTED);
  EXPECT_EQ(width, 0);
}

// Starts from two threads at once leave one monitor, which the stop ends:
// no monitor thread is left reading the counters.
TEST_F(PulseWidth, RacingStartsLeaveOneMonitor) {
  // The thread count before the starts is the baseline. ProcSelfCount("task") counts the process's
  // threads, so once the stop has run it must fall back to that baseline.
  PlugCounters(TwoBlocks);
  const size_t threads = ThreadsSoFar();
  auto starts = [] {
    for (int i = 0; i < 100; ++i)
      if (CTR_StartMeasuringPulseWidth(0) != 0) return false;
    return true;
  };
  auto a = std::async(std::launch::async, starts);
  auto b = std::async(std::launch::async, starts);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(WaitFor([&] { return ProcSelfCount("task") <= threads; }))
      << ProcSelfCount("task") << " threads, " << threads << " before";
}

// Without a monitor, the calls give ERROR_FILE_NOT_FOUND. With one, counter 6 in block 0 and
// counter 3 in block 1 are out of range. A width pointer to address 16 gives ERROR_NOACCESS, and a
// valid call with no pulse gives ERROR_NO_DATA_DETECTED.
TEST_F(PulseWidth, CallsCheckTheirArguments) {
  PlugCounters(TwoBlocks);
  uint16_t width = 0;
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(0, 1, width), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  EXPECT_EQ(Get(0, 6, width), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(Get(1, 3, width), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 1, reinterpret_cast<uint16_t*>(16)),
            ERROR_NOACCESS);
  EXPECT_EQ(Get(0, 1, width), ERROR_NO_DATA_DETECTED);
}

// The monitor is one of the slot's threads: closing the board ends it.
TEST_F(PulseWidth, ClosingTheBoardStopsTheMonitor) {
  // After the close, slot 0 is opened again. Each of the 200 reads must add exactly one to the
  // model's count, so no monitor is still polling.
  PlugCounters(TwoBlocks);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  WaitReads(2);
  ASSERT_EQ(Kelbus_CloseDevice(0), 0u);
  const uint64_t reads = model->Reads();
  Rescan();
  uint16_t value = 0;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(CTR_8254Read(0, 0, 0, &value), 0u);
  EXPECT_EQ(model->Reads(), reads + 200) << "only the test's own reads";
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), ERROR_FILE_NOT_FOUND)
      << "the monitor went with the board's record";
}

}  // namespace
}  // namespace kelbus_test
