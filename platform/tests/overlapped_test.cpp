#include "win/overlapped.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_driver.h"
#include "win/power.h"
#include "win/waitable.h"

namespace {

using faketest::FakeDriver;

// A manual-reset, unsignaled event tied to ov, so both GetOverlappedResult and WaitForSingleObject
// see the completion; records is the 4-byte output buffer.
struct Wait {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  uint8_t records[4] = {};
  Wait() { ov.hEvent = event; }
  ~Wait() { CloseHandle(event); }
};

class Overlapped : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = CreateFileA(faketest::kPaths[0], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // A test may close file_ itself and set it to INVALID_HANDLE_VALUE.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    // Held() of 0 means no request was left pending in the driver.
    EXPECT_EQ(driver_.Held(), 0u);
  }
  BOOL Issue(Wait& w, DWORD code = faketest::kWait) {
    DWORD returned = 0;
    return DeviceIoControl(file_, code, nullptr, 0, w.records, sizeof w.records, &returned, &w.ov);
  }
  FakeDriver& driver_ = FakeDriver::Instance();
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(Overlapped, APendingRequestCompletesThroughGetOverlappedResult) {
  Wait w;
  EXPECT_FALSE(Issue(w));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD bytes = 99;
  EXPECT_FALSE(GetOverlappedResult(file_, &w.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
  // Completes from another thread while the waiting GetOverlappedResult blocks; the three bytes
  // give bytes == 3.
  std::thread release([&] {
    ASSERT_TRUE(driver_.WaitForWaits(1));
    driver_.Complete(ERROR_SUCCESS, {1, 2, 3});
  });
  EXPECT_TRUE(GetOverlappedResult(file_, &w.ov, &bytes, TRUE));
  release.join();
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(w.records[2], 3);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
}

TEST_F(Overlapped, FailureAndClosingTheFileReportTheirErrors) {
  Wait failed;
  EXPECT_FALSE(Issue(failed));
  // Completed before anyone waits, so the wait returns the driver's error at once.
  driver_.Complete(ERROR_NO_MORE_FILES);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &failed.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);

  Wait closed;
  EXPECT_FALSE(Issue(closed));
  // Closing the file with a request pending aborts it: the result reads as
  // ERROR_OPERATION_ABORTED, and bytes drops from 7 to 0.
  EXPECT_TRUE(CloseHandle(file_));
  file_ = INVALID_HANDLE_VALUE;
  bytes = 7;
  EXPECT_FALSE(GetOverlappedResult(file_, &closed.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(Overlapped, ARequestAnsweredAtOnceReturnsItsResult) {
  Wait w;
  w.records[0] = 9;
  DWORD returned = 0;
  const uint8_t in[2] = {5, 6};
  // kEcho answers at once: TRUE, 2 bytes echoed, event already signaled.
  EXPECT_TRUE(DeviceIoControl(file_, faketest::kEcho, in, 2, w.records, 4, &returned, &w.ov));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(w.records[1], 6);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(Issue(w, 0x00220108));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST(Power, RecordsCallsAndAnswersTheConfiguredResult) {
  // Clears the environment and the record, so only this test's three calls appear; the flags are
  // recorded as numbers (SHUTDOWN|FORCE is 5, REBOOT is 2).
  unsetenv("KEL_POWER_ACTIONS");
  win::ClearPowerCalls();
  EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0));
  win::SetExitWindowsResult(FALSE, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 7));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_EQ(
      win::PowerCalls(),
      (std::vector<std::string>{"ExitWindowsEx flags=5 reason=0", "ExitWindowsEx flags=2 reason=7",
                                "LookupPrivilegeValueA SeNoSuchPrivilege"}));
}

}  // namespace
