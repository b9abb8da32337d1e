#include "win/overlapped.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kelsim/portio.h"
#include "win/power.h"
#include "win/waitable.h"

namespace {

namespace portio = kelsim::portio;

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
    card_ = portio::AddCard(0x0E50, 0x300);
    file_ = CreateFileA(portio::CardPath(card_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  BOOL Issue(Wait& w) {
    DWORD returned = 0;
    return DeviceIoControl(file_, portio::kIrqWait, nullptr, 0, w.records, sizeof w.records,
                           &returned, &w.ov);
  }
  int card_ = 0;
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
  std::thread fire([&] {
    ASSERT_TRUE(portio::WaitForPending(card_, 1, 10000));
    portio::FireInterrupt(card_, {1, 2, 3});
  });
  EXPECT_TRUE(GetOverlappedResult(file_, &w.ov, &bytes, TRUE));
  fire.join();
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(w.records[2], 3);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
}

TEST_F(Overlapped, FailureAndClosingTheFileReportTheirErrors) {
  Wait failed;
  EXPECT_FALSE(Issue(failed));
  portio::FireInterrupt(card_, {}, ERROR_NO_MORE_FILES);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &failed.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);

  Wait closed;
  EXPECT_FALSE(Issue(closed));
  EXPECT_TRUE(CloseHandle(file_));
  EXPECT_FALSE(GetOverlappedResult(file_, &closed.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(Overlapped, ARequestAnsweredAtOnceReturnsItsResult) {
  Wait w;
  portio::ScriptNextWait(card_, {0, {9}});
  EXPECT_TRUE(Issue(w));
  EXPECT_EQ(w.records[0], 9);
  portio::ScriptNextWait(card_, {ERROR_GEN_FAILURE, {}});
  EXPECT_FALSE(Issue(w));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST(Power, RecordsCallsAndAnswersTheConfiguredResult) {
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
