// Device files through the driver seam, against the tests' fake driver:
// enumeration, opening by path, requests and their cancel.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "win/handles.h"
#include "win/overlapped.h"
#include "win/setupapi.h"
#include "win/waitable.h"

namespace {

using faketest::FakeDriver;
using namespace std::chrono_literals;

// Touching the fake driver registers it on first use, so this must come before CreateFileA for the
// path to reach it.
HANDLE Open(const char* path) {
  FakeDriver::Instance();
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

// One DeviceIoControl outcome; error is read only on failure and is 0 on success.
struct Call {
  BOOL ok;
  DWORD error;
  DWORD returned;
};

Call Request(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
  // Count and last error start as marker values, so a call that leaves either unset shows the
  // marker instead of an earlier call's leftover.
  DWORD returned = 0xEEEE;
  SetLastError(0xDEAD);
  const BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, &returned, nullptr);
  return {ok, ok ? 0 : GetLastError(), returned};
}

class Devices : public ::testing::Test {
 protected:
  // TearDown checks that the driver holds no blocked or pending wait, so each test must end every
  // wait it starts.
  void SetUp() override {
    file = Open(faketest::kPaths[0]);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    EXPECT_EQ(driver.Held(), 0u);
  }
  // A request blocked on another thread, and its outcome.
  std::future<Call> BlockedWait(HANDLE h, size_t alreadyHeld = 0) {
    auto call = std::async(std::launch::async, [h] {
      uint8_t out[4];
      return Request(h, faketest::kWait, nullptr, 0, out, sizeof out);
    });
    // Returns only once alreadyHeld + 1 waits are held, so the request is surely blocked before it
    // is cancelled or completed; a second blocked request passes 1 and waits for two.
    EXPECT_TRUE(driver.WaitForWaits(alreadyHeld + 1));
    return call;
  }
  FakeDriver& driver = FakeDriver::Instance();
  HANDLE file = INVALID_HANDLE_VALUE;
};

TEST_F(Devices, EnumerationListsTheDriversPathsOfTheClass) {
  HDEVINFO set = SetupDiGetClassDevsA(&faketest::FakeInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  std::vector<std::string> paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &faketest::FakeInterface, i, &data);
       ++i) {
    std::vector<uint8_t> buffer(64);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof *detail;
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, 64, nullptr, nullptr));
    // The device path follows the four-byte cbSize field.
    paths.emplace_back(reinterpret_cast<const char*>(buffer.data() + 4));
  }
  // Enumeration ends by failing with ERROR_NO_MORE_ITEMS after the listed paths, which must come
  // in the driver's order.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(paths, std::vector<std::string>(std::begin(faketest::kPaths), std::end(faketest::kPaths)));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Devices, OpenReachesTheOwningDriverOrFailsWithItsError) {
  struct Case {
    const char* path;
    DWORD error;
  } cases[] = {
      {faketest::kPaths[1], ERROR_SUCCESS},
      {faketest::kLockedPath, ERROR_ACCESS_DENIED},  // the driver's refusal
      {"\\\\.\\FakeNone", ERROR_FILE_NOT_FOUND},     // owned, but no such device
      {"\\\\?\\nobody#owns#this", ERROR_FILE_NOT_FOUND},
  };
  // FakeNone has the driver's prefix, so the driver owns it and answers not found itself; the last
  // path is owned by no driver.
  for (const Case& c : cases) {
    SetLastError(0xDEAD);
    HANDLE h = Open(c.path);
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS) << c.path;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// A null buffer with a size is never sent as an empty one: the driver is
// not reached.
TEST_F(Devices, NullBufferWithASizeFailsWithNoAccess) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  struct Case {
    const void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    DWORD error;
  } cases[] = {
      {nullptr, 4, bytes, 4, ERROR_NOACCESS},
      {bytes, 4, nullptr, 4, ERROR_NOACCESS},
      {nullptr, 0, nullptr, 0, ERROR_SUCCESS},
      {bytes, 4, nullptr, 0, ERROR_SUCCESS},
  };
  // A null buffer passes only with a zero size, even when the other buffer is non-null with a
  // size.
  for (const Case& c : cases) {
    const Call call = Request(file, faketest::kEcho, c.in, c.inSize, c.out, c.outSize);
    EXPECT_EQ(call.error, c.error) << c.inSize << " " << c.outSize;
    EXPECT_EQ(call.ok != FALSE, c.error == ERROR_SUCCESS);
  }
  // The literal's two bytes fit the four-byte output, so the echo returns 2.
  const Call echoed = Request(file, faketest::kEcho, "ab", 2, bytes, 4);
  ASSERT_TRUE(echoed.ok);
  EXPECT_EQ(echoed.returned, 2u);
  EXPECT_EQ(bytes[1], 'b');
}

TEST_F(Devices, CancelEndsABlockedRequestOfThatFileOnly) {
  HANDLE other = Open(faketest::kPaths[1]);
  auto mine = BlockedWait(file);
  auto theirs = BlockedWait(other, 1);
  SetLastError(0xDEAD);
  EXPECT_TRUE(CancelIoEx(file, nullptr));
  const Call ended = mine.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.error, ERROR_OPERATION_ABORTED);
  // The other file's request is still blocked: its future is not ready and the driver holds that
  // one wait.
  EXPECT_EQ(theirs.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(driver.Held(), 1u);

  EXPECT_FALSE(CancelIoEx(file, nullptr)) << "nothing left in progress on the file";
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // Success ends just the remaining wait, so Complete answers 1 and the driver is empty for
  // TearDown.
  EXPECT_EQ(driver.Complete(ERROR_SUCCESS, {7}), 1);
  EXPECT_TRUE(theirs.get().ok);
  CloseHandle(other);
}

TEST_F(Devices, CancelOfOneOverlappedRequestLeavesTheOthers) {
  // Both requests share one manual-reset event, so each outcome is read per OVERLAPPED through
  // GetOverlappedResult.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED first{}, second{};
  first.hEvent = second.hEvent = event;
  uint8_t out[2][4];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file, faketest::kWait, nullptr, 0, out[0], 4, &returned, &first));
  EXPECT_FALSE(DeviceIoControl(file, faketest::kWait, nullptr, 0, out[1], 4, &returned, &second));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);

  // Naming an OVERLAPPED cancels only that request; a repeat cancel of it then finds nothing.
  EXPECT_TRUE(CancelIoEx(file, &first));
  EXPECT_FALSE(GetOverlappedResult(file, &first, &returned, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetOverlappedResult(file, &second, &returned, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_FALSE(CancelIoEx(file, &first));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  // A null OVERLAPPED cancels everything still pending on the file.
  EXPECT_TRUE(CancelIoEx(file, nullptr));
  EXPECT_FALSE(GetOverlappedResult(file, &second, &returned, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  CloseHandle(event);
}

TEST_F(Devices, CancelNeedsADeviceFile) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Invalid, null and non-device handles are each refused with ERROR_INVALID_HANDLE.
  for (HANDLE h : {INVALID_HANDLE_VALUE, HANDLE{nullptr}, event}) {
    SetLastError(0xDEAD);
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  CloseHandle(event);
}

}  // namespace
