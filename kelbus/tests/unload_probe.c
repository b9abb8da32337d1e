/* Loads Kelbus by the path in argv[1], starts a one-shot acquisition that
 * waits for data that never comes (as exit_probe.c does), and unloads the
 * library: the unload must end the acquisition's thread, and the library
 * must be gone afterwards. Run with KELSIM='usb pid=0x8040'. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

static uint16_t samples[256];

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 2;
  /* The POSIX way to a function pointer from dlsym. */
  __typeof__(ADC_GetScanV)* getScanV;
  __typeof__(ADC_BulkAcquire)* acquire;
  __typeof__(ADC_BulkPoll)* poll;
  *(void**)&getScanV = dlsym(lib, "ADC_GetScanV");
  *(void**)&acquire = dlsym(lib, "ADC_BulkAcquire");
  *(void**)&poll = dlsym(lib, "ADC_BulkPoll");
  if (getScanV == NULL || acquire == NULL || poll == NULL) return 3;
  double volts[16];
  uint32_t left = 0;
  if (getScanV(0, volts) != 0) return 4;
  if (acquire(0, sizeof samples, samples) != 0) return 5;
  if (poll(0, &left) != 0 || left != sizeof samples) return 6;
  if (dlclose(lib) != 0) return 7;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != NULL) return 8;
  printf("unloaded with %u bytes left\n", (unsigned)left);
  return 0;
}
