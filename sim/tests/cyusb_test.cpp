// The CyUSB driver model, driven through CreateFileA and DeviceIoControl.
#include <algorithm>
#include <future>
#include <thread>

#include "kelsim/products.h"
#include "kelsim/storage_board.h"
#include "kelsim/utility_board.h"
#include "sim_fixture.h"
#include "win/winusb_driver.h"

namespace {

using namespace simtest;
using kelsim::BoardConfig;
using kelsim::RequestKind;
using kelsim::Transport;
using namespace std::chrono_literals;

// Each test plugs its boards on the fixture's bus through Plug, with a default configuration
// unless the test names fields.
class kelsimCyUsb : public BusTest {
 protected:
  std::shared_ptr<kelsim::UsbBoard> Plug(BoardConfig c = {}) { return bus().Plug(std::move(c)); }
};

TEST_F(kelsimCyUsb, DeviceDescriptorCarriesProductIdAndVendorZero) {
  auto board = Plug({.pid = 0x8045});
  Handle h(OpenPath(board->Path()));
  ASSERT_TRUE(h.valid());
  // bmRequestType 0x80 with GET_DESCRIPTOR (6) and wValue 0x0100 asks for the 18-byte device
  // descriptor. The reply counts the 38-byte header plus the data stage.
  Result r = CyRead(h.get(), 0x80, 6, 0x0100, 0, 18);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.returned, 38u + 18u);
  EXPECT_EQ(r.data[0], 18);
  EXPECT_EQ(r.data[1], 1);
  // Bytes 8-9 and 10-11 of the descriptor are idVendor and idProduct, both little-endian.
  EXPECT_EQ(r.data[8] | (r.data[9] << 8), 0);
  EXPECT_EQ(r.data[10] | (r.data[11] << 8), 0x8045);
}

TEST_F(kelsimCyUsb, LogHoldsTheHeaderAsSentAndTheDecodedSetup) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  Result r = CyRead(h.get(), 0xC0, 0x06, 0x0302, 0, 14);
  ASSERT_TRUE(r.ok);
  auto log = board->Log();
  ASSERT_EQ(log.size(), 1u);
  const kelsim::LogEntry& e = log[0];
  // The header a control read carries has endpoint 0, with its buffer at offset 38 (right after
  // the header) and the wLength as its length.
  EXPECT_EQ(e.header, CyHeader(0xC0, 0x06, 0x0302, 0, 14, 0, 38, 14));
  EXPECT_EQ(e.setup, (kelsim::SetupPacket{0xC0, 0x06, 0x0302, 0, 14}));
  EXPECT_EQ(e.kind, RequestKind::ControlIn);
  EXPECT_EQ(e.wire, kelsim::Wire::CyUsb);
  EXPECT_EQ(e.threadId, GetCurrentThreadId());
  EXPECT_EQ(e.requested, 14u);
  EXPECT_EQ(e.returned, 14u);
  EXPECT_TRUE(e.ok);
  board->ClearLog();
  EXPECT_TRUE(board->Log().empty());
}

// A program that polls a board for hours keeps a log of bounded size; the
// reads of a long stream push out older reads, never the requests before
// them.
TEST_F(kelsimCyUsb, LogKeepsTheMostRecentRequests) {
  auto board = Plug();
  board->OnControl(0x77, kelsim::Direction::In,
                   [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{{1}}; });
  Handle h(OpenPath(board->Path()));
  constexpr size_t extra = 10;
  // This sends ten reads more than the log holds; wValue and wIndex carry the low and high halves
  // of i, so each log entry shows its own number.
  const size_t sent = kelsim::UsbBoard::LogLimit + extra;
  for (size_t i = 0; i < sent; ++i)
    ASSERT_TRUE(CyRead(h.get(), 0xC0, 0x77, uint16_t(i), uint16_t(i >> 16), 1).ok);
  const auto log = board->Log();
  ASSERT_EQ(log.size(), kelsim::UsbBoard::LogLimit);
  auto number = [](const kelsim::LogEntry& e) { return e.setup.wValue | size_t{e.setup.wIndex} << 16; };
  // With LogLimit + 10 sent, the first ten are dropped, so the oldest entry kept is number 10.
  EXPECT_EQ(number(log.front()), extra) << "the oldest ones went first";
  EXPECT_EQ(number(log.back()), sent - 1);

  board->ClearLog();
  // This single control read is the start of the stream; the LogLimit + 10 bulk writes that follow
  // are numbered by their only data byte.
  ASSERT_TRUE(CyRead(h.get(), 0xC0, 0x77, 7, 0, 1).ok);
  board->OnBulkOut(0x02, [](std::span<const uint8_t>) { return uint32_t{0}; });
  for (size_t i = 0; i < sent; ++i) ASSERT_TRUE(CyBulk(h.get(), 0x02, {uint8_t(i)}).ok);
  const auto stream = board->Log();
  // The log holds the control read plus LogLimit writes, one more than the first part's count.
  // This is because writes push out only older writes.
  ASSERT_EQ(stream.size(), kelsim::UsbBoard::LogLimit + 1);
  EXPECT_EQ(stream.front().kind, RequestKind::ControlIn) << "the stream's start stays";
  EXPECT_EQ(number(stream.front()), 7u);
  EXPECT_EQ(stream[1].outData, std::vector<uint8_t>{uint8_t(extra)}) << "the oldest reads went first";
  EXPECT_EQ(stream.back().outData, std::vector<uint8_t>{uint8_t(sent - 1)});
}

// A stream written for hours keeps a log of bounded bytes: the writes that
// carry the most data go first, the request that started them stays.
TEST_F(kelsimCyUsb, LogKeepsTheMostRecentDataBounded) {
  auto board = Plug();
  board->OnControl(0x77, kelsim::Direction::In,
                   [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{{1}}; });
  board->OnBulkOut(0x02, [](std::span<const uint8_t>) { return uint32_t{0}; });
  Handle h(OpenPath(board->Path()));
  ASSERT_TRUE(CyRead(h.get(), 0xC0, 0x77, 7, 0, 1).ok);
  // The chunks are 1 MiB each, and three more are written than the byte limit holds.
  constexpr size_t Chunk = size_t{1} << 20;
  constexpr size_t Chunks = kelsim::UsbBoard::LogDataLimit / Chunk + 3;
  for (size_t i = 0; i < Chunks; ++i)
    ASSERT_TRUE(CyBulk(h.get(), 0x02, std::vector<uint8_t>(Chunk, uint8_t(i))).ok);
  const auto log = board->Log();
  // The byte limit keeps LogDataLimit / Chunk writes plus the control read.
  ASSERT_EQ(log.size(), 1 + kelsim::UsbBoard::LogDataLimit / Chunk);
  EXPECT_EQ(log.front().kind, RequestKind::ControlIn) << "the stream's start stays";
  // Chunks 0 to 2 were dropped, so the oldest write kept is filled with 3.
  EXPECT_EQ(log[1].outData, std::vector<uint8_t>(Chunk, uint8_t(3))) << "the oldest went first";
  EXPECT_EQ(log.back().outData, std::vector<uint8_t>(Chunk, uint8_t(Chunks - 1)));
}

TEST_F(kelsimCyUsb, ProductNameIsAStringDescriptorCutToWLength) {
  auto board = Plug({.pid = 0x804A});
  Handle h(OpenPath(board->Path()));
  // wValue 0x0302 asks for string descriptor 2. The 10 characters of "Board 804A" give bLength 2 +
  // 2 * 10 = 22, plus the 38 header bytes in the reply.
  Result full = CyRead(h.get(), 0xC0, 0x06, 0x0302, 0, 64);
  ASSERT_TRUE(full.ok);
  const std::u16string expected = u"Board 804A";
  ASSERT_EQ(full.returned, 38u + 2 + 2 * expected.size());
  EXPECT_EQ(full.data[0], 2 + 2 * expected.size());
  EXPECT_EQ(full.data[1], 3);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(full.data[2 + 2 * i] | (full.data[3 + 2 * i] << 8), expected[i]) << i;

  board->SetName("A\xCE\xA9");  // "AΩ": UTF-8 in, UTF-16LE out
  Result cut = CyRead(h.get(), 0xC0, 0x06, 0x0302, 0, 5);
  ASSERT_TRUE(cut.ok);
  EXPECT_EQ(cut.returned, 38u + 5);
  // wLength 5 cuts the descriptor: bLength 6 (two UTF-16 characters) and type 3 still come whole,
  // then 'A' with its zero byte, then only the low byte 0xA9 of the second character.
  EXPECT_EQ(cut.data, (std::vector<uint8_t>{6, 3, 'A', 0, 0xA9}));
}

TEST_F(kelsimCyUsb, FirmwareAnswersFollowTheBoardAndTheTest) {
  auto plain = Plug({.pid = 0x8040});
  auto fw20 = Plug({.pid = 0x8041, .fw20 = true});
  Handle hp(OpenPath(plain->Path()));
  Handle hf(OpenPath(fw20->Path()));

  // A board plugged without fw20 stalls request 0xA3, and a stall surfaces as error 31.
  Result no = CyRead(hp.get(), 0xC0, 0xA3, 0x8000, 1, 3);
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.error, 31u);
  Result yes = CyRead(hf.get(), 0xC0, 0xA3, 0x8000, 1, 3);
  ASSERT_TRUE(yes.ok);
  EXPECT_EQ(yes.data, (std::vector<uint8_t>{0x03, 0x00, 0x02}));

  // The board answers with the two bytes set here, not the default three, so the reply is 38 + 2.
  fw20->SetFirmware20Answer(std::vector<uint8_t>{0x02, 0x00});
  Result two = CyRead(hf.get(), 0xC0, 0xA3, 0x8000, 1, 3);
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.returned, 38u + 2);

  const std::vector<uint8_t> pnp{15, 2, 0, 21, 1, 2, 3, 0, 1, 1, 32, 8, 15, 15, 1};
  fw20->SetPnpData(pnp);
  // Request 0x3F gives back exactly the bytes that SetPnpData stored.
  Result record = CyRead(hf.get(), 0xC0, 0x3F, 0, 0, 15);
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.data, pnp);
}

TEST_F(kelsimCyUsb, UnknownRequestsStallAndHandlersExtendTheTable) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  // All three stall. There is no handler for 0x99, the name request is only answered for IN, and
  // there is no configuration descriptor.
  EXPECT_EQ(CyRead(h.get(), 0xC0, 0x99, 0, 0, 4).error, 31u);
  EXPECT_EQ(CyControl(h.get(), 0x40, 0x06, 0x0302, 0, {1}).error, 31u);  // the name is IN only
  EXPECT_EQ(CyRead(h.get(), 0x80, 6, 0x0200, 0, 9).error, 31u);         // no configuration descriptor

  kelsim::SetupPacket seen;
  std::vector<uint8_t> got;
  // Handlers are keyed by bRequest and direction, so the OUT and IN handlers for 0x12 live side by
  // side.
  board->OnControl(0x12, kelsim::Direction::Out, [&](const kelsim::SetupPacket& s, auto data) {
    seen = s;
    got.assign(data.begin(), data.end());
    return kelsim::Reply{};
  });
  board->OnControl(0x12, kelsim::Direction::In, [](const kelsim::SetupPacket& s, auto) {
    return kelsim::Reply{{static_cast<uint8_t>(s.wValue), static_cast<uint8_t>(s.wIndex), 7, 8}};
  });
  Result w = CyControl(h.get(), 0x40, 0x12, 0x1234, 0x5678, {9, 8, 7});
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.returned, 38u + 3);
  // The OUT handler sees a wLength of 3, taken from the data the caller sent.
  EXPECT_EQ(seen, (kelsim::SetupPacket{0x40, 0x12, 0x1234, 0x5678, 3}));
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(board->Log().back().outData, got);
  Result r = CyRead(h.get(), 0xC0, 0x12, 0x0005, 0x0006, 3);
  ASSERT_TRUE(r.ok);
  // The IN handler builds its answer from the low bytes of wValue (5) and wIndex (6), followed by
  // 7.
  EXPECT_EQ(r.data, (std::vector<uint8_t>{5, 6, 7}));
}

TEST_F(kelsimCyUsb, DriverVersionAndSpeedAreFourBytes) {
  struct Case {
    BoardConfig config;
    uint32_t version;
    uint32_t speed;
  } cases[] = {
      {{.transport = Transport::CyUsb3}, 0x01020100, 2},
      {{.transport = Transport::CyUsb2, .speed = kelsim::Speed::Full}, 0x01000000, 1},
      {{.driverVersion = 0x010303E7}, 0x010303E7, 2},
  };
  // Le32 reads the four little-endian bytes. Each case's board is unplugged before the next case
  // plugs its own.
  for (const Case& c : cases) {
    auto board = Plug(c.config);
    Handle h(OpenPath(board->Path()));
    Result v = CyWord(h.get(), IOCTL_CYUSB_DRIVER_VERSION);
    Result s = CyWord(h.get(), IOCTL_CYUSB_BUS_SPEED);
    ASSERT_TRUE(v.ok && s.ok);
    EXPECT_EQ(v.returned, 4u);
    EXPECT_EQ(Le32(v.data), c.version);
    EXPECT_EQ(s.returned, 4u);
    EXPECT_EQ(Le32(s.data), c.speed);
    bus().Unplug(board);
  }
}

TEST_F(kelsimCyUsb, BulkInReturnsQueuedBytesUpToTheBuffer) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
  // Six bytes are queued on the IN endpoint, and each read takes at most its buffer's size from
  // the queue.
  board->PushIn(0x86, data);
  Result first = CyBulk(h.get(), 0x86, std::vector<uint8_t>(4, 0xEE));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.returned, 4u);
  EXPECT_EQ(first.data, (std::vector<uint8_t>{1, 2, 3, 4}));
  Result rest = CyBulk(h.get(), 0x86, std::vector<uint8_t>(10, 0xEE));
  ASSERT_TRUE(rest.ok);
  EXPECT_EQ(rest.returned, 2u);
  EXPECT_EQ(rest.data[0], 5);
  EXPECT_EQ(rest.data[1], 6);
  // The 0xEE fill past the two returned bytes shows that only the returned bytes were written.
  EXPECT_EQ(rest.data[2], 0xEE);
  auto log = board->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, RequestKind::BulkIn);
  EXPECT_EQ(log[0].endpoint, 0x86);
  // A bulk header carries no setup fields: only the endpoint, buffer offset 0 and the buffer's
  // length.
  EXPECT_EQ(log[0].header, CyHeader(0, 0, 0, 0, 0, 0x86, 0, 4));
}

TEST_F(kelsimCyUsb, BulkOutTakesTheDataFromTheOutputBuffer) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  Result w = CyBulk(h.get(), 0x02, {10, 20, 30});
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.returned, 3u);
  // With no handler, written data is kept for TakeOut, and TakeOut empties the endpoint.
  EXPECT_EQ(board->TakeOut(0x02), (std::vector<uint8_t>{10, 20, 30}));
  EXPECT_TRUE(board->TakeOut(0x02).empty());

  std::vector<uint8_t> consumed;
  board->OnBulkOut(0x02, [&](std::span<const uint8_t> d) {
    consumed.assign(d.begin(), d.end());
    // The handler's return value is the write's error: 0 succeeds, and 1460 fails. A one-byte
    // write such as {7} takes the 1460 path.
    return d.size() > 2 ? uint32_t{0} : uint32_t{1460};
  });
  EXPECT_TRUE(CyBulk(h.get(), 0x02, {4, 5, 6}).ok);
  EXPECT_EQ(consumed, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_TRUE(board->TakeOut(0x02).empty());
  EXPECT_EQ(CyBulk(h.get(), 0x02, {7}).error, 1460u);
}

TEST_F(kelsimCyUsb, MalformedRequestsAreRefused) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  // Endpoint 0x84 is not a pipe of the default board, so this write fails with
  // ERROR_INVALID_PARAMETER (87).
  EXPECT_EQ(CyBulk(h.get(), 0x84, std::vector<uint8_t>(4)).error, 87u);  // no such endpoint
  EXPECT_EQ(CyBulk(h.get(), 0x06, std::vector<uint8_t>(4)).error, 87u);  // 0x86 is IN only
  uint8_t shortHeader[10] = {};
  DWORD returned = 0;
  // A 10-byte input is shorter than the 38-byte header, so the request fails with 87 before
  // reaching the board.
  EXPECT_FALSE(DeviceIoControl(h.get(), IOCTL_CYUSB_EP0_TRANSFER, shortHeader, 10,
                               shortHeader, 10, &returned, nullptr));
  EXPECT_EQ(GetLastError(), 87u);
  // An unknown control code fails with ERROR_INVALID_FUNCTION (1).
  EXPECT_FALSE(DeviceIoControl(h.get(), 0x220004, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), 1u);
  // Only the two bulk requests reached the board.
  auto log = board->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].error, 87u);
  EXPECT_EQ(log[1].endpoint, 0x06);
}

// A read on an empty queue waits for one of its three releases.
TEST_F(kelsimCyUsb, BlockedBulkReadIsReleasedByDataAbortOrUnplug) {
  // The removal error is set to 1617 so that the unplug release can be told apart from the other
  // two.
  auto board = Plug({.removalError = 1617});
  Handle h(OpenPath(board->Path()));
  auto read = [&] { return std::async(std::launch::async, [&] { return CyBulk(h.get(), 0x86, std::vector<uint8_t>(8)); }); };

  auto byData = read();
  // Data is pushed only once the read is waiting, so the release comes from the push and not from
  // data already queued.
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  board->PushIn(0x86, std::vector<uint8_t>{42});
  Result got = byData.get();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.returned, 1u);
  EXPECT_EQ(got.data[0], 42);

  auto byAbort = read();
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  // Aborting pipe 0x88 must leave the read on 0x86 waiting.
  Result abort = CyAbort(h.get(), 0x88);  // another pipe: the read stays blocked
  EXPECT_TRUE(abort.ok);
  EXPECT_EQ(byAbort.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(CyAbort(h.get(), 0x86).ok);
  Result aborted = byAbort.get();
  EXPECT_FALSE(aborted.ok);
  EXPECT_EQ(aborted.error, 995u);
  auto log = board->Log();
  auto isAbortOf86 = [](const kelsim::LogEntry& e) {
    return e.kind == RequestKind::Abort && e.endpoint == 0x86 && e.ok;
  };
  auto isAbortedRead = [](const kelsim::LogEntry& e) {
    return e.kind == RequestKind::BulkIn && e.error == 995;
  };
  // The log shows exactly one successful abort of 0x86, and exactly one read that ended with 995.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), isAbortOf86), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), isAbortedRead), 1);

  auto byUnplug = read();
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  bus().Unplug(board);
  Result gone = byUnplug.get();
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, 1617u);
}

// A read held at the board's door was not yet issued when the abort came:
// the abort misses it, the next one ends it; a fault armed while it waits
// at the door is its own.
TEST_F(kelsimCyUsb, ReadHeldAtTheDoorMissesAnAbortThatCameFirst) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  auto read = [&] {
    return std::async(std::launch::async,
                      [&] { return CyBulk(h.get(), 0x86, std::vector<uint8_t>(8)); });
  };

  // HoldReads stops reads at the door before they are issued; WaitHeldReads confirms the read is
  // there before the abort runs.
  board->HoldReads(0x86);
  auto held = read();
  ASSERT_TRUE(board->WaitHeldReads(0x86, 1, 10s));
  EXPECT_TRUE(CyAbort(h.get(), 0x86).ok);
  board->ReleaseReads(0x86);
  // Once released, the read blocks after an abort that came too early for it, and only the second
  // abort ends it.
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(CyAbort(h.get(), 0x86).ok);
  EXPECT_EQ(held.get().error, 995u);

  board->HoldReads(0x86);
  auto failing = read();
  ASSERT_TRUE(board->WaitHeldReads(0x86, 1, 10s));
  // A fault armed while the read waits at the door hits that read once it is released.
  board->InjectFault({.kind = RequestKind::BulkIn, .error = ERROR_READ_FAULT});
  board->ReleaseReads(0x86);
  EXPECT_EQ(failing.get().error, DWORD{ERROR_READ_FAULT});
}

// The header's time-out is in seconds; 0 waits without a limit. A read that
// runs out fails with the driver's time-out error; data in time ends it.
TEST_F(kelsimCyUsb, BulkReadWaitsAtMostItsHeadersTimeOut) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  const auto start = std::chrono::steady_clock::now();
  // The last argument is the header's time-out in seconds.
  Result late = CyBulk(h.get(), 0x86, std::vector<uint8_t>(8), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(board->Log().back().error, ERROR_SEM_TIMEOUT);

  // Neither the unlimited (0) nor the long (600) time-out ends the read; only the pushed byte
  // does.
  for (uint32_t timeout : {0u, 600u}) {
    auto read = std::async(std::launch::async,
                           [&] { return CyBulk(h.get(), 0x86, std::vector<uint8_t>(8), timeout); });
    ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
    board->PushIn(0x86, std::vector<uint8_t>{7});
    Result got = read.get();
    EXPECT_TRUE(got.ok) << "time-out " << timeout;
    EXPECT_EQ(got.returned, 1u);
  }
}

// CancelIoEx on the file ends a read blocked on it, and only that file's.
TEST_F(kelsimCyUsb, CancelOnAFileEndsItsBlockedBulkRead) {
  auto board = Plug();
  Handle mine(OpenPath(board->Path()));
  Handle other(OpenPath(board->Path()));
  auto cancelled = std::async(std::launch::async,
                              [&] { return CyBulk(mine.get(), 0x86, std::vector<uint8_t>(8)); });
  auto kept = std::async(std::launch::async,
                         [&] { return CyBulk(other.get(), 0x86, std::vector<uint8_t>(8)); });
  // Both reads, one on each handle, block on the same endpoint before the cancel.
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 2, 10s));
  EXPECT_TRUE(CancelIoEx(mine.get(), nullptr));
  Result ended = cancelled.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(kept.wait_for(0s), std::future_status::timeout);
  // Nothing is left to cancel on that file, so CancelIoEx fails with ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(mine.get(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  board->PushIn(0x86, std::vector<uint8_t>{1, 2});
  // The other file's read was never ended, so the two pushed bytes complete it.
  EXPECT_EQ(kept.get().returned, 2u);
}

TEST_F(kelsimCyUsb, UnpluggedBoardFailsWithItsRemovalErrorUntilReopened) {
  for (uint32_t removal : {1167u, 2u, 6u, 1617u, 31u}) {
    auto board = Plug({.removalError = removal});
    const std::string path = board->Path();
    Handle before(OpenPath(path));
    ASSERT_TRUE(before.valid());
    // Unplug succeeds only once; the second call reports false.
    ASSERT_TRUE(bus().Unplug(board));
    EXPECT_FALSE(bus().Unplug(board));
    EXPECT_EQ(CyRead(before.get(), 0x80, 6, 0x0100, 0, 18).error, removal);
    EXPECT_EQ(CyBulk(before.get(), 0x02, {1}).error, removal);
    EXPECT_EQ(CyWord(before.get(), IOCTL_CYUSB_BUS_SPEED).error, removal);
    // An unplugged board's path no longer opens and gives ERROR_FILE_NOT_FOUND (2).
    Handle none(OpenPath(path));
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(GetLastError(), 2u);

    ASSERT_TRUE(bus().Replug(board));
    EXPECT_FALSE(bus().Replug(board));
    EXPECT_EQ(board->Path(), path);
    // After the replug, a handle opened before the unplug keeps failing with the removal error;
    // only a newly opened handle works.
    EXPECT_EQ(CyRead(before.get(), 0x80, 6, 0x0100, 0, 18).error, removal);  // a new instance
    Handle after(OpenPath(path));
    ASSERT_TRUE(after.valid());
    EXPECT_TRUE(CyRead(after.get(), 0x80, 6, 0x0100, 0, 18).ok);
    // The bus is emptied before the next error code plugs its board.
    bus().Reset();
  }
}

TEST_F(kelsimCyUsb, PathsAreInterfacePathsInPlugOrder) {
  auto a = Plug({.pid = 0x8040, .serial = 0xAB});
  auto w = Plug({.pid = 0x8045, .transport = Transport::WinUsb, .serial = 0xCD});
  auto b = Plug({.pid = 0x8040});
  // A path combines vendor 0000, the product id, the serial as sixteen hex digits, and the
  // interface GUID of its transport.
  EXPECT_EQ(a->Path(), "\\\\?\\usb#vid_0000&pid_8040#00000000000000ab#"
                       "{d52d27e3-cf76-25eb-72ea-596f2234c0e1}");
  EXPECT_EQ(w->Path(), "\\\\?\\usb#vid_0000&pid_8045#00000000000000cd#"
                       "{88d87f5a-ea16-93fc-2165-39c91c36c96e}");
  EXPECT_NE(a->Path(), b->Path());
  // Each interface GUID lists only its own transport's boards, in plug order.
  EXPECT_EQ(bus().InterfacePaths(CyUSBInterfaceGUID),
            (std::vector<std::string>{a->Path(), b->Path()}));
  EXPECT_EQ(bus().InterfacePaths(WinUSBInterfaceGUID), std::vector<std::string>{w->Path()});
  bus().Unplug(a);
  bus().Replug(a);
  // Unplugging and replugging moves a to the end of the board list.
  EXPECT_EQ(bus().Boards(), (std::vector<std::shared_ptr<kelsim::UsbBoard>>{w, b, a}));
  // A second board with the same product id and serial is refused.
  EXPECT_THROW(bus().Plug(BoardConfig{.pid = 0x8040, .serial = 0xAB}), std::invalid_argument);
}

TEST_F(kelsimCyUsb, CyUsbPathsOpenSharedWinUsbPathsExclusively) {
  auto cy = Plug();
  auto win = Plug({.transport = Transport::WinUsb});
  Handle c1(OpenPath(cy->Path()));
  // The second argument is the share mode; CyUSB paths open again even with a share mode of 0.
  Handle c2(OpenPath(cy->Path(), 0));
  EXPECT_TRUE(c1.valid() && c2.valid());
  {
    Handle w1(OpenPath(win->Path(), 0));
    ASSERT_TRUE(w1.valid());
    Handle w2(OpenPath(win->Path(), FILE_SHARE_READ | FILE_SHARE_WRITE));
    // While the WinUSB file is open, a second open fails with ERROR_SHARING_VIOLATION (32),
    // whatever its share mode.
    EXPECT_FALSE(w2.valid());
    EXPECT_EQ(GetLastError(), 32u);
  }
  // w1 was closed at the end of the block, so the path opens again.
  Handle w3(OpenPath(win->Path(), 0));
  EXPECT_TRUE(w3.valid());
  DWORD returned = 0;
  uint8_t buffer[4];
  // A WinUSB file refuses CyUSB requests.
  EXPECT_FALSE(DeviceIoControl(w3.get(), IOCTL_CYUSB_DRIVER_VERSION, buffer, 4, buffer, 4,
                               &returned, nullptr));
}

// A board gets the models its product's rows name, reachable from the board;
// a product without a row carries only what every board carries.
TEST_F(kelsimCyUsb, BoardsCarryTheModelsOfTheirProductRow) {
  struct Case {
    uint16_t pid;
    bool adc;
    bool counters;
    bool flash;
    bool fifo;
    bool dio;
  } cases[] = {{0x8040, true, true, false, true, true},     {0x805E, true, true, false, true, true},
               {0x8180, true, false, false, true, true},    {0x8036, true, false, false, false, true},
               {0x8071, false, false, true, false, true},   {0x8020, false, true, false, false, false},
               {0x8002, false, false, false, false, true},  {0x7777, false, false, false, false, false}};
  for (const Case& c : cases) {
    auto board = Plug({.pid = c.pid});
    SCOPED_TRACE(::testing::Message() << std::hex << c.pid);
    // A product has a row only if it carries an ADC, counters, flash or a FIFO; 0x8002, with
    // digital I/O alone, has none.
    EXPECT_EQ(kelsim::FindProduct(c.pid) != nullptr, c.adc || c.counters || c.flash || c.fifo);
    EXPECT_EQ(kelsim::FireExternalStart(*board), c.adc);
    EXPECT_EQ(board->Model<kelsim::CounterModel>() != nullptr, c.counters);
    EXPECT_EQ(board->Model<kelsim::FlashModel>() != nullptr, c.flash);
    EXPECT_EQ(board->Model<kelsim::FifoModel>() != nullptr, c.fifo);
    EXPECT_EQ(board->Model<kelsim::DioModel>() != nullptr, c.dio);
    EXPECT_NE(board->Model<kelsim::EepromModel>(), nullptr) << "every board has its EEPROM";
    EXPECT_NE(board->Model<kelsim::ControllerModel>(), nullptr);
    bus().Unplug(board);
  }
  // PlugBoard takes a board the caller built, and such a board gets no models.
  auto made = bus().PlugBoard(std::make_shared<kelsim::UsbBoard>(BoardConfig{.pid = 0x8040}));
  EXPECT_TRUE(made->Models().empty()) << "a board made by the caller gets no model";
}

}  // namespace

namespace {

// A record the firmware sends as one packet ends the read that takes it, so
// two queued records reach two reads; plain bytes run together.
TEST_F(kelsimCyUsb, ABulkReadEndsAtThePacketsEnd) {
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  // PushPacket queues a record that ends the read that takes its end. The PushIn bytes form no
  // packet.
  board->PushPacket(0x88, std::vector<uint8_t>{1, 2, 3});
  board->PushPacket(0x88, std::vector<uint8_t>{4, 5});
  board->PushIn(0x88, std::vector<uint8_t>{6});
  board->PushIn(0x88, std::vector<uint8_t>{7});
  struct Read {
    size_t asked;
    std::vector<uint8_t> got;
  };
  // A read of 2 takes part of the first packet; the next read gets only the remaining 3 even with
  // room for 8. Bytes 6 and 7, pushed separately, come in one read.
  const Read reads[] = {{2, {1, 2}}, {8, {3}}, {8, {4, 5}}, {8, {6, 7}}};
  for (const Read& r : reads) {
    Result got = CyBulk(h.get(), 0x88, std::vector<uint8_t>(r.asked));
    ASSERT_TRUE(got.ok);
    got.data.resize(got.returned);
    EXPECT_EQ(got.data, r.got);
  }
  EXPECT_EQ(board->InQueued(0x88), 0u);
}

// A scheduled packet wakes a read blocked without a time-out when it falls
// due, never before; one cancelled in time never comes, and an unplug drops
// what is still scheduled.
TEST_F(kelsimCyUsb, ScheduledPacketsComeWhenDue) {
  using Clock = std::chrono::steady_clock;
  auto board = Plug();
  Handle h(OpenPath(board->Path()));
  const auto due = Clock::now() + 200ms;
  board->ScheduleIn(0x82, {9, 8, 7}, due);
  // A time-out of 0 waits without limit, so only the packet falling due ends this read.
  Result got = CyBulk(h.get(), 0x82, std::vector<uint8_t>(8), 0);
  EXPECT_GE(Clock::now(), due);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.returned, 3u);

  const auto now = Clock::now();
  board->ScheduleIn(0x82, {1}, now - 1ms);
  board->ScheduleIn(0x82, {2, 2}, now + 1h);
  // Cancelling as of now drops the packet due in an hour and keeps the one already overdue.
  board->CancelScheduled(0x82, now);
  EXPECT_EQ(board->InQueued(0x82), 1u) << "only the packet already due stays";

  // Due already, but not yet looked at when the board goes.
  board->ScheduleIn(0x86, {3}, Clock::now() - 1ms);
  // An unplug drops what is still scheduled, even a packet that was already due.
  bus().Unplug(board);
  bus().Replug(board);
  EXPECT_EQ(board->InQueued(0x86), 0u);
}

}  // namespace
