/* Returns from main with an analog-output FIFO stream open on the only
 * board and frames queued: the process must still end, and end cleanly;
 * ctest gives it a deadline. Run with KELSIM='usb pid=0x4001'. */
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

static uint16_t frame[5 * 1000];

int main(void) {
  double hz = 100000.0;
  uint32_t rc = DACOutputOpen(0, &hz);
  printf("open: %u %.1f Hz\n", (unsigned)rc, hz);
  if (rc != 0) return 1;
  for (int i = 0; i < 10; ++i) {
    rc = DACOutputFrame(0, 1000, frame);
    if (rc != 0) {
      printf("frame %d: %u\n", i, (unsigned)rc);
      return 2;
    }
  }
  printf("returning with the stream open\n");
  return 0;
}
