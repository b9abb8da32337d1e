// Transport: the bytes of vendor requests and bulk transfers on the wire,
// on both CyUSB generations and on WinUSB, and what comes back to the caller.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Direction;
using kelsim::RequestKind;
using kelsim::testing::GuardedPages;
using kelsim::Transport;

// Vendor request code that SetUp registers handlers for in both directions; every control test
// sends it so the board's log entries can be matched against it.
constexpr uint8_t kRequest = 0xB2;

// Each test runs once per transport listed at the end, so every expectation must hold for both
// CyUSB generations and for WinUSB unless it branches on CyUSB().
class Transfers : public SimBus, public ::testing::WithParamInterface<Transport> {
 protected:
  BoardPtr board;
  // What the board answers to an IN request with kRequest; tests reassign it before a read to
  // change the reply.
  std::vector<uint8_t> answer{0xA1, 0xA2, 0xA3, 0xA4};
  // Data stage of the last OUT request the board saw, filled by the handler in SetUp.
  std::vector<uint8_t> written;

  void SetUp() override {
    board = Plug(0x8002, GetParam());
    board->OnControl(kRequest, Direction::In,
                     [this](const kelsim::SetupPacket&, std::span<const uint8_t>) {
                       return kelsim::Reply{answer, 0};
                     });
    board->OnControl(kRequest, Direction::Out,
                     [this](const kelsim::SetupPacket&, std::span<const uint8_t> data) {
                       written.assign(data.begin(), data.end());
                       return kelsim::Reply{};
                     });
    // The rescan must find exactly one board so index 0 in every call refers to it; the log is
    // cleared afterwards so Requests() returns only the test's own traffic, not the scan's.
    Rescan();
    ASSERT_EQ(GetDevices(), 1u);
    board->ClearLog();
  }

  // True for both CyUSB generations; only WinUSB takes the other branches.
  bool CyUSB() const { return GetParam() != Transport::WinUsb; }

  // The request as it reached the board: exact CyUSB header, or the WinUSB
  // setup packet.
  void ExpectControl(const kelsim::LogEntry& e, uint8_t type, uint16_t value, uint16_t index,
                     uint16_t length) {
    // The setup packet is checked on every transport; only CyUSB also carries a driver header, and
    // that must match byte for byte.
    EXPECT_EQ(e.setup, (kelsim::SetupPacket{type, kRequest, value, index, length}));
    if (CyUSB()) {
      EXPECT_EQ(e.wire, kelsim::Wire::CyUsb);
      EXPECT_EQ(e.header, CyControlHeader(type, kRequest, value, index, length));
    } else {
      EXPECT_EQ(e.wire, kelsim::Wire::WinUsb);
    }
  }
};

TEST_P(Transfers, VendorReadSendsTheRequestAndReturnsTheAnswer) {
  uint8_t buf[4] = {};
  uint32_t size = 4;
  ASSERT_EQ(GenericVendorRead(0, kRequest, 0x1234, 0x5678, &size, buf), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), answer);
  auto log = Requests(board, RequestKind::ControlIn);
  ASSERT_EQ(log.size(), 1u);
  // 0xC0 is the vendor, device-to-host request type; wLength is the caller's size of 4.
  ExpectControl(log[0], 0xC0, 0x1234, 0x5678, 4);
}

TEST_P(Transfers, VendorWriteSendsHeaderAndData) {
  uint8_t data[3] = {9, 8, 7};
  ASSERT_EQ(GenericVendorWrite(0, kRequest, 0xBEEF, 0x0102, 3, data), 0u);
  EXPECT_EQ(written, (std::vector<uint8_t>{9, 8, 7}));
  auto log = Requests(board, RequestKind::ControlOut);
  ASSERT_EQ(log.size(), 1u);
  // 0x40 is the host-to-device counterpart, and wLength equals the 3 data bytes.
  ExpectControl(log[0], 0x40, 0xBEEF, 0x0102, 3);
  EXPECT_EQ(log[0].outData, (std::vector<uint8_t>{9, 8, 7}));
}

TEST_P(Transfers, ShortAndOverlongAnswers) {
  // Short: only the bytes that came are stored.
  answer = {0x11, 0x22};
  uint8_t buf[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t size = 4;
  ASSERT_EQ(GenericVendorRead(0, kRequest, 0, 0, &size, buf), 0u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6),
            (std::vector<uint8_t>{0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE}));

  // Over-long: the driver's count never takes the copy past the buffer.
  answer = {1, 2, 3, 4};
  // The fault makes the driver report 4000 bytes for a 4-byte request; the library must still
  // report 4 and leave buf[4] as it was.
  board->InjectFault(FaultOn(RequestKind::ControlIn, kelsim::Fault::Action::Long, 0, 4000));
  size = 4;
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(GenericVendorRead(0, kRequest, 0, 0, &size, buf), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[4], 0xEE);

  // Size 0: a request with wLength 0; the size stays 0.
  size = 0;
  // A null buffer is accepted when size is 0, since there is no data stage to store.
  ASSERT_EQ(GenericVendorRead(0, kRequest, 0, 0, &size, nullptr), 0u);
  EXPECT_EQ(size, 0u);
  auto log = Requests(board, RequestKind::ControlIn);
  // Three reads went out in this test, so the zero-length one is the last log entry.
  ASSERT_EQ(log.size(), 3u);
  ExpectControl(log[2], 0xC0, 0, 0, 0);
}

TEST_P(Transfers, DataStageAbove16BitsIsRefused) {
  std::vector<uint8_t> big(0x10000);
  uint32_t size = 0x10000;
  // 0x10000 does not fit wLength's 16 bits: both calls are refused with 87, size keeps its value,
  // and nothing is sent, as the empty log shows.
  EXPECT_EQ(GenericVendorRead(0, kRequest, 0, 0, &size, big.data()), 87u);
  EXPECT_EQ(size, 0x10000u);
  EXPECT_EQ(GenericVendorWrite(0, kRequest, 0, 0, 0x10000, big.data()), 87u);
  EXPECT_TRUE(board->Log().empty());
  // 0xFFFF, the largest value wLength holds, goes through whole.
  size = 0xFFFF;
  EXPECT_EQ(GenericVendorWrite(0, kRequest, 0, 0, size, big.data()), 0u);
  EXPECT_EQ(written.size(), 0xFFFFu);
}

TEST_P(Transfers, BadCallerBufferGives998) {
  uint32_t size = 4;
  // Address 16 lies in the unmapped first page, so the library's copy from or into it fails with
  // 998 before any request goes out.
  auto* bad = reinterpret_cast<void*>(uintptr_t{16});
  EXPECT_EQ(GenericVendorWrite(0, kRequest, 0, 0, 4, bad), 998u);
  EXPECT_TRUE(board->Log().empty());
  EXPECT_EQ(GenericVendorRead(0, kRequest, 0, 0, &size, bad), 998u);
  // A null size pointer is caught ahead of the buffer and gives 1359 instead.
  EXPECT_EQ(GenericVendorRead(0, kRequest, 0, 0, nullptr, bad), 1359u);
}

TEST_P(Transfers, BulkPipesAndDirections) {
  board->PushIn(0x86, std::vector<uint8_t>{1, 2, 3, 4, 5});
  uint8_t in[8] = {};
  uint32_t got = 0;
  // Pipe 0x06 is read from endpoint 0x86: the log below shows the IN bit set by the library.
  ASSERT_EQ(ZBR_GenericBulkIn(0, 0x06, in, sizeof in, &got), 0u);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  uint8_t out[3] = {7, 7, 9};
  uint32_t sent = 0;
  // Likewise 0x82 on an OUT call goes to endpoint 0x02, with the IN bit cleared.
  ASSERT_EQ(ZBR_GenericBulkOut(0, 0x82, out, sizeof out, &sent), 0u);
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(board->TakeOut(0x02), (std::vector<uint8_t>{7, 7, 9}));
  // DEB_BulkOut has no count pointer and moves only the 2 bytes asked for.
  ASSERT_EQ(DEB_BulkOut(0, 0x02, out, 2), 0u);
  EXPECT_EQ(board->TakeOut(0x02), (std::vector<uint8_t>{7, 7}));

  auto ins = Requests(board, RequestKind::BulkIn);
  auto outs = Requests(board, RequestKind::BulkOut);
  ASSERT_EQ(ins.size(), 1u);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(ins[0].endpoint, 0x86);
  EXPECT_EQ(outs[0].endpoint, 0x02);
  if (CyUSB()) {
    // Only the newer driver generation is told the buffer length.
    const uint32_t len = GetParam() == Transport::CyUsb3 ? 8 : 0;
    // On CyUsb3 the IN header carries the 8-byte buffer length and the OUT header the 3 bytes
    // sent; on CyUsb2 both are 0.
    EXPECT_EQ(ins[0].header, CyHeader(0, 0, 0, 0, 0, 0x86, 0, len));
    EXPECT_EQ(outs[0].header, CyHeader(0, 0, 0, 0, 0, 0x02, 0, len ? 3 : 0));
  }
}

// Every bulk transfer from or into caller memory goes through the library's
// own buffer: memory the caller cannot give is 998, and nothing reaches the
// board or leaves its pipe.
TEST_P(Transfers, BulkTransfersOnBadCallerMemoryGive998AndMoveNothing) {
  // 64 bytes wait on the IN pipe, so any bulk in that reached the board would drain them; InQueued
  // below proves none did.
  board->PushIn(0x86, std::vector<uint8_t>(64, 0x42));
  // Address 1 is in no mapping.
  auto* wild = reinterpret_cast<void*>(uintptr_t{1});
  // Tail(16) leaves 16 accessible bytes, so 64 bytes from there run past the end;
  // readOnly.Tail(64) is whole but cannot be written.
  GuardedPages writable(PROT_READ | PROT_WRITE), readOnly(PROT_READ);
  struct Case {
    const char* what;
    std::function<uint32_t(uint32_t&)> call;
    uint32_t count = 0;  // the count reported back
  };
  const Case cases[] = {
      {"bulk out from a wild pointer",
       [&](uint32_t& n) { return ZBR_GenericBulkOut(0, 2, wild, 64, &n); }},
      {"placeholder bulk out from a wild pointer",
       [&](uint32_t&) { return DEB_BulkOut(0, 2, wild, 64); }, 99},
      {"bulk out past the end of the buffer's memory",
       [&](uint32_t& n) { return ZBR_GenericBulkOut(0, 2, writable.Tail(16), 64, &n); }},
      {"bulk in into a wild pointer",
       [&](uint32_t& n) { return ZBR_GenericBulkIn(0, 6, wild, 64, &n); }},
      {"bulk in past the end of the buffer's memory",
       [&](uint32_t& n) { return ZBR_GenericBulkIn(0, 6, writable.Tail(16), 64, &n); }},
      {"bulk in into read-only memory",
       [&](uint32_t& n) { return ZBR_GenericBulkIn(0, 6, readOnly.Tail(64), 64, &n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // n starts at 99; each ZBR call must reset it to 0, while the DEB_BulkOut case ignores n, so
    // its expected count is the 99 it started with.
    uint32_t n = 99;
    EXPECT_EQ(c.call(n), 998u);
    EXPECT_EQ(n, c.count);
  }
  EXPECT_TRUE(board->Log().empty());
  EXPECT_EQ(board->InQueued(0x86), 64u);
  EXPECT_EQ(writable.Tail(16)[0], 0x5A) << "the accessible part is left as it was";
  uint8_t in[64];
  uint32_t got = 0;
  ASSERT_EQ(ZBR_GenericBulkIn(0, 6, in, sizeof in, &got), 0u) << "the board is still usable";
  EXPECT_EQ(got, 64u);
}

TEST_P(Transfers, OverlongBulkReadReportsTheBufferSize) {
  board->PushIn(0x86, std::vector<uint8_t>(16, 0x33));
  // The driver reports 100000 bytes for an 8-byte read; got is capped at the buffer size of 8.
  board->InjectFault(FaultOn(RequestKind::BulkIn, kelsim::Fault::Action::Long, 0, 100000));
  uint8_t in[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(ZBR_GenericBulkIn(0, 0x86, in, sizeof in, &got), 0u);
  EXPECT_EQ(got, 8u);
}

// A stream worker on a bulk pipe and the caller with vendor requests share a
// board: each transfer goes through and reaches the board whole.
TEST_P(Transfers, TwoThreadsTransferAtOnce) {
  constexpr int kRounds = 100;
  // 400 bytes, exactly kRounds reads of 4, so the pipe ends empty only if every read took its full
  // 4 bytes.
  board->PushIn(0x86, std::vector<uint8_t>(4 * kRounds, 0x42));
  int reads = 0;
  // The reader runs while the main thread sends vendor writes; counting successes on each side
  // shows that neither kind of transfer failed or was split by the other.
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint8_t buf[4];
      uint32_t got = 0;
      if (ZBR_GenericBulkIn(0, 6, buf, sizeof buf, &got) == 0 && got == 4) ++reads;
    }
  });
  int writes = 0;
  for (int i = 0; i < kRounds; ++i) {
    uint8_t data[2] = {static_cast<uint8_t>(i), 0x77};
    if (GenericVendorWrite(0, kRequest, 0, 0, 2, data) == 0) ++writes;
  }
  reader.join();
  EXPECT_EQ(reads, kRounds);
  EXPECT_EQ(writes, kRounds);
  EXPECT_EQ(board->InQueued(0x86), 0u);
  // Each write is logged as one control OUT, none merged or lost.
  EXPECT_EQ(Requests(board, RequestKind::ControlOut).size(), static_cast<size_t>(kRounds));
}

TEST_P(Transfers, PipeListOnlyOnWinUSB) {
  uint32_t pipes[8];
  std::fill(std::begin(pipes), std::end(pipes), 0xABCDu);
  uint32_t count = 8;
  if (CyUSB()) {
    // Both CyUSB generations answer 50, and the test ends there.
    EXPECT_EQ(GetPipes(0, &count, pipes), 50u);
    return;
  }
  const auto& cfg = board->Config().pipes;
  // At least two pipes are needed to test a count of 1 below, and at most 8 to fit the array.
  ASSERT_GE(cfg.size(), 2u);
  ASSERT_LE(cfg.size(), 8u);
  ASSERT_EQ(GetPipes(0, &count, pipes), 0u);
  EXPECT_EQ(count, cfg.size());
  for (size_t i = 0; i < cfg.size(); ++i)
    EXPECT_EQ(pipes[i], cfg[i].address | static_cast<uint32_t>(cfg[i].type) << 8) << i;
  // The first slot past the pipe count must stay untouched.
  EXPECT_EQ(pipes[cfg.size()], 0xABCDu);

  std::fill(std::begin(pipes), std::end(pipes), 0xABCDu);
  // Count 0 asks for nothing to be written, yet the total pipe count still comes back.
  count = 0;
  ASSERT_EQ(GetPipes(0, &count, pipes), 0u);
  EXPECT_EQ(count, cfg.size());
  EXPECT_EQ(pipes[0], 0xABCDu);

  // With room for one, only the first entry is written and the full count is still reported.
  count = 1;
  ASSERT_EQ(GetPipes(0, &count, pipes), 0u);
  EXPECT_EQ(count, cfg.size());
  EXPECT_EQ(pipes[0], cfg[0].address | static_cast<uint32_t>(cfg[0].type) << 8);
  EXPECT_EQ(pipes[1], 0xABCDu);

  // A failed interface query reports no pipes, and an unplugged board is
  // removed from then on.
  bus.Unplug(board);
  count = 8;
  // The first query after unplugging fails with 1617 and sets count to 0 without writing any
  // entries.
  EXPECT_EQ(GetPipes(0, &count, pipes), 1617u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pipes[1], 0xABCDu);
  count = 8;
  // The board is now marked removed, so the call fails with 1617 without touching count, which
  // stays at 8.
  EXPECT_EQ(GetPipes(0, &count, pipes), 1617u);
  EXPECT_EQ(count, 8u);
}

TEST_P(Transfers, Placeholders) {
  // None of these calls sends anything; DEB_SetInterface answers 50 only for the board in slot 0,
  // while index 40, past the table, and index 5 give other codes.
  EXPECT_EQ(DEB_SetInterface(0, 1), 50u);
  EXPECT_EQ(DEB_SetInterface(40, 1), 1413u);
  EXPECT_EQ(DEB_SetInterface(5, 1), 2u);
  EXPECT_EQ(DEB_BulkIn(), 50u);
  EXPECT_EQ(SelectDeviceViaUI(0, 0, 0, 0, 0, 0, 0), 50u);
  EXPECT_TRUE(board->Log().empty());
}

// Not parameterised: each case resets the bus and plugs its own board with a chosen driver
// version.
class DriverGeneration : public SimBus {};

// The driver version read at the scan decides the generation, and only the
// newer generation is told a bulk request's buffer length.
TEST_F(DriverGeneration, VersionDecidesTheBulkHeader) {
  struct Case {
    uint32_t version;
    bool versionFails;
    uint32_t bufferLength;
  };
  // bufferLength is 3, the bytes sent below, for the versions the library takes as the newer
  // generation, and 0 otherwise; a failed version query gives 0.
  const Case cases[] = {
      {0x01020100, false, 3}, {0x010303E7, false, 3}, {0x01000000, false, 0},
      {0x010303E8, false, 0}, {0x01020101, false, 0}, {0x01020100, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.version << " fails " << c.versionFails);
    // Reset removes the previous case's board so the rescan finds only this one, in slot 0.
    bus.Reset();
    kelsim::BoardConfig config = Board(0x8002);
    config.driverVersion = c.version;
    auto board = bus.Plug(config);
    if (c.versionFails)
      board->InjectFault(FaultOn(RequestKind::Version, kelsim::Fault::Action::Fail, 31));
    Rescan();
    const auto version = Requests(board, RequestKind::Version);
    ASSERT_EQ(version.size(), 1u);
    // The scan asks for a 4-byte version value exactly once.
    EXPECT_EQ(version[0].requested, 4u);
    uint8_t out[3] = {1, 2, 3};
    uint32_t sent = 0;
    ASSERT_EQ(ZBR_GenericBulkOut(0, 0x02, out, sizeof out, &sent), 0u);
    const auto writes = Requests(board, RequestKind::BulkOut);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].header, CyHeader(0, 0, 0, 0, 0, 0x02, 0, c.bufferLength));
  }
}

// The name generator gives each transport the suffix gtest shows in test names.
INSTANTIATE_TEST_SUITE_P(AllTransports, Transfers,
                         ::testing::Values(Transport::CyUsb3, Transport::CyUsb2,
                                           Transport::WinUsb),
                         [](const auto& info) {
                           switch (info.param) {
                             case Transport::CyUsb3: return std::string("CyUSB3");
                             case Transport::CyUsb2: return std::string("CyUSB2");
                             default: return std::string("WinUSB");
                           }
                         });

}  // namespace
}  // namespace kelbus_test
