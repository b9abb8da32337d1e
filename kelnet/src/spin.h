// Spin-then-block for the two hand-offs inside the library: the caller's
// posted request to the write thread, and the read thread's arrival to the
// waiting caller. Each first watches a counter for a short, bounded time
// before it falls asleep on its semaphore: a request/reply round trip on a
// local network takes microseconds, and waking a sleeping thread costs as
// much again (on a virtual machine several times the loopback round trip).
// The watch yields the processor on every turn, so a busy processor is
// given up, not burnt. The read thread blocks in recv as a plain client
// would: watching the socket as well measured slower (it competes with the
// peer for processors).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kelnet {

inline constexpr std::chrono::microseconds kSpinLimit{200};

// True as soon as `count` is above zero; false when `limit` passed first.
inline bool SpinForCount(const std::atomic<int32_t>& count, std::chrono::microseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count.load(std::memory_order_acquire) > 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

}  // namespace kelnet
