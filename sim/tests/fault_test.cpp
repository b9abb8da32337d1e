// Fault injection on the simulated boards, seen through the CyUSB driver model.
#include <future>

#include "sim_fixture.h"

namespace {

using namespace simtest;
using kelsim::Fault;
using kelsim::RequestKind;
using namespace std::chrono_literals;

// Each test gets one 0x8040 board with firmware 2.0 and an open handle. The removalError set here
// is what requests report once a fault has unplugged the board, which is why the unplug tests
// expect 1617.
class kelsimFault : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    board = bus().Plug({.pid = 0x8040, .fw20 = true, .removalError = 1617});
    h = std::make_unique<Handle>(OpenPath(board->Path()));
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs on a
    // handle that failed to open.
    ASSERT_TRUE(h->valid());
  }
  // A vendor IN of 8 bytes with request code 0x06, the code the ControlIn faults below match on,
  // so it is the request those faults count.
  Result Name() { return CyRead(h->get(), 0xC0, 0x06, 0x0302, 0, 8); }
  std::shared_ptr<kelsim::UsbBoard> board;
  std::unique_ptr<Handle> h;
};

TEST_F(kelsimFault, FailHitsTheNthMatchingRequestOnlyWithTheChosenError) {
  // Each case fails name requests from the nth matching one onward, for `times` requests in a row.
  // For example, {1460, 2, 2} lets request 1 pass, fails requests 2 and 3, and passes 4 and 5.
  struct Case {
    uint32_t error, nth, times;
    std::vector<bool> outcomes;  // of five name requests
  } cases[] = {
      {0, 1, 1, {false, true, true, true, true}},
      {31, 2, 1, {true, false, true, true, true}},
      {1460, 2, 2, {true, false, false, true, true}},
  };
  // All cases share one board, and no fault is cleared between them. The expected outcomes show
  // that a spent fault stops firing, and that a new fault counts from its own injection, not from
  // the board's first request.
  for (const Case& c : cases) {
    board->InjectFault({.kind = RequestKind::ControlIn, .code = 0x06, .error = c.error,
                        .nth = c.nth, .times = c.times});
    // Requests of another code or kind neither fail nor count.
    EXPECT_TRUE(CyRead(h->get(), 0xC0, 0xA3, 0x8000, 1, 3).ok);
    EXPECT_TRUE(CyWord(h->get(), IOCTL_CYUSB_BUS_SPEED).ok);
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      Result r = Name();
      EXPECT_EQ(r.ok, c.outcomes[i]) << "error " << c.error << " request " << i;
      if (!r.ok) {
        EXPECT_EQ(r.error, c.error);
      }
    }
  }
}

TEST_F(kelsimFault, FailedRequestReachesNoHandler) {
  std::vector<uint8_t> written;
  board->OnBulkOut(0x02, [&](std::span<const uint8_t> d) {
    written.assign(d.begin(), d.end());
    return uint32_t{0};
  });
  board->InjectFault({.kind = RequestKind::BulkOut, .code = 0x02, .error = 121});
  Result r = CyBulk(h->get(), 0x02, {1, 2});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 121u);
  // The fault fails the request before the OnBulkOut handler runs, so nothing is copied into
  // `written`.
  EXPECT_TRUE(written.empty());
  auto log = board->Log();
  // The failed request still makes one log entry, carrying its error and the bytes that were sent.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].ok);
  EXPECT_EQ(log[0].error, 121u);
  EXPECT_EQ(log[0].outData, (std::vector<uint8_t>{1, 2}));
}

TEST_F(kelsimFault, ShortAnswersDeliverFewerBytes) {
  board->InjectFault({.kind = RequestKind::ControlIn, .action = Fault::Action::Short, .bytes = 2});
  Result name = CyControl(h->get(), 0xC0, 0x06, 0x0302, 0, std::vector<uint8_t>(8, 0xEE));
  ASSERT_TRUE(name.ok);
  // `returned` counts the 38-byte transfer header plus the data delivered, so a cut to 2 bytes
  // gives 40. The other six bytes keep the caller's 0xEE fill.
  EXPECT_EQ(name.returned, 38u + 2);
  EXPECT_EQ(name.data, (std::vector<uint8_t>{22, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

  board->InjectFault({.kind = RequestKind::Speed, .action = Fault::Action::Short, .bytes = 2});
  EXPECT_EQ(CyWord(h->get(), IOCTL_CYUSB_BUS_SPEED).returned, 2u);

  board->PushIn(0x86, std::vector<uint8_t>{1, 2, 3, 4});
  board->InjectFault({.kind = RequestKind::BulkIn, .code = 0x86, .action = Fault::Action::Short,
                      .bytes = 3});
  // Four bytes are queued and the read is cut to 3. InQueued then reports 1, so what the cut read
  // did not take stays queued.
  EXPECT_EQ(CyBulk(h->get(), 0x86, std::vector<uint8_t>(4)).returned, 3u);
  EXPECT_EQ(board->InQueued(0x86), 1u);

  board->InjectFault({.kind = RequestKind::BulkOut, .action = Fault::Action::Short, .bytes = 1});
  EXPECT_EQ(CyBulk(h->get(), 0x02, {7, 8, 9}).returned, 1u);
  EXPECT_EQ(board->TakeOut(0x02), std::vector<uint8_t>{7});
}

// A read that fails part way reports the bytes it moved beside its error;
// what it did not take stays queued for the next read.
TEST_F(kelsimFault, ShortFailReportsTheBytesMovedWithTheFailure) {
  board->PushIn(0x86, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  // ShortFail moves 4 of the 6 queued bytes and then fails with the chosen error; the 2 it left
  // are what the next read gets.
  board->InjectFault({.kind = RequestKind::BulkIn, .code = 0x86, .action = Fault::Action::ShortFail,
                      .error = ERROR_SEM_TIMEOUT, .bytes = 4});
  Result cut = CyBulk(h->get(), 0x86, std::vector<uint8_t>(6, 0xEE));
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, DWORD{ERROR_SEM_TIMEOUT});
  EXPECT_EQ(cut.returned, 4u);
  EXPECT_EQ(cut.data, (std::vector<uint8_t>{1, 2, 3, 4, 0xEE, 0xEE}));
  const auto log = board->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].ok);
  EXPECT_EQ(log[0].returned, 4u);
  Result next = CyBulk(h->get(), 0x86, std::vector<uint8_t>(6));
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.returned, 2u);
  EXPECT_EQ(next.data[0], 5);
}

// The count reported grows; the bytes written never pass the caller's buffer.
TEST_F(kelsimFault, OverLongAnswersReportMoreThanTheBufferHolds) {
  board->InjectFault({.kind = RequestKind::ControlIn, .action = Fault::Action::Long, .bytes = 5000});
  // This builds a raw EP0 transfer: the 38-byte header from CyHeader is followed by 18 data bytes,
  // and only those 56 bytes are passed to DeviceIoControl.
  std::vector<uint8_t> buffer = CyHeader(0x80, 6, 0x0100, 0, 18, 0, 38, 18);
  buffer.resize(38 + 18 + 16, 0xEE);  // 16 guard bytes the driver is not given
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h->get(), IOCTL_CYUSB_EP0_TRANSFER, buffer.data(), 38 + 18,
                              buffer.data(), 38 + 18, &returned, nullptr));
  EXPECT_EQ(returned, 38u + 5000);
  EXPECT_EQ(buffer[38], 18);
  // The 16 guard bytes are still 0xEE, so the board wrote no further than the size it was given,
  // even though it reported 5000.
  EXPECT_EQ(std::vector<uint8_t>(buffer.end() - 16, buffer.end()), std::vector<uint8_t>(16, 0xEE));

  board->PushIn(0x86, std::vector<uint8_t>{1, 2});
  board->InjectFault({.kind = RequestKind::BulkIn, .action = Fault::Action::Long, .bytes = 64});
  Result bulk = CyBulk(h->get(), 0x86, std::vector<uint8_t>(4, 0xEE));
  ASSERT_TRUE(bulk.ok);
  EXPECT_EQ(bulk.returned, 64u);
  EXPECT_EQ(bulk.data, (std::vector<uint8_t>{1, 2, 0xEE, 0xEE}));
}

TEST_F(kelsimFault, UnplugBeforeARequestFailsItWithTheRemovalError) {
  // The Unplug fault fires on the second ControlOut with code 0x12; the handler below answers the
  // first one.
  board->InjectFault({.kind = RequestKind::ControlOut, .code = 0x12, .action = Fault::Action::Unplug,
                      .nth = 2});
  board->OnControl(0x12, kelsim::Direction::Out,
                   [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{}; });
  EXPECT_TRUE(CyControl(h->get(), 0x40, 0x12, 0, 0, {1}).ok);
  Result r = CyControl(h->get(), 0x40, 0x12, 0, 0, {1});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 1617u);
  EXPECT_FALSE(board->Plugged());
  // Unplugging takes the board off the bus. The still-open handle then fails later requests of
  // another kind with the same removal error, as the name read shows.
  EXPECT_TRUE(bus().Boards().empty());
  EXPECT_EQ(Name().error, 1617u);
}

// Removal in the middle of a stream: the reads before it get their data.
TEST_F(kelsimFault, UnplugDuringAStreamEndsItWithTheRemovalError) {
  board->InjectFault({.kind = RequestKind::BulkIn, .code = 0x86, .action = Fault::Action::Unplug,
                      .nth = 3});
  // The handler refills the queue with exactly the requested count of 0x33 bytes on each read, so
  // reads 1 and 2 each return 512.
  board->OnBulkIn(0x86, [this](uint32_t requested) {
    board->PushIn(0x86, std::vector<uint8_t>(requested, 0x33));
  });
  EXPECT_EQ(CyBulk(h->get(), 0x86, std::vector<uint8_t>(512)).returned, 512u);
  EXPECT_EQ(CyBulk(h->get(), 0x86, std::vector<uint8_t>(512)).returned, 512u);
  // The third read unplugs the board and fails, and nothing is left queued afterwards.
  EXPECT_EQ(CyBulk(h->get(), 0x86, std::vector<uint8_t>(512)).error, 1617u);
  EXPECT_EQ(board->InQueued(0x86), 0u);
}

TEST_F(kelsimFault, ClearFaultsDisarmsThem) {
  // A ControlIn fault with every other field left at its default would fail the next name read;
  // after ClearFaults that read passes.
  board->InjectFault({.kind = RequestKind::ControlIn});
  board->ClearFaults();
  EXPECT_TRUE(Name().ok);
}

}  // namespace
