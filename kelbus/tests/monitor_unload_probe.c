/* Loads Kelbus by the path in argv[1], starts the pulse-width monitor, which
 * reads the board's counters in a thread of its own without pause, and
 * unloads the library: the unload must end that thread before the library's
 * code goes, and the library must be gone afterwards. Run with
 * KELSIM='usb pid=0x8020'. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 2;
  __typeof__(CTR_StartMeasuringPulseWidth)* start;
  __typeof__(CTR_GetPulseWidthMeasurement)* get;
  *(void**)&start = dlsym(lib, "CTR_StartMeasuringPulseWidth");
  *(void**)&get = dlsym(lib, "CTR_GetPulseWidthMeasurement");
  if (start == NULL || get == NULL) return 3;
  if (start(0) != 0) return 4;
  uint16_t width = 0;
  if (get(0, 0, 0, &width) != 1104) return 5;
  if (dlclose(lib) != 0) return 6;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != NULL) return 7;
  printf("unloaded with the monitor running\n");
  return 0;
}
