// Library start: WinUSB is bound (nothing here uses it), the Windows kind is
// classified for the watchdog actions, and the boards present at load are
// put in the table. Unloading (or the process's exit) first ends the event
// waits that callers' threads are blocked in (995), and waits until they
// have left the library's code; then the records are released, and their
// destructors end the event threads. No handle is closed, so a caller that
// wants its boards released closes them before unloading.
#include "device.h"
#include "kelcommon/winkind.h"
#include "kelcommon/winusb_api.h"

namespace kelguard {
namespace {

struct LibraryStart {
  LibraryStart() {
    kelcommon::LoadWinUSB();
    if (kelcommon::WindowsKind == 0) kelcommon::WindowsKind = kelcommon::GetWindowsKind();
    ScanDevices();
  }
  ~LibraryStart() {
    for (uint32_t slot = 0; slot < MaxDevices; ++slot) EndSlotWaits(slot, true);
  }
} const Start;

}  // namespace
}  // namespace kelguard
