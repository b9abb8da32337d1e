/* Loads Kelbus as a program does and prints what it found: for slots 0-3
 * whether the load-time scan filled them (GetDeviceHandle opens a slot
 * without scanning), then the GetDevices mask and the product IDs. */
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

int main(void) {
  printf("load:");
  for (uint32_t slot = 0; slot < 4; ++slot) {
    uintptr_t handle = 0;
    printf(" %u", (unsigned)GetDeviceHandle(slot, &handle));
  }
  printf("\nmask: 0x%08X\npids:", (unsigned)GetDevices());
  for (uint32_t slot = 0; slot < 4; ++slot) {
    uint32_t pid = 0;
    if (QueryDeviceInfo(slot, &pid, 0, 0, 0, 0) == 0) printf(" %04X", (unsigned)pid);
  }
  printf("\n");
  return 0;
}
