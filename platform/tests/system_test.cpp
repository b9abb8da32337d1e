// The machine's memory and the calling thread's priority.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "result_code.h"
#include "win/sysinfo.h"
#include "win/threads.h"

namespace {

TEST(SystemMemory, TotalIsTheMachinesMemory) {
  MEMORYSTATUSEX status{.dwLength = sizeof(MEMORYSTATUSEX), .ullAvailPhys = 7};
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_EQ(status.ullTotalPhys % 1024, 0u);
  // A 64-bit process's page count is the machine's own; a 32-bit one's is cut
  // to 32 bits under an emulator.
  if (sizeof(long) == 8) {
    EXPECT_EQ(status.ullTotalPhys,
              uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)));
  }
  EXPECT_EQ(status.ullAvailPhys, 0u) << "nothing but the total is filled";
  EXPECT_EQ(status.dwLength, sizeof(MEMORYSTATUSEX));
}

TEST(SystemMemory, ARecordOfAnotherSizeIsRefused) {
  MEMORYSTATUSEX status{.dwLength = sizeof(MEMORYSTATUSEX) - 8};
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(status.ullTotalPhys, 0u);
  EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
}

// Run on a thread of its own, which ends with whatever priority it got.
TEST(ThreadPriority, TimeCriticalIsTheRealTimePolicyWhereGranted) {
  std::thread([] {
    SetLastError(0);
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
      EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
      EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    } else {
      EXPECT_THAT(GetLastError(), IsResult(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  }).join();
}

TEST(ThreadPriority, OnlyTheCallingThreadAndTheTwoLevels) {
  EXPECT_FALSE(SetThreadPriority(INVALID_HANDLE_VALUE, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 2));
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
