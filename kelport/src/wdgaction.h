// WDGActionFlags: what a watchdog interrupt makes the library do, shared
// with the USB watchdog library (which compiles wdgaction.cpp).
#pragma once
#include <cstdint>

namespace kelport {
inline constexpr uint32_t wafStop = 1;      // stop the watchdog; a shutdown becomes a reboot
inline constexpr uint32_t wafShutdown = 2;  // shut down (a reboot on NT above 5.0)
inline constexpr uint32_t wafForce = 4;     // force it; alone it also requests it
inline constexpr uint32_t wafHighest = 5;

// The ExitWindowsEx flags for an action, 0 for none.
uint32_t WDGExitFlags(uint32_t action, bool newerThanNT50);
}  // namespace kelport
