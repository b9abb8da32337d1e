// Test bed of the continuous-acquisition tests: a recorder of what one
// stream's callback saw, and the fixture that starts and ends a stream on
// the analog board of slot 0 and checks the end's promises.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "adc_fixture.h"

namespace kelbus_test {

using SteadyClock = std::chrono::steady_clock;

inline const std::vector<uint8_t> StartFlags{7, 0, 0, 1};
inline const std::vector<uint8_t> StopFlags{2, 0, 2, 0};
constexpr uint8_t ReqCounterStart = 0xC5;
constexpr uint8_t ReqCounterMode = 0x21;

// What one stream's callback saw. The callback runs on the library's
// buffer thread; the test reads under the lock.
struct TRecorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint16_t> words;
  std::vector<uint32_t> flags;  // per data call
  std::vector<uint32_t> sizes;
  std::vector<const uint16_t*> buffers;
  int endCalls = 0;
  bool dataAfterEnd = false;
  bool endWithData = false;
  // While closed, each call waits at the gate: a callback slower than the board.
  bool gateOpen = true;
  bool throwing = false;
  // Checks the counting pattern as the words come instead of keeping them.
  bool countOnly = false;
  uint64_t counted = 0;
  uint64_t misordered = 0;

  void Record(const uint16_t* p, uint32_t size, uint32_t flag) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return gateOpen; });
    if (flag & KELBUS_CF_END_OF_STREAM) {
      ++endCalls;
      endWithData = endWithData || p != nullptr || size != 0 || flag != KELBUS_CF_END_OF_STREAM;
    } else {
      dataAfterEnd = dataAfterEnd || endCalls != 0;
      if (countOnly) {
        for (uint32_t i = 0; i < size / 2; ++i) misordered += p[i] != uint16_t(counted + i);
        counted += size / 2;
      } else {
        words.insert(words.end(), p, p + size / 2);
      }
      flags.push_back(flag);
      sizes.push_back(size);
      buffers.push_back(p);
    }
    changed.notify_all();
  }
  void Reset() {
    std::lock_guard guard(lock);
    words.clear();
    flags.clear();
    sizes.clear();
    buffers.clear();
    endCalls = 0;
    counted = misordered = 0;
    dataAfterEnd = endWithData = throwing = countOnly = false;
    gateOpen = true;
  }
  void OpenGate() {
    std::lock_guard guard(lock);
    gateOpen = true;
    changed.notify_all();
  }
  size_t Words() {
    std::lock_guard guard(lock);
    return countOnly ? size_t(counted) : words.size();
  }
  int Ends() {
    std::lock_guard guard(lock);
    return endCalls;
  }
};

inline TRecorder recorders[2];

inline void Callback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  TRecorder& r = recorders[Context];
  r.Record(pBuf, BufSize, Flags);
  if (r.throwing) throw std::runtime_error("the caller's own failure");
}

class AdcCont : public AdcTest {
 protected:
  TRecorder& rec = recorders[0];

  AdcCont() {
    for (auto& r : recorders) r.Reset();
  }

  void Start(uint32_t bufSize = 4096, uint32_t count = 8) {
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(Slot, bufSize, count, 0, Callback), 0u);
  }
  void WaitWords(size_t n) {
    ASSERT_TRUE(WaitFor([&] { return rec.Words() >= n || rec.Ends() != 0; }));
  }
  // Every word is its conversion's index (modulo 65536): nothing lost or
  // out of order. A board that keeps time drops the conversions its full
  // FIFO has no room for when the reads fall behind it (a loaded machine
  // stalls them): there is no order to check then.
  void ExpectCounting(size_t from = 0) {
    if (kelsim::LostSamples(*board) != 0) return;
    std::lock_guard guard(rec.lock);
    for (size_t i = from; i < rec.words.size(); ++i)
      ASSERT_EQ(rec.words[i], uint16_t(i)) << "word " << i << " of " << rec.words.size();
  }
  uint32_t End() {
    uint32_t status = 0xDEAD;
    const uint32_t r = ADC_BulkContinuousEnd(Slot, &status);
    // The end-of-stream call has returned before End does, and it was the last.
    EXPECT_EQ(rec.Ends(), 1);
    EXPECT_FALSE(rec.dataAfterEnd);
    EXPECT_FALSE(rec.endWithData);
    lastStatus = status;
    return r;
  }
  std::array<int32_t, 3> Debug() {
    std::array<int32_t, 3> n{-1, -1, -1};
    EXPECT_EQ(ADC_BulkContinuousDebug(Slot, &n[0], &n[1], &n[2]), 0u);
    return n;
  }
  // The board was sent the stop of the continuous acquisition.
  bool StopSent() const {
    return std::ranges::any_of(AcquireRequests(), [](const auto& r) { return r.data == StopFlags; });
  }
  // The reads after the board's residual count.
  std::vector<kelsim::LogEntry> ResidualReads() const {
    const auto log = board->Log();
    auto count = std::find_if(log.begin(), log.end(), [](const auto& e) {
      return e.kind == kelsim::RequestKind::ControlIn && e.setup.bRequest == ReqAcquire;
    });
    std::vector<kelsim::LogEntry> reads;
    if (count != log.end())
      std::copy_if(count + 1, log.end(), std::back_inserter(reads),
                   [](const auto& e) { return e.kind == kelsim::RequestKind::BulkIn; });
    return reads;
  }
  uint32_t lastStatus = 0xDEAD;
};

// The pool the acquisition may hold: 256 MiB, a quarter of memory at most.
inline uint64_t PoolCapBytes() {
  const uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  return std::min<uint64_t>(uint64_t{256} << 20, memory / 4);
}

inline double SecondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

}  // namespace kelbus_test
