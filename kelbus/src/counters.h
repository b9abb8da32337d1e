// The 8254 counters of the boards (kelcommon/i8254.h for the chip's words
// and the split of a root clock into two 16-bit divisors): the pulse-width
// monitor.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "device.h"
#include "kelcommon/i8254.h"

namespace kelbus {

namespace i8254 = kelcommon::i8254;
using i8254::CounterDivisors;

// Measures pulse widths: reads every counter of its slot over and over, and
// when a counter that was moving holds still across two reads, keeps its
// count as the width of the pulse that gated it, until it is handed out.
class TCtrMonitorThread final : public TWorkerThread {
 public:
  TCtrMonitorThread(uint32_t DI, uint32_t Counters);
  ~TCtrMonitorThread() override;

  // The entry's width, which is then cleared; 0 when there is none.
  uint16_t Take(size_t entry);

 private:
  void Execute() override;
  // Its reads are control requests, which end by themselves.
  void Unblock() override {}
  void Compare(const std::vector<uint16_t>& X, const std::vector<uint16_t>& Y,
               std::vector<bool>& moving);

  std::mutex hListMutex;
  std::vector<uint16_t> MeasuredPulseWidth;  // block × 3 + counter
};

}  // namespace kelbus
