/* Returns from main while a one-shot acquisition waits for data that never
 * comes: the scan leaves the board's block waiting for a software start, and
 * the acquisition sends none. The process must still end, and end cleanly;
 * ctest gives it a deadline. Run with KELSIM='usb pid=0x8040'. */
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

static uint16_t samples[256];

int main(void) {
  double volts[16];
  uint32_t left = 0;
  if (ADC_GetScanV(0, volts) != 0) return 1;
  if (ADC_BulkAcquire(0, sizeof samples, samples) != 0) return 2;
  if (ADC_BulkPoll(0, &left) != 0 || left != sizeof samples) return 3;
  printf("returning with %u bytes left\n", (unsigned)left);
  return 0;
}
