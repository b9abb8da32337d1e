// Disconnect and reconnect in a loop: no descriptor and no thread is left
// behind (run under asan and tsan by .ci/run).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "fixture.h"

using namespace kntest;

namespace {
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
}  // namespace

TEST(KelnetLifecycle, ReconnectLoopLeavesNoDescriptorOrThread) {
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  const size_t fds = Entries("/proc/self/fd"), tasks = Entries("/proc/self/task");
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i) {
    KNT_HANDLE h = KNT_Connect(device->Address().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
    ASSERT_THAT(KNT_DIO_Write1(h, i % 48, 1), IsResult(ERROR_SUCCESS));
    ASSERT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  }
  // The device's side of each connection ends on its own thread.
  ASSERT_TRUE(device->WaitForClosed(kRounds, 10s));
  EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/task") == tasks; })) << Entries("/proc/self/task") << " vs " << tasks;
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
}

TEST(KelnetLifecycle, DroppedConnectionThenDisconnect) {
  // A request whose connection drops ends with 2250 as the drop is seen,
  // however long its time-out and however busy the machine.
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  const size_t fds = Entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    KNT_HANDLE h = KNT_Connect(device->Address().c_str(), 0);
    ASSERT_NE(h, nullptr);
    device->Script({Fault::Kind::CloseAfter});
    ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(KNT_DIO_Write1(h, 1, 1), IsResult(NERR_NOT_CONNECTED));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  }
  ASSERT_TRUE(device->WaitForClosed(20, 10s));
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
}

TEST(KelnetLifecycle, DropThenDisconnectClosesOnlyItsOwnSocket) {
  // The read thread only shuts the socket down on a drop; the one close
  // comes after both threads are joined. A descriptor opened meanwhile
  // (Linux hands out the lowest free number) must survive the disconnect.
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  KNT_HANDLE h = KNT_Connect(device->Address().c_str(), 0);
  ASSERT_NE(h, nullptr);
  device->Script({Fault::Kind::CloseAfter});
  ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(KNT_DIO_Write1(h, 1, 1), IsResult(NERR_NOT_CONNECTED));  // the connection has dropped
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  ASSERT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  EXPECT_NE(fcntl(other[0], F_GETFD), -1);
  EXPECT_NE(fcntl(other[1], F_GETFD), -1);
  EXPECT_EQ(write(other[1], "x", 1), 1);
  close(other[0]);
  close(other[1]);
}
