// Events and semaphores: who a signal releases, the maximum count, time-outs,
// and many threads at once (run under ThreadSanitizer by the tsan preset).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_for.h"
#include "win/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kel_test::WaitFor;

// True while thread `tid` of this process is inside a futex wait: asleep on
// an event or a semaphore.
bool SleepsOnFutex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return f >> number && number == SYS_futex;
}

// The times thread `tid` of this process has gone to sleep.
long VoluntarySwitches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// SIGUSR1 handled by `handler` while this lives; its former handling after.
class TSignalHandler {
 public:
  explicit TSignalHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGUSR1, &action, &old_) == 0;
  }
  ~TSignalHandler() {
    if (installed_) sigaction(SIGUSR1, &old_, nullptr);
  }
  TSignalHandler(const TSignalHandler&) = delete;
  TSignalHandler& operator=(const TSignalHandler&) = delete;
  bool Installed() const { return installed_; }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

// Threads that each call wait() once and count how many came back with
// WAIT_OBJECT_0.
class Waiters {
 public:
  Waiters(int n, const std::function<DWORD()>& wait) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, wait] {
        {
          std::lock_guard guard(lock_);
          tids_.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
        }
        if (wait() == WAIT_OBJECT_0) ++released_;
        ++returned_;
      });
    }
  }
  ~Waiters() { Join(); }
  // Every waiter asleep in its wait.
  bool AllAsleep() {
    return WaitFor([&] {
      std::lock_guard guard(lock_);
      if (tids_.size() != threads_.size()) return false;
      for (pid_t t : tids_) {
        if (!SleepsOnFutex(t)) return false;
      }
      return true;
    });
  }
  int Released() const { return released_.load(); }
  int Returned() const { return returned_.load(); }
  pid_t Tid(size_t i) {
    std::lock_guard guard(lock_);
    return tids_.at(i);
  }
  void Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::mutex lock_;
  std::vector<pid_t> tids_;
  std::atomic<int> released_{0};
  std::atomic<int> returned_{0};
  std::vector<std::thread> threads_;
};

constexpr int kWaiters = 6;
constexpr DWORD kLong = 60000;  // a wait that only a signal ends within a test's run

}  // namespace

TEST(SyncEvent, AutoResetReleasesExactlyOneSleeperPerSet) {
  win::Event e(false, false);
  Waiters w(kWaiters, [&] { return e.Wait(kLong); });
  ASSERT_TRUE(w.AllAsleep());
  for (int set = 1; set <= kWaiters; ++set) {
    e.Set();
    ASSERT_TRUE(WaitFor([&] { return w.Released() >= set; })) << "set " << set;
    EXPECT_EQ(w.Released(), set);
  }
  w.Join();
  EXPECT_EQ(w.Released(), kWaiters);
  // One release per Set: had a Set released two, the last Set would have
  // found nobody and left the event signalled.
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(SyncEvent, ManualResetReleasesEverySleeperAndStaysSet) {
  win::Event e(true, false);
  Waiters w(kWaiters, [&] { return e.Wait(kLong); });
  ASSERT_TRUE(w.AllAsleep());
  e.Set();
  // Long before their own time-outs: a sleeper the Set did not wake would
  // find the event set only then.
  EXPECT_TRUE(WaitFor([&] { return w.Released() == kWaiters; }));
  w.Join();
  EXPECT_EQ(w.Released(), kWaiters);
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
  e.Reset();
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(SyncEvent, SetWithNobodyWaitingIsKeptForTheNextWait) {
  win::Event autoEvent(false, false), manual(true, false);
  autoEvent.Set();
  autoEvent.Set();  // already set: changes nothing
  EXPECT_EQ(autoEvent.Wait(kLong), WAIT_OBJECT_0);
  EXPECT_EQ(autoEvent.Wait(0), WAIT_TIMEOUT);
  manual.Set();
  manual.Reset();
  EXPECT_EQ(manual.Wait(0), WAIT_TIMEOUT);
}

TEST(SyncSemaphore, MaximumCountTable) {
  struct Case {
    LONG initial, maximum, release;
    bool ok;
    DWORD error;       // last error when refused
    LONG countAfter;   // what the waits then take
  };
  const Case cases[] = {
      {0, 1, 1, true, 0, 1},
      {1, 1, 1, false, ERROR_TOO_MANY_POSTS, 1},
      {0, 3, 3, true, 0, 3},
      {1, 3, 3, false, ERROR_TOO_MANY_POSTS, 1},
      {2, 5, 3, true, 0, 5},
      {0, 0x0FFFFFFF, 0x0FFFFFFF, true, 0, 0x0FFFFFFF},
      {5, 0x7FFFFFFF, 0x7FFFFFFF, false, ERROR_TOO_MANY_POSTS, 5},
      {1, 4, 0, false, ERROR_INVALID_PARAMETER, 1},
      {1, 4, -2, false, ERROR_INVALID_PARAMETER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial " << c.initial << " maximum " << c.maximum
                                    << " release " << c.release);
    win::Semaphore s(c.initial, c.maximum);
    LONG previous = -1;
    SetLastError(0);
    EXPECT_EQ(s.Release(c.release, &previous), c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(previous, c.ok ? c.initial : -1);  // untouched when refused
    // Count what is there without taking millions one by one: release the
    // rest up to the maximum must succeed exactly when the count is right.
    if (c.countAfter < c.maximum) {
      EXPECT_FALSE(s.Release(c.maximum - c.countAfter + 1));
      EXPECT_TRUE(s.Release(c.maximum - c.countAfter));
    } else {
      EXPECT_FALSE(s.Release(1));
    }
  }
}

TEST(SyncSemaphore, ReleaseOfKWakesKSleepers) {
  win::Semaphore s(0, 100);
  Waiters w(kWaiters, [&] { return s.Wait(kLong); });
  ASSERT_TRUE(w.AllAsleep());
  ASSERT_TRUE(s.Release(2));
  ASSERT_TRUE(WaitFor([&] { return w.Released() == 2; }));
  ASSERT_TRUE(s.Release(kWaiters - 2));
  w.Join();
  EXPECT_EQ(w.Released(), kWaiters);
  EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);  // every count taken, none lost or made up
}

TEST(SyncTimeouts, WaitsEndAtTheirTimeoutOnlyWhenNothingCame) {
  win::Event autoEvent(false, false), manual(true, false);
  win::Semaphore sem(0, 1);
  const std::vector<std::pair<const char*, std::function<DWORD(DWORD)>>> objects = {
      {"auto-reset event", [&](DWORD ms) { return autoEvent.Wait(ms); }},
      {"manual-reset event", [&](DWORD ms) { return manual.Wait(ms); }},
      {"semaphore", [&](DWORD ms) { return sem.Wait(ms); }},
  };
  for (const auto& [name, wait] : objects) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wait(0), WAIT_TIMEOUT);
    for (DWORD ms : {1u, 30u, 1100u}) {  // under, at and over a second
      const auto start = Clock::now();
      EXPECT_EQ(wait(ms), WAIT_TIMEOUT);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms));
    }
  }
}

namespace {

// One unsignalled object of each kind, with a wait on it and its signal.
class EachKind {
 public:
  struct Object {
    const char* name;
    std::function<DWORD(DWORD)> wait;
    std::function<void()> signal;
  };
  std::vector<Object> Objects() {
    return {
        {"auto-reset event", [this](DWORD ms) { return autoEvent_.Wait(ms); },
         [this] { autoEvent_.Set(); }},
        {"manual-reset event", [this](DWORD ms) { return manual_.Wait(ms); },
         [this] { manual_.Set(); }},
        {"semaphore", [this](DWORD ms) { return sem_.Wait(ms); }, [this] { sem_.Release(); }},
    };
  }

 private:
  win::Event autoEvent_{false, false};
  win::Event manual_{true, false};
  win::Semaphore sem_{0, 1};
};

}  // namespace

TEST(SyncTimeouts, ATimedWaitIsEndedBySignalNotByItsTimeout) {
  EachKind each;
  for (const EachKind::Object& o : each.Objects()) {
    SCOPED_TRACE(o.name);
    Waiters w(1, [&] { return o.wait(kLong); });
    ASSERT_TRUE(w.AllAsleep());
    o.signal();
    w.Join();
    EXPECT_EQ(w.Released(), 1);
  }
}

// A wait woken without its object (here by a signal, as by any early return
// of its sleep) sleeps again: only the object or its time-out ends it.
TEST(SyncTimeouts, AWakeWithoutTheObjectDoesNotEndTheWait) {
  const TSignalHandler wake([](int) {});
  ASSERT_TRUE(wake.Installed());
  EachKind each;
  for (const EachKind::Object& o : each.Objects()) {
    SCOPED_TRACE(o.name);
    Waiters w(1, [&] { return o.wait(kLong); });
    ASSERT_TRUE(w.AllAsleep());
    const pid_t tid = w.Tid(0);
    const long sleeps = VoluntarySwitches(tid);
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid, SIGUSR1), 0);
    // Asleep again since the signal, or returned.
    ASSERT_TRUE(WaitFor([&] {
      return w.Returned() != 0 || (VoluntarySwitches(tid) > sleeps && SleepsOnFutex(tid));
    }));
    EXPECT_EQ(w.Returned(), 0) << "the wake ended the wait";
    o.signal();
    w.Join();
    EXPECT_EQ(w.Released(), 1);
  }
}

// A waiter woken when its object came takes it, also when its time-out has
// passed meanwhile: a Release of one wakes one sleeper, and a sleeper that
// gave that wake up would leave the others asleep beside the count. The
// waiter is held between its wake and its look, in a signal's handler,
// until its time-out has passed and the object has come. ThreadSanitizer
// runs a handler only at the thread's next call it intercepts, which may
// come after the wait has returned, so it does not run this test.
TEST(SyncTimeouts, AWaiterWokenPastItsTimeOutTakesTheObjectThatCame) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the handler may run only once the wait has returned";
#endif
  static std::atomic<bool> held, resume;
  const TSignalHandler hold([](int) {
    held = true;
    const timespec pause{0, 1000000};
    while (!resume) nanosleep(&pause, nullptr);
  });
  ASSERT_TRUE(hold.Installed());
  constexpr auto kTimeOut = 3s;
  EachKind each;
  for (const EachKind::Object& o : each.Objects()) {
    SCOPED_TRACE(o.name);
    held = resume = false;
    Waiters w(1, [&] { return o.wait(static_cast<DWORD>(kTimeOut / 1ms)); });
    ASSERT_TRUE(w.AllAsleep());
    // The wait began before this, so its time-out passes by then.
    const auto past = Clock::now() + kTimeOut + 10ms;
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), w.Tid(0), SIGUSR1), 0);
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    std::this_thread::sleep_until(past);
    o.signal();
    resume = true;
    w.Join();
    EXPECT_EQ(w.Released(), 1);
  }
}

TEST(SyncThreads, SemaphoresHandDataOverInOrder) {
  // A ring of 8 slots between one producer and one consumer, with no lock
  // but the two semaphores: ThreadSanitizer reports a race on the slots if
  // a release does not order the writes before it for the thread it wakes.
  constexpr int kItems = 20000, kSlots = 8;
  win::Semaphore filled(0, kSlots), free(kSlots, kSlots);
  int ring[kSlots] = {};
  long long sum = 0;
  bool inOrder = true;
  std::thread consumer([&] {
    for (int i = 0; i < kItems; ++i) {
      if (filled.Wait(kLong) != WAIT_OBJECT_0) return;
      inOrder = inOrder && ring[i % kSlots] == i;
      sum += ring[i % kSlots];
      free.Release();
    }
  });
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(free.Wait(kLong), WAIT_OBJECT_0);
    ring[i % kSlots] = i;
    ASSERT_TRUE(filled.Release());
  }
  consumer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(sum, static_cast<long long>(kItems) * (kItems - 1) / 2);
}

TEST(SyncThreads, ManyThreadsTakeEveryCountOnce) {
  // Producers release one count at a time into a semaphore of maximum 3
  // (retrying past it); consumers take with waits of all kinds, some timing
  // out. Every count released is taken exactly once and no waiter sleeps
  // through a count it was woken for.
  constexpr int kProducers = 4, kConsumers = 6, kPerProducer = 3000;
  constexpr int kTotal = kProducers * kPerProducer;
  constexpr DWORD kWaitKinds[] = {0, 1, kLong};
  win::Semaphore s(0, 3);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer;) {
        if (s.Release()) {
          ++i;
        } else {
          std::this_thread::yield();  // full: a consumer makes room
        }
      }
    });
  }
  std::atomic<int> finished{0};
  for (int c = 0; c < kConsumers; ++c) {
    const DWORD ms = kWaitKinds[c % 3];
    threads.emplace_back([&, ms] {
      while (taken.load() < kTotal) {
        if (s.Wait(ms) == WAIT_OBJECT_0) ++taken;
      }
      ++finished;
    });
  }
  // A consumer with a long wait may sleep on after the last count: counts
  // beyond the producers' end them.
  ASSERT_TRUE(WaitFor([&] { return taken.load() >= kTotal; }, 120s));
  int extra = 0;
  ASSERT_TRUE(WaitFor([&] {
    extra += s.Release() ? 1 : 0;
    return finished.load() == kConsumers;
  }));
  for (std::thread& t : threads) t.join();
  int left = 0;
  while (s.Wait(0) == WAIT_OBJECT_0) ++left;
  EXPECT_EQ(taken.load() + left, kTotal + extra);
}

TEST(SyncThreads, AutoResetEventsPingPong) {
  // Two threads take turns through two auto-reset events; a lost wake-up
  // shows as a wait that runs into its (long) time-out.
  constexpr int kRounds = 20000;
  win::Event ping(false, false), pong(false, false);
  int ball = 0;  // written in turn, ordered by the events alone
  bool ok = true;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (ping.Wait(kLong) != WAIT_OBJECT_0) {
        ok = false;
        return;
      }
      ++ball;
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ++ball;
    ping.Set();
    ASSERT_EQ(pong.Wait(kLong), WAIT_OBJECT_0) << "round " << i;
  }
  other.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ball, 2 * kRounds);
}
