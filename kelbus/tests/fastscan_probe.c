/* A program that runs fast scans on the board KELSIM names, as a C caller
 * does: a refused channel count, a FastIT scan of all channels and of four,
 * the block put back, a QVR scan by its second name, and the one-call scan. */
#include <stdio.h>

#include "kelbus.h"

static void Show(const char* what, unsigned rc, const double* volts) {
  printf("%s: %u %.4f %.4f\n", what, rc, volts[3], volts[9]);
}

int main(void) {
  const uint32_t di = KELBUS_DI_ONLY;
  double volts[16];
  printf("reset before init: %u\n", (unsigned)ADC_ResetFastITScanV(di));
  printf("init: %u\n", (unsigned)ADC_InitFastITScanV(di));
  printf("no channels: %u\n", (unsigned)ADC_SetFastITScanVChannels(di, 0));
  for (int i = 0; i < 16; ++i) volts[i] = -1.0;
  Show("all", (unsigned)ADC_GetFastITScanV(di, volts), volts);
  printf("four: %u\n", (unsigned)ADC_SetFastITScanVChannels(di, 4));
  for (int i = 0; i < 16; ++i) volts[i] = -1.0;
  Show("first four", (unsigned)ADC_GetFastITScanV(di, volts), volts);
  printf("reset: %u\n", (unsigned)ADC_ResetFastITScanV(di));
  printf("qvr init: %u\n", (unsigned)ADC_QVR_InitFastScanV(di));
  for (int i = 0; i < 16; ++i) volts[i] = -1.0;
  Show("qvr", (unsigned)ADC_QVR_GetFastScanV(di, volts), volts);
  printf("qvr reset: %u\n", (unsigned)ADC_ResetFastScanV(di));
  for (int i = 0; i < 16; ++i) volts[i] = -1.0;
  Show("one call", (unsigned)ADC_GetITScanV(di, volts), volts);
  return 0;
}
