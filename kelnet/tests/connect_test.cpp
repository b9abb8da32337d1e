// KNT_Connect interrupted by a signal: the connect already under way is
// waited for, never started again. The test program's own connect() stands
// in front of the C library's (the library calls it through its symbol
// table) to count the calls each thread makes.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "fixture.h"

using namespace kntest;

namespace {

thread_local int tConnectCalls = 0;
std::atomic<bool> gSignalled{false};

void OnSignal(int) { gSignalled = true; }

// Whether thread `tid` of this process is inside system call `number`.
bool InSyscall(pid_t tid, long number) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return f >> current && current == number;
}

sockaddr_in Loopback(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kelsim::net::kBasePort);
  a.sin_addr.s_addr = inet_addr(address.c_str());
  return a;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address,
                                                           socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  ++tConnectCalls;
  return next(fd, address, length);
}

TEST(KelnetConnect, InterruptedConnectIsAwaitedNotStartedAgain) {
  // A listener whose accept queue is full drops a new SYN, so a connect to
  // it waits for the SYN to go out again (a second later): long enough to be
  // interrupted, and it completes once the queue has room.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  std::string address;
  for (const std::string& candidate : CandidateAddresses()) {
    sockaddr_in a = Loopback(candidate);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      address = candidate;
      break;
    }
  }
  ASSERT_FALSE(address.empty());
  ASSERT_EQ(listen(listener, 0), 0);  // a queue of one
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback(address);
  connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{filler, POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);  // in the queue: it is full now

  struct sigaction action {}, old {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the connect returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  std::atomic<pid_t> tid{0};
  KNT_HANDLE h = nullptr;
  DWORD error = 0;
  int calls = 0;
  std::thread caller([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    h = KNT_Connect(address.c_str(), 0);
    error = GetLastError();
    calls = tConnectCalls;
  });
  EXPECT_TRUE(WaitFor([&] { return tid != 0 && InSyscall(tid, SYS_connect); }, 30s));
  pthread_kill(caller.native_handle(), SIGUSR1);
  EXPECT_TRUE(WaitFor([&] { return gSignalled.load(); }, 30s));
  int taken = accept(listener, nullptr, nullptr);  // the filler: room for the next SYN
  caller.join();
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_NE(h, nullptr) << "last error " << error;
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  close(taken);
  close(filler);
  close(listener);
}
