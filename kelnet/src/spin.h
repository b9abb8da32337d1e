// Spin-then-block for the two hand-offs inside the library: the caller's
// posted request to the write thread, and the read thread's arrival to the
// waiting caller. Each first polls its semaphore for a short, bounded time
// before it falls asleep on it: a request/reply round trip on a local
// network takes microseconds, and waking a sleeping thread costs as much
// again (on a virtual machine several times the loopback round trip). The
// poll yields the processor on every turn, so a busy processor is given
// up, not burnt. The read thread blocks in recv as a plain client would:
// watching the socket as well measured slower (it competes with the peer
// for processors).
#pragma once
#include <chrono>
#include <thread>

#include "win/base.h"
#include "win/sync.h"

namespace kelnet {

inline constexpr std::chrono::microseconds kSpinLimit{200};

// Semaphore::Wait, after polling it for at most `spin`.
inline DWORD SpinThenWait(win::Semaphore& sem, std::chrono::microseconds spin, DWORD milliseconds) {
  const auto end = std::chrono::steady_clock::now() + spin;
  while (std::chrono::steady_clock::now() < end) {
    if (sem.Wait(0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
    std::this_thread::yield();
  }
  return sem.Wait(milliseconds);
}

}  // namespace kelnet
