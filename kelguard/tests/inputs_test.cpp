// Digital and analog inputs, outputs and debounce, the time stamp and the
// change-of-state events.
#include <cmath>
#include <future>
#include <limits>

#include "kelguard_fixture.h"

namespace kelguard_test {
namespace {

constexpr uint8_t ReqInputs = 0x10;
constexpr uint32_t True32 = KELGUARD_TRUE;

class Inputs : public KelguardTest {
 protected:
  static WatchdogModel::Inputs Sample() {
    WatchdogModel::Inputs in;
    in.timestamp = 0xBEEF;
    in.digital = 0b0000'1000;
    in.latchA = 0x3C;
    in.latchB = 0xC3;
    in.analog = {0, 65535, 32767, 24000, 0, 1000};
    in.raw5 = 0x55;
    in.raw21 = 0x21;
    in.raw24 = 0x24;
    in.raw26 = 0x26;
    return in;
  }
  BoardPtr WithInputs() {
    auto board = LoadWithOne();
    Model(board)->SetInputs(Sample());
    return board;
  }
};

// Each read asks request 0x10 for as many bytes as it uses, with wValue 1
// for the Read calls and 0 for the Peek, time-stamp and analog calls.
TEST_F(Inputs, ReadsAskForTheirBytes) {
  auto board = WithInputs();
  uint8_t data = 0;
  uint32_t bit = 0;
  uint8_t a = 0;
  uint8_t b = 0;
  uint16_t stamp = 0;
  double values[6] = {};
  ASSERT_EQ(k.DI_PeekAll(0, &data), 0u);
  EXPECT_EQ(data, 0x08);
  ASSERT_EQ(k.DI_Peek1(0, 3, &bit), 0u);
  EXPECT_EQ(bit, True32);
  ASSERT_EQ(k.DI_ReadLatched(0, &a, &b), 0u);
  EXPECT_EQ(a, 0x3C);
  EXPECT_EQ(b, 0xC3);
  ASSERT_EQ(k.DI_ReadAll(0, &data), 0u);
  ASSERT_EQ(k.DI_Read1(0, 2, &bit), 0u);
  EXPECT_EQ(bit, 0u);
  ASSERT_EQ(k.ReadTimestamp(0, &stamp), 0u);
  EXPECT_EQ(stamp, 0xBEEF);
  ASSERT_EQ(k.AI_ReadAll(0, values), 0u);
  const std::vector<SetupPacket> want = {
      In(ReqInputs, 0, 0, 7), In(ReqInputs, 0, 0, 7),  In(ReqInputs, 1, 0, 9),
      In(ReqInputs, 1, 0, 7), In(ReqInputs, 1, 0, 7),  In(ReqInputs, 0, 0, 4),
      Out(0x40, 1, 1),        In(ReqInputs, 0, 0, 21)};
  EXPECT_EQ(ControlSetups(board), want);
}

TEST_F(Inputs, WritesCarryTheirBitsInWValue) {
  auto board = LoadWithOne();
  EXPECT_EQ(k.DO_WriteAll(0, 0xA5), 0u);
  EXPECT_EQ(k.DO_Write1(0, 2, 7), 0u);
  EXPECT_EQ(k.DO_Write1(0, 0, 0), 0u);
  EXPECT_EQ(k.DI_SetDebounceAll(0, 0x0F), 0u);
  EXPECT_EQ(k.DI_SetDebounceSome(0, 0x05, 0xFF), 0u);
  EXPECT_EQ(k.DI_SetDebounce1(0, 3, 0xFF), 0u);
  EXPECT_EQ(k.DO_Write1(0, 6, 0x100), 0u) << "any value but 0 sets the output";
  const std::vector<SetupPacket> want = {Out(ReqInputs, 0x00A5, 0),      Out(ReqInputs, 0x0201, 1),
                                         Out(ReqInputs, 0x0000, 1),      Out(ReqInputs, 0xFF0F, 0xFFFF),
                                         Out(ReqInputs, 0x05FF, 0xFFFF), Out(ReqInputs, 0x08FF, 0xFFFF),
                                         Out(ReqInputs, 0x0601, 1)};
  EXPECT_EQ(ControlSetups(board), want);
  EXPECT_EQ(Model(board)->Outputs(), 0xE4);
  EXPECT_EQ(Model(board)->Debounce(), 0x0F | 0x05 | 0x08);
}

// An index past the eight bits or six channels is 1413 and sends nothing;
// DO_Write1 and DI_SetDebounce1 test it after the device index, the reads
// before it.
TEST_F(Inputs, BitsAndChannelsOutOfRange) {
  auto board = LoadWithOne();
  uint32_t bit = 5;
  double value = 5;
  EXPECT_THAT(k.DI_Read1(0, 8, &bit), IsResult(ERROR_INVALID_INDEX));
  EXPECT_EQ(bit, 0u);
  bit = 5;
  EXPECT_THAT(k.DI_Peek1(40, 8, &bit), IsResult(ERROR_INVALID_INDEX));
  EXPECT_EQ(bit, 0u);
  EXPECT_THAT(k.AI_Read1(40, 6, &value), IsResult(ERROR_INVALID_INDEX));
  EXPECT_EQ(value, 0.0);
  EXPECT_THAT(k.AI_Read1Ex(0, 6, &value), IsResult(ERROR_INVALID_INDEX));
  EXPECT_THAT(k.DO_Write1(5, 8, 1), IsResult(ERROR_FILE_NOT_FOUND)) << "the index first";
  EXPECT_THAT(k.DO_Write1(0, 8, 1), IsResult(ERROR_INVALID_INDEX));
  EXPECT_THAT(k.DI_SetDebounce1(0, 8, 0xFF), IsResult(ERROR_INVALID_INDEX));
  EXPECT_THAT(k.DI_SetDebounce1(5, 8, 0xFF), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(board->Log().empty());
}

struct ReplyFault {
  const char* what;
  Fault::Action action;
  uint32_t bytes;
  uint8_t count;  // byte 0 of the reply, when the reply is rewritten
};

void PrintTo(const ReplyFault& c, std::ostream* os) { *os << c.what; }

class ReplyFaults : public Inputs, public ::testing::WithParamInterface<ReplyFault> {};

// A reply that fails or comes short, by its length or by its byte 0, is 13
// whatever the transfer's error, never a removal; outputs stay cleared.
TEST_P(ReplyFaults, EveryReadGivesThirteen) {
  const ReplyFault& c = GetParam();
  auto board = WithInputs();
  auto arm = [&] {
    if (c.count != 0) {
      board->OnControl(ReqInputs, kelsim::Direction::In, [c](const SetupPacket& s, auto) {
        std::vector<uint8_t> reply(s.wLength, 0xFF);
        reply[0] = c.count;
        return kelsim::Reply{reply};
      });
    } else {
      board->InjectFault(FaultOn(RequestKind::ControlIn, c.action, ERROR_DEVICE_NOT_CONNECTED,
                                 c.bytes, ReqInputs));
    }
  };
  uint8_t data = 9;
  uint8_t a = 9;
  uint8_t b = 9;
  uint16_t stamp = 9;
  uint32_t bit = 9;
  double values[6] = {9, 9, 9, 9, 9, 9};
  arm();
  EXPECT_THAT(k.DI_ReadAll(0, &data), IsResult(ERROR_INVALID_DATA));
  arm();
  EXPECT_THAT(k.DI_Peek1(0, 3, &bit), IsResult(ERROR_INVALID_DATA));
  arm();
  EXPECT_THAT(k.DI_ReadLatched(0, &a, &b), IsResult(ERROR_INVALID_DATA));
  arm();
  EXPECT_THAT(k.ReadTimestamp(0, &stamp), IsResult(ERROR_INVALID_DATA));
  arm();
  EXPECT_THAT(k.AI_ReadAllEx(0, values), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(data + a + b + stamp + bit, 0u);
  for (double v : values) EXPECT_EQ(v, 0.0);
  uint32_t pid = 0;
  EXPECT_EQ(k.QueryCardID(0, &pid), 0u) << "the slot stays";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyFaults,
    ::testing::Values(ReplyFault{"failed", Fault::Action::Fail, 0, 0},
                      ReplyFault{"three bytes", Fault::Action::Short, 3, 0},
                      ReplyFault{"byte 0 below the length", Fault::Action::Fail, 0, 3},
                      ReplyFault{"byte 0 one", Fault::Action::Fail, 0, 1}));

// The conversions in Double, multiplication first: temperature and
// humidity, the inputs in volts, and the scaled values.
TEST_F(Inputs, AnalogValuesConvert) {
  auto board = WithInputs();
  double raw[6] = {};
  double scaled[6] = {};
  ASSERT_EQ(k.AI_ReadAll(0, raw), 0u);
  ASSERT_EQ(k.AI_ReadAllEx(0, scaled), 0u);
  EXPECT_EQ(raw[0], -46.85);
  EXPECT_EQ(raw[1], 65535 * 125.0 / 65536 - 6);
  EXPECT_EQ(raw[2], 1249.9999999999998);
  EXPECT_EQ(raw[3], 24000 * 1.25 / 32.767);
  EXPECT_EQ(raw[4], 0.0);
  EXPECT_EQ(raw[5], 1000 * 1.25 / 32.767);
  EXPECT_EQ(scaled[0], raw[0]);
  EXPECT_EQ(scaled[1], raw[1]);
  EXPECT_EQ(scaled[2], raw[2] / 71);
  EXPECT_EQ(scaled[3], raw[3] / 240);
  EXPECT_EQ(scaled[4], -208.15);
  EXPECT_EQ(scaled[5], raw[5] / 0.24);
  auto in = Sample();
  in.analog[4] = 65535;
  Model(board)->SetInputs(in);
  double one = 0;
  ASSERT_EQ(k.AI_Read1Ex(0, 4, &one), 0u);
  EXPECT_EQ(one, std::numeric_limits<double>::infinity());
  ASSERT_EQ(k.AI_Read1(0, 4, &one), 0u);
  EXPECT_EQ(one, 65535 * 1.25 / 32.767) << "only the scaled value becomes infinite";
  // 26,818 reads 99.9996, the highest word at or below 100; the next is above.
  for (const auto& [word, finite] : {std::pair{26818, true}, std::pair{26819, false}}) {
    in.analog[4] = uint16_t(word);
    Model(board)->SetInputs(in);
    ASSERT_EQ(k.AI_Read1Ex(0, 4, &one), 0u);
    EXPECT_EQ(std::isfinite(one), finite) << word << ": " << one;
  }
}

// The switch request goes out before the first analog read of a slot, once,
// also when several threads make that read at the same moment; a failed
// switch is sent again by the next read, and closing the slot sends it once
// more.
TEST_F(Inputs, TheFirstAnalogReadSwitchesTheInputsOn) {
  auto board = WithInputs();
  const SetupPacket Switch = Out(0x40, 1, 1);
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE));
  double values[6] = {};
  EXPECT_EQ(k.AI_ReadAll(0, values), 0u) << "the read goes on";
  EXPECT_EQ(values[2], 0.0) << "the board's acquisition is still off";
  std::vector<std::future<uint32_t>> reads;
  for (int i = 0; i < 4; ++i)
    reads.push_back(std::async(std::launch::async, [&] {
      double v = 0;
      return k.AI_Read1(0, 2, &v);
    }));
  for (auto& r : reads) EXPECT_EQ(r.get(), 0u);
  EXPECT_EQ(k.AI_ReadAll(0, values), 0u);
  EXPECT_EQ(values[2], 1249.9999999999998);
  auto switches = [&] { return std::ranges::count(ControlSetups(board), Switch); };
  EXPECT_EQ(switches(), 2) << "the failed one and one more";
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_EQ(switches(), 3);
}

// A board already gone when its slot closes: the switch fails, the slot is
// closed once, and the call leaves it free.
TEST_F(Inputs, ClosingAfterTheBoardWentFreesTheSlot) {
  auto board = WithInputs();
  double values[6] = {};
  ASSERT_EQ(k.AI_ReadAll(0, values), 0u);
  bus.Unplug(board);
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  uint8_t data = 0;
  EXPECT_THAT(k.DI_ReadAll(0, &data), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_THAT(k.Kelguard_CloseDevice(0), IsResult(ERROR_INVALID_HANDLE));
}

// ---- Change-of-state events -----------------------------------------------

struct ItemsCase {
  int32_t count;
  bool items;   // pItems given
  std::vector<uint8_t> written;  // the ten bytes of the item buffer after the call
};

TEST_F(Inputs, MultiWaitFillsTheItemsInOrder) {
  auto board = WithInputs();
  const ItemsCase cases[] = {
      {7, true, {0x08, 0x21, 0x24, 0x26, 0x3C, 0xC3, 0x55, 0xEE, 0xEE, 0xEE}},
      {2, true, {0x08, 0x21, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {10, true, {0x08, 0x21, 0x24, 0x26, 0x3C, 0xC3, 0x55, 0, 0, 0}},
      {0, true, std::vector<uint8_t>(10, 0xEE)},
      {-1, true, std::vector<uint8_t>(10, 0xEE)},
      {7, false, std::vector<uint8_t>(10, 0xEE)},
  };
  for (const ItemsCase& c : cases) {
    Model(board)->FireChangeOfState();
    std::vector<uint8_t> items(10, 0xEE);
    uint32_t stamp = 0;
    double values[6] = {};
    EXPECT_EQ(k.WaitForCOSMulti(0, &stamp, c.count, c.items ? items.data() : nullptr, values), 0u);
    EXPECT_EQ(items, c.written) << "Count " << c.count;
    EXPECT_EQ(stamp, 0xBEEFu);
  }
  uint16_t read = 0;
  ASSERT_EQ(k.ReadTimestamp(0, &read), 0u);
  EXPECT_EQ(read, 0xBEEF) << "the same stamp as the records'";
  Model(board)->FireChangeOfState();
  EXPECT_EQ(k.WaitForCOSMulti(0, nullptr, 7, nullptr, nullptr), 0u) << "all outputs skipped";
}

TEST_F(Inputs, MultiWaitGivesTheAnalogValuesUnscaled) {
  auto board = WithInputs();
  double values[6] = {};
  ASSERT_EQ(k.AI_ReadAll(0, values), 0u);  // switches the acquisition on
  Model(board)->FireChangeOfState();
  double fromEvent[6] = {};
  ASSERT_EQ(k.WaitForCOSMulti(0, nullptr, 0, nullptr, fromEvent), 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fromEvent[i], values[i]) << i;
}

// A record too short for the call is 13 and leaves every output cleared.
TEST_F(Inputs, ShortRecordsAreThirteen) {
  auto board = WithInputs();
  std::vector<uint8_t> record(26, 0x77);
  record[4] = 1;
  board->PushPacket(WatchdogModel::ChangePipe, record);
  uint32_t stamp = 5;
  std::vector<uint8_t> items(7, 5);
  double values[6] = {5, 5, 5, 5, 5, 5};
  EXPECT_THAT(k.WaitForCOSMulti(0, &stamp, 7, items.data(), values), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(stamp, 0u);
  EXPECT_EQ(items, std::vector<uint8_t>(7, 0));
  for (double v : values) EXPECT_EQ(v, 0.0);
  uint8_t data = 5;
  board->PushPacket(WatchdogModel::ChangePipe, std::vector<uint8_t>{0, 0, 0, 0, 1, 0});
  EXPECT_THAT(k.WaitForCOS(0, &data), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(data, 0);
  board->PushPacket(WatchdogModel::ChangePipe, std::vector<uint8_t>{0, 0, 0, 1});
  EXPECT_THAT(k.WaitForCOS(0, &data), IsResult(ERROR_INVALID_DATA));
  board->PushPacket(WatchdogModel::ChangePipe, std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0x81});
  EXPECT_EQ(k.WaitForCOS(0, &data), 0u);
  EXPECT_EQ(data, 0x81);
}

// A record the read cuts short, moving 2 to 10 of its bytes and ending
// there or failing: the board still holds the record's rest, which no wait
// takes for a record. The next wait of either kind returns the next record.
TEST_F(Inputs, ACutRecordsRestIsNeverARecord) {
  auto board = WithInputs();
  WatchdogModel::Inputs in = Sample();
  uint8_t next = 0x40;
  for (Fault::Action action : {Fault::Action::Short, Fault::Action::ShortFail})
    for (uint32_t bytes : {2u, 4u, 5u, 6u, 7u, 10u}) {
      SCOPED_TRACE(::testing::Message() << (action == Fault::Action::Short ? "short " : "failed ")
                                        << bytes << " bytes");
      in.digital = 0x0F;
      Model(board)->SetInputs(in);
      Model(board)->FireChangeOfState();
      board->InjectFault(FaultOn(RequestKind::BulkIn, action, ERROR_SEM_TIMEOUT, bytes,
                                 WatchdogModel::ChangePipe));
      uint8_t data = 0;
      const uint32_t cut = k.WaitForCOS(0, &data);
      if (action == Fault::Action::ShortFail) {
        EXPECT_THAT(cut, IsResult(ERROR_SEM_TIMEOUT));
      } else if (cut == 0) {
        EXPECT_EQ(data, 0x0F) << "a record cut after its inputs gives them";
      }

      in.digital = ++next;
      Model(board)->SetInputs(in);
      Model(board)->FireChangeOfState();
      EXPECT_EQ(k.WaitForCOS(0, &data), 0u);
      EXPECT_EQ(data, next);

      in.digital = ++next;
      Model(board)->SetInputs(in);
      Model(board)->FireChangeOfState();
      std::vector<uint8_t> items(7, 0);
      EXPECT_EQ(k.WaitForCOSMulti(0, nullptr, 7, items.data(), nullptr), 0u);
      EXPECT_EQ(items[0], next);
      EXPECT_EQ(board->InQueued(WatchdogModel::ChangePipe), 0u) << "no record waits";
    }
}

// A change-of-state wait ends with the event, with an abort from another
// thread (995, pData stays 0), and with the board's removal.
TEST_F(Inputs, TheChangeWaitEndsThreeWays) {
  auto board = WithInputs();
  uint8_t data = 0;
  auto wait = std::async(std::launch::async, [&] { return k.WaitForCOS(0, &data); });
  WaitBlocked(board, WatchdogModel::ChangePipe);
  Model(board)->FireChangeOfState();
  EXPECT_EQ(wait.get(), 0u);
  EXPECT_EQ(data, 0x08);

  data = 7;
  wait = std::async(std::launch::async, [&] { return k.WaitForCOS(0, &data); });
  WaitBlocked(board, WatchdogModel::ChangePipe);
  EXPECT_EQ(k.AbortCOSRequest(0), 0u);
  EXPECT_THAT(wait.get(), IsResult(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(data, 0);
  EXPECT_EQ(ControlSetups(board).back(), Out(0x40, 0, 0x4A));

  wait = std::async(std::launch::async, [&] {
    uint32_t stamp = 0;
    return k.WaitForCOSMulti(0, &stamp, 0, nullptr, nullptr);
  });
  WaitBlocked(board, WatchdogModel::ChangePipe);
  bus.Unplug(board);
  EXPECT_THAT(wait.get(), IsResult(ERROR_DEVICE_REMOVED));
  EXPECT_THAT(k.DI_ReadAll(0, &data), IsResult(ERROR_DEVICE_REMOVED));
}

// Outputs are cleared before anything is asked: a bad one is 998 and sends
// nothing.
TEST_F(Inputs, BadOutputsSendNothing) {
  auto board = WithInputs();
  auto* bad8 = reinterpret_cast<uint8_t*>(uintptr_t{8});
  EXPECT_THAT(k.DI_ReadAll(0, bad8), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.AI_ReadAll(0, reinterpret_cast<double*>(bad8)), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.WaitForCOS(0, bad8), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.WaitForCOSMulti(0, nullptr, 3, bad8, nullptr), IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(board->Log().empty());
}

}  // namespace
}  // namespace kelguard_test
