// The watchdog's arithmetic and its event thread.
#pragma once
#include <cstdint>

#include "device.h"

namespace kelguard {

// WDGSetTimeout's seconds: 0 stays 0; any other time is rounded to whole
// seconds (halves to even), taken modulo 65536, and 0 then becomes 1.
uint16_t TimeoutSeconds(double ms);
// WDGSetResetDuration's seconds: 0 for none; 255 for up to 1 ms and for
// 255 s or more; else rounded, at least 1.
uint8_t ResetDurationSeconds(double ms);
// The board's temperature sensor word in °C.
double Celsius(uint16_t raw);

// One per WDGHandleIRQ: waits for the watchdog event on its own handle of
// the slot (DI), then performs the slot's WDGAction.
class TBulkPseudoIRQThread final : public kelcommon::TWorkerThread {
 public:
  using TWorkerThread::TWorkerThread;

 protected:
  void Execute() override;
  void Unblock() override;
};

}  // namespace kelguard
