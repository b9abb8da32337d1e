// Library start: WinUSB is bound (nothing here uses it), the Windows kind is
// classified for the watchdog actions, and the boards present at load are
// put in the table. Unloading (or the process's exit) releases the records:
// their destructors end the event threads first. No handle is closed, so a
// caller that wants its boards released closes them before unloading.
#include "device.h"
#include "kelbus/src/winusb_api.h"
#include "kelport/src/winkind.h"

namespace kelguard {
namespace {

struct LibraryStart {
  LibraryStart() {
    kelbus::LoadWinUSB();
    if (kelport::WindowsKind == 0) kelport::WindowsKind = kelport::GetWindowsKind();
    ScanDevices();
  }
} const Start;

}  // namespace
}  // namespace kelguard
