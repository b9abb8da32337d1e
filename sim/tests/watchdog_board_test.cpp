// The USB watchdog board's firmware model, driven as the library drives it.
#include <future>

#include "kelsim/watchdog_board.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
using kelsim::WatchdogModel;
using namespace std::chrono_literals;

class kelsimWatchdog : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    board = bus().Plug({.pid = 0x8081});
    model = board->Model<WatchdogModel>();
    ASSERT_NE(model, nullptr);
    h = std::make_unique<Handle>(OpenPath(board->Path()));
  }
  Result Out(uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data = {}) {
    return CyControl(h->get(), 0x40, request, value, index, std::move(data));
  }
  std::shared_ptr<kelsim::UsbBoard> board;
  std::shared_ptr<WatchdogModel> model;
  std::unique_ptr<Handle> h;
};

// Started with the event armed, the watchdog runs out by the wall clock and
// wakes a read blocked without a time-out; the arming is spent.
TEST_F(kelsimWatchdog, ArmedWatchdogRunsOutAndSendsTheEvent) {
  ASSERT_TRUE(Out(0x40, 1, 0x54).ok);
  ASSERT_TRUE(Out(0x40, 0, 0x69).ok);
  ASSERT_TRUE(Out(0x40, 0, 0x52).ok);
  EXPECT_TRUE(model->WatchdogState().running);
  Result event = CyBulk(h->get(), 0x82, std::vector<uint8_t>(5), 0);
  ASSERT_TRUE(event.ok);
  EXPECT_EQ(event.data, (std::vector<uint8_t>{0, 0, 0, 0, 0xA5})) << "the event, and other flags";
  const auto wdg = model->WatchdogState();
  EXPECT_FALSE(wdg.running);
  EXPECT_FALSE(wdg.armed);
  EXPECT_TRUE(wdg.ranOut);
  Result status = CyRead(h->get(), 0xC0, 0x40, 0, 0, 23);
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.data[17], 4) << "run out, neither running nor armed";
  EXPECT_EQ(status.data[18], 1);
}

// Stopping in time, or running out unarmed, sends nothing; an end-of-wait
// request sends its record at once.
TEST_F(kelsimWatchdog, OnlyAnArmedRunOutSendsAnEvent) {
  ASSERT_TRUE(Out(0x40, 1, 0x54).ok);
  ASSERT_TRUE(Out(0x40, 0, 0x52).ok);
  kelsim::testing::WaitFor([&] { return model->WatchdogState().ranOut; });
  ASSERT_TRUE(Out(0x40, 0, 0x69).ok);
  ASSERT_TRUE(Out(0x40, 600, 0x54).ok);
  ASSERT_TRUE(Out(0x40, 0, 0x52).ok);
  ASSERT_TRUE(Out(0x40, 0, 0x44).ok);
  EXPECT_EQ(board->InQueued(0x82), 0u);
  ASSERT_TRUE(Out(0x40, 0, 0x49).ok);
  Result ended = CyBulk(h->get(), 0x82, std::vector<uint8_t>(5), 0);
  EXPECT_EQ(ended.data, (std::vector<uint8_t>{0, 0, 0, 0, 0xA4})) << "no event, other flags";
  EXPECT_TRUE(model->WatchdogState().armed) << "an end of the wait spends no arming";
}

// The input status block: a peek leaves the latches, a read clears them
// after its reply; change-of-state records carry the whole block.
TEST_F(kelsimWatchdog, InputBlockRepliesAndRecords) {
  WatchdogModel::Inputs in;
  in.timestamp = 0x1234;
  in.digital = 0xA5;
  in.latchA = 0x0F;
  in.latchB = 0xF0;
  in.analog = {1, 2, 3, 4, 5, 0xFFFF};
  in.raw5 = 55;
  in.raw21 = 21;
  in.raw24 = 24;
  in.raw26 = 26;
  model->SetInputs(in);
  Result peek = CyRead(h->get(), 0xC0, 0x10, 0, 0, 9);
  EXPECT_EQ(peek.data, (std::vector<uint8_t>{9, 0, 0x34, 0x12, 0, 55, 0xA5, 0x0F, 0xF0}));
  Result read = CyRead(h->get(), 0xC0, 0x10, 1, 0, 9);
  EXPECT_EQ(read.data[7], 0x0F);
  EXPECT_EQ(model->GetInputs().latchA, 0);
  EXPECT_EQ(model->GetInputs().latchB, 0);
  Result analog = CyRead(h->get(), 0xC0, 0x10, 0, 0, 21);
  EXPECT_EQ(analog.data[9], 0) << "analog acquisition is off";
  ASSERT_TRUE(Out(0x40, 1, 1).ok);
  model->FireChangeOfState();
  Result record = CyBulk(h->get(), 0x88, std::vector<uint8_t>(512), 0);
  ASSERT_EQ(record.returned, 27u);
  const std::vector<uint8_t> want = {27, 0, 0x34, 0x12, 0xA5, 55, 0xA5, 0, 0, 1, 0, 2, 0, 3,
                                     0,  4, 0,    5,    0, 0xFF, 0xFF, 21, 0, 0, 24, 0, 26};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), record.data.begin()));
}

}  // namespace
