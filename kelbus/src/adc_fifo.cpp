// The analog-input FIFO between acquisitions (adc_fifo.h).
#include "adc_fifo.h"

#include "api.h"

namespace kelbus {
namespace {

// The method of the clear request (0x35) that empties the analog-input FIFO.
constexpr uint32_t ClearAnalogInput = 0;

}  // namespace

DWORD BeginFIFORead(uint32_t Slot, TDeviceData& d) {
  if (d.ADC.bFIFOUnread)
    if (DWORD r = api::Kelbus_ClearFIFO(Slot, ClearAnalogInput)) return r;
  d.ADC.bFIFOUnread = true;
  return ERROR_SUCCESS;
}

void EndFIFORead(TDeviceData& d) { d.ADC.bFIFOUnread = false; }

}  // namespace kelbus
