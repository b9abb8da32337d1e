// The WinUSB stand-in, bound at run time as the libraries bind it.
#include <future>

#include "sim_fixture.h"
#include "win/module.h"
#include "win/winusb.h"

namespace {

using namespace simtest;
using kelsim::RequestKind;
using kelsim::Transport;
using namespace std::chrono_literals;

// The exports the libraries look up; both export tests walk this list.
const char* const kEntryPoints[] = {
    "WinUsb_Initialize",     "WinUsb_Free",     "WinUsb_ControlTransfer",
    "WinUsb_GetDescriptor",  "WinUsb_QueryInterfaceSettings",
    "WinUsb_QueryPipe",      "WinUsb_WritePipe", "WinUsb_ReadPipe"};

// Filled in SetUp in the same order as the names; a missing export would leave a null pointer
// here.
struct WinUsbApi {
  PFN_WinUsb_Initialize Initialize;
  PFN_WinUsb_Free Free;
  PFN_WinUsb_ControlTransfer ControlTransfer;
  PFN_WinUsb_GetDescriptor GetDescriptor;
  PFN_WinUsb_QueryInterfaceSettings QueryInterfaceSettings;
  PFN_WinUsb_QueryPipe QueryPipe;
  PFN_WinUsb_WritePipe WritePipe;
  PFN_WinUsb_ReadPipe ReadPipe;
};

// Gives null for a name the module does not export, so a bad lookup shows as a null member rather
// than a failure here.
template <class F>
F Bind(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

class WinUsbStandIn : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    module = LoadLibraryA("WinUSB.dll");
    ASSERT_NE(module, nullptr);
    api = {Bind<PFN_WinUsb_Initialize>(module, "WinUsb_Initialize"),
           Bind<PFN_WinUsb_Free>(module, "WinUsb_Free"),
           Bind<PFN_WinUsb_ControlTransfer>(module, "WinUsb_ControlTransfer"),
           Bind<PFN_WinUsb_GetDescriptor>(module, "WinUsb_GetDescriptor"),
           Bind<PFN_WinUsb_QueryInterfaceSettings>(module, "WinUsb_QueryInterfaceSettings"),
           Bind<PFN_WinUsb_QueryPipe>(module, "WinUsb_QueryPipe"),
           Bind<PFN_WinUsb_WritePipe>(module, "WinUsb_WritePipe"),
           Bind<PFN_WinUsb_ReadPipe>(module, "WinUsb_ReadPipe")};
    // Error 2 is what this board's calls fail with once it is unplugged; the unplug test expects
    // it.
    board = bus().Plug({.pid = 0x8045, .transport = Transport::WinUsb, .removalError = 2});
    // A share mode of 0 opens the device file for exclusive use.
    file = std::make_unique<Handle>(OpenPath(board->Path(), 0));
    ASSERT_TRUE(file->valid());
    ASSERT_TRUE(api.Initialize(file->get(), &iface));
  }
  // The interface is freed before the file it was made from is closed, and both go before the
  // machine reset. A test that frees iface itself sets it to null so it is not freed twice.
  void TearDown() override {
    if (iface != nullptr) api.Free(iface);
    file.reset();
    BusTest::TearDown();
  }

  Result Read(UCHAR pipe, ULONG size) {
    Result r;
    // Prefilled with 0xEE so bytes the read did not write stay visible.
    r.data.assign(size, 0xEE);
    // 0xDEAD shows up if a failing call leaves the last error unset.
    SetLastError(0xDEAD);
    r.ok = api.ReadPipe(iface, pipe, r.data.data(), size, &r.returned, nullptr) != FALSE;
    r.error = r.ok ? 0 : GetLastError();
    return r;
  }

  Result Write(UCHAR pipe, std::vector<uint8_t> data) {
    Result r;
    SetLastError(0xDEAD);
    r.ok = api.WritePipe(iface, pipe, data.data(), static_cast<ULONG>(data.size()), &r.returned,
                         nullptr) != FALSE;
    r.error = r.ok ? 0 : GetLastError();
    return r;
  }

  // One buffer serves both directions: sent for OUT requests, filled for IN ones, and returned in
  // r.data either way.
  Result Control(WINUSB_SETUP_PACKET setup, std::vector<uint8_t> data) {
    Result r;
    SetLastError(0xDEAD);
    r.ok = api.ControlTransfer(iface, setup, data.data(), static_cast<ULONG>(data.size()),
                               &r.returned, nullptr) != FALSE;
    r.error = r.ok ? 0 : GetLastError();
    r.data = std::move(data);
    return r;
  }

  HMODULE module = nullptr;
  WinUsbApi api{};
  std::shared_ptr<kelsim::UsbBoard> board;
  std::unique_ptr<Handle> file;
  WINUSB_INTERFACE_HANDLE iface = nullptr;
};

TEST_F(WinUsbStandIn, LibraryExportsTheEightEntryPoints) {
  for (const char* name : kEntryPoints) EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  // A name the module does not export gives null.
  EXPECT_EQ(GetProcAddress(module, "Fail"), nullptr);
}

TEST_F(WinUsbStandIn, PartialLibraryLacksQueryPipe) {
  HMODULE partial = LoadLibraryA("WinUSB_partial.dll");
  ASSERT_NE(partial, nullptr);
  for (const char* name : kEntryPoints) {
    const bool present = GetProcAddress(partial, name) != nullptr;
    EXPECT_EQ(present, std::string(name) != "WinUsb_QueryPipe") << name;
  }
  // WinUsb_ReadPipe, the last lookup, succeeds, so this expects the error from the failed
  // WinUsb_QueryPipe lookup to survive that later successful lookup.
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  FreeLibrary(partial);
}

TEST_F(WinUsbStandIn, GetDescriptorIsAStandardControlReadOnTheWinUsbWire) {
  UCHAR descriptor[18] = {};
  ULONG got = 0;
  ASSERT_TRUE(api.GetDescriptor(iface, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0x0409, descriptor, 18, &got));
  EXPECT_EQ(got, 18u);
  // Bytes 10 and 11 of a USB device descriptor hold idProduct, little-endian, so they must match
  // the pid plugged in SetUp.
  EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), 0x8045);
  auto log = board->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].wire, kelsim::Wire::WinUsb);
  EXPECT_EQ(log[0].kind, RequestKind::ControlIn);
  // A standard GET_DESCRIPTOR: device-to-host, request 6, descriptor type 1 in the high byte of
  // wValue, the language ID in wIndex, and 18 bytes asked for. The WinUSB wire carries no CyUSB
  // header.
  EXPECT_EQ(log[0].setup, (kelsim::SetupPacket{0x80, 6, 0x0100, 0x0409, 18}));
  EXPECT_TRUE(log[0].header.empty());
}

TEST_F(WinUsbStandIn, ControlTransfersReachTheFirmwareTable) {
  std::vector<uint8_t> got;
  // The handler records the OUT data stage it receives; returned must then count all three bytes.
  board->OnControl(0x21, kelsim::Direction::Out, [&](const kelsim::SetupPacket&, auto data) {
    got.assign(data.begin(), data.end());
    return kelsim::Reply{};
  });
  Result w = Control({0x40, 0x21, 1, 2, 3}, {4, 5, 6});
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.returned, 3u);
  EXPECT_EQ(got, (std::vector<uint8_t>{4, 5, 6}));

  Result name = Control({0xC0, 0x06, 0x0302, 0, 4}, std::vector<uint8_t>(4));
  ASSERT_TRUE(name.ok);
  EXPECT_EQ(name.returned, 4u);
  EXPECT_EQ(name.data, (std::vector<uint8_t>{22, 3, 'B', 0}));

  // A request the board does not answer fails with error 31 (ERROR_GEN_FAILURE) and moves no
  // bytes.
  Result stall = Control({0xC0, 0x77, 0, 0, 2}, std::vector<uint8_t>(2));
  EXPECT_FALSE(stall.ok);
  EXPECT_EQ(stall.error, 31u);
  EXPECT_EQ(stall.returned, 0u);
}

TEST_F(WinUsbStandIn, InterfaceListsTheBoardsPipes) {
  USB_INTERFACE_DESCRIPTOR d{};
  ASSERT_TRUE(api.QueryInterfaceSettings(iface, 0, &d));
  EXPECT_EQ(d.bNumEndpoints, kelsim::DefaultPipes().size());
  // Pipe index i reports the address of DefaultPipes()[i], and every pipe is bulk.
  for (UCHAR i = 0; i < d.bNumEndpoints; ++i) {
    WINUSB_PIPE_INFORMATION p{};
    ASSERT_TRUE(api.QueryPipe(iface, 0, i, &p));
    EXPECT_EQ(p.PipeId, kelsim::DefaultPipes()[i].address);
    EXPECT_EQ(p.PipeType, UsbdPipeTypeBulk);
  }
  WINUSB_PIPE_INFORMATION p{};
  // One index past the last pipe, and alternate setting 1, both end with ERROR_NO_MORE_ITEMS.
  EXPECT_FALSE(api.QueryPipe(iface, 0, d.bNumEndpoints, &p));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(api.QueryInterfaceSettings(iface, 1, &d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(WinUsbStandIn, PipesMoveBytesInTheirDirectionOnly) {
  board->PushIn(0x86, std::vector<uint8_t>{9, 8, 7});
  // Reading 2 of the 3 queued bytes returns the first two.
  Result r = Read(0x86, 2);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{9, 8}));
  Result w = Write(0x02, {1, 2, 3});
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.returned, 3u);
  EXPECT_EQ(board->TakeOut(0x02), (std::vector<uint8_t>{1, 2, 3}));
  // Bit 7 of a USB endpoint address marks an IN pipe, so reading OUT pipe 0x02 or writing IN pipe
  // 0x86 is refused.
  EXPECT_EQ(Read(0x02, 2).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Write(0x86, {1}).error, ERROR_INVALID_PARAMETER);
  auto log = board->Log();
  // Only the first two entries, the read and the write, are checked; the refused calls are not
  // asserted on.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].kind, RequestKind::BulkIn);
  EXPECT_EQ(log[0].endpoint, 0x86);
  EXPECT_EQ(log[1].outData, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(WinUsbStandIn, FaultsApplyOnTheWinUsbWireToo) {
  // A fault with error 0 makes the call fail while leaving the last error at 0.
  board->InjectFault({.kind = RequestKind::ControlIn, .error = 0});
  UCHAR descriptor[18];
  ULONG got = 99;
  SetLastError(0xDEAD);
  EXPECT_FALSE(api.GetDescriptor(iface, 1, 0, 0x0409, descriptor, 18, &got));
  EXPECT_EQ(GetLastError(), 0u);
  // The byte count is cleared on failure: 99 must become 0.
  EXPECT_EQ(got, 0u);
}

// A pipe read that fails part way gives its caller the count it moved.
TEST_F(WinUsbStandIn, PipeReadFailingPartWayReportsItsBytes) {
  board->PushIn(0x86, std::vector<uint8_t>{9, 8, 7});
  // The fault lets 2 of the 3 queued bytes through before failing, so the third buffer byte keeps
  // its 0xEE fill.
  board->InjectFault({.kind = RequestKind::BulkIn, .action = kelsim::Fault::Action::ShortFail,
                      .error = ERROR_OPERATION_ABORTED, .bytes = 2});
  Result r = Read(0x86, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, DWORD{ERROR_OPERATION_ABORTED});
  EXPECT_EQ(r.returned, 2u);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{9, 8, 0xEE}));
}

TEST_F(WinUsbStandIn, UnplugReleasesABlockedReadAndFailsLaterCalls) {
  auto blocked = std::async(std::launch::async, [this] { return Read(0x86, 64); });
  // The unplug must come only once the read is really blocked; otherwise it could test a read that
  // had not started.
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  bus().Unplug(board);
  Result r = blocked.get();
  EXPECT_FALSE(r.ok);
  // The blocked read, and every later call on the same interface or file, fails with the board's
  // removalError of 2.
  EXPECT_EQ(r.error, 2u);
  EXPECT_EQ(Write(0x02, {1}).error, 2u);
  USB_INTERFACE_DESCRIPTOR d{};
  EXPECT_FALSE(api.QueryInterfaceSettings(iface, 0, &d));
  EXPECT_EQ(GetLastError(), 2u);
  WINUSB_INTERFACE_HANDLE again = nullptr;
  EXPECT_FALSE(api.Initialize(file->get(), &again));
  EXPECT_EQ(GetLastError(), 2u);
}

// WinUSB reads have no time-out: CancelIoEx on the device file ends a pipe
// read blocked on an interface of that file.
TEST_F(WinUsbStandIn, CancelOnTheFileEndsABlockedPipeRead) {
  auto blocked = std::async(std::launch::async, [this] { return Read(0x86, 64); });
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  SetLastError(0xDEAD);
  EXPECT_TRUE(CancelIoEx(file->get(), nullptr));
  Result r = blocked.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(r.returned, 0u);
  // The board's log records the cancelled read with the same error.
  EXPECT_EQ(board->Log().back().error, ERROR_OPERATION_ABORTED);

  // With no request in progress, the cancel reports ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(file->get(), nullptr)) << "nothing in progress any more";
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_FALSE(CancelIoEx(iface, nullptr)) << "an interface handle is no file";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  board->PushIn(0x86, std::vector<uint8_t>{5});
  EXPECT_EQ(Read(0x86, 4).returned, 1u) << "the pipe works after the cancel";
}

// A read held at the board's door was not yet issued when the file's
// requests were cancelled: that cancel misses it, the next one ends it.
TEST_F(WinUsbStandIn, ReadHeldAtTheDoorMissesACancelThatCameFirst) {
  // Reads on 0x86 wait at the board's door until ReleaseReads, before they count as issued.
  board->HoldReads(0x86);
  auto held = std::async(std::launch::async, [this] { return Read(0x86, 64); });
  ASSERT_TRUE(board->WaitHeldReads(0x86, 1, 10s));
  EXPECT_TRUE(CancelIoEx(file->get(), nullptr));
  // The cancel is counted even though it finds no issued read to end.
  EXPECT_EQ(board->Cancels(), 1u);
  board->ReleaseReads(0x86);
  ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, 10s));
  // A zero wait shows the released read is still pending after the first cancel.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(CancelIoEx(file->get(), nullptr));
  EXPECT_EQ(held.get().error, DWORD{ERROR_OPERATION_ABORTED});
  EXPECT_EQ(board->Cancels(), 2u);
}

TEST_F(WinUsbStandIn, HandlesOfTheWrongKindAreRefused) {
  // A CyUSB board's file is not a WinUSB device, so Initialize refuses it.
  auto cy = bus().Plug({.pid = 0x8040});
  Handle cyFile(OpenPath(cy->Path()));
  WINUSB_INTERFACE_HANDLE h = nullptr;
  EXPECT_FALSE(api.Initialize(cyFile.get(), &h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Free takes only interface handles; a file handle is refused.
  EXPECT_FALSE(api.Free(file->get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // CyUSB requests on an interface handle fail as on Windows: it is no file.
  uint8_t word[4] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(iface, IOCTL_CYUSB_BUS_SPEED, word, 4, word, 4, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A freed interface handle is refused a second time. Clearing iface stops TearDown from freeing
  // it again.
  ASSERT_TRUE(api.Free(iface));
  EXPECT_FALSE(api.Free(iface));
  iface = nullptr;
}

}  // namespace
