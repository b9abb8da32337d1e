// Opening a slot record: descriptor read, firmware-2.0 and plug-and-play
// requests, the product table as QueryDeviceInfo reveals it, product names.
#include <array>

#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::RequestKind;
using kelsim::Transport;

class DeviceOpen : public SimBus {};

// What QueryDeviceInfo should report for one product: digital I/O bytes, counters, and whether it
// returns a name size other than zero.
struct ProductCase {
  uint16_t pid;
  uint32_t dioBytes;
  uint32_t counters;
  bool named;
};

TEST_F(DeviceOpen, ProductTableAsQueryDeviceInfoReportsIt) {
  const ProductCase cases[] = {
      {0x4001, 0, 0, true},  {0x4003, 0, 0, true},  {0x8001, 4, 3, true},
      {0x8002, 6, 0, true},  {0x8003, 12, 0, true}, {0x8004, 4, 0, true},
      {0x8005, 3, 0, true},  {0x8006, 3, 2, true},  {0x8007, 0, 0, false},
      {0x8008, 1, 0, true},  {0x800A, 1, 0, true},  {0x800B, 0, 0, false},
      {0x800C, 4, 0, true},  {0x800F, 4, 0, true},  {0x8012, 4, 0, true},
      {0x8013, 0, 0, false}, {0x801C, 4, 0, true},  {0x801F, 4, 0, true},
      {0x8020, 0, 5, true},  {0x8031, 2, 0, true},  {0x8033, 3, 0, true},
      {0x8034, 0, 0, false}, {0x8036, 2, 0, true},  {0x803E, 9, 0, true},
      {0x803F, 0, 0, false}, {0x8040, 2, 1, true},  {0x8045, 2, 1, true},
      {0x8054, 2, 1, true},  {0x805F, 2, 1, true},  {0x8145, 2, 1, true},
      {0x815E, 2, 1, true},  {0x8160, 0, 0, false}, {0x8060, 2, 0, true},
      {0x8061, 0, 0, false}, {0x8068, 2, 0, true},  {0x8073, 2, 0, true},
      {0x807F, 2, 0, true},  {0x8180, 2, 0, true},  {0x8181, 0, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // 32 slots: the table is checked in rounds.
    if (i % 32 == 0) {
      bus.Reset();
      for (size_t j = i; j < std::min(i + 32, std::size(cases)); ++j) Plug(cases[j].pid);
      Rescan();
    }
    const ProductCase& c = cases[i];
    const uint32_t slot = i % 32;
    SCOPED_TRACE(::testing::Message() << std::hex << c.pid);
    // dio and counters start at 99, so rows expecting 0 fail if the call leaves them unwritten.
    uint32_t pid = 0, nameSize = 64, dio = 99, counters = 99;
    char name[64] = {};
    ASSERT_EQ(QueryDeviceInfo(slot, &pid, &nameSize, name, &dio, &counters), 0u);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(dio, c.dioBytes);
    EXPECT_EQ(counters, c.counters);
    // The call rewrites nameSize, and it is non-zero only for named products.
    EXPECT_EQ(nameSize != 0, c.named);
  }
}

// A slot filled again by another product takes that product's row whole:
// nothing of the analog board that held it before stays.
TEST_F(DeviceOpen, ASlotFilledAgainHasOnlyTheNewProductsCapabilities) {
  BoardPtr adc = Plug(0x8040);
  Rescan();
  std::array<double, 16> volts{};
  // Slot 0 first holds an analog-input board, and its scan call succeeds.
  ASSERT_EQ(ADC_GetScanV(0, volts.data()), 0u);
  bus.Unplug(adc);
  Plug(0x8002);
  Rescan();
  // counters starts at 99 so that the 0 below must be written.
  uint32_t pid = 0, dio = 0, counters = 99;
  ASSERT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, &dio, &counters), 0u);
  EXPECT_EQ(pid, 0x8002u);
  EXPECT_EQ(dio, 6u);
  EXPECT_EQ(counters, 0u);
  // The analog input of the earlier board is gone from slot 0.
  EXPECT_THAT(ADC_GetScanV(0, volts.data()), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  uint16_t count = 0;
  // 0x8002 has no counters, so the counter read is refused as well.
  EXPECT_THAT(CTR_8254Read(0, 0, 0, &count), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
}

// The analog-input rows as the analog-input exports reveal them: ADC_GetConfig
// without room reports the block size, and ADC_SetScanLimits refuses the first
// channel past the multiplexed ones.
TEST_F(DeviceOpen, AnalogInputRowsSetBlockSizeAndChannels) {
  struct Case {
    uint16_t pid;
    uint32_t configBytes;
    // Also the first channel that ADC_SetScanLimits refuses.
    uint32_t muxChannels;  // 0: no bulk analog input
  };
  const Case cases[] = {
      {0x8040, 20, 16},  {0x8044, 20, 16},  {0x805F, 20, 16},  {0x8140, 20, 16},
      {0x815F, 20, 16},  {0x8045, 21, 64},  {0x8049, 21, 64},  {0x8145, 21, 64},
      {0x804A, 21, 32},  {0x804E, 21, 32},  {0x804F, 21, 64},  {0x8053, 21, 64},
      {0x8054, 21, 96},  {0x8058, 21, 96},  {0x8059, 21, 128}, {0x805D, 21, 128},
      {0x805E, 21, 160}, {0x814A, 21, 32},  {0x8154, 21, 96},  {0x815E, 21, 160},
      {0x8180, 2, 0},
  };
  // The 21 boards fill slots 0 to 20 in table order.
  for (const Case& c : cases) Plug(c.pid);
  Rescan();
  for (uint32_t slot = 0; slot < std::size(cases); ++slot) {
    const Case& c = cases[slot];
    SCOPED_TRACE(::testing::Message() << std::hex << c.pid);
    uint32_t size = 0;
    // Without a buffer the call returns 122 and stores the block size.
    EXPECT_EQ(ADC_GetConfig(slot, nullptr, &size), 122u);
    EXPECT_EQ(size, c.configBytes);
    if (c.muxChannels == 0) {
      EXPECT_EQ(ADC_SetScanLimits(slot, 0, 1), 1349u);
      continue;
    }
    // An end channel equal to the multiplexed count is refused and one less is accepted: 0x8045
    // takes 63 but not 64.
    EXPECT_EQ(ADC_SetScanLimits(slot, 0, c.muxChannels), 87u);
    EXPECT_EQ(ADC_SetScanLimits(slot, 0, c.muxChannels - 1), 0u);
  }
}

TEST_F(DeviceOpen, DescriptorIsReadOnceOnEachTransport) {
  auto cy = Plug(0x8002, Transport::CyUsb2);
  auto win = Plug(0x8002, Transport::WinUsb);
  Rescan();
  // The second scan reads nothing again; both scans give slots 0 and 1.
  EXPECT_EQ(GetDevices(), 0b11u);
  EXPECT_EQ(GetDevices(), 0b11u);
  const auto reads = Controls(cy, 0x06);
  ASSERT_EQ(reads.size(), 1u);
  // A standard device-to-host GET_DESCRIPTOR for the 18-byte device descriptor.
  EXPECT_EQ(reads[0].header, CyControlHeader(0x80, 0x06, 0x0100, 0, 18));
  // WinUSB reads the descriptor through WinUsb_GetDescriptor, once as well.
  const auto winReads = Controls(win, 0x06);
  ASSERT_EQ(winReads.size(), 1u);
  // The WinUSB read carries 0x0409 in wIndex, where the CyUSB read sends 0.
  EXPECT_EQ(winReads[0].setup, (kelsim::SetupPacket{0x80, 0x06, 0x0100, 0x0409, 18}));
}

TEST_F(DeviceOpen, ShortDescriptorGives30AndIsReadAgain) {
  for (Transport t : {Transport::CyUsb3, Transport::WinUsb}) {
    SCOPED_TRACE(static_cast<int>(t));
    bus.Reset();
    auto board = Plug(0x8002, t);
    // Only 10 bytes, though the first byte claims 18.
    board->SetDeviceDescriptor({18, 1, 0, 2, 0, 0, 0, 64, 0, 0});
    Rescan();
    uint32_t pid = 0;
    EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 30u);
    // The board counts in no slot; the failed read leaves the record unopened, so a later call
    // reads again, giving two reads in all.
    EXPECT_EQ(GetDevices(), 0u);
    EXPECT_EQ(Controls(board, 0x06).size(), 2u);
  }
}

struct FirmwareCase {
  // answer holds the bytes the board returns to the 0xA3 query, or nullopt for no answer;
  // firmware20 says whether the plug-and-play read must follow.
  std::optional<std::vector<uint8_t>> answer;
  bool firmware20;
};

TEST_F(DeviceOpen, Firmware20AnswerDecidesThePlugAndPlayRead) {
  // Only the first two rows lead to the 0x3F read; each refused row differs from an accepted one
  // in a single byte, in length, or by giving no answer.
  const FirmwareCase cases[] = {
      {std::vector<uint8_t>{0x03, 0x00, 0x02}, true},
      {std::vector<uint8_t>{0x07, 0x00, 0x03}, true},
      {std::vector<uint8_t>{0xFF, 0x00, 0x02}, false},
      {std::vector<uint8_t>{0x02, 0x00, 0x02}, false},
      {std::vector<uint8_t>{0x03, 0x00, 0x01}, false},
      {std::vector<uint8_t>{0x03, 0x00}, false},
      {std::nullopt, false},
  };
  for (Transport t : {Transport::CyUsb3, Transport::CyUsb2, Transport::WinUsb}) {
    for (const FirmwareCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(t) << " fw " << c.firmware20);
      bus.Reset();
      auto board = Plug(0x8002, t);
      board->SetFirmware20Answer(c.answer);
      Rescan();
      ASSERT_EQ(GetDevices(), 1u);
      const auto query = Controls(board, 0xA3);
      ASSERT_EQ(query.size(), 1u);
      // A 3-byte vendor read with wValue 0x8000 and wIndex 1.
      EXPECT_EQ(query[0].setup, (kelsim::SetupPacket{0xC0, 0xA3, 0x8000, 1, 3}));
      // Each slot asks through its own transport.
      EXPECT_EQ(query[0].wire, t == Transport::WinUsb ? kelsim::Wire::WinUsb : kelsim::Wire::CyUsb);
      // Only the CyUSB transports carry this header.
      if (t != Transport::WinUsb) {
        EXPECT_EQ(query[0].header, CyControlHeader(0xC0, 0xA3, 0x8000, 1, 3));
      }
      const auto pnp = Controls(board, 0x3F);
      ASSERT_EQ(pnp.size(), c.firmware20 ? 1u : 0u);
      if (c.firmware20) {
        EXPECT_EQ(pnp[0].setup, (kelsim::SetupPacket{0xC0, 0x3F, 0, 0, 15}));
      }
    }
  }
}

// A record the board claims longer than it sent, or erased, is still read
// safely (the sanitizer builds see any read past the 15 bytes).
TEST_F(DeviceOpen, PlugAndPlayAnswersOfAnyShapeOpenTheRecord) {
  // Each record fits none of the others: a first byte of 0xFF, a first byte of 15, two bytes with
  // a first byte of 200, and no bytes at all.
  const std::vector<uint8_t> records[] = {
      {0xFF, 1, 0, 20, 2, 3, 1, 0, 1, 1, 8, 8, 15, 15, 1},
      {15, 1, 0, 20, 2, 3, 1, 0, 1, 1, 8, 8, 15, 15, 1},
      {200, 1},
      {},
  };
  for (const auto& record : records) {
    bus.Reset();
    kelsim::BoardConfig cfg = Board(0x8002);
    // fw20 makes the board pass the firmware check, so the 15-byte read is made for each record.
    cfg.fw20 = true;
    auto board = bus.Plug(cfg);
    board->SetPnpData(record);
    Rescan();
    EXPECT_EQ(GetDevices(), 1u);
    EXPECT_EQ(Controls(board, 0x3F).size(), 1u);
  }
}

// One board named "ABCDEF"; SetUp clears the log after the scan, so NameRequests sees only later
// requests.
class ProductName : public SimBus {
 protected:
  BoardPtr board;
  void SetUp() override {
    board = Plug(0x8002);
    board->SetName("ABCDEF");
    Rescan();
    ASSERT_EQ(GetDevices(), 1u);
    board->ClearLog();
  }
  std::vector<kelsim::LogEntry> NameRequests() {
    std::vector<kelsim::LogEntry> out;
    for (const auto& e : Controls(board, 0x06))
      if (e.setup.wValue == 0x0302) out.push_back(e);
    return out;
  }
};

TEST_F(ProductName, NoSizePointerSendsNoRequest) {
  uint32_t pid = 0;
  ASSERT_EQ(QueryDeviceInfo(KELBUS_DI_ONLY, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(pid, 0x8002u);
  EXPECT_TRUE(NameRequests().empty());
}

TEST_F(DeviceOpen, QueryDeviceInfoScansOnlyForAnExplicitEmptySlot) {
  Plug(0x8003);  // after the load-time scan: not in the table yet
  uint32_t pid = 0;
  // The board, plugged after the load-time scan, is not in the table, so ONLY and FIRST find
  // nothing and no scan is made.
  EXPECT_EQ(QueryDeviceInfo(KELBUS_DI_ONLY, &pid, nullptr, nullptr, nullptr, nullptr), 2u);
  EXPECT_EQ(QueryDeviceInfo(KELBUS_DI_FIRST, &pid, nullptr, nullptr, nullptr, nullptr), 2u);
  // An explicit empty slot triggers a scan, which puts the new board in slot 0.
  EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(pid, 0x8003u);
  // Slot 1 is explicit and empty, but the scan finds no second board.
  EXPECT_EQ(QueryDeviceInfo(1, &pid, nullptr, nullptr, nullptr, nullptr), 2u);
  EXPECT_EQ(QueryDeviceInfo(32, &pid, nullptr, nullptr, nullptr, nullptr), 1413u);
}

}  // namespace
}  // namespace kelbus_test
