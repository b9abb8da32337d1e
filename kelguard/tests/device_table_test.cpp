// The device table: index resolution, the scan, closing, removal, and the
// transport's bytes on the wire.
#include <atomic>
#include <future>
#include <span>
#include <thread>

#include "kelguard_fixture.h"

namespace kelguard_test {
namespace {

class DeviceTable : public KelguardTest {
 protected:
  // The index's result, and the serial number of the board that answers.
  uint32_t Resolve(uint32_t index, uint64_t& serial) {
    serial = 0;
    return k.QuerySerialNumber(index, &serial);
  }
};

struct IndexCase {
  const char* what;
  std::vector<uint32_t> present;
  uint32_t index;
  uint32_t code;
  uint32_t slot;  // the slot whose board answers, when code is 0
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.what; }

class IndexResolution : public DeviceTable, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexResolution, SpecialAndExplicitIndexes) {
  const IndexCase& c = GetParam();
  std::vector<BoardPtr> boards;
  for (int i = 0; i < 6; ++i) boards.push_back(Plug());
  Load();
  for (uint32_t slot = 0; slot < 6; ++slot) {
    if (std::ranges::find(c.present, slot) == c.present.end()) {
      ASSERT_EQ(k.Kelguard_CloseDevice(slot), 0u);
    }
  }
  uint64_t serial = 0;
  EXPECT_THAT(Resolve(c.index, serial), IsResult(c.code));
  if (c.code == 0) {
    EXPECT_EQ(serial, boards[c.slot]->Serial());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexResolution,
    ::testing::Values(IndexCase{"only, one board in slot 5", {5}, KELGUARD_DI_ONLY, 0, 5},
                      IndexCase{"only, none", {}, KELGUARD_DI_ONLY, ERROR_FILE_NOT_FOUND, 0},
                      IndexCase{"only, slots 1 and 4", {1, 4}, KELGUARD_DI_ONLY, ERROR_DUP_NAME, 0},
                      IndexCase{"first, slots 3 and 5", {3, 5}, KELGUARD_DI_FIRST, 0, 3},
                      IndexCase{"first, none", {}, KELGUARD_DI_FIRST, ERROR_FILE_NOT_FOUND, 0},
                      IndexCase{"explicit", {0, 2}, 2, 0, 2},
                      IndexCase{"explicit free slot", {0}, 1, ERROR_FILE_NOT_FOUND, 0},
                      IndexCase{"32", {0}, 32, ERROR_INVALID_INDEX, 0},
                      IndexCase{"-1", {0}, 0xFFFFFFFF, ERROR_INVALID_INDEX, 0},
                      IndexCase{"0x7FFFFFFF", {0}, 0x7FFFFFFF, ERROR_INVALID_INDEX, 0}));

// Only CyUSB boards of the two watchdog products whose whole descriptor
// reads are taken, in enumeration order.
TEST_F(DeviceTable, TheScanTakesOnlyWatchdogBoards) {
  auto other = Plug(0x8040);
  auto first = Plug(0x8081);
  auto winusb = Plug(0x8080, kelsim::Transport::WinUsb);
  auto shortDescriptor = Plug(0x8080);
  Fault shortRead = FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 17, uint8_t{0x06});
  shortRead.times = 10;
  shortDescriptor->InjectFault(shortRead);
  auto second = Plug(0x8080);
  Load();
  EXPECT_EQ(k.GetNumCards(), 2u);
  uint32_t pid = 0;
  EXPECT_EQ(k.QueryCardID(0, &pid), 0u);
  EXPECT_EQ(pid, 0x8081u);
  EXPECT_EQ(k.QueryCardID(1, &pid), 0u);
  EXPECT_EQ(pid, 0x8080u);
  uint64_t serial = 0;
  EXPECT_EQ(k.QuerySerialNumber(1, &serial), 0u);
  EXPECT_EQ(serial, second->Serial());
  // The descriptor read of the scan: the standard request, 18 bytes.
  const auto reads = Requests(other, RequestKind::ControlIn);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].setup, (SetupPacket{0x80, 0x06, 0x0100, 0, 18}));
  EXPECT_TRUE(winusb->Log().empty()) << "Kelguard has no WinUSB path";
}

// A full table closes the next board at once and tries no further board;
// a rescan with every board still there changes nothing.
TEST_F(DeviceTable, AFullTableEndsTheScan) {
  std::vector<BoardPtr> boards;
  for (int i = 0; i < 34; ++i) boards.push_back(Plug());
  Load();
  EXPECT_EQ(k.GetNumCards(), 32u);
  EXPECT_EQ(Requests(boards[32], RequestKind::ControlIn).size(), 2u) << "tried at load and now";
  EXPECT_TRUE(boards[33]->Log().empty()) << "never tried";
  boards[0]->ClearLog();
  EXPECT_EQ(k.GetNumCards(), 32u);
  EXPECT_TRUE(boards[0]->Log().empty()) << "a board the table holds is not asked again";
  uint64_t serial = 0;
  EXPECT_EQ(k.QuerySerialNumber(31, &serial), 0u);
  EXPECT_EQ(serial, boards[31]->Serial());
}

TEST_F(DeviceTable, CloseFreesPresentAndRemovedSlots) {
  auto boards = LoadWith({0x8080, 0x8080});
  EXPECT_THAT(k.Kelguard_CloseDevice(5), IsResult(ERROR_INVALID_HANDLE)) << "never used";
  EXPECT_EQ(k.Kelguard_CloseDevice(1), 0u);
  EXPECT_THAT(k.Kelguard_CloseDevice(1), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_THAT(k.Kelguard_CloseDevice(40), IsResult(ERROR_INVALID_INDEX));

  bus.Unplug(boards[0]);
  EXPECT_THAT(k.DO_WriteAll(0, 1), IsResult(ERROR_DEVICE_REMOVED));
  EXPECT_THAT(k.Kelguard_CloseDevice(0), IsResult(0));
  EXPECT_THAT(k.DO_WriteAll(0, 1), IsResult(ERROR_FILE_NOT_FOUND)) << "the slot is free";
  EXPECT_EQ(k.GetNumCards(), 1u) << "board 1 came back into slot 0";
}

// A write or bulk transfer that finds the board gone marks the slot
// removed; until the removal is acknowledged, every call there answers
// 1617 and no scan reuses the slot. A failed read leaves the slot as it was.
TEST_F(DeviceTable, RemovalHoldsTheSlotUntilAcknowledged) {
  auto boards = LoadWith({0x8080, 0x8080});
  bus.Unplug(boards[0]);
  uint8_t buf[4] = {};
  uint32_t size = sizeof buf;
  EXPECT_THAT(k.GenericVendorRead(0, 0x40, 0, 0, &size, buf), IsResult(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(k.GetNumCards(), 2u) << "a failed read removes nothing";
  EXPECT_THAT(k.GenericVendorWrite(0, 0x40, 0, 0x50, 0, nullptr), IsResult(ERROR_DEVICE_REMOVED));
  uint32_t pid = 0;
  EXPECT_THAT(k.QueryCardID(0, &pid), IsResult(ERROR_DEVICE_REMOVED));
  EXPECT_THAT(k.WaitForWDG(0), IsResult(ERROR_DEVICE_REMOVED));
  ASSERT_TRUE(bus.Replug(boards[0]));
  EXPECT_EQ(k.GetNumCards(), 3u) << "the board came back into slot 2, not its removed slot";
  uint64_t serial = 0;
  EXPECT_EQ(k.QuerySerialNumber(2, &serial), 0u);
  EXPECT_EQ(serial, boards[0]->Serial());
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_THAT(k.QueryCardID(0, &pid), IsResult(ERROR_FILE_NOT_FOUND));
}

// A wait that began on the slot's earlier board ends with the slot's close;
// the earlier board's removal, once the slot is filled again, never touches
// the board the slot holds now.
TEST_F(DeviceTable, AnEarlierBoardsRemovalLeavesTheSlotAlone) {
  auto earlier = LoadWithOne();
  auto wait = std::async(std::launch::async, [&] {
    uint8_t data = 0;
    return k.WaitForCOS(0, &data);
  });
  WaitBlocked(earlier, WatchdogModel::ChangePipe);
  ASSERT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_THAT(wait.get(), IsResult(ERROR_OPERATION_ABORTED));
  // The earlier board stays plugged but is not taken again.
  earlier->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, 31, 0, uint8_t{0x06}));
  auto now = Plug(0x8081);
  ASSERT_EQ(k.GetNumCards(), 1u);
  bus.Unplug(earlier);
  uint32_t pid = 0;
  EXPECT_EQ(k.QueryCardID(0, &pid), 0u);
  EXPECT_EQ(pid, 0x8081u);
  EXPECT_EQ(k.DO_WriteAll(0, 0x5A), 0u);
  EXPECT_EQ(Model(now)->Outputs(), 0x5A);
}

// A request that fails as a removal first tells the slot's threads and
// switches the analog inputs off. A slot that let the request's board go
// meanwhile (closed, and the board opened in it again by a scan) is then
// left alone: the board it holds now stays.
TEST_F(DeviceTable, ARemovalWhoseSlotLetTheBoardGoWhileItWasToldLeavesTheSlotAlone) {
  auto board = LoadWithOne();
  double values[6] = {};
  ASSERT_EQ(k.AI_ReadAll(0, values), 0u) << "the analog inputs are switched on";
  std::atomic<bool> switching{false};
  std::atomic<bool> letGo{false};
  board->OnControl(0x40, kelsim::Direction::Out,
                   [&](const SetupPacket& setup, std::span<const uint8_t>) {
                     if (setup.wIndex != 1)  // not the switch: the request that fails
                       return kelsim::Reply::Fail(ERROR_DEVICE_NOT_CONNECTED);
                     switching = true;
                     WaitFor([&] { return letGo.load(); });
                     return kelsim::Reply{};
                   });
  auto failing = std::async(std::launch::async,
                            [&] { return k.GenericVendorWrite(0, 0x40, 0, 0x50, 0, nullptr); });
  EXPECT_TRUE(WaitFor([&] { return switching.load(); }));
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_EQ(k.GetNumCards(), 1u) << "the scan opens the board again in slot 0";
  letGo = true;
  EXPECT_THAT(failing.get(), IsResult(ERROR_DEVICE_REMOVED));
  uint32_t pid = 0;
  EXPECT_EQ(k.QueryCardID(0, &pid), 0u) << "the slot still holds its board";
  EXPECT_EQ(pid, 0x8080u);
}

// ---- Transport -------------------------------------------------------------

// The 38-byte header of each kind of request, as the board receives it:
// vendor requests carry a time-out of 42 and their data after the header;
// bulk transfers carry the endpoint alone, with no time-out.
TEST_F(DeviceTable, HeadersOnTheWire) {
  auto board = LoadWithOne();
  uint8_t config[14] = {};
  uint32_t size = sizeof config;
  ASSERT_EQ(k.GenericVendorRead(0, 0x40, 0, 0, &size, config), 0u);
  EXPECT_EQ(size, 14u);
  uint8_t block[3] = {7, 8, 9};
  ASSERT_EQ(k.GenericVendorWrite(0, 0x40, 0, 0, sizeof block, block), 0u);
  Model(board)->FireChangeOfState();
  uint8_t record[64] = {};
  uint32_t got = 0;
  ASSERT_EQ(k.ZBR_GenericBulkIn(0, 0x88, record, sizeof record, &got), 0u);
  EXPECT_EQ(got, 27u);
  const auto log = board->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header, CyHeader(0xC0, 0x40, 0, 0, 14, 0, 38, 14));
  EXPECT_EQ(log[1].header, CyHeader(0x40, 0x40, 0, 0, 3, 0, 38, 3));
  EXPECT_EQ(log[1].outData, std::vector<uint8_t>(block, block + 3));
  EXPECT_EQ(log[2].header, CyHeader(0, 0, 0, 0, 0, 0x88, 0, 0, 0));
}

TEST_F(DeviceTable, VendorReadSizes) {
  auto board = LoadWithOne();
  uint8_t buf[32] = {};
  uint32_t size = 14;
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 5));
  EXPECT_EQ(k.GenericVendorRead(0, 0x40, 0, 0, &size, buf), 0u);
  EXPECT_EQ(size, 5u) << "the count received";
  size = 0;
  EXPECT_THAT(k.GenericVendorRead(0, 0x06, 0x0302, 0, &size, buf), IsResult(0));
  EXPECT_EQ(size, 0u);
  const auto setups = ControlSetups(board);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[1], In(0x06, 0x0302, 0, 0));
}

// A data stage the 16-bit length cannot carry, and caller memory that
// cannot be read or written, fail before anything is sent.
TEST_F(DeviceTable, BadSizesAndBuffersSendNothing) {
  auto board = LoadWithOne();
  uint8_t buf[4] = {};
  uint32_t size = 0x10000;
  auto* bad = reinterpret_cast<uint8_t*>(uintptr_t{8});
  EXPECT_THAT(k.GenericVendorRead(0, 0x40, 0, 0, &size, buf), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(size, 0x10000u);
  EXPECT_THAT(k.GenericVendorWrite(0, 0x40, 0, 0, 0x10000, buf), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(k.GenericVendorWrite(0, 0x40, 0, 0, 0xFFFFFFFF, buf), IsResult(ERROR_INVALID_PARAMETER));
  size = 4;
  EXPECT_THAT(k.GenericVendorRead(0, 0x40, 0, 0, &size, bad), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.GenericVendorRead(0, 0x40, 0, 0, reinterpret_cast<uint32_t*>(bad), buf),
              IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.GenericVendorWrite(0, 0x40, 0, 0, 4, bad), IsResult(ERROR_NOACCESS));
  uint32_t got = 0;
  EXPECT_THAT(k.ZBR_GenericBulkIn(0, 0x82, bad, 5, &got), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(k.ZBR_GenericBulkIn(0, 0x82, buf, 4, reinterpret_cast<uint32_t*>(bad)),
              IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(board->Log().empty());
}

// The driver's count never runs past the buffer; the endpoint address
// alone gives a bulk transfer's direction.
TEST_F(DeviceTable, BulkTransfersByEndpoint) {
  auto board = LoadWithOne();
  board->PushIn(0x82, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::Long, 0, 100));
  uint8_t buf[4] = {};
  uint32_t got = 99;
  EXPECT_EQ(k.ZBR_GenericBulkIn(0, 0x82, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(got, 4u);
  uint8_t out[3] = {7, 8, 9};
  EXPECT_EQ(k.ZBR_GenericBulkIn(0, 0x02, out, sizeof out, &got), 0u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(board->TakeOut(0x02), (std::vector<uint8_t>{7, 8, 9}));
  uint8_t in[8] = {};
  EXPECT_EQ(k.ZBR_GenericBulkOut(0, 0x82, in, sizeof in, &got), 0u);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(in[0], 5);
}

// A read that fails part way gives the caller, with the failure, the bytes
// it moved and their count, as the driver leaves them in the caller's
// buffer.
TEST_F(DeviceTable, AReadThatFailsPartWayGivesWhatItMoved) {
  auto board = LoadWithOne();
  board->PushIn(0x82, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  board->InjectFault(FaultOn(RequestKind::BulkIn, Fault::Action::ShortFail, ERROR_SEM_TIMEOUT, 3));
  uint8_t buf[6] = {};
  uint32_t got = 99;
  EXPECT_THAT(k.ZBR_GenericBulkIn(0, 0x82, buf, sizeof buf, &got), IsResult(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0}));
}

// A thread waiting for an event holds up no other thread's requests.
TEST_F(DeviceTable, AWaitHoldsUpNoOtherThread) {
  auto board = LoadWithOne();
  auto wait = std::async(std::launch::async, [&] {
    uint8_t data = 0;
    return k.WaitForCOS(0, &data);
  });
  WaitBlocked(board, WatchdogModel::ChangePipe);
  EXPECT_EQ(k.DO_WriteAll(0, 3), 0u) << "not held up by the waiting thread";
  EXPECT_EQ(k.AbortCOSRequest(0), 0u);
  EXPECT_THAT(wait.get(), IsResult(ERROR_OPERATION_ABORTED));
  const auto reads = Requests(board, RequestKind::BulkIn);
  const auto writes = Requests(board, RequestKind::ControlOut);
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(reads[0].threadId, writes[0].threadId) << "the wait ran on its own thread";
}

}  // namespace
}  // namespace kelguard_test
