// Library start: WinUSB is bound first, then the boards present at load are
// put in the table. Unloading (or the process's exit) first ends the waits
// that callers' threads are blocked in (995) and waits until they have left
// the library's code; then it releases the records, whose destructors stop
// the slots' worker threads first, so an acquisition left running ends with
// the library. No handle is closed, so a caller that wants its boards
// released closes them before unloading.
#include "api.h"
#include "device.h"
#include "winusb_api.h"

namespace kelbus {
namespace {

struct LibraryStart {
  LibraryStart() {
    LoadWinUSB();
    ScanDevices();
  }
  ~LibraryStart() {
    for (uint32_t slot = 0; slot < MaxDevices; ++slot) EndSlotWaits(slot, true);
  }
} const Start;

}  // namespace
}  // namespace kelbus

namespace kelbus::api {

uint32_t SelectDeviceViaUI(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                           uintptr_t) {
  return ERROR_NOT_SUPPORTED;
}

}  // namespace kelbus::api
