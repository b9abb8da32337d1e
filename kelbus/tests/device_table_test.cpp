// Device table: index resolution, scans, removal, close and per-thread handles.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "sim_fixture.h"
#include "win/base.h"

namespace kelbus_test {
namespace {

using kelsim::RequestKind;
using kelsim::Transport;

constexpr uint32_t kWrite = 0xB5;  // a vendor request the test boards accept

void AcceptWrites(const BoardPtr& b) {
  b->OnControl(kWrite, kelsim::Direction::Out,
               [](const kelsim::SetupPacket&, std::span<const uint8_t>) { return kelsim::Reply{}; });
}

uint32_t Write(uint32_t index) {
  uint8_t byte = 0x5A;
  return GenericVendorWrite(index, kWrite, 0, 0, 1, &byte);
}

class DeviceTable : public SimBus {};

TEST_F(DeviceTable, ResolvesSpecialAndExplicitIndexes) {
  for (int i = 0; i < 6; ++i) Plug(0x8002);
  struct Case {
    std::set<uint32_t> present;
    uint32_t index;
    uint32_t slot;
    uint32_t code;
  };
  const Case cases[] = {
      {{5}, KELBUS_DI_ONLY, 5, 0},
      {{}, KELBUS_DI_ONLY, 0xFFFFFFFF, 2},
      {{1, 4}, KELBUS_DI_ONLY, 0xFFFFFFFF, 52},
      {{3, 5}, KELBUS_DI_FIRST, 3, 0},
      {{}, KELBUS_DI_FIRST, 0xFFFFFFFF, 2},
      {{0}, 32, 0xFFFFFFFF, 1413},
      {{0}, 40, 0xFFFFFFFF, 1413},
      {{0}, 0xFFFFFFFF, 0xFFFFFFFF, 1413},
      {{0}, 0xFFFFFFFC, 0xFFFFFFFF, 1413},
      {{0}, 7, 7, 0},  // an explicit index is not checked for presence here
  };
  for (const Case& c : cases) {
    Rescan();
    for (uint32_t s = 0; s < 6; ++s) {
      if (c.present.count(s)) continue;
      ASSERT_EQ(Kelbus_CloseDevice(s), 0u);
    }
    SetLastError(12345);
    EXPECT_EQ(ResolveDeviceIndex(c.index), c.slot) << std::hex << c.index;
    EXPECT_EQ(GetLastError(), c.code) << std::hex << c.index;
  }
  // Past resolution, an explicit index of a free slot has no device.
  EXPECT_EQ(Write(7), 2u);
  EXPECT_EQ(Write(32), 1413u);
}

TEST_F(DeviceTable, ScanPutsCyUSBBoardsFirstAndRescanKeepsSlots) {
  auto w = Plug(0x8003, Transport::WinUsb);
  auto a = Plug(0x8001, Transport::CyUsb3);
  auto b = Plug(0x8002, Transport::CyUsb2);
  EXPECT_EQ(GetDevices(), 0b111u);
  EXPECT_EQ(SlotPID(0), 0x8001u);
  EXPECT_EQ(SlotPID(1), 0x8002u);
  EXPECT_EQ(SlotPID(2), 0x8003u);

  uintptr_t before[3] = {};
  for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(GetDeviceHandle(s, &before[s]), 0u);
  EXPECT_EQ(GetDevices(), 0b111u);
  for (uint32_t s = 0; s < 3; ++s) {
    uintptr_t after = 0;
    ASSERT_EQ(GetDeviceHandle(s, &after), 0u);
    EXPECT_EQ(after, before[s]) << "slot " << s;
  }
  // The record is read once per filling: no second descriptor read.
  EXPECT_EQ(Controls(a, 0x06).size(), 1u);
}

TEST_F(DeviceTable, ThirtyThirdBoardIsLeftOutAndFreedAtOnce) {
  std::vector<BoardPtr> boards;
  for (int i = 0; i < 32; ++i) boards.push_back(Plug(0x8002));
  auto extraCy = Plug(0x8003);
  auto extraWin = Plug(0x8005, Transport::WinUsb);
  EXPECT_EQ(GetDevices(), 0xFFFFFFFFu);
  EXPECT_TRUE(extraCy->Log().empty());
  EXPECT_TRUE(extraWin->Log().empty());
  for (uint32_t s = 0; s < 32; ++s) EXPECT_EQ(SlotPID(s), 0x8002u);

  // The WinUSB board's exclusive open was released: once slots are free the
  // next scan takes both left-out boards, CyUSB first.
  bus.Unplug(boards[4]);
  bus.Unplug(boards[9]);
  ASSERT_EQ(Kelbus_CloseDevice(4), 0u);
  ASSERT_EQ(Kelbus_CloseDevice(9), 0u);
  EXPECT_EQ(GetDevices(), 0xFFFFFFFFu);
  EXPECT_EQ(SlotPID(4), 0x8003u);
  EXPECT_EQ(SlotPID(9), 0x8005u);
}

struct RemovalCase {
  Transport transport;
  RequestKind kind;
  uint32_t error;
  uint32_t expected;
  bool removed;
};

class Removal : public SimBus, public ::testing::WithParamInterface<RemovalCase> {};

uint32_t RunRequest(RequestKind kind) {
  uint8_t buf[8] = {};
  uint32_t n = sizeof buf;
  switch (kind) {
    case RequestKind::ControlOut:
      return Write(0);
    case RequestKind::ControlIn:
      return GenericVendorRead(0, kWrite, 0, 0, &n, buf);
    case RequestKind::BulkOut:
      return ZBR_GenericBulkOut(0, 2, buf, sizeof buf, &n);
    default:
      return ZBR_GenericBulkIn(0, 6, buf, sizeof buf, &n);
  }
}

TEST_P(Removal, MapsTheFailedTransfersError) {
  const RemovalCase& c = GetParam();
  auto board = Plug(0x8002, c.transport);
  AcceptWrites(board);
  board->OnControl(kWrite, kelsim::Direction::In,
                   [](const kelsim::SetupPacket&, std::span<const uint8_t>) {
                     return kelsim::Reply{{1, 2}, 0};
                   });
  board->PushIn(0x86, std::vector<uint8_t>(8, 0x11));
  Rescan();
  ASSERT_EQ(Write(0), 0u);
  board->InjectFault(FaultOn(c.kind, kelsim::Fault::Action::Fail, c.error));
  EXPECT_EQ(RunRequest(c.kind), c.expected);
  // A removed slot answers 1617 until the removal is acknowledged, and no
  // scan reuses it: the board, still plugged, comes back in the next slot.
  EXPECT_EQ(Write(0), c.removed ? 1617u : 0u);
  EXPECT_EQ(GetDevices(), c.removed ? 0b10u : 1u);
  EXPECT_EQ(Kelbus_CloseDevice(0), 0u);
}

std::string RemovalCaseName(const ::testing::TestParamInfo<RemovalCase>& info) {
  static const char* const transports[] = {"CyUSB3", "CyUSB2", "WinUSB"};
  static const char* const kinds[] = {"ControlIn", "ControlOut", "BulkIn", "BulkOut"};
  return std::string(transports[static_cast<int>(info.param.transport)]) + "_" +
         kinds[static_cast<int>(info.param.kind)] + "_error" + std::to_string(info.param.error);
}

INSTANTIATE_TEST_SUITE_P(
    AcrossTransports, Removal,
    ::testing::Values(
        RemovalCase{Transport::CyUsb3, RequestKind::ControlOut, 2, 1617, true},
        RemovalCase{Transport::CyUsb3, RequestKind::ControlOut, 6, 1617, true},
        RemovalCase{Transport::CyUsb2, RequestKind::ControlOut, 1167, 1617, true},
        RemovalCase{Transport::CyUsb3, RequestKind::ControlOut, 1617, 1617, true},
        RemovalCase{Transport::CyUsb3, RequestKind::ControlOut, 31, 31, false},
        RemovalCase{Transport::CyUsb3, RequestKind::ControlOut, 0, 31, false},
        RemovalCase{Transport::CyUsb3, RequestKind::ControlOut, 995, 995, false},
        RemovalCase{Transport::CyUsb3, RequestKind::BulkIn, 1167, 1617, true},
        RemovalCase{Transport::CyUsb2, RequestKind::BulkOut, 2, 1617, true},
        // A CyUSB read failure is passed on and never marks the board removed.
        RemovalCase{Transport::CyUsb3, RequestKind::ControlIn, 1167, 1167, false},
        RemovalCase{Transport::CyUsb3, RequestKind::ControlIn, 0, 31, false},
        RemovalCase{Transport::WinUsb, RequestKind::ControlIn, 1167, 1617, true},
        RemovalCase{Transport::WinUsb, RequestKind::ControlOut, 6, 1617, true},
        RemovalCase{Transport::WinUsb, RequestKind::ControlOut, 0, 31, false},
        RemovalCase{Transport::WinUsb, RequestKind::BulkIn, 1617, 1617, true},
        RemovalCase{Transport::WinUsb, RequestKind::BulkOut, 0, 31, false},
        RemovalCase{Transport::WinUsb, RequestKind::BulkOut, 5, 5, false}),
    RemovalCaseName);

class FailingReads : public SimBus, public ::testing::WithParamInterface<Transport> {
 protected:
  // A bulk read on slot 0 that waits for data; its result once it ends.
  std::thread BlockedRead(uint32_t& result) {
    return std::thread([&result] {
      uint8_t buf[8];
      uint32_t n = 0;
      result = ZBR_GenericBulkIn(0, 6, buf, sizeof buf, &n);
    });
  }
};

// After an unplug every waiting transfer fails; the slot is closed once,
// however many threads report the removal (the thread sanitizer build sees a
// second close of the same handles).
TEST_P(FailingReads, TwoThreadsFailingAfterAnUnplugCloseTheSlotOnce) {
  auto board = Plug(0x8002, GetParam());
  AcceptWrites(board);
  Rescan();
  ASSERT_EQ(GetDevices(), 1u);
  uint32_t first = 0, second = 0;
  std::thread a = BlockedRead(first), b = BlockedRead(second);
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 2, std::chrono::seconds(30)));
  bus.Unplug(board);
  a.join();
  b.join();
  EXPECT_EQ(first, 1617u);
  EXPECT_EQ(second, 1617u);
  EXPECT_EQ(Write(0), 1617u);
  bus.Replug(board);
  EXPECT_EQ(GetDevices(), 0b10u) << "the removed slot stays reserved";
  EXPECT_EQ(Kelbus_CloseDevice(0), 0u);
  EXPECT_EQ(Kelbus_CloseDevice(0), 6u);
}

// Closing the slot ends a transfer still waiting on its board (995), and
// the board's removal afterwards leaves the slot free: only a failure on the
// slot's own board marks it removed.
TEST_P(FailingReads, CloseEndsAWaitingReadAndALaterRemovalLeavesTheSlotFree) {
  auto first = Plug(0x8002, GetParam());
  Rescan();
  ASSERT_EQ(GetDevices(), 1u);
  uint32_t result = 0;
  std::thread reader = BlockedRead(result);
  ASSERT_TRUE(first->WaitBlockedReads(0x86, 1, std::chrono::seconds(30)));
  ASSERT_EQ(Kelbus_CloseDevice(0), 0u);
  reader.join();
  EXPECT_EQ(result, ERROR_OPERATION_ABORTED) << "the close ended it";
  bus.Unplug(first);
  EXPECT_EQ(Kelbus_CloseDevice(0), 6u) << "the slot is free, not removed";
  Plug(0x8003, GetParam());
  EXPECT_EQ(GetDevices(), 1u);
  EXPECT_EQ(SlotPID(0), 0x8003u);
}

INSTANTIATE_TEST_SUITE_P(Transports, FailingReads,
                         ::testing::Values(Transport::CyUsb3, Transport::WinUsb),
                         [](const auto& info) {
                           return std::string(info.param == Transport::WinUsb ? "WinUSB" : "CyUSB");
                         });

void DropWords(uint16_t*, uint32_t, uint32_t, uint32_t) {}

// A request still on its way on a board the slot has let go (closed, and
// the board opened again in the slot by a scan) that fails as a removal
// reports 1617 and leaves the slot alone: the board it holds now stays, and
// its threads are not told of a removal (a stream's read is not aborted).
TEST_F(DeviceTable, ARemovalOnABoardTheSlotLetGoLeavesTheSlotAlone) {
  auto board = Plug(0x8040);
  std::atomic<bool> entered{false};
  std::promise<void> letGo;
  std::shared_future<void> released(letGo.get_future());
  board->OnControl(kWrite, kelsim::Direction::Out,
                   [&](const kelsim::SetupPacket&, std::span<const uint8_t>) {
                     if (entered.exchange(true)) return kelsim::Reply{};
                     released.wait();
                     return kelsim::Reply::Fail(ERROR_DEVICE_NOT_CONNECTED);
                   });
  Rescan();
  auto late = std::async(std::launch::async, [] { return Write(0); });
  ASSERT_TRUE(kelsim::testing::WaitFor([&] { return entered.load(); }));
  EXPECT_EQ(Kelbus_CloseDevice(0), 0u);
  EXPECT_EQ(GetDevices(), 1u) << "the scan opens the board again in slot 0";
  EXPECT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, DropWords), 0u);
  board->ClearLog();
  letGo.set_value();
  EXPECT_EQ(late.get(), 1617u);
  EXPECT_TRUE(Requests(board, RequestKind::Abort).empty()) << "the stream was told of a removal";
  EXPECT_EQ(Write(0), 0u) << "the slot still holds its board";
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(DeviceTable, ReplugAfterRemovalTakesTheLowestFreeSlot) {
  auto first = Plug(0x8001);
  auto second = Plug(0x8002);
  AcceptWrites(first);
  Rescan();
  ASSERT_EQ(GetDevices(), 0b11u);
  bus.Unplug(first);
  EXPECT_EQ(Write(0), 1617u);
  EXPECT_EQ(SlotPID(0), 0u);
  bus.Replug(first);
  EXPECT_EQ(GetDevices(), 0b110u);  // slot 0 stays reserved
  EXPECT_EQ(SlotPID(2), 0x8001u);
  EXPECT_EQ(Write(0), 1617u);
  EXPECT_EQ(Write(2), 0u);
  EXPECT_EQ(ClearDevices(), 0u);  // acknowledges the removal
  EXPECT_EQ(Write(0), 2u);
  EXPECT_EQ(GetDevices(), 0b110u);  // the board is already held in slot 2
}

// A board replugged between two calls still looks present in its slot; the
// scan must not give the new plugging a second slot.
TEST_F(DeviceTable, BoardReplugedBetweenCallsKeepsOneSlot) {
  for (Transport t : {Transport::CyUsb3, Transport::WinUsb}) {
    SCOPED_TRACE(static_cast<int>(t));
    bus.Reset();
    auto board = Plug(0x8002, t);
    AcceptWrites(board);
    Rescan();
    ASSERT_EQ(GetDevices(), 1u);
    bus.Unplug(board);
    bus.Replug(board);
    EXPECT_EQ(GetDevices(), 1u);
    EXPECT_EQ(Write(0), 1617u);  // the slot's handles belong to the old plugging
    EXPECT_EQ(GetDevices(), 0b10u);
    EXPECT_EQ(Write(1), 0u);
    Rescan();
  }
}

TEST_F(DeviceTable, CloseDeviceLifecycle) {
  auto board = Plug(0x8002, Transport::WinUsb);
  AcceptWrites(board);
  Rescan();
  EXPECT_EQ(Kelbus_CloseDevice(3), 6u);  // never used
  EXPECT_EQ(Kelbus_CloseDevice(40), 1413u);
  EXPECT_EQ(Kelbus_CloseDevice(0), 0u);  // present
  EXPECT_EQ(Kelbus_CloseDevice(0), 6u);
  EXPECT_EQ(Write(0), 2u);
  // Closing released the exclusive WinUSB open: a scan takes the board again.
  EXPECT_EQ(GetDevices(), 1u);
  ASSERT_EQ(Write(0), 0u);
  bus.Unplug(board);
  EXPECT_EQ(Write(0), 1617u);
  EXPECT_EQ(Kelbus_CloseDevice(KELBUS_DI_FIRST), 2u);  // a removed board is not present
  EXPECT_EQ(Kelbus_CloseDevice(0), 0u);                // acknowledges
  EXPECT_EQ(Kelbus_CloseDevice(0), 6u);
}

// ClearDevices opens an unopened record before it decides to probe, and a
// failed probe still marks a removed board.
TEST_F(DeviceTable, ClearDevicesProbesPresentBoards) {
  auto kept = Plug(0x8002);
  auto gone = Plug(0x8003);
  auto nameless = Plug(0x8007);
  Rescan();
  EXPECT_EQ(ClearDevices(), 0u);
  const auto probes = Controls(kept, 0x06);
  ASSERT_EQ(probes.size(), 2u);  // descriptor, then the name probe
  EXPECT_EQ(probes[1].header, CyControlHeader(0xC0, 0x06, 0x0302, 0, 514));
  EXPECT_EQ(Controls(nameless, 0x06).size(), 1u);  // no name on this product

  bus.Unplug(gone);
  EXPECT_EQ(ClearDevices(), 0u);
  EXPECT_EQ(GetDevices(), 0b101u);
  EXPECT_EQ(Write(1), 1617u);
  EXPECT_EQ(ClearDevices(), 0u);
  EXPECT_EQ(Write(1), 2u);
}

TEST_F(DeviceTable, CyUSBThreadsGetTheirOwnHandles) {
  auto board = Plug(0x8002, Transport::CyUsb3);
  AcceptWrites(board);
  Rescan();
  uintptr_t main1 = 0, main2 = 0, other = 0;
  ASSERT_EQ(GetDeviceHandle(0, &main1), 0u);
  ASSERT_EQ(Write(0), 0u);
  uint32_t otherWrite = 1;
  std::thread t([&] {
    GetDeviceHandle(0, &other);
    otherWrite = Write(0);
  });
  t.join();
  ASSERT_EQ(GetDeviceHandle(0, &main2), 0u);
  EXPECT_EQ(otherWrite, 0u);
  EXPECT_NE(other, main1);
  EXPECT_EQ(main2, main1);
  const auto writes = Controls(board, kWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].threadId, writes[1].threadId);
}

// A thread whose own handle cannot be opened learns why, instead of getting
// success with an unusable handle.
TEST_F(DeviceTable, GetDeviceHandleReportsAFailedOpen) {
  auto board = Plug(0x8002, Transport::CyUsb3);
  Rescan();
  ASSERT_EQ(GetDevices(), 1u);
  bus.Unplug(board);
  uintptr_t handle = 0;
  uint32_t result = 0;
  std::thread t([&] { result = GetDeviceHandle(0, &handle); });
  t.join();
  EXPECT_EQ(result, 2u);  // the path is gone
  EXPECT_EQ(handle, ~uintptr_t{0});
}

TEST_F(DeviceTable, WinUSBThreadsShareOneHandle) {
  auto board = Plug(0x8002, Transport::WinUsb);
  Rescan();
  uintptr_t mine = 0, other = 0;
  ASSERT_EQ(GetDeviceHandle(0, &mine), 0u);
  std::thread t([&] { GetDeviceHandle(0, &other); });
  t.join();
  EXPECT_EQ(other, mine);
  EXPECT_NE(mine, 0u);
}

TEST_F(DeviceTable, RefilledSlotHandsOutItsNewBoardsHandle) {
  auto board = Plug(0x8002);
  AcceptWrites(board);
  Rescan();
  uintptr_t old = 0;
  ASSERT_EQ(GetDeviceHandle(0, &old), 0u);
  bus.Unplug(board);
  EXPECT_EQ(Write(0), 1617u);
  ASSERT_EQ(Kelbus_CloseDevice(0), 0u);
  bus.Replug(board);
  EXPECT_EQ(GetDevices(), 1u);
  uintptr_t now = 0;
  ASSERT_EQ(GetDeviceHandle(0, &now), 0u);
  EXPECT_NE(now, old);
  EXPECT_EQ(Write(0), 0u);
}

// A slot freed by a removal and filled again by a board on another driver,
// or on the other generation of the CyUSB driver, reaches the new board the
// new board's way: its requests, its bulk header, and the calls only one
// driver has.
struct RefillCase {
  Transport first;
  Transport second;
};

class RefilledSlot : public SimBus, public ::testing::WithParamInterface<RefillCase> {};

TEST_P(RefilledSlot, TakesTheTransportOfItsNewBoard) {
  const auto [first, second] = GetParam();
  auto old = Plug(0x8002, first);
  AcceptWrites(old);
  Rescan();
  ASSERT_EQ(Write(0), 0u);
  bus.Unplug(old);
  ASSERT_EQ(Write(0), 1617u);
  ASSERT_EQ(Kelbus_CloseDevice(0), 0u);
  auto board = Plug(0x8002, second);
  AcceptWrites(board);
  ASSERT_EQ(GetDevices(), 1u);
  board->ClearLog();

  const bool winUsb = second == Transport::WinUsb;
  ASSERT_EQ(Write(0), 0u);
  uint8_t out[3] = {7, 8, 9};
  uint32_t sent = 0;
  ASSERT_EQ(ZBR_GenericBulkOut(0, 0x02, out, sizeof out, &sent), 0u);
  EXPECT_EQ(board->TakeOut(0x02), (std::vector<uint8_t>{7, 8, 9}));
  uint32_t pipes = 0;
  EXPECT_EQ(GetPipes(0, &pipes, nullptr), winUsb ? 0u : 50u);
  EXPECT_EQ(Kelbus_AbortPipe(0, 0x86), winUsb ? 50u : 0u);

  const auto writes = Controls(board, kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].wire, winUsb ? kelsim::Wire::WinUsb : kelsim::Wire::CyUsb);
  const auto bulk = Requests(board, RequestKind::BulkOut);
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].wire, writes[0].wire);
  if (!winUsb) {
    const uint32_t length = second == Transport::CyUsb3 ? 3 : 0;
    EXPECT_EQ(bulk[0].header, CyHeader(0, 0, 0, 0, 0, 0x02, 0, length));
  }
  EXPECT_EQ(Requests(board, RequestKind::Abort).size(), winUsb ? 0u : 1u);
}

std::string RefillName(const RefillCase& c) {
  static const char* const names[] = {"CyUSB3", "CyUSB2", "WinUSB"};
  return std::string(names[static_cast<int>(c.first)]) + "_then_" +
         names[static_cast<int>(c.second)];
}

void PrintTo(const RefillCase& c, std::ostream* os) { *os << RefillName(c); }

std::string RefillCaseName(const ::testing::TestParamInfo<RefillCase>& info) {
  return RefillName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Transports, RefilledSlot,
                         ::testing::Values(RefillCase{Transport::CyUsb3, Transport::WinUsb},
                                           RefillCase{Transport::WinUsb, Transport::CyUsb3},
                                           RefillCase{Transport::CyUsb3, Transport::CyUsb2},
                                           RefillCase{Transport::CyUsb2, Transport::CyUsb3}),
                         RefillCaseName);

TEST_F(DeviceTable, GetDevicesWithoutBoards) {
  EXPECT_EQ(GetDevices(), 0u);
  uintptr_t h = 0;
  EXPECT_EQ(GetDeviceHandle(KELBUS_DI_ONLY, &h), 2u);
}

}  // namespace
}  // namespace kelbus_test
