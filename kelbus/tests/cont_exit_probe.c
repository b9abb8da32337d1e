/* Returns from main while a continuous acquisition streams into its
 * callback: the library's end must stop both of its threads, and the
 * process must end promptly and cleanly; ctest gives it a deadline.
 * Run with KELSIM='usb pid=0x8040 ch0=count ... ch15=count', on a
 * board as fast as read or one that keeps time (rate=...). */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "kelbus.h"

static atomic_uint buffers;

static void OnData(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  (void)pBuf;
  (void)BufSize;
  (void)Context;
  if ((Flags & KELBUS_CF_END_OF_STREAM) == 0) atomic_fetch_add(&buffers, 1);
}

int main(void) {
  const struct timespec pause = {0, 1000000};
  if (ADC_BulkContinuousCallbackStart(0, 4096, 8, 7, OnData) != 0) return 1;
  for (int i = 0; i < 30000 && atomic_load(&buffers) < 16; ++i) nanosleep(&pause, NULL);
  if (atomic_load(&buffers) < 16) return 2;
  printf("returning while streaming\n");
  return 0;
}
