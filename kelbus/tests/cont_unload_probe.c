/* Loads Kelbus by the path in argv[1], starts a continuous acquisition and
 * unloads the library while it streams: the unload must stop both threads
 * (the stream ending with its one end-of-stream call) and the library must
 * be gone afterwards. Run with KELSIM='usb pid=0x8040 ch0=count ...
 * ch15=count', on a board as fast as read or one that keeps time (rate=...). */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "kelbus.h"

static atomic_uint buffers;
static atomic_uint ends;

static void OnData(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  (void)pBuf;
  (void)BufSize;
  (void)Context;
  if (Flags & KELBUS_CF_END_OF_STREAM)
    atomic_fetch_add(&ends, 1);
  else
    atomic_fetch_add(&buffers, 1);
}

int main(int argc, char** argv) {
  const struct timespec pause = {0, 1000000};
  if (argc != 2) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 2;
  __typeof__(ADC_BulkContinuousCallbackStart)* start;
  *(void**)&start = dlsym(lib, "ADC_BulkContinuousCallbackStart");
  if (start == NULL) return 3;
  if (start(0, 4096, 8, 7, OnData) != 0) return 4;
  for (int i = 0; i < 30000 && atomic_load(&buffers) < 16; ++i) nanosleep(&pause, NULL);
  if (atomic_load(&buffers) < 16) return 5;
  if (dlclose(lib) != 0) return 6;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != NULL) return 7;
  printf("unloaded mid-stream, end-of-stream calls: %u\n", atomic_load(&ends));
  return 0;
}
