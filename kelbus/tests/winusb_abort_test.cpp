// Ending a transfer on a WinUSB slot: WinUSB has no abort request, so the
// device layer cancels the I/O on the slot's file, and a worker blocked in a
// pipe read ends.
#include <array>
#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "adc_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

// ADC_GetScan waits the stream boards' fixed second, ADC_GetTrigScan its own
// time-out; both stop the worker before they return.
TEST_F(AdcTest, WinUSBStreamBoardThatSendsNothingTimesOutAfterStoppingTheWorker) {
  struct Case {
    const char* call;
    std::function<uint32_t(uint16_t*)> scan;
  } cases[] = {{"ADC_GetTrigScan", [](uint16_t* c) { return ADC_GetTrigScan(Slot, c, 20); }},
               {"ADC_GetScan", [](uint16_t* c) { return ADC_GetScan(Slot, c); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    PlugAdc(0x8180, {}, kelsim::Transport::WinUsb);
    // The frame start is lost: the board never sends a frame, and the
    // worker's read waits on a pipe that WinUSB gives no time-out.
    board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqAcquire));
    std::array<uint16_t, 16> counts;
    counts.fill(0xBEEF);
    EXPECT_EQ(c.scan(counts.data()), 1460u);
    uint32_t left = 0;
    EXPECT_EQ(ADC_BulkPoll(Slot, &left), 995u) << "the worker ended before the call returned";
    // The worker may see its stop flag before it reads; a read it began was
    // cancelled, not failed.
    const auto reads = Requests(board, RequestKind::BulkIn);
    EXPECT_LE(reads.size(), 1u);
    for (const auto& r : reads) EXPECT_EQ(r.error, 995u);
    EXPECT_EQ(counts[0], 0xBEEF);
    EXPECT_EQ(ADC_GetScan(Slot, counts.data()), 0u) << "the slot still works";
    bus.Unplug(board);
    ClearDevices();
  }
}

// Pipe aborts from one thread racing the slot's close on another: each
// abort finds the slot's file under the slot's lock, so none uses a file the
// close is letting go (ThreadSanitizer sees the two meet otherwise). The
// aborting thread keeps starting acquisitions on a board that sends
// nothing and aborting their reads, so its aborts fall before, during and
// after the close.
TEST_F(AdcTest, WinUSBPipeAbortRacingACloseUsesNoReleasedFile) {
  // Outlives every acquisition: none reads into it (the board sends nothing).
  std::vector<uint8_t> data(4096);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    PlugAdc(0x8040, {}, kelsim::Transport::WinUsb);
    // Every arm is lost: each read waits until it is aborted.
    kelsim::Fault lost = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqAcquire);
    lost.times = 1000000;
    board->InjectFault(lost);
    std::atomic<int> aborted{0};
    std::atomic<bool> closed{false};
    std::thread aborter([&] {
      while (!closed) {
        if (ADC_BulkAcquire(Slot, uint32_t(data.size()), data.data()) != 0) continue;
        while (ADC_BulkAbort(Slot) == 0 && !closed) ++aborted;
      }
    });
    ASSERT_TRUE(WaitFor([&] { return aborted > round % 8; }));
    EXPECT_EQ(Kelbus_CloseDevice(Slot), 0u);
    closed = true;
    aborter.join();
    for (const auto& r : Requests(board, RequestKind::BulkIn)) EXPECT_EQ(r.error, 995u);
    bus.Unplug(board);
  }
}

}  // namespace
}  // namespace kelbus_test
