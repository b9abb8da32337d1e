// Classification of the running Windows version: the port-I/O and USB
// watchdog libraries each keep their own, set at their start.
#pragma once
#include <atomic>
#include <cstdint>

namespace kelcommon {
// 0 until start-up; then 1 Win32s or Windows 95, 2 Windows 98 and later 9x,
// 3 NT before 5.0, 4 NT 5.0 and later, 0 anything else.
extern std::atomic<uint8_t> WindowsKind;
// NT above 5.0 (XP and every later version).
extern std::atomic<bool> bNewerThanNT50;

uint8_t GetWindowsKind();
}  // namespace kelcommon
