// The waits of callers' own threads on a board end when the slot closes, for
// each kind of wait: a transfer on a stream or pipe ends with 995, a ring
// read with what it has, a FIFO stream's draining close at once (995: its
// block is lost).
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <vector>

#include "result_code.h"
#include "sim_fixture.h"
#include "wait_ended.h"

namespace kelbus_test {
namespace {

using kelsim::testing::WaitFor;
using namespace std::chrono_literals;

constexpr uint32_t Slot = 0;
constexpr uint8_t ReqAcquire = 0xBC;

// One kind of wait: the board it needs, what prepares it, the wait itself
// (in a thread of its own), what shows that the wait has begun, and what the
// wait returns when the close ends it.
struct WaitCase {
  const char* name;
  uint16_t pid;
  std::function<void(const BoardPtr&)> prepare;
  std::function<uint32_t()> wait;
  std::function<bool(const BoardPtr&)> waiting;
  uint32_t ended;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

uint16_t g_frame[4096];
// The ring reader's output: its first scan is written as soon as it is taken.
double g_readOut[32];

bool Blocked(const BoardPtr& board, uint8_t endpoint) {
  return endpoint & 0x80 ? board->WaitBlockedReads(endpoint, 1, 30s)
                         : board->WaitBlockedWrites(endpoint, 1, 30s);
}

const WaitCase Cases[] = {
    {"DigitalStreamRead", 0x800C,
     [](const BoardPtr&) {
       double off = 0;
       ASSERT_EQ(DIO_StreamSetClocks(Slot, &off, &off), 0u);  // the board makes no samples
       ASSERT_EQ(DIO_StreamOpen(Slot, 1), 0u);
     },
     [] {
       uint32_t moved = 0;
       return DIO_StreamFrame(Slot, 256, g_frame, &moved);
     },
     [](const BoardPtr& b) { return Blocked(b, 0x86); }, ERROR_OPERATION_ABORTED},
    {"DigitalStreamWrite", 0x800C,
     [](const BoardPtr& b) {
       ASSERT_EQ(DIO_StreamOpen(Slot, 0), 0u);
       b->HoldOut(0x02, true);
     },
     [] {
       uint32_t moved = 0;
       return DIO_StreamFrame(Slot, 256, g_frame, &moved);
     },
     [](const BoardPtr& b) { return Blocked(b, 0x02); }, ERROR_OPERATION_ABORTED},
    {"SlowWaveFrame", 0x8070,
     [](const BoardPtr& b) {
       double hz = 1000;
       ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
       b->HoldOut(0x06, true);
     },
     [] { return DACOutputFrame(Slot, 16, g_frame); },
     [](const BoardPtr& b) { return Blocked(b, 0x06); }, ERROR_OPERATION_ABORTED},
    {"GenericBulkIn", 0x800C, [](const BoardPtr&) {},
     [] {
       uint32_t read = 0;
       return ZBR_GenericBulkIn(Slot, 0x86, g_frame, 512, &read);
     },
     [](const BoardPtr& b) { return Blocked(b, 0x86); }, ERROR_OPERATION_ABORTED},
    // The slowest clock: the close's drain would wait 45 s for a held pipe.
    {"FifoDrainingClose", 0x4001,
     [](const BoardPtr& b) {
       double hz = 184;
       ASSERT_EQ(DACOutputOpen(Slot, &hz), 0u);
       ASSERT_EQ(DACOutputSetCount(Slot, 1), 0u);
       b->HoldOut(0x02, true);
       ASSERT_EQ(DACOutputFrameRaw(Slot, 4096, g_frame), 0u);  // one block
       ASSERT_TRUE(b->WaitBlockedWrites(0x02, 1, 30s));
     },
     [] { return DACOutputClose(Slot, 0); },
     // A frame is refused as soon as the close has begun. The block the
     // board never took is lost: 995.
     [](const BoardPtr&) {
       return WaitFor([] { return DACOutputFrameRaw(Slot, 1, g_frame) == ERROR_FILE_NOT_FOUND; });
     },
     ERROR_OPERATION_ABORTED},
    // A reader of two scans, one there: it waits for the second for ever.
    {"RingRead", 0x8040,
     [](const BoardPtr& b) {
       b->OnControl(ReqAcquire, kelsim::Direction::Out,
                    [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{}; });
       ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
       std::vector<uint8_t> scan(32);
       for (uint8_t i = 0; i < 16; ++i) scan[2 * i] = i;
       b->PushPacket(0x86, scan);
     },
     [] {
       std::vector<uint8_t> block(20);
       block[18] = 0xF0;  // channels 0-15
       uint32_t scans = 2;
       const uint32_t r = ADC_ReadData(Slot, block.data(), &scans, g_readOut,
                                       std::numeric_limits<double>::infinity());
       return r == ERROR_SUCCESS && scans != 1 ? ERROR_INVALID_DATA : r;
     },
     [](const BoardPtr&) {
       return WaitFor([] { return std::atomic_ref<double>(g_readOut[15]).load() > 0; });
     },
     ERROR_SUCCESS},
};

class CallerWaits : public SimBus, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(CallerWaits, CloseEndsTheWait) {
  const WaitCase& c = GetParam();
  auto board = Plug(c.pid);
  Rescan();
  ASSERT_EQ(SlotPID(Slot), c.pid);
  std::fill(std::begin(g_readOut), std::end(g_readOut), -1.0);
  ASSERT_NO_FATAL_FAILURE(c.prepare(board));
  auto wait = std::async(std::launch::async, c.wait);
  ASSERT_TRUE(c.waiting(board));
  EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);
  EXPECT_THAT(kel_test::WaitEnded(wait, [&] { bus.Unplug(board); }), IsResult(c.ended));
  EXPECT_THAT(Kelbus_CloseDevice(Slot), IsResult(ERROR_INVALID_HANDLE)) << "the slot is free";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CallerWaits, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbus_test
