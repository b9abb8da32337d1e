// WDGActionFlags: what a watchdog interrupt makes the library do, and the
// privilege a shutdown needs; the PCI and the USB watchdogs act alike.
#pragma once
#include <cstdint>

namespace kelcommon {
inline constexpr uint32_t wafStop = 1;      // stop the watchdog; a shutdown becomes a reboot
inline constexpr uint32_t wafShutdown = 2;  // shut down (a reboot on NT above 5.0)
inline constexpr uint32_t wafForce = 4;     // force it; alone it also requests it
inline constexpr uint32_t wafHighest = 5;

// The ExitWindowsEx flags for an action, 0 for none.
uint32_t WDGExitFlags(uint32_t action, bool newerThanNT50);

// Enables a privilege of the process token on the NT kinds of Windows
// (WindowsKind 3 or 4), where shutting down needs one; nothing elsewhere.
// Nothing is reported: a privilege that cannot be enabled shows only as the
// shutdown failing.
void EnablePrivilege(const char* name);
}  // namespace kelcommon
