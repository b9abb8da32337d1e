/*
 * Tests for base behaviour: the thread-local last error, the handle table's rules for closed and
 * reused handles, the semaphore and event wait semantics, caller-memory copies that report bad
 * addresses, and the mapping from Windows library names to shared-object file names.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>

#include "win/callermem.h"
#include "win/handles.h"
#include "win/module.h"
#include "win/sync.h"

TEST(LastError, IsPerThread) {
  SetLastError(87);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  // A new thread starts with a last error of 0 and does not see the 87 set by this thread.
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 87u);
}

TEST(Handles, ClosedOrUnknownHandleFailsWithInvalidHandle) {
  HANDLE h = win::InsertHandle(std::make_shared<win::KernelObject>());
  EXPECT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD returned = 7;
  // A closed handle fails every call the same way an unknown one does, not only CloseHandle.
  EXPECT_FALSE(DeviceIoControl(h, 0x220000, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, 0, nullptr, 0, nullptr, 0, nullptr, nullptr));
}

TEST(Handles, ValuesAreNeverReused) {
  HANDLE a = win::InsertHandle(std::make_shared<win::KernelObject>());
  CloseHandle(a);
  HANDLE b = win::InsertHandle(std::make_shared<win::KernelObject>());
  EXPECT_NE(a, b);
  CloseHandle(b);
}

TEST(Handles, UnownedPathIsNotFound) {
  SetLastError(0);
  EXPECT_EQ(CreateFileA("\\\\?\\nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Semaphore, ReleasePastMaximumFailsAndKeepsCount) {
  win::Semaphore s(0, 2);
  LONG previous = -1;
  EXPECT_TRUE(s.Release(2, &previous));
  EXPECT_EQ(previous, 0);
  // The count already sits at the maximum of 2, so releasing 1 more must fail. The waits below
  // show the count stayed at 2.
  EXPECT_FALSE(s.Release(1));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);
}

TEST(Semaphore, WaitIsReleasedByAnotherThread) {
  win::Semaphore s(0, 1);
  // The release can come before or after Wait starts sleeping, and Wait must succeed either way.
  std::thread t([&] { s.Release(); });
  EXPECT_EQ(s.Wait(INFINITE), WAIT_OBJECT_0);
  t.join();
}

TEST(Event, AutoResetReleasesOneWaitManualResetStays) {
  win::Event autoEvent(false, true);
  EXPECT_EQ(autoEvent.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(autoEvent.Wait(0), WAIT_TIMEOUT);
  win::Event manual(true, false);
  EXPECT_EQ(manual.Wait(1), WAIT_TIMEOUT);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  manual.Reset();
  EXPECT_EQ(manual.Wait(0), WAIT_TIMEOUT);
}

TEST(CallerMemory, BadAddressIsReportedNotFaulted) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  char buf[16] = "abc";
  EXPECT_FALSE(win::CopyFromCaller(buf, page, 4));
  EXPECT_FALSE(win::CopyToCaller(page, buf, 4));
  // Address 8 lies in the unmapped lowest page, so the copy must fail instead of faulting.
  EXPECT_FALSE(win::CopyFromCaller(buf, reinterpret_cast<void*>(8), 4));
  char out[4] = {};
  EXPECT_TRUE(win::CopyToCaller(out, buf, 4));
  EXPECT_STREQ(out, "abc");
  // A zero-length copy from null succeeds, because no byte is touched.
  EXPECT_TRUE(win::CopyFromCaller(out, nullptr, 0));
  munmap(page, 4096);
}

// The versioned file first: an install without the development links
// (lib<name>.so) holds only that one for each library.
TEST(Module, WindowsNamesMapToOurFiles) {
  using Files = std::array<std::string, 2>;
  EXPECT_EQ(win::LibraryFileNames("WinUSB.dll"), (Files{"libwinusb.so.1", "libwinusb.so"}));
  EXPECT_EQ(win::LibraryFileNames("Kelport.dll"), (Files{"libkelport.so.1", "libkelport.so"}));
  // The directory part is dropped for both separator kinds, and the name is lowercased.
  EXPECT_EQ(win::LibraryFileNames("..\\x/Kelbus.dll"), (Files{"libkelbus.so.1", "libkelbus.so"}));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}
