#include "win/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace win {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* Address(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// An absolute deadline on the monotonic clock, or none for INFINITE.
class Deadline {
 public:
  explicit Deadline(DWORD ms) : infinite_(ms == INFINITE) {
    clock_gettime(CLOCK_MONOTONIC, &at_);
    if (infinite_) return;
    at_.tv_sec += ms / 1000;
    at_.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at_.tv_nsec >= 1000000000L) {
      at_.tv_nsec -= 1000000000L;
      ++at_.tv_sec;
    }
  }
  const timespec* Absolute() const { return infinite_ ? nullptr : &at_; }
  bool Passed() const {
    if (infinite_) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > at_.tv_sec || (now.tv_sec == at_.tv_sec && now.tv_nsec >= at_.tv_nsec);
  }

 private:
  timespec at_{};
  bool infinite_;
};

// Sleeps while the word reads 0, until woken, the word changes or the
// deadline passes (a bitset wait takes an absolute monotonic time). Spurious
// returns are the caller's loop to absorb.
void SleepWhileZero(std::atomic<uint32_t>& word, const Deadline& deadline) {
  syscall(SYS_futex, Address(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u,
          deadline.Absolute(), nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Called after the word was made non-zero. The sleeper count is read after
// that change and raised by a waiter before it sleeps (both sequentially
// consistent), so either the waiter sees the new value and does not sleep,
// or the signaller sees the waiter and wakes it.
void WakeSleepers(FutexWord& w, int count) {
  if (w.sleepers.load() == 0) return;
  syscall(SYS_futex, Address(w.value), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

// Takes the object with tryTake, sleeping while it is not there. A waiter
// that was woken always tries once more before it gives up at the deadline,
// so a wake-up meant for it is never lost to its time-out.
template <class TryTake>
DWORD WaitFor(FutexWord& w, DWORD ms, TryTake tryTake) {
  if (tryTake()) return WAIT_OBJECT_0;
  if (ms == 0) return WAIT_TIMEOUT;
  const Deadline deadline(ms);
  for (;;) {
    w.sleepers.fetch_add(1);
    SleepWhileZero(w.value, deadline);
    w.sleepers.fetch_sub(1);
    if (tryTake()) return WAIT_OBJECT_0;
    if (deadline.Passed()) return WAIT_TIMEOUT;
  }
}

}  // namespace

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset) {
  signaled_.value.store(initialState ? 1 : 0);
}

void Event::Set() {
  if (signaled_.value.exchange(1) == 1) return;
  WakeSleepers(signaled_, manualReset_ ? INT_MAX : 1);
}

void Event::Reset() { signaled_.value.store(0); }

bool Event::TryTake() {
  if (manualReset_) return signaled_.value.load(std::memory_order_acquire) == 1;
  uint32_t one = 1;
  return signaled_.value.compare_exchange_strong(one, 0, std::memory_order_acquire);
}

DWORD Event::Wait(DWORD milliseconds) {
  return WaitFor(signaled_, milliseconds, [this] { return TryTake(); });
}

Semaphore::Semaphore(LONG initialCount, LONG maximumCount) : maximum_(maximumCount) {
  count_.value.store(static_cast<uint32_t>(initialCount));
}

bool Semaphore::Release(LONG releaseCount, LONG* previousCount) {
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t count = count_.value.load();
  do {
    if (releaseCount > maximum_ - static_cast<LONG>(count)) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
  } while (!count_.value.compare_exchange_weak(count, count + static_cast<uint32_t>(releaseCount)));
  if (previousCount != nullptr) *previousCount = static_cast<LONG>(count);
  WakeSleepers(count_, releaseCount);
  return true;
}

bool Semaphore::TryTake() {
  uint32_t count = count_.value.load(std::memory_order_relaxed);
  while (count > 0) {
    if (count_.value.compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

DWORD Semaphore::Wait(DWORD milliseconds) {
  return WaitFor(count_, milliseconds, [this] { return TryTake(); });
}

}  // namespace win
