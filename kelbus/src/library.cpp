// Library start: WinUSB is bound first, then the boards present at load are
// put in the table. Unloading (or the process's exit) ends each slot as its
// close does: the worker threads stop first, so an acquisition left running
// ends with the library and a caller's wait for a worker (a ring read, a
// draining close) returns; then the waits that callers' threads are blocked
// in end (995), and the unload waits until they have left the library's
// code. The records are released last. No handle is closed, so a caller
// that wants its boards released closes them before unloading.
#include "api.h"
#include "device.h"
#include "kelcommon/winusb_api.h"

namespace kelbus {
namespace {

struct LibraryStart {
  LibraryStart() {
    kelcommon::LoadWinUSB();
    ScanDevices();
  }
  ~LibraryStart() {
    for (uint32_t slot = 0; slot < MaxDevices; ++slot) {
      StopSlotWorkers(slot);
      EndSlotWaits(slot, true);
    }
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
