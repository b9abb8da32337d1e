// The simulated machine: one per process, a driver module of the platform.
// It starts on its first use (the platform's first device enumeration or
// open calls DriverEntry, or a test reaches its bus or port-I/O driver):
// then it reads KELSIM and plugs the devices named there. DriverEntry
// registers its two drivers, the USB bus and the port-I/O driver.
#pragma once

#define KELSIM_API __attribute__((visibility("default")))

namespace kelsim {

// Unplugs every USB board and removes every port-I/O card, and clears the
// port-I/O driver's port space, logs and scripts: the machine as it is with
// nothing simulated. Files still open on removed devices fail their
// requests, as files of unplugged devices do.
KELSIM_API void ResetMachine();

}  // namespace kelsim

extern "C" KELSIM_API void DriverEntry();
